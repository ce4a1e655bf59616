// The page text snapshot of a live Chromium page: its header, the tree with
// references that resolve to their elements, and incremental snapshots.
#include <gtest/gtest.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "backend/dispatch/dispatch.hpp"
#include "page/page.hpp"
#include "recording/text_snapshot.hpp"
#include "support/live_core_page.hpp"
#include "support/run_task.hpp"
#include "support/test_file_scope.hpp"

namespace KESTRUNE_TEST_FILE {

using namespace kestrune;
using test_support::HttpResponse;
using test_support::run;

class TextSnapshotChromium : public test_support::LiveCorePageTest {
 protected:
  TextSnapshotChromium() {
    server_.route("/snap", HttpResponse::text("<!doctype html><title>Snap title</title><h1>Snap</h1>"
                                              "<button id=go>Go</button><input id=name aria-label=Name>"
                                              "<div style='height:3000px'></div>"));
  }
  AiSnapshot snapshot(AiSnapshotOptions options = {}) {
    auto snap = run(build_ai_snapshot(page(), std::move(options)));
    if (!snap) throw std::runtime_error(snap.error().text());
    return std::move(*snap);
  }
  // The id of the element a reference of the snapshot stands for.
  std::string id_of(const AiSnapshot& snap, const std::string& ref) {
    auto element = run(page().backend().element_from_backend_node(ref, snap.ref_map.at(ref)));
    if (!element) return "error: " + element.error().text();
    auto id = run(element->call_js_fn_value("function() { return this.id; }"));
    return id && *id ? (*id)->get<std::string>() : "none";
  }
  static std::string ref_of(const std::string& text, const std::string& line_start) {
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(line_start + R"([^\n]*\[ref=(e[0-9]+)\])"))) return "";
    return m[1];
  }
};

TEST_F(TextSnapshotChromium, HeaderTreeAndChanges) {
  eval("console.error('before the first snapshot')");
  open("/snap");
  eval("console.error('before the first snapshot')");
  const AiSnapshot first = snapshot({.track = "t"});
  const std::string head = "### Page\n- URL: " + server_.url("/snap") + "\n- Title: Snap title\n- Scroll: 0/";
  EXPECT_EQ(first.full.rfind(head, 0), 0u) << first.full;
  EXPECT_NE(first.full.find("px (viewport: "), std::string::npos);
  EXPECT_EQ(first.full.find("- Console:"), std::string::npos);  // errors before the first call are not counted
  EXPECT_NE(first.full.find("\n### Snapshot\n- heading \"Snap\" [ref=e"), std::string::npos) << first.full;
  EXPECT_FALSE(first.incremental);
  const std::string go = ref_of(first.full, "- button \"Go\"");
  ASSERT_FALSE(go.empty()) << first.full;
  EXPECT_EQ(id_of(first, go), "go");

  // The page changes: two errors logged, a value typed, the page scrolled.
  eval("console.error('one'); console.error('two'); document.getElementById('name').value = 'typed';"
       "window.scrollTo(0, 100)");
  const AiSnapshot second = snapshot({.track = "t"});
  EXPECT_NE(second.full.find("- Console: 2 errors\n"), std::string::npos) << second.full;
  EXPECT_NE(second.full.find("- Scroll: 100/"), std::string::npos) << second.full;
  EXPECT_NE(second.full.find("- textbox \"Name\" [ref="), std::string::npos);
  EXPECT_NE(second.full.find("]: typed\n"), std::string::npos) << second.full;
  ASSERT_TRUE(second.incremental) << second.full;
  EXPECT_NE(second.incremental->find(": typed\n"), std::string::npos) << *second.incremental;
  EXPECT_EQ(second.incremental->find("button \"Go\""), std::string::npos) << *second.incremental;
  // References stay with their elements, and every one shown resolves.
  EXPECT_EQ(ref_of(second.full, "- button \"Go\""), go);
  const std::string name = ref_of(*second.incremental, "- textbox \"Name\"");
  ASSERT_FALSE(name.empty());
  EXPECT_EQ(id_of(second, name), "name");

  // A new key starts its own history.
  EXPECT_FALSE(snapshot({.track = "other"}).incremental);
}

}  // namespace KESTRUNE_TEST_FILE
