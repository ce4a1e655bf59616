// BrowserContext exposed functions, bindings and init scripts: each reaches every page of
// the context, also the pages opened later, until its Disposable undoes it.
#include <node_api.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "binding/arguments.hpp"
#include "binding/call.hpp"
#include "binding/js_callback.hpp"
#include "binding/values.hpp"
#include "browser_context_members.hpp"
#include "classes.hpp"
#include "exposed_calls.hpp"
#include "json_values.hpp"
#include "page/script_files.hpp"
#include "values/script_text.hpp"

namespace kestrune::binding {

namespace {

using DisposableFactory = std::function<rt::Task<Result<Disposable>>()>;

// Gives the two kinds of member here, exposing and init scripts, one converter from the finished
// task's Disposable to its JavaScript object.
JsResult<napi_value> convert_disposable(napi_env env, Disposable d) { return disposable_to_js(env, std::move(d)); }

// Backs exposeBinding with true and exposeFunction with false. Both register through
// expose_binding on the context, and the flag decides just whether the callback learns where the
// call came from.
template <bool WithSource>
napi_value expose(napi_env env, napi_callback_info info) {
  return async_method<BrowserContextRecord>(
      env, info, 3,
      [](Call& call, std::shared_ptr<BrowserContextRecord> self) -> JsResult<DisposableFactory> {
        auto name = read_string(call.env, call.arg(0));
        if (!name) return std::unexpected(std::move(name.error()));
        auto callback = JsCallback::create(call.env, call.arg(1), "exposed function");
        if (!callback) return std::unexpected(std::move(callback.error()));
        ContextBindingFn function = [callback = std::move(*callback)](BindingSource source,
                                                                      std::vector<nlohmann::json> args) {
          // The source arrives with each call from a page. For exposeFunction it is dropped here
          // and nullopt goes on instead, so the callback is run with the page's arguments alone.
          return call_exposed(callback, WithSource ? std::optional(std::move(source)) : std::nullopt, std::move(args));
        };
        // The name and the wrapped callback are moved into the factory, since they must outlive
        // this call and be there when the task starts.
        return [context = self->context, name = std::move(*name), function = std::move(function)]() {
          return context.expose_binding(name, function);
        };
      },
      convert_disposable);
}

// The parameters are taken by value so that the coroutine frame owns them across its suspensions.
// The awaits run in a fixed order: closed check, script read, then registration.
rt::Task<Result<Disposable>> add_init_script(BrowserContext context, InitScriptSource source,
                                             std::optional<nlohmann::json> arg) {
  // A closed context refuses before a script file is read.
  if (auto closed = co_await context.closed_error()) co_return std::unexpected(std::move(*closed));
  auto read = read_evaluation_script(std::move(source), std::move(arg));
  auto script = co_await std::move(read);
  // A script that cannot be read ends the call here, before anything has been added to the
  // context.
  if (!script) co_return std::unexpected(std::move(script.error()));
  co_return co_await context.add_init_script(std::move(*script));
}

}  // namespace

napi_value context_expose_binding(napi_env env, napi_callback_info info) { return expose<true>(env, info); }
napi_value context_expose_function(napi_env env, napi_callback_info info) { return expose<false>(env, info); }

napi_value context_add_init_script(napi_env env, napi_callback_info info) {
  return async_method<BrowserContextRecord>(
      env, info, 2,
      [](Call& call, std::shared_ptr<BrowserContextRecord> self) -> JsResult<DisposableFactory> {
        // Both arguments are read together, because the script source and its optional argument
        // form one request.
        auto read = read_init_script_call(call.env, call.arg(0), call.arg(1));
        if (!read) return std::unexpected(std::move(read.error()));
        // The captures are const inside this lambda, so source and arg are copied into the
        // coroutine's parameters, which it may then move from.
        return [context = self->context, read = std::move(*read)]() {
          return add_init_script(context, read.source, read.arg);
        };
      },
      convert_disposable);
}

}  // namespace kestrune::binding
