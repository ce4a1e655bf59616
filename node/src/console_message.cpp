// The JavaScript class ConsoleMessage: one console call of a page.
#include <node_api.h>

#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "binding/call.hpp"
#include "binding/registry.hpp"
#include "binding/values.hpp"
#include "classes.hpp"
#include "events/events.hpp"

namespace kestrune::binding {

namespace {

// Each ConsoleMessage instance wraps one of these records, and every accessor below reads it
// through sync_method. The text, type, location and timestamp come straight from the message at
// each call, so they keep working when the page is gone. Only `args` writes to the record, and
// only `args` and `page` need the page itself, which the message refers to weakly.
struct ConsoleMessageRecord {
  std::shared_ptr<ConsoleMessage> message;
  // The arguments as handles, made at the first `args` call: later calls hand
  // out copies sharing each handle's disposed flag.
  std::optional<std::vector<JSHandle>> handles;
};

// Tries to turn the message's weak page reference into a Page. Nothing comes back once the page
// state has been destroyed, and each caller decides what that means: `page` answers null, `args`
// may fail.
std::optional<Page> page_of(const ConsoleMessage& message) {
  auto state = message.page().lock();
  if (!state) return std::nullopt;
  return Page::of_state(std::move(state));
}

napi_value console_args(napi_env env, napi_callback_info info) {
  return sync_method<ConsoleMessageRecord>(env, info, 0,
                                           [](Call& call, ConsoleMessageRecord& self) -> JsResult<napi_value> {
    // The page is needed only while the handles are first built. Once they are stored, later calls
    // skip this block and no longer look the page up. A failed attempt stores nothing, so the next
    // call tries again.
    if (!self.handles) {
      auto page = page_of(*self.message);
      if (!page) {
        // Arguments can't become handles without their page, but a message without arguments has
        // nothing to convert. With the page gone, a call that logged one value fails here, while
        // one that logged nothing gives an empty array.
        if (!self.message->args().empty()) return fail(napi_generic_failure, "console message's page has been closed");
        // Stores an empty list instead of leaving the optional unset, because the code below reads
        // the list's size without checking.
        self.handles.emplace();
      } else {
        self.handles = console_argument_handles(self.message->args(), *page);
      }
    }
    napi_value array = nullptr;
    if (auto s = napi_create_array_with_length(call.env, self.handles->size(), &array); s != napi_ok)
      return fail(s, "Failed to create napi Array");
    for (uint32_t i = 0; i < self.handles->size(); ++i) {
      // The stored handle is passed as a copy, since the record must keep its own for the next
      // call. The array and its instances are new each time.
      auto instance = js_handle_to_js(call.env, (*self.handles)[i]);
      if (!instance) return instance;
      if (auto s = napi_set_element(call.env, array, i, *instance); s != napi_ok)
        return fail(s, fmt::format("Failed to set element with index `{}`", i));
    }
    return array;
  });
}

napi_value console_location(napi_env env, napi_callback_info info) {
  return sync_method<ConsoleMessageRecord>(env, info, 0,
                                           [](Call& call, ConsoleMessageRecord& self) -> JsResult<napi_value> {
    const ConsoleLocation& location = self.message->location();
    napi_value object = nullptr;
    if (auto s = napi_create_object(call.env, &object); s != napi_ok) return fail(s, "Failed to create object");
    // All three values are made before the first property is set, so a failed conversion returns
    // its error before the object is touched.
    auto url = js_string(call.env, location.url);
    if (!url) return url;
    auto line = js_number(call.env, location.line_number);
    if (!line) return line;
    auto column = js_number(call.env, location.column_number);
    if (!column) return column;
    for (auto [key, value] : {std::pair{"url", *url}, std::pair{"lineNumber", *line}, std::pair{"columnNumber", *column}}) {
      if (auto r = define_own_property(call.env, object, key, value); !r) return std::unexpected(std::move(r.error()));
    }
    return object;
  });
}

napi_value console_page(napi_env env, napi_callback_info info) {
  return sync_method<ConsoleMessageRecord>(env, info, 0,
                                           [](Call& call, ConsoleMessageRecord& self) -> JsResult<napi_value> {
    auto page = page_of(*self.message);
    if (!page) return js_null(call.env);
    // Wraps the page in a new instance at each call, with an empty route registry of its own. Two
    // results of `page` are therefore different objects in JavaScript, though they stand for the
    // same page.
    return page_to_js(call.env, std::move(*page));
  });
}

napi_value console_text(napi_env env, napi_callback_info info) {
  return sync_method<ConsoleMessageRecord>(
      env, info, 0, [](Call& call, ConsoleMessageRecord& self) { return js_string(call.env, self.message->text()); });
}

napi_value console_timestamp(napi_env env, napi_callback_info info) {
  return sync_method<ConsoleMessageRecord>(env, info, 0, [](Call& call, ConsoleMessageRecord& self) {
    // JavaScript numbers are doubles, which hold whole numbers exactly up to 2^53.
    return js_number(call.env, static_cast<double>(self.message->timestamp()));
  });
}

napi_value console_type(napi_env env, napi_callback_info info) {
  return sync_method<ConsoleMessageRecord>(
      env, info, 0, [](Call& call, ConsoleMessageRecord& self) { return js_string(call.env, self.message->type()); });
}

// The strings are the names JavaScript calls, so changing one changes the public interface.
const ClassDeclaration<ConsoleMessageRecord> console_message_class("ConsoleMessage", {
                                                                                         method("args", console_args),
                                                                                         method("location",
                                                                                                console_location),
                                                                                         method("page", console_page),
                                                                                         method("text", console_text),
                                                                                         method("timestamp",
                                                                                                console_timestamp),
                                                                                         method("type", console_type),
                                                                                     });

}  // namespace

JsResult<napi_value> console_message_to_js(napi_env env, std::shared_ptr<ConsoleMessage> message) {
  // The handles start unset, not as an empty list: an empty list would count as already built, and
  // `args` would return no arguments for good.
  return to_js(env, ConsoleMessageRecord{std::move(message), std::nullopt});
}

}  // namespace kestrune::binding
