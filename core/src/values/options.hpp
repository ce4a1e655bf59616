#pragma once
// Shared conversions of caller options.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "error.hpp"

namespace kestrune {

// A PDF page dimension or margin.
struct CssLength {
  enum class Unit { Px, In, Cm, Mm };
  Unit unit = Unit::Px;
  double value = 0;

  // In inches: px / 96; cm * 37.8 / 96; mm * 3.78 / 96.
  double inches() const;
  bool operator==(const CssLength&) const = default;
};

// A number is a length in CSS pixels, taken as it is.
CssLength parse_css_length(double px);
// A text such as "8.5in", " 210MM ", "12px" or "100" (pixels). A text that does
// not read fails with InvalidArgument "pdf size".
Result<CssLength> parse_css_length(std::string_view text);

// Proxy settings of a browser context.
struct ProxyParams {
  std::optional<std::string> proxy_server;
  std::optional<std::string> proxy_bypass_list;

  // {"proxyBypassList"?: ..., "proxyServer"?: ...}; {} without either.
  nlohmann::json to_json() const;
};

}  // namespace kestrune
