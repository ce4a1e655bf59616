#pragma once
// Selector text: a chain of parts joined by ">>" outside quotes. The parser only
// splits, trims and recognises engine prefixes; the page-side engine interprets
// the bodies.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace kestrune {

// The engines in their fixed order; the number is the position.
enum class SelectorEngine : std::uint8_t {
  Css = 0,
  Text = 1,
  Role = 2,
  Testid = 3,
  Label = 4,
  Placeholder = 5,
  Alt = 6,
  Title = 7,
  Xpath = 8,
  Id = 9,
  Nth = 10,
  Visible = 11,
  Has = 12,
  HasText = 13,
  HasNot = 14,
  HasNotText = 15,
  InternalAnd = 16,
  InternalOr = 17,
  InternalText = 18,
  InternalLabel = 19,
  InternalAttr = 20,
  InternalTestid = 21,
  InternalRole = 22,
};

// The name the part list carries: "css", "has-text", "internal:role", ...
std::string_view wire_name(SelectorEngine engine);

struct SelectorPart {
  // The trimmed part without its prefix (not trimmed again).
  std::string body;
  SelectorEngine engine = SelectorEngine::Css;

  bool operator==(const SelectorPart&) const = default;
};

// Splits a selector into its parts. Fails only for an empty or all-blank text;
// a text made only of separators gives an empty list.
Result<std::vector<SelectorPart>> parse_selector(std::string_view selector);

// The part list as compact JSON: [{"engine":"css","body":"div"},...].
std::string serialize_selector_parts(std::span<const SelectorPart> parts);

// `<engine_ref>.selOne(<part list>,<true|false>)`.
Result<std::string> sel_one_expression(std::string_view selector, std::string_view engine_ref, bool strict);

// The number of matches in the engine's report "strict mode violation: <n>"
// somewhere in an error's text (blanks after the colon skipped); none when the
// report or its number is absent. The StrictModeViolation kind's own text gives
// none: its prefix is followed by "selector".
std::optional<std::uint64_t> strict_mode_violation(const CoreError& error);

}  // namespace kestrune
