// Locator handlers: JavaScript functions that the page's locator actions run first while
// their locator is visible, awaiting a promise the function returns.
#include <node_api.h>

#include <memory>
#include <optional>

#include "binding/call.hpp"
#include "binding/js_callback.hpp"
#include "binding/values.hpp"
#include "classes.hpp"
#include "locator_builders.hpp"
#include "page_methods.hpp"
#include "runtime/oneshot.hpp"

namespace kestrune::binding {

namespace {

struct AddLocatorHandlerOptions {
  std::optional<uint32_t> times;
  std::optional<bool> no_wait_after;
  static constexpr std::string_view kName = "AddLocatorHandlerOptions";
  static constexpr auto fields() {
    using R = AddLocatorHandlerOptions;
    return std::tuple{field("times", &R::times, read_u32), field("noWaitAfter", &R::no_wait_after, read_bool)};
  }
};

// One run of the handler: called with a new Locator on the JavaScript thread; ends when it
// returned, or when the promise it returned settled. What it ends with is dropped.
rt::Task<void> run_js_locator_handler(std::shared_ptr<JsCallback> callback, Locator locator) {
  auto [sender, receiver] = rt::oneshot::channel<bool>();
  auto done = std::make_shared<rt::oneshot::Sender<bool>>(std::move(sender));
  JsCallback::MakeArgs make_args = [locator](napi_env env) -> JsResult<std::vector<napi_value>> {
    auto instance = locator_to_js(env, locator);
    if (!instance) return std::unexpected(std::move(instance.error()));
    return std::vector<napi_value>{*instance};
  };
  JsCallback::Reply reply = [done](napi_env, napi_value, napi_value) { done->send(true); };
  if (!callback->call_with_reply(std::move(make_args), std::move(reply))) co_return;
  (void)co_await receiver.recv();
}

}  // namespace

// `times` 0 registers nothing (the handler is not looked at); a negative count wraps as an
// unsigned 32-bit number.
napi_value page_add_locator_handler(napi_env env, napi_callback_info info) {
  return sync_method<PageRecord>(env, info, 3, [](Call& call, PageRecord& self) -> JsResult<napi_value> {
    auto locator = locator_from_js(call.env, call.arg(0));
    if (!locator) return std::unexpected(std::move(locator.error()));
    auto options = read_optional_record<AddLocatorHandlerOptions>(call.env, call.arg(2));
    if (!options) return std::unexpected(std::move(options.error()));
    std::optional<uint32_t> times = *options ? (*options)->times : std::nullopt;
    bool no_wait_after = *options && (*options)->no_wait_after.value_or(false);
    if (times && *times == 0) return js_undefined(call.env);
    auto callback = JsCallback::create(call.env, call.arg(1), "locator handler");
    if (!callback) return std::unexpected(std::move(callback.error()));
    LocatorHandlerFn handler = [callback = std::move(*callback)](const Locator& target) {
      return run_js_locator_handler(callback, target);
    };
    auto added = self.page.add_locator_handler(**locator, std::move(handler), times, no_wait_after);
    if (!added) return std::unexpected(js_error_from_core(added.error()));
    return js_undefined(call.env);
  });
}

// Removes every handler of the locator's selector text, whatever its frame.
napi_value page_remove_locator_handler(napi_env env, napi_callback_info info) {
  return sync_method<PageRecord>(env, info, 1, [](Call& call, PageRecord& self) -> JsResult<napi_value> {
    auto locator = locator_from_js(call.env, call.arg(0));
    if (!locator) return std::unexpected(std::move(locator.error()));
    self.page.remove_locator_handler((*locator)->selector());
    return js_undefined(call.env);
  });
}

}  // namespace kestrune::binding
