/*
 * Turns pointer actions into command values and sends nothing itself. For an element action,
 * click_at_plan asks pointer_at_target whether the move can be left out, takes the path from
 * stepped_move_points and wraps path and clicks as commands. A plain click uses click_commands, or
 * mouse_button_params_text for ready-made text. That text repeats by hand the members
 * mouse_button_command sets, so a change to one must be made in the other.
 */
#include "backend/cdp/mouse.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "backend/protocol_numbers.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace kestrune {
namespace {

CdpCommand mouse_event(nlohmann::json params) {
  return CdpCommand{std::string(kDispatchMouseEvent), std::move(params)};
}

}  // namespace

CdpCommand mouse_moved_command(double x, double y, std::uint32_t modifiers) {
  nlohmann::json p = nlohmann::json::object();
  p["type"] = "mouseMoved";
  // JSON has no notation for NaN or infinity, hence the conversion of both coordinates.
  p["x"] = finite_or_null(x);
  p["y"] = finite_or_null(y);
  p["modifiers"] = modifiers;
  return mouse_event(std::move(p));
}

CdpCommand mouse_button_command(std::string_view type, double x, double y, std::string_view button,
                                std::uint32_t click_count, std::optional<std::uint32_t> modifiers) {
  nlohmann::json p = nlohmann::json::object();
  p["type"] = std::string(type);
  p["x"] = finite_or_null(x);
  p["y"] = finite_or_null(y);
  p["button"] = std::string(button);
  p["clickCount"] = click_count;
  // Absent and zero differ: without a value the member is left out, while a given 0 is written.
  if (modifiers) p["modifiers"] = *modifiers;
  return mouse_event(std::move(p));
}

std::string mouse_button_params_text(std::string_view type, double x, double y, std::string_view button,
                                     std::uint32_t click_count) {
  // Members in ascending key order, numbers as json::write writes them.
  std::string out;
  out.reserve(96 + button.size());
  out += "{\"button\":";
  json::append_quoted(out, button);
  out += ",\"clickCount\":";
  out += std::to_string(click_count);
  out += ",\"type\":";
  json::append_quoted(out, type);
  out += ",\"x\":";
  out += text::json_number(x);
  out += ",\"y\":";
  out += text::json_number(y);
  out += '}';
  return out;
}

std::vector<CdpCommand> click_commands(std::string_view button, double x, double y,
                                       std::uint32_t click_count, std::optional<std::uint32_t> modifiers) {
  std::vector<CdpCommand> out;
  // One pair carries the count as given: a count of 2 sends a single press and release with
  // clickCount 2, unlike click_at_plan, which sends a pair for each count.
  out.push_back(mouse_button_command("mousePressed", x, y, button, click_count, modifiers));
  out.push_back(mouse_button_command("mouseReleased", x, y, button, click_count, modifiers));
  return out;
}

std::vector<MousePoint> stepped_move_points(double x, double y, std::uint32_t steps) {
  // Zero steps would otherwise reserve nothing yet still produce the end point; from here on the
  // count equals the number of points.
  steps = std::max<std::uint32_t>(steps, 1);
  std::vector<MousePoint> points;
  points.reserve(steps);
  // For (100, 40) in 4 steps the loop gives (25, 10), (50, 20) and (75, 30). The end point is
  // added after it, uncalculated, so rounding cannot shift the target.
  for (std::uint32_t i = 1; i < steps; ++i) {
    const double f = static_cast<double>(i);
    const double n = static_cast<double>(steps);
    points.push_back({x * f / n, y * f / n});
  }
  points.push_back({x, y});
  return points;
}

bool pointer_at_target(const std::optional<MousePoint>& recorded, double x, double y,
                       std::uint32_t steps) {
  // A move in several steps is made even if the pointer is already there, and an unknown position
  // counts as elsewhere.
  if (steps > 1 || !recorded) return false;
  // The bound is exclusive: for x = 100 a recorded 100.4 matches and 100.5 does not. NaN never
  // matches, so the move is then sent.
  return std::abs(recorded->x - x) < 0.5 && std::abs(recorded->y - y) < 0.5;
}

CdpClickPlan click_at_plan(double x, double y, const CdpClickSettings& settings,
                           const std::optional<MousePoint>& recorded) {
  const std::uint32_t steps = std::max<std::uint32_t>(settings.steps, 1);
  const bool at_target = pointer_at_target(recorded, x, y, steps);
  CdpClickPlan plan;
  // Independent of at_target: a quick plan holds one move or none.
  plan.quick = settings.click_count == 1 && settings.delay_ms == 0 && steps == 1;
  plan.delay_ms = settings.delay_ms;
  if (!at_target) {
    for (const MousePoint& p : stepped_move_points(x, y, steps))
      plan.moves.push_back(mouse_moved_command(p.x, p.y, settings.modifiers));
  }
  // The count rises with each pair, so a double click is press 1, release 1, press 2, release 2. A
  // click_count of 0 leaves only the moves.
  for (std::uint32_t n = 1; n <= settings.click_count; ++n) {
    plan.clicks.push_back(
        {mouse_button_command("mousePressed", x, y, settings.button, n, settings.modifiers),
         mouse_button_command("mouseReleased", x, y, settings.button, n, settings.modifiers)});
  }
  return plan;
}

}  // namespace kestrune
