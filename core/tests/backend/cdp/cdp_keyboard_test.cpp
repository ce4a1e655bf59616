/*
 * Checks how key names and chords become Input.dispatchKeyEvent commands. The lookup tests fix the
 * key, virtual key code, text and physical code for each name, and the sequence tests fix the
 * exact commands built from them. Commands are compared as whole JSON arrays, so a changed order,
 * an extra field or a missing one fails. Nothing is sent to a browser.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/cdp/keyboard.hpp"
#include "support/test_file_scope.hpp"

namespace KESTRUNE_TEST_FILE {

using namespace kestrune;
using nlohmann::json;

namespace {

// The commands as one JSON array of parameter objects; every method is checked.
json params_of(const std::vector<CdpCommand>& commands) {
  json out = json::array();
  for (const auto& c : commands) {
    EXPECT_EQ(c.method, "Input.dispatchKeyEvent");
    out.push_back(c.params);
  }
  return out;
}

}  // namespace

// The two lookups are tested side by side because they answer independently: F1 has a key code but
// no physical code, and "+" has text but neither a key code nor a physical code.
TEST(CdpKeyboard, KeyDefinitionsAndCodes) {
  struct Row {
    const char* name;
    const char* key;
    std::uint32_t key_code;
    // Empty for keys that type nothing. The press sequences below use a plain keyDown when there
    // is text to type and rawKeyDown for keys without any.
    std::optional<std::string> text;
    std::optional<std::string> code;
  };
  // Letters use the upper-case code in either case, so "a" gives 65 while its text stays "a".
  // Function keys count up from 112, so F5 is 116, and F13 is outside the table. Names are
  // case-sensitive: "enter" is unknown, and being longer than one character it gets no text, only
  // its own name as the key. The accented and wider characters take several UTF-8 bytes yet count
  // as one character.
  const Row rows[] = {
      {" ", " ", 32, " ", "Space"},
      {"Space", " ", 32, " ", "Space"},
      {"Enter", "Enter", 13, "\r", "Enter"},
      {"Tab", "Tab", 9, "\t", "Tab"},
      {"Backspace", "Backspace", 8, {}, "Backspace"},
      {"ArrowLeft", "ArrowLeft", 37, {}, "ArrowLeft"},
      {"PageDown", "PageDown", 34, {}, "PageDown"},
      {"Shift", "Shift", 16, {}, "ShiftLeft"},
      {"ShiftRight", "Shift", 16, {}, "ShiftRight"},
      {"ControlLeft", "Control", 17, {}, "ControlLeft"},
      {"Alt", "Alt", 18, {}, "AltLeft"},
      {"Meta", "Meta", 91, {}, "MetaLeft"},
      {"MetaRight", "Meta", 93, {}, "MetaRight"},
      {"F1", "F1", 112, {}, {}},
      {"F5", "F5", 116, {}, {}},
      {"F12", "F12", 123, {}, {}},
      {"a", "a", 65, "a", "KeyA"},
      {"Z", "Z", 90, "Z", "KeyZ"},
      {"7", "7", 55, "7", "Digit7"},
      {"+", "+", 0, "+", {}},
      // One character outside the table is typed with its own text.
      {"\xC3\xA9", "\xC3\xA9", 0, "\xC3\xA9", {}},          // é
      {"\xE2\x82\xAC", "\xE2\x82\xAC", 0, "\xE2\x82\xAC", {}},  // €
      {"\xE6\xBC\xA2", "\xE6\xBC\xA2", 0, "\xE6\xBC\xA2", {}},  // 漢
      {"enter", "enter", 0, {}, {}},
      {"", "", 0, {}, {}},
      {"F13", "F13", 0, {}, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(key_definition(r.name), (KeyDefinition{r.key, r.key_code, r.text}));
    auto code = code_for_key(r.name);
    // Copied into an owned string so that both sides of the comparison have the same optional
    // type.
    EXPECT_EQ(code ? std::optional<std::string>(std::string(*code)) : std::nullopt, r.code);
  }
}

// A chord presses its modifiers from left to right, then the main key, then releases everything in
// the opposite order. Each modifier adds its bit to a running mask: Alt 1, Control 2, Meta 4,
// Shift 8. For "Control+Shift+a" the masks going down are 2, 10 and 10.
TEST(CdpKeyboard, PressKeyGoldenSequences) {
  struct Row {
    const char* key_text;
    const char* expected;
  };
  // A modifier's keyUp repeats the mask of its own keyDown, so Shift goes up with 10 and Control
  // with 2. Shift alone keeps the main key's text, but Control drops it, so the chord acts as a
  // shortcut and types nothing. A lone key omits modifiers from its keyUp, while the chord form
  // writes them even when they are 0, as "Foo+a" shows. In "Shift++" the last plus is the main
  // key.
  const Row rows[] = {
      {"Shift+A",
       R"([{"type":"rawKeyDown","key":"Shift","windowsVirtualKeyCode":16,"modifiers":8,"code":"ShiftLeft"},
           {"type":"keyDown","key":"A","windowsVirtualKeyCode":65,"modifiers":8,"code":"KeyA","text":"A"},
           {"type":"keyUp","key":"A","windowsVirtualKeyCode":65,"modifiers":8,"code":"KeyA"},
           {"type":"keyUp","key":"Shift","windowsVirtualKeyCode":16,"modifiers":8,"code":"ShiftLeft"}])"},
      {"Control+Shift+a",
       R"([{"type":"rawKeyDown","key":"Control","windowsVirtualKeyCode":17,"modifiers":2,"code":"ControlLeft"},
           {"type":"rawKeyDown","key":"Shift","windowsVirtualKeyCode":16,"modifiers":10,"code":"ShiftLeft"},
           {"type":"keyDown","key":"a","windowsVirtualKeyCode":65,"modifiers":10,"code":"KeyA"},
           {"type":"keyUp","key":"a","windowsVirtualKeyCode":65,"modifiers":10,"code":"KeyA"},
           {"type":"keyUp","key":"Shift","windowsVirtualKeyCode":16,"modifiers":10,"code":"ShiftLeft"},
           {"type":"keyUp","key":"Control","windowsVirtualKeyCode":17,"modifiers":2,"code":"ControlLeft"}])"},
      // ControlOrMeta presses the Control key.
      {"ControlOrMeta+a",
       R"([{"type":"rawKeyDown","key":"Control","windowsVirtualKeyCode":17,"modifiers":2,"code":"ControlLeft"},
           {"type":"keyDown","key":"a","windowsVirtualKeyCode":65,"modifiers":2,"code":"KeyA"},
           {"type":"keyUp","key":"a","windowsVirtualKeyCode":65,"modifiers":2,"code":"KeyA"},
           {"type":"keyUp","key":"Control","windowsVirtualKeyCode":17,"modifiers":2,"code":"ControlLeft"}])"},
      // A single character is one key, never a chord.
      {"+",
       R"([{"type":"keyDown","key":"+","windowsVirtualKeyCode":0,"modifiers":0,"text":"+"},
           {"type":"keyUp","key":"+","windowsVirtualKeyCode":0}])"},
      {"Shift++",
       R"([{"type":"rawKeyDown","key":"Shift","windowsVirtualKeyCode":16,"modifiers":8,"code":"ShiftLeft"},
           {"type":"keyDown","key":"+","windowsVirtualKeyCode":0,"modifiers":8,"text":"+"},
           {"type":"keyUp","key":"+","windowsVirtualKeyCode":0,"modifiers":8},
           {"type":"keyUp","key":"Shift","windowsVirtualKeyCode":16,"modifiers":8,"code":"ShiftLeft"}])"},
      {"F5",
       R"([{"type":"rawKeyDown","key":"F5","windowsVirtualKeyCode":116,"modifiers":0},
           {"type":"keyUp","key":"F5","windowsVirtualKeyCode":116}])"},
      {"Enter",
       R"([{"type":"keyDown","key":"Enter","windowsVirtualKeyCode":13,"modifiers":0,"code":"Enter","text":"\r"},
           {"type":"keyUp","key":"Enter","windowsVirtualKeyCode":13}])"},
      {"\xC3\xA9",
       R"([{"type":"keyDown","key":"é","windowsVirtualKeyCode":0,"modifiers":0,"text":"é"},
           {"type":"keyUp","key":"é","windowsVirtualKeyCode":0}])"},
      // Unknown candidates are skipped; the main key still goes the chord way.
      {"Foo+a",
       R"([{"type":"keyDown","key":"a","windowsVirtualKeyCode":65,"modifiers":0,"code":"KeyA","text":"a"},
           {"type":"keyUp","key":"a","windowsVirtualKeyCode":65,"modifiers":0,"code":"KeyA"}])"},
      {"Alt+Meta+ArrowLeft",
       R"([{"type":"rawKeyDown","key":"Alt","windowsVirtualKeyCode":18,"modifiers":1,"code":"AltLeft"},
           {"type":"rawKeyDown","key":"Meta","windowsVirtualKeyCode":91,"modifiers":5,"code":"MetaLeft"},
           {"type":"rawKeyDown","key":"ArrowLeft","windowsVirtualKeyCode":37,"modifiers":5,"code":"ArrowLeft"},
           {"type":"keyUp","key":"ArrowLeft","windowsVirtualKeyCode":37,"modifiers":5,"code":"ArrowLeft"},
           {"type":"keyUp","key":"Meta","windowsVirtualKeyCode":91,"modifiers":5,"code":"MetaLeft"},
           {"type":"keyUp","key":"Alt","windowsVirtualKeyCode":18,"modifiers":1,"code":"AltLeft"}])"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.key_text);
    // Comparing parsed JSON ignores the order of fields inside a command but not the order of
    // commands.
    EXPECT_EQ(params_of(press_key_commands(r.key_text)), json::parse(r.expected));
  }
}

// Modifiers held around another action use a simpler form than a chord: type keyDown, no virtual
// key code, and only the key's own bit. Shift then Control therefore carry 8 and 2, where the
// chord form would carry 8 and 10.
TEST(CdpKeyboard, ModifiersPressedInOrderReleasedInReverse) {
  const Modifier mods[] = {Modifier::Shift, Modifier::ControlOrMeta};
  EXPECT_EQ(params_of(press_modifiers_commands(mods)), json::parse(R"([
      {"type":"keyDown","key":"Shift","code":"ShiftLeft","modifiers":8},
      {"type":"keyDown","key":"Control","code":"ControlLeft","modifiers":2}])"));
  // Releases run backwards through the same list and carry no modifiers field.
  EXPECT_EQ(params_of(release_modifiers_commands(mods)), json::parse(R"([
      {"type":"keyUp","key":"Control","code":"ControlLeft"},
      {"type":"keyUp","key":"Shift","code":"ShiftLeft"}])"));
}

}  // namespace KESTRUNE_TEST_FILE
