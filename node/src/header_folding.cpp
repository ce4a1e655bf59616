/*
 * Looks up and folds repeated headers without changing the list it is given. Names are lower-cased
 * before they are compared or used as keys, and a single separator rule serves both joining
 * functions, so one header reads the same through either.
 */
#include "header_folding.hpp"

#include "util/text.hpp"

namespace kestrune::binding {

namespace {

// Expects a name already lower-cased: `Set-Cookie` would get the comma, which can also occur
// inside a cookie's expiry date.
std::string_view separator_of(std::string_view lower_name) { return lower_name == "set-cookie" ? "\n" : ", "; }

}  // namespace

std::vector<std::string> header_values(const HeaderPairList& pairs, std::string_view name) {
  std::string wanted = text::ascii_lowercase(name);
  std::vector<std::string> values;
  for (const auto& [k, v] : pairs)
    if (text::ascii_lowercase(k) == wanted) values.push_back(v);
  return values;
}

std::optional<std::string> join_header_values(const HeaderPairList& pairs, std::string_view name) {
  auto values = header_values(pairs, name);
  if (values.empty()) return std::nullopt;
  std::string_view separator = separator_of(text::ascii_lowercase(name));
  std::string out = values[0];
  for (std::size_t i = 1; i < values.size(); ++i) {
    out += separator;
    out += values[i];
  }
  return out;
}

std::map<std::string, std::string> group_headers_by_name(const HeaderPairList& pairs) {
  // The views point into the strings of `pairs`, which outlive this map. Names come out sorted,
  // while the values of one name keep their order.
  std::map<std::string, std::vector<std::string_view>> lists;
  for (const auto& [k, v] : pairs) lists[text::ascii_lowercase(k)].push_back(v);
  std::map<std::string, std::string> out;
  for (const auto& [name, values] : lists) {
    std::string joined;
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i) joined += separator_of(name);
      joined += values[i];
    }
    out.emplace(name, std::move(joined));
  }
  return out;
}

}  // namespace kestrune::binding
