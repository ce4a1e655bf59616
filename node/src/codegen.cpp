// The JavaScript class Codegen: its static `run` records what a person does in a
// visible Chromium window and writes the test code until the page closes or
// the process gets Ctrl+C or SIGTERM.
#include <node_api.h>

#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "binding/call.hpp"
#include "binding/registry.hpp"
#include "binding/values.hpp"
#include "recording/recorder.hpp"
#include "util/text.hpp"

namespace kestrune::binding {

namespace {

// The class has only its static member: no record is ever wrapped.
struct CodegenClass {};

struct CodegenConfigJs {
  std::string url;
  std::optional<std::string> language;
  std::optional<std::string> output_file;
  std::optional<std::int32_t> viewport_width;
  std::optional<std::int32_t> viewport_height;
  static constexpr std::string_view kName = "CodegenConfig";
  static constexpr auto fields() {
    using R = CodegenConfigJs;
    return std::tuple{field("url", &R::url, read_string), field("language", &R::language, read_string),
                      field("outputFile", &R::output_file, read_string),
                      field("viewportWidth", &R::viewport_width, read_i32),
                      field("viewportHeight", &R::viewport_height, read_i32)};
  }
};

// Ctrl+C and SIGTERM stop the run through listeners on Node's `process`, which
// watches the signals on its own loop; the listeners are removed when the
// run's promise settles, and Node's own handling comes back.
struct SignalListeners {
  std::shared_ptr<rt::Flag> stop;
};

napi_value on_signal(napi_env env, napi_callback_info info) {
  void* data = nullptr;
  napi_get_cb_info(env, info, nullptr, nullptr, nullptr, &data);
  if (data != nullptr) static_cast<SignalListeners*>(data)->stop->set();
  return nullptr;
}

// process[method](signal, listener) for both signals; the first failure's text.
std::optional<std::string> call_process(napi_env env, const char* method, napi_value listener) {
  napi_value global = nullptr, process = nullptr, function = nullptr;
  if (napi_get_global(env, &global) != napi_ok || napi_get_named_property(env, global, "process", &process) != napi_ok ||
      napi_get_named_property(env, process, method, &function) != napi_ok) {
    return "process is not reachable";
  }
  for (const char* name : {"SIGTERM", "SIGINT"}) {
    napi_value args[2] = {nullptr, listener};
    napi_create_string_utf8(env, name, NAPI_AUTO_LENGTH, &args[0]);
    if (napi_call_function(env, process, function, 2, args, nullptr) != napi_ok) {
      napi_value exception = nullptr;
      std::string text = fmt::format("cannot watch {}", name);
      if (napi_get_and_clear_last_exception(env, &exception) == napi_ok && exception != nullptr) {
        napi_value message = nullptr;
        if (napi_coerce_to_string(env, exception, &message) == napi_ok) {
          if (auto read = read_string(env, message)) text = std::move(*read);
        }
      }
      return text;
    }
  }
  return std::nullopt;
}

napi_value remove_listeners(napi_env env, napi_callback_info info) {
  void* data = nullptr;
  napi_get_cb_info(env, info, nullptr, nullptr, nullptr, &data);
  napi_ref* listener_ref = static_cast<napi_ref*>(data);
  napi_value listener = nullptr;
  if (listener_ref != nullptr && napi_get_reference_value(env, *listener_ref, &listener) == napi_ok && listener) {
    (void)call_process(env, "removeListener", listener);
    napi_delete_reference(env, *listener_ref);
    delete listener_ref;
  }
  return nullptr;
}

// Adds the listeners; the text of the failure when they cannot be added.
std::optional<std::string> watch_signals(napi_env env, std::shared_ptr<rt::Flag> stop, napi_value& listener) {
  auto* holder = new SignalListeners{std::move(stop)};
  if (napi_create_function(env, "onRecorderSignal", NAPI_AUTO_LENGTH, on_signal, holder, &listener) != napi_ok) {
    delete holder;
    return "cannot make the signal listener";
  }
  napi_add_finalizer(
      env, listener, holder, [](napi_env, void* data, void*) { delete static_cast<SignalListeners*>(data); },
      nullptr, nullptr);
  return call_process(env, "on", listener);
}

napi_value ignore_rejection(napi_env, napi_callback_info) { return nullptr; }

// Removes the listeners once `promise` settles (at once when that cannot be arranged).
void unwatch_when_settled(napi_env env, napi_value promise, napi_value listener) {
  auto* listener_ref = new napi_ref(nullptr);
  napi_value finally_fn = nullptr, cleanup = nullptr, settled = nullptr;
  const bool arranged =
      napi_create_reference(env, listener, 1, listener_ref) == napi_ok &&
      napi_get_named_property(env, promise, "finally", &finally_fn) == napi_ok &&
      napi_create_function(env, "removeRecorderSignals", NAPI_AUTO_LENGTH, remove_listeners, listener_ref,
                           &cleanup) == napi_ok &&
      napi_call_function(env, promise, finally_fn, 1, &cleanup, &settled) == napi_ok;
  if (!arranged) {
    (void)call_process(env, "removeListener", listener);
    if (*listener_ref != nullptr) napi_delete_reference(env, *listener_ref);
    delete listener_ref;
    return;
  }
  // The promise `finally` makes rejects with the run's rejection: handled here,
  // so that only the caller's promise reports it.
  napi_value catch_fn = nullptr, ignore = nullptr;
  if (napi_get_named_property(env, settled, "catch", &catch_fn) == napi_ok &&
      napi_create_function(env, "ignore", NAPI_AUTO_LENGTH, ignore_rejection, nullptr, &ignore) == napi_ok) {
    napi_call_function(env, settled, catch_fn, 1, &ignore, nullptr);
  }
}

CodegenConfig to_core(CodegenConfigJs js) {
  CodegenConfig out{.url = std::move(js.url), .language = std::move(js.language),
                    .output_file = std::move(js.output_file)};
  if (js.viewport_width && js.viewport_height) {
    out.viewport_width = js.viewport_width;
    out.viewport_height = js.viewport_height;
  }
  return out;
}

rt::Task<Result<void>> run_with_signals(CodegenConfig config, RecorderSetup setup,
                                        std::optional<std::string> watch_failure) {
  if (watch_failure) co_return std::unexpected(CoreError::backend(fmt::format("signal: {}", *watch_failure)));
  co_return co_await run_recorder(std::move(config), std::move(setup));
}

napi_value codegen_run(napi_env env, napi_callback_info info) {
  using Factory = std::function<rt::Task<Result<void>>()>;
  napi_value listener = nullptr;
  napi_value promise = async_function(
      env, info, 1,
      [&listener](Call& call) -> JsResult<Factory> {
        auto config = read_record<CodegenConfigJs>(call.env, call.arg(0));
        if (!config) return std::unexpected(std::move(config.error()));
        RecorderSetup setup;
        setup.launch.headless = false;
        auto watch_failure = watch_signals(call.env, setup.stop, listener);
        return [config = to_core(std::move(*config)), setup = std::move(setup),
                watch_failure = std::move(watch_failure)]() -> rt::Task<Result<void>> {
          return run_with_signals(config, setup, watch_failure);
        };
      },
      [](napi_env env) { return js_undefined(env); });
  if (promise != nullptr && listener != nullptr) unwatch_when_settled(env, promise, listener);
  return promise;
}

const ClassDeclaration<CodegenClass> codegen_class("Codegen", {static_method("run", codegen_run)});

}  // namespace

}  // namespace kestrune::binding
