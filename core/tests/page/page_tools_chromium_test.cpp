// Page tools on a live Chromium page: performance counters, removing every
// route and the element picker.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>

#include <nlohmann/json.hpp>

#include "backend/dispatch.hpp"
#include "page/page.hpp"
#include "support/live_core_page.hpp"
#include "support/run_task.hpp"
#include "support/test_file_scope.hpp"

namespace KESTRUNE_TEST_FILE {

using namespace kestrune;
using test_support::HttpResponse;
using test_support::run;

class PageToolsChromium : public test_support::LiveCorePageTest {
 protected:
  PageToolsChromium() {
    server_.route("/tools", HttpResponse::text("<!doctype html><button id=b>Save</button><p>text</p>"));
    server_.route("/data", HttpResponse::text("served"));
  }
};

TEST_F(PageToolsChromium, MetricsAndRemovingEveryRoute) {
  open("/tools");
  auto metrics = run(page().metrics());
  ASSERT_TRUE(metrics) << metrics.error().text();
  auto documents = std::find_if(metrics->begin(), metrics->end(), [](const auto& m) { return m.name == "Documents"; });
  ASSERT_NE(documents, metrics->end());
  EXPECT_GE(documents->value, 1.0);

  auto seen = std::make_shared<std::atomic<int>>(0);
  RouteHandler handler = [seen](Route route) {
    seen->fetch_add(1);
    route.decide(RouteAction{RouteAction::Continue{}});
  };
  ASSERT_TRUE(run(page().backend().enable_interception(url_glob_matcher("**/data").value(), handler, std::nullopt)));
  const std::string fetch = "fetch('/data').then(r => r.text())";
  EXPECT_EQ(eval(fetch), "served");
  EXPECT_EQ(seen->load(), 1);
  run(page().unroute_all(UnrouteBehavior::Wait));
  EXPECT_EQ(eval(fetch), "served");
  EXPECT_EQ(seen->load(), 1);
}

}  // namespace KESTRUNE_TEST_FILE
