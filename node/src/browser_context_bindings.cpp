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
#include "json_values.hpp"
#include "runtime/oneshot.hpp"
#include "values/script_text.hpp"

namespace kestrune::binding {

namespace {

using DisposableFactory = std::function<rt::Task<Result<Disposable>>()>;

JsResult<napi_value> convert_disposable(napi_env env, Disposable d) { return disposable_to_js(env, std::move(d)); }

JsResult<napi_value> source_to_js(napi_env env, const BindingSource& source) {
  napi_value o = nullptr;
  if (auto s = napi_create_object(env, &o); s != napi_ok) return fail(s, "Failed to create object");
  for (auto [key, text] : {std::pair{"context", &source.context_key}, std::pair{"page", &source.frame_id},
                           std::pair{"frame", &source.frame_id}}) {
    auto value = js_string(env, *text);
    if (!value) return value;
    if (auto r = define_own_property(env, o, key, *value); !r) return std::unexpected(std::move(r.error()));
  }
  return o;
}

// The message of what a function threw or its promise rejected with.
std::string message_of(napi_env env, napi_value exception) {
  napi_value text = exception;
  napi_valuetype type = napi_undefined;
  if (napi_typeof(env, exception, &type) == napi_ok && type == napi_object) {
    napi_value message = nullptr;
    if (napi_get_named_property(env, exception, "message", &message) == napi_ok) text = message;
  }
  napi_value coerced = nullptr;
  if (napi_coerce_to_string(env, text, &coerced) != napi_ok) {
    take_pending_exception(env);
    return "exposed function failed";
  }
  auto out = read_string(env, coerced);
  return out ? *out : std::string("exposed function failed");
}

// On the JavaScript thread: what the function answered, as the page gets it.
BindingAnswer answer_of(napi_env env, napi_value value, napi_value exception) {
  if (exception != nullptr) return BindingAnswer::failure(message_of(env, exception));
  napi_valuetype type = napi_undefined;
  if (napi_typeof(env, value, &type) != napi_ok || type == napi_undefined) return BindingAnswer::undefined();
  auto json = read_json(env, value);
  if (!json) {
    napi_value pending = take_pending_exception(env);
    return BindingAnswer::failure(pending != nullptr ? message_of(env, pending) : json.error().text);
  }
  return BindingAnswer(std::move(*json));
}

// One call from a page: queued to the JavaScript function, answered with what it returns
// (a promise awaited) or the message of what it throws.
rt::Task<BindingAnswer> call_exposed(std::shared_ptr<JsCallback> callback, bool with_source, BindingSource source,
                                     std::vector<nlohmann::json> args) {
  auto [sender, receiver] = rt::oneshot::channel<BindingAnswer>();
  auto shared_sender = std::make_shared<rt::oneshot::Sender<BindingAnswer>>(std::move(sender));
  JsCallback::MakeArgs make_args = [with_source, source = std::move(source),
                                    args = nlohmann::json(std::move(args))](napi_env env)
      -> JsResult<std::vector<napi_value>> {
    auto list = json_to_js(env, args);
    if (!list) return std::unexpected(std::move(list.error()));
    if (!with_source) return std::vector<napi_value>{*list};
    auto from = source_to_js(env, source);
    if (!from) return std::unexpected(std::move(from.error()));
    return std::vector<napi_value>{*from, *list};
  };
  JsCallback::Reply reply = [shared_sender](napi_env env, napi_value value, napi_value exception) {
    shared_sender->send(answer_of(env, value, exception));
  };
  if (!callback->call_with_reply(std::move(make_args), std::move(reply)))
    co_return BindingAnswer::failure("the exposed function is no longer available");
  auto answer = co_await receiver.recv();
  if (!answer) co_return BindingAnswer::failure("the exposed function is no longer available");
  co_return std::move(*answer);
}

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
          return call_exposed(callback, WithSource, std::move(source), std::move(args));
        };
        return [context = self->context, name = std::move(*name), function = std::move(function)]() {
          return context.expose_binding(name, function);
        };
      },
      convert_disposable);
}

rt::Task<Result<Disposable>> add_init_script(BrowserContext context, InitScriptSource source,
                                             std::optional<nlohmann::json> arg) {
  auto script = evaluation_script(source, arg);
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
        auto script = read_init_script(call.env, call.arg(0));
        if (!script) return std::unexpected(std::move(script.error()));
        auto type = type_of(call.env, call.arg(1));
        if (!type) return std::unexpected(std::move(type.error()));
        std::optional<nlohmann::json> arg;
        if (*type == napi_null) {
          arg = nlohmann::json(nullptr);
        } else if (*type != napi_undefined) {
          auto json = read_json(call.env, call.arg(1));
          if (!json) return std::unexpected(std::move(json.error()));
          arg = std::move(*json);
        }
        InitScriptSource source;
        switch (script->kind) {
          case InitScriptArg::Kind::Function: source.value = InitScriptSource::Function{std::move(script->text)}; break;
          case InitScriptArg::Kind::Path: source.value = InitScriptSource::Path{std::move(script->text)}; break;
          default: source.value = InitScriptSource::Text{std::move(script->text)}; break;
        }
        return [context = self->context, source = std::move(source), arg = std::move(arg)]() {
          return add_init_script(context, source, arg);
        };
      },
      convert_disposable);
}

}  // namespace kestrune::binding
