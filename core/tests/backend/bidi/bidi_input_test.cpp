// Input of Firefox pages: the action lists the operations send, and what a
// page logs of clicks, double clicks, drags, the wheel, modifiers, chords and
// typed text, against headless Firefox and pages served on 127.0.0.1.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/bidi/input.hpp"
#include "backend/dispatch/dispatch.hpp"
#include "support/firefox.hpp"
#include "support/loopback_server.hpp"
#include "support/proc_util.hpp"
#include "support/run_task.hpp"
#include "support/test_file_scope.hpp"

namespace KESTRUNE_TEST_FILE {

using namespace kestrune;
using nlohmann::json;
using test_support::HttpResponse;
using test_support::LoopbackServer;
using test_support::run;

// These four helpers write the expected actions by hand, and each case compares whole JSON values.
// An extra or missing member, or a duration off by one, therefore fails the case.
json move(json x, json y, int duration) { return {{"type", "pointerMove"}, {"x", x}, {"y", y}, {"duration", duration}}; }
json down(int button) { return {{"type", "pointerDown"}, {"button", button}}; }
json up(int button) { return {{"type", "pointerUp"}, {"button", button}}; }
json key(const char* type, const std::string& value) { return {{"type", type}, {"value", value}}; }

// This test needs no browser: the builders are plain functions from arguments to JSON, so their
// output can be checked exactly, including timing and rounding that a page's event log would not
// show.
TEST(BidiInputActions, EachOperationSendsItsActionList) {
  // The expected codes for Shift and Control come from the same lookup the key names go through,
  // so the chord cases check the order and nesting of the keys, not the codes themselves.
  const std::string shift = bidi_key_value("Shift");
  const std::string control = bidi_key_value("Control");
  // Coordinates are rounded with halves going away from zero: 10.5 becomes 11 and -0.5 becomes -1.
  // The drag eases with 3t²-2t³: over 100 pixels in four steps, t = 0.25 gives 15.6, sent as 16,
  // then 50, 84 and 100. Each of its moves lasts 62, which is 250 / 4 cut to a whole number, while
  // a drag with no steps makes one move of 250. The smooth move and the action click advance
  // evenly instead.
  struct Case {
    const char* name;
    json actual;
    json expected;
  } cases[] = {
      {"click count 0 only moves", bidi_click_pointer_actions(10.5, -0.5, 0, 0), json::array({move(11, -1, 0)})},
      {"double right click", bidi_click_pointer_actions(1, 2, bidi_button("right"), 2),
       json::array({move(1, 2, 0), down(2), up(2), down(2), up(2)})},
      {"an unknown button is the left one", bidi_click_pointer_actions(0, 0, bidi_button("back"), 1),
       json::array({move(0, 0, 0), down(0), up(0)})},
      {"drag in four eased steps", bidi_drag_pointer_actions({0, 0}, {100, 0}, 4),
       json::array({move(0, 0, 0), down(0), move(16, 0, 62), move(50, 0, 62), move(84, 0, 62), move(100, 0, 62), up(0)})},
      {"drag in no steps goes straight", bidi_drag_pointer_actions({0, 0}, {10, 10}, 0),
       json::array({move(0, 0, 0), down(0), move(10, 10, 250), up(0)})},
      {"smooth move in three steps", bidi_smooth_move_pointer_actions({0, 0}, {30, 3}, 3),
       json::array({move(0, 0, 0), move(10, 1, 33), move(20, 2, 33), move(30, 3, 33)})},
      {"smooth move in one step", bidi_smooth_move_pointer_actions({0, 0}, {5, 5}, 1),
       json::array({move(0, 0, 0), move(5, 5, 0)})},
      {"action click in three steps with a delay", bidi_action_click_pointer_actions(30, 60, 1, 1, 50, 3),
       json::array({move(10, 20, 33), move(20, 40, 33), move(30, 60, 33), down(1),
                    json{{"type", "pause"}, {"duration", 50}}, up(1)})},
      {"action click count 0", bidi_action_click_pointer_actions(3, 4, 0, 0, 0, 1), json::array({move(3, 4, 0)})},
      {"chord", bidi_chord_key_actions("Control+Shift+a"),
       json::array({key("keyDown", control), key("keyDown", shift), key("keyDown", "a"), key("keyUp", "a"),
                    key("keyUp", shift), key("keyUp", control)})},
      {"plus as the main key", bidi_chord_key_actions("Shift++"),
       json::array({key("keyDown", shift), key("keyDown", "+"), key("keyUp", "+"), key("keyUp", shift)})},
      {"an empty main key is left out", bidi_chord_key_actions("Shift+"),
       json::array({key("keyDown", shift), key("keyUp", shift)})},
      {"the empty key", bidi_chord_key_actions(""), json::array()},
      {"one non-BMP character", bidi_chord_key_actions("\xF0\x9F\x98\x80"),
       json::array({key("keyDown", "\xF0\x9F\x98\x80"), key("keyUp", "\xF0\x9F\x98\x80")})},
      {"wheel at the pointer, rounded", bidi_wheel_source(20.6, 30.2, 10.4, -0.5),
       json{{"type", "wheel"},
            {"id", "wheel"},
            {"actions", json::array({json{{"type", "scroll"},
                                          {"x", 21},
                                          {"y", 30},
                                          {"deltaX", 10},
                                          {"deltaY", -1},
                                          {"duration", 0}}})}}},
  };
  // EXPECT rather than ASSERT, so one wrong list does not hide the results of the cases after it;
  // the name tells which one failed.
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.name;
}

// Every mouse, wheel and key event of the document, as a line of text.
constexpr const char* kLogPage = R"(<!doctype html><body style="margin:0">
<button id=b style="position:absolute;left:10px;top:10px;width:100px;height:40px">b</button>
<div id=src style="position:absolute;left:10px;top:100px;width:50px;height:50px"></div>
<div id=dst style="position:absolute;left:200px;top:100px;width:50px;height:50px"></div>
<input id=t style="position:absolute;left:10px;top:200px;width:200px;height:20px">
<script>
window.log = [];
const mods = e => '[' + (e.altKey ? 'A' : '') + (e.ctrlKey ? 'C' : '') + (e.metaKey ? 'M' : '') + (e.shiftKey ? 'S' : '') + ']';
for (const t of ['mousedown', 'mouseup', 'click', 'dblclick', 'contextmenu', 'auxclick'])
  document.addEventListener(t, e => { if (t === 'contextmenu') e.preventDefault(); log.push(`${t} ${e.button} ${e.target.id} ${mods(e)}` + (t === 'dblclick' ? ` ${e.detail}` : '')); });
document.addEventListener('wheel', e => log.push(`wheel ${Math.sign(e.deltaX)} ${Math.sign(e.deltaY)}`));
document.addEventListener('keydown', e => log.push(`keydown ${e.key} ${mods(e)}`));
document.addEventListener('keyup', e => log.push(`keyup ${e.key}`));
</script></body>)";

class FirefoxInput : public test_support::FirefoxSuite {};

// Whether `expected` appears in `log` in order, other lines between allowed.
bool in_order(const std::vector<std::string>& log, const std::vector<std::string>& expected) {
  // Index of the next expected line still to be found. Each log line can satisfy at most one
  // expectation, so two equal expected clicks need two clicks in the log. With the log down, up,
  // click and the expectation down, click, it goes 0, 1, 1, 2 and the match succeeds. Taking the
  // earliest match is enough for a subsequence, and an empty expectation holds at once.
  std::size_t at = 0;
  for (const auto& line : log)
    if (at < expected.size() && line == expected[at]) ++at;
  return at == expected.size();
}

// A failed evaluation or a value that is not an array gives an empty list instead of an error, so
// a caller that polls simply tries again. The conversion at the end throws if an entry is not a
// string; the page's listeners push only strings.
std::vector<std::string> page_log(const AnyPage& page) {
  auto value = run(page.evaluate("log"));
  if (!value || !value->is_array()) return {};
  return value->get<std::vector<std::string>>();
}

// All cases run in order on one page, so what one leaves behind, such as a held key or a recent
// press, reaches the next. Reordering them or adding a click can turn a single click into part of
// a double one.
TEST_F(FirefoxInput, APageLogsWhatEachOperationDid) {
  LoopbackServer site;
  site.route("/", HttpResponse::text(kLogPage));
  AnyPage p = page(site.url("/"));
  using Act = std::function<Result<void>(const AnyPage&)>;
  struct Case {
    const char* name;
    Act act;
    // Lines that must appear in this order, not the whole log: the double click names only its
    // clicks and the dblclick, and the mousedown and mouseup lines between them are passed over.
    // The wheel line holds signs only, so a delta of 120 is logged as 1.
    std::vector<std::string> expected;
  } cases[] = {
      // Cases that count clicks follow a press elsewhere: presses close in
      // time and place count as one multiple click.
      {"click", [](const AnyPage& p) { return run(p.click_at(60, 30, "left", 1)); },
       {"mousedown 0 b []", "mouseup 0 b []", "click 0 b []"}},
      {"drag", [](const AnyPage& p) { return run(p.drag_and_drop(35, 125, 225, 125, 5)); },
       {"mousedown 0 src []", "mouseup 0 dst []"}},
      {"double click", [](const AnyPage& p) { return run(p.click_at(60, 30, "left", 2)); },
       {"click 0 b []", "click 0 b []", "dblclick 0 b [] 2"}},
      {"right click", [](const AnyPage& p) { return run(p.click_at(60, 30, "right", 1)); },
       {"mousedown 2 b []", "contextmenu 2 b []", "mouseup 2 b []"}},
      {"press and release of the middle button",
       [](const AnyPage& p) -> Result<void> {
         // Press and release are separate commands here, and a failed press returns at once, so
         // the case reports that error rather than whatever the release would say.
         if (auto r = run(p.pointer_button(PointerButtonEvent::Press, "middle", 60, 30, 1)); !r) return r;
         return run(p.pointer_button(PointerButtonEvent::Release, "middle", 60, 30, 1));
       },
       {"mousedown 1 b []", "mouseup 1 b []"}},
      {"drag back", [](const AnyPage& p) { return run(p.drag_and_drop(225, 125, 35, 125, 1)); },
       {"mousedown 0 dst []", "mouseup 0 src []"}},
      {"element action click: steps, two clicks",
       [](const AnyPage& p) -> Result<void> {
         ActionClick click;
         // Two clicks within one action have to reach the page as a real double click, which is
         // why the case also expects a dblclick whose detail is 2, not just two click lines.
         click.click_count = 2;
         click.steps = 3;
         return run(p.action_click(60, 30, click));
       },
       {"click 0 b []", "click 0 b []", "dblclick 0 b [] 2"}},
      {"element action click with Control held",
       [](const AnyPage& p) -> Result<void> {
         if (auto r = run(p.press_modifiers({Modifier::ControlOrMeta})); !r) return r;
         // The outcome is kept instead of returned, so that the modifier is released even when the
         // click failed. The point (10, 110) lies on the left edge of the src box, which covers 10
         // to 60 across and 100 to 150 down.
         auto clicked = run(p.action_click(10, 110, ActionClick{}));
         if (auto r = run(p.release_modifiers({Modifier::ControlOrMeta})); !r) return r;
         return clicked;
       },
       {"keydown Control [C]", "click 0 src [C]", "keyup Control"}},
      {"wheel", [](const AnyPage& p) { return run(p.mouse_wheel(0, 0, 0, 120)); }, {"wheel 0 1"}},
      {"click with modifiers held",
       [](const AnyPage& p) -> Result<void> {
         // The order of this list matters: Shift goes down before Alt, and the expected lines have
         // them come up the other way round. The page writes its flags in a fixed order, A before
         // S, so both held read as [AS] whichever was pressed first.
         std::vector<Modifier> held = {Modifier::Shift, Modifier::Alt};
         if (auto r = run(p.press_modifiers(held)); !r) return r;
         auto clicked = run(p.click_at(60, 30, "left", 1));
         // A failed release is reported ahead of the click's own result, since a modifier left
         // down would mark the events of the cases that follow.
         if (auto r = run(p.release_modifiers(held)); !r) return r;
         return clicked;
       },
       {"keydown Shift [S]", "keydown Alt [AS]", "click 0 b [AS]", "keyup Alt", "keyup Shift"}},
      {"chord", [](const AnyPage& p) { return run(p.press_key("Control+Shift+ArrowLeft")); },
       {"keydown Control [C]", "keydown Shift [CS]", "keydown ArrowLeft [CS]", "keyup ArrowLeft", "keyup Shift",
        "keyup Control"}},
      {"key down and up", [](const AnyPage& p) -> Result<void> {
         if (auto r = run(p.key_down("Enter")); !r) return r;
         return run(p.key_up("Enter"));
       },
       {"keydown Enter []", "keyup Enter"}},
  };
  for (const auto& c : cases) {
    // Setting the length empties the array in place. It has to succeed: lines left from an earlier
    // case could satisfy this one, for example the click on the button that several cases expect.
    ASSERT_TRUE(run(p.evaluate("log.length = 0")));
    auto done = c.act(p);
    ASSERT_TRUE(done) << c.name << ": " << done.error().text();
    // The log is read repeatedly, so events the page handles after the command has answered still
    // count. On failure it is read once more for the message, which may show lines that came in
    // after the wait ended.
    EXPECT_TRUE(test_support::wait_until([&] { return in_order(page_log(p), c.expected); }))
        << c.name << ": " << nlohmann::json(page_log(p)).dump();
  }

  // Typed text: a non-BMP character inserted and pressed as one key.
  ASSERT_TRUE(run(p.click_at(50, 210, "left", 1)));
  // The literal is split before the b because a hex escape takes in every hex digit that follows:
  // written together, \x80b would be read as a single escape. The same split is needed in the
  // expected text below.
  ASSERT_TRUE(run(p.insert_text("a\xF0\x9F\x98\x80" "b")));
  // Four UTF-8 bytes but one code point, which has to count as one key and not as four, nor as the
  // name of a key that does not exist.
  ASSERT_TRUE(run(p.press_key("\xF0\x9F\x98\x80")));
  const std::string typed = "a\xF0\x9F\x98\x80" "b\xF0\x9F\x98\x80";
  EXPECT_TRUE(test_support::wait_until([&] {
    auto value = run(p.evaluate("document.getElementById('t').value"));
    return value && *value == typed;
  }));
  EXPECT_TRUE(run(p.close(false)));
}

TEST_F(FirefoxInput, TapTouchesAndFilesReachAFileInput) {
  LoopbackServer site;
  // The listeners sit on the document, so they hear the tap wherever in the page it lands. Touch
  // events have no pointerType, so their entries end at the colon, while the pointerdown and the
  // click carry the word touch.
  site.route("/", HttpResponse::text(
                      "<input type=file id=f multiple><script>window.touched = [];"
                      "for (const t of ['pointerdown', 'touchstart', 'touchend', 'click'])"
                      " document.addEventListener(t, (e) => touched.push(t + ':' + (e.pointerType || '')));</script>"));
  AnyPage p = page(site.url("/"));
  ASSERT_TRUE(run(p.tap(5, 5, {})));
  // The whole joined text is compared, unlike the ordered search used for the mouse log: a
  // repeated, missing or misplaced event keeps this from becoming true.
  EXPECT_TRUE(test_support::wait_until([&] {
    auto seen = run(p.evaluate("touched.join()"));
    return seen && *seen == json("pointerdown:touch,touchstart:,touchend:,click:touch");
  })) << run(p.evaluate("touched.join()")).value_or(nullptr).dump();

  // The file goes with the test, whatever its outcome.
  struct File {
    // The process id in the name keeps test processes running at the same time from writing or
    // removing each other's file.
    std::string path = (std::filesystem::temp_directory_path() /
                        ("kestrune-bidi-input-" + std::to_string(::getpid()) + ".txt")).native();
    // The stream is a temporary that is flushed and closed at the end of this statement, so the
    // content is on disk before the path is handed to the browser.
    File() { std::ofstream(path) << "hello"; }
    ~File() { std::remove(path.c_str()); }
  } file;
  const std::string& path = file.path;
  auto input = run(p.evaluate_to_element("document.getElementById('f')", std::nullopt));
  ASSERT_TRUE(input) << input.error().text();
  ASSERT_TRUE(run(input->set_input_files({path})));
  // A page sees only a file's name, not its directory, so the path is cut after its last slash
  // before comparing.
  EXPECT_EQ(run(p.evaluate("document.getElementById('f').files[0].name")).value_or(nullptr),
            json(path.substr(path.rfind('/') + 1)));
  EXPECT_TRUE(run(p.close(false)));
}

}  // namespace KESTRUNE_TEST_FILE
