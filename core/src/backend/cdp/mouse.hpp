#pragma once
// Mouse clicks on Chromium: the `Input.dispatchMouseEvent` commands of a plain
// click and of an element action's click (moves in steps, repeated clicks, a
// pause between press and release), and the test whether the pointer already
// stands on the target. Pure: the page sends what these build.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/page_input_state.hpp"  // MousePoint
#include "backend/cdp/utility.hpp"  // CdpCommand

namespace kestrune {

inline constexpr std::string_view kDispatchMouseEvent = "Input.dispatchMouseEvent";


// The click of an element action.
struct CdpClickSettings {
  std::string_view button = "left";  // "left", "right" or "middle"
  std::uint32_t click_count = 1;
  std::uint32_t modifiers = 0;  // CDP modifier bits
  std::uint32_t steps = 1;      // below 1 counts as 1
  std::uint64_t delay_ms = 0;   // pause between press and release
};

// "mouseMoved" {type, x, y, modifiers}.
CdpCommand mouse_moved_command(double x, double y, std::uint32_t modifiers);
// "mousePressed" / "mouseReleased" {type, x, y, button, clickCount[, modifiers]}.
CdpCommand mouse_button_command(std::string_view type, double x, double y, std::string_view button,
                                std::uint32_t click_count, std::optional<std::uint32_t> modifiers);
// The parameters of that command without `modifiers`, written as JSON text
// (what json::write makes of them), for a command sent without building them.
std::string mouse_button_params_text(std::string_view type, double x, double y, std::string_view button,
                                     std::uint32_t click_count);

// The press and release of a plain click, sent together; `modifiers` only
// when given (the keys the keyboard holds).
std::vector<CdpCommand> click_commands(std::string_view button, double x, double y,
                                       std::uint32_t click_count,
                                       std::optional<std::uint32_t> modifiers = std::nullopt);

// The points of a move in `steps` steps (at least 1) from the viewport origin
// to (x, y); the last one is exactly (x, y).
std::vector<MousePoint> stepped_move_points(double x, double y, std::uint32_t steps);

// True when a single-step move would not change the pointer: a recorded point
// within 0.5 px of (x, y) on both axes.
bool pointer_at_target(const std::optional<MousePoint>& recorded, double x, double y,
                       std::uint32_t steps);

// The commands of an element action's click at (x, y).
struct CdpClickPlan {
  // One click without pause or steps: moves and clicks are all written at once
  // and their replies awaited together.
  bool quick = false;
  std::vector<CdpCommand> moves;  // each awaited before the next unless quick
  struct Click {
    CdpCommand press;
    CdpCommand release;
  };
  std::vector<Click> clicks;  // press, pause of delay_ms, release
  std::uint64_t delay_ms = 0;
};
CdpClickPlan click_at_plan(double x, double y, const CdpClickSettings& settings,
                           const std::optional<MousePoint>& recorded);

}  // namespace kestrune
