/*
 * Converts a serialized value to plain JSON by visiting the alternative it holds and recursing
 * through arrays and objects. The result is all or nothing: one nested item without a JSON form
 * makes the whole conversion return nullopt, so a caller never gets a partial tree.
 */
#include <cmath>
#include <map>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "values/serialized_value.hpp"

namespace kestrune {

std::optional<nlohmann::json> SerializedValue::to_json() const {
  using Json = nlohmann::json;
  return std::visit(
      [](const auto& v) -> std::optional<Json> {
        using V = std::remove_cvref_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Bool>) {
          return Json(v.value);
        } else if constexpr (std::is_same_v<V, Str>) {
          return Json(v.value);
        } else if constexpr (std::is_same_v<V, Number>) {
          // JSON has no NaN or infinity. This check also has to precede the integer cast below.
          if (!std::isfinite(v.value)) return std::nullopt;
          // This is 2^53, up to which a double holds every integer exactly: 3.0 becomes the
          // integer 3, while 2.5 and 1e300 stay floating point. Negative zero becomes plain 0.
          constexpr double kMaxSafe = 9007199254740992.0;
          if (std::trunc(v.value) == v.value && std::fabs(v.value) <= kMaxSafe)
            return Json(static_cast<std::int64_t>(v.value));
          return Json(v.value);
        } else if constexpr (std::is_same_v<V, Special>) {
          if (v.value == SpecialValue::Null) return Json(nullptr);
          return std::nullopt;
        } else if constexpr (std::is_same_v<V, Array>) {
          Json out = Json::array();
          for (const auto& item : v.items) {
            auto j = item.to_json();
            if (!j) return std::nullopt;
            out.push_back(std::move(*j));
          }
          return out;
        } else if constexpr (std::is_same_v<V, Object>) {
          // Members in ascending key order; a later entry replaces an earlier one.
          std::map<std::string, Json> members;
          for (const auto& entry : v.entries) {
            auto j = entry.v.to_json();
            if (!j) return std::nullopt;
            members.insert_or_assign(entry.k, std::move(*j));
          }
          Json out = Json::object();
          for (auto& [k, j] : members) out[k] = std::move(j);
          return out;
        } else {
          return std::nullopt;
        }
      },
      value_);
}

}  // namespace kestrune
