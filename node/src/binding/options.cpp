/*
 * Turns JavaScript arguments into the records and optional values that binding methods use.
 * Failures travel back as the error half of a JsResult, and an absent value is an empty optional
 * inside a successful one.
 */
#include "binding/options.hpp"

namespace kestrune::binding {

JsResult<StringOrRegex> read_string_or_regex(napi_env env, napi_value value) {
  auto type = type_of(env, value);
  if (!type) return std::unexpected(std::move(type.error()));
  if (*type == napi_string) {
    auto text = read_string(env, value);
    if (!text) return std::unexpected(std::move(text.error()));
    return StringOrRegex(std::move(*text));
  }
  if (*type == napi_object) {
    // An object that does not read as a pattern falls through to the common message below, so the
    // more precise field error is dropped. Null has its own Node-API type and ends there too.
    if (auto pattern = read_record<JsRegExpLike>(env, value)) return StringOrRegex(std::move(*pattern));
  }
  return fail(napi_invalid_arg, "Value is none of these types `String`, `JsRegExpLike`, ");
}

kestrune::FilePayload FilePayload::to_core() && {
  // The bytes are copied before the Buffer reference is released on the next line; the texts are
  // moved, which leaves this record spent.
  kestrune::FilePayload out{std::move(name), std::move(mime_type), buffer.copy()};
  buffer.reset();
  return out;
}

namespace {

JsResult<std::string> read_locator_selector(napi_env env, napi_value value) {
  auto ref = read_record<LocatorRef>(env, value);
  if (!ref) return std::unexpected(std::move(ref.error()));
  // Keeps the selector text as it is now; later changes to the JavaScript object have no effect.
  return std::move(ref->selector);
}

}  // namespace

JsResult<std::optional<std::vector<std::string>>> read_screenshot_mask(napi_env env, napi_value options) {
  auto mask = get_field(env, options, "mask");
  if (!mask) return std::unexpected(std::move(mask.error()));
  // An empty optional tells a missing mask apart from one that was given.
  if (!*mask) return std::optional<std::vector<std::string>>();
  auto selectors = read_list<read_locator_selector>(env, **mask);
  if (!selectors) return std::unexpected(std::move(selectors.error()));
  return std::optional<std::vector<std::string>>(std::move(*selectors));
}

JsResult<std::optional<FilterOptions>> read_optional_filter_options(napi_env env, napi_value value) {
  return read_optional_record<FilterOptions>(env, value);
}

JsResult<std::optional<std::string>> read_optional_string(napi_env env, napi_value value) {
  return read_optional<read_string>(env, value);
}

JsResult<std::optional<double>> read_optional_f64(napi_env env, napi_value value) {
  return read_optional<read_f64>(env, value);
}

JsResult<std::optional<int32_t>> read_optional_i32(napi_env env, napi_value value) {
  return read_optional<read_i32>(env, value);
}

JsResult<std::optional<uint32_t>> read_optional_u32(napi_env env, napi_value value) {
  return read_optional<read_u32>(env, value);
}

JsResult<std::optional<nlohmann::json>> read_optional_json(napi_env env, napi_value value) {
  return read_optional<read_json>(env, value);
}

}  // namespace kestrune::binding
