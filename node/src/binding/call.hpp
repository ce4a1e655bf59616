#pragma once
// The two frames every JavaScript method runs through.
//
// Synchronous: arguments are read, the work runs on the JavaScript thread, the value is
// returned or the error thrown.
//
// Asynchronous: arguments are read and checked on the JavaScript thread (their errors are
// thrown at once, no promise exists yet), a promise is returned, the work runs as a task on
// the shared runtime, and the promise is settled on the JavaScript thread through the
// environment's thread-safe function (one for every promise of the environment: making and
// closing one per call cost more than the rest of the hand-over). While it runs, the method
// holds a strong reference on its `this`, released only after the promise is settled.
//
//   napi_value later(napi_env env, napi_callback_info info) {
//     return async_method<Thing>(env, info, 1,
//         [](Call& call, std::shared_ptr<Thing> self) -> JsResult<Factory> { ...read args... },
//         [](napi_env env, Value v) -> JsResult<napi_value> { ...convert... });
//   }
//
// A factory is a callable returning `rt::Task<std::expected<R, E>>` with E a CoreError or a
// BindingError (or `rt::Task<std::expected<void, E>>`; the converter then takes only env).
#include <node_api.h>

#include <array>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "binding/ended_target.hpp"
#include "binding/js_error.hpp"
#include "binding/registry.hpp"
#include "runtime/host_loop.hpp"
#include "runtime/runtime.hpp"

namespace kestrune::binding {

inline constexpr size_t kMaxArgs = 8;

// `this` and the arguments of one call; missing arguments read as `undefined`.
struct Call {
  napi_env env = nullptr;
  napi_value self = nullptr;
  std::array<napi_value, kMaxArgs> args{};
  napi_value arg(size_t i) const { return args[i]; }
};

JsResult<Call> read_call(napi_env env, napi_callback_info info, size_t argc);

// Values created for results; a refusal names the kind of value.
JsResult<napi_value> js_undefined(napi_env env);
JsResult<napi_value> js_null(napi_env env);
// A new, empty plain object.
JsResult<napi_value> js_object(napi_env env);
JsResult<napi_value> js_boolean(napi_env env, bool value);
JsResult<napi_value> js_number(napi_env env, double value);
JsResult<napi_value> js_string(napi_env env, std::string_view value);

// The release of the reference an asynchronous method holds on its `this`; taken once.
class ThisRelease {
 public:
  ThisRelease(napi_env env, napi_ref ref) : env_(env), ref_(ref) {}
  // Runs on the JavaScript thread, after the promise is settled.
  void run();

 private:
  std::mutex lock_;
  napi_env env_;
  napi_ref ref_;
};

// What a task hands to the JavaScript thread: its result (or error) and the conversion of
// that result, run there.
class PromiseOutcome {
 public:
  virtual ~PromiseOutcome() = default;
  virtual JsResult<napi_value> to_js(napi_env env) = 0;
  std::shared_ptr<ThisRelease> this_release;
  // The promise it settles; set when it is handed over.
  napi_deferred deferred = nullptr;
  // The stack of the call that made the promise (an Error made then); set when it is
  // handed over.
  napi_ref call_stack = nullptr;
};

class PromiseChannel;

// Creates the promise; the environment's thread-safe function will settle it. The stack of
// the JavaScript call that makes it is kept: an error the promise rejects with points there.
struct PendingPromise {
  napi_value promise = nullptr;
  std::shared_ptr<PromiseChannel> channel;
};
JsResult<PendingPromise> create_promise(napi_env env);

// Hands the outcome to the JavaScript thread (any thread; at most once per promise). When
// the environment is gone, the outcome is dropped.
void deliver(const std::shared_ptr<PromiseChannel>& channel, std::unique_ptr<PromiseOutcome> outcome) noexcept;

// The error of a task that ended with an exception.
BindingError panic_error();

// A task whose outcome is an error fixed in advance.
std::unique_ptr<PromiseOutcome> error_outcome(BindingError error, std::shared_ptr<ThisRelease> release);

// Takes a strong reference on `this` for the duration of an asynchronous call.
JsResult<napi_ref> reference_this(napi_env env, napi_value self);

namespace detail {

template <class T>
struct expected_traits;
template <class R, class E>
struct expected_traits<std::expected<R, E>> {
  using value_type = R;
};

// A core result as the binding's: its value, or its error mapped.
template <class R, class E>
JsResult<R> to_js_result(std::expected<R, E> result) {
  if (!result) return std::unexpected(to_binding_error(std::move(result.error())));
  if constexpr (std::is_void_v<R>) {
    return {};
  } else {
    return std::move(*result);
  }
}

template <class R, class Convert>
class ValueOutcome final : public PromiseOutcome {
 public:
  ValueOutcome(JsResult<R> value, Convert convert) : value_(std::move(value)), convert_(std::move(convert)) {}
  JsResult<napi_value> to_js(napi_env env) override {
    if (!value_) return std::unexpected(std::move(value_.error()));
    if constexpr (std::is_void_v<R>) {
      return convert_(env);
    } else {
      return convert_(env, std::move(*value_));
    }
  }

 private:
  JsResult<R> value_;
  Convert convert_;
};

// Runs the method's work and sends exactly one outcome: its result or error, or, when an
// exception escapes the work (an abnormal end, which produces no result), the panic error.
// The catch stands where a separate watcher task joined this one: same rejection, one task
// and one thread hand-over less per call.
template <class Factory, class Convert>
rt::Task<void> run_task(Factory factory, Convert convert, std::shared_ptr<PromiseChannel> channel,
                        std::shared_ptr<ThisRelease> release, EndProbe probe) {
  std::unique_ptr<PromiseOutcome> outcome;
  try {
    auto result = co_await factory();
    tell_end(result, probe);
    using R = typename expected_traits<decltype(result)>::value_type;
    outcome = std::make_unique<ValueOutcome<R, Convert>>(to_js_result(std::move(result)), std::move(convert));
  } catch (...) {
    // C++ exceptions carry no sign of whether their text is fixed or built at run time, so
    // every abnormal end reports the generic text.
    outcome = error_outcome(panic_error(), nullptr);
  }
  outcome->this_release = std::move(release);
  deliver(channel, std::move(outcome));
}

template <class Factory, class Convert>
void spawn_promise_task(std::shared_ptr<PromiseChannel> channel, std::shared_ptr<ThisRelease> release,
                        Factory factory, Convert convert, EndProbe probe = {}) {
  // Started here: the method's first command leaves from the JavaScript thread
  // itself, and only its reply wakes the runtime's worker.
  rt::spawn_here(run_task(std::move(factory), std::move(convert), std::move(channel), std::move(release),
                          std::move(probe)));
}

template <class ReadResult>
using factory_of = typename std::remove_cvref_t<ReadResult>::value_type;

// What settles the promise of work started without a task: the result goes to the
// JavaScript thread through the host's queue, behind what was queued there before (as a
// task's later turn would), and is converted and settled there. The work counts as a live
// task of the host until then, so that the host itself reads the reply it waits for.
template <class R, class Convert>
std::move_only_function<void(std::expected<R, CoreError>)> host_settle(std::shared_ptr<rt::HostLoop> host,
                                                                       std::shared_ptr<PromiseChannel> channel,
                                                                       std::shared_ptr<ThisRelease> release,
                                                                       Convert convert, EndProbe probe) {
  host->task_started();
  return [host = std::move(host), channel = std::move(channel), release = std::move(release),
          convert = std::move(convert), probe = std::move(probe)](std::expected<R, CoreError> result) mutable {
    tell_end(result, probe);
    auto outcome = std::make_unique<ValueOutcome<R, Convert>>(to_js_result(std::move(result)), std::move(convert));
    outcome->this_release = std::move(release);
    auto* loop = host.get();
    loop->post([host = std::move(host), channel = std::move(channel), outcome = std::move(outcome)]() mutable {
      deliver(channel, std::move(outcome));
      host->task_ended();
    });
  };
}

}  // namespace detail

// Synchronous free function: body(Call&) -> std::expected<napi_value, BindingError|CoreError>.
template <class Body>
napi_value sync_function(napi_env env, napi_callback_info info, size_t argc, Body&& body) {
  auto call = read_call(env, info, argc);
  if (!call) {
    throw_js_error(env, call.error());
    return nullptr;
  }
  auto result = body(*call);
  if (!result) {
    throw_js_error(env, to_binding_error(std::move(result.error())));
    return nullptr;
  }
  return *result;
}

// Synchronous method of class T: body(Call&, T& self).
template <class T, class Body>
napi_value sync_method(napi_env env, napi_callback_info info, size_t argc, Body&& body) {
  return sync_function(env, info, argc, [&](Call& call) -> JsResult<napi_value> {
    auto self = unwrap_this<T>(call.env, call.self);
    if (!self) return std::unexpected(std::move(self.error()));
    auto result = body(call, **self);
    if (!result) return std::unexpected(to_binding_error(std::move(result.error())));
    return *result;
  });
}

// Asynchronous free function: read(Call&) -> JsResult<Factory>.
template <class Read, class Convert>
napi_value async_function(napi_env env, napi_callback_info info, size_t argc, Read&& read, Convert convert) {
  auto call = read_call(env, info, argc);
  if (!call) {
    throw_js_error(env, call.error());
    return nullptr;
  }
  auto factory = read(*call);
  if (!factory) {
    throw_js_error(env, factory.error());
    return nullptr;
  }
  auto promise = create_promise(env);
  if (!promise) {
    throw_js_error(env, promise.error());
    return nullptr;
  }
  detail::spawn_promise_task(promise->channel, nullptr, std::move(*factory), std::move(convert));
  return promise->promise;
}

namespace detail {

// What an asynchronous method has once its call is accepted: what `read` made of the
// arguments, the promise, and the hold on `this`.
template <class Input>
struct BegunMethod {
  Input input;
  PendingPromise promise;
  std::shared_ptr<ThisRelease> release;
  // The end of what `this` stands on, for the call's failure (ended_target.hpp).
  EndProbe probe;
};

// The start every asynchronous method of class T shares: `this` unwrapped and held, the
// arguments read by read(Call&, std::shared_ptr<T> self) -> JsResult<Input>, the promise
// made. On failure the error is thrown (nothing is pending and `this` is let go) and the
// answer is empty.
template <class T, class Read>
auto begin_method(napi_env env, napi_callback_info info, size_t argc, Read&& read)
    -> std::optional<BegunMethod<factory_of<std::invoke_result_t<Read, Call&, std::shared_ptr<T>>>>> {
  auto call = read_call(env, info, argc);
  if (!call) {
    throw_js_error(env, call.error());
    return std::nullopt;
  }
  auto self = unwrap_this<T>(env, call->self);
  if (!self) {
    throw_js_error(env, self.error());
    return std::nullopt;
  }
  auto ref = reference_this(env, call->self);
  if (!ref) {
    throw_js_error(env, ref.error());
    return std::nullopt;
  }
  EndProbe probe = end_probe(*self);
  auto input = read(*call, std::move(*self));
  if (!input) {
    release_this_ref(env, *ref);
    throw_js_error(env, input.error());
    return std::nullopt;
  }
  auto promise = create_promise(env);
  if (!promise) {
    release_this_ref(env, *ref);
    throw_js_error(env, promise.error());
    return std::nullopt;
  }
  return BegunMethod<factory_of<std::invoke_result_t<Read, Call&, std::shared_ptr<T>>>>{
      std::move(*input), std::move(*promise), std::make_shared<ThisRelease>(env, *ref), std::move(probe)};
}

}  // namespace detail

// Asynchronous method of class T: read(Call&, std::shared_ptr<T> self) -> JsResult<Factory>.
// The factory may keep `self`; the record stays alive as long as the task holds it.
template <class T, class Read, class Convert>
napi_value async_method(napi_env env, napi_callback_info info, size_t argc, Read&& read, Convert convert) {
  auto begun = detail::begin_method<T>(env, info, argc, std::forward<Read>(read));
  if (!begun) return nullptr;
  detail::spawn_promise_task(begun->promise.channel, std::move(begun->release), std::move(begun->input),
                             std::move(convert), std::move(begun->probe));
  return begun->promise.promise;
}

// Asynchronous method of class T whose work may start without a task.
//   read(Call&, std::shared_ptr<T> self) -> JsResult<Input>
//   start(Input&, make_settle) -> bool: starts the work at once and hands the callback
//       `make_settle()` makes to it, to be called exactly once with the result; or answers
//       false without calling make_settle, and then
//   task(Input&&) -> Factory runs as async_method's would.
template <class R, class T, class Read, class Start, class Task, class Convert>
napi_value startable_method(napi_env env, napi_callback_info info, size_t argc, Read&& read, Start&& start,
                            Task&& task, Convert convert) {
  auto begun = detail::begin_method<T>(env, info, argc, std::forward<Read>(read));
  if (!begun) return nullptr;
  // Only a host that has its own loop can take the reply where it is read.
  if (auto host = rt::HostLoop::current(); host && host->on_host_thread() && !host->detached()) {
    const bool started = start(begun->input, [&] {
      return detail::host_settle<R>(std::move(host), begun->promise.channel, begun->release, convert,
                                    begun->probe);
    });
    if (started) return begun->promise.promise;
  }
  detail::spawn_promise_task(begun->promise.channel, std::move(begun->release), task(std::move(begun->input)),
                             std::move(convert), std::move(begun->probe));
  return begun->promise.promise;
}

}  // namespace kestrune::binding
