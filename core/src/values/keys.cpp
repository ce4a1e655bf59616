/*
 * Translates key names into the codes of three protocols from two constant tables. A Modifier is
 * an index into the modifier table, and its accessors read one column of that row; bidi_key_value
 * searches the larger table by name and passes unlisted names through. The code points are stored
 * as numbers and encoded to UTF-8, at compile time for the modifiers and on each call for the
 * rest. The remaining functions round coordinates to JSON numbers and test for a single code
 * point.
 */
#include "values/keys.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include "util/text.hpp"

namespace kestrune {

namespace {

struct ModifierRow {
  std::string_view name;
  std::string_view key;
  std::string_view code;
  std::uint8_t cdp_bit;
  std::uint8_t webkit_bit;
  char32_t bidi;
};

// The row order must match Modifier::Value, because the enum value is the row index. The two bit
// columns are not interchangeable: Alt is 1 in the first and 4 in the second, Shift 8 and 1.
constexpr std::array<ModifierRow, 5> kModifiers{{
    {"Alt", "Alt", "AltLeft", 1, 4, U'\uE00A'},
    {"Control", "Control", "ControlLeft", 2, 2, U'\uE009'},
    {"ControlOrMeta", "Control", "ControlLeft", 2, 2, U'\uE009'},
    {"Meta", "Meta", "MetaLeft", 4, 8, U'\uE03D'},
    {"Shift", "Shift", "ShiftLeft", 8, 1, U'\uE008'},
}};

// The WebDriver key codes are all in U+E000..U+E03D: three UTF-8 bytes each.
constexpr std::array<char, 3> utf8_of_private_use(char32_t cp) {
  // Splits 16 bits into groups of 4, 6 and 6: U+E00A becomes EE 80 8A. A code point below U+0800
  // or above U+FFFF would come out wrong.
  return {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
          static_cast<char>(0x80 | (cp & 0x3F))};
}

struct BidiKey {
  std::string_view name;
  char32_t code;
};

// Several names may share one code: "Left" equals "ArrowLeft", and the left and right variants of
// a modifier are not told apart.
constexpr BidiKey kBidiKeys[] = {
    {"Backspace", U'\uE003'},    {"Tab", U'\uE004'},
    {"Enter", U'\uE006'},        {"Return", U'\uE006'},
    {"NumpadEnter", U'\uE006'},  {"Shift", U'\uE008'},
    {"ShiftLeft", U'\uE008'},    {"ShiftRight", U'\uE008'},
    {"Control", U'\uE009'},      {"ControlLeft", U'\uE009'},
    {"ControlRight", U'\uE009'}, {"Alt", U'\uE00A'},
    {"AltLeft", U'\uE00A'},      {"AltRight", U'\uE00A'},
    {"Escape", U'\uE00C'},       {"Space", U'\uE00D'},
    {" ", U'\uE00D'},            {"PageUp", U'\uE00E'},
    {"PageDown", U'\uE00F'},     {"End", U'\uE010'},
    {"Home", U'\uE011'},         {"ArrowLeft", U'\uE012'},
    {"Left", U'\uE012'},         {"ArrowUp", U'\uE013'},
    {"Up", U'\uE013'},           {"ArrowRight", U'\uE014'},
    {"Right", U'\uE014'},        {"ArrowDown", U'\uE015'},
    {"Down", U'\uE015'},         {"Insert", U'\uE016'},
    {"Delete", U'\uE017'},       {"Numpad0", U'\uE01A'},
    {"Numpad1", U'\uE01B'},      {"Numpad2", U'\uE01C'},
    {"Numpad3", U'\uE01D'},      {"Numpad4", U'\uE01E'},
    {"Numpad5", U'\uE01F'},      {"Numpad6", U'\uE020'},
    {"Numpad7", U'\uE021'},      {"Numpad8", U'\uE022'},
    {"Numpad9", U'\uE023'},      {"NumpadMultiply", U'\uE024'},
    {"NumpadAdd", U'\uE025'},    {"NumpadSubtract", U'\uE027'},
    {"NumpadDecimal", U'\uE028'}, {"NumpadDivide", U'\uE029'},
    {"F1", U'\uE031'},           {"F2", U'\uE032'},
    {"F3", U'\uE033'},           {"F4", U'\uE034'},
    {"F5", U'\uE035'},           {"F6", U'\uE036'},
    {"F7", U'\uE037'},           {"F8", U'\uE038'},
    {"F9", U'\uE039'},           {"F10", U'\uE03A'},
    {"F11", U'\uE03B'},          {"F12", U'\uE03C'},
    {"Meta", U'\uE03D'},         {"MetaLeft", U'\uE03D'},
    {"MetaRight", U'\uE03D'},
};

// Storage for the modifiers' key values, so that they can be handed out as views.
struct ModifierBidiTexts {
  std::array<std::array<char, 3>, kModifiers.size()> bytes{};
  constexpr ModifierBidiTexts() {
    for (std::size_t i = 0; i < kModifiers.size(); ++i) bytes[i] = utf8_of_private_use(kModifiers[i].bidi);
  }
};
constexpr ModifierBidiTexts kModifierBidiTexts;

}  // namespace

std::optional<Modifier> Modifier::from_name(std::string_view name) {
  for (std::size_t i = 0; i < kModifiers.size(); ++i) {
    // The cast is valid because rows and enumerators are in the same order.
    if (kModifiers[i].name == name) return Modifier(static_cast<Value>(i));
  }
  return std::nullopt;
}

// The accessors index without a bounds check. Modifier::kNone (255) lies past the table, so a
// stored byte has to be compared with it before it is made a Modifier.
std::string_view Modifier::name() const { return kModifiers[value_].name; }
std::string_view Modifier::key() const { return kModifiers[value_].key; }
std::string_view Modifier::code() const { return kModifiers[value_].code; }
std::uint8_t Modifier::cdp_bit() const { return kModifiers[value_].cdp_bit; }
std::uint8_t Modifier::webkit_bit() const { return kModifiers[value_].webkit_bit; }
std::string_view Modifier::bidi_key_value() const {
  // The bytes have no terminating NUL, so the view needs its length; it refers to static storage
  // and does not expire.
  const auto& b = kModifierBidiTexts.bytes[value_];
  return {b.data(), b.size()};
}

// Returning 0 for other names lets the result be combined with bitwise or. Side-specific names
// such as "ShiftLeft" also give 0.
std::uint8_t modifier_bit(std::string_view key_name) {
  if (auto m = Modifier::from_name(key_name)) return m->webkit_bit();
  return 0;
}

std::string bidi_key_value(std::string_view key_name) {
  for (const auto& k : kBidiKeys) {
    if (k.name == key_name) {
      // The bytes are local, so they are returned as an owned string and not as a view.
      auto b = utf8_of_private_use(k.code);
      return std::string(b.data(), b.size());
    }
  }
  return std::string(key_name);
}

nlohmann::json rounded_json_number(double value) {
  const double r = std::round(value);  // halves away from zero
  // Comes before the integer casts, which are undefined for NaN and infinity.
  if (!std::isfinite(r)) return nlohmann::json(std::uint64_t{0});
  // -0.4 rounds to minus zero, which passes r >= 0.0 and would lose its sign as an unsigned 0
  // below.
  if (r == 0.0 && std::signbit(r)) return nlohmann::json(-0.0);
  // 2^64 and -2^63 are exact doubles; the integral ranges are half-open at the top.
  constexpr double two64 = 18446744073709551616.0;
  constexpr double two63 = 9223372036854775808.0;
  // The range tests keep each cast defined: 2.5 becomes unsigned 3, -2.5 signed -3, and 2^64
  // itself stays a float.
  if (r >= 0.0 && r < two64) return nlohmann::json(static_cast<std::uint64_t>(r));
  if (r < 0.0 && r >= -two63) return nlohmann::json(static_cast<std::int64_t>(r));
  return nlohmann::json(r);
}

bool is_single_character(std::string_view text) {
  if (text.empty()) return false;
  std::size_t i = 0;
  if (!text::next_code_point(text, i)) return false;
  // True when the first code point used up the text. A letter followed by a combining accent is
  // two code points and gives false.
  return i == text.size();
}

}  // namespace kestrune
