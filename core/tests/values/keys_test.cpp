/*
 * Checks the key tables that turn modifier and key names into the codes of the different
 * protocols, and the rounding of doubles into JSON numbers. A modifier is looked up by name first
 * and then asked for its codes, while modifier_bit and bidi_key_value go straight from a name to a
 * result. Unknown names are part of the contract: they give no modifier, a zero bit or the name
 * itself.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "values/keys.hpp"

using kestrune::Modifier;

// The protocols number the bits differently, so they must not be mixed: Shift is 8 for CDP but 1
// for WebKit. ControlOrMeta shares the codes of Control here yet keeps its own name and value.
TEST(Modifier, TableOfCodesPerProtocol) {
  struct Row {
    const char* name;
    Modifier::Value value;
    const char* key;
    const char* code;
    int cdp;
    int webkit;
    const char* bidi;
  };
  const Row rows[] = {
      {"Alt", Modifier::Alt, "Alt", "AltLeft", 1, 4, "\uE00A"},
      {"Control", Modifier::Control, "Control", "ControlLeft", 2, 2, "\uE009"},
      {"ControlOrMeta", Modifier::ControlOrMeta, "Control", "ControlLeft", 2, 2, "\uE009"},
      {"Meta", Modifier::Meta, "Meta", "MetaLeft", 4, 8, "\uE03D"},
      {"Shift", Modifier::Shift, "Shift", "ShiftLeft", 8, 1, "\uE008"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto m = Modifier::from_name(r.name);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->value(), r.value);
    EXPECT_EQ(static_cast<int>(m->value()), static_cast<int>(r.value));
    EXPECT_EQ(m->name(), r.name);
    EXPECT_EQ(m->key(), r.key);
    EXPECT_EQ(m->code(), r.code);
    EXPECT_EQ(m->cdp_bit(), r.cdp);
    EXPECT_EQ(m->webkit_bit(), r.webkit);
    EXPECT_EQ(m->bidi_key_value(), r.bidi);
    // The free function answers with the WebKit bit, not the CDP one.
    EXPECT_EQ(kestrune::modifier_bit(r.name), r.webkit);
  }
  // Alt has the value 0, so "no modifier" cannot be 0 and uses 255 instead.
  EXPECT_EQ(Modifier::kNone, 255);
  EXPECT_EQ(Modifier::Alt, 0);
  EXPECT_EQ(Modifier::Shift, 4);
}

// Names must match exactly, including case and spaces. The bit 0 for an unknown name adds nothing
// when it is combined into a mask.
TEST(Modifier, UnknownNamesGiveNoneAndBitZero) {
  for (const char* name : {"control", "Ctrl", "shift", "", "Alt ", "Command", "a"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(Modifier::from_name(name).has_value());
    EXPECT_EQ(kestrune::modifier_bit(name), 0);
  }
}

// Aliases such as Left and ArrowLeft share a value. The digit and function keys are tested at both
// ends of their runs: E01A + 9 = E023, and E031 + 11 = E03C in hex. Lookup is by exact case, so
// "enter" is passed through as text.
TEST(BidiKeyValue, SpecialKeysAndPassThrough) {
  struct Row {
    const char* name;
    const char* value;
  };
  const Row rows[] = {
      {"Backspace", "\uE003"},      {"Tab", "\uE004"},          {"Enter", "\uE006"},
      {"Return", "\uE006"},         {"NumpadEnter", "\uE006"},  {"ShiftRight", "\uE008"},
      {"ControlLeft", "\uE009"},    {"AltRight", "\uE00A"},     {"Escape", "\uE00C"},
      {"Space", "\uE00D"},          {" ", "\uE00D"},            {"PageUp", "\uE00E"},
      {"PageDown", "\uE00F"},       {"End", "\uE010"},          {"Home", "\uE011"},
      {"ArrowLeft", "\uE012"},      {"Left", "\uE012"},         {"Up", "\uE013"},
      {"ArrowRight", "\uE014"},     {"Down", "\uE015"},         {"Insert", "\uE016"},
      {"Delete", "\uE017"},         {"Numpad0", "\uE01A"},      {"Numpad9", "\uE023"},
      {"NumpadMultiply", "\uE024"}, {"NumpadAdd", "\uE025"},    {"NumpadSubtract", "\uE027"},
      {"NumpadDecimal", "\uE028"},  {"NumpadDivide", "\uE029"}, {"F1", "\uE031"},
      {"F12", "\uE03C"},            {"MetaRight", "\uE03D"},
      // Everything else passes through unchanged.
      {"a", "a"},                   {"ControlOrMeta", "ControlOrMeta"},
      {"enter", "enter"},           {"F13", "F13"},             {"", ""},
      {"\u00e9", "\u00e9"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(kestrune::bidi_key_value(r.name), r.value);
  }
}

// Halves round away from zero. A result that is not negative becomes unsigned and a negative one
// signed, as long as it fits: -2^63 just does, while 2^64 is one too large and stays a float.
// Infinities and NaN become 0.
TEST(RoundedJsonNumber, RoundsAndPicksTheNumberKind) {
  using nlohmann::json;
  struct Row {
    double in;
    json::value_t kind;
    const char* text;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Row rows[] = {
      {2.5, json::value_t::number_unsigned, "3"},
      {-2.5, json::value_t::number_integer, "-3"},
      {0.4, json::value_t::number_unsigned, "0"},
      {1e19, json::value_t::number_unsigned, "10000000000000000000"},
      {-9223372036854775808.0, json::value_t::number_integer, "-9223372036854775808"},
      {18446744073709551616.0, json::value_t::number_float, "1.8446744073709552e+19"},
      {-1e19, json::value_t::number_float, "-1e+19"},
      {inf, json::value_t::number_unsigned, "0"},
      {-inf, json::value_t::number_unsigned, "0"},
      {std::nan(""), json::value_t::number_unsigned, "0"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    json j = kestrune::rounded_json_number(r.in);
    EXPECT_EQ(j.type(), r.kind);
    EXPECT_EQ(j.dump(), r.text);
  }
  // Rounding -0.4 gives -0.0, whose sign an integer cannot hold, so the result stays a float. The
  // sign bit is tested because -0.0 == 0.0 is true.
  json negzero = kestrune::rounded_json_number(-0.4);
  ASSERT_TRUE(negzero.is_number_float());
  EXPECT_TRUE(std::signbit(negzero.get<double>()));
}
