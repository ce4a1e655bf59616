#pragma once
// Mouse and keyboard input on a WebKit page: the event senders, the click
// sequence, the fields of a key event and the macOS editing commands a
// key-down carries.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/webkit/connection.hpp"
#include "error.hpp"
#include "runtime/runtime.hpp"
#include "values/keys.hpp"

namespace kestrune {

// The modifier bits of a list (Shift 1, Control 2, Alt 4, Meta 8; ControlOrMeta is Control).
std::uint32_t webkit_modifier_bits(std::span<const Modifier> modifiers);

struct WebKitClick {
  std::string button = "left";  // "left", "right" or "middle"
  std::uint32_t click_count = 1;
  std::uint64_t delay_ms = 0;
  std::uint32_t modifiers = 0;
};

struct WebKitKeyFields {
  std::string code;
  std::string key;
  std::uint32_t windows_virtual_key_code = 0;
  std::optional<std::string> text;
  bool operator==(const WebKitKeyFields&) const = default;
};

WebKitKeyFields webkit_key_fields(std::string_view name);
// "Shift+Control+Alt+Meta+<code>", each part only with its bit.
std::string mac_shortcut_name(std::uint32_t modifiers, std::string_view code);
// The editing commands of a shortcut name; none when it has none.
std::optional<std::vector<std::string_view>> mac_editing_commands(std::string_view shortcut);
// The parameters of one key event.
nlohmann::json webkit_key_event_params(std::string_view type, std::string_view name, std::uint32_t modifiers);
// The parameters of one mouse event ("clickCount" only when not 0).
nlohmann::json webkit_mouse_event_params(std::string_view type, std::string_view button, double x, double y,
                                         std::uint32_t buttons, std::uint32_t click_count, std::uint32_t modifiers);

rt::Task<Result<void>> webkit_mouse_event(WebKitSession session, std::string type, std::string button, double x,
                                          double y, std::uint32_t buttons, std::uint32_t click_count,
                                          std::uint32_t modifiers);
// A move to the point, then per click a press and a release (the delay between them).
rt::Task<Result<void>> webkit_click(WebKitSession session, double x, double y, WebKitClick click);
rt::Task<Result<void>> webkit_key_event(WebKitSession session, std::string type, std::string name,
                                        std::uint32_t modifiers);

}  // namespace kestrune
