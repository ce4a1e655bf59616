/*
 * Plans input without sending it. A move becomes eased fractions, which are then scaled onto the
 * line between two points; a text becomes tokens, and key_chord_parts splits a key text such as a
 * chord token into single keys.
 */
#include "values/input_plan.hpp"

#include "util/text.hpp"
#include "values/keys.hpp"

namespace kestrune {

std::vector<double> smooth_move_fractions(std::uint32_t steps) {
  // At least one step keeps the division below defined; the result has n + 1 entries.
  const std::uint32_t n = steps < 2 ? 1 : steps;
  std::vector<double> out;
  out.reserve(static_cast<std::size_t>(n) + 1);
  for (std::uint32_t i = 0; i <= n; ++i) {
    const double t = static_cast<double>(i) / static_cast<double>(n);
    // Slow at both ends: 4 steps give 0, 0.15625, 0.5, 0.84375, 1.
    out.push_back(t * t * (3.0 - 2.0 * t));
  }
  return out;
}

std::vector<MovePoint> smooth_move_points(MovePoint from, MovePoint to, std::uint32_t steps) {
  std::vector<MovePoint> out;
  for (double e : smooth_move_fractions(steps))
    out.push_back(MovePoint{from.x + (to.x - from.x) * e, from.y + (to.y - from.y) * e});
  return out;
}

std::vector<std::string> typing_tokens(std::string_view text, bool named_keys) {
  const std::string valid = text::lossy_utf8(text);
  // The characters, each as its UTF-8 text.
  std::vector<std::string> chars;
  for (std::size_t i = 0; i < valid.size();) {
    std::size_t start = i;
    text::next_code_point(valid, i);
    chars.emplace_back(valid.substr(start, i - start));
  }
  if (!named_keys) return chars;

  std::vector<std::string> out;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    // "a{Enter}{{" gives "a", "Enter", "{". A "}" outside a name is an ordinary character.
    if (chars[i] != "{") {
      out.push_back(chars[i]);
      continue;
    }
    // Must precede the search for "}", or "{{" would open a name.
    if (i + 1 < chars.size() && chars[i + 1] == "{") {
      out.emplace_back("{");
      ++i;
      continue;
    }
    std::size_t close = i + 1;
    while (close < chars.size() && chars[close] != "}") ++close;
    if (close >= chars.size()) {
      // Just the brace is consumed, so "{ab" goes on to give "a" and "b".
      out.emplace_back("{");
      continue;
    }
    std::string name;
    for (std::size_t k = i + 1; k < close; ++k) name += chars[k];
    out.push_back(std::move(name));
    i = close;
  }
  return out;
}

std::vector<std::string> key_chord_parts(std::string_view key_text) {
  std::vector<std::string> parts;
  if (is_single_character(key_text)) {
    parts.emplace_back(key_text);
    return parts;
  }
  std::size_t start = 0;
  for (;;) {
    auto plus = key_text.find('+', start);
    // In "Control++" the first "+" splits, and the second, being last, is kept as the key.
    // "Shift+a" gives "Shift" and "a".
    if (plus == std::string_view::npos || plus + 1 == key_text.size()) {
      parts.emplace_back(key_text.substr(start));
      return parts;
    }
    parts.emplace_back(key_text.substr(start, plus - start));
    start = plus + 1;
  }
}

}  // namespace kestrune
