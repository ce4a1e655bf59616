#include "header_folding.hpp"

namespace kestrune::binding {

namespace {

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

std::string_view separator_of(std::string_view lower_name) { return lower_name == "set-cookie" ? "\n" : ", "; }

}  // namespace

std::optional<std::string> join_header_values(const HeaderPairList& pairs, std::string_view name) {
  std::string wanted = lower_ascii(name);
  std::optional<std::string> out;
  for (const auto& [k, v] : pairs) {
    if (lower_ascii(k) != wanted) continue;
    if (out) {
      *out += separator_of(wanted);
      *out += v;
    } else {
      out = v;
    }
  }
  return out;
}

std::map<std::string, std::string> group_headers_by_name(const HeaderPairList& pairs) {
  std::map<std::string, std::vector<std::string_view>> lists;
  for (const auto& [k, v] : pairs) lists[lower_ascii(k)].push_back(v);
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
