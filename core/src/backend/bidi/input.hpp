#pragma once
// The params of input.performActions for the input a Firefox page takes as
// one action sequence.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kestrune {

// A left click at a viewport point (rounded to whole pixels).
nlohmann::json bidi_click_actions(std::string_view context, double x, double y);
// A key down and up per character of `text`, each character as itself.
nlohmann::json bidi_type_actions(std::string_view context, std::string_view text);
// The params around one input source.
nlohmann::json bidi_actions(std::string_view context, nlohmann::json source);
// The mouse pointer source with these actions.
nlohmann::json bidi_pointer_source(nlohmann::json actions);
// The keyboard source with these actions.
nlohmann::json bidi_key_source(nlohmann::json actions);
// {"type": "keyDown"|"keyUp", "value": the key's WebDriver value}.
nlohmann::json bidi_key_action(bool down, std::string_view key_name);
// The pointer button of a button name: 2 "right", 1 "middle", 0 otherwise.
int bidi_button(std::string_view name);

}  // namespace kestrune
