// Mouse and keyboard input on WebKit pages: the events the peer receives.
#include <gtest/gtest.h>

#include "backend/dispatch/dispatch.hpp"
#include "backend/webkit/input.hpp"
#include "backend/webkit/webkit_peer_harness.hpp"
#include "support/test_file_scope.hpp"

namespace KESTRUNE_TEST_FILE {

using namespace kestrune;
using nlohmann::json;
using test_support::run;
using webkit_test::any;
using webkit_test::PeerBrowser;

// "type button buttons clickCount modifiers" of each mouse event, in order.
std::vector<std::string> mouse_events(const webkit_test::Peer& peer) {
  std::vector<std::string> out;
  for (const auto& p : peer.sent("Input.dispatchMouseEvent")) {
    // An event without clickCount prints -1, which keeps a missing field apart from a real 0. A
    // plain move therefore reads "move none 0 -1 0".
    out.push_back(fmt::format("{} {} {} {} {}", p["type"].get<std::string>(), p["button"].get<std::string>(),
                              p["buttons"].get<int>(), p.contains("clickCount") ? p["clickCount"].get<int>() : -1,
                              p["modifiers"].get<int>()));
  }
  return out;
}

// Every case gets its own browser, so the peer's log holds that click's events and no others. With
// steps at 1 the click opens with a single move, then sends one down and one up per click.
TEST(WebKitInput, ClickTable) {
  struct Case {
    MouseButton button;
    uint32_t count;
    std::vector<Modifier> modifiers;
    std::vector<std::string> events;
  };
  // The third column is the mask of buttons held once the event has happened: 1 left, 2 right, 4
  // middle on a down, and 0 on the up. A count of 0 still clicks once. In a double click the
  // second pair carries clickCount 2 rather than another 1. Modifiers are on the opening move as
  // well as on the button events, and ControlOrMeta arrives here as 2.
  const Case cases[] = {
      {MouseButton::Left, 0, {}, {"move none 0 -1 0", "down left 1 1 0", "up left 0 1 0"}},
      {MouseButton::Left, 1, {}, {"move none 0 -1 0", "down left 1 1 0", "up left 0 1 0"}},
      {MouseButton::Left, 2, {}, {"move none 0 -1 0", "down left 1 1 0", "up left 0 1 0", "down left 1 2 0", "up left 0 2 0"}},
      {MouseButton::Right, 1, {Modifier::Shift}, {"move none 0 -1 1", "down right 2 1 1", "up right 0 1 1"}},
      {MouseButton::Middle, 1, {Modifier::ControlOrMeta}, {"move none 0 -1 2", "down middle 4 1 2", "up middle 0 1 2"}},
  };
  for (const auto& c : cases) {
    PeerBrowser b;
    auto page = any(b.new_page());
    ActionClick click{.button = c.button, .click_count = c.count, .delay_ms = 0, .steps = 1, .modifiers = c.modifiers};
    ASSERT_TRUE(run(page.action_click(10, 20, click)));
    EXPECT_EQ(mouse_events(b.peer), c.events) << c.count;
  }
}

// Two clicks at 150 ms each must take at least 300 ms in total. That sum alone would also pass
// with the pauses in the wrong places, so the test goes on to check the gap between neighbouring
// events.
TEST(WebKitInput, TheDelayFallsBetweenEachDownAndItsUp) {
  PeerBrowser b;
  auto page = any(b.new_page());
  const auto start = std::chrono::steady_clock::now();
  ActionClick click{.button = MouseButton::Left, .click_count = 2, .delay_ms = 150, .steps = 1, .modifiers = {}};
  ASSERT_TRUE(run(page.action_click(1, 2, click)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  // The moment each event reached the peer: the pauses lie only between a down and its up.
  std::vector<double> at;
  for (const auto& e : b.peer.commands("Input.dispatchMouseEvent")) at.push_back(e["at"].get<double>());
  // The five entries are move, down, up, down, up. Gaps 1 to 2 and 3 to 4 are the held button and
  // need nearly the full 150 ms, with 10 ms of slack for timing. The other two gaps must stay
  // below 100 ms, which a misplaced delay would exceed.
  ASSERT_EQ(at.size(), 5u);
  EXPECT_LT(at[1] - at[0], 100);
  EXPECT_GE(at[2] - at[1], 140);
  EXPECT_LT(at[3] - at[2], 100);
  EXPECT_GE(at[4] - at[3], 140);
}

TEST(WebKitInput, KeyTable) {
  struct Case {
    std::string key;
    uint32_t modifiers;
    json down;  // the keyDown's parameters
  };
  // Text goes with a key that produces a character, and Control takes it away: "a" with modifiers
  // 2 has an editing command instead of text. "a" and "A" share code KeyA and key code 65 and
  // differ only in key and text. "Return" is reported under the key name "Enter", and it carries
  // both text and a command. A modifier key pressed alone has neither.
  const Case cases[] = {
      {"a", 0, {{"key", "a"}, {"code", "KeyA"}, {"windowsVirtualKeyCode", 65}, {"text", "a"}, {"unmodifiedText", "a"}}},
      {"A", 1, {{"key", "A"}, {"code", "KeyA"}, {"windowsVirtualKeyCode", 65}, {"text", "A"}, {"unmodifiedText", "A"}}},
      {"a", 2, {{"key", "a"}, {"code", "KeyA"}, {"windowsVirtualKeyCode", 65}, {"macCommands", {"moveToBeginningOfParagraph:"}}}},
      {"o", 2, {{"key", "o"}, {"code", "KeyO"}, {"windowsVirtualKeyCode", 79},
                {"macCommands", {"insertNewlineIgnoringFieldEditor:", "moveBackward:"}}}},
      {"Return", 0, {{"key", "Enter"}, {"code", "Enter"}, {"windowsVirtualKeyCode", 13}, {"text", "\r"},
                     {"unmodifiedText", "\r"}, {"macCommands", {"insertNewline:"}}}},
      {" ", 0, {{"key", " "}, {"code", "Space"}, {"windowsVirtualKeyCode", 32}, {"text", " "}, {"unmodifiedText", " "}}},
      {"Backspace", 0, {{"key", "Backspace"}, {"code", "Backspace"}, {"windowsVirtualKeyCode", 8}, {"macCommands", {"deleteBackward:"}}}},
      {"F5", 0, {{"key", "F5"}, {"code", "F5"}, {"windowsVirtualKeyCode", 116}, {"macCommands", {"complete:"}}}},
      {"Control", 2, {{"key", "Control"}, {"code", "ControlLeft"}, {"windowsVirtualKeyCode", 17}}},
      {"7", 0, {{"key", "7"}, {"code", "Digit7"}, {"windowsVirtualKeyCode", 55}, {"text", "7"}, {"unmodifiedText", "7"}}},
  };
  for (const auto& c : cases) {
    // The table leaves out the two fields that follow from the loop. The comparison is on the
    // whole object, so a field too many fails just as a missing one does.
    json down = c.down;
    down["type"] = "keyDown";
    down["modifiers"] = c.modifiers;
    EXPECT_EQ(webkit_key_event_params("keyDown", c.key, c.modifiers), down) << c.key << " " << c.modifiers;
    // A release must not repeat the text or the editing commands, whatever the press of the same
    // key carried.
    json up = webkit_key_event_params("keyUp", c.key, c.modifiers);
    EXPECT_FALSE(up.contains("text") || up.contains("unmodifiedText") || up.contains("macCommands")) << up;
  }
  // Modifier names come in a fixed order with the key code last: 3 is 1 | 2, giving Shift and then
  // Control. The bit 16 in the next call adds nothing to the name.
  EXPECT_EQ(mac_shortcut_name(3, "KeyA"), "Shift+Control+KeyA");
  EXPECT_EQ(mac_shortcut_name(16 | 8, "KeyZ"), "Meta+KeyZ");
  // A shortcut with no editing command gives an empty result, and for such keys the table above
  // expects no macCommands field at all.
  EXPECT_FALSE(mac_editing_commands("Shift+KeyA"));
}

TEST(WebKitInput, KeysAndOtherInputReachTheCurrentTarget) {
  PeerBrowser b;
  auto wk = b.new_page();
  auto page = any(wk);
  ASSERT_TRUE(run(page.press_key("Control+a")));
  ASSERT_TRUE(run(page.key_down("Shift")));
  ASSERT_TRUE(run(page.key_up("Shift")));
  std::vector<std::string> keys;
  for (const auto& p : b.peer.sent("Input.dispatchKeyEvent"))
    keys.push_back(fmt::format("{} {} {}", p["type"].get<std::string>(), p["key"].get<std::string>(), p["modifiers"].get<int>()));
  // In a chord the modifier's own keyDown already carries its bit, and its keyUp no longer does,
  // so Control goes 2 and then 0. The separate key_down and key_up calls for Shift send 0 both
  // times.
  EXPECT_EQ(keys, (std::vector<std::string>{"keyDown Control 2", "keyDown a 2", "keyUp a 2", "keyUp Control 0",
                                            "keyDown Shift 0", "keyUp Shift 0"}));
  // The wheel goes on when the scrolling state cannot be brought up to date.
  b.peer.fail("Page.updateScrollingState");
  ASSERT_TRUE(run(page.mouse_wheel(7, 8, 0, 120)));
  // Comparing with a one-element list also proves that exactly one wheel event was sent despite
  // the refused command before it.
  EXPECT_EQ(b.peer.sent("Input.dispatchWheelEvent"),
            (std::vector<json>{{{"x", 7.0}, {"y", 8.0}, {"deltaX", 0.0}, {"deltaY", 120.0}, {"modifiers", 0}}}));
  ASSERT_TRUE(run(page.insert_text("héllo")));
  EXPECT_EQ(b.peer.sent("Page.insertText"), (std::vector<json>{{{"text", "héllo"}}}));
  ASSERT_TRUE(run(page.tap(3, 4, {Modifier::Alt})));
  EXPECT_EQ(b.peer.sent("Input.dispatchTapEvent"), (std::vector<json>{{{"x", 3.0}, {"y", 4.0}, {"modifiers", 4}}}));
  // After a commit to another process's target the input goes there.
  ASSERT_TRUE(run(page.goto_url("http://crossprocess.peer.test/", std::nullopt, WaitUntil::Load, 10000)));
  ASSERT_TRUE(run(page.click_at(5, 6, "right", 1)));
  // No mouse event was sent earlier in this test, since keys, wheel, text and tap use other
  // commands. The three entries are thus this click's move, down and up, and index 1 is the press.
  const auto mouse = b.peer.commands("Input.dispatchMouseEvent");
  ASSERT_EQ(mouse.size(), 3u);
  // The id is read from wk after the navigation, so it names the target the page has now, not the
  // one it started with.
  EXPECT_EQ(mouse[1]["target"], wk.target_id());
  EXPECT_EQ(mouse[1]["command"]["params"]["button"], "right");
}

// Stepped moves: one move per step (at least one) along the line, the last
// at the target; a failing step ends the move there.
TEST(WebKitInput, SteppedMovesGoAlongTheLine) {
  struct Case {
    uint32_t steps;
    std::vector<std::pair<double, double>> points;
  };
  // The starting point is not sent. From (10, 20) to (30, 40) in 4 steps each move adds 20 / 4 = 5
  // to both coordinates, so the first is (15, 25). Zero steps count as one and go straight to the
  // end.
  const Case cases[] = {
      {0, {{30, 40}}},
      {1, {{30, 40}}},
      {4, {{15, 25}, {20, 30}, {25, 35}, {30, 40}}},
  };
  for (const auto& c : cases) {
    PeerBrowser b;
    auto page = any(b.new_page());
    ASSERT_TRUE(run(page.pointer_move_smooth(MovePoint{10, 20}, MovePoint{30, 40}, c.steps))) << c.steps;
    std::vector<std::pair<double, double>> points;
    for (const auto& p : b.peer.sent("Input.dispatchMouseEvent")) {
      // x and y are copied from the event itself, so this line checks only the other fields,
      // including that a move has no clickCount. The coordinates are compared as a list below.
      EXPECT_EQ(p, (json{{"type", "move"}, {"button", "none"}, {"buttons", 0}, {"x", p["x"]}, {"y", p["y"]}, {"modifiers", 0}}));
      points.emplace_back(p["x"].get<double>(), p["y"].get<double>());
    }
    EXPECT_EQ(points, c.points) << c.steps;
  }
  PeerBrowser b;
  auto page = any(b.new_page());
  // The refusal is set once the page exists, so it hits the first step. Of the four moves asked
  // for, only that one may show up in the log.
  b.peer.fail("Input.dispatchMouseEvent");
  auto failed = run(page.pointer_move_smooth(MovePoint{0, 0}, MovePoint{8, 8}, 4));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "backend error: webkit: protocol error: Input.dispatchMouseEvent failed");
  EXPECT_EQ(b.peer.sent("Input.dispatchMouseEvent").size(), 1u);
}

// A press or release of a button of another name is the left button's.
TEST(WebKitInput, PressesAndReleasesByButtonName) {
  PeerBrowser b;
  auto page = any(b.new_page());
  // "back" stands for a name that is none of the three known ones. Its press and release are the
  // last two expected entries, the same as those of "left".
  for (const char* button : {"left", "right", "middle", "back"}) {
    ASSERT_TRUE(run(page.pointer_button(PointerButtonEvent::Press, button, 2.5, -2.5, 1)));
    ASSERT_TRUE(run(page.pointer_button(PointerButtonEvent::Release, button, 2.5, -2.5, 1)));
  }
  EXPECT_EQ(mouse_events(b.peer), (std::vector<std::string>{"down left 1 1 0", "up left 0 1 0", "down right 2 1 0",
                                                            "up right 0 1 0", "down middle 4 1 0", "up middle 0 1 0",
                                                            "down left 1 1 0", "up left 0 1 0"}));
  // Fractional and negative coordinates must reach the peer unchanged, neither rounded nor clamped
  // to zero.
  EXPECT_EQ(b.peer.sent("Input.dispatchMouseEvent").back()["x"], 2.5);
  EXPECT_EQ(b.peer.sent("Input.dispatchMouseEvent").back()["y"], -2.5);
}

}  // namespace KESTRUNE_TEST_FILE
