// What the page's pointer, wheel, text insertion, tracing and event enabling
// send, over an in-process peer that records every command.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "backend/cdp/page.hpp"
#include "page/event_waits.hpp"
#include "backend/dispatch/dispatch.hpp"
#include "support/recording_cdp.hpp"
#include "support/recording_page.hpp"
#include "support/run_task.hpp"

namespace {

using namespace kestrune;
using nlohmann::json;
using test_support::run;

// Copies the position out while holding its mutex, so callers compare a value that needs no lock.
// The optional result lets "no position" compare unequal to every expected point.
std::optional<MousePoint> last_pointer(const AnyPage& page) {
  std::lock_guard lk(page.cdp()->mouse_position->mutex);
  return page.cdp()->mouse_position->point;
}

TEST(PageInputProtocol, PointerEvents) {
  test_support::RecordingCdp peer(test_support::empty_result);
  const AnyPage page = test_support::recording_page(peer);
  // JSON has no NaN, and nlohmann writes it as null, which is why the second wheel command below
  // is expected with a null deltaX.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  ASSERT_TRUE(run(page.pointer_move(2.5, -2.5)));
  EXPECT_EQ(last_pointer(page), (MousePoint{2.5, -2.5}));
  ASSERT_TRUE(run(page.pointer_button(PointerButtonEvent::Press, "back", 1, 2)));
  ASSERT_TRUE(run(page.pointer_button(PointerButtonEvent::Release, "middle", 3, 4)));
  // Button events store their position too: the release at (3, 4) has replaced the (2.5, -2.5) of
  // the plain move.
  EXPECT_EQ(last_pointer(page), (MousePoint{3, 4}));
  // Smooth moves leave the last pointer position alone.
  ASSERT_TRUE(run(page.pointer_move_smooth(MovePoint{0, 0}, MovePoint{100, 10}, 4)));
  // Zero steps still sends both end points, (5, 5) and then (6, 6).
  ASSERT_TRUE(run(page.pointer_move_smooth(MovePoint{5, 5}, MovePoint{6, 6}, 0)));
  EXPECT_EQ(last_pointer(page), (MousePoint{3, 4}));
  ASSERT_TRUE(run(page.mouse_wheel(3, 4, 10.4, -0.5)));
  ASSERT_TRUE(run(page.mouse_wheel(0, 0, nan, 1)));
  // The wheel leaves the last pointer position alone.
  EXPECT_EQ(last_pointer(page), (MousePoint{3, 4}));
  ASSERT_TRUE(run(page.insert_text("")));
  ASSERT_TRUE(run(page.start_tracing()));
  ASSERT_TRUE(run(page.stop_tracing()));
  // No screencast was started on this page, yet the stop command is still sent.
  ASSERT_TRUE(run(page.stop_screencast()));

  auto moved = [](double x, double y) {
    return json{"Input.dispatchMouseEvent", {{"type", "mouseMoved"}, {"x", x}, {"y", y}}};
  };
  // Each entry is a [method, params] array. Commands without parameters need json::object(), since
  // empty braces would give null. The four-step smooth move yields five points, eased by
  // t*t*(3-2t): at t = 0.25 that is 0.15625, so (100, 10) gives (15.625, 1.5625).
  const std::vector<json> expected = {
      moved(2.5, -2.5),
      {"Input.dispatchMouseEvent", {{"type", "mousePressed"}, {"x", 1}, {"y", 2}, {"button", "back"}, {"clickCount", 1}}},
      {"Input.dispatchMouseEvent",
       {{"type", "mouseReleased"}, {"x", 3}, {"y", 4}, {"button", "middle"}, {"clickCount", 1}}},
      moved(0, 0), moved(15.625, 1.5625), moved(50, 5), moved(84.375, 8.4375), moved(100, 10),
      moved(5, 5), moved(6, 6),
      {"Input.dispatchMouseEvent", {{"type", "mouseWheel"}, {"x", 3}, {"y", 4}, {"deltaX", 10.4}, {"deltaY", -0.5}}},
      {"Input.dispatchMouseEvent", {{"type", "mouseWheel"}, {"x", 0}, {"y", 0}, {"deltaX", nullptr}, {"deltaY", 1}}},
      {"Input.insertText", {{"text", ""}}},
      {"Tracing.start", json::object()},
      {"Tracing.end", json::object()},
      {"Page.stopScreencast", json::object()},
  };
  // Comparing the whole list also checks the order and fails on any extra command.
  EXPECT_EQ(peer.calls(), expected);
}

TEST(PageInputProtocol, FailuresKeepThePositionAndStopSteps) {
  int calls = 0;
  // The first two commands succeed and every later one fails. Command 1 is the plain move, 2 the
  // smooth move's starting point and 3 its next point. The lambda holds calls by reference, so
  // calls is declared before the peer.
  test_support::RecordingCdp peer([&](const json&) -> json {
    if (++calls >= 3) return {{"error", {{"code", -32000}, {"message", "gone"}}}};
    return {{"result", json::object()}};
  });
  const AnyPage page = test_support::recording_page(peer);
  ASSERT_TRUE(run(page.pointer_move(1, 1)));
  // The second step of a smooth move fails: the rest is not sent.
  auto smooth = run(page.pointer_move_smooth(MovePoint{0, 0}, MovePoint{10, 10}, 4));
  ASSERT_FALSE(smooth);
  EXPECT_EQ(smooth.error().text(), "protocol error (CDP): gone");
  // One plain move plus two of the five smooth points; the remaining three were never sent.
  EXPECT_EQ(peer.commands().size(), 3u);
  EXPECT_FALSE(run(page.pointer_move(7, 7)));
  // A refused move is not stored, so the position is still that of the last plain move that
  // succeeded.
  EXPECT_EQ(last_pointer(page), (MousePoint{1, 1}));
  // A screencast the browser refuses reports the refusal.
  auto cast = run(page.start_screencast(80, 640, 480));
  ASSERT_FALSE(cast);
  EXPECT_EQ(cast.error().text(), "protocol error (CDP): gone");
}

TEST(PageInputProtocol, EnablingIsSentOncePerPage) {
  test_support::RecordingCdp peer(test_support::empty_result);
  const AnyPage page = test_support::recording_page(peer, std::string("CTX"));
  ASSERT_TRUE(run(page.enable_download_events()));
  ASSERT_TRUE(run(page.enable_download_events()));
  ASSERT_TRUE(run(page.enable_file_chooser_interception()));
  ASSERT_TRUE(run(page.enable_file_chooser_interception()));
  ensure_event_enabled(page, "download");
  ensure_event_enabled(page, "filechooser");
  ensure_event_enabled(page, "FileChooser");
  ensure_event_enabled(page, "dialog");
  // Enabling through ensure_event_enabled runs in the background, and a command that should not be
  // sent cannot be waited for. The pause gives a stray one time to arrive before the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto commands = peer.commands();
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0]["method"], "Browser.setDownloadBehavior");
  const json& params = commands[0]["params"];
  // nlohmann objects iterate in key order, so the expected names are alphabetical; an additional
  // parameter would fail the comparison.
  std::vector<std::string> keys;
  for (auto it = params.begin(); it != params.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"behavior", "browserContextId", "downloadPath", "eventsEnabled"}));
  EXPECT_EQ(params["behavior"], "allowAndName");
  EXPECT_EQ(params["browserContextId"], "CTX");
  EXPECT_EQ(params["downloadPath"], page.cdp()->downloads_dir.path().string());
  EXPECT_EQ(params["eventsEnabled"], true);
  EXPECT_EQ(commands[1]["method"], "Page.setInterceptFileChooserDialog");
  EXPECT_EQ(commands[1]["params"], (json{{"enabled", true}}));
}

TEST(PageInputProtocol, ListenersSwitchOnInTheBackground) {
  test_support::RecordingCdp peer(test_support::empty_result);
  const AnyPage page = test_support::recording_page(peer);
  ensure_event_enabled(page, "filechooser");
  ensure_event_enabled(page, "download");
  // Polls for at most about 2.5 seconds (500 times 5 ms) and stops as soon as both commands are
  // in.
  for (int i = 0; i < 500 && peer.commands().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::vector<std::string> methods;
  for (const auto& c : peer.commands()) methods.push_back(c["method"]);
  // The two background commands may arrive in either order, so they are sorted before comparing.
  std::sort(methods.begin(), methods.end());
  EXPECT_EQ(methods, (std::vector<std::string>{"Browser.setDownloadBehavior", "Page.setInterceptFileChooserDialog"}));
}

TEST(PageInputProtocol, WaitsEnableOnceAndTimeOutEvenWhenEnablingFails) {
  test_support::RecordingCdp peer([](const json&) -> json {
    return {{"error", {{"code", -32000}, {"message", "refused"}}}};
  });
  const AnyPage page = test_support::recording_page(peer);
  ContextHandlers handlers;
  struct Row {
    const char* name;
    const char* text;
  };
  // The repeated download row shows that a failed enabling is not retried. An unknown name such as
  // "other" times out with the download text.
  for (const Row& r : {Row{"download", "Timeout 0ms exceeded while waiting for download"},
                       Row{"download", "Timeout 0ms exceeded while waiting for download"},
                       Row{"filechooser", "Timeout 0ms exceeded while waiting for filechooser"},
                       Row{"dialog", "Timeout 0ms exceeded while waiting for dialog"},
                       Row{"other", "Timeout 0ms exceeded while waiting for download"}}) {
    // The handlers stay empty and the timeout is 0, so each wait ends by timing out; the error is
    // the timeout's text, not the peer's "refused".
    auto r2 = run(wait_for_handler_event(page, handlers, r.name, 0));
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error().text(), r.text);
  }
  // Each enabling command went out once, although it failed.
  std::vector<std::string> methods;
  for (const auto& c : peer.commands()) methods.push_back(c["method"]);
  // No sorting here: the waits run one after another, so download comes before filechooser. The
  // dialog and "other" rows add no command.
  EXPECT_EQ(methods, (std::vector<std::string>{"Browser.setDownloadBehavior", "Page.setInterceptFileChooserDialog"}));
}

}  // namespace
