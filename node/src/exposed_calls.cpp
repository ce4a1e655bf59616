// One call of an exposed function from page script, queued to the JavaScript function.
#include "exposed_calls.hpp"

#include <node_api.h>

#include "binding/call.hpp"
#include "binding/values.hpp"
#include "json_values.hpp"
#include "runtime/oneshot.hpp"

namespace kestrune::binding {

namespace {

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
}  // namespace

rt::Task<BindingAnswer> call_exposed(std::shared_ptr<JsCallback> callback, std::optional<BindingSource> source,
                                     std::vector<nlohmann::json> args) {
  auto [sender, receiver] = rt::oneshot::channel<BindingAnswer>();
  auto shared_sender = std::make_shared<rt::oneshot::Sender<BindingAnswer>>(std::move(sender));
  JsCallback::MakeArgs make_args = [source = std::move(source),
                                    args = nlohmann::json(std::move(args))](napi_env env)
      -> JsResult<std::vector<napi_value>> {
    auto list = json_to_js(env, args);
    if (!list) return std::unexpected(std::move(list.error()));
    if (!source) return std::vector<napi_value>{*list};
    auto from = source_to_js(env, *source);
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

}  // namespace kestrune::binding
