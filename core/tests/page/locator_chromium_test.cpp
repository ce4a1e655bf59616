// Locators on live Chromium pages: builders finding their elements, resolution
// through nested frames, per-call marks, queries, element states and waits.
#include <gtest/gtest.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "page/element_handle.hpp"
#include "page/locator.hpp"
#include "page/page.hpp"
#include "page/resolution.hpp"
#include "support/chromium.hpp"
#include "support/core_page.hpp"
#include "support/live_page.hpp"
#include "support/loopback_server.hpp"
#include "support/proc_util.hpp"
#include "values/selectors.hpp"

namespace {

using namespace kestrune;
using nlohmann::json;
using test_support::HttpResponse;
using test_support::LivePage;
using test_support::LoopbackServer;
using test_support::run;
using Strings = std::vector<std::string>;

// The tests identify elements by id, so the elements they look for carry one. The texts hold
// quotes, an apostrophe, a backslash and ">>", which also mean something in selectors or script
// strings; "&gt;&gt;" is parsed to ">>", so the page text is "a >> b". Near twins force a choice:
// r1 and r2 both begin with "Check it", and h2 and h3 share their text and differ in level.
constexpr const char* kBuildersPage = R"(<!doctype html><body>
<div id=t1>say "hi" \o/</div>
<div id=t2>it's mine</div>
<div id=t3>a &gt;&gt; b</div>
<button id=b1 title='say "hi" \o/'>x</button>
<img id=i1 alt="it's" width=10 height=10>
<input id=p1 placeholder="a &gt;&gt; b">
<label for=l1>Name "x"</label><input id=l1>
<div role=checkbox aria-checked=true id=r1 aria-label="Check it">c</div>
<div role=checkbox aria-checked=false id=r2 aria-label="Check it too">c</div>
<h2 id=h2>Heading</h2><h3 id=h3>Heading</h3>
<ul><li id=li1>Apple</li><li id=li2>Banana <b>ripe</b></li></ul>
<p id=or1 class=x>or-a</p><p id=or2>or-b</p>
<span data-testid=tid id=s1>t</span>
<iframe id=f src="/inner"></iframe>
</body>)";

// Both buttons have class "two" but the first alone has an id, so "button" is ambiguous for a
// strict call while "#ib" is not. The page is loaded as #f in /builders and as #f2 in /outer.
constexpr const char* kInnerPage = R"(<!doctype html><body><div id=inner>inside</div>
<button id=ib class=two>one</button><button class=two>two</button>
<input id=iv value="typed"><input id=ic type=checkbox checked>
</body>)";

// The failure is tested first because error() may be read only on a failed result. A success or
// any other kind of error gives false, so a check on this also fails when a wait ends for the
// wrong reason.
bool timed_out(const Result<void>& r) { return !r && r.error().is_timeout(); }

class LocatorChromium : public ::testing::Test {
 protected:
  // The routes are in place before the browser starts, and live_ must exist before page_, which is
  // built from its page. No document is loaded here; each test opens its own.
  void SetUp() override {
    KESTRUNE_REQUIRE_CHROMIUM();
    server_.route("/builders", HttpResponse::text(kBuildersPage));
    server_.route("/inner", HttpResponse::text(kInnerPage));
    // Gives two levels of nesting, #f1 to /mid and there #f3 to /deep, next to the single level of
    // #f2. The main document's #dup holds "main", so a child lookup that strayed to the page shows
    // up by its text.
    server_.route("/outer", HttpResponse::text(
                                "<!doctype html><div id=dup>main</div><iframe id=f1 src='/mid'></iframe>"
                                "<iframe id=f2 src='/inner'></iframe><div id=notframe>d</div>"));
    server_.route("/mid", HttpResponse::text("<!doctype html><p>mid</p><iframe id=f3 src='/deep'></iframe>"));
    // The two i elements give the innermost document an ambiguous match, for the strict checks.
    server_.route("/deep", HttpResponse::text("<!doctype html><div id=deep>deepest</div><i>a</i><i>b</i>"));
    live_.emplace();
    page_.emplace(test_support::core_page(live_->any_page()));
  }

  // Dereferences the optional, so it may be called only after SetUp has filled page_.
  const Page& page() const { return *page_; }
  Frame main() const { return page().main_frame().value(); }
  void open(const std::string& path) { live_->go(server_.url(path)); }
  // Runs in the top document through live_ and not through a locator, so it can prepare and check
  // the page independently of the code under test.
  json eval(const std::string& expression) { return live_->eval(expression); }
  // The id of the one element a locator (with " >> nth=0" added) finds.
  std::string id_of(const Locator& locator) {
    // Narrowing to the first match keeps strictness out of the way and makes the count 0 or 1.
    // Errors and a zero count come back as text in place of the id, so a failed comparison prints
    // its cause, such as "count 0".
    Locator first = locator.locator("nth=0");
    auto count = run(first.count());
    if (!count) return "error: " + count.error().text();
    if (*count != 1) return "count " + std::to_string(*count);
    auto id = run(first.get_attribute("id"));
    if (!id) return "error: " + id.error().text();
    // Keeps an element without an id apart from one that was not found.
    return id->value_or("(no id)");
  }

  // Members are destroyed in reverse order, so the server outlives the browser page that loads
  // from it.
  LoopbackServer server_;
  // Optional because the browser is started in SetUp, after the check that Chromium is there.
  std::optional<LivePage> live_;
  std::optional<Page> page_;
};

TEST_F(LocatorChromium, BuildersFindTheirElements) {
  open("/builders");
  const Frame f = main();
  struct Row {
    std::string what;
    Locator locator;
    std::string id;
  };
  // r2 fails both conditions: "Check it too" is not an exact match and its aria-checked is false.
  RoleOptions checked_role;
  checked_role.name = TextMatcher::text("Check it");
  checked_role.exact = true;
  checked_role.checked = true;
  RoleOptions level2;
  level2.level = 2;
  // "too$" fits r2, the second checkbox in the document, so a name filter without effect would
  // give r1 instead.
  RoleOptions regex_name;
  regex_name.name = TextMatcher::regex("too$", "i");
  // "ripe" stands in a b element inside li2, so the text of descendants has to count.
  FilterOptions ripe;
  ripe.has_text = "ripe";
  FilterOptions has_b;
  // An inner filter can be made from a locator, as here, or from a bare selector string, as for
  // has_not below. With b present in li2 alone, has leaves li2 and has_not leaves li1.
  has_b.has = FilterInner(f.locator("b"));
  FilterOptions not_b;
  not_b.has_not = FilterInner(std::string("b"));
  // Each row pairs a locator with the id it must find; the queries run in the loop further down.
  // "IT'S" finding "it's mine" shows that an inexact text ignores case and accepts a part. In the
  // "or" row one side matches nothing, and in the "and" row p fits both paragraphs but .x only
  // or1.
  std::vector<Row> rows = {
      {"text with quotes and backslash", f.get_by_text(TextMatcher::text(R"(say "hi" \o/)"), true), "t1"},
      {"text not exact", f.get_by_text(TextMatcher::text("IT'S"), false), "t2"},
      {"title with quotes", f.get_by_title(TextMatcher::text(R"(say "hi" \o/)"), true), "b1"},
      {"alt with apostrophe", f.get_by_alt_text(TextMatcher::text("it's"), true), "i1"},
      {"placeholder with >>", f.get_by_placeholder(TextMatcher::text("a >> b"), false), "p1"},
      {"label with quotes", f.get_by_label(TextMatcher::text(R"(Name "x")"), true), "l1"},
      {"test id", f.get_by_test_id(TextMatcher::text("tid")), "s1"},
      {"role, name and checked", f.get_by_role("checkbox", checked_role), "r1"},
      {"role level", f.get_by_role("heading", level2), "h2"},
      {"role regex name", f.get_by_role("checkbox", regex_name), "r2"},
      {"filter has-text", f.locator("li", ripe), "li2"},
      {"filter has", f.locator("li").filter(has_b), "li2"},
      {"filter has-not", f.locator("li").filter(not_b), "li1"},
      {"or", f.locator("#or2").or_(f.locator("#nothing")), "or2"},
      {"and", f.locator("p").and_(f.locator(".x")), "or1"},
      {"frame boundary", FrameLocator("#f", f).locator("#inner"), "inner"},
      {"frame boundary getBy", FrameLocator("#f", f).get_by_text(TextMatcher::text("inside"), true), "inner"},
  };
  // Four flag sets times six patterns add 24 rows. The u and v flags matter because JavaScript
  // then rejects needless escapes such as \" or \' as syntax errors, so a builder that put a
  // backslash before each quote would work without them and fail with them.
  for (const std::string flags : {"", "i", "u", "v"}) {
    rows.push_back({"regex \" /" + flags, f.get_by_text(TextMatcher::regex(R"(say "hi)", flags), false), "t1"});
    rows.push_back({"regex ' /" + flags, f.get_by_text(TextMatcher::regex("it's", flags), false), "t2"});
    rows.push_back({"regex >> /" + flags, f.get_by_text(TextMatcher::regex("a >> b", flags), false), "t3"});
    rows.push_back({"title regex /" + flags, f.get_by_title(TextMatcher::regex(R"(^say "hi)", flags), false), "b1"});
    rows.push_back({"alt regex /" + flags, f.get_by_alt_text(TextMatcher::regex("^it's$", flags), false), "i1"});
    rows.push_back({"placeholder regex /" + flags, f.get_by_placeholder(TextMatcher::regex("a >> b", flags), false), "p1"});
  }
  // The trace names the row and prints the built selector, without which a mismatch among the 41
  // rows could not be placed.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what + ": " + r.locator.selector());
    EXPECT_EQ(id_of(r.locator), r.id);
  }

  // An inner locator of another page is refused when the locator is used.
  Page other = test_support::core_page(AnyPage(AnyPage::CdpPipe{live_->new_page()}));
  // Building the filter with the foreign locator raises nothing; the refusal arrives as the error
  // of count().
  FilterOptions cross;
  cross.has = FilterInner(other.locator("b").value());
  auto crossed = run(f.locator("li").filter(cross).count());
  ASSERT_FALSE(crossed);
  EXPECT_TRUE(crossed.error().is<CoreError::InvalidSelector>()) << crossed.error().text();
  // The text is compared too, because InvalidSelector is also the kind for malformed selectors and
  // for elements that were not found.
  EXPECT_NE(crossed.error().text().find("belongs to a different page"), std::string::npos) << crossed.error().text();
}

TEST_F(LocatorChromium, ResolutionFollowsNestedFrames) {
  open("/outer");
  const Frame f = main();
  // Folds a result into one pair, either "main" or "child" with the remaining selector, or "error"
  // with its text, so one comparison covers both halves. "child" tells only that the frame is not
  // the main one, not which frame it is.
  auto target = [&](const Locator& l) {
    auto r = run(l.resolve_frame());
    if (!r) return std::make_pair(std::string("error"), r.error().text());
    return std::make_pair(r->frame.is_main_frame() ? std::string("main") : std::string("child"), r->selector);
  };
  // No boundary: the locator's own frame and selector, blanks kept.
  EXPECT_EQ(target(f.locator("  #dup ")), std::make_pair(std::string("main"), std::string("  #dup ")));
  // The marker without the full separator is one piece, trimmed.
  EXPECT_EQ(target(f.locator(" #f1 >> internal:control=enter-frame")),
            std::make_pair(std::string("main"), std::string("#f1 >> internal:control=enter-frame")));
  // A boundary followed by nothing: the content frame and an empty selector.
  EXPECT_EQ(target(FrameLocator("#f1", f).locator("")), std::make_pair(std::string("child"), std::string("")));
  // A host that is no frame.
  EXPECT_EQ(target(FrameLocator("#notframe", f).locator("p")).second,
            "protocol error (frameLocator): <iframe> has no content frame");
  // The error names the host selector that failed, "#missing", and not the inner "p".
  EXPECT_EQ(target(FrameLocator("#missing", f).locator("p")).second,
            R"(invalid selector "#missing": no element found)");

  // Nested frames, and two hosts of which the first is entered (even strict).
  Locator deep = FrameLocator("#f1", f).locator("#f3 >> internal:control=enter-frame >> #deep");
  // The path crosses two boundaries: FrameLocator contributes the one at #f1, and the one at #f3
  // is written into the selector text. "deepest" exists only in /deep, so the answer proves that
  // both were crossed.
  EXPECT_EQ(run(deep.all_text_contents()).value(), Strings{"deepest"});
  Locator first_of_two = FrameLocator("iframe", f).locator("p");
  // "iframe" fits #f1 and #f2, but only /mid has a p, so "mid" shows that the first host was
  // entered.
  EXPECT_EQ(run(first_of_two.all_text_contents()).value(), Strings{"mid"});
  auto handle = run(deep.element_handle());
  // The streamed text is evaluated only when the assertion fails, so error() is not touched on a
  // success.
  ASSERT_TRUE(handle) << handle.error().text();
  EXPECT_EQ(run(handle->handle().evaluate("e => e.textContent", true, JSHandle::undefined_argument())).value(),
            SerializedValue(SerializedValue::Str{"deepest"}));
  auto element = run(deep.resolve_element());
  ASSERT_TRUE(element) << element.error().text();

  // Strict locators with two matches in the deepest frame.
  Locator two = FrameLocator("#f1", f).locator("#f3 >> internal:control=enter-frame >> i");
  auto strict = run(two.resolve_element());
  ASSERT_FALSE(strict);
  // The error carries the whole selector with its frame boundaries, not just the last piece "i",
  // and the number of matches found, 2.
  EXPECT_EQ(strict.error(), CoreError::strict_mode_violation(two.selector(), 2)) << strict.error().text();
  auto strict_handle = run(two.element_handle());
  ASSERT_FALSE(strict_handle);
  EXPECT_EQ(strict_handle.error(), CoreError::strict_mode_violation(two.selector(), 2));
  // Strictness is switched off on a copy, so two keeps its own flag. The loose locator then yields
  // the first match in document order, the element with text "a".
  Locator loose = two;
  loose.set_strict(false);
  auto first = run(loose.element_handle());
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(run(first->handle().evaluate("e => e.textContent", true, JSHandle::undefined_argument())).value(),
            SerializedValue(SerializedValue::Str{"a"}));
  // No marks stay behind in any document.
  auto marks_in_deep = run(FrameLocator("#f1", f).locator("#f3 >> internal:control=enter-frame >> [data-zq-sel]").count());
  // This comes after successful lookups as well as strict violations, so it covers the clean-up on
  // both paths.
  EXPECT_EQ(marks_in_deep.value(), 0u);
  EXPECT_EQ(run(f.locator("[data-zq-sel]").count()).value(), 0u);

  auto missing = run(f.locator("#none").resolve_element());
  // A selector without a match is reported with the same reason as a missing frame host above.
  EXPECT_EQ(missing.error(), CoreError::invalid_selector("#none", "no element found"));
}

TEST_F(LocatorChromium, MarksStayInTheirOwnDocumentAndCall) {
  open("/outer");
  const Frame f = main();
  // Both documents log every change of a selection mark.
  const char* observe =
      "(d => { d.defaultView.markLog = []; new MutationObserver(ms => { for (const m of ms) "
      "d.defaultView.markLog.push(m.target.id || m.target.tagName); }).observe(d, {subtree: true, attributes: true, "
      "attributeFilter: ['data-zq-sel']}); })";
  // Each window gets its own markLog, so the documents can be told apart. The reach into #f2 works
  // because both documents come from the same origin, and the closing 0 gives the expression a
  // plain value.
  eval(std::string(observe) + "(document); " + observe +
       "(document.getElementById('f2').contentDocument); 0");
  Locator two = FrameLocator("#f2", f).locator("button");
  auto violation = run(two.element_handle());
  ASSERT_FALSE(violation);
  EXPECT_EQ(violation.error(), CoreError::strict_mode_violation(two.selector(), 2));
  // An observer also records marks that are set and removed again, so an empty log means the main
  // document was not marked even for a moment. Looking for leftover attributes could not show
  // that.
  EXPECT_EQ(eval("window.markLog.length"), json(0));
  // Guards the zero above: the lookup really does set this attribute, and the observers do see it.
  EXPECT_GT(eval("document.getElementById('f2').contentWindow.markLog.length").get<int>(), 0);
  // The marks are gone although the call ended in an error.
  EXPECT_EQ(eval("document.getElementById('f2').contentDocument.querySelectorAll('[data-zq-sel]').length"), json(0));

  // Concurrent bulk queries each get their own elements.
  open("/builders");
  using Found = Result<std::vector<ElementHandle>>;
  // The page is a by-value parameter, so it is kept in the coroutine frame while the tasks run.
  // The lambda captures nothing; captures would live in the lambda object, which a suspended
  // coroutine does not keep alive.
  auto concurrently = [](Page p) -> rt::Task<std::vector<Found>> {
    std::vector<rt::JoinHandle<Found>> runs;
    // Even numbers ask for p and odd ones for li, and all six are started before the first join,
    // so their marks can be in the same document at the same time.
    for (int i = 0; i < 6; ++i) runs.push_back(rt::spawn(p.query_selector_all(i % 2 ? "li" : "p")));
    std::vector<Found> out;
    for (auto& r : runs) {
      // Joining in starting order puts the answer of query i at out[i], whichever finishes first.
      // The outer result tells whether the task could be joined, the inner one whether the query
      // succeeded.
      auto joined = co_await r.join();
      // A failed join still takes its slot, which keeps the later indices aligned with their
      // selectors.
      out.push_back(joined ? std::move(*joined) : Found(std::unexpected(CoreError::backend("join failed"))));
    }
    co_return out;
  };
  auto found = run(concurrently(page()));
  for (int i = 0; i < 6; ++i) {
    auto& handles = found[i];
    ASSERT_TRUE(handles) << i << ": " << handles.error().text();
    // Holds the ids in the order returned. A query that picked up another's marks would mix "or"
    // ids with "li" ids or return too many.
    Strings tags;
    for (const auto& h : *handles)
      tags.push_back(std::get<SerializedValue::Str>(
                         run(h.handle().evaluate("e => e.id", true, JSHandle::undefined_argument())).value().value())
                         .value);
    EXPECT_EQ(tags, i % 2 ? (Strings{"li1", "li2"}) : (Strings{"or1", "or2"})) << i;
  }
  EXPECT_EQ(eval("document.querySelectorAll('[data-zq-sel]').length"), json(0));
}

TEST_F(LocatorChromium, ChildFrameLookupsNeverFallBackToThePage) {
  open("/outer");
  const Frame f = main();
  // Repeated with a fresh frame each time, because the outcome depends on how the lookups fall
  // against the loading of the frame.
  for (int round = 0; round < 5; ++round) {
    // The previous frame is removed first so that "late" stays unique. A srcdoc document loads
    // after the element is inserted, so the first lookups may come before its #dup exists, while
    // the page's own #dup is there all along.
    eval("(() => { const old = document.getElementById('late'); if (old) old.remove(); "
         "const fr = document.createElement('iframe'); fr.id = 'late'; fr.srcdoc = '<div id=dup>child</div>'; "
         "document.body.appendChild(fr); return 0; })()");
    Locator dup = FrameLocator("#late", f).locator("#dup");
    // Asked again and again while the frame comes up: every answer is the
    // frame's element, never the page's.
    const bool found = test_support::wait_until([&] {
      // While the frame loads, an error or an empty list is accepted; only a text other than
      // "child" counts as wrong.
      auto texts = run(dup.all_text_contents());
      if (texts) {
        for (const auto& t : *texts) EXPECT_EQ(t, "child") << "round " << round;
      }
      // The element itself, fetched by reference in the frame's own context.
      auto handle = run(dup.element_handle());
      // No handle yet means ask again, so the loop ends on the first handle obtained or when
      // wait_until gives up.
      if (!handle) return false;
      auto text = run(handle->handle().evaluate("e => e.textContent", true, JSHandle::undefined_argument()));
      EXPECT_TRUE(text) << text.error().text();
      // ASSERT macros return without a value and cannot be used in a lambda that returns bool, so
      // the dereference is guarded by hand.
      if (text) { EXPECT_EQ(*text, SerializedValue(SerializedValue::Str{"child"})) << "round " << round; }
      return true;
    });
    EXPECT_TRUE(found) << "round " << round;
  }
}

TEST_F(LocatorChromium, QueriesThroughAFrameLocator) {
  open("/builders");
  const Frame f = main();
  FrameLocator frame("#f", f);
  EXPECT_EQ(run(frame.locator("button").count()).value(), 2u);
  EXPECT_EQ(run(frame.locator("#nothing").count()).value(), 0u);
  // A missing frame host counts as zero matches here, whereas resolve_frame reports it as an
  // error.
  EXPECT_EQ(run(FrameLocator("#none", f).locator("button").count()).value(), 0u);
  EXPECT_EQ(run(frame.locator("button").all_text_contents()).value(), (Strings{"one", "two"}));
  // The name holds an apostrophe and, once the script is parsed, a real newline. setAttribute
  // throws for names it considers invalid, so the page is asked whether it took the name, and the
  // expectation below follows the answer.
  const bool named = eval("(() => { try { document.getElementById('f').contentDocument.getElementById('ib')"
                          ".setAttribute(\"a'b\\nc\", 'odd'); return true; } catch (e) { return false; } })()")
                         .get<bool>();
  // Whether or not the attribute exists, the call has to succeed: the quote and the newline must
  // reach the page as part of the name without breaking the script that carries it.
  auto odd = run(frame.locator("#ib").get_attribute("a'b\nc"));
  ASSERT_TRUE(odd) << odd.error().text();
  EXPECT_EQ(*odd, named ? std::optional<std::string>("odd") : std::nullopt);
  EXPECT_EQ(run(frame.locator("#ib").get_attribute("class")).value(), std::optional<std::string>("two"));
  // An absent attribute gives no value, which differs from an empty string.
  EXPECT_EQ(run(frame.locator("#ib").get_attribute("nope")).value(), std::nullopt);
  EXPECT_EQ(run(frame.locator("#iv").eval_property("value")).value(), std::optional<std::string>("typed"));
  EXPECT_EQ(run(frame.locator("#ic").is_checked()).value(), true);
  EXPECT_EQ(run(frame.locator("#iv").is_editable()).value(), true);
  // Written with function because the predicate reads the element from this, which an arrow
  // function would not bind.
  EXPECT_EQ(run(frame.locator("#ib").eval_predicate("function() { return this.id === 'ib'; }")).value(), true);
  auto shot = run(frame.locator("#ib").screenshot());
  ASSERT_TRUE(shot) << shot.error().text();
  // Makes sure the bytes are there before one is indexed below.
  ASSERT_GT(shot->size(), 8u);
  // A PNG file begins with an eight-byte signature whose second byte is 'P'.
  EXPECT_EQ((*shot)[1], 'P');
  // Kept in a variable because the expected error quotes its selector. Unlike count and
  // all_text_contents, a screenshot needs a single element, so the two buttons are a strict
  // violation.
  const Locator buttons = frame.locator("button");
  auto two = run(buttons.screenshot());
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error(), CoreError::strict_mode_violation(buttons.selector(), 2)) << two.error().text();
}

TEST_F(LocatorChromium, ElementStatesAgreeForLocatorsAndHandles) {
  // The route is added to the server that SetUp already prepared, and must be there before the
  // page is opened.
  server_.route("/states", HttpResponse::text(std::string(
                                    "<!doctype html><div id=none style='display:none'>x</div>"
                                    "<div id=hid style='visibility:hidden'>x</div>"
                                    "<div id=zero style='width:0;height:0;overflow:hidden'>x</div>"
                                    "<div id=clear style='opacity:0'>x</div>"
                                    "<div id=contents style='display:contents'><span>child</span></div>"
                                    "<fieldset disabled><button id=fsb>b</button></fieldset>"
                                    "<div id=aria role=checkbox aria-checked=true>a</div>"
                                    "<input id=box type=checkbox>"
                                    "<input id=ro readonly value=r>"
                                    "<p id=plain>p</p>")));
  open("/states");
  const Frame f = main();
  struct Row {
    std::string id;
    bool visible, enabled, disabled, checked, editable;
  };
  // The less obvious rows: opacity 0 still counts as visible, and display:contents is visible
  // through its child although it has no box itself. fsb is disabled by its fieldset alone. aria
  // is checked through its attribute and counts as editable, while ro is enabled but not editable.
  // Hidden elements are still enabled, so the states are independent.
  const Row rows[] = {
      {"none", false, true, false, false, false},   {"hid", false, true, false, false, false},
      {"zero", false, true, false, false, false},   {"clear", true, true, false, false, false},
      {"contents", true, true, false, false, false}, {"fsb", true, false, true, false, false},
      {"aria", true, true, false, true, true},      {"box", true, true, false, false, true},
      {"ro", true, true, false, false, false},       {"plain", true, true, false, false, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.id);
    Locator l = f.locator("#" + r.id);
    // The handle has to be available for the hidden rows as well, so fetching it must not depend
    // on visibility.
    auto h = run(l.element_handle());
    ASSERT_TRUE(h) << h.error().text();
    EXPECT_EQ(run(l.is_visible()).value(), r.visible);
    EXPECT_EQ(run(h->is_visible()).value(), r.visible);
    // Hidden is expected to be the exact opposite of visible in every row, asked once through the
    // locator and once through the handle.
    EXPECT_EQ(run(l.is_hidden()).value(), !r.visible);
    EXPECT_EQ(run(h->is_hidden()).value(), !r.visible);
    EXPECT_EQ(run(l.is_enabled()).value(), r.enabled);
    EXPECT_EQ(run(h->is_enabled()).value(), r.enabled);
    EXPECT_EQ(run(l.is_disabled()).value(), r.disabled);
    EXPECT_EQ(run(h->is_disabled()).value(), r.disabled);
    EXPECT_EQ(run(l.is_checked()).value(), r.checked);
    EXPECT_EQ(run(h->is_checked()).value(), r.checked);
    EXPECT_EQ(run(l.is_editable()).value(), r.editable);
    EXPECT_EQ(run(h->is_editable()).value(), r.editable);
  }
  // Nothing matched: not visible, hidden, no state.
  EXPECT_EQ(run(f.locator("#missing").is_visible()).value(), false);
  EXPECT_EQ(run(f.locator("#missing").is_hidden()).value(), true);
}

TEST_F(LocatorChromium, WaitsForEachState) {
  open("/builders");
  const Frame f = main();
  FrameLocator frame("#f", f);
  // Appears (visible) after 300 ms in the page or in the frame.
  auto appear_later = [&](const std::string& doc) {
    // The script returns at once and the timer adds the element later, so the waits that follow
    // start while it is still absent. doc is a script expression, which lets the same code serve
    // the page and the frame.
    eval("(() => { setTimeout(() => { const d = " + doc +
         ".createElement('div'); d.id = 'later'; d.textContent = 'x'; " + doc + ".body.appendChild(d); }, 300); "
         "return 0; })()");
  };
  auto remove_later = [&](const std::string& doc) {
    eval("(() => { setTimeout(() => { const d = " + doc + ".getElementById('later'); if (d) d.remove(); }, 300); "
         "return 0; })()");
  };
  const std::string frame_doc = "document.getElementById('f').contentDocument";
  // The steps build on each other: absent, appearing, present, going away. Each pass works on its
  // own document, so #later is absent again when the second one starts.
  for (const bool in_frame : {false, true}) {
    SCOPED_TRACE(in_frame ? "frame" : "page");
    const std::string doc = in_frame ? frame_doc : "document";
    auto later = [&] { return in_frame ? frame.locator("#later") : f.locator("#later"); };
    // A state that already holds answers at once; the bound only guards the
    // test, so it leaves room for a loaded machine.
    const WaitForOptions quick{std::nullopt, 5000};
    // Absent.
    EXPECT_TRUE(run(later().wait_for({"detached", 5000})));
    // An element that does not exist satisfies "hidden" as well as "detached".
    EXPECT_TRUE(run(later().wait_for({"hidden", 5000})));
    // Nothing is scheduled to appear yet, so these waits must run out; a short bound keeps that
    // cheap.
    EXPECT_TRUE(timed_out(run(later().wait_for({"attached", 200}))));
    EXPECT_TRUE(timed_out(run(later().wait_for({"visible", 200}))));
    // Appearing after 300 ms.
    appear_later(doc);
    EXPECT_TRUE(run(later().wait_for({"attached", 3000})));
    // The element was given the text "x", so it has a box with a size and counts as visible.
    EXPECT_TRUE(run(later().wait_for({"visible", 3000})));
    // Present.
    EXPECT_TRUE(run(later().wait_for(quick)));
    // The element is still there, since its removal is scheduled only further down.
    EXPECT_TRUE(timed_out(run(later().wait_for({"detached", 200}))));
    EXPECT_TRUE(timed_out(run(later().wait_for({"hidden", 200}))));
    // Going away after 300 ms.
    remove_later(doc);
    EXPECT_TRUE(run(later().wait_for({"detached", 3000})));
  }
  // Several matches count as attached, whatever the strict flag.
  EXPECT_TRUE(run(f.locator("li").wait_for({"attached", 5000})));
  // Time-out 0 waits without limit.
  eval("(() => { setTimeout(() => { const d = document.createElement('p'); d.id = 'slow'; d.textContent = 's'; "
       "document.body.appendChild(d); }, 1000); return 0; })()");
  // The element comes after 1000 ms, so a zero taken as an already expired deadline would fail
  // here.
  EXPECT_TRUE(run(f.locator("#slow").wait_for({"visible", 0})));

  // Without a state the wait is for "visible", as the message shows. It also quotes the bound and
  // the selector.
  EXPECT_EQ(run(f.locator("#x").wait_for({std::nullopt, 500})).error().text(),
            "Timeout 500ms exceeded while waiting for '#x' to be visible");
  // State names are case-sensitive, and an unknown one is refused as an invalid argument rather
  // than waited for.
  EXPECT_EQ(run(f.locator("#x").wait_for({"Visible", 500})).error(),
            CoreError::invalid_argument("state", "unknown wait state: Visible"));
  const auto started = std::chrono::steady_clock::now();
  // "detached" holds when nothing matches, so an error in the selector taken for "no match" would
  // pass as a success.
  auto bad = run(f.locator("div[").wait_for({"detached", 5000}));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is<CoreError::InvalidSelector>()) << bad.error().text();
  // Staying under three of the five seconds allowed shows that the error ended the wait, not the
  // deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
}

TEST_F(LocatorChromium, WaitsNeverTakeAFailureForAnAnswer) {
  open("/builders");
  const Frame f = main();
  // Makes the lookup function in the page throw an error that says nothing about the selector or
  // the element.
  eval("window.__zq.selOne = () => { throw new Error('not the engine'); }; 0");
  // Both states are satisfied by absence, and #absent really is absent. A failed lookup read as
  // "nothing found" would therefore succeed at once; the wait has to keep trying until its 300 ms
  // are over.
  for (const char* state : {"detached", "hidden"}) {
    auto r = run(f.locator("#absent").wait_for({state, 300}));
    ASSERT_FALSE(r) << state;
    EXPECT_TRUE(r.error().is_timeout()) << r.error().text();
  }
  // A closed page ends the wait at once.
  Locator l = f.locator("#absent");
  ASSERT_TRUE(run(page().close()));
  const auto started = std::chrono::steady_clock::now();
  // The bound of 10 s lies well above the 5 s allowed below, so a wait that merely ran out would
  // fail the time check as well as the error check.
  auto closed = run(l.wait_for({"visible", 10000}));
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().is_target_closed()) << closed.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  auto resolved = run(l.resolve_element());
  ASSERT_FALSE(resolved);
  EXPECT_TRUE(resolved.error().is_target_closed()) << resolved.error().text();
  auto counted = run(l.count());
  ASSERT_FALSE(counted);
  EXPECT_TRUE(counted.error().is_target_closed()) << counted.error().text();
  // Measured from the same start, so the wait, the resolution and the count together must stay
  // within five seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

}  // namespace
