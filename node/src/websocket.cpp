// The JavaScript class WebSocket: one WebSocket connection a page opened, its URL, whether
// it closed, and waits for its next frame, error or close.
#include <node_api.h>

#include <functional>

#include "binding/call.hpp"
#include "binding/options.hpp"
#include "binding/registry.hpp"
#include "binding/values.hpp"
#include "classes.hpp"
#include "network/websocket_wait.hpp"

namespace kestrune::binding {

namespace {

// In milliseconds, so 30 seconds; used when waitForEvent gets no timeout.
constexpr double kDefaultWebSocketWait = 30000;

napi_value websocket_url(napi_env env, napi_callback_info info) {
  return sync_method<WebSocket>(env, info, 0, [](Call& call, WebSocket& self) { return js_string(call.env, self.url()); });
}

napi_value websocket_is_closed(napi_env env, napi_callback_info info) {
  return sync_method<WebSocket>(env, info, 0, [](Call& call, WebSocket& self) { return js_boolean(call.env, self.is_closed()); });
}

// Adapts the core wait to the binding's error type: a core error is wrapped in a BindingError
// under the generic failure status. The parameters are taken by value because a coroutine keeps
// its own copies across the suspension, where references could dangle.
rt::Task<std::expected<WebSocketEventResult, BindingError>> websocket_wait(std::shared_ptr<const WebSocket> socket,
                                                                           std::string name, std::uint64_t timeout_ms) {
  auto wait = wait_for_websocket_event(std::move(socket), std::move(name), timeout_ms);
  auto found = co_await std::move(wait);
  if (!found) co_return std::unexpected(BindingError(napi_generic_failure, std::move(found.error())));
  co_return std::move(*found);
}

// {event, payload?, error?}: what does not apply is left out.
JsResult<napi_value> websocket_event_to_js(napi_env env, WebSocketEventResult result) {
  // Creates the object and defines its properties one by one; the first failure is returned and
  // the object is dropped.
  auto made = js_object(env);
  if (!made) return made;
  napi_value object = *made;
  // The table points into result, which is a by-value parameter and so outlives the loop.
  const std::pair<std::string_view, const std::optional<std::string>*> fields[] = {
      {"payload", &result.payload}, {"error", &result.error}};
  auto event = js_string(env, result.event);
  if (!event) return event;
  if (auto r = define_own_property(env, object, "event", *event); !r) return std::unexpected(std::move(r.error()));
  for (const auto& [key, value] : fields) {
    // The first dereference reaches the optional, the second its text. Only an unset optional is
    // skipped: a payload of "" is still defined, and a payload "hi" without an error gives {event,
    // payload: "hi"}.
    if (!*value) continue;
    auto text = js_string(env, **value);
    if (!text) return text;
    if (auto r = define_own_property(env, object, key, *text); !r) return std::unexpected(std::move(r.error()));
  }
  return object;
}

napi_value websocket_wait_for_event(napi_env env, napi_callback_info info) {
  return async_method<WebSocket>(
      env, info, 2,
      [](Call& call, std::shared_ptr<WebSocket> self)
          -> JsResult<std::function<rt::Task<std::expected<WebSocketEventResult, BindingError>>()>> {
        // Both arguments are read before the task is made, so a wrong type fails without starting
        // a wait. The name is passed on as it is, with no check here.
        auto name = read_string(call.env, call.arg(0));
        if (!name) return std::unexpected(std::move(name.error()));
        auto timeout = read_optional_f64(call.env, call.arg(1));
        if (!timeout) return std::unexpected(std::move(timeout.error()));
        // An absent timeout becomes 30000 before the conversion to whole milliseconds.
        std::uint64_t ms = whole_millis(timeout->value_or(kDefaultWebSocketWait));
        // The shared pointer keeps the socket alive until the wait is over, even if JavaScript
        // drops its object.
        return [self, name = std::move(*name), ms]() { return websocket_wait(self, name, ms); };
      },
      websocket_event_to_js);
}

const ClassDeclaration<WebSocket> websocket_class("WebSocket", {
                                                                   method("isClosed", websocket_is_closed),
                                                                   method("url", websocket_url),
                                                                   method("waitForEvent", websocket_wait_for_event),
                                                               });

}  // namespace

// Hands over the shared pointer itself, so the JavaScript object and the other holders see the
// same connection state.
JsResult<napi_value> websocket_to_js(napi_env env, std::shared_ptr<WebSocket> socket) { return to_js(env, std::move(socket)); }

}  // namespace kestrune::binding
