#pragma once
// Key names and modifier keys as the three protocols code them: the CDP and
// WebKit modifier bit fields, WebDriver key values for BiDi key actions, and the
// integral JSON numbers of BiDi pointer coordinates.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace kestrune {

// A modifier key of an action, stored as one byte. `ControlOrMeta` always acts
// as `Control`.
class Modifier {
 public:
  enum Value : std::uint8_t { Alt = 0, Control = 1, ControlOrMeta = 2, Meta = 3, Shift = 4 };
  // Stands for "no modifier" where a byte is needed and a name was not recognised.
  static constexpr std::uint8_t kNone = 255;

  constexpr Modifier(Value v) : value_(v) {}

  // Exact, case-sensitive match of "Alt", "Control", "ControlOrMeta", "Meta", "Shift".
  static std::optional<Modifier> from_name(std::string_view name);

  constexpr Value value() const { return value_; }
  std::string_view name() const;
  // The key that is pressed for it ("Control" for ControlOrMeta) and its code.
  std::string_view key() const;
  std::string_view code() const;
  std::uint8_t cdp_bit() const;
  std::uint8_t webkit_bit() const;
  // The WebDriver key value (UTF-8) of the pressed key.
  std::string_view bidi_key_value() const;

  friend constexpr bool operator==(Modifier a, Modifier b) { return a.value_ == b.value_; }

 private:
  Value value_;
};

// The WebKit modifier bit of a key name: Shift 1, Control and ControlOrMeta 2,
// Alt 4, Meta 8; any other name 0.
std::uint8_t modifier_bit(std::string_view key_name);

// The text of a BiDi key action's value: the WebDriver private-use character of a
// special key, otherwise the name unchanged.
std::string bidi_key_value(std::string_view key_name);

// True when `text` is exactly one Unicode code point in UTF-8.
bool is_single_character(std::string_view text);

// Rounds half away from zero and gives an integral JSON number (unsigned,
// signed, or float for large magnitudes and minus zero); 0 when not finite.
nlohmann::json rounded_json_number(double value);

}  // namespace kestrune
