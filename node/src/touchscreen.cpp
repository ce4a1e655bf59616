// The JavaScript class Touchscreen: taps on one page, sent as the browser's touch input. The
// page's `touchscreen` getter makes a new instance on every read.
#include <node_api.h>

#include <functional>

#include "action_args.hpp"
#include "binding/call.hpp"
#include "binding/registry.hpp"
#include "binding/values.hpp"
#include "classes.hpp"
#include "input_args.hpp"
#include "page/touchscreen.hpp"

namespace kestrune::binding {

namespace {

napi_value touchscreen_tap(napi_env env, napi_callback_info info) {
  return async_method<Touchscreen>(
      env, info, 2, [](Call& call, std::shared_ptr<Touchscreen> self) -> JsResult<Factory<void>> {
        auto point = read_input_numbers<2>(call);
        if (!point) return std::unexpected(std::move(point.error()));
        return input_in_order(self->page(), [touchscreen = *self, p = *point]() { return touchscreen.tap(p[0], p[1]); });
      },
      js_undefined);
}

const ClassDeclaration<Touchscreen> touchscreen_class("Touchscreen", {method("tap", touchscreen_tap)});

const ClassDeclaration<PageRecord> page_touchscreen_getter("Page", {getter("touchscreen", page_device<Touchscreen>)});

}  // namespace

}  // namespace kestrune::binding
