#include "binding/call.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "binding/node_host.hpp"

namespace kestrune::binding {

// The thread-safe function that settles every promise of one environment. It keeps the
// event loop alive only while some promise of the environment is pending, as a function of
// each call's own would. `open` turns false when Node finalizes the function (when the
// environment is torn down); a task that finishes later then drops its outcome instead of
// touching a freed function.
class PromiseSettler {
 public:
  std::mutex lock;
  napi_threadsafe_function tsfn = nullptr;
  bool open = true;
  napi_env env = nullptr;
  size_t pending = 0;  // promises made and not yet settled; JavaScript thread only
};

// What a task keeps of its promise.
class PromiseChannel {
 public:
  std::shared_ptr<PromiseSettler> settler;
  napi_deferred deferred = nullptr;
  napi_ref call_stack = nullptr;
};

namespace {

class ErrorOutcome final : public PromiseOutcome {
 public:
  explicit ErrorOutcome(BindingError error) : error_(std::move(error)) {}
  JsResult<napi_value> to_js(napi_env) override { return std::unexpected(error_); }

 private:
  BindingError error_;
};

void finalize_settler(napi_env, void* data, void*) {
  auto* holder = static_cast<std::shared_ptr<PromiseSettler>*>(data);
  {
    std::lock_guard guard((*holder)->lock);
    (*holder)->open = false;
  }
  delete holder;
}

void reject(napi_env env, napi_deferred deferred, napi_value reason) {
  if (reason == nullptr) {
    // Creating the error value itself failed: reject with a string rather than leave the
    // promise pending.
    napi_create_string_utf8(env, "Failed to create the rejection error", NAPI_AUTO_LENGTH, &reason);
  }
  napi_reject_deferred(env, deferred, reason);
}

// One promise fewer is pending: the settler lets the event loop go once none is.
void settled_one(napi_env env, PromiseSettler& settler) {
  if (settler.pending > 0 && --settler.pending == 0) napi_unref_threadsafe_function(env, settler.tsfn);
}

// The text of a string property of `object`; empty when it has none.
std::string string_property(napi_env env, napi_value object, const char* name) {
  napi_value value = nullptr;
  napi_valuetype type = napi_undefined;
  if (napi_get_named_property(env, object, name, &value) != napi_ok || napi_typeof(env, value, &type) != napi_ok ||
      type != napi_string) {
    return {};
  }
  size_t length = 0;
  if (napi_get_value_string_utf8(env, value, nullptr, 0, &length) != napi_ok) return {};
  std::string text(length, '\0');
  if (napi_get_value_string_utf8(env, value, text.data(), length + 1, &length) != napi_ok) return {};
  return text;
}

// Where the frames of a stack text start ("\n    at ..."); npos when it has none.
size_t frames_start(const std::string& stack) { return stack.find("\n    at "); }

// The error's stack becomes its own first lines (name and message) followed by the frames
// of the call that started the operation, so that it points at the caller's line.
void point_at_call(napi_env env, napi_value error, napi_ref call_stack) {
  napi_value captured = nullptr;
  if (call_stack == nullptr || napi_get_reference_value(env, call_stack, &captured) != napi_ok ||
      captured == nullptr) {
    return;
  }
  const std::string frames = string_property(env, captured, "stack");
  const size_t from = frames_start(frames);
  if (from == std::string::npos) return;
  std::string stack = string_property(env, error, "stack");
  if (stack.empty()) return;
  // Its own first lines are its name and whole message (which may itself hold the page's
  // frames); whatever frames follow them give way to the call's.
  const std::string head = "Error: " + string_property(env, error, "message");
  if (stack.starts_with(head)) {
    stack.resize(head.size());
  } else if (size_t own = frames_start(stack); own != std::string::npos) {
    stack.resize(own);
  }
  stack.append(frames, from);
  napi_value text = nullptr;
  if (napi_create_string_utf8(env, stack.data(), stack.size(), &text) != napi_ok) return;
  napi_set_named_property(env, error, "stack", text);
}

// Settles the promise on the JavaScript thread: convert, resolve or reject, then let `this`
// go.
void resolve_promise(napi_env env, napi_value, void* context, void* data) {
  std::unique_ptr<PromiseOutcome> outcome(static_cast<PromiseOutcome*>(data));
  // The environment is being torn down: no JavaScript may run and its references are gone.
  if (env == nullptr) return;
  auto* settler = static_cast<PromiseSettler*>(context);
  std::shared_ptr<ThisRelease> release = std::move(outcome->this_release);
  napi_deferred deferred = outcome->deferred;
  napi_ref call_stack = std::exchange(outcome->call_stack, nullptr);

  JsResult<napi_value> value = outcome->to_js(env);
  // A conversion that threw in JavaScript (a constructor refusing its argument, for one)
  // rejects with that very exception, which must not stay pending.
  napi_value exception = take_pending_exception(env);
  if (value && exception != nullptr) value = std::unexpected(BindingError(napi_pending_exception, ""));

  settled_one(env, *settler);
  if (value) {
    if (auto s = napi_resolve_deferred(env, deferred, *value); s != napi_ok) {
      reject(env, deferred, error_to_js_value(env, BindingError(s, "Resolve deferred value failed")));
    }
  } else if (exception != nullptr) {
    reject(env, deferred, exception);
  } else {
    napi_value error = error_to_js_value(env, value.error());
    if (error != nullptr) point_at_call(env, error, call_stack);
    reject(env, deferred, error);
  }
  if (call_stack != nullptr) napi_delete_reference(env, call_stack);
  if (release) release->run();
}

// The settler of this thread's environment, made on first use. An environment lives on one
// thread (the main thread, or a worker thread of its own), so one per thread serves.
JsResult<std::shared_ptr<PromiseSettler>> settler_of(napi_env env) {
  thread_local std::shared_ptr<PromiseSettler> t_settler;
  if (t_settler && t_settler->env == env) {
    std::lock_guard guard(t_settler->lock);
    if (t_settler->open) return t_settler;
  }
  auto settler = std::make_shared<PromiseSettler>();
  settler->env = env;
  napi_value name = nullptr;
  if (auto s = napi_create_string_utf8(env, "napi_resolve_deferred", NAPI_AUTO_LENGTH, &name); s != napi_ok) {
    return fail(s, "Failed to create the resource name of the promises' thread-safe function");
  }
  auto* holder = new std::shared_ptr<PromiseSettler>(settler);
  if (auto s = napi_create_threadsafe_function(env, nullptr, nullptr, name, 0, 1, holder, finalize_settler,
                                               settler.get(), resolve_promise, &settler->tsfn);
      s != napi_ok) {
    delete holder;
    return fail(s, "Failed to create the promises' thread-safe function");
  }
  // Idle until a promise is pending.
  if (auto s = napi_unref_threadsafe_function(env, settler->tsfn); s != napi_ok) {
    return fail(s, "Failed to unref the promises' thread-safe function");
  }
  t_settler = settler;
  return settler;
}

}  // namespace

JsResult<Call> read_call(napi_env env, napi_callback_info info, size_t argc) {
  Call call;
  call.env = env;
  size_t count = std::min(argc, kMaxArgs);
  if (auto s = napi_get_cb_info(env, info, &count, call.args.data(), &call.self, nullptr); s != napi_ok) {
    return fail(s, "Failed to initialize napi function call.");
  }
  // napi_get_cb_info fills the missing ones with undefined only up to the requested count.
  return call;
}

JsResult<napi_value> js_undefined(napi_env env) {
  napi_value v = nullptr;
  if (auto s = napi_get_undefined(env, &v); s != napi_ok) return fail(s, "Failed to create napi undefined value");
  return v;
}

JsResult<napi_value> js_null(napi_env env) {
  napi_value v = nullptr;
  if (auto s = napi_get_null(env, &v); s != napi_ok) return fail(s, "Failed to create napi null value");
  return v;
}

JsResult<napi_value> js_object(napi_env env) {
  napi_value v = nullptr;
  if (auto s = napi_create_object(env, &v); s != napi_ok) return fail(s, "Failed to create object");
  return v;
}

JsResult<napi_value> js_boolean(napi_env env, bool value) {
  napi_value v = nullptr;
  if (auto s = napi_get_boolean(env, value, &v); s != napi_ok) return fail(s, "Failed to create napi boolean value");
  return v;
}

JsResult<napi_value> js_number(napi_env env, double value) {
  napi_value v = nullptr;
  if (auto s = napi_create_double(env, value, &v); s != napi_ok) return fail(s, "Failed to create napi number value");
  return v;
}

JsResult<napi_value> js_string(napi_env env, std::string_view value) {
  napi_value v = nullptr;
  if (auto s = napi_create_string_utf8(env, value.data(), value.size(), &v); s != napi_ok) {
    return fail(s, "Failed to create napi string value");
  }
  return v;
}

void ThisRelease::run() {
  napi_ref ref = nullptr;
  {
    std::lock_guard guard(lock_);
    std::swap(ref, ref_);
  }
  if (ref != nullptr) release_this_ref(env_, ref);
}

JsResult<napi_ref> reference_this(napi_env env, napi_value self) {
  if (self == nullptr) return fail(napi_invalid_arg, "referenced ptr is null");
  napi_ref ref = nullptr;
  if (auto s = napi_create_reference(env, self, 1, &ref); s != napi_ok) return fail(s, "failed to create napi ref");
  return ref;
}

JsResult<PendingPromise> create_promise(napi_env env) {
  auto channel = std::make_shared<PromiseChannel>();
  napi_value promise = nullptr;
  if (auto s = napi_create_promise(env, &channel->deferred, &promise); s != napi_ok) {
    return fail(s, "Failed to create the promise");
  }
  auto settler = settler_of(env);
  if (!settler) {
    // The promise is never handed out; settle it so that nothing stays pending.
    reject(env, channel->deferred, error_to_js_value(env, settler.error()));
    return std::unexpected(std::move(settler.error()));
  }
  // The call's stack, for the error the promise may reject with. An Error made here
  // records its frames; they are turned into text only when the promise rejects.
  napi_value empty = nullptr;
  napi_value call_stack = nullptr;
  if (napi_create_string_utf8(env, "", 0, &empty) == napi_ok &&
      napi_create_error(env, nullptr, empty, &call_stack) == napi_ok) {
    napi_create_reference(env, call_stack, 1, &channel->call_stack);
  }
  // A pending promise keeps the event loop alive until it is settled.
  if ((*settler)->pending++ == 0) napi_ref_threadsafe_function(env, (*settler)->tsfn);
  channel->settler = std::move(*settler);
  return PendingPromise{promise, std::move(channel)};
}

void deliver(const std::shared_ptr<PromiseChannel>& channel, std::unique_ptr<PromiseOutcome> outcome) noexcept {
  PromiseSettler& settler = *channel->settler;
  outcome->deferred = channel->deferred;
  outcome->call_stack = std::exchange(channel->call_stack, nullptr);
  // A task of the JavaScript thread's host ends right where its promise lives.
  if (can_settle_here(settler.env)) {
    {
      std::lock_guard guard(settler.lock);
      if (!settler.open) return;
    }
    resolve_promise(settler.env, nullptr, &settler, outcome.release());
    return;
  }
  std::lock_guard guard(settler.lock);
  if (!settler.open) return;
  // The queue is unlimited, so the blocking call does not wait.
  if (napi_call_threadsafe_function(settler.tsfn, outcome.get(), napi_tsfn_blocking) == napi_ok) {
    outcome.release();
  }
}

BindingError panic_error() { return BindingError(napi_generic_failure, "Panic in async function"); }

std::unique_ptr<PromiseOutcome> error_outcome(BindingError error, std::shared_ptr<ThisRelease> release) {
  auto outcome = std::make_unique<ErrorOutcome>(std::move(error));
  outcome->this_release = std::move(release);
  return outcome;
}

}  // namespace kestrune::binding
