// Locator focus and evaluation, element lists, and element-handle actions and
// waits on live Chromium pages, in the main frame and inside nested frames.
#include <gtest/gtest.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "page/element_handle.hpp"
#include "page/js_handle.hpp"
#include "page/locator.hpp"
#include "page/page.hpp"
#include "support/chromium.hpp"
#include "support/core_page.hpp"
#include "support/live_core_page.hpp"
#include "support/live_page.hpp"
#include "support/loopback_server.hpp"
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

// The odd class of the span holds a quote and a backslash, to test how selectors are passed into
// the page. The inline left:0 gives the moving-box test a number to start from, and the three
// paragraphs serve the list and strict-mode checks.
constexpr const char* kControls = R"(<!doctype html><body>
<button id=b onclick="window.clicks = (window.clicks || 0) + 1" ondblclick="window.dbl = true">b</button>
<input id=i><input id=c type=checkbox>
<select id=s><option value=a>A</option><option value=b>B</option></select>
<div id=d>d</div><p class=p>1</p><p class=p>2</p><p class=p>3</p>
<div id=box style="position:relative;left:0"><span id=inner class='q"\'>x</span></div>
</body>)";

// The outer page nests the controls two frames deep. Border and padding shift the content by 15
// pixels in each frame, 30 in all, so a click that left out the frames' offsets would land beside
// its target. The outer iframe has no size of its own and is smaller than the inner one, so
// targets may first have to be scrolled into view.
class ElementHandleActionsChromium : public test_support::LiveCorePageTest {
 protected:
  ElementHandleActionsChromium() {
    server_.route("/controls", HttpResponse::text(kControls));
    server_.route("/outer", HttpResponse::text(
                                "<!doctype html><iframe id=f1 src='/mid' style='border:10px solid;padding:5px'></iframe>"));
    server_.route("/mid", HttpResponse::text(
                              "<!doctype html><iframe id=f2 src='/controls' style='border:10px solid;padding:5px;"
                              "width:600px;height:400px'></iframe>"));
  }
  // It throws because the assertion macros that leave a function work only where nothing is
  // returned.
  ElementHandle handle_of(const Locator& locator) {
    auto handle = run(locator.element_handle());
    if (!handle) throw std::runtime_error(handle.error().text());
    return std::move(*handle);
  }
};

// Turning the result into text lets one comparison check both that a call failed and how, and
// prints the error when it differs.
std::string text_of(const Result<void>& r) { return r ? "ok" : r.error().text(); }

TEST_F(ElementHandleActionsChromium, LocatorFocusEvaluateAndElementLists) {
  open("/controls");
  ASSERT_TRUE(run(at("#i").focus()));
  EXPECT_EQ(eval("document.activeElement.id"), "i");

  auto value = run(at("#d").evaluate("el => el.id + el.tagName", true, JSHandle::undefined_argument()));
  ASSERT_TRUE(value) << value.error().text();
  ASSERT_TRUE(value->get_if<SerializedValue::Str>());
  // The id "d" and the tag name, which HTML reports in capitals, make "dDIV".
  EXPECT_EQ(value->get_if<SerializedValue::Str>()->value, "dDIV");
  // A text node cannot be returned as a plain value, so the handle must refer to an object that
  // stays in the page.
  auto handle = run(at("#d").evaluate_handle("el => el.firstChild", true, JSHandle::undefined_argument()));
  ASSERT_TRUE(handle) << handle.error().text();
  EXPECT_TRUE(handle->remote());

  // Strict at once; a function throwing "not found" at once, whatever its text.
  const auto start = std::chrono::steady_clock::now();
  // Three paragraphs match. Waiting cannot be relied on to cure that, so the call must fail
  // without using up its time-out.
  auto strict = run(at(".p").evaluate("el => 1", true, JSHandle::undefined_argument()));
  ASSERT_FALSE(strict);
  EXPECT_TRUE(strict.error().is<CoreError::StrictModeViolation>()) << strict.error().text();
  // The thrown text resembles a missing element. If it were taken for one, the call would be tried
  // again until the time-out; the 10 s bound below would show that.
  auto thrown = run(at("#d").evaluate("el => { throw new Error('not found'); }", true, JSHandle::undefined_argument()));
  ASSERT_FALSE(thrown);
  EXPECT_NE(thrown.error().text().find("not found"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  page().set_default_timeout(1000);
  // focus is given no time-out of its own, so the page's default both limits it and appears in the
  // message.
  EXPECT_EQ(text_of(run(at("#none").focus())), "Timeout 1000ms exceeded while focus");
  // Here 0 means no limit and not an immediate failure: the input is added only after 300 ms and
  // must still be found.
  page().set_default_timeout(0);
  eval("setTimeout(() => { const e = document.createElement('input'); e.id = 'late'; document.body.append(e); }, 300)");
  ASSERT_TRUE(run(at("#late").focus()));
  EXPECT_EQ(eval("document.activeElement.id"), "late");
  // The rest of the test needs a real limit again, or a missing element would hang it.
  page().set_default_timeout(30000);

  open("/outer");
  const FrameLocator nested(std::string("#f1 ") + std::string(kEnterFrameSeparator) + " #f2", main());
  // The wait makes sure that both nested documents are loaded before the list is read.
  ASSERT_TRUE(run(nested.locator("#d").wait_for()));
  auto list = run(nested.locator(".p").element_handles());
  ASSERT_TRUE(list) << list.error().text();
  Strings texts;
  for (const auto& h : *list) {
    auto text = run(h.handle().evaluate("el => el.textContent", true, JSHandle::undefined_argument()));
    ASSERT_TRUE(text);
    texts.push_back(text->get_if<SerializedValue::Str>()->value);
  }
  // The list keeps document order.
  EXPECT_EQ(texts, (Strings{"1", "2", "3"}));
  // Nothing in the nested document may still carry the data-zq-sel attribute once the list has
  // been returned.
  EXPECT_EQ(eval("document.getElementById('f1').contentDocument.getElementById('f2').contentDocument"
                 ".querySelectorAll('[data-zq-sel]').length"),
            0);
  auto none = run(nested.locator(".missing").element_handles());
  // No match is a success with an empty list, unlike the single-element calls, which time out.
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(ElementHandleActionsChromium, ActionsInTheMainFrameAndInNestedFrames) {
  for (const std::string path : {"/controls", "/outer"}) {
    SCOPED_TRACE(path);
    open(path);
    const bool framed = path == "/outer";
    // These expressions run in the main frame and reach into the nested one. That works because
    // all pages come from the same server and so share an origin.
    const std::string doc = framed ? "document.getElementById('f1').contentDocument.getElementById('f2').contentDocument"
                                   : "document";
    const std::string win = framed ? "document.getElementById('f1').contentDocument.getElementById('f2').contentWindow"
                                   : "window";
    Frame frame = main();
    if (framed) {
      const FrameLocator nested(std::string("#f1 ") + std::string(kEnterFrameSeparator) + " #f2", main());
      ASSERT_TRUE(run(nested.locator("#b").wait_for()));
      auto inner = run(nested.locator("#b").element_handle());
      ASSERT_TRUE(inner) << inner.error().text();
      // The handle found through the nested locator gives the innermost frame itself, so from here
      // on plain selectors work the same way for both paths.
      auto owner = run(inner->owner_frame());
      ASSERT_TRUE(owner);
      frame = *owner;
    }
    auto get = [&](const char* selector) { return handle_of(frame.locator(selector)); };
    const ElementHandle b = get("#b");
    ASSERT_TRUE(run(b.click()));
    ASSERT_TRUE(run(b.dblclick()));
    // One click and the two clicks of the double click make 3. The count is read before the tap
    // below, which may add a click of its own.
    EXPECT_EQ(eval(win + ".clicks"), 3);
    EXPECT_EQ(eval(win + ".dbl"), true);
    ASSERT_TRUE(run(b.hover()));
    ASSERT_TRUE(run(b.tap()));
    const ElementHandle i = get("#i");
    ASSERT_TRUE(run(i.fill("x")));
    ASSERT_TRUE(run(i.type_str("y")));
    ASSERT_TRUE(run(i.press("Z")));
    // fill sets the value to "x", and type_str and press then add to it at the caret, which gives
    // "xyZ".
    EXPECT_EQ(eval(doc + ".getElementById('i').value"), "xyZ");
    const ElementHandle c = get("#c");
    ASSERT_TRUE(run(c.check()));
    EXPECT_EQ(eval(doc + ".getElementById('c').checked"), true);
    ASSERT_TRUE(run(c.uncheck()));
    // The box was unchecked just before, so set_checked really has to change it for the next check
    // to hold.
    ASSERT_TRUE(run(c.set_checked(true)));
    EXPECT_EQ(eval(doc + ".getElementById('c').checked"), true);
    auto selected = run(get("#s").select_option({SelectOptionValue{.value = "b"}}));
    ASSERT_TRUE(selected) << selected.error().text();
    EXPECT_EQ(*selected, Strings{"b"});
    // The listener sits on the window while the event goes to #d, so the event must bubble to be
    // seen.
    eval(win + ".addEventListener('custom', () => " + win + ".custom = true)");
    ASSERT_TRUE(run(get("#d").dispatch_event("custom")));
    EXPECT_EQ(eval(win + ".custom"), true);

    // Two fills at once on one handle both succeed.
    auto both = run([](ElementHandle h) -> rt::Task<bool> {
      auto first = h.fill("one");
      auto second = h.fill("two");
      auto a = rt::spawn(std::move(first));
      auto b = rt::spawn(std::move(second));
      auto ra = co_await a.join();
      auto rb = co_await b.join();
      // Each result has two layers: the task must have been joined and the fill inside it must
      // have succeeded.
      co_return ra && *ra && rb && *rb;
    }(i));
    EXPECT_TRUE(both);

    // A detached element times out with the action's context; no marker is left.
    eval(doc + ".getElementById('i').remove()");
    // A time-out of its own keeps the test from waiting out the default, as the removed input
    // never comes back.
    FillOptions short_fill;
    short_fill.timeout = 1000;
    EXPECT_EQ(text_of(run(i.fill("q", short_fill))), "Timeout 1000ms exceeded while fill");
    // The failed fill must clean up too, so no element of the document may still have the
    // data-zq-eh attribute.
    EXPECT_EQ(eval(doc + ".querySelectorAll('[data-zq-eh]').length"), 0);
  }

  // A disposed handle sends nothing and says why.
  const ElementHandle i = handle_of(at("#f1"));
  ASSERT_TRUE(run(i.dispose()));
  auto refused = run(i.click());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("JSHandle is disposed"), std::string::npos) << refused.error().text();
}

TEST_F(ElementHandleActionsChromium, WaitsOnTheElementItself) {
  open("/controls");
  const ElementHandle d = handle_of(at("#d"));
  // State names are compared with their case, so "Visible" is refused as an argument and not
  // waited for.
  auto wrong = run(d.wait_for_element_state("Visible"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(),
            "invalid argument \"state\": expected visible|hidden|stable|enabled|disabled|editable, got \"Visible\"");
  ASSERT_TRUE(run(d.wait_for_element_state("visible", 0)));

  // The element is hidden at once and shown again after 300 ms, so the wait starts on a state that
  // does not hold and has to see it change.
  eval("document.getElementById('d').style.display = 'none'; "
       "setTimeout(() => document.getElementById('d').style.display = '', 300)");
  ASSERT_TRUE(run(d.wait_for_element_state("visible")));
  ASSERT_TRUE(run(d.wait_for_element_state("enabled")));

  eval("document.getElementById('d').remove()");
  ASSERT_TRUE(run(d.wait_for_element_state("hidden"))) << "a detached element counts as hidden";
  // Removal satisfies "hidden" but can never satisfy "visible", so this runs into its time-out;
  // the message names the state as well as the call.
  EXPECT_EQ(text_of(run(d.wait_for_element_state("visible", 500))),
            "Timeout 500ms exceeded while wait_for_element_state visible");

  // A box that moves for a while, then stops.
  eval("window.moving = setInterval(() => { const b = document.getElementById('box'); "
       "b.style.left = (parseInt(b.style.left) + 5) + 'px'; }, 16); setTimeout(() => clearInterval(window.moving), 400)");
  // The box moves 5 pixels every 16 ms for 400 ms, about 25 steps or 125 pixels. The wait can
  // succeed only when the position stops changing between looks.
  ASSERT_TRUE(run(handle_of(at("#box")).wait_for_element_state("stable")));

  const ElementHandle box = handle_of(at("#box"));
  // In CSS the doubled backslash stands for one, so the selector names the span's class exactly.
  // Quote and backslash must both reach the page unchanged.
  auto inner = run(box.wait_for_selector(R"(span[class='q"\\'])"));
  ASSERT_TRUE(inner) << inner.error().text();
  auto id = run(inner->handle().evaluate("el => el.id", true, JSHandle::undefined_argument()));
  ASSERT_TRUE(id);
  EXPECT_EQ(id->get_if<SerializedValue::Str>()->value, "inner");
  const auto start = std::chrono::steady_clock::now();
  // An invalid selector will not become valid by waiting, so the error must come at once; the
  // bound below checks that.
  EXPECT_FALSE(run(box.wait_for_selector("text=x"))) << "not CSS: the page function throws";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // This asks for a b element. The button whose id is b does not count, and nothing inside the box
  // matches, so the wait times out and names the selector.
  auto missing = run(box.wait_for_selector("b", 300));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Timeout 300ms exceeded while wait_for_selector b");
}

TEST_F(ElementHandleActionsChromium, HighlightAndNormalize) {
  open("/outer");
  const FrameLocator nested(std::string("#f1 ") + std::string(kEnterFrameSeparator) + " #f2", main());
  ASSERT_TRUE(run(nested.locator("#d").wait_for()));
  const std::string doc = "document.getElementById('f1').contentDocument.getElementById('f2').contentDocument";
  // A style can be given as pairs, with script-style property names and custom properties side by
  // side.
  HighlightStyle pairs = std::vector<std::pair<std::string, std::string>>{{"backgroundColor", "red"}, {"--accent", "blue"}};
  auto drawn = run(nested.locator(".p").highlight(pairs));
  ASSERT_TRUE(drawn) << drawn.error().text();
  // Three paragraphs match, yet one overlay element holds the whole highlight.
  EXPECT_EQ(eval(doc + ".querySelectorAll('x-zq-highlight').length"), 1);
  // A highlight can be taken away in two ways: through the object that highlight returned, as
  // here, or through hide_highlight on a new locator with the same selector, as below.
  ASSERT_TRUE(run(drawn->dispose()));
  EXPECT_EQ(eval(doc + ".querySelectorAll('x-zq-highlight').length"), 0);
  auto plain = run(nested.locator("#d").highlight());
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(eval(doc + ".querySelectorAll('x-zq-highlight').length"), 1);
  ASSERT_TRUE(run(nested.locator("#d").hide_highlight()));
  EXPECT_EQ(eval(doc + ".querySelectorAll('x-zq-highlight').length"), 0);

  // The frame-entering prefix stays; the strict error names the inner selector.
  auto normalized = run(nested.locator("text=d").normalize());
  ASSERT_TRUE(normalized) << normalized.error().text();
  // A result of 0 from rfind at position 0 means that the selector starts with this prefix. What
  // follows is left open, as the test does not fix which selector is chosen.
  EXPECT_EQ(normalized->selector().rfind(std::string("#f1 ") + std::string(kEnterFrameSeparator) + " #f2 " +
                                             std::string(kEnterFrameSeparator) + " ",
                                         0),
            0u)
      << normalized->selector();
  // The new selector must still lead to the same element inside the nested frame.
  EXPECT_EQ(run(normalized->get_attribute("id")).value(), std::optional<std::string>("d"));
  auto several = run(nested.locator(".p").normalize());
  ASSERT_FALSE(several);
  ASSERT_TRUE(several.error().is<CoreError::StrictModeViolation>()) << several.error().text();
  // The frame prefix is left out here, because the three matches were counted inside the frame by
  // ".p" alone.
  EXPECT_EQ(several.error().get_if<CoreError::StrictModeViolation>()->selector, ".p");
  EXPECT_EQ(several.error().get_if<CoreError::StrictModeViolation>()->count, 3u);

  // Undoing a highlight after the page closed succeeds.
  auto left = run(at("#f1").highlight(HighlightStyle(std::string("outline: 1px solid red"))));
  ASSERT_TRUE(left) << left.error().text();
  // The overlay goes away with the page, so there is nothing left to remove and dispose must not
  // report the closed page as an error.
  ASSERT_TRUE(run(page().close()));
  EXPECT_TRUE(run(left->dispose()));
}

}  // namespace KESTRUNE_TEST_FILE
