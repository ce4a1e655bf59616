// What the core page's mouse, keyboard and init scripts send, and the mouse
// position they keep, over an in-process peer that records every command.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "page/keyboard.hpp"
#include "page/mouse.hpp"
#include "page/page.hpp"
#include "support/core_page.hpp"
#include "support/recording_cdp.hpp"
#include "support/recording_page.hpp"
#include "support/run_task.hpp"

namespace {

using namespace kestrune;
using nlohmann::json;
using test_support::run;

// Answers every command with success. Registering a script also returns the identifier "7", which
// the dispose test expects to see sent back.
json ok(const json& command) {
  if (command["method"] == "Page.addScriptToEvaluateOnNewDocument") return {{"result", {{"identifier", "7"}}}};
  return {{"result", json::object()}};
}

// No browser is involved: commands go to the peer, which answers through its handler. The tests
// declare the peer before the page, so it is destroyed after it.
Page make_page(const test_support::RecordingCdp& peer) {
  return test_support::core_page(test_support::recording_page(peer));
}

// The braces build a two-element array of method name and parameter object, the shape that calls()
// is compared with.
json mouse(const char* type, double x, double y, int count) {
  return {"Input.dispatchMouseEvent", {{"type", type}, {"x", x}, {"y", y}, {"button", "left"}, {"clickCount", count}}};
}
// A move carries neither button nor clickCount, and since whole objects are compared, an extra
// field would fail the test.
json moved(double x, double y) { return {"Input.dispatchMouseEvent", {{"type", "mouseMoved"}, {"x", x}, {"y", y}}}; }

// A pair can be compared and printed by the test macros directly.
std::pair<double, double> position(const Page& page) {
  const auto p = page.mouse_position();
  return {p.x, p.y};
}

TEST(PageActionsProtocol, ComposedClicksCountTheirPresses) {
  test_support::RecordingCdp peer(ok);
  const Page page = make_page(peer);
  const Mouse m(page);
  // One move is followed by three press and release pairs whose clickCount rises 1, 2, 3. With no
  // button given, "left" is sent.
  ASSERT_TRUE(run(m.click(1, 2, std::nullopt, 3u, 0u)));
  ASSERT_TRUE(run(m.click(3, 4, std::nullopt, 0u, 0u)));  // only the move
  ASSERT_TRUE(run(m.dblclick(5, 6)));
  // The three calls account for 7, 1 and 5 commands, and the exact list also rules out extra moves
  // between the presses.
  EXPECT_EQ(peer.calls(), (std::vector<json>{moved(1, 2), mouse("mousePressed", 1, 2, 1), mouse("mouseReleased", 1, 2, 1),
                                           mouse("mousePressed", 1, 2, 2), mouse("mouseReleased", 1, 2, 2),
                                           mouse("mousePressed", 1, 2, 3), mouse("mouseReleased", 1, 2, 3),
                                           moved(3, 4), moved(5, 6), mouse("mousePressed", 5, 6, 1),
                                           mouse("mouseReleased", 5, 6, 1), mouse("mousePressed", 5, 6, 2),
                                           mouse("mouseReleased", 5, 6, 2)}));
  EXPECT_EQ(position(page), (std::pair<double, double>{5, 6}));
}

TEST(PageActionsProtocol, FailedPointerOperationsKeepThePosition) {
  // Every command at x = 99 is refused.
  test_support::RecordingCdp peer([](const json& command) -> json {
    // The default of 0.0 lets commands without an x through.
    if (command["params"].value("x", 0.0) == 99) return {{"error", {{"code", -32000}, {"message", "refused"}}}};
    return {{"result", json::object()}};
  });
  const Page page = make_page(peer);
  const Mouse m(page);
  EXPECT_EQ(position(page), (std::pair<double, double>{0, 0}));
  // Sets a position other than the initial (0, 0), so that a reset to the start would be noticed
  // below.
  ASSERT_TRUE(run(m.move_to(10, 20)));
  // The unary plus turns each lambda into a plain function pointer, giving the list one common
  // element type. The last entry goes through the page itself instead of Mouse.
  for (auto* op : {+[](const Mouse& m) { return m.move_to(99, 1); },
                   +[](const Mouse& m) { return m.move_to(99, 1, 3u); },
                   +[](const Mouse& m) { return m.click(99, 1); },
                   +[](const Mouse& m) { return m.click(99, 1, std::nullopt, 2u, 0u); },
                   +[](const Mouse& m) { return m.page().mouse_down("left", 99, 1); }}) {
    auto r = run(op(m));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "protocol error (CDP): refused");
    EXPECT_EQ(position(page), (std::pair<double, double>{10, 20}));
  }
  // The next press goes to the last good position.
  const auto before = peer.commands().size();
  // down takes no coordinates, so the kept position is the only source for them. The count check
  // below shows that no move is sent first.
  ASSERT_TRUE(run(m.down(std::string("right"))));
  ASSERT_EQ(peer.commands().size(), before + 1);
  // The integers 10 and 20 compare equal to the doubles that were sent, because the JSON library
  // compares numbers by value.
  EXPECT_EQ(peer.commands().back()["params"],
            (json{{"type", "mousePressed"}, {"x", 10}, {"y", 20}, {"button", "right"}, {"clickCount", 1}}));
}

TEST(PageActionsProtocol, KeyboardPressesAndTypes) {
  test_support::RecordingCdp peer(ok);
  const Page page = make_page(peer);
  const Keyboard k(page);
  // Rebuilds the list from every command recorded so far, as "type:key"; a missing field becomes
  // an empty string.
  auto keys = [&] {
    std::vector<std::string> out;
    for (const auto& c : peer.commands()) out.push_back(c["params"].value("type", "") + ":" + c["params"].value("key", ""));
    return out;
  };
  using Keys = std::vector<std::string>;
  struct Row {
    // Holds the operation uncalled, so its commands are sent within its own turn of the loop.
    std::function<rt::Task<Result<void>>()> op;
    Keys expected;
  };
  // A lone "+" is a key, while in "Shift+B" it separates the modifier, which goes down first and
  // comes up last. "{Enter}" becomes one key press when the last argument is true, and an empty
  // text succeeds without sending anything.
  const std::vector<Row> rows = {
      {[&] { return k.press("a", 0u); }, {"keyDown:a", "keyUp:a"}},
      {[&] { return k.press("+", 5u); }, {"keyDown:+", "keyUp:+"}},
      {[&] { return k.press("Shift+B", 100u); }, {"rawKeyDown:Shift", "keyDown:B", "keyUp:B", "keyUp:Shift"}},
      {[&] { return k.type_text("1+", 1u); }, {"keyDown:1", "keyUp:1", "keyDown:+", "keyUp:+"}},
      {[&] { return k.type_text("x{Enter}", std::nullopt, true); },
       {"keyDown:x", "keyUp:x", "keyDown:Enter", "keyUp:Enter"}},
      {[&] { return k.type_text(""); }, {}},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    // The peer keeps recording across rows, so only what lies beyond this mark belongs to the
    // current one.
    const auto before = keys().size();
    ASSERT_TRUE(run(rows[i].op()));
    const auto all = keys();
    EXPECT_EQ(Keys(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), rows[i].expected);
  }
}

TEST(PageActionsProtocol, InitScriptsRegisterAndDisposeOnce) {
  test_support::RecordingCdp peer(ok);
  const Page page = make_page(peer);
  auto script = run(page.add_init_script({InitScriptSource::Function{"a => a"}}, json{{"k", 1}}));
  ASSERT_TRUE(script) << script.error().text();
  ASSERT_TRUE(run(script->dispose()));
  // The second dispose succeeds too but sends nothing, as the single removal in the list below
  // shows.
  ASSERT_TRUE(run(script->dispose()));
  // A text with an argument registers nothing.
  auto refused = run(page.add_init_script({InitScriptSource::Text{"1"}}, json(nullptr)));
  ASSERT_FALSE(refused);
  // A JSON null still counts as a given argument, so the text is refused.
  EXPECT_EQ(refused.error().text(), "invalid argument \"arg\": Cannot evaluate a string with arguments");
  // The function's text is wrapped in parentheses and called with the serialized argument. The
  // removal uses the identifier the peer handed out.
  EXPECT_EQ(peer.calls(), (std::vector<json>{{"Page.addScriptToEvaluateOnNewDocument", {{"source", "(a => a)({\"k\":1})"}}},
                                           {"Page.removeScriptToEvaluateOnNewDocument", {{"identifier", "7"}}}}));
}

}  // namespace
