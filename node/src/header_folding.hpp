#pragma once
// The folding of repeated headers that the request, response and HTTP response classes share.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrune::binding {

using HeaderPairList = std::vector<std::pair<std::string, std::string>>;

// Each value of the headers named `name` (compared ignoring ASCII case), in order.
std::vector<std::string> header_values(const HeaderPairList& pairs, std::string_view name);

// The joined values of one header (names compared after ASCII lower-casing), or nothing.
// "set-cookie" values are joined with a line feed, every other header's with ", ".
std::optional<std::string> join_header_values(const HeaderPairList& pairs, std::string_view name);
// Every header once, under its lower-cased name, its values joined as above.
std::map<std::string, std::string> group_headers_by_name(const HeaderPairList& pairs);

}  // namespace kestrune::binding
