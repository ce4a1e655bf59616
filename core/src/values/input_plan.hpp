#pragma once
// The pure parts of a page's mouse and keyboard: the points of a smooth
// pointer move and the key presses that typing a text makes.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

struct MovePoint {
  double x = 0;
  double y = 0;
  friend bool operator==(const MovePoint&, const MovePoint&) = default;
};

// The eased fractions of a smooth move in `steps` steps (0 and 1 count as 1):
// t = i / n for i = 0..n, eased as t·t·(3 − 2·t); the first is 0, the last 1.
std::vector<double> smooth_move_fractions(std::uint32_t steps);

// The points of a smooth move from `from` to `to`: one per fraction above.
std::vector<MovePoint> smooth_move_points(MovePoint from, MovePoint to, std::uint32_t steps);

// The key texts that typing `text` presses, one per token. Every character is
// a token of its own (its UTF-8 text; "+" is the key "+"). With `named_keys`,
// "{name}" is the key or chord `name`, "{{" types "{", and a "{" with no later
// "}" types itself. Text that is not UTF-8 is read with U+FFFD for bad bytes.
std::vector<std::string> typing_tokens(std::string_view text, bool named_keys);

// The keys of a key press: held keys and the main key, joined by "+". A single
// character is always one key, and a "+" at the end is the main key itself
// ("Control++" holds Control and presses "+").
std::vector<std::string> key_chord_parts(std::string_view key_text);

}  // namespace kestrune
