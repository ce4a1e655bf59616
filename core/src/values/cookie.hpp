#pragma once
// A cookie as the backends read and write it.
#include <optional>
#include <string>

namespace kestrune {

enum class SameSite { Strict, Lax, None };

struct CookieData {
  std::string name;
  std::string value;
  std::string domain;
  std::string path;
  bool secure = false;
  bool http_only = false;
  std::optional<double> expires;  // seconds since the Unix epoch
  std::optional<SameSite> same_site;
  std::optional<std::string> url;  // only when setting
  bool operator==(const CookieData&) const = default;
};

}  // namespace kestrune
