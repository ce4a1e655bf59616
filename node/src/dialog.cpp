// The JavaScript class Dialog: one alert, confirmation, prompt or leave-page
// question a page opened, answered once.
#include <node_api.h>

#include <functional>
#include <string>

#include "binding/call.hpp"
#include "binding/options.hpp"
#include "binding/registry.hpp"
#include "binding/values.hpp"
#include "classes.hpp"
#include "events/dialog.hpp"

namespace kestrune::binding {

namespace {

// Gives script access to a dialog through a record that holds it by shared pointer. The type,
// message, default value and page are read synchronously from that dialog. Accept and dismiss go
// in two steps: the first runs with the call at hand and takes in any argument, the second is a
// body without an env that yields the task. dialog_to_js makes the record, and the class
// declaration ties the script names to the callbacks.
struct DialogRecord {
  std::shared_ptr<Dialog> dialog;
};
// Forwards to the overload for the dialog itself, so a record reports the same end as the dialog
// it wraps. The pointer is dereferenced without a test, so a record must hold a dialog.
std::optional<CoreError> ended_error(const DialogRecord& record) { return ended_error(*record.dialog); }

using DialogBody = std::function<rt::Task<Result<void>>()>;

napi_value dialog_type(napi_env env, napi_callback_info info) {
  return sync_method<DialogRecord>(env, info, 0, [](Call& call, DialogRecord& self) {
    return js_string(call.env, dialog_type_name(self.dialog->type));
  });
}

napi_value dialog_message(napi_env env, napi_callback_info info) {
  return sync_method<DialogRecord>(env, info, 0,
                                   [](Call& call, DialogRecord& self) { return js_string(call.env, self.dialog->message); });
}

napi_value dialog_default_value(napi_env env, napi_callback_info info) {
  return sync_method<DialogRecord>(
      env, info, 0, [](Call& call, DialogRecord& self) { return js_string(call.env, self.dialog->default_value); });
}

napi_value dialog_page(napi_env env, napi_callback_info info) {
  return sync_method<DialogRecord>(env, info, 0, [](Call& call, DialogRecord& self) -> JsResult<napi_value> {
    // The page is held weakly, so a dialog does not keep it alive. Once the state is gone the
    // script gets null.
    auto state = self.dialog->page.lock();
    if (!state) return js_null(call.env);
    return page_to_js(call.env, Page::of_state(std::move(state)));
  });
}

napi_value dialog_accept(napi_env env, napi_callback_info info) {
  return async_method<DialogRecord>(
      env, info, 1,
      [](Call& call, std::shared_ptr<DialogRecord> self) -> JsResult<DialogBody> {
        // Read here because the body has no env to read with. The result is an optional string, so
        // leaving the text out stays distinct from passing "".
        auto text = read_optional_string(call.env, call.arg(0));
        if (!text) return std::unexpected(std::move(text.error()));
        return [dialog = self->dialog, text = std::move(*text)]() { return Dialog::accept(dialog, text); };
      },
      js_undefined);
}

napi_value dialog_dismiss(napi_env env, napi_callback_info info) {
  return async_method<DialogRecord>(
      env, info, 0,
      [](Call&, std::shared_ptr<DialogRecord> self) -> JsResult<DialogBody> {
        // Captures the dialog rather than the record, so the body keeps it alive without needing
        // the JavaScript object.
        return [dialog = self->dialog]() { return Dialog::dismiss(dialog); };
      },
      js_undefined);
}

const ClassDeclaration<DialogRecord> dialog_class("Dialog", {
                                                                method("accept", dialog_accept),
                                                                method("defaultValue", dialog_default_value),
                                                                method("dismiss", dialog_dismiss),
                                                                method("message", dialog_message),
                                                                method("page", dialog_page),
                                                                method("type", dialog_type),
                                                            });

}  // namespace

JsResult<napi_value> dialog_to_js(napi_env env, std::shared_ptr<Dialog> dialog) {
  return to_js(env, DialogRecord{std::move(dialog)});
}

}  // namespace kestrune::binding
