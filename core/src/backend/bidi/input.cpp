#include "backend/bidi/input.hpp"

#include <nlohmann/json.hpp>

#include "util/text.hpp"
#include "values/keys.hpp"

namespace kestrune {

using Json = nlohmann::json;

Json bidi_actions(std::string_view context, Json source) {
  return Json{{"context", std::string(context)}, {"actions", Json::array({std::move(source)})}};
}

Json bidi_pointer_source(Json actions) {
  return Json{{"type", "pointer"},
              {"id", "mouse"},
              {"parameters", {{"pointerType", "mouse"}}},
              {"actions", std::move(actions)}};
}

Json bidi_key_source(Json actions) {
  return Json{{"type", "key"}, {"id", "keyboard"}, {"actions", std::move(actions)}};
}

Json bidi_key_action(bool down, std::string_view key_name) {
  return Json{{"type", down ? "keyDown" : "keyUp"}, {"value", bidi_key_value(key_name)}};
}

int bidi_button(std::string_view name) {
  if (name == "right") return 2;
  if (name == "middle") return 1;
  return 0;
}

Json bidi_click_actions(std::string_view context, double x, double y) {
  Json actions = Json::array();
  actions.push_back({{"type", "pointerMove"}, {"x", rounded_json_number(x)}, {"y", rounded_json_number(y)}, {"duration", 0}});
  actions.push_back({{"type", "pointerDown"}, {"button", 0}});
  actions.push_back({{"type", "pointerUp"}, {"button", 0}});
  return bidi_actions(context, bidi_pointer_source(std::move(actions)));
}

Json bidi_type_actions(std::string_view context, std::string_view text) {
  Json actions = Json::array();
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = std::min(text::utf8_sequence_length(static_cast<unsigned char>(text[at])), text.size() - at);
    std::string character(text.substr(at, length));
    actions.push_back({{"type", "keyDown"}, {"value", character}});
    actions.push_back({{"type", "keyUp"}, {"value", std::move(character)}});
    at += length;
  }
  return bidi_actions(context, bidi_key_source(std::move(actions)));
}

}  // namespace kestrune
