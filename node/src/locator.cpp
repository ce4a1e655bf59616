// The JavaScript class Locator: a selector, the frame it runs in and the strict flag.
// Builders answer at once with new instances; the other methods return promises.
#include <node_api.h>

#include <fmt/format.h>

#include "binding/call.hpp"
#include "binding/registry.hpp"
#include "classes.hpp"
#include "locator_builders.hpp"

namespace kestrune::binding {

namespace {

Locator append_part(const Locator& self, std::string_view part) { return self.locator(part); }

// A new instance of `self` with one more part and the given strict flag.
Locator with_part(const Locator& self, std::string_view part, bool strict) {
  Locator out = self.locator(part);
  out.set_strict(strict);
  return out;
}

napi_value locator_selector(napi_env env, napi_callback_info info) {
  return sync_method<Locator>(env, info, 0, [](Call& call, Locator& self) { return js_string(call.env, self.selector()); });
}

napi_value locator_is_strict(napi_env env, napi_callback_info info) {
  return sync_method<Locator>(env, info, 0, [](Call& call, Locator& self) { return js_boolean(call.env, self.strict()); });
}

napi_value locator_page(napi_env env, napi_callback_info info) {
  return sync_method<Locator>(env, info, 0, [](Call& call, Locator& self) { return page_to_js(call.env, self.page()); });
}

napi_value locator_nth(napi_env env, napi_callback_info info) {
  return sync_method<Locator>(env, info, 1, [](Call& call, Locator& self) -> JsResult<napi_value> {
    auto index = read_i32(call.env, call.arg(0));
    if (!index) return std::unexpected(std::move(index.error()));
    return locator_to_js(call.env, with_part(self, fmt::format("nth={}", *index), false));
  });
}

napi_value locator_first(napi_env env, napi_callback_info info) {
  return sync_method<Locator>(env, info, 0,
                              [](Call& call, Locator& self) { return locator_to_js(call.env, with_part(self, "nth=0", false)); });
}

napi_value locator_last(napi_env env, napi_callback_info info) {
  return sync_method<Locator>(env, info, 0,
                              [](Call& call, Locator& self) { return locator_to_js(call.env, with_part(self, "nth=-1", false)); });
}

napi_value locator_filter(napi_env env, napi_callback_info info) {
  return sync_method<Locator>(env, info, 1, [](Call& call, Locator& self) -> JsResult<napi_value> {
    auto options = read_record<FilterOptions>(call.env, call.arg(0));
    if (!options) return std::unexpected(std::move(options.error()));
    return locator_to_js(call.env, self.filter(to_core_filter(std::move(*options), true)));
  });
}

// `visible` is read and its type checked, but not applied.
napi_value locator_locator(napi_env env, napi_callback_info info) {
  return sync_method<Locator>(env, info, 2, [](Call& call, Locator& self) -> JsResult<napi_value> {
    auto selector = read_selector_or_locator_ref(call.env, call.arg(0));
    if (!selector) return std::unexpected(std::move(selector.error()));
    auto options = read_optional_filter_options(call.env, call.arg(1));
    if (!options) return std::unexpected(std::move(options.error()));
    Locator out = self.locator(*selector);
    if (*options) out = out.filter(to_core_filter(std::move(**options), false));
    return locator_to_js(call.env, std::move(out));
  });
}

napi_value locator_or(napi_env env, napi_callback_info info) {
  return sync_method<Locator>(env, info, 1, [](Call& call, Locator& self) -> JsResult<napi_value> {
    auto other = locator_from_js(call.env, call.arg(0));
    if (!other) return std::unexpected(std::move(other.error()));
    return locator_to_js(call.env, self.or_(**other));
  });
}

napi_value locator_and(napi_env env, napi_callback_info info) {
  return sync_method<Locator>(env, info, 1, [](Call& call, Locator& self) -> JsResult<napi_value> {
    auto other = locator_from_js(call.env, call.arg(0));
    if (!other) return std::unexpected(std::move(other.error()));
    return locator_to_js(call.env, self.and_(**other));
  });
}

napi_value locator_set_strict(napi_env env, napi_callback_info info) {
  return sync_method<Locator>(env, info, 1, [](Call& call, Locator& self) -> JsResult<napi_value> {
    auto strict = read_bool(call.env, call.arg(0));
    if (!strict) return std::unexpected(std::move(strict.error()));
    Locator out = self;
    out.set_strict(*strict);
    return locator_to_js(call.env, std::move(out));
  });
}

napi_value locator_frame_locator(napi_env env, napi_callback_info info) {
  return sync_method<Locator>(env, info, 1, [](Call& call, Locator& self) -> JsResult<napi_value> {
    auto selector = read_string(call.env, call.arg(0));
    if (!selector) return std::unexpected(std::move(selector.error()));
    return frame_locator_to_js(call.env, FrameLocator(self.locator(*selector).selector(), self.frame()));
  });
}

napi_value locator_content_frame(napi_env env, napi_callback_info info) {
  return sync_method<Locator>(env, info, 0, [](Call& call, Locator& self) {
    return frame_locator_to_js(call.env, FrameLocator(self.selector(), self.frame()));
  });
}

using LocatorGetBy = GetByMethods<Locator, append_part>;

std::vector<PropertyRecord> locator_records() {
  std::vector<PropertyRecord> records = {
      method("and", locator_and),
      method("andLocator", locator_and),
      method("contentFrame", locator_content_frame),
      method("filter", locator_filter),
      method("first", locator_first),
      method("frameLocator", locator_frame_locator),
      getter("isStrict", locator_is_strict),
      method("last", locator_last),
      method("locator", locator_locator),
      method("nth", locator_nth),
      method("or", locator_or),
      method("orLocator", locator_or),
      method("page", locator_page),
      getter("selector", locator_selector),
      method("setStrict", locator_set_strict),
  };
  for (auto& record : LocatorGetBy::records()) records.push_back(std::move(record));
  return records;
}

const ClassDeclaration<Locator> locator_class("Locator", locator_records());

}  // namespace

JsResult<napi_value> locator_to_js(napi_env env, Locator locator) { return to_js(env, std::move(locator)); }

}  // namespace kestrune::binding
