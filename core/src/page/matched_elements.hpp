#pragma once
// Bulk matches of a selector in a page: the engine's `sel` marks every match
// with a `data-zq-sel` entry "<token>:<index>" under a token of the call's own
// and reports them; the call fetches the matches it wants by their entries and
// removes its own marks afterwards, leaving those of other calls alone.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/dispatch/dispatch.hpp"
#include "error.hpp"
#include "runtime/runtime.hpp"

namespace kestrune {

struct MatchedElement {
  std::uint64_t index = 0;
  std::string tag;
  std::string text;  // cut to 100 characters plus "..."
  bool operator==(const MatchedElement&) const = default;
};

// The matches of one marking call and the token their marks carry.
struct MarkedMatches {
  std::string token;
  std::vector<MatchedElement> elements;
};

// Reads the engine's `sel` reply: the JSON text of a list of {index, tag, text}
// (or [index, tag, text]); a reply that is no text lists nothing. An object with an
// `error` member fails with InvalidSelector (`selector` and the engine's text)
// when the engine rejected the selector, else with Evaluation and that text;
// anything else with Backend "Parse selector results: <reason>".
Result<std::vector<MatchedElement>> read_matched_elements(const nlohmann::json& reply, std::string_view selector = "");

// A token no other marking call of this process uses.
std::string next_mark_token();

// Marks and lists the matches of `selector` in the frame (the main frame when
// none) under a new token. The selector's parse error, the page's error and the
// reply's error fail; marks are left for the caller to remove.
rt::Task<Result<MarkedMatches>> parse_matched_elements(const AnyPage& page, std::optional<std::string> frame_id,
                                                       std::string selector);

// The engine expression of the match marked with `token` and `index`.
std::string marked_match_expression(std::string_view token, std::uint64_t index);
// The expression that removes the marks of `token` (and only those) from a
// document, its open shadow roots included.
std::string remove_marks_expression(std::string_view token);

}  // namespace kestrune
