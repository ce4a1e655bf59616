/*
 * Converts a parsed JSON tree to JavaScript values by recursion, one call per node. json_to_js
 * starts at depth 0, and each array item or object entry is converted one level deeper before it
 * is attached to its parent. The first failure, whether from nesting or from a Node-API call,
 * travels up unchanged and no partial result is returned.
 */
#include "json_values.hpp"

#include <cstdint>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "binding/call.hpp"
#include "binding/values.hpp"

namespace kestrune::binding {

namespace {

// Above this, neighbouring integers share a double: 9007199254740993 would turn into
// 9007199254740992.
constexpr std::int64_t kMaxSafeInteger = 9007199254740991;

JsResult<napi_value> convert(napi_env env, const nlohmann::json& v, int depth) {
  // Bounds the recursion, and so the stack. The root counts as 0, so a value at exactly
  // kMaxJsonDepth still passes.
  if (depth > kMaxJsonDepth) return fail(napi_invalid_arg, "JSON value nested too deeply");
  switch (v.type()) {
    case nlohmann::json::value_t::boolean: return js_boolean(env, v.get<bool>());
    case nlohmann::json::value_t::number_integer: {
      auto n = v.get<std::int64_t>();
      if (n >= -kMaxSafeInteger && n <= kMaxSafeInteger) return js_number(env, static_cast<double>(n));
      napi_value big = nullptr;
      if (auto s = napi_create_bigint_int64(env, n, &big); s != napi_ok) return fail(s, "Failed to create a BigInt");
      return big;
    }
    // The parser stores non-negative integers as unsigned, so a parsed 5 arrives here and -5 in
    // the case above.
    case nlohmann::json::value_t::number_unsigned: {
      auto n = v.get<std::uint64_t>();
      if (n <= static_cast<std::uint64_t>(kMaxSafeInteger)) return js_number(env, static_cast<double>(n));
      napi_value big = nullptr;
      if (auto s = napi_create_bigint_uint64(env, n, &big); s != napi_ok) return fail(s, "Failed to create a BigInt");
      return big;
    }
    case nlohmann::json::value_t::number_float: return js_number(env, v.get<double>());
    case nlohmann::json::value_t::string: return js_string(env, v.get_ref<const std::string&>());
    case nlohmann::json::value_t::array: {
      napi_value array = nullptr;
      if (auto s = napi_create_array_with_length(env, v.size(), &array); s != napi_ok)
        return fail(s, "Failed to create napi Array");
      uint32_t i = 0;
      for (const auto& item : v) {
        auto element = convert(env, item, depth + 1);
        if (!element) return element;
        if (auto s = napi_set_element(env, array, i, *element); s != napi_ok)
          return fail(s, fmt::format("Failed to set element with index `{}`", i));
        ++i;
      }
      return array;
    }
    case nlohmann::json::value_t::object: {
      napi_value object = nullptr;
      if (auto s = napi_create_object(env, &object); s != napi_ok) return fail(s, "Failed to create object");
      for (const auto& [key, item] : v.items()) {
        auto value = convert(env, item, depth + 1);
        if (!value) return value;
        if (auto r = define_own_property(env, object, key, *value); !r) return std::unexpected(std::move(r.error()));
      }
      return object;
    }
    // Takes null as well as the library's binary and discarded kinds.
    default: return js_null(env);
  }
}

}  // namespace

JsResult<napi_value> json_to_js(napi_env env, const nlohmann::json& value) { return convert(env, value, 0); }

}  // namespace kestrune::binding
