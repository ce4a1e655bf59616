// Test classes and free functions for the registration, the call frames and callbacks.
#include <atomic>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "binding/call.hpp"
#include "binding/js_callback.hpp"
#include "binding/values.hpp"
#include "error.hpp"
#include "runtime/notify.hpp"
#include "runtime/runtime.hpp"

namespace kestrune::testing {
namespace {

using binding::Call;
using binding::JsResult;

// Alphas constructed and not yet destroyed, over the whole process and not per environment. It is
// atomic because the last owner of an Alpha may be a task on another thread.
std::atomic<int> g_live_alphas{0};

// The constructor and destructor keep the live count. Copying is deleted, which also rules out
// moving: an implicit copy would skip the increment but still run the decrement, and the count
// would drift.
struct Alpha {
  explicit Alpha(std::string l) : label(std::move(l)) { g_live_alphas.fetch_add(1); }
  Alpha(const Alpha&) = delete;
  ~Alpha() { g_live_alphas.fetch_sub(1); }
  std::string label;
};

// Copyable and passed to to_js by value, whereas Alpha is passed in a shared pointer.
struct Beta {
  int n = 0;
};

// A gate that tasks wait on until JavaScript opens it.
struct Gate {
  std::atomic<bool> open{false};
  rt::Notify notify;
};
// Allocated on first use and never deleted, so a task still waiting at process exit does not touch
// a destroyed gate.
Gate& gate() {
  static Gate* g = new Gate();
  return *g;
}

rt::Task<void> wait_for_gate() {
  for (;;) {
    // The waiter is taken before the flag is read. In the other order, an opening between the read
    // and the wait would go unnoticed and the task would sleep on.
    auto n = gate().notify.notified();
    if (gate().open.load()) co_return;
    // After waking, the loop reads the flag again, since the gate may have been closed in the
    // meantime.
    co_await n.wait();
  }
}

napi_value make_alpha(napi_env env, napi_callback_info info) {
  return binding::sync_function(env, info, 1, [](Call& call) -> JsResult<napi_value> {
    auto label = binding::read_string(call.env, call.arg(0));
    if (!label) return std::unexpected(std::move(label.error()));
    return binding::to_js(call.env, std::make_shared<Alpha>(std::move(*label)));
  });
}

napi_value make_beta(napi_env env, napi_callback_info info) {
  // The 7 differs from the default of 0, so n() shows whether the value really travelled through
  // the wrapper.
  return binding::sync_function(env, info, 0,
                                [](Call& call) { return binding::to_js(call.env, Beta{7}); });
}

napi_value live_alphas(napi_env env, napi_callback_info info) {
  return binding::sync_function(env, info, 0,
                                [](Call& call) { return binding::js_number(call.env, g_live_alphas.load()); });
}

napi_value set_gate(napi_env env, napi_callback_info info) {
  return binding::sync_function(env, info, 1, [](Call& call) -> JsResult<napi_value> {
    auto open = binding::read_bool(call.env, call.arg(0));
    if (!open) return std::unexpected(std::move(open.error()));
    // The flag is stored before the waiters are woken, so that they find the gate open when they
    // look again. Closing wakes nobody and only affects later checks.
    gate().open.store(*open);
    if (*open) gate().notify.notify_waiters();
    return binding::js_undefined(call.env);
  });
}

napi_value live_environments(napi_env env, napi_callback_info info) {
  return binding::sync_function(env, info, 0, [](Call& call) {
    return binding::js_number(call.env, binding::live_environments());
  });
}

// Alpha.prototype.label(): synchronous method.
napi_value alpha_label(napi_env env, napi_callback_info info) {
  return binding::sync_method<Alpha>(env, info, 0, [](Call& call, Alpha& self) {
    return binding::js_string(call.env, self.label);
  });
}

// Alpha.prototype.size: getter.
napi_value alpha_size(napi_env env, napi_callback_info info) {
  return binding::sync_method<Alpha>(env, info, 0, [](Call& call, Alpha& self) {
    return binding::js_number(call.env, static_cast<double>(self.label.size()));
  });
}

// Alpha.prototype.failNow(): a synchronous method whose core operation fails.
napi_value alpha_fail_now(napi_env env, napi_callback_info info) {
  return binding::sync_method<Alpha>(env, info, 0, [](Call&, Alpha&) -> Result<napi_value> {
    // The error here is a CoreError and not a binding error, so this exercises the way a core
    // failure takes out of a synchronous method.
    return std::unexpected(CoreError::timeout(5));
  });
}

// Alpha.prototype.later(): resolves with the label once the gate is open.
napi_value alpha_later(napi_env env, napi_callback_info info) {
  return binding::async_method<Alpha>(
      env, info, 0,
      [](Call&, std::shared_ptr<Alpha> self) -> JsResult<std::function<rt::Task<Result<std::string>>()>> {
        // This lambda is itself a coroutine and reads self through its closure, so the closure has
        // to live until the task ends. Through self it keeps the Alpha alive, and counted by
        // liveAlphas, while the gate is closed.
        return [self]() -> rt::Task<Result<std::string>> {
          co_await wait_for_gate();
          co_return self->label;
        };
      },
      [](napi_env env, std::string label) { return binding::js_string(env, label); });
}

// Three kinds return a core error and "panic" throws a C++ exception with the text "boom 5". Any
// other kind gives its length, so "ok" resolves with 2, while "convert" (7) and "throw" (5) pick
// the failing branches of the converter in alpha_outcome. The kind is taken by value so that the
// coroutine owns it.
rt::Task<Result<int>> fail_with(std::string kind) {
  if (kind == "timeout") co_return std::unexpected(CoreError::timeout(5));
  if (kind == "closed") co_return std::unexpected(CoreError::target_closed());
  if (kind == "selector") co_return std::unexpected(CoreError::invalid_selector("a\"b", "bad"));
  if (kind == "panic") throw std::runtime_error(fmt::format("boom {}", kind.size()));
  co_return static_cast<int>(kind.size());
}

// Alpha.prototype.outcome(kind): rejects or resolves by kind; the number result goes
// through a converter that can fail.
napi_value alpha_outcome(napi_env env, napi_callback_info info) {
  return binding::async_method<Alpha>(
      env, info, 1,
      [](Call& call, std::shared_ptr<Alpha>) -> JsResult<std::function<rt::Task<Result<int>>()>> {
        auto kind = binding::read_string(call.env, call.arg(0));
        if (!kind) return std::unexpected(std::move(kind.error()));
        // The closure keeps its string and passes a copy to the coroutine, so the task does not
        // refer back to the closure.
        return [kind = std::move(*kind)]() { return fail_with(kind); };
      },
      [](napi_env env, int n) -> JsResult<napi_value> {
        // Only the length arrives here. "timeout" also has seven letters, but fail_with has
        // already turned it into an error.
        if (n == 7) return binding::fail(napi_invalid_arg, "conversion refused");  // "convert"
        if (n == 5) {                                                            // "throw"
          napi_value global = nullptr, big_int = nullptr, text = nullptr, out = nullptr;
          napi_get_global(env, &global);
          napi_get_named_property(env, global, "BigInt", &big_int);
          // BigInt("1.5") throws a SyntaxError, as the text is no integer. The call then returns a
          // failure status and leaves the exception pending in the environment, which is the case
          // this branch produces.
          napi_create_string_utf8(env, "1.5", NAPI_AUTO_LENGTH, &text);
          auto s = napi_call_function(env, global, big_int, 1, &text, &out);
          return binding::fail(s, "call_function");
        }
        return binding::js_number(env, n);
      });
}

// delay(): a free asynchronous function; resolves with undefined on a runtime thread hop.
napi_value delay(napi_env env, napi_callback_info info) {
  return binding::async_function(
      env, info, 0,
      [](Call&) -> JsResult<std::function<rt::Task<std::expected<void, binding::BindingError>>()>> {
        return []() -> rt::Task<std::expected<void, binding::BindingError>> {
          // The wait suspends the task, so the promise cannot be settled within the call that
          // created it.
          co_await rt::sleep(std::chrono::milliseconds(1));
          co_return std::expected<void, binding::BindingError>();
        };
      },
      [](napi_env env) { return binding::js_undefined(env); });
}

// callSoon(fn, n): calls fn(n) from a worker thread through a thread-safe function.
napi_value call_soon(napi_env env, napi_callback_info info) {
  return binding::sync_function(env, info, 2, [](Call& call) -> JsResult<napi_value> {
    // The number is read before the callback is created, so a wrong second argument leaves no
    // thread-safe function behind.
    auto n = binding::read_f64(call.env, call.arg(1));
    if (!n) return std::unexpected(std::move(n.error()));
    auto callback = binding::JsCallback::create(call.env, call.arg(0), "callSoon");
    if (!callback) return std::unexpected(std::move(callback.error()));
    // The thread is detached and owns all it needs: the callback is moved in and the number
    // copied. It must not touch call, which ends with this function.
    std::thread([callback = std::move(*callback), n = *n] {
      callback->call([n](napi_env env) -> JsResult<std::vector<napi_value>> {
        // Node-API values may only be made on the JavaScript thread. The worker therefore passes a
        // plain double, and this lambda builds the argument once it is given an environment.
        auto v = binding::js_number(env, n);
        if (!v) return std::unexpected(std::move(v.error()));
        return std::vector<napi_value>{*v};
      });
    }).detach();
    return binding::js_undefined(call.env);
  });
}

napi_value beta_n(napi_env env, napi_callback_info info) {
  return binding::sync_method<Beta>(env, info, 0, [](Call& call, Beta& self) { return binding::js_number(call.env, self.n); });
}

// Static, so it needs no existing Alpha; the instance it makes is counted by liveAlphas like those
// from makeAlpha.
napi_value alpha_create(napi_env env, napi_callback_info info) {
  return binding::sync_function(env, info, 0, [](Call& call) {
    return binding::to_js(call.env, std::make_shared<Alpha>("created"));
  });
}

// Declared out of order on purpose: the table is defined in byte order.
const binding::ClassDeclaration<Alpha> alpha_class("Alpha", {
    binding::method("outcome", alpha_outcome),
    binding::getter("size", alpha_size),
    binding::method("later", alpha_later),
    binding::method("Label", alpha_label),
    binding::method("failNow", alpha_fail_now),
    binding::static_method("create", alpha_create),
});
const binding::ClassDeclaration<Beta> beta_class("Beta", {binding::method("n", beta_n)});

const binding::FunctionDeclaration f1("makeAlpha", make_alpha, "make_alpha");
const binding::FunctionDeclaration f2("liveAlphas", live_alphas, "live_alphas");
const binding::FunctionDeclaration f3("makeBeta", make_beta, "make_beta");
const binding::FunctionDeclaration f4("setGate", set_gate, "set_gate");
const binding::FunctionDeclaration f5("delay", delay, "delay");
const binding::FunctionDeclaration f6("callSoon", call_soon, "call_soon");
const binding::FunctionDeclaration f7("liveEnvironments", live_environments, "live_environments");

}  // namespace
}  // namespace kestrune::testing
