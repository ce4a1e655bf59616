/*
 * Builds and sends the "Input.dispatchMouseEvent" and "Input.dispatchKeyEvent" commands of a
 * WebKit session. A key name is first resolved to its code, key value, virtual key code and text;
 * the code is then joined with the modifier bits into a shortcut name, which selects the macOS
 * editing commands for a key-down. The parameter builders need no session, while the coroutines
 * send what the builders return and turn a send failure into a core error. A click is a series of
 * such mouse events that stops at the first failure. The two key tables are constant, so calls
 * share no changing state.
 */
#include "backend/webkit/input.hpp"

#include <cmath>

#include "backend/cdp/keyboard.hpp"
#include "backend/protocol_numbers.hpp"

namespace kestrune {

namespace {

// One row of the shortcut table. The views point at string literals, so they stay valid for the
// whole run, and the order of the commands is the order in which they are sent.
struct MacEntry {
  std::string_view name;
  std::vector<std::string_view> commands;
};

// Built once, on the first call, and then shared. A lookup compares whole names, so a new row must
// spell its modifiers in the order Shift, Control, Alt, Meta, as mac_shortcut_name does: a row
// named "Control+Shift+KeyA" would never be found. The last part is a key code such as "KeyA" or
// "Quote", not the character typed.
const std::vector<MacEntry>& mac_table() {
  static const std::vector<MacEntry> table = {
    {"Backspace", {"deleteBackward:"}},
    {"Shift+Backspace", {"deleteBackward:"}},
    {"Enter", {"insertNewline:"}},
    {"NumpadEnter", {"insertNewline:"}},
    {"Shift+Enter", {"insertNewline:"}},
    {"Shift+NumpadEnter", {"insertNewline:"}},
    {"Escape", {"cancelOperation:"}},
    {"Shift+Escape", {"cancelOperation:"}},
    {"ArrowUp", {"moveUp:"}},
    {"ArrowDown", {"moveDown:"}},
    {"ArrowLeft", {"moveLeft:"}},
    {"ArrowRight", {"moveRight:"}},
    {"F5", {"complete:"}},
    {"Shift+F5", {"complete:"}},
    {"Delete", {"deleteForward:"}},
    {"Shift+Delete", {"deleteForward:"}},
    {"Home", {"scrollToBeginningOfDocument:"}},
    {"End", {"scrollToEndOfDocument:"}},
    {"PageUp", {"scrollPageUp:"}},
    {"PageDown", {"scrollPageDown:"}},
    {"Shift+ArrowUp", {"moveUpAndModifySelection:"}},
    {"Shift+ArrowDown", {"moveDownAndModifySelection:"}},
    {"Shift+ArrowLeft", {"moveLeftAndModifySelection:"}},
    {"Shift+ArrowRight", {"moveRightAndModifySelection:"}},
    {"Shift+Home", {"moveToBeginningOfDocumentAndModifySelection:"}},
    {"Shift+End", {"moveToEndOfDocumentAndModifySelection:"}},
    {"Shift+PageUp", {"pageUpAndModifySelection:"}},
    {"Shift+PageDown", {"pageDownAndModifySelection:"}},
    {"Shift+Numpad5", {"delete:"}},
    {"Control+Tab", {"selectNextKeyView:"}},
    {"Control+Enter", {"insertLineBreak:"}},
    {"Control+NumpadEnter", {"insertLineBreak:"}},
    {"Control+Quote", {"insertSingleQuoteIgnoringSubstitution:"}},
    {"Control+KeyA", {"moveToBeginningOfParagraph:"}},
    {"Control+KeyB", {"moveBackward:"}},
    {"Control+KeyD", {"deleteForward:"}},
    {"Control+KeyE", {"moveToEndOfParagraph:"}},
    {"Control+KeyF", {"moveForward:"}},
    {"Control+KeyH", {"deleteBackward:"}},
    {"Control+KeyK", {"deleteToEndOfParagraph:"}},
    {"Control+KeyL", {"centerSelectionInVisibleArea:"}},
    {"Control+KeyN", {"moveDown:"}},
    {"Control+KeyO", {"insertNewlineIgnoringFieldEditor:", "moveBackward:"}},
    {"Control+KeyP", {"moveUp:"}},
    {"Control+KeyT", {"transpose:"}},
    {"Control+KeyV", {"pageDown:"}},
    {"Control+KeyY", {"yank:"}},
    {"Control+Backspace", {"deleteBackwardByDecomposingPreviousCharacter:"}},
    {"Control+ArrowUp", {"scrollPageUp:"}},
    {"Control+ArrowDown", {"scrollPageDown:"}},
    {"Control+ArrowLeft", {"moveToLeftEndOfLine:"}},
    {"Control+ArrowRight", {"moveToRightEndOfLine:"}},
    {"Shift+Control+Enter", {"insertLineBreak:"}},
    {"Shift+Control+NumpadEnter", {"insertLineBreak:"}},
    {"Shift+Control+Tab", {"selectPreviousKeyView:"}},
    {"Shift+Control+Quote", {"insertDoubleQuoteIgnoringSubstitution:"}},
    {"Shift+Control+KeyA", {"moveToBeginningOfParagraphAndModifySelection:"}},
    {"Shift+Control+KeyB", {"moveBackwardAndModifySelection:"}},
    {"Shift+Control+KeyE", {"moveToEndOfParagraphAndModifySelection:"}},
    {"Shift+Control+KeyF", {"moveForwardAndModifySelection:"}},
    {"Shift+Control+KeyN", {"moveDownAndModifySelection:"}},
    {"Shift+Control+KeyP", {"moveUpAndModifySelection:"}},
    {"Shift+Control+KeyV", {"pageDownAndModifySelection:"}},
    {"Shift+Control+Backspace", {"deleteBackwardByDecomposingPreviousCharacter:"}},
    {"Shift+Control+ArrowUp", {"scrollPageUp:"}},
    {"Shift+Control+ArrowDown", {"scrollPageDown:"}},
    {"Shift+Control+ArrowLeft", {"moveToLeftEndOfLineAndModifySelection:"}},
    {"Shift+Control+ArrowRight", {"moveToRightEndOfLineAndModifySelection:"}},
    {"Alt+Backspace", {"deleteWordBackward:"}},
    {"Alt+Enter", {"insertNewlineIgnoringFieldEditor:"}},
    {"Alt+NumpadEnter", {"insertNewlineIgnoringFieldEditor:"}},
    {"Alt+Escape", {"complete:"}},
    {"Alt+ArrowUp", {"moveBackward:", "moveToBeginningOfParagraph:"}},
    {"Alt+ArrowDown", {"moveForward:", "moveToEndOfParagraph:"}},
    {"Alt+ArrowLeft", {"moveWordLeft:"}},
    {"Alt+ArrowRight", {"moveWordRight:"}},
    {"Alt+Delete", {"deleteWordForward:"}},
    {"Alt+PageUp", {"pageUp:"}},
    {"Alt+PageDown", {"pageDown:"}},
    {"Shift+Alt+Backspace", {"deleteWordBackward:"}},
    {"Shift+Alt+Enter", {"insertNewlineIgnoringFieldEditor:"}},
    {"Shift+Alt+NumpadEnter", {"insertNewlineIgnoringFieldEditor:"}},
    {"Shift+Alt+Escape", {"complete:"}},
    {"Shift+Alt+ArrowUp", {"moveParagraphBackwardAndModifySelection:"}},
    {"Shift+Alt+ArrowDown", {"moveParagraphForwardAndModifySelection:"}},
    {"Shift+Alt+ArrowLeft", {"moveWordLeftAndModifySelection:"}},
    {"Shift+Alt+ArrowRight", {"moveWordRightAndModifySelection:"}},
    {"Shift+Alt+Delete", {"deleteWordForward:"}},
    {"Shift+Alt+PageUp", {"pageUp:"}},
    {"Shift+Alt+PageDown", {"pageDown:"}},
    {"Control+Alt+KeyB", {"moveWordBackward:"}},
    {"Control+Alt+KeyF", {"moveWordForward:"}},
    {"Control+Alt+Backspace", {"deleteWordBackward:"}},
    {"Shift+Control+Alt+KeyB", {"moveWordBackwardAndModifySelection:"}},
    {"Shift+Control+Alt+KeyF", {"moveWordForwardAndModifySelection:"}},
    {"Shift+Control+Alt+Backspace", {"deleteWordBackward:"}},
    {"Meta+NumpadSubtract", {"cancel:"}},
    {"Meta+Backspace", {"deleteToBeginningOfLine:"}},
    {"Meta+ArrowUp", {"moveToBeginningOfDocument:"}},
    {"Meta+ArrowDown", {"moveToEndOfDocument:"}},
    {"Meta+ArrowLeft", {"moveToLeftEndOfLine:"}},
    {"Meta+ArrowRight", {"moveToRightEndOfLine:"}},
    {"Shift+Meta+NumpadSubtract", {"cancel:"}},
    {"Shift+Meta+Backspace", {"deleteToBeginningOfLine:"}},
    {"Shift+Meta+ArrowUp", {"moveToBeginningOfDocumentAndModifySelection:"}},
    {"Shift+Meta+ArrowDown", {"moveToEndOfDocumentAndModifySelection:"}},
    {"Shift+Meta+ArrowLeft", {"moveToLeftEndOfLineAndModifySelection:"}},
    {"Shift+Meta+ArrowRight", {"moveToRightEndOfLineAndModifySelection:"}},
    {"Meta+KeyA", {"selectAll:"}},
    {"Meta+KeyC", {"copy:"}},
    {"Meta+KeyX", {"cut:"}},
    {"Meta+KeyV", {"paste:"}},
    {"Meta+KeyZ", {"undo:"}},
    {"Shift+Meta+KeyZ", {"redo:"}},
  };
  return table;
}

// A key whose fields cannot be derived from its name. The name is what a caller passes, code and
// key are what the event reports, and an absent text means that the key types nothing.
struct NamedKey {
  std::string_view name, code, key;
  std::uint32_t vk;
  std::optional<std::string_view> text;
};

// Several names may lead to one key: "Return" gives the same fields as "Enter", and a single blank
// the same as "Space". The generic names "Shift", "Control", "Alt" and "Meta" stand for the
// left-hand keys. Tab, Enter and Space are the rows that carry text, and Enter's is a carriage
// return, not a line feed.
constexpr NamedKey kNamedKeys[] = {
    {"Tab", "Tab", "Tab", 9, "\t"},
    {"End", "End", "End", 35, std::nullopt},
    {"Alt", "AltLeft", "Alt", 18, std::nullopt},
    {"Home", "Home", "Home", 36, std::nullopt},
    {"Meta", "MetaLeft", "Meta", 91, std::nullopt},
    {"Enter", "Enter", "Enter", 13, "\r"},
    {"Return", "Enter", "Enter", 13, "\r"},
    {"Space", "Space", " ", 32, " "},
    {" ", "Space", " ", 32, " "},
    {"Shift", "ShiftLeft", "Shift", 16, std::nullopt},
    {"Delete", "Delete", "Delete", 46, std::nullopt},
    {"Escape", "Escape", "Escape", 27, std::nullopt},
    {"PageUp", "PageUp", "PageUp", 33, std::nullopt},
    {"ArrowUp", "ArrowUp", "ArrowUp", 38, std::nullopt},
    {"Control", "ControlLeft", "Control", 17, std::nullopt},
    {"PageDown", "PageDown", "PageDown", 34, std::nullopt},
    {"Backspace", "Backspace", "Backspace", 8, std::nullopt},
    {"ArrowLeft", "ArrowLeft", "ArrowLeft", 37, std::nullopt},
    {"ArrowDown", "ArrowDown", "ArrowDown", 40, std::nullopt},
    {"ArrowRight", "ArrowRight", "ArrowRight", 39, std::nullopt},
};

// The bit a held button has in the "buttons" member. Any other name, "none" included, gives 0.
std::uint32_t button_mask(std::string_view button) {
  if (button == "left") return 1;
  if (button == "right") return 2;
  if (button == "middle") return 4;
  return 0;
}

}  // namespace

// The bits are joined with OR, so a modifier listed twice counts once and an empty list gives 0.
std::uint32_t webkit_modifier_bits(std::span<const Modifier> modifiers) {
  std::uint32_t bits = 0;
  for (const auto& m : modifiers) bits |= m.webkit_bit();
  return bits;
}

// Looks in the named keys first and derives the fields from the name otherwise. For example "a"
// gives code "KeyA", key "a", virtual key code 65 and text "a", while "A" differs in key and text
// but has the same code and number.
WebKitKeyFields webkit_key_fields(std::string_view name) {
  for (const auto& k : kNamedKeys) {
    // The comparison is exact and sensitive to case, so "enter" is not found here and falls
    // through to the derived fields.
    if (k.name == name) {
      WebKitKeyFields f{std::string(k.code), std::string(k.key), k.vk, std::nullopt};
      if (k.text) f.text = std::string(*k.text);
      return f;
    }
  }
  WebKitKeyFields f;
  f.key = std::string(name);
  // The Windows virtual key code the US layout gives the name (letters,
  // digits, function, editing and numpad keys); 0 for others.
  f.windows_virtual_key_code = key_definition(name).key_code;
  // The cast to unsigned char is needed because std::isalpha and std::toupper are undefined for
  // negative values, which a byte of a non-ASCII character can have where char is signed.
  if (name.size() == 1 && std::isalpha(static_cast<unsigned char>(name[0]))) {
    f.code = std::string("Key") + static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
    f.text = std::string(name);
  } else if (name.size() == 1 && std::isdigit(static_cast<unsigned char>(name[0]))) {
    // The digit stays as it is in code and text: "7" gives "Digit7" and "7".
    f.code = std::string("Digit") + name[0];
    f.text = std::string(name);
  } else {
    // Other names serve as their own code, so "F5" has the code "F5" and can match the "F5" row of
    // the shortcut table. Text is set just for what counts as a single character; a key name of
    // several letters must not be typed out.
    f.code = std::string(name);
    if (is_single_character(name)) f.text = std::string(name);
  }
  // For a letter the number is the capital itself: the fourth character of "KeyA" is 'A', which is
  // 65. This also holds when the caller passes "KeyA" as the name, since that becomes the code
  // unchanged.
  if (f.code.size() == 4 && f.code.starts_with("Key")) f.windows_virtual_key_code = static_cast<std::uint32_t>(f.code[3]);
  return f;
}

// The fixed order of the parts makes the result comparable with the table. Modifiers 9 (1 + 8)
// with "KeyZ" give "Shift+Meta+KeyZ", and modifiers 0 give the bare code. Bits above 8 are
// ignored.
std::string mac_shortcut_name(std::uint32_t modifiers, std::string_view code) {
  std::string out;
  constexpr std::pair<std::uint32_t, std::string_view> parts[] = {{1, "Shift"}, {2, "Control"}, {4, "Alt"}, {8, "Meta"}};
  for (const auto& [bit, part] : parts) {
    if (modifiers & bit) {
      out += part;
      out += '+';
    }
  }
  out += code;
  return out;
}

// A linear search that returns a copy of the row's list. The views in the copy still point at
// literals, so the caller may keep them.
std::optional<std::vector<std::string_view>> mac_editing_commands(std::string_view shortcut) {
  for (const auto& e : mac_table()) {
    if (e.name == shortcut) return e.commands;
  }
  return std::nullopt;
}

// The modifiers do not change the key fields: "a" with Shift still reports the key "a", so a
// caller that wants a capital passes "A".
nlohmann::json webkit_key_event_params(std::string_view type, std::string_view name, std::uint32_t modifiers) {
  const WebKitKeyFields f = webkit_key_fields(name);
  nlohmann::json params = {{"type", type},
                           {"key", f.key},
                           {"code", f.code},
                           {"windowsVirtualKeyCode", f.windows_virtual_key_code},
                           {"modifiers", modifiers}};
  // Text and editing commands belong to the press; an event of another type carries just the five
  // members above.
  if (type == "keyDown") {
    // Text goes along with no modifier or with Shift alone. With Control, Alt or Meta held the key
    // is a shortcut, and sending text would also ask for the character.
    if (f.text && (modifiers == 0 || modifiers == 1)) {
      params["text"] = *f.text;
      params["unmodifiedText"] = *f.text;
    }
    // The lookup uses the code, not the name given, so "a" with Meta becomes "Meta+KeyA" and
    // yields "selectAll:", and "Return" finds the "Enter" row. Without a row the member is left
    // out rather than sent empty.
    if (auto commands = mac_editing_commands(mac_shortcut_name(modifiers, f.code))) {
      nlohmann::json list = nlohmann::json::array();
      for (auto c : *commands) list.push_back(std::string(c));
      params["macCommands"] = std::move(list);
    }
  }
  return params;
}

nlohmann::json webkit_mouse_event_params(std::string_view type, std::string_view button, double x, double y,
                                         std::uint32_t buttons, std::uint32_t click_count, std::uint32_t modifiers) {
  nlohmann::json params = {{"type", type}, {"button", button}, {"buttons", buttons}, {"x", finite_or_null(x)},
                           {"y", finite_or_null(y)}, {"modifiers", modifiers}};
  // A plain move passes 0 and so has no "clickCount".
  if (click_count != 0) params["clickCount"] = click_count;
  return params;
}

// The strings are taken by value because a coroutine may resume after the caller's arguments are
// gone; the copies live in its own frame.
rt::Task<Result<void>> webkit_mouse_event(WebKitSession session, std::string type, std::string button, double x,
                                          double y, std::uint32_t buttons, std::uint32_t click_count,
                                          std::uint32_t modifiers) {
  auto params = webkit_mouse_event_params(type, button, x, y, buttons, click_count, modifiers);
  auto sent = co_await session.send("Input.dispatchMouseEvent", std::move(params));
  // Only the success of the command matters here, so the content of the reply is dropped.
  if (!sent) co_return std::unexpected(sent.error().into_core_error());
  co_return Result<void>{};
}

// Every event uses the same point and modifiers. A failed event ends the sequence at once, and the
// events after it are not sent.
rt::Task<Result<void>> webkit_click(WebKitSession session, double x, double y, WebKitClick click) {
  auto moved = co_await webkit_mouse_event(session, "move", "none", x, y, 0, 0, click.modifiers);
  if (!moved) co_return moved;
  // A count of 0 is treated as one click.
  const std::uint32_t count = click.click_count < 1 ? 1 : click.click_count;
  const std::uint32_t mask = button_mask(click.button);
  // The running number is sent as the click count, which marks a second press as part of a double
  // click: a count of 2 sends down 1, up 1, down 2, up 2.
  for (std::uint32_t i = 1; i <= count; ++i) {
    auto down = co_await webkit_mouse_event(session, "down", click.button, x, y, mask, i, click.modifiers);
    if (!down) co_return down;
    // The delay is how long the button is held; there is no pause between one release and the next
    // press.
    if (click.delay_ms > 0) co_await rt::sleep(std::chrono::milliseconds(click.delay_ms));
    // The release reports no held buttons, since the mask describes the state after the event.
    auto up = co_await webkit_mouse_event(session, "up", click.button, x, y, 0, i, click.modifiers);
    if (!up) co_return up;
  }
  co_return Result<void>{};
}

// Sends a single event, so a full key stroke takes one call for the press and another for the
// release.
rt::Task<Result<void>> webkit_key_event(WebKitSession session, std::string type, std::string name,
                                        std::uint32_t modifiers) {
  auto params = webkit_key_event_params(type, name, modifiers);
  auto sent = co_await session.send("Input.dispatchKeyEvent", std::move(params));
  if (!sent) co_return std::unexpected(sent.error().into_core_error());
  co_return Result<void>{};
}

}  // namespace kestrune
