// The JavaScript class FrameLocator: a selector that ends in an iframe, and the frame it
// runs in. Its builders make locators inside that iframe's document; unlike a locator's,
// they write the " >> " separator also after an empty selector.
#include <node_api.h>

#include <fmt/format.h>

#include "binding/call.hpp"
#include "binding/registry.hpp"
#include "classes.hpp"
#include "locator_builders.hpp"

namespace kestrune::binding {

namespace {

// Adapts the `locator` member to a plain function, because `GetByMethods` below takes its builder
// as a template argument. The getBy methods thus add their selector part inside the iframe's
// document.
Locator enter_part(const FrameLocator& self, std::string_view part) { return self.locator(part); }

// Narrows which iframe is meant without entering it: a selector `iframe` and the part `nth=2` give
// `iframe >> nth=2`, still a FrameLocator on the same frame. `self` is left unchanged, so one
// JavaScript object can be the start of several chains.
FrameLocator with_part(const FrameLocator& self, std::string_view part) {
  return FrameLocator(fmt::format("{} >> {}", self.selector(), part), self.frame());
}

napi_value frame_locator_nth(napi_env env, napi_callback_info info) {
  return sync_method<FrameLocator>(env, info, 1, [](Call& call, FrameLocator& self) -> JsResult<napi_value> {
    // The index is signed and has no range check here, so -1 yields `nth=-1`, the same selector
    // that `last` builds.
    auto index = read_i32(call.env, call.arg(0));
    if (!index) return std::unexpected(std::move(index.error()));
    return frame_locator_to_js(call.env, with_part(self, fmt::format("nth={}", *index)));
  });
}

napi_value frame_locator_first(napi_env env, napi_callback_info info) {
  return sync_method<FrameLocator>(env, info, 0, [](Call& call, FrameLocator& self) {
    return frame_locator_to_js(call.env, with_part(self, "nth=0"));
  });
}

napi_value frame_locator_last(napi_env env, napi_callback_info info) {
  return sync_method<FrameLocator>(env, info, 0, [](Call& call, FrameLocator& self) {
    return frame_locator_to_js(call.env, with_part(self, "nth=-1"));
  });
}

napi_value frame_locator_frame_locator(napi_env env, napi_callback_info info) {
  return sync_method<FrameLocator>(env, info, 1, [](Call& call, FrameLocator& self) -> JsResult<napi_value> {
    auto selector = read_string(call.env, call.arg(0));
    if (!selector) return std::unexpected(std::move(selector.error()));
    // The marker stands between the two selectors, so the given one is looked up inside the
    // document of the current iframe and must itself end in an iframe. From `#a` and `#b` comes
    // `#a >> marker >> #b`, where marker is the value of `kEnterFrameMarker`.
    return frame_locator_to_js(call.env, with_part(self, fmt::format("{} >> {}", kEnterFrameMarker, *selector)));
  });
}

napi_value frame_locator_owner(napi_env env, napi_callback_info info) {
  return sync_method<FrameLocator>(env, info, 0, [](Call& call, FrameLocator& self) {
    // The selector is passed on without the enter-frame marker, so the locator points at the
    // iframe element itself and not at its content.
    return locator_to_js(call.env, Locator(self.selector(), self.frame(), true));
  });
}

napi_value frame_locator_locator(napi_env env, napi_callback_info info) {
  return sync_method<FrameLocator>(env, info, 2, [](Call& call, FrameLocator& self) -> JsResult<napi_value> {
    auto selector = read_selector_or_locator_ref(call.env, call.arg(0));
    if (!selector) return std::unexpected(std::move(selector.error()));
    auto options = read_optional_filter_options(call.env, call.arg(1));
    if (!options) return std::unexpected(std::move(options.error()));
    // Both arguments have been read by now, so a bad option fails before a locator is built. The
    // filter must come after this step, since it narrows the elements found inside the iframe.
    Locator out = self.locator(*selector);
    // The outer layer of `options` held the read error, dealt with above; the inner one is empty
    // when no options were given, and then the locator stays unfiltered.
    if (*options) out = out.filter(to_core_filter(std::move(**options), true));
    return locator_to_js(call.env, std::move(out));
  });
}

using FrameLocatorGetBy = GetByMethods<FrameLocator, enter_part>;

std::vector<PropertyRecord> frame_locator_records() {
  std::vector<PropertyRecord> records = {
      method("first", frame_locator_first), method("frameLocator", frame_locator_frame_locator),
      method("last", frame_locator_last),   method("locator", frame_locator_locator),
      method("nth", frame_locator_nth),     method("owner", frame_locator_owner),
  };
  // The getBy records join the hand-written ones, so the class declaration below gets a single
  // list.
  for (auto& record : FrameLocatorGetBy::records()) records.push_back(std::move(record));
  return records;
}

const ClassDeclaration<FrameLocator> frame_locator_class("FrameLocator", frame_locator_records());

}  // namespace

JsResult<napi_value> frame_locator_to_js(napi_env env, FrameLocator frame_locator) {
  return to_js(env, std::move(frame_locator));
}

}  // namespace kestrune::binding
