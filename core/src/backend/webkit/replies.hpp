#pragma once
// Readers of the WebKit replies whose shape the backend relies on.
#include <expected>
#include <optional>
#include <string>

#include "error.hpp"
#include "util/json.hpp"

namespace kestrune {

// The reply of "Playwright.createPage".
struct CreatePageResult {
  std::string pageProxyId;
  static std::expected<CreatePageResult, JsonError> from_json(const Json& v);
};

// The reply of "Playwright.navigate": both members optional texts.
struct NavigateResult {
  std::optional<std::string> loaderId;
  std::optional<std::string> errorText;
  static std::expected<NavigateResult, JsonError> from_json(const Json& v);
};

}  // namespace kestrune
