// Pointer and keyboard input and file inputs of the backend-neutral page: the
// commands sent (in-process recording peer) and what a Chromium page sees
// (event logs kept by the page).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "backend/dispatch/dispatch.hpp"
#include "util/process.hpp"
#include "support/chromium.hpp"
#include "support/chromium_pages.hpp"
#include "support/live_page.hpp"
#include "support/loopback_server.hpp"
#include "support/recording_cdp.hpp"
#include "support/recording_page.hpp"
#include "support/run_task.hpp"
#include "support/test_file_scope.hpp"

namespace KESTRUNE_TEST_FILE {

namespace {

using namespace kestrune;
using nlohmann::json;
using test_support::run;


json error_reply(std::string message) { return {{"error", {{"code", -32000}, {"message", std::move(message)}}}}; }

std::optional<MousePoint> mouse_position(const AnyPage& page) {
  std::lock_guard lk(page.cdp()->mouse_position->mutex);
  return page.cdp()->mouse_position->point;
}

TEST(DispatchMouse, DragPathClickCoordinatesAndRecordedPosition) {
  bool fail_release = false;
  bool fail_frame = false;
  test_support::RecordingCdp peer([&](const json& c) -> json {
    if (fail_release && c["params"].value("type", "") == "mouseReleased") return error_reply("no");
    if (fail_frame && c["method"] == "Runtime.evaluate") return error_reply("Cannot find default execution context");
    return {{"result", json::object()}};
  });
  const AnyPage page = test_support::recording_page(peer);

  ASSERT_TRUE(run(page.drag_and_drop(0, 0, 100, 0, 4)));
  auto cmds = peer.commands();
  ASSERT_EQ(cmds.size(), 7u);
  EXPECT_EQ(cmds[0]["params"], (json{{"type", "mousePressed"}, {"x", 0.0}, {"y", 0.0}, {"button", "left"}, {"clickCount", 1}}));
  const double eased[] = {15.625, 50, 84.375, 100};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(cmds[1 + i]["method"], "Input.dispatchMouseEvent");
    EXPECT_EQ(cmds[1 + i]["params"], (json{{"type", "mouseMoved"}, {"x", eased[i]}, {"y", 0.0}, {"button", "left"}}));
  }
  // The page draws a frame before the release, so a drag the moves started is under way.
  EXPECT_EQ(cmds[5]["method"], "Runtime.evaluate");
  EXPECT_NE(cmds[5]["params"]["expression"].get<std::string>().find("requestAnimationFrame"), std::string::npos);
  EXPECT_EQ(cmds[5]["params"]["awaitPromise"], true);
  EXPECT_EQ(cmds[6]["params"],
            (json{{"type", "mouseReleased"}, {"x", 100.0}, {"y", 0.0}, {"button", "left"}, {"clickCount", 1}}));
  EXPECT_EQ(mouse_position(page), (MousePoint{100, 0}));

  // Steps 0 and 1 alike: one move, straight to the target.
  for (uint32_t steps : {0u, 1u}) {
    const auto before = peer.commands().size();
    ASSERT_TRUE(run(page.drag_and_drop(1, 2, 0.3, 7, steps)));
    auto all = peer.commands();
    ASSERT_EQ(all.size() - before, 4u);
    EXPECT_EQ(all[before + 1]["params"]["x"], 0.3);
    EXPECT_EQ(all[before + 1]["params"]["y"], 7.0);
  }

  // A page that cannot draw the frame (between documents) still gets its release.
  fail_frame = true;
  const auto before_frame = peer.commands().size();
  ASSERT_TRUE(run(page.drag_and_drop(0, 0, 5, 5, 1)));
  EXPECT_EQ(peer.commands().size() - before_frame, 4u);
  EXPECT_EQ(peer.commands().back()["params"]["type"], "mouseReleased");
  fail_frame = false;

  // Fractions as given, non-finite values as null; a failed release keeps the
  // recorded position.
  auto before = peer.commands().size();
  ASSERT_TRUE(run(page.click_at(10.5, std::nan(""), "back", 0)));
  auto all = peer.commands();
  ASSERT_EQ(all.size() - before, 2u);
  EXPECT_EQ(all[before]["params"],
            (json{{"type", "mousePressed"}, {"x", 10.5}, {"y", nullptr}, {"button", "back"}, {"clickCount", 0}}));
  fail_release = true;
  EXPECT_FALSE(run(page.click_at(3, 4, "left", 1)));
  EXPECT_TRUE(mouse_position(page)->x == 10.5);
}

TEST(DispatchKeyboard, EmptyModifierListsSendNothing) {
  test_support::RecordingCdp peer([](const json&) -> json { return {{"result", json::object()}}; });
  const AnyPage page = test_support::recording_page(peer);
  ASSERT_TRUE(run(page.press_modifiers({})));
  ASSERT_TRUE(run(page.release_modifiers({})));
  EXPECT_TRUE(peer.commands().empty());
}

// ---- Chromium --------------------------------------------------------------------------

constexpr const char* kLogPage = R"(<!doctype html>
<body style="margin:0;height:1500px"><input id="i"><input id="f" type="file" multiple>
<input id="q" data-q='a"b'>
<script>
window.log = [];
for (const t of ['mousedown', 'mouseup', 'click', 'dblclick', 'contextmenu', 'mousemove'])
  document.addEventListener(t, e => log.push({t, b: e.button, bs: e.buttons, d: e.detail, x: e.clientX, y: e.clientY}));
for (const t of ['keydown', 'keyup'])
  document.addEventListener(t, e => log.push({t, k: e.key, c: e.code, m: (e.altKey ? 1 : 0) | (e.ctrlKey ? 2 : 0) | (e.metaKey ? 4 : 0) | (e.shiftKey ? 8 : 0)}));
document.addEventListener('contextmenu', e => e.preventDefault());
</script>)";

// Two boxes on a page where nothing can be selected or dragged natively.
constexpr const char* kDragPage = R"(<!doctype html>
<body style="margin:0;height:600px;user-select:none">
<div id="a" style="position:absolute;left:0;top:50px;width:100px;height:100px"></div>
<div id="b" style="position:absolute;left:80px;top:250px;width:100px;height:100px"></div>
<script>
window.log = [];
for (const t of ['pointerdown', 'pointermove', 'pointerup', 'mouseup', 'selectstart', 'dragstart'])
  document.addEventListener(t, e => log.push([t, e.target.id || e.target.tagName, e.clientX, e.clientY, e.buttons]));
</script>)";

// The drag page's log from the press on, once the release has arrived (or
// after five seconds).
constexpr const char* kDragLogOnceReleased = R"(new Promise(done => {
  const start = Date.now();
  (function check() {
    if (log.some(e => e[0] === 'mouseup') || Date.now() - start > 5000)
      done(log.slice(Math.max(0, log.findIndex(e => e[0] === 'pointerdown'))));
    else setTimeout(check, 20);
  })();
}))";

// The log since the last call, mouse moves left out unless asked for.
json take_log(const test_support::LivePage& p, bool moves = false) {
  json log = p.eval("(() => { const l = log; window.log = []; return l; })()");
  json out = json::array();
  for (auto& e : log) {
    if (!moves && e["t"] == "mousemove") continue;
    out.push_back(e);
  }
  return out;
}

json mouse(const char* t, int b, int bs, int d, int x, int y) {
  return {{"t", t}, {"b", b}, {"bs", bs}, {"d", d}, {"x", x}, {"y", y}};
}

json key(const char* t, const char* k, const char* c, int m) { return {{"t", t}, {"k", k}, {"c", c}, {"m", m}}; }

TEST(DispatchInputChromium, ClicksDragsKeysAndFiles) {
  KESTRUNE_REQUIRE_CHROMIUM();
  // The browser helper keeps its own private TMPDIR; the files live apart.
  auto scratch = TempDir::create("kestrune-files-").value();
  test_support::LoopbackServer server;
  server.route("/", test_support::HttpResponse::text(kLogPage));
  server.route("/drag", test_support::HttpResponse::text(kDragPage));
  test_support::LivePage p(false);
  p.go(server.url("/"));
  const AnyPage& page = p.any_page();

  // Clicks at page coordinates.
  ASSERT_TRUE(run(page.click_at(30, 40, "left", 1)));
  EXPECT_EQ(take_log(p), json::array({mouse("mousedown", 0, 1, 1, 30, 40), mouse("mouseup", 0, 0, 1, 30, 40),
                                      mouse("click", 0, 0, 1, 30, 40)}));
  ASSERT_TRUE(run(page.click_at(50, 60, "right", 1)));
  EXPECT_EQ(take_log(p), json::array({mouse("mousedown", 2, 2, 1, 50, 60), mouse("contextmenu", 2, 2, 0, 50, 60),
                                      mouse("mouseup", 2, 0, 1, 50, 60)}));
  ASSERT_TRUE(run(page.click_at(70, 80, "left", 2)));
  EXPECT_EQ(take_log(p), json::array({mouse("mousedown", 0, 1, 2, 70, 80), mouse("mouseup", 0, 0, 2, 70, 80),
                                      mouse("click", 0, 0, 2, 70, 80), mouse("dblclick", 0, 0, 2, 70, 80)}));

  // Keys into a focused input: single keys, chords, held modifiers.
  p.eval("document.getElementById('i').focus()");
  take_log(p);
  ASSERT_TRUE(run(page.press_key("a")));
  ASSERT_TRUE(run(page.key_down("b")));
  ASSERT_TRUE(run(page.key_up("b")));
  ASSERT_TRUE(run(page.press_key("Shift+c")));
  ASSERT_TRUE(run(page.press_key("Control+d")));
  EXPECT_EQ(take_log(p), json::array({key("keydown", "a", "KeyA", 0), key("keyup", "a", "", 0),
                                      key("keydown", "b", "KeyB", 0), key("keyup", "b", "", 0),
                                      key("keydown", "Shift", "ShiftLeft", 8), key("keydown", "c", "KeyC", 8),
                                      key("keyup", "c", "KeyC", 8), key("keyup", "Shift", "ShiftLeft", 8),
                                      key("keydown", "Control", "ControlLeft", 2), key("keydown", "d", "KeyD", 2),
                                      key("keyup", "d", "KeyD", 2), key("keyup", "Control", "ControlLeft", 2)}));
  // The Control chord types nothing.
  EXPECT_EQ(p.eval("document.getElementById('i').value"), "abc");
  ASSERT_TRUE(run(page.press_modifiers({Modifier::Alt, Modifier::Shift})));
  ASSERT_TRUE(run(page.release_modifiers({Modifier::Alt, Modifier::Shift})));
  json held = take_log(p);
  ASSERT_EQ(held.size(), 4u);
  const char* order[][2] = {{"keydown", "Alt"}, {"keydown", "Shift"}, {"keyup", "Shift"}, {"keyup", "Alt"}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(held[i]["t"], order[i][0]);
    EXPECT_EQ(held[i]["k"], order[i][1]);
  }

  // Files on an input element; an element that is no file input is refused by the browser.
  std::vector<std::string> files;
  for (const char* name : {"one.txt", "two.txt"}) {
    auto path = scratch.path() / name;
    std::ofstream(path) << name;
    files.push_back(path.native());
  }
  auto input = run(page.evaluate_to_element("document.getElementById('f')", std::nullopt));
  ASSERT_TRUE(input) << input.error().text();
  ASSERT_TRUE(run(input->set_input_files(files)));
  EXPECT_EQ(p.eval("[...document.getElementById('f').files].map(f => f.name + ':' + f.size)"),
            json::array({"one.txt:7", "two.txt:7"}));
  auto text_input = run(page.evaluate_to_element("document.getElementById('i')", std::nullopt));
  ASSERT_TRUE(text_input) << text_input.error().text();
  auto refused = run(text_input->set_input_files(files));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<CoreError::Protocol>()) << refused.error().text();

  // A drag between two boxes that neither select text nor drag natively: the
  // page sees the press at the source, every eased point of the path and the
  // release at the target. (A press on selected text or on a draggable element
  // starts the browser's own drag instead, which holds back the later events.)
  p.go(server.url("/drag"));
  ASSERT_TRUE(run(page.drag_and_drop(10, 100, 110, 300, 4)));
  EXPECT_EQ(p.eval(kDragLogOnceReleased), json::parse(R"([
      ["pointerdown", "a", 10, 100, 1],
      ["pointermove", "a", 25.625, 131.25, 1],
      ["pointermove", "BODY", 60, 200, 1],
      ["pointermove", "b", 94.375, 268.75, 1],
      ["pointermove", "b", 110, 300, 1],
      ["pointerup", "b", 110, 300, 0],
      ["mouseup", "b", 110, 300, 0]])"));
  EXPECT_EQ(mouse_position(page), (MousePoint{110, 300}));
}

}  // namespace

}  // namespace KESTRUNE_TEST_FILE
