#pragma once
// Bulk matches of a selector in a page: the engine's `sel` marks every match
// with `data-zq-sel` (its index) and reports them; the marks are removed with
// `kRemoveSelMarksScript` afterwards.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/dispatch.hpp"
#include "error.hpp"
#include "runtime/runtime.hpp"

namespace kestrune {

struct MatchedElement {
  std::uint64_t index = 0;
  std::string tag;
  std::string text;  // cut to 100 characters plus "..."
  bool operator==(const MatchedElement&) const = default;
};

inline constexpr std::string_view kRemoveSelMarksScript =
    "(function() { document.querySelectorAll('[data-zq-sel]').forEach(function(e) { "
    "e.removeAttribute('data-zq-sel'); }); })()";

// Reads the engine's `sel` reply: the JSON text of a list of {index, tag, text};
// an object with an `error` member fails with Backend and that text, anything
// else with Backend "Parse selector results: <reason>".
Result<std::vector<MatchedElement>> read_matched_elements(const nlohmann::json& reply);

// Marks and lists the matches of `selector` in the frame (the main frame when
// none). The selector's parse error, the page's error and the reply's error fail.
rt::Task<Result<std::vector<MatchedElement>>> parse_matched_elements(const AnyPage& page,
                                                                     std::optional<std::string> frame_id,
                                                                     std::string selector);

// The engine expression of the match marked with index `index`.
std::string marked_match_expression(std::uint64_t index);

}  // namespace kestrune
