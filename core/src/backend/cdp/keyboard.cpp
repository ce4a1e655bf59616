/*
 * Turns key names into the parameters of CDP key events and into ordered command lists; it builds
 * data and sends nothing. A name is looked up in fixed tables for its key value, virtual key code
 * and text, and separately for its physical code. The event builders combine both lookups with a
 * modifier mask, and the list builders arrange the events so that modifiers go down before the
 * main key and come up in reverse.
 */
#include "backend/cdp/keyboard.hpp"

#include <array>
#include <utility>

#include "util/text.hpp"

namespace kestrune {
namespace {

// The name is what callers pass, the key what the page sees: "ShiftLeft" is reported as "Shift".
struct NamedKey {
  std::string_view name;
  std::string_view key;
  std::uint32_t key_code;
  std::string_view text;  // empty: none
};

// The declared size must equal the number of entries: a spare slot would have an empty name and
// match an empty string.
constexpr std::array<NamedKey, 34> kNamedKeys{{
    {" ", " ", 32, " "},
    {"Space", " ", 32, " "},
    {"Enter", "Enter", 13, "\r"},
    {"Tab", "Tab", 9, "\t"},
    {"Backspace", "Backspace", 8, ""},
    {"Delete", "Delete", 46, ""},
    {"Escape", "Escape", 27, ""},
    {"ArrowLeft", "ArrowLeft", 37, ""},
    {"ArrowUp", "ArrowUp", 38, ""},
    {"ArrowRight", "ArrowRight", 39, ""},
    {"ArrowDown", "ArrowDown", 40, ""},
    {"Home", "Home", 36, ""},
    {"End", "End", 35, ""},
    {"PageUp", "PageUp", 33, ""},
    {"PageDown", "PageDown", 34, ""},
    {"Shift", "Shift", 16, ""},
    {"ShiftLeft", "Shift", 16, ""},
    {"ShiftRight", "Shift", 16, ""},
    {"Control", "Control", 17, ""},
    {"ControlLeft", "Control", 17, ""},
    {"ControlRight", "Control", 17, ""},
    {"Alt", "Alt", 18, ""},
    {"AltLeft", "Alt", 18, ""},
    {"AltRight", "Alt", 18, ""},
    {"Meta", "Meta", 91, ""},
    {"MetaLeft", "Meta", 91, ""},
    {"MetaRight", "Meta", 93, ""},
    {"F1", "F1", 112, ""},
    {"F2", "F2", 113, ""},
    {"F3", "F3", 114, ""},
    {"F4", "F4", 115, ""},
    {"F5", "F5", 116, ""},
    {"F6", "F6", 117, ""},
    {"F7", "F7", 118, ""},
}};
constexpr std::array<NamedKey, 5> kMoreFunctionKeys{{
    {"F8", "F8", 119, ""},
    {"F9", "F9", 120, ""},
    {"F10", "F10", 121, ""},
    {"F11", "F11", 122, ""},
    {"F12", "F12", 123, ""},
}};

// An exact, case-sensitive match. The pointer leads into a constant table and stays valid for the
// whole program; null means the name is not listed.
const NamedKey* find_named(std::string_view name) {
  for (const auto& k : kNamedKeys)
    if (k.name == name) return &k;
  for (const auto& k : kMoreFunctionKeys)
    if (k.name == name) return &k;
  return nullptr;
}

// Names that serve as their own physical code. The plain modifier names are absent because
// code_for_key maps them to the left-hand key.
constexpr std::array<std::string_view, 22> kSelfCodes{
    "Space",     "Enter",       "Tab",        "Backspace", "Delete",      "Escape",
    "ArrowLeft", "ArrowUp",     "ArrowRight", "ArrowDown", "Home",        "End",
    "PageUp",    "PageDown",    "ShiftLeft",  "ShiftRight", "ControlLeft", "ControlRight",
    "AltLeft",   "AltRight",    "MetaLeft",   "MetaRight",
};

// Indexed by distance from the letter A, so the order must stay alphabetical; the digit table
// below is likewise indexed by value.
constexpr std::array<std::string_view, 26> kLetterCodes{
    "KeyA", "KeyB", "KeyC", "KeyD", "KeyE", "KeyF", "KeyG", "KeyH", "KeyI",
    "KeyJ", "KeyK", "KeyL", "KeyM", "KeyN", "KeyO", "KeyP", "KeyQ", "KeyR",
    "KeyS", "KeyT", "KeyU", "KeyV", "KeyW", "KeyX", "KeyY", "KeyZ",
};
constexpr std::array<std::string_view, 10> kDigitCodes{
    "Digit0", "Digit1", "Digit2", "Digit3", "Digit4",
    "Digit5", "Digit6", "Digit7", "Digit8", "Digit9",
};

CdpCommand key_event(nlohmann::json params) {
  return CdpCommand{std::string(kDispatchKeyEvent), std::move(params)};
}

}  // namespace

// Named keys come from the tables. Any other name is its own key value, with text if it is a
// single character and otherwise none: an unlisted longer name gets code 0 and types nothing.
KeyDefinition key_definition(std::string_view name) {
  if (const NamedKey* k = find_named(name)) {
    KeyDefinition d{std::string(k->key), k->key_code, std::nullopt};
    if (!k->text.empty()) d.text = std::string(k->text);
    return d;
  }
  KeyDefinition d{std::string(name), 0, std::nullopt};
  // The size test covers one-byte names; the helper decides for longer ones, where one character
  // may take several bytes.
  if (name.size() == 1 || is_single_character(name)) d.text = std::string(name);
  // Letters and digits carry the virtual key code of their key (that of the
  // capital letter for both cases): the browser's editing shortcuts, such as
  // Control+A selecting all, and the page's keyCode depend on it.
  if (name.size() == 1) {
    const char c = name[0];
    // For "a" this is 97 - 97 + 65 = 65, the same code as for "A"; "5" gets 53. Other characters,
    // such as ";", keep 0.
    if (c >= 'a' && c <= 'z') d.key_code = static_cast<std::uint32_t>(c - 'a' + 'A');
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) d.key_code = static_cast<std::uint32_t>(c);
  }
  return d;
}

// The code names the physical key, so "a" and "A" both give "KeyA" and a bare "Shift" counts as
// the left one. Nothing is returned where no code is known, and the event builders then leave the
// field out.
std::optional<std::string_view> code_for_key(std::string_view name) {
  if (name.size() == 1) {
    const char c = name[0];
    if (c == ' ') return "Space";
    if (c >= 'a' && c <= 'z') return kLetterCodes[static_cast<std::size_t>(c - 'a')];
    if (c >= 'A' && c <= 'Z') return kLetterCodes[static_cast<std::size_t>(c - 'A')];
    if (c >= '0' && c <= '9') return kDigitCodes[static_cast<std::size_t>(c - '0')];
    return std::nullopt;
  }
  for (std::string_view self : kSelfCodes)
    if (self == name) return self;
  if (name == "Shift") return "ShiftLeft";
  if (name == "Control") return "ControlLeft";
  if (name == "Alt") return "AltLeft";
  if (name == "Meta") return "MetaLeft";
  return std::nullopt;
}

nlohmann::json key_down_params(std::string_view name, std::uint32_t modifiers) {
  KeyDefinition d = key_definition(name);
  nlohmann::json p = nlohmann::json::object();
  // A key that types something is sent as keyDown, one without text as rawKeyDown.
  p["type"] = d.text ? "keyDown" : "rawKeyDown";
  p["key"] = d.key;
  p["windowsVirtualKeyCode"] = d.key_code;
  p["modifiers"] = modifiers;
  if (auto code = code_for_key(name)) p["code"] = std::string(*code);
  // Text goes along with no modifier or with Shift alone. With Control held, "a" still has key and
  // code but no text, so the shortcut runs without typing a letter.
  if (d.text && (modifiers == 0 || modifiers == kCdpShift)) p["text"] = *d.text;
  return p;
}

// Writes the modifier mask even when it is zero, unlike key_up_params, which then leaves the field
// out.
nlohmann::json press_key_up_params(std::string_view name, std::uint32_t modifiers) {
  KeyDefinition d = key_definition(name);
  nlohmann::json p = nlohmann::json::object();
  p["type"] = "keyUp";
  p["key"] = d.key;
  p["windowsVirtualKeyCode"] = d.key_code;
  p["modifiers"] = modifiers;
  if (auto code = code_for_key(name)) p["code"] = std::string(*code);
  return p;
}

nlohmann::json key_up_params(std::string_view name, std::uint32_t held) {
  KeyDefinition d = key_definition(name);
  nlohmann::json p = nlohmann::json::object();
  p["type"] = "keyUp";
  p["key"] = d.key;
  p["windowsVirtualKeyCode"] = d.key_code;
  if (held != 0) p["modifiers"] = held;
  return p;
}

// For "Control+Shift+a" with nothing held, the masks are 2 for Control down, 10 for Shift down, 10
// for a down and up, 10 for Shift up and 2 for Control up. A single key gives one down and one up,
// both with the held bits.
std::vector<CdpCommand> press_key_commands(std::string_view key_text, std::uint32_t held_bits) {
  std::vector<CdpCommand> out;
  // A lone "+" is a key in its own right, so the single-character test must come before the search
  // for a plus.
  const bool chord = !is_single_character(key_text) && key_text.find('+') != std::string_view::npos;
  if (!chord) {
    out.push_back(key_event(key_down_params(key_text, held_bits)));
    out.push_back(key_event(key_up_params(key_text, held_bits)));
    return out;
  }

  // "Shift++": the main key is the plus itself.
  std::string_view main_key;
  std::string_view prefix;
  if (key_text.size() >= 2 && key_text.ends_with("++")) {
    // "Shift++" has 7 characters: the last is the main key, and dropping two leaves "Shift".
    main_key = key_text.substr(key_text.size() - 1);
    prefix = key_text.substr(0, key_text.size() - 2);
  } else {
    const auto last = key_text.rfind('+');
    main_key = key_text.substr(last + 1);
    prefix = key_text.substr(0, last);
  }
  std::vector<std::string_view> candidates;
  // Splits the prefix at each plus; an empty prefix still yields one empty candidate.
  for (std::size_t start = 0;;) {
    const auto plus = prefix.find('+', start);
    candidates.push_back(prefix.substr(start, plus == std::string_view::npos ? std::string_view::npos
                                                                             : plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }

  // Recognised modifiers, each pressed as its own key ("Control" for ControlOrMeta).
  std::vector<Modifier> held;
  std::uint32_t modifiers = held_bits;
  for (std::string_view candidate : candidates) {
    auto m = Modifier::from_name(candidate);
    // Names that are not modifiers are skipped, and the rest of the chord is still pressed.
    if (!m) continue;
    // The bit is added before the event is built, so a modifier's own key-down already carries it.
    modifiers |= m->cdp_bit();
    held.push_back(*m);
    out.push_back(key_event(key_down_params(m->key(), modifiers)));
  }
  out.push_back(key_event(key_down_params(main_key, modifiers)));
  out.push_back(key_event(press_key_up_params(main_key, modifiers)));
  // Last pressed, first released. Each key-up is built before its bit is cleared, so it still
  // carries that bit.
  for (auto it = held.rbegin(); it != held.rend(); ++it) {
    out.push_back(key_event(press_key_up_params(it->key(), modifiers)));
    // A bit shared by two held modifiers (Control and ControlOrMeta) stays set
    // until the last of them is released.
    bool still_held = false;
    // Going on in reverse order, this visits the modifiers pressed earlier, which are still down
    // at this point.
    for (auto rest = std::next(it); rest != held.rend(); ++rest)
      if (rest->cdp_bit() == it->cdp_bit()) still_held = true;
    // One the keyboard holds stays set too.
    if (!still_held && (held_bits & it->cdp_bit()) == 0) modifiers &= ~static_cast<std::uint32_t>(it->cdp_bit());
  }
  return out;
}

// Each event carries just its own modifier's bit, not the sum of those before it.
std::vector<CdpCommand> press_modifiers_commands(std::span<const Modifier> modifiers) {
  std::vector<CdpCommand> out;
  for (Modifier m : modifiers) {
    nlohmann::json p = nlohmann::json::object();
    p["type"] = "keyDown";
    p["key"] = std::string(m.key());
    p["code"] = std::string(m.code());
    p["modifiers"] = static_cast<std::uint32_t>(m.cdp_bit());
    out.push_back(key_event(std::move(p)));
  }
  return out;
}

// Releases in the reverse of the given order, so the list passed to the press can be passed here
// unchanged.
std::vector<CdpCommand> release_modifiers_commands(std::span<const Modifier> modifiers) {
  std::vector<CdpCommand> out;
  for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) {
    nlohmann::json p = nlohmann::json::object();
    p["type"] = "keyUp";
    p["key"] = std::string(it->key());
    p["code"] = std::string(it->code());
    out.push_back(key_event(std::move(p)));
  }
  return out;
}

}  // namespace kestrune
