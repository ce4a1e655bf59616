/*
 * Turns C++ results into JavaScript values, and the binding's option records into the core's
 * option structs. A failed napi call comes back as an error result. In the to_core overloads an
 * absent record gives default core options, and a present one is carried over field by field, with
 * times going through optional_millis and points through point_of. Nothing here keeps state
 * between calls.
 */
#include "action_args.hpp"

#include <fmt/format.h>

#include "binding/call.hpp"

namespace kestrune::binding {

namespace {

// An absent point stays absent, so (0, 0) remains a real position and is not confused with none
// given.
std::optional<kestrune::Point> point_of(const std::optional<Point>& p) {
  if (!p) return std::nullopt;
  return kestrune::Point{p->x, p->y};
}

}  // namespace

JsResult<napi_value> optional_text_to_js(napi_env env, std::optional<std::string> text) {
  // An empty string stays a string, so JavaScript can tell a missing attribute from an empty one.
  if (!text) return js_null(env);
  return js_string(env, *text);
}

JsResult<napi_value> text_to_js(napi_env env, std::string text) { return js_string(env, text); }
JsResult<napi_value> bool_to_js(napi_env env, bool value) { return js_boolean(env, value); }

JsResult<napi_value> bytes_to_js(napi_env env, const std::vector<std::uint8_t>& bytes) {
  napi_value buffer = nullptr;
  void* data = nullptr;
  if (auto s = napi_create_buffer_copy(env, bytes.size(), bytes.data(), &data, &buffer); s != napi_ok)
    return fail(s, "Failed to create napi buffer");
  return buffer;
}

JsResult<napi_value> strings_to_js(napi_env env, std::vector<std::string> texts) {
  napi_value array = nullptr;
  if (auto s = napi_create_array_with_length(env, texts.size(), &array); s != napi_ok)
    return fail(s, "Failed to create napi Array");
  // Elements keep the vector's order: {"a", "b"} fills indexes 0 and 1, and an empty vector gives
  // an array of length 0. The first failure ends the loop, and the partly filled array is not
  // returned.
  for (uint32_t i = 0; i < texts.size(); ++i) {
    auto text = js_string(env, texts[i]);
    if (!text) return text;
    if (auto s = napi_set_element(env, array, i, *text); s != napi_ok)
      return fail(s, fmt::format("Failed to set element with index `{}`", i));
  }
  return array;
}

// Absence passes through instead of turning into 0, so the core still sees that no time was given.
std::optional<std::uint64_t> optional_millis(const std::optional<double>& ms) {
  if (!ms) return std::nullopt;
  return whole_millis(*ms);
}

kestrune::FillOptions to_core(std::optional<FillOptions> options) {
  if (!options) return {};
  // Designated initializers must follow the field order of the core struct, so timeout stands
  // first here but last in the type options.
  return {.timeout = optional_millis(options->timeout), .force = options->force, .no_wait_after = options->no_wait_after};
}

kestrune::TypeOptions to_core(std::optional<TypeOptions> options) {
  if (!options) return {};
  return {.delay = optional_millis(options->delay),
          .no_wait_after = options->no_wait_after,
          .timeout = optional_millis(options->timeout)};
}

// Press options fill the same core struct as type options; the record's type picks the overload.
kestrune::TypeOptions to_core(std::optional<PressOptions> options) {
  if (!options) return {};
  return {.delay = optional_millis(options->delay),
          .no_wait_after = options->no_wait_after,
          .timeout = optional_millis(options->timeout)};
}

kestrune::CheckOptions to_core(std::optional<CheckOptions> options) {
  if (!options) return {};
  return {.position = point_of(options->position),
          .timeout = optional_millis(options->timeout),
          .force = options->force,
          .no_wait_after = options->no_wait_after,
          .trial = options->trial};
}

kestrune::SelectOptionOptions to_core(std::optional<SelectOptionOptions> options) {
  if (!options) return {};
  return {.force = options->force, .no_wait_after = options->no_wait_after, .timeout = optional_millis(options->timeout)};
}

kestrune::SetInputFilesOptions to_core(std::optional<SetInputFilesOptions> options) {
  if (!options) return {};
  return {.timeout = optional_millis(options->timeout), .no_wait_after = options->no_wait_after};
}

kestrune::DispatchEventOptions to_core(std::optional<DispatchEventOptions> options) {
  if (!options) return {};
  return {.timeout = optional_millis(options->timeout)};
}

kestrune::DragAndDropOptions to_core(std::optional<DragAndDropOptions> options) {
  if (!options) return {};
  return {.source_position = point_of(options->source_position),
          .target_position = point_of(options->target_position),
          .steps = options->steps,
          .trial = options->trial,
          .force = options->force,
          .no_wait_after = options->no_wait_after,
          .strict = options->strict,
          .timeout = optional_millis(options->timeout)};
}

std::vector<kestrune::SelectOptionValue> to_core(std::vector<SelectOptionValue> values) {
  std::vector<kestrune::SelectOptionValue> out;
  out.reserve(values.size());
  // The braces are positional: value, label, index must match the core struct's order.
  for (auto& v : values) out.push_back({std::move(v.value), std::move(v.label), v.index});
  return out;
}

}  // namespace kestrune::binding
