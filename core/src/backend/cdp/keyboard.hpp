#pragma once
// Keyboard input on Chromium: the US key definitions and physical key codes,
// and the `Input.dispatchKeyEvent` commands of a key press, a key chord and the
// modifier keys held around pointer actions. Everything here is pure: the page
// sends the built commands in order, awaiting each reply before the next.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/cdp/utility.hpp"  // CdpCommand
#include "values/keys.hpp"

namespace kestrune {

inline constexpr std::string_view kDispatchKeyEvent = "Input.dispatchKeyEvent";

// CDP `modifiers` bits.
inline constexpr std::uint32_t kCdpAlt = 1;
inline constexpr std::uint32_t kCdpControl = 2;
inline constexpr std::uint32_t kCdpMeta = 4;
inline constexpr std::uint32_t kCdpShift = 8;

struct KeyDefinition {
  std::string key;             // DOM key value
  std::uint32_t key_code = 0;  // windowsVirtualKeyCode
  std::optional<std::string> text;

  friend bool operator==(const KeyDefinition&, const KeyDefinition&) = default;
};

// The definition of a key name (exact, with case). A name that is one character
// and not in the table produces that character as its text, so letters outside
// the key table (accented letters, symbols, CJK) are typed rather than dropped.
KeyDefinition key_definition(std::string_view name);

// The physical key code of a name, none when the event carries no `code`.
std::optional<std::string_view> code_for_key(std::string_view name);


// Parameters of the three single key events.
nlohmann::json key_down_params(std::string_view name, std::uint32_t modifiers);
nlohmann::json press_key_up_params(std::string_view name, std::uint32_t modifiers);
// `held`: the modifier bits the keyboard holds down, sent when there are any (a key up
// without them goes out as before).
nlohmann::json key_up_params(std::string_view name, std::uint32_t held = 0);

// The events of pressing a key text: one key name, or names joined by "+"
// (modifiers first, the main key last). A single character is always one key,
// so "+" types a plus; a text ending in "++" has "+" as its main key. `held`: the
// modifier bits the keyboard holds down, which every event carries besides the text's own.
std::vector<CdpCommand> press_key_commands(std::string_view key_text, std::uint32_t held = 0);

// Key downs of the modifiers in order (each with its own bit alone) and key ups
// in reverse order.
std::vector<CdpCommand> press_modifiers_commands(std::span<const Modifier> modifiers);
std::vector<CdpCommand> release_modifiers_commands(std::span<const Modifier> modifiers);

}  // namespace kestrune
