#include "binding/call.hpp"

#include <algorithm>

namespace kestrune::binding {

// The thread-safe function of one promise. `open` turns false when Node finalizes the
// function (after its release, or when the environment is torn down); a task that finishes
// later then drops its outcome instead of touching a freed function.
class PromiseChannel {
 public:
  std::mutex lock;
  napi_threadsafe_function tsfn = nullptr;
  napi_deferred deferred = nullptr;
  bool open = true;
};

namespace {

class ErrorOutcome final : public PromiseOutcome {
 public:
  explicit ErrorOutcome(BindingError error) : error_(std::move(error)) {}
  JsResult<napi_value> to_js(napi_env) override { return std::unexpected(error_); }

 private:
  BindingError error_;
};

void finalize_channel(napi_env, void* data, void*) {
  auto* holder = static_cast<std::shared_ptr<PromiseChannel>*>(data);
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

// Settles the promise on the JavaScript thread: convert, release the thread-safe function,
// resolve or reject, then let `this` go.
void resolve_promise(napi_env env, napi_value, void* context, void* data) {
  std::unique_ptr<PromiseOutcome> outcome(static_cast<PromiseOutcome*>(data));
  // The environment is being torn down: no JavaScript may run and its references are gone.
  if (env == nullptr) return;
  auto* channel = static_cast<PromiseChannel*>(context);
  std::shared_ptr<ThisRelease> release = std::move(outcome->this_release);

  JsResult<napi_value> value = outcome->to_js(env);
  // A conversion that threw in JavaScript (a constructor refusing its argument, for one)
  // rejects with that very exception, which must not stay pending.
  napi_value exception = take_pending_exception(env);
  if (value && exception != nullptr) value = std::unexpected(BindingError(napi_pending_exception, ""));

  if (auto s = napi_release_threadsafe_function(channel->tsfn, napi_tsfn_release); s != napi_ok && value) {
    value = fail(s, "Failed to release the thread-safe function of a promise");
  }
  if (value) {
    if (auto s = napi_resolve_deferred(env, channel->deferred, *value); s != napi_ok) {
      reject(env, channel->deferred, error_to_js_value(env, BindingError(s, "Resolve deferred value failed")));
    }
  } else if (exception != nullptr) {
    reject(env, channel->deferred, exception);
  } else {
    reject(env, channel->deferred, error_to_js_value(env, value.error()));
  }
  if (release) release->run();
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
  auto give_up = [&](BindingError error) -> JsResult<PendingPromise> {
    // The promise is never handed out; settle it so that nothing stays pending.
    reject(env, channel->deferred, error_to_js_value(env, error));
    return std::unexpected(std::move(error));
  };
  napi_value name = nullptr;
  if (auto s = napi_create_string_utf8(env, "napi_resolve_deferred", NAPI_AUTO_LENGTH, &name); s != napi_ok) {
    return give_up(BindingError(s, "Failed to create the resource name of the promise's thread-safe function"));
  }
  auto* holder = new std::shared_ptr<PromiseChannel>(channel);
  if (auto s = napi_create_threadsafe_function(env, nullptr, nullptr, name, 0, 1, holder, finalize_channel,
                                               channel.get(), resolve_promise, &channel->tsfn);
      s != napi_ok) {
    delete holder;
    return give_up(BindingError(s, "Failed to create the promise's thread-safe function"));
  }
  return PendingPromise{promise, std::move(channel)};
}

void deliver(const std::shared_ptr<PromiseChannel>& channel, std::unique_ptr<PromiseOutcome> outcome) noexcept {
  std::lock_guard guard(channel->lock);
  if (!channel->open) return;
  // The queue is unlimited, so the blocking call does not wait.
  if (napi_call_threadsafe_function(channel->tsfn, outcome.get(), napi_tsfn_blocking) == napi_ok) {
    outcome.release();
  }
}

namespace detail {

rt::Task<void> watch_task_panic(rt::JoinHandle<void> task, std::shared_ptr<PromiseChannel> channel,
                                std::shared_ptr<ThisRelease> release) {
  // C++ exceptions carry no sign of whether their text is fixed or built at run time, so
  // every abnormal end reports the generic text.
  if (auto joined = co_await task.join(); !joined) {
    deliver(channel, error_outcome(panic_error(), std::move(release)));
  }
}

}  // namespace detail

BindingError panic_error() { return BindingError(napi_generic_failure, "Panic in async function"); }

std::unique_ptr<PromiseOutcome> error_outcome(BindingError error, std::shared_ptr<ThisRelease> release) {
  auto outcome = std::make_unique<ErrorOutcome>(std::move(error));
  outcome->this_release = std::move(release);
  return outcome;
}

}  // namespace kestrune::binding
