// The JavaScript class Touchscreen: taps on one page, dispatched by page script. The
// page's `touchscreen` getter makes a new instance on every read.
#include <node_api.h>

#include <functional>

#include "action_args.hpp"
#include "binding/call.hpp"
#include "binding/registry.hpp"
#include "binding/values.hpp"
#include "classes.hpp"
#include "page/touchscreen.hpp"

namespace kestrune::binding {

namespace {

napi_value touchscreen_tap(napi_env env, napi_callback_info info) {
  return async_method<Touchscreen>(
      env, info, 2, [](Call& call, std::shared_ptr<Touchscreen> self) -> JsResult<Factory<void>> {
        auto x = read_f64(call.env, call.arg(0));
        if (!x) return std::unexpected(std::move(x.error()));
        auto y = read_f64(call.env, call.arg(1));
        if (!y) return std::unexpected(std::move(y.error()));
        return [touchscreen = *self, x = *x, y = *y]() { return touchscreen.tap(x, y); };
      },
      js_undefined);
}

const ClassDeclaration<Touchscreen> touchscreen_class("Touchscreen", {method("tap", touchscreen_tap)});

napi_value page_touchscreen(napi_env env, napi_callback_info info) {
  return sync_method<PageRecord>(env, info, 0,
                                 [](Call& call, PageRecord& self) { return to_js(call.env, Touchscreen(self.page)); });
}

const ClassDeclaration<PageRecord> page_touchscreen_getter("Page", {getter("touchscreen", page_touchscreen)});

}  // namespace

}  // namespace kestrune::binding
