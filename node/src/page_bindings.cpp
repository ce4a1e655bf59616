// Functions of the Node.js program that the page's scripts call by name.
#include <node_api.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "binding/call.hpp"
#include "binding/js_callback.hpp"
#include "binding/values.hpp"
#include "classes.hpp"
#include "exposed_calls.hpp"
#include "page_methods.hpp"

namespace kestrune::binding {

// The function gets one array of the page call's arguments; the page's promise settles with
// what it returns or rejects with what it throws. It does not keep Node.js running.
napi_value page_expose_function(napi_env env, napi_callback_info info) {
  return async_method<PageRecord>(
      env, info, 2,
      [](Call& call, std::shared_ptr<PageRecord> self) -> JsResult<std::function<rt::Task<Result<void>>()>> {
        auto name = read_string(call.env, call.arg(0));
        if (!name) return std::unexpected(std::move(name.error()));
        auto callback = JsCallback::create(call.env, call.arg(1), "exposed function");
        if (!callback) return std::unexpected(std::move(callback.error()));
        ExposedFunction function = [callback = std::move(*callback)](std::vector<nlohmann::json> args) {
          return call_exposed(callback, std::nullopt, std::move(args));
        };
        return [page = self->page, name = std::move(*name), function = std::move(function)]() {
          return page.expose_function(name, function);
        };
      },
      [](napi_env env) { return js_undefined(env); });
}

}  // namespace kestrune::binding
