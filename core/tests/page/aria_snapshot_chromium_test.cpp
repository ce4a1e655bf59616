// Aria snapshots across frames: reading the engine's reply, the options object,
// and snapshots of live Chromium pages with nested iframes and depth limits.
#include <gtest/gtest.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "page/aria_snapshot.hpp"
#include "page/locator.hpp"
#include "page/page.hpp"
#include "support/live_core_page.hpp"
#include "support/run_task.hpp"
#include "support/test_file_scope.hpp"

namespace KESTRUNE_TEST_FILE {

using namespace kestrune;
using test_support::HttpResponse;
using test_support::run;

TEST(AriaSnapshotRecords, OptionsObjectAndReplyReading) {
  // A missing depth and an empty prefix are left out of the object and not written as null or "".
  // A negative depth is passed on unchanged.
  EXPECT_EQ(aria_snapshot_options_json("default", std::nullopt, ""), R"({"mode":"default"})");
  EXPECT_EQ(aria_snapshot_options_json("ai", -2, "f3"), R"({"depth":-2,"mode":"ai","refPrefix":"f3"})");

  // The same record is expected from the object form and from the array form below. "e9" has no
  // entry among the depths, which the reading must accept.
  const AriaRaw sample{"- a\n- iframe [ref=e2]", {"e2", "e9"}, {{"e2", 0}}};
  struct Case {
    std::string text;
    std::optional<AriaRaw> raw;  // none: the reading fails with `error`
    std::string error;
  };
  // Blank text and an empty object read as an empty record, an unknown field is ignored, and an
  // array may stop early but not run past three elements. A depth must be a whole number that fits
  // 32 bits without sign: 4294967296 is one more than the largest, 4294967295.
  const Case cases[] = {
      {"", AriaRaw{}, ""},
      {" \n\t", AriaRaw{}, ""},
      {R"({"full":"- a\n- iframe [ref=e2]","iframeRefs":["e2","e9"],"iframeDepths":{"e2":0},"incremental":1})",
       sample, ""},
      {R"(["- a\n- iframe [ref=e2]",["e2","e9"],{"e2":0}])", sample, ""},
      {R"(["- a"])", AriaRaw{"- a", {}, {}}, ""},
      {R"({})", AriaRaw{}, ""},
      {R"({"full":"a","full":"b"})", std::nullopt, "ariaSnapshot parse: duplicate field `full`"},
      {R"({"iframeDepths":{"e1":1.5}})", std::nullopt, "ariaSnapshot parse: invalid type"},
      {R"({"iframeDepths":{"e1":4294967296}})", std::nullopt, "ariaSnapshot parse: invalid value: integer `4294967296`"},
      {R"({"iframeRefs":"e1"})", std::nullopt, "ariaSnapshot parse: invalid type: string \"e1\""},
      {R"(["a",[],{},4])", std::nullopt, "ariaSnapshot parse: invalid length 4"},
      {"{nope", std::nullopt, "ariaSnapshot parse: "},
  };
  for (const auto& c : cases) {
    auto raw = parse_aria_raw(c.text);
    if (c.raw) {
      ASSERT_TRUE(raw) << c.text << ": " << raw.error().text();
      EXPECT_EQ(*raw, *c.raw) << c.text;
    } else {
      ASSERT_FALSE(raw) << c.text;
      EXPECT_TRUE(raw.error().get_if<CoreError::Evaluation>()) << c.text;
      // Only a part of the message is looked for, so the position or detail that the parser adds
      // does not matter.
      EXPECT_NE(raw.error().text().find(c.error), std::string::npos) << c.text << ": " << raw.error().text();
    }
  }
}

// The frames form a small tree: the top page holds a and b, and a holds c. That makes depth-first
// order (a, c, b) differ from order by level (a, b, c).
class AriaSnapshotChromium : public test_support::LiveCorePageTest {
 protected:
  AriaSnapshotChromium() {
    server_.route("/top", HttpResponse::text("<!doctype html><h1>Top</h1><iframe id=a src='/a'></iframe>"
                                             "<nav aria-label=N><iframe id=b src='/b'></iframe></nav>"
                                             "<p class=two>x</p><p class=two>y</p>"));
    server_.route("/a", HttpResponse::text("<!doctype html><button>A</button><iframe id=c src='/c'></iframe>"));
    server_.route("/b", HttpResponse::text("<!doctype html><button>B</button>"));
    server_.route("/c", HttpResponse::text("<!doctype html><button>C</button>"));
  }
  // The snapshot with reference numbers written as "#".
  std::string snapshot(AriaSnapshotOptions options = {}) {
    auto text = run(at("body").aria_snapshot(std::move(options)));
    if (!text) return "error: " + text.error().text();
    // The pattern covers only the e-number and its bracket, so "[ref=f1e12]" becomes "[ref=f1e#]"
    // and the frame's prefix can still be compared.
    return std::regex_replace(*text, std::regex("e[0-9]+\\]"), "e#]");
  }
};

TEST_F(AriaSnapshotChromium, FramesAreSplicedInDepthFirst) {
  open("/top");
  // A frame's content stands two spaces deeper than its iframe line, which gains a colon. The
  // iframe of c has the prefix f1 because its element lies in frame a; those of a and b lie in the
  // main frame and have none.
  const std::string all =
      "- heading \"Top\" [level=1]\n"
      "- iframe [ref=e#]:\n"
      "  - button \"A\"\n"
      "  - iframe [ref=f1e#]:\n"
      "    - button \"C\"\n"
      "- navigation \"N\":\n"
      "  - iframe [ref=e#]:\n"
      "    - button \"B\"\n"
      "- paragraph: x\n"
      "- paragraph: y";
  EXPECT_EQ(snapshot(), all);
  EXPECT_EQ(snapshot({.mode = "AI"}), all);  // only "ai" picks the ai mode

  // In ai mode every line has its reference: the frames are numbered depth first.
  const std::string ai = snapshot({.mode = "ai"});
  // C gets f2 and B gets f3, although b is a direct child of the top page: the frame inside a is
  // numbered before the walk moves on to b.
  EXPECT_NE(ai.find("- button \"A\" [ref=f1e#]"), std::string::npos) << ai;
  EXPECT_NE(ai.find("- button \"C\" [ref=f2e#]"), std::string::npos) << ai;
  EXPECT_NE(ai.find("- button \"B\" [ref=f3e#]"), std::string::npos) << ai;

  // A depth limit leaves an iframe whose frame would get no level on its own line.
  const std::string depth2 =
      "- heading \"Top\" [level=1]\n"
      "- iframe [ref=e#]:\n"
      "  - button \"A\"\n"
      "  - iframe [ref=f1e#]\n"
      "- navigation \"N\":\n"
      "  - iframe [ref=e#]\n"
      "- paragraph: x\n"
      "- paragraph: y";
  // With two levels, a's line is the first and its content the second, so c's content would be a
  // third and is left out. The iframe of b already sits on the second level, inside the
  // navigation. Three levels are enough for everything, and 0 sets no limit.
  EXPECT_EQ(snapshot({.depth = 2}), depth2);
  EXPECT_EQ(snapshot({.depth = 3}), all);
  EXPECT_EQ(snapshot({.depth = 0}), all);

  // A focused iframe's line is expanded like the others.
  eval("document.getElementById('b').focus()");
  // The focus puts "[active]" ahead of the reference, so the line must be recognised by more than
  // the text "iframe [ref=".
  EXPECT_NE(snapshot().find("  - iframe [active] [ref=e#]:\n    - button \"B\""), std::string::npos) << snapshot();
}

TEST_F(AriaSnapshotChromium, FailuresOfTheLocator) {
  open("/top");
  // Two paragraphs have the class, and a snapshot needs exactly one element, so this is a
  // strict-mode error and not a time-out.
  auto several = run(at(".two").aria_snapshot({.timeout = 1000}));
  ASSERT_FALSE(several);
  EXPECT_TRUE(several.error().get_if<CoreError::StrictModeViolation>()) << several.error().text();
  auto missing = run(at("#none").aria_snapshot({.timeout = 300}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Timeout 300ms exceeded while ariaSnapshot");
  // Inside a frame, through the frame-entering part of the selector.
  auto inner = run(at("#a >> internal:control=enter-frame >> body").aria_snapshot());
  // The snapshot starts in frame a, so a now counts as the root: the iframe of c has no prefix
  // here, while the snapshot of the whole page gave it f1.
  ASSERT_TRUE(inner) << inner.error().text();
  EXPECT_EQ(std::regex_replace(*inner, std::regex("e[0-9]+\\]"), "e#]"),
            "- button \"A\"\n- iframe [ref=e#]:\n  - button \"C\"");
}

}  // namespace KESTRUNE_TEST_FILE
