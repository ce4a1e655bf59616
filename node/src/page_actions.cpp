// Page actions beyond the shared element methods of page.cpp's table: typing into whichever
// element has the keyboard focus.
#include <node_api.h>

#include <string>

#include "action_args.hpp"
#include "binding/call.hpp"
#include "binding/values.hpp"
#include "classes.hpp"
#include "page/keyboard.hpp"
#include "page_methods.hpp"

namespace kestrune::binding {

// Types the text without delay; no selector, no options.
napi_value page_type_str(napi_env env, napi_callback_info info) {
  return async_method<PageRecord>(
      env, info, 1,
      [](Call& call, std::shared_ptr<PageRecord> self) -> JsResult<Factory<void>> {
        auto text = read_string(call.env, call.arg(0));
        if (!text) return std::unexpected(std::move(text.error()));
        return [page = self->page, text = std::move(*text)]() { return Keyboard(page).type_text(text); };
      },
      js_undefined);
}

}  // namespace kestrune::binding
