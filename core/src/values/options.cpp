/*
 * Reads caller options for PDF lengths and proxies. Parsing keeps the unit beside the number, and
 * inches() converts later, when the page geometry is worked out.
 */
#include "values/options.hpp"

#include <nlohmann/json.hpp>

#include "util/text.hpp"

namespace kestrune {

// The metric factors are rounded pixels per unit, so 2.54cm gives 1.000125 and 210mm gives
// 8.26875.
double CssLength::inches() const {
  switch (unit) {
    case Unit::Px:
      return value / 96.0;
    case Unit::In:
      return value;
    case Unit::Cm:
      return value * 37.8 / 96.0;
    case Unit::Mm:
      return value * 3.78 / 96.0;
  }
  return value / 96.0;
}

CssLength parse_css_length(double px) { return {CssLength::Unit::Px, px}; }

Result<CssLength> parse_css_length(std::string_view input) {
  const std::string_view trimmed = text::trim(input);
  CssLength::Unit unit = CssLength::Unit::Px;
  std::string_view number = trimmed;
  // Two characters are needed before the last two can be indexed.
  if (trimmed.size() >= 2) {
    // Only ASCII letters can match a unit, so a multi-byte character at the
    // end never splits: such a text is read whole and fails as a number.
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    // " 210MM " is trimmed to "210MM", whose tail "mm" leaves "210" as the number.
    const std::string tail{lower(trimmed[trimmed.size() - 2]), lower(trimmed[trimmed.size() - 1])};
    static constexpr std::pair<std::string_view, CssLength::Unit> kUnits[] = {
        {"px", CssLength::Unit::Px}, {"in", CssLength::Unit::In}, {"cm", CssLength::Unit::Cm}, {"mm", CssLength::Unit::Mm}};
    for (const auto& [suffix, u] : kUnits) {
      if (tail == suffix) {
        unit = u;
        number = trimmed.substr(0, trimmed.size() - 2);
        break;
      }
    }
  }
  // The second trim allows a space before the unit, as in "8.5 in".
  auto value = text::parse_f64(text::trim(number));
  if (!value)
    return std::unexpected(
        CoreError::invalid_argument("pdf size", " cannot parse numeric portion of " + text::quoted(input)));
  return CssLength{unit, *value};
}

nlohmann::json ProxyParams::to_json() const {
  // Starts as an object because a default JSON value would be null when neither setting is
  // present.
  nlohmann::json out = nlohmann::json::object();
  if (proxy_server) out["proxyServer"] = *proxy_server;
  if (proxy_bypass_list) out["proxyBypassList"] = *proxy_bypass_list;
  return out;
}

}  // namespace kestrune
