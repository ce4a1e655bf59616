// Locator actions on live Chromium pages: what each action does to the page,
// its waiting and retrying, frames with borders, uploads, drag and drop, and
// the locator handlers that run first.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "page/element_handle.hpp"
#include "page/locator.hpp"
#include "page/page.hpp"
#include "support/chromium.hpp"
#include "support/core_page.hpp"
#include "support/live_core_page.hpp"
#include "support/live_page.hpp"
#include "support/loopback_server.hpp"
#include "support/proc_util.hpp"
#include "support/test_file_scope.hpp"

namespace KESTRUNE_TEST_FILE {

using namespace kestrune;
using nlohmann::json;
using test_support::HttpResponse;
using test_support::LivePage;
using test_support::LoopbackServer;
using test_support::run;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// Records the page's events in window.log as "<type> <id>[ detail]".
constexpr const char* kLogScript = R"js(<script>
window.log = [];
for (const type of ['click','dblclick','mousedown','mouseup','contextmenu','mousemove','input','change',
                    'touchstart','touchend','keydown','dragstart','dragend','drop','custom']) {
  document.addEventListener(type, (e) => {
    const t = e.target && e.target.id ? e.target.id : (e.target && e.target.nodeName);
    let extra = '';
    if (type === 'click' || type === 'mousedown') extra = ' ' + e.detail + (e.shiftKey ? ' shift' : '') + (e.button ? ' b' + e.button : '');
    if (type === 'mousemove') extra = '';
    if (type === 'keydown') extra = ' ' + e.key;
    if (type === 'drop') extra = ' ' + (e.dataTransfer ? e.dataTransfer.getData('text/plain') : '');
    window.log.push(type + ' ' + t + extra);
  }, true);
}
</script>)js";

// The elements are laid out for particular cases: cover lies over covered, far sits below a 3000
// px spacer, option c is disabled, and cb2 cancels its own click. The zone accepts drops because
// its dragover handler calls preventDefault(); nozone has no such handler. Moving or resizing the
// positioned elements can change what a click at a centre hits.
constexpr const char* kActionsPage = R"html(<!doctype html><body style="margin:0">
<button id=btn style="position:absolute;left:10px;top:10px;width:100px;height:40px">b</button>
<div id=covered style="position:absolute;left:10px;top:610px;width:100px;height:40px;background:#eee">c</div>
<div id=cover style="position:absolute;left:0;top:600px;width:200px;height:60px;background:rgba(0,0,0,.3)"></div>
<select id=sel><option value=a>Alpha</option><option value=b>  Beta  </option><option value=c disabled>Gamma</option></select>
<select id=multi multiple><option value=x>X</option><option value=y>Y</option><option value=z>Z</option></select>
<input id=file type=file>
<input id=in1><input id=in2><textarea id=ta></textarea>
<div id=ce contenteditable=true>old</div>
<input id=ro readonly>
<input id=cb type=checkbox><input id=cb2 type=checkbox onclick="return false">
<input id=r1 type=radio name=g checked><input id=r2 type=radio name=g>
<div id=aria role=checkbox aria-checked=false onclick="this.setAttribute('aria-checked', this.getAttribute('aria-checked') === 'true' ? 'false' : 'true')">A</div>
<div id=plain>plain</div>
<div id=hidden style="display:none">h</div>
<div id=drag draggable=true ondragstart="event.dataTransfer.setData('text/plain', 'payload')" style="position:absolute;left:300px;top:10px;width:50px;height:50px;background:red">d</div>
<div id=zone ondragover="event.preventDefault()" style="position:absolute;left:300px;top:100px;width:80px;height:80px;background:blue">z</div>
<div id=nozone style="position:absolute;left:400px;top:100px;width:80px;height:80px">n</div>
<p class=many>1</p><p class=many>2</p><p class=many>3</p>
<div style="height:3000px"></div>
<button id=far>far</button>
)html";

// Two nested frames, each with a 10 px border and padding.
constexpr const char* kFrameOuter = R"(<!doctype html><body style="margin:5px">
<iframe id=f1 src="/frame-mid" style="border:10px solid #000;padding:10px;width:500px;height:400px;margin:7px"></iframe>)";
// Border and padding push each frame's content 20 px in from the iframe's edge. The button inside
// is 30 px high, so leaving out one frame's 20 px would put a click aimed at its centre outside
// it, as there are just 15 px to the edge.
constexpr const char* kFrameMid = R"(<!doctype html><body style="margin:3px">
<iframe id=f2 src="/frame-inner" style="border:10px solid #333;padding:10px;width:400px;height:300px"></iframe>)";

// Serves the action page and the nested frames, and reads back the event log that the log script
// keeps in the page. Entries are added in the capture phase on the document, so they are recorded
// even where an element's own handler stops the event.
class LocatorActionsChromium : public test_support::LiveCorePageTest {
 protected:
  LocatorActionsChromium() {
    server_.route("/actions", HttpResponse::text(std::string(kActionsPage) + kLogScript));
    server_.route("/frame-outer", HttpResponse::text(kFrameOuter));
    server_.route("/frame-mid", HttpResponse::text(kFrameMid));
    server_.route("/frame-inner",
                  HttpResponse::text(std::string("<!doctype html><body style='margin:20px'>"
                                                 "<button id=deep style='width:60px;height:30px'>deep</button>"
                                                 "<input id=deepin><input id=deepcb type=checkbox>"
                                                 "<input id=deepfile type=file>") +
                                     kLogScript));
  }
  // Reads the main document's log; a frame has a window.log of its own, which a test must fetch
  // from that frame.
  json log() { return eval("window.log"); }
  // The frame locator of the innermost frame of /frame-outer.
  FrameLocator nested() const { return FrameLocator(std::string("#f1 ") + std::string(kEnterFrameSeparator) + " #f2", main()); }
  void clear_log() { eval("window.log = []"); }
  // The log entries that start with one of these event types.
  std::vector<std::string> events(std::initializer_list<std::string_view> types, const json& from) {
    // Keeps the order in which the events happened, whatever the order of the types asked for.
    std::vector<std::string> out;
    for (const auto& entry : from) {
      // The space after the type makes the whole word match, and rfind from position 0 accepts a
      // match at the start only.
      const auto text = entry.get<std::string>();
      for (auto t : types)
        if (text.rfind(std::string(t) + " ", 0) == 0) out.push_back(text);
    }
    return out;
  }
  std::vector<std::string> events(std::initializer_list<std::string_view> types) { return events(types, log()); }
};

// The upload folders in the process's temporary folder, sorted.
Strings upload_folders() {
  // Folders left by other processes are found too, so tests compare with a list taken beforehand
  // instead of expecting none.
  Strings out;
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::temp_directory_path()))
    if (entry.path().filename().native().rfind("kestrune-files-", 0) == 0) out.push_back(entry.path().native());
  // Directory iteration has no fixed order, and the lists are compared element by element.
  std::sort(out.begin(), out.end());
  return out;
}

// Success becomes "ok", so comparing with an expected message fails with readable text when an
// action unexpectedly works.
std::string error_text(const Result<void>& r) { return r ? std::string("ok") : r.error().text(); }

TEST_F(LocatorActionsChromium, ClicksAndTheirOptions) {
  open("/actions");
  ASSERT_TRUE(run(at("#btn").click()));
  ASSERT_TRUE(run(at("#btn").dblclick()));
  // The number is the event's detail, the click count. The single click gives 1; the double click
  // then starts again at 1, reaches 2 and ends in dblclick.
  EXPECT_EQ(events({"click", "dblclick"}), (Strings{"click btn 1", "click btn 1", "click btn 2", "dblclick btn"}));

  clear_log();
  ClickActionOptions positioned;
  positioned.position = Point{3, 4};
  positioned.modifiers = {Modifier::Shift};
  // The listener keeps the click's offset inside the button, which the page's log does not record.
  eval("document.getElementById('btn').addEventListener('click', e => window.at = [e.offsetX, e.offsetY])");
  ASSERT_TRUE(run(at("#btn").click(positioned)));
  EXPECT_EQ(events({"click"}), (Strings{"click btn 1 shift"}));
  // The position counts from the padding box (a button's border is 2 px).
  const json offsets = eval("window.at");
  // The tolerance lets the browser's offset differ from the asked one by a whole pixel.
  EXPECT_NEAR(offsets[0].get<double>(), 3, 1.01);
  EXPECT_NEAR(offsets[1].get<double>(), 4, 1.01);

  clear_log();
  ClickActionOptions trial;
  // A trial goes through the action's checks but sends no press, so neither mousedown nor click
  // may be logged.
  trial.trial = true;
  ASSERT_TRUE(run(at("#btn").click(trial)));
  EXPECT_EQ(events({"click", "mousedown"}), Strings{});

  ClickActionOptions right;
  right.button = MouseButton::Right;
  ASSERT_TRUE(run(at("#btn").click(right)));
  EXPECT_EQ(events({"contextmenu"}), Strings{"contextmenu btn"});

  // A far element is scrolled into view first.
  clear_log();
  ASSERT_TRUE(run(at("#far").click()));
  EXPECT_EQ(events({"click"}), Strings{"click far 1"});
}

TEST_F(LocatorActionsChromium, CoveredTargetsAndRefusals) {
  open("/actions");
  // Force clicks at the box centre whatever covers it: the cover gets it.
  ClickActionOptions force;
  force.force = true;
  ASSERT_TRUE(run(at("#covered").click(force)));
  EXPECT_EQ(events({"click"}), Strings{"click cover 1"});

  // The cover keeps intercepting: seven presses, none reaching the page's
  // handlers of the cover, then the message naming it.
  clear_log();
  ClickActionOptions quick;
  // Far longer than the attempts take, so the failure must come from their number and not from the
  // clock.
  quick.timeout = 60000;
  auto stuck = run(at("#covered").click(quick));
  ASSERT_FALSE(stuck);
  EXPECT_NE(stuck.error().text().find("intercepts pointer events after 7 attempts"), std::string::npos)
      << stuck.error().text();
  // The message shows the markup of the element in the way, which tells a user what to remove.
  EXPECT_NE(stuck.error().text().find("id=\"cover\""), std::string::npos) << stuck.error().text();
  EXPECT_EQ(events({"click"}), Strings{});

  // Once the cover goes, the target gets the click.
  clear_log();
  // The cover is still there when the click begins, so the click succeeds only if the hit target
  // is checked again on a later attempt.
  eval("setTimeout(() => document.getElementById('cover').remove(), 300)");
  ASSERT_TRUE(run(at("#covered").click())) << "the target is reached after the cover goes";
  EXPECT_EQ(events({"click"}), Strings{"click covered 1"});

  // Selects and file inputs open browser controls when clicked, so these clicks are refused with a
  // hint at the call to use instead.
  struct Row {
    const char* selector;
    const char* message;
  };
  for (const Row& row : {Row{"#sel", "Cannot click <select> directly. Use select_option or get_dropdown_options instead."},
                         Row{"#file", "Cannot click file input directly. Use evaluate() to set files programmatically."}}) {
    const auto start = std::chrono::steady_clock::now();
    auto refused = run(at(row.selector).click());
    EXPECT_NE(error_text(refused).find(row.message), std::string::npos) << error_text(refused);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << "refused at once, not after the time-out";
  }

  // Three matches of a strict locator fail at once.
  auto strict = run(at(".many").click());
  ASSERT_FALSE(strict);
  ASSERT_TRUE(strict.error().is<CoreError::StrictModeViolation>()) << strict.error().text();
  // The error carries the number of matches and the selector as given, so callers need not read
  // them out of its text.
  EXPECT_EQ(strict.error().get_if<CoreError::StrictModeViolation>()->count, 3u);
  EXPECT_EQ(strict.error().get_if<CoreError::StrictModeViolation>()->selector, ".many");
}

TEST_F(LocatorActionsChromium, WaitingAndTimeouts) {
  open("/actions");
  // The cases below never become ready for different reasons: no such element, one that is not
  // shown, and one that is read-only. The error has the same form in each, with the limit and the
  // action's short name, so type_text reports "type".
  ClickActionOptions short_wait;
  short_wait.timeout = 1000;
  EXPECT_EQ(error_text(run(at("#nothing").click(short_wait))), "Timeout 1000ms exceeded while click");
  ActionOptions hover_wait;
  hover_wait.timeout = 500;
  EXPECT_EQ(error_text(run(at("#hidden").hover(hover_wait))), "Timeout 500ms exceeded while hover");
  TypeOptions type_wait;
  type_wait.timeout = 500;
  EXPECT_EQ(error_text(run(at("#hidden").type_text("x", type_wait))), "Timeout 500ms exceeded while type");
  FillOptions fill_wait;
  fill_wait.timeout = 500;
  EXPECT_EQ(error_text(run(at("#ro").fill("x", fill_wait))), "Timeout 500ms exceeded while fill");

  // No limit: an element shown after 1.5 s is clicked.
  eval("setTimeout(() => { const b = document.createElement('button'); b.id = 'late'; b.textContent = 'late'; "
       "document.body.prepend(b); }, 1500)");
  ClickActionOptions unlimited;
  // The button appears after 1.5 s, later than the limits used above; zero taken as "time already
  // up" would fail here.
  unlimited.timeout = 0;
  auto late = run(at("#late").click(unlimited));
  ASSERT_TRUE(late) << late.error().text();
  EXPECT_EQ(events({"click"}), Strings{"click late 1"});
}

TEST_F(LocatorActionsChromium, FillTypeAndPress) {
  open("/actions");
  struct Row {
    const char* selector;
    std::string value;
    const char* read;
  };
  // The values would break or escape a script if they were pasted into it unquoted: an apostrophe,
  // a backslash, line breaks including U+2028, and text that closes the literal and goes on as
  // code. The last row fills an editable div, which has text content and no value.
  const std::vector<Row> rows = {
      {"#in1", "it's", "document.getElementById('in1').value"},
      {"#in1", R"(C:\dir)", "document.getElementById('in1').value"},
      {"#ta", "two\nlines", "document.getElementById('ta').value"},
      {"#ta", "sep\u2028arated", "document.getElementById('ta').value"},
      {"#in1", "x');window.hit=1;('", "document.getElementById('in1').value"},
      {"#ce", "new text", "document.getElementById('ce').textContent"},
  };
  for (const Row& row : rows) {
    ASSERT_TRUE(run(at(row.selector).fill(row.value))) << row.value;
    EXPECT_EQ(eval(row.read), row.value) << row.selector;
  }
  // Had the fifth value run as code, window.hit would be 1.
  EXPECT_EQ(eval("window.hit === undefined"), true);
  clear_log();
  ASSERT_TRUE(run(at("#in2").fill("v")));
  // The value is set in one go: a single input event, whatever the length, then change.
  EXPECT_EQ(events({"input", "change"}), (Strings{"input in2", "change in2"}));

  // Editable only after 300 ms: filled within the same action.
  eval("setTimeout(() => document.getElementById('ro').readOnly = false, 300)");
  ASSERT_TRUE(run(at("#ro").fill("later")));
  EXPECT_EQ(eval("document.getElementById('ro').value"), "later");
  // Force skips the state check.
  eval("document.getElementById('ro').readOnly = true");
  FillOptions force;
  force.force = true;
  // The field is read-only again at this point, so a fill that still checked for an editable
  // element would time out.
  ASSERT_TRUE(run(at("#ro").fill("forced", force)));
  EXPECT_EQ(eval("document.getElementById('ro').value"), "forced");

  // A value setter that throws is the page's own failure: not retried.
  eval("const el = document.getElementById('in2'); Object.setPrototypeOf(el, Object.create(HTMLInputElement.prototype, "
       "{value: {set() { throw new Error('node detached'); }, get() { return ''; }}}))");
  FillOptions patient;
  // Retrying until this limit would take 20 s, and the bound below is 10 s. The setter's message
  // reads like a lost element, so a retry decided by the error's wording would be caught here.
  patient.timeout = 20000;
  const auto start = std::chrono::steady_clock::now();
  auto thrown = run(at("#in2").fill("x", patient));
  ASSERT_FALSE(thrown);
  // The prefix marks an error thrown while the value was being set, as opposed to a time-out.
  EXPECT_NE(thrown.error().text().find("Fill: "), std::string::npos) << thrown.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  // Typing while another element has focus goes to the located element, with
  // and without a delay.
  eval("document.getElementById('in1').value = ''; document.getElementById('ta').focus()");
  // Typing adds to what is there: the emptied field becomes "ab" and, after focus was moved away
  // once more, "abcé".
  ASSERT_TRUE(run(at("#in1").type_text("ab")));
  TypeOptions slow;
  slow.delay = 20;
  eval("document.getElementById('ta').focus()");
  ASSERT_TRUE(run(at("#in1").type_text("cé", slow)));
  EXPECT_EQ(eval("document.getElementById('in1').value"), "abcé");

  clear_log();
  ASSERT_TRUE(run(at("#in1").press("Shift+A")));
  PressOptions held;
  // Holds the key down for the delay before its release; the page must still see one keydown.
  held.delay = 30;
  ASSERT_TRUE(run(at("#in1").press("Enter", held)));
  // A combination is pressed key by key, with the modifier first, and each key goes to the located
  // field.
  EXPECT_EQ(events({"keydown"}), (Strings{"keydown in1 Shift", "keydown in1 A", "keydown in1 Enter"}));

  clear_log();
  // Behaves like a fill with an empty text, down to the input and change events.
  ASSERT_TRUE(run(at("#in1").clear()));
  EXPECT_EQ(eval("document.getElementById('in1').value"), "");
  EXPECT_EQ(events({"input", "change"}), (Strings{"input in1", "change in1"}));
}

TEST_F(LocatorActionsChromium, HoverTapRightClickAndDispatch) {
  open("/actions");
  // Counted by a listener of its own, so the check does not depend on mouse moves logged for other
  // elements.
  eval("window.moves = 0; document.getElementById('btn').addEventListener('mousemove', () => window.moves++)");
  ASSERT_TRUE(run(at("#btn").hover()));
  ASSERT_TRUE(run(at("#btn").hover()));
  EXPECT_EQ(eval("window.moves"), 1) << "the second hover stands on the same point";

  ASSERT_TRUE(run(at("#btn").tap()));
  // The tap arrives as real touch events, not as a click standing in for one.
  EXPECT_EQ(events({"touchstart", "touchend"}), (Strings{"touchstart btn", "touchend btn"}));

  clear_log();
  // Unlike click, this succeeds on a covered element. In the log entry, 1 is the click count and
  // b2 the right button.
  ASSERT_TRUE(run(at("#covered").right_click()));
  EXPECT_EQ(events({"contextmenu", "mousedown"}), (Strings{"mousedown cover 1 b2", "contextmenu cover"}))
      << "no hit-target check: whatever lies at the centre gets it";

  clear_log();
  ASSERT_TRUE(run(at("#plain").dispatch_event("click")));
  // The detail would end a script element if it were written into markup, so it has to reach the
  // page as data.
  ASSERT_TRUE(run(at("#plain").dispatch_event("custom", json{{"detail", "</script>"}})));
  // A dispatched click has detail 0, because no pointer press was counted; that tells it from the
  // real clicks elsewhere.
  EXPECT_EQ(events({"click", "custom"}), (Strings{"click plain 0", "custom plain"}));
  // The apostrophe checks how the event's type is quoted. The doubled backslash leaves \' for the
  // script, so the listener waits for x'y.
  eval("document.getElementById('plain').addEventListener('x\\'y', e => window.kind = e.constructor.name + e.bubbles)");
  ASSERT_TRUE(run(at("#plain").dispatch_event("x'y")));
  // A type with no class of its own is dispatched as a plain Event, and it bubbles: the name and
  // the flag are joined into one text.
  EXPECT_EQ(eval("window.kind"), "Eventtrue");
}

TEST_F(LocatorActionsChromium, CheckAndSelect) {
  open("/actions");
  auto checked = run(at("#cb").set_checked(true));
  ASSERT_TRUE(checked) << checked.error().text();
  EXPECT_EQ(eval("document.getElementById('cb').checked"), true);
  clear_log();
  ASSERT_TRUE(run(at("#cb").set_checked(true)));
  EXPECT_EQ(events({"click"}), Strings{}) << "already checked: no click";
  ASSERT_TRUE(run(at("#cb").set_checked(false)));
  EXPECT_EQ(eval("document.getElementById('cb').checked"), false);
  // The state of such an element is its aria-checked attribute, which the div's own click handler
  // flips.
  ASSERT_TRUE(run(at("#aria").set_checked(true)));
  EXPECT_EQ(eval("document.getElementById('aria').getAttribute('aria-checked')"), "true");
  // Checking r2 clears r1, since both belong to group g. The request to uncheck r1 below therefore
  // finds nothing to do; on a checked radio button it would be refused, as the first refusal row
  // shows.
  ASSERT_TRUE(run(at("#r2").set_checked(true)));
  EXPECT_EQ(eval("document.getElementById('r2').checked"), true);
  ASSERT_TRUE(run(at("#r1").set_checked(false))) << "already unchecked";

  CheckOptions trial;
  trial.trial = true;
  // The trial reports success although the box stays unchecked, so the check of the state after a
  // click must not apply to it.
  ASSERT_TRUE(run(at("#cb").set_checked(true, trial)));
  EXPECT_EQ(eval("document.getElementById('cb').checked"), false);

  struct Refusal {
    const char* selector;
    bool wanted;
    const char* text;
  };
  // The rows fail at different points. A checked radio button cannot be unchecked by a click, and
  // a plain div has no checked state to read. The onclick of cb2 returns false, so the browser
  // restores the old state, and that is noticed when the state is read after the click.
  for (const Refusal& row : {
           Refusal{"#r2", false,
                   "Cannot uncheck radio button. Radio buttons can only be unchecked by "
                   "selecting another radio button in the same group."},
           Refusal{"#plain", true, "not a checkbox, radio button, or ARIA-checkable element"},
           Refusal{"#cb2", true, "clicking the checkbox did not change its state"},
       }) {
    auto refused = run(at(row.selector).set_checked(row.wanted));
    ASSERT_FALSE(refused) << row.selector;
    EXPECT_NE(refused.error().text().find(row.text), std::string::npos) << refused.error().text();
  }

  struct Pick {
    const char* selector;
    std::vector<SelectOptionValue> values;
    Strings selected;
  };
  // Labels match with outer spaces removed, so "Beta" finds "  Beta  ", and indexes count from 0.
  // Results come in document order: asking for z and then X gives x, z. An empty list of values
  // clears the selection.
  for (const Pick& row : {
           Pick{"#sel", {SelectOptionValue{.value = "b"}}, {"b"}},
           Pick{"#sel", {SelectOptionValue{.label = "Beta"}}, {"b"}},
           Pick{"#sel", {SelectOptionValue{.index = 0}}, {"a"}},
           Pick{"#multi", {SelectOptionValue{.value = "z"}, SelectOptionValue{.label = "X"}}, {"x", "z"}},
           Pick{"#multi", {}, {}},
       }) {
    auto selected = run(at(row.selector).select_option(row.values));
    ASSERT_TRUE(selected) << selected.error().text();
    EXPECT_EQ(*selected, row.selected) << row.selector;
  }
  EXPECT_EQ(eval("[...document.getElementById('multi').selectedOptions].length"), 0);
  // An option that is missing and one that is disabled give different errors, so a caller can tell
  // a wrong value from one that is not available.
  for (const auto& [value, text] : {std::pair{"nope", "error:optionsnotfound"}, {"c", "error:optionnotenabled"}}) {
    auto refused = run(at("#sel").select_option({SelectOptionValue{.value = value}}));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text().find(text), std::string::npos) << refused.error().text();
  }
}

TEST_F(LocatorActionsChromium, PointerActionsHitElementsInNestedBorderedFrames) {
  open("/frame-outer");
  // The locator crosses two frame boundaries, so each pointer action has to add up the offsets of
  // both iframes to reach the button.
  const Locator deep = nested().locator("#deep");
  // Waits for a frame that appears later, too.
  ASSERT_TRUE(run(deep.click()));
  ASSERT_TRUE(run(deep.dblclick()));
  ASSERT_TRUE(run(deep.hover()));
  ASSERT_TRUE(run(deep.tap()));
  ASSERT_TRUE(run(deep.right_click()));
  const Locator deep_cb = nested().locator("#deepcb");
  ASSERT_TRUE(run(deep_cb.set_checked(true)));
  const Locator deep_in = nested().locator("#deepin");
  ASSERT_TRUE(run(deep_in.fill("typed")));
  ASSERT_TRUE(run(deep_in.type_text("!")));
  // Reads the innermost window's log through the two iframes, which is allowed because the
  // documents share an origin. Mouse moves are left out, as they say nothing about which action
  // landed.
  json inner = live_->eval(
      "document.getElementById('f1').contentDocument.getElementById('f2').contentWindow.log.filter("
      "e => !e.startsWith('mousemove'))");
  // The entries follow the calls. The tap gives touchstart and then the click the browser makes
  // from it, the right click gives contextmenu, and set_checked clicks the box. Between them, fill
  // and type_text click the text field once.
  EXPECT_EQ(events({"click", "dblclick", "touchstart", "contextmenu"}, inner),
            (Strings{"click deep 1", "click deep 1", "click deep 2", "dblclick deep", "touchstart deep", "click deep 1", "contextmenu deep",
                     "click deepcb 1", "click deepin 1"}));
  EXPECT_EQ(live_->eval("document.getElementById('f1').contentDocument.getElementById('f2').contentDocument"
                        ".getElementById('deepin').value"),
            "typed!");
}

TEST_F(LocatorActionsChromium, DragAndDrop) {
  open("/actions");
  DragAndDropOptions trial;
  // A trial must not start a drag, so not even dragstart may reach the page.
  trial.trial = true;
  ASSERT_TRUE(run(at("#drag").drag_to(at("#zone"), trial)));
  EXPECT_EQ(events({"dragstart", "drop", "dragend"}), Strings{});
  // The browser takes up a drag started by the page's dragstart on its own
  // schedule; a release it sees before then ends the drag without a drop.
  // The later steps are moves made while the browser holds the drag.
  DragAndDropOptions stepped;
  // Spreads the move over several steps, which gives the browser time to take up the drag before
  // the release.
  stepped.steps = 5;
  ASSERT_TRUE(run(at("#drag").drag_to(at("#zone"), stepped)));
  // dragend, the last of them, reaches the page after the release's answer.
  EXPECT_TRUE(test_support::wait_until([&] { return !events({"dragend"}).empty(); }));
  // The word payload was stored by the source's dragstart handler, so its arrival in drop shows
  // that the page's own drag data travelled along.
  EXPECT_EQ(events({"dragstart", "drop", "dragend"}), (Strings{"dragstart drag", "drop zone payload", "dragend drag"}));
  auto missing = run(at("#drag").drag_to(at("#nowhere")));
  ASSERT_FALSE(missing);
  // A missing target is reported as a selector problem and not as a time-out.
  EXPECT_TRUE(missing.error().is<CoreError::InvalidSelector>()) << missing.error().text();

  // Drop: files and data through HTML drag events.
  clear_log();
  // The listener writes down what a page can see of the drop: each file's name, type and size,
  // then the link text and the two modifier keys.
  eval("document.getElementById('zone').addEventListener('drop', e => window.dropped = "
       "[...e.dataTransfer.files].map(f => f.name + ':' + f.type + ':' + f.size).concat([e.dataTransfer.getData('text/uri-list'), e.ctrlKey, e.metaKey]))");
  // The type is left empty on purpose: the page sees application/octet-stream in its place. The
  // two bytes of "hi" give the size 2.
  InputFiles files{InputFiles::Payloads{{FilePayload{"a.txt", "", Bytes{'h', 'i'}}}}};
  DropOptions drop_options;
  // Resolves to Control here, so ctrlKey is expected true and metaKey false.
  drop_options.modifiers = {Modifier::ControlOrMeta};
  ASSERT_TRUE(run(at("#zone").drop(files, {{"text/uri-list", "http://x/"}}, drop_options)));
  EXPECT_EQ(eval("window.dropped"), json::parse(R"(["a.txt:application/octet-stream:2","http://x/",true,false])"));
  // In HTML a drop is taken only where dragover was cancelled. This element has no such handler,
  // so the action reports a failure instead of a drop that did nothing.
  EXPECT_EQ(error_text(run(at("#nozone").drop(std::nullopt, {}))),
            "backend error: Drop target did not accept the drop -- its dragover handler did not call preventDefault()");
}

TEST_F(LocatorActionsChromium, UploadsReachThePageAndTheirFolderGoesWithIt) {
  server_.route("/upload", HttpResponse::text(R"(<!doctype html>
<form id=form method=post action="/posted" enctype="multipart/form-data">
<label>Attach <input id=up name=up type=file multiple></label></form>
<iframe id=fr src="/frame-inner"></iframe>)"));
  // Written by the server's hook and read by the test, which may be on different threads, hence
  // the mutex.
  std::optional<test_support::HttpRequest> posted;
  std::mutex posted_mutex;
  server_.set_hook([&](const test_support::HttpRequest& request) -> std::optional<HttpResponse> {
    // Returning nothing leaves the request to the normal routes, so pages are still served while
    // the hook is set.
    if (request.path() != "/posted") return std::nullopt;
    std::lock_guard lk(posted_mutex);
    posted = request;
    return HttpResponse::text("ok");
  });
  open("/upload");
  // Taken before the first upload, so folders that were already there cancel out in the
  // comparisons.
  const Strings before = upload_folders();
  // The names try to leave the upload folder or have no use as file names. Slashes become
  // underscores, so "../x" turns into ".._x" and "a/b" into "a_b", and the empty name becomes
  // "file".
  InputFiles payloads{InputFiles::Payloads{{FilePayload{"../x", "text/plain", Bytes{'o', 'n', 'e'}},
                                            FilePayload{"a/b", "text/plain", Bytes{'t', 'w', 'o'}},
                                            FilePayload{"", "text/plain", Bytes{'3'}}}}};
  // The label encloses the input, so finding it by its text leads to the file input itself.
  ASSERT_TRUE(run(main().get_by_label(TextMatcher::text("Attach"), false).set_input_files(payloads)));
  // The page reads them (FileReader), and a form posts them after the call.
  EXPECT_EQ(eval("Promise.all([...document.getElementById('up').files].map(f => f.text().then(t => f.name + '=' + t)))"),
            json::parse(R"([".._x=one","a_b=two","file=3"])"));
  // The form sends the file contents when it is submitted, after set_input_files has returned, so
  // the copies on disk must outlast that call.
  eval("document.getElementById('form').submit()");
  for (int i = 0; i < 200; ++i) {
    {
      // The lock covers just the look at the request; held through the sleep, it would keep the
      // hook from storing it.
      std::lock_guard lk(posted_mutex);
      if (posted) break;
    }
    std::this_thread::sleep_for(50ms);
  }
  {
    std::lock_guard lk(posted_mutex);
    ASSERT_TRUE(posted) << "the form was posted";
    EXPECT_NE(posted->body.find("one"), std::string::npos);
    EXPECT_NE(posted->body.find("filename=\"a_b\""), std::string::npos);
  }
  const Strings folders = upload_folders();
  // The three files share one folder, so the count goes up by exactly one.
  ASSERT_EQ(folders.size(), before.size() + 1) << "a private folder was made";
  for (const auto& folder : folders) {
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: 0700 gives access to the owner
    // alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }

  // Paths: through a frame locator; a missing path names itself.
  const auto path = std::filesystem::temp_directory_path() / "report.txt";
  std::ofstream(path) << "report";
  open("/upload");
  // The input lies in an iframe of the page, so the files must be set on an element of another
  // document.
  const Locator framed = FrameLocator("#fr", main()).locator("#deepfile");
  ASSERT_TRUE(run(framed.set_input_files(InputFiles{InputFiles::Paths{{path.string()}}})));
  EXPECT_EQ(eval("document.getElementById('fr').contentDocument.getElementById('deepfile').files[0].name"),
            "report.txt");
  auto missing = run(at("#up").set_input_files(InputFiles{InputFiles::Paths{{"/nonexistent/file.bin"}}}));
  ASSERT_FALSE(missing);
  // The path is part of the error, so a caller who passes several files can see which one was not
  // found.
  EXPECT_NE(missing.error().text().find("/nonexistent/file.bin"), std::string::npos) << missing.error().text();

  // Through an element handle, too.
  auto handle = run(at("#up").element_handle());
  ASSERT_TRUE(handle) << handle.error().text();
  // The handle's upload works through a temporary marker attribute on the element, which must not
  // stay behind in the page.
  ASSERT_TRUE(run(handle->set_input_files(InputFiles{InputFiles::Paths{{path.string()}}})));
  EXPECT_EQ(eval("document.getElementById('up').files[0].name"), "report.txt");
  EXPECT_EQ(eval("document.querySelectorAll('[data-zq-eh]').length"), 0) << "the marker is gone again";

  // The folder's life is tied to the page and not to a single upload; closing the page is what
  // removes it.
  ASSERT_TRUE(run(page().close()));
  EXPECT_EQ(upload_folders(), before) << "the page's folder went with it";
}

TEST_F(LocatorActionsChromium, LocatorHandlersRunBeforeActions) {
  open("/actions");
  // The overlay fills the window and leaves when clicked, so the button can be reached only after
  // the handler has run.
  eval("const o = document.createElement('div'); o.id = 'overlay'; o.style = 'position:fixed;inset:0;background:#000';"
       "o.onclick = () => o.remove(); document.body.append(o);");
  std::atomic<int> runs{0};
  ASSERT_TRUE(page().add_locator_handler(
      at("#overlay"),
      [&runs](const Locator& overlay) -> rt::Task<void> {
        ++runs;
        ClickActionOptions force;
        // Clicks the centre of the overlay without the usual checks.
        force.force = true;
        (void)co_await overlay.click(force);
      },
      std::nullopt, false));
  ASSERT_TRUE(run(at("#btn").click()));
  EXPECT_EQ(runs.load(), 1);
  // The order shows that the handler finished its own click before the action's click was sent.
  EXPECT_EQ(events({"click"}), (Strings{"click overlay 1", "click btn 1"}));
  // Not visible: not run.
  ASSERT_TRUE(run(at("#btn").click()));
  EXPECT_EQ(runs.load(), 1);
  // Handlers are removed by the selector of their locator.
  page().remove_locator_handler("#overlay");

  // times 1, no_wait_after: runs once, the action goes on at once, and the
  // entry is gone afterwards.
  eval("const p = document.createElement('div'); p.id = 'popup'; p.textContent = 'popup'; document.body.append(p);");
  std::atomic<int> popup_runs{0};
  // The popup is never taken away, so the action could not go on if it waited for the popup to
  // vanish after the callback; the final true switches that wait off. The count of 1 lets the
  // first click use the handler up.
  ASSERT_TRUE(page().add_locator_handler(
      at("#popup"), [&popup_runs](const Locator&) -> rt::Task<void> { ++popup_runs; co_return; }, 1u, true));
  ASSERT_TRUE(run(at("#btn").click()));
  ASSERT_TRUE(run(at("#btn").click()));
  EXPECT_EQ(popup_runs.load(), 1);
  {
    // The list is shared state of the page and is read under its mutex. It is empty because the
    // overlay's handler was removed by hand and the popup's ended with its one run.
    std::lock_guard lk(page().state().locator_handlers_mutex);
    EXPECT_TRUE(page().state().locator_handlers.empty());
  }

  // A handler removed while another one's callback runs is skipped.
  std::atomic<int> second_runs{0};
  // The callback captures its own copy of the page, so it can remove a handler without going
  // through the fixture.
  const Page p = page();
  ASSERT_TRUE(page().add_locator_handler(
      at("#popup"), [p](const Locator&) -> rt::Task<void> { p.remove_locator_handler("#plain"); co_return; },
      std::nullopt, true));
  ASSERT_TRUE(page().add_locator_handler(
      at("#plain"), [&second_runs](const Locator&) -> rt::Task<void> { ++second_runs; co_return; }, std::nullopt,
      true));
  ASSERT_TRUE(run(at("#btn").click()));
  // The popup's handler was added first and takes the other one out while the pass is under way.
  // The plain element is visible, so its handler would have run if the pass worked from an
  // unchecked copy of the list.
  EXPECT_EQ(second_runs.load(), 0);
  page().remove_locator_handler("#popup");

  // An action cancelled while a callback waits leaves the handlers usable.
  std::atomic<int> slow_runs{0};
  ASSERT_TRUE(page().add_locator_handler(
      at("#popup"),
      [&slow_runs](const Locator&) -> rt::Task<void> {
        // Just the first run sleeps, much longer than the action's limit; a later run returns at
        // once and lets its action go on.
        if (++slow_runs == 1) co_await rt::sleep(60s);
      },
      std::nullopt, true));
  ClickActionOptions short_wait;
  short_wait.timeout = 200;
  // The outer limit of 10 s is there to stop a hang. If it passed first, cut itself would be the
  // error, so the next check separates the two.
  auto cut = run(rt::with_timeout(10s, at("#btn").click(short_wait)));
  ASSERT_TRUE(cut) << "the action ends by its own time-out";
  // The time spent in a handler counts against the action's own limit, and the error names the
  // action and not the handler.
  EXPECT_EQ(*cut, std::unexpected(CoreError::timeout(200, "click"))) << "cut while its handler slept";
  ASSERT_TRUE(run(at("#btn").click()));
  // The second run shows that cancelling the first left no mark of a handler still running, which
  // would have kept it from being called again.
  EXPECT_EQ(slow_runs.load(), 2) << "the handlers ran again";
}

}  // namespace KESTRUNE_TEST_FILE
