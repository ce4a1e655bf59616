#pragma once
// Small values the route tests build their routes and decisions from.
#include <stdexcept>
#include <string_view>

#include "network/route.hpp"

namespace test_support {

inline kestrune::Bytes bytes(std::string_view text) { return kestrune::Bytes(text.begin(), text.end()); }

// The matcher of a URL glob; throws when the glob does not compile.
inline kestrune::UrlMatcher glob(std::string_view pattern) {
  auto m = kestrune::url_glob_matcher(pattern);
  if (!m) throw std::runtime_error(m.error().text());
  return *m;
}

}  // namespace test_support
