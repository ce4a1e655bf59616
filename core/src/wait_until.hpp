#pragma once
// The load state a navigation waits for.
#include <cstdint>
#include <string_view>

namespace kestrune {

enum class WaitUntil : std::uint8_t { Commit = 0, DomContentLoaded = 1, Load = 2 };

// "commit", "domcontentloaded", "load".
std::string_view wait_until_word(WaitUntil w);

}  // namespace kestrune
