// Page tools on a live Chromium page: performance counters, removing every
// route and the element picker.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <memory>

#include <nlohmann/json.hpp>

#include "backend/dispatch/dispatch.hpp"
#include "page/page.hpp"
#include "support/live_core_page.hpp"
#include "support/run_task.hpp"
#include "support/test_file_scope.hpp"

namespace KESTRUNE_TEST_FILE {

using namespace kestrune;
using test_support::HttpResponse;
using test_support::run;

// Runs the page tools against a real Chromium page served by the fixture's own server, where
// /tools holds one button and /data a fixed text. The route test repeats one fetch before and
// after the routes are removed. The picker test runs pick_locator on a second thread, because it
// returns only once the user picks or cancels, while the test thread plays the user. That thread
// must first wait for picker_listens(), or its click would reach the page before the picker does.
class PageToolsChromium : public test_support::LiveCorePageTest {
 protected:
  PageToolsChromium() {
    server_.route("/tools", HttpResponse::text("<!doctype html><button id=b>Save</button><p>text</p>"));
    server_.route("/data", HttpResponse::text("served"));
  }
  // Polls until the page's picker listens (the picker is started by another thread).
  bool picker_listens() {
    // Up to 1000 looks with 20 ms between them: at least 20 seconds before giving up.
    for (int i = 0; i < 1000; ++i) {
      if (eval("window.__zqPickerReady === true") == true) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
};

TEST_F(PageToolsChromium, MetricsAndRemovingEveryRoute) {
  open("/tools");
  auto metrics = run(page().metrics());
  ASSERT_TRUE(metrics) << metrics.error().text();
  auto documents = std::find_if(metrics->begin(), metrics->end(), [](const auto& m) { return m.name == "Documents"; });
  ASSERT_NE(documents, metrics->end());
  // The open page is itself a document; the browser may count more, so only the lower bound is
  // fixed.
  EXPECT_GE(documents->value, 1.0);

  // Shared and atomic because the handler keeps its own reference and may run on another thread.
  auto seen = std::make_shared<std::atomic<int>>(0);
  RouteHandler handler = [seen](Route route) {
    seen->fetch_add(1);
    // An intercepted request stays paused until it is decided; continuing it lets the server
    // answer "served".
    route.decide(RouteAction{RouteAction::Continue{}});
  };
  ASSERT_TRUE(run(page().backend().enable_interception(url_glob_matcher("**/data").value(), handler, std::nullopt)));
  const std::string fetch = "fetch('/data').then(r => r.text())";
  EXPECT_EQ(eval(fetch), "served");
  EXPECT_EQ(seen->load(), 1);
  run(page().unroute_all(UnrouteBehavior::Wait));
  EXPECT_EQ(eval(fetch), "served");
  // The body is the same with or without the route, so the unchanged count is what shows that the
  // handler is gone.
  EXPECT_EQ(seen->load(), 1);
}

TEST_F(PageToolsChromium, PickerAnswersTheClickedElementOrItsCancellation) {
  open("/tools");
  eval("window.seen = []; for (const t of ['mousedown', 'mouseup', 'click']) "
       "document.getElementById('b').addEventListener(t, () => window.seen.push(t))");
  auto picking = std::async(std::launch::async, [&] { return run(page().pick_locator()); });
  // Once the picker listens, a click through the page's mouse picks the button.
  ASSERT_TRUE(picker_listens());
  // The button's centre in viewport coordinates: x 10 and width 40 give 30.
  auto box = eval("(() => { const r = document.getElementById('b').getBoundingClientRect(); "
                  "return [r.x + r.width / 2, r.y + r.height / 2]; })()");
  ASSERT_TRUE(run(page().click_at(box[0].get<double>(), box[1].get<double>())));
  auto picked = picking.get();
  ASSERT_TRUE(picked) << picked.error().text();
  EXPECT_EQ(run(picked->get_attribute("id")).value(), std::optional<std::string>("b"));
  EXPECT_EQ(eval("window.seen"), nlohmann::json::array());  // the page saw nothing of the pick

  auto cancelled = std::async(std::launch::async, [&] { return run(page().pick_locator()); });
  ASSERT_TRUE(picker_listens());
  // Cancelling from inside the page must end the waiting call with an error, not with an empty
  // locator.
  eval("window.__zqPickerCancel()");
  auto answer = cancelled.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(), "interrupted: pickLocator: cancelled before a selection was made");
}

}  // namespace KESTRUNE_TEST_FILE
