// Screenshot styling and the screencast on a live Chromium page.
#include <gtest/gtest.h>

#include <chrono>

#include "backend/cdp/emulation.hpp"
#include "backend/cdp/screencast.hpp"
#include "backend/cdp/screenshot_style.hpp"
#include "support/chromium.hpp"
#include "support/live_page.hpp"
#include "support/loopback_server.hpp"
#include "support/test_file_scope.hpp"

namespace KESTRUNE_TEST_FILE {

using namespace kestrune;
using test_support::HttpResponse;
using test_support::LivePage;
using test_support::run;

// Applies the style script to a real page and checks it three ways: the text of the style element,
// the computed style, and a painted pixel.
TEST(CdpScreenshotStyle, CaretHiddenAndStylePainted) {
  KESTRUNE_REQUIRE_CHROMIUM();
  test_support::LoopbackServer server;
  server.route("/", HttpResponse::text(R"(<!doctype html><body style="margin:0;background:#fff">
<input id="field" style="position:absolute;left:0;top:150px">
<div id="secret" style="position:absolute;left:10px;top:10px;width:80px;height:60px;background:#f00"></div>)"));
  LivePage live;
  live.go(server.url("/"));
  // The field takes the focus so that a caret would be drawn there if the style did not hide it.
  live.eval("field.focus()");

  ScreenshotStyleOptions o;
  // The comment in the style would set window.injected if the CSS were pasted into a template
  // literal. The !important is needed to beat the red of the inline style attribute.
  o.style = "/* ${window.injected = 1} */ #field { outline: none } #secret { background: #00FF00 !important }";
  const std::string css = screenshot_style_css(o);
  live.eval(screenshot_style_script(css));

  EXPECT_EQ(live.eval("typeof window.injected"), "undefined");
  EXPECT_EQ(live.eval("document.getElementById('__zq_screenshot_style__').textContent"), css);
  // The caret option is left at its default, which hides the caret; transparent computes to this
  // value.
  EXPECT_EQ(live.eval("getComputedStyle(field).caretColor"), "rgba(0, 0, 0, 0)");

  auto shot = run(live.page().send("Page.captureScreenshot", Json{{"format", "png"}}));
  ASSERT_TRUE(shot) << shot.error().text();
  // The browser decodes its own PNG; the pixel inside the restyled element.
  const std::string decode =
      "new Promise(r => { const i = new Image(); i.onload = () => { const c = document.createElement('canvas');"
      " c.width = i.width; c.height = i.height; const g = c.getContext('2d'); g.drawImage(i, 0, 0);"
      " r(Array.from(g.getImageData(50, 40, 1, 1).data)); }; i.src = 'data:image/png;base64," +
      std::string(json::as_str(json::member(*shot, "data")).value_or("")) + "'; })";
  // The box covers x 10 to 90 and y 10 to 70, so the pixel at (50, 40) lies well inside it and
  // must be opaque green. The expression is a promise, so eval has to wait for the image to load.
  EXPECT_EQ(live.eval(decode), Json::parse("[0,255,0,255]"));
}

// The page repaints every 30 ms, which keeps giving the browser something new to send.
TEST(CdpScreencast, FramesArriveAreAcknowledgedAndStopDrains) {
  KESTRUNE_REQUIRE_CHROMIUM();
  test_support::LoopbackServer server;
  server.route("/", HttpResponse::text(R"(<!doctype html><body><div id="n">0</div>
<script>let i = 0; setInterval(() => { n.textContent = ++i; document.body.style.background = i % 2 ? '#eee' : '#ccc'; }, 30);</script>)"));
  LivePage live;
  live.go(server.url("/"));

  // The sending end moves into the screencast, so the test can later see the queue close once that
  // end is gone.
  auto [tx, rx] = rt::mpsc::unbounded_channel<ScreencastFrame>();
  auto [stop_tx, stop_rx] = rt::oneshot::channel<std::monostate>();
  auto started = run(start_screencast(live.page(), 60, 400, 300, std::move(tx), std::move(stop_rx)));
  ASSERT_TRUE(started) << started.error().text();

  // The browser sends a further frame only once the last one is acknowledged.
  auto receive_frames = [](rt::mpsc::Receiver<ScreencastFrame>& frames, int wanted) -> rt::Task<int> {
    int got = 0;
    while (got < wanted) {
      // The limit applies to each frame, not to the whole run. An empty outer result means the
      // time ran out, an empty inner one that the queue closed; both return the count so far.
      auto f = co_await rt::with_timeout(std::chrono::seconds(10), frames.recv());
      if (!f || !*f) co_return got;
      EXPECT_GE((*f)->data.size(), 3u);
      EXPECT_EQ((*f)->data[0], 0xFF);  // JPEG
      // Seconds since the epoch are above this bound, while a time counted from the start of the
      // browser would fall below it.
      EXPECT_GT((*f)->timestamp, 1e9);
      ++got;
    }
    co_return got;
  };
  EXPECT_EQ(run(receive_frames(rx, 5)), 5);

  // The browser is told to stop first, and then the signal ends the task on this side.
  ASSERT_TRUE(run(stop_screencast(live.page())));
  stop_tx.send(std::monostate{});
  // The task ends after what had arrived; the queue then closes.
  auto drain = [](rt::mpsc::Receiver<ScreencastFrame>& frames) -> rt::Task<bool> {
    for (;;) {
      auto f = co_await rt::with_timeout(std::chrono::seconds(10), frames.recv());
      // False means the queue stayed open and silent for ten seconds; late frames are dropped
      // until it closes.
      if (!f) co_return false;
      if (!*f) co_return true;
    }
  };
  EXPECT_TRUE(run(drain(rx)));
}

}  // namespace KESTRUNE_TEST_FILE
