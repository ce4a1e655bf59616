/*
 * Carries calls from any thread to the JavaScript thread. The call and post methods pack their
 * work into an Invocation, and queue hands it to the thread-safe function, which delivers it to
 * call_js on the JavaScript thread. There posted work is run, or the arguments are built, the
 * function is called and the outcome goes to the reply, waiting on a promise through two settle
 * functions. The State shared by the JsCallback and the finalizer tells, under its lock, whether
 * the thread-safe function may still be used.
 */
#include "binding/js_callback.hpp"

namespace kestrune::binding {

// Owned by both the JsCallback and the finalizer's holder, so it outlives whichever goes first.
// Once create has returned, `tsfn` is used only under the lock and after checking `open`, so
// finalizing cannot slip in between the check and the use.
struct JsCallback::State {
  std::mutex lock;
  napi_threadsafe_function tsfn = nullptr;
  bool open = true;  // false once Node has finalized the function
};

struct JsCallback::Invocation {
  JsCallback::MakeArgs make_args;
  JsCallback::Reply reply;  // empty: the answer is not wanted
  bool report_throw = false;
  // Set on the JavaScript thread, before the reply runs, when the call returned a promise.
  std::shared_ptr<bool> promised;
  std::function<void(napi_env)> work;  // set: run this instead of a call
};

namespace {

using Invocation = JsCallback::Invocation;

void finalize_state(napi_env, void* data, void*) {
  auto* holder = static_cast<std::shared_ptr<JsCallback::State>*>(data);
  {
    // The inner scope unlocks the mutex before the holder is deleted, since the holder may be the
    // last owner of the State that contains it.
    std::lock_guard guard((*holder)->lock);
    (*holder)->open = false;
  }
  delete holder;
}

// A pending exception is what JavaScript really threw, so it is preferred; `error` is told only
// when there is none.
void raise_uncaught(napi_env env, const BindingError& error) {
  napi_value exception = take_pending_exception(env);
  if (exception == nullptr) exception = error_to_js_value(env, error);
  if (exception != nullptr) napi_fatal_exception(env, exception);
}


// One settlement of a returned promise, shared by its two reaction functions.
struct Settlement {
  JsCallback::Reply reply;
  bool done = false;
};

void finalize_settlement(napi_env, void* data, void*) { delete static_cast<std::shared_ptr<Settlement>*>(data); }

template <bool Fulfilled>
napi_value settle(napi_env env, napi_callback_info info) {
  size_t argc = 1;
  napi_value arg = nullptr;
  void* data = nullptr;
  if (napi_get_cb_info(env, info, &argc, &arg, nullptr, &data) != napi_ok || data == nullptr) return nullptr;
  auto& settlement = **static_cast<std::shared_ptr<Settlement>*>(data);
  if (settlement.done) return nullptr;
  // Set before the reply runs, so a second reaction, even one triggered from within the reply,
  // finds the promise already answered.
  settlement.done = true;
  if (arg == nullptr) napi_get_undefined(env, &arg);
  if (Fulfilled) settlement.reply(env, arg, nullptr);
  else settlement.reply(env, nullptr, arg);
  return nullptr;
}

napi_value reaction(napi_env env, napi_callback cb, const std::shared_ptr<Settlement>& settlement) {
  // Each reaction function gets its own heap-held shared_ptr, freed by its finalizer when the
  // function is collected, while both point to the same Settlement.
  auto* holder = new std::shared_ptr<Settlement>(settlement);
  napi_value fn = nullptr;
  if (napi_create_function(env, "settle", NAPI_AUTO_LENGTH, cb, holder, &fn) != napi_ok) {
    delete holder;
    return nullptr;
  }
  if (napi_add_finalizer(env, fn, holder, finalize_settlement, nullptr, nullptr) != napi_ok) {
    delete holder;
    return nullptr;
  }
  return fn;
}

// Hands the call's value to the reply, once a returned promise settled.
void answer(napi_env env, napi_value result, JsCallback::Reply reply) {
  bool is_promise = false;
  if (napi_is_promise(env, result, &is_promise) != napi_ok || !is_promise) {
    reply(env, result, nullptr);
    return;
  }
  auto settlement = std::make_shared<Settlement>(Settlement{std::move(reply)});
  napi_value then = nullptr;
  napi_value on_fulfilled = reaction(env, settle<true>, settlement);
  napi_value on_rejected = reaction(env, settle<false>, settlement);
  napi_value args[2] = {on_fulfilled, on_rejected};
  napi_value ignored = nullptr;
  // Both reactions go to a single `then` call, so an exception thrown while handling fulfilment
  // does not come back through the rejection reaction.
  if (on_fulfilled == nullptr || on_rejected == nullptr || napi_get_named_property(env, result, "then", &then) != napi_ok ||
      napi_call_function(env, result, then, 2, args, &ignored) != napi_ok) {
    napi_value exception = take_pending_exception(env);
    // A `then` that throws after already running a reaction has had its answer; the exception
    // stays cleared and no second reply is made.
    if (!settlement->done) {
      settlement->done = true;
      if (exception == nullptr) exception = error_to_js_value(env, BindingError(napi_generic_failure, "Failed to await a promise"));
      settlement->reply(env, nullptr, exception);
    }
  }
}

void call_js(napi_env env, napi_value fn, void*, void* data) {
  // Takes back the ownership that queue released, so each return below frees the invocation.
  std::unique_ptr<Invocation> invocation(static_cast<Invocation*>(data));
  // Torn-down environment: nothing may run, the queued call is dropped.
  if (env == nullptr || fn == nullptr) return;
  if (invocation->work) {
    invocation->work(env);
    return;
  }
  auto args = invocation->make_args(env);
  if (!args) {
    if (!invocation->reply) {
      raise_uncaught(env, args.error());
      return;
    }
    // Taken, and so cleared, before the reply runs: many Node-API calls refuse to work while an
    // exception is pending.
    napi_value exception = take_pending_exception(env);
    if (exception == nullptr) exception = error_to_js_value(env, args.error());
    invocation->reply(env, nullptr, exception);
    return;
  }
  napi_value undefined = nullptr;
  napi_get_undefined(env, &undefined);
  napi_value result = nullptr;
  auto s = napi_call_function(env, undefined, fn, args->size(), args->data(), &result);
  if (!invocation->reply) {
    if (s != napi_ok) raise_uncaught(env, BindingError(s, "Failed to call a JavaScript callback"));
    return;
  }
  if (s != napi_ok) {
    napi_value exception = take_pending_exception(env);
    if (exception == nullptr) exception = error_to_js_value(env, BindingError(s, "Failed to call a JavaScript callback"));
    invocation->reply(env, nullptr, exception);
    // Reached only when the call itself fails: neither failed argument building nor a later
    // rejection is reported here. The reply has already run by now.
    if (invocation->report_throw && exception != nullptr) napi_fatal_exception(env, exception);
    return;
  }
  // Must precede answer, which replies at once for a plain value. A function returning 5 leaves
  // false here and replies with 5; an async one sets true and replies on settlement; one that
  // throws has returned above, leaving the initial false.
  if (invocation->promised) {
    bool is_promise = false;
    *invocation->promised = napi_is_promise(env, result, &is_promise) == napi_ok && is_promise;
  }
  answer(env, result, std::move(invocation->reply));
}

}  // namespace

JsResult<std::shared_ptr<JsCallback>> JsCallback::create(napi_env env, napi_value fn, std::string_view resource_name) {
  auto state = std::make_shared<State>();
  napi_value name = nullptr;
  if (auto s = napi_create_string_utf8(env, resource_name.data(), resource_name.size(), &name); s != napi_ok) {
    return fail(s, "Failed to create the resource name of a callback");
  }
  auto* holder = new std::shared_ptr<State>(state);
  // The 0 means a queue without limit, and the 1 is the single thread reference that the
  // destructor releases. On success the holder belongs to finalize_state, so only the failure path
  // deletes it.
  if (auto s = napi_create_threadsafe_function(env, fn, nullptr, name, 0, 1, holder, finalize_state, nullptr, call_js,
                                               &state->tsfn);
      s != napi_ok) {
    delete holder;
    return fail(s, "Failed to create a thread-safe function for a callback");
  }
  if (auto s = napi_unref_threadsafe_function(env, state->tsfn); s != napi_ok) {
    // The holder is not deleted here, because the release leads to finalize_state, which frees it.
    napi_release_threadsafe_function(state->tsfn, napi_tsfn_release);
    return fail(s, "Failed to unref the thread-safe function of a callback");
  }
  return std::shared_ptr<JsCallback>(new JsCallback(std::move(state)));
}

JsCallback::~JsCallback() {
  std::lock_guard guard(state_->lock);
  // After finalization the handle is no longer valid, so it is released only while still open.
  if (state_->open) napi_release_threadsafe_function(state_->tsfn, napi_tsfn_release);
}

bool JsCallback::call(MakeArgs make_args) const {
  return call_with_reply(std::move(make_args), nullptr);
}

bool JsCallback::call_with_reply(MakeArgs make_args, Reply reply, bool report_throw) const {
  return queue(std::make_unique<Invocation>(Invocation{std::move(make_args), std::move(reply), report_throw, nullptr, {}}));
}

bool JsCallback::post(std::function<void(napi_env)> work) const {
  return queue(std::make_unique<Invocation>(Invocation{{}, {}, false, nullptr, std::move(work)}));
}

bool JsCallback::call_with_form_reply(MakeArgs make_args, FormReply reply) const {
  // Shared by the invocation, where call_js writes it, and the wrapped reply, which reads it when
  // it finally runs.
  auto promised = std::make_shared<bool>(false);
  Reply plain = [reply = std::move(reply), promised](napi_env env, napi_value value, napi_value exception) {
    reply(env, value, exception, *promised);
  };
  return queue(std::make_unique<Invocation>(Invocation{std::move(make_args), std::move(plain), false, promised, {}}));
}

bool JsCallback::queue(std::unique_ptr<Invocation> data) const {
  std::lock_guard guard(state_->lock);
  if (!state_->open) return false;
  if (napi_call_threadsafe_function(state_->tsfn, data.get(), napi_tsfn_nonblocking) != napi_ok) return false;
  // Ownership passes to the queue only once the call was accepted; on either false return the
  // unique_ptr frees the invocation and its reply never runs.
  data.release();
  return true;
}

}  // namespace kestrune::binding
