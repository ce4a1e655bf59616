// The JavaScript class WebError: one uncaught error of a page of a context.
#include <node_api.h>

#include "binding/call.hpp"
#include "binding/registry.hpp"
#include "classes.hpp"
#include "events/events.hpp"

namespace kestrune::binding {

namespace {

// The wrapper shares the error record instead of copying it, and the page is reached through the
// weak pointer inside that record.
struct WebErrorRecord {
  std::shared_ptr<WebError> error;
};

// Goes through an ordinary property set, so an existing property such as the stack of a new Error
// is overwritten.
JsResult<void> set_named(napi_env env, napi_value object, const char* name, std::string_view text) {
  auto value = js_string(env, text);
  if (!value) return std::unexpected(std::move(value.error()));
  if (auto s = napi_set_named_property(env, object, name, *value); s != napi_ok) return fail(s, "");
  return {};
}

}  // namespace

// Builds a real Error instance by calling the global Error constructor with the message, then puts
// the recorded name and stack on it. A recorded TypeError therefore has the name "TypeError" but
// is an instance of Error only. Any failing step returns its error and drops the half-built
// object.
JsResult<napi_value> make_js_error(napi_env env, const WebError& record) {
  napi_value global = nullptr;
  if (auto s = napi_get_global(env, &global); s != napi_ok) return fail(s, "Get global object from Env failed");
  napi_value constructor = nullptr;
  if (auto s = napi_get_named_property(env, global, "Error", &constructor); s != napi_ok)
    return fail(s, "get_named_property_unchecked error");
  auto message = js_string(env, record.message);
  if (!message) return message;
  napi_value error = nullptr;
  if (auto s = napi_new_instance(env, constructor, 1, &*message, &error); s != napi_ok)
    return fail(s, "Create new instance failed");
  if (auto r = set_named(env, error, "name", record.name); !r) return std::unexpected(std::move(r.error()));
  // With no recorded stack the property is left as the constructor made it, instead of being
  // blanked.
  if (!record.stack.empty()) {
    if (auto r = set_named(env, error, "stack", record.stack); !r) return std::unexpected(std::move(r.error()));
  }
  return error;
}

namespace {

// Every call builds a new Error, so two calls on the same WebError give objects that are not
// identical.
napi_value web_error_error(napi_env env, napi_callback_info info) {
  return sync_method<WebErrorRecord>(env, info, 0,
                                     [](Call& call, WebErrorRecord& self) { return make_js_error(call.env, *self.error); });
}

napi_value web_error_page(napi_env env, napi_callback_info info) {
  return sync_method<WebErrorRecord>(env, info, 0, [](Call& call, WebErrorRecord& self) -> JsResult<napi_value> {
    // The record holds the page weakly, so keeping a WebError does not keep its page alive. Once
    // the page state is gone the method returns null.
    auto state = self.error->page.lock();
    if (!state) return js_null(call.env);
    return page_to_js(call.env, Page::of_state(std::move(state)));
  });
}

const ClassDeclaration<WebErrorRecord> web_error_class("WebError", {
                                                                       method("error", web_error_error),
                                                                       method("page", web_error_page),
                                                                   });

}  // namespace

JsResult<napi_value> web_error_to_js(napi_env env, std::shared_ptr<WebError> error) {
  return to_js(env, WebErrorRecord{std::move(error)});
}

}  // namespace kestrune::binding
