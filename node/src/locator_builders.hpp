#pragma once
// The selector builders that Frame, FrameLocator and Locator share: each getBy builder reads
// its arguments, writes its selector part and hands it to the owner's way of appending a
// part (a frame starts a strict locator with it, a frame locator enters its iframe first, a
// locator appends it after " >> " and keeps its strict flag).
#include <node_api.h>

#include <string>
#include <string_view>
#include <type_traits>

#include "binding/call.hpp"
#include "binding/options.hpp"
#include "classes.hpp"
#include "values/selector_builders.hpp"

namespace kestrune::binding {

TextMatcher to_core_text(StringOrRegex text);
kestrune::RoleOptions to_core_role(std::optional<RoleOptions> options);
// `has` and `hasNot` as selector texts; `visible` kept only when `apply_visible`.
kestrune::FilterOptions to_core_filter(FilterOptions options, bool apply_visible);
// A string, or the `selector` of an object; anything else fails with
// "Value is none of these types `String`, `LocatorRef`, " (InvalidArg).
JsResult<std::string> read_selector_or_locator_ref(napi_env env, napi_value value);
// The core locator of a Locator instance; anything else fails with
// "Failed to recover `Locator` type from napi value" (InvalidArg).
JsResult<std::shared_ptr<Locator>> locator_from_js(napi_env env, napi_value value);

// The parts of the getBy builders.
JsResult<std::string> read_role_part(const Call& call);
JsResult<std::string> read_text_part(const Call& call, std::string_view engine);
JsResult<std::string> read_attr_part(const Call& call, std::string_view attribute);
JsResult<std::string> read_test_id_part(const Call& call);

// A getBy builder of class T: `part` reads the call into a selector part, `append` makes the
// new locator of `self` with it.
template <class T, class Part, class Append>
napi_value get_by(napi_env env, napi_callback_info info, size_t argc, Part part, Append append) {
  return sync_method<T>(env, info, argc, [&](Call& call, T& self) -> JsResult<napi_value> {
    auto text = part(call);
    if (!text) return std::unexpected(std::move(text.error()));
    auto locator = append(self, *text);
    if constexpr (std::is_same_v<decltype(locator), Locator>) {
      return locator_to_js(call.env, std::move(locator));
    } else {
      if (!locator) return std::unexpected(to_binding_error(std::move(locator.error())));
      return locator_to_js(call.env, std::move(*locator));
    }
  });
}

// The seven getBy methods of class T, given the owner's append: a function of (const T&,
// std::string_view) giving the Locator, or a Result of one when the owner may have no frame.
template <class T, auto Append>
struct GetByMethods {
  static napi_value role(napi_env env, napi_callback_info info) {
    return get_by<T>(env, info, 2, read_role_part, Append);
  }
  static napi_value text(napi_env env, napi_callback_info info) {
    return get_by<T>(env, info, 2, [](const Call& c) { return read_text_part(c, "internal:text"); }, Append);
  }
  static napi_value label(napi_env env, napi_callback_info info) {
    return get_by<T>(env, info, 2, [](const Call& c) { return read_text_part(c, "internal:label"); }, Append);
  }
  static napi_value title(napi_env env, napi_callback_info info) {
    return get_by<T>(env, info, 2, [](const Call& c) { return read_attr_part(c, "title"); }, Append);
  }
  static napi_value alt_text(napi_env env, napi_callback_info info) {
    return get_by<T>(env, info, 2, [](const Call& c) { return read_attr_part(c, "alt"); }, Append);
  }
  static napi_value placeholder(napi_env env, napi_callback_info info) {
    return get_by<T>(env, info, 2, [](const Call& c) { return read_attr_part(c, "placeholder"); }, Append);
  }
  static napi_value test_id(napi_env env, napi_callback_info info) {
    return get_by<T>(env, info, 1, read_test_id_part, Append);
  }
  // The property records, in byte order of their names.
  static std::vector<PropertyRecord> records() {
    return {method("getByAltText", alt_text), method("getByLabel", label), method("getByPlaceholder", placeholder),
            method("getByRole", role),         method("getByTestId", test_id), method("getByText", text),
            method("getByTitle", title)};
  }
};

}  // namespace kestrune::binding
