// Locator builders on pages, frames, locators and frame locators: selector
// texts, frames and strict flags, without any page traffic.
#include <gtest/gtest.h>

#include "backend/cdp/page.hpp"
#include "page/locator.hpp"
#include "page/frame.hpp"
#include "page/page.hpp"
#include "support/core_page.hpp"
#include "support/recording_cdp.hpp"
#include "support/run_task.hpp"

namespace {

using namespace kestrune;
using nlohmann::json;
using test_support::run;

// Every request gets the same empty result object, so a builder that needed a real answer from the
// browser would have nothing to read.
struct ScriptedPages {
  ScriptedPages()
      : peer([](const json&) -> json { return {{"result", json::object()}}; }),
        page(make("T1")),
        other(make("T2")) {}
  // The session id is derived from the target, so "T1" runs in session "S-T1" and the two pages
  // stay distinct on one shared peer.
  Page make(std::string target) {
    AnyPage backend(AnyPage::CdpPipe{
        CdpPage::create({.transport = peer.transport(), .target_id = target, .session_id = std::string("S-" + target)})
            .value()});
    // The scripted replies carry no frame id, so it is set by hand, equal to the target id. This
    // has to happen before the backend is moved into the page.
    backend.cdp()->main_frame_id->set(target);
    return test_support::core_page(std::move(backend));
  }
  Frame frame(const Page& p, std::string id) const { return Frame(p, std::make_shared<const std::string>(std::move(id))); }
  // Must stay declared before the pages: members are initialised in declaration order, and make()
  // calls peer.transport() while page and other are being built.
  test_support::RecordingCdp peer;
  Page page;
  Page other;
};

TEST(LocatorBuilders, ChainingFilteringAndCombining) {
  ScriptedPages pages;
  const Frame child = pages.frame(pages.page, "child");
  Locator base = child.locator("div");
  EXPECT_EQ(base.selector(), "div");
  EXPECT_TRUE(base.strict());
  EXPECT_EQ(base.frame().frame_id(), "child");

  // An empty selector adds no part and no separator, so the result is "span" and not " >> span".
  EXPECT_EQ(child.locator("").locator("span").selector(), "span");
  EXPECT_EQ(base.locator("span").selector(), "div >> span");

  // Changing a copy shows that the flag is passed on to chained locators; the same copy serves as
  // the non-strict receiver further down.
  Locator loose = base;
  loose.set_strict(false);
  EXPECT_FALSE(loose.locator("span").strict());
  EXPECT_EQ(loose.filter({}), loose);

  // False is not the same as unset: it writes its own piece, while the empty options above add
  // nothing.
  FilterOptions visible_false;
  visible_false.visible = false;
  EXPECT_EQ(base.filter(visible_false).selector(), "div >> visible=false");

  // Pieces come in a fixed order whatever the options hold.
  FilterOptions all;
  // The options are assigned in exactly the reverse of the order expected in the text, so output
  // that followed assignment order would fail.
  all.visible = true;
  all.has_not = FilterInner(std::string("i"));
  // A different frame of the same page is accepted here. The inner selector is quoted as one
  // string, which keeps its own ">>" from splitting the outer chain.
  all.has = FilterInner(pages.frame(pages.page, "another-frame").locator("b >> c"));
  all.has_not_text = "no \"x\"";
  all.has_text = "yes";
  EXPECT_EQ(base.filter(all).selector(),
            R"(div >> internal:has-text="yes" >> internal:has-not-text="no \"x\"" >> internal:has="b >> c" >> )"
            R"(internal:has-not="i" >> visible=true)");

  // An inner locator of another page can never match.
  FilterOptions cross;
  // The error piece replaces the inner selector, so neither "b" nor "c" appears in the text, and
  // filter() still returns a locator.
  cross.has = FilterInner(pages.frame(pages.other, "T2").locator("b"));
  cross.has_not = FilterInner(pages.frame(pages.other, "T2").locator("c"));
  EXPECT_EQ(base.filter(cross).selector(),
            "div >> internal:has-cross-frame-error=true >> internal:has-not-cross-frame-error=true");

  // or/and keep the receiver's frame and strict flag and take the other's text only.
  Locator other_page = pages.frame(pages.other, "T2").locator("p \"q\"");
  // The non-strict receiver makes the source of the flag visible. Unlike has and has_not, a
  // locator from another page is taken here without an error piece.
  Locator either = loose.or_(other_page);
  EXPECT_EQ(either.selector(), R"(div >> internal:or="p \"q\"")");
  EXPECT_FALSE(either.strict());
  EXPECT_EQ(either.frame().frame_id(), "child");
  EXPECT_EQ(loose.and_(other_page).selector(), R"(div >> internal:and="p \"q\"")");
}

TEST(LocatorBuilders, FrameBoundaryAndGetByFamilies) {
  ScriptedPages pages;
  const Frame main = pages.frame(pages.page, "T1");
  FrameLocator frames("iframe#f", main);
  Locator inside = frames.locator("button");
  EXPECT_EQ(inside.selector(), "iframe#f >> internal:control=enter-frame >> button");
  EXPECT_TRUE(inside.strict());
  // Unlike an empty locator selector, an empty frame selector keeps its place, which leaves the
  // text starting with the separator.
  EXPECT_EQ(FrameLocator("", main).locator("b").selector(), " >> internal:control=enter-frame >> b");
  FilterOptions with_text;
  with_text.has_text = "go";
  EXPECT_EQ(frames.locator("button", with_text).selector(),
            R"(iframe#f >> internal:control=enter-frame >> button >> internal:has-text="go")");

  // Every family writes the same text; Locator and FrameLocator chain it.
  RoleOptions role;
  // No exact flag is set, and the expected name ends in "i", the same suffix the other families
  // write when passed false; true gives "s".
  role.name = TextMatcher::text("OK");
  const TextMatcher text = TextMatcher::text("a\"b");
  // One row holds the same query built through four receivers. Only the page's builder returns a
  // Result, so that column has to be checked before use.
  struct Row {
    std::string expected;
    Locator frame;
    Result<Locator> page;
    Locator locator;
    Locator frame_locator;
  };
  const Locator list = main.locator("ul");
  const Row rows[] = {
      {R"(internal:role=button[name="OK"i])", main.get_by_role("button", role), pages.page.get_by_role("button", role),
       list.get_by_role("button", role), frames.get_by_role("button", role)},
      {R"(internal:text="a\"b"s)", main.get_by_text(text, true), pages.page.get_by_text(text, true),
       list.get_by_text(text, true), frames.get_by_text(text, true)},
      {R"(internal:label="a\"b"i)", main.get_by_label(text, false), pages.page.get_by_label(text, false),
       list.get_by_label(text, false), frames.get_by_label(text, false)},
      {R"(internal:attr=[title="a\"b"i])", main.get_by_title(text, false), pages.page.get_by_title(text, false),
       list.get_by_title(text, false), frames.get_by_title(text, false)},
      {R"(internal:attr=[alt="a\"b"s])", main.get_by_alt_text(text, true), pages.page.get_by_alt_text(text, true),
       list.get_by_alt_text(text, true), frames.get_by_alt_text(text, true)},
      {R"(internal:attr=[placeholder="a\"b"i])", main.get_by_placeholder(text, false),
       pages.page.get_by_placeholder(text, false), list.get_by_placeholder(text, false),
       frames.get_by_placeholder(text, false)},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.expected);
    EXPECT_EQ(r.frame.selector(), r.expected);
    // ASSERT leaves the test at once, which keeps the dereferences below from touching a failed
    // Result.
    ASSERT_TRUE(r.page);
    EXPECT_EQ(r.page->selector(), r.expected);
    // The page builders take the main frame, whose id is the one make() set.
    EXPECT_EQ(r.page->frame().frame_id(), "T1");
    EXPECT_EQ(r.locator.selector(), "ul >> " + r.expected);
    EXPECT_EQ(r.frame_locator.selector(), "iframe#f >> internal:control=enter-frame >> " + r.expected);
  }
  // The attribute name comes from the builder, as the call passes only the value, and the match is
  // written with "s" without any exact argument.
  EXPECT_EQ(main.get_by_test_id(TextMatcher::text("x")).selector(), R"(internal:testid=[data-testid="x"s])");
}

}  // namespace
