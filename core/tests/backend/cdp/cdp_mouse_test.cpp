/*
 * Checks the mouse commands and the plans that arrange them into moves and clicks. A plan holds
 * its moves apart from its press and release pairs, and marks as quick a single click without a
 * delay. The pointer's last recorded position decides whether a one-step move can be left out.
 * Coordinates and modifiers are compared as JSON, so an omitted field differs from one set to 0.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/cdp/mouse.hpp"
#include "util/json.hpp"
#include "support/test_file_scope.hpp"

namespace KESTRUNE_TEST_FILE {

using namespace kestrune;
using nlohmann::json;

namespace {

json params_of(const std::vector<CdpCommand>& commands) {
  json out = json::array();
  for (const auto& c : commands) {
    EXPECT_EQ(c.method, "Input.dispatchMouseEvent");
    out.push_back(c.params);
  }
  return out;
}

// Every command of a plan in sending order.
json plan_params(const CdpClickPlan& plan) {
  // Moves come first because the pointer must be at the target before the button goes down.
  std::vector<CdpCommand> all = plan.moves;
  for (const auto& c : plan.clicks) {
    all.push_back(c.press);
    all.push_back(c.release);
  }
  return params_of(all);
}

}  // namespace

// A modifiers value of 0 is left out here, whereas the plans below write it out. The click count
// is passed on as given, even 0.
TEST(CdpMouse, PlainClickHasNoModifiers) {
  EXPECT_EQ(params_of(click_commands("middle", 1.5, 2, 0)), json::parse(R"([
      {"type":"mousePressed","x":1.5,"y":2.0,"button":"middle","clickCount":0},
      {"type":"mouseReleased","x":1.5,"y":2.0,"button":"middle","clickCount":0}])"));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // JSON has no NaN or infinity, so such coordinates become null.
  EXPECT_EQ(mouse_moved_command(nan, std::numeric_limits<double>::infinity(), 4).params,
            json::parse(R"({"type":"mouseMoved","x":null,"y":null,"modifiers":4})"));
}

TEST(CdpMouse, ButtonParamsTextIsTheCommandsText) {
  // The text sent without building the command is the built command's text.
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string_view type;
    double x, y;
    std::string_view button;
    std::uint32_t count;
  };
  // Values where two ways of writing JSON could easily differ: negative zero, non-finite numbers,
  // the largest 32-bit count, very large and very small exponents, and a button name with a quote,
  // a backslash and a byte that is not UTF-8.
  const std::vector<Case> cases{{"mousePressed", 100, 100, "left", 1},
                                {"mouseReleased", 12.25, -0.0, "right", 0},
                                {"mousePressed", std::numeric_limits<double>::quiet_NaN(), -inf, "middle", 4294967295u},
                                {"mouseReleased", 1e21, 1e-7, "le\"ft\\\xff", 2}};
  for (const auto& c : cases) {
    EXPECT_EQ(mouse_button_params_text(c.type, c.x, c.y, c.button, c.count),
              kestrune::json::write(mouse_button_command(c.type, c.x, c.y, c.button, c.count, std::nullopt).params))
        << c.type << " " << c.button;
  }
}

// The pointer counts as there when both axes are less than half a pixel off: 10.49 is 0.49 away
// and passes, 10.5 is exactly 0.5 away and does not. More than one step, or no recorded point,
// always calls for a move.
TEST(CdpMouse, PointerAtTarget) {
  const MousePoint at{10, 20};
  EXPECT_TRUE(pointer_at_target(at, 10.49, 19.51, 1));
  EXPECT_FALSE(pointer_at_target(at, 10.5, 20, 1));
  EXPECT_FALSE(pointer_at_target(at, 10, 19.5, 1));
  EXPECT_FALSE(pointer_at_target(at, 10, 20, 2));
  EXPECT_FALSE(pointer_at_target(std::nullopt, 10, 20, 1));
}

TEST(CdpMouse, SteppedMovesFromTheOrigin) {
  // Point i of n is the target times i / n, starting from (0, 0), so the first of three steps to
  // (30, 60) is (10, 20).
  EXPECT_EQ(stepped_move_points(30, 60, 3),
            (std::vector<MousePoint>{{10, 20}, {20, 40}, {30, 60}}));
  // Zero steps are treated as one, so the target itself is still reached.
  EXPECT_EQ(stepped_move_points(7, 9, 0), (std::vector<MousePoint>{{7, 9}}));
  // The recorded point plays no part when there are several steps.
  const auto plan = click_at_plan(30, 60, {.click_count = 0, .steps = 3}, MousePoint{30, 60});
  EXPECT_FALSE(plan.quick);
  // A click count of 0 gives a plan that only moves.
  EXPECT_EQ(plan_params(plan), json::parse(R"([
      {"type":"mouseMoved","x":10.0,"y":20.0,"modifiers":0},
      {"type":"mouseMoved","x":20.0,"y":40.0,"modifiers":0},
      {"type":"mouseMoved","x":30.0,"y":60.0,"modifiers":0}])"));
}

TEST(CdpMouse, ClickPlans) {
  const auto quick = click_at_plan(5, 6, {.button = "right", .modifiers = 8}, std::nullopt);
  EXPECT_TRUE(quick.quick);
  EXPECT_EQ(plan_params(quick), json::parse(R"([
      {"type":"mouseMoved","x":5.0,"y":6.0,"modifiers":8},
      {"type":"mousePressed","x":5.0,"y":6.0,"button":"right","clickCount":1,"modifiers":8},
      {"type":"mouseReleased","x":5.0,"y":6.0,"button":"right","clickCount":1,"modifiers":8}])"));

  // Second quick click at the same point: no move.
  const auto again = click_at_plan(5, 6, {}, MousePoint{5.2, 6.3});
  // The offsets of 0.2 and 0.3 are within half a pixel, so the click goes to (5, 6) without a
  // move.
  EXPECT_TRUE(again.quick);
  EXPECT_TRUE(again.moves.empty());
  EXPECT_EQ(again.clicks.size(), 1u);

  const auto dbl = click_at_plan(5, 6, {.click_count = 2}, MousePoint{5, 6});
  EXPECT_FALSE(dbl.quick);
  // A double click is two full pairs whose click count rises from 1 to 2, which is how the page
  // tells it from two single clicks.
  EXPECT_EQ(plan_params(dbl), json::parse(R"([
      {"type":"mousePressed","x":5.0,"y":6.0,"button":"left","clickCount":1,"modifiers":0},
      {"type":"mouseReleased","x":5.0,"y":6.0,"button":"left","clickCount":1,"modifiers":0},
      {"type":"mousePressed","x":5.0,"y":6.0,"button":"left","clickCount":2,"modifiers":0},
      {"type":"mouseReleased","x":5.0,"y":6.0,"button":"left","clickCount":2,"modifiers":0}])"));

  // The delay is kept as a number beside the commands, so it rules out a quick plan but adds no
  // command.
  const auto delayed = click_at_plan(5, 6, {.delay_ms = 100}, std::nullopt);
  EXPECT_FALSE(delayed.quick);
  EXPECT_EQ(delayed.delay_ms, 100u);
  EXPECT_EQ(delayed.moves.size(), 1u);
  EXPECT_EQ(delayed.clicks.size(), 1u);
}

}  // namespace KESTRUNE_TEST_FILE
