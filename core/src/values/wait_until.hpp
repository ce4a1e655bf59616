#pragma once
// The load state a navigation waits for.
#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrune {

enum class WaitUntil : std::uint8_t { Commit = 0, DomContentLoaded = 1, Load = 2 };

// "commit", "domcontentloaded", "load".
std::string_view wait_until_word(WaitUntil w);

// "commit" and "domcontentloaded" exactly; every other word, and none, is Load.
WaitUntil wait_until_from_word(std::optional<std::string_view> word);

}  // namespace kestrune
