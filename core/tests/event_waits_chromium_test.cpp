// Event waits, screencast and tracing against Debian Chromium: dialogs,
// downloads and file choosers handed to waits, frames of a screencast.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "backend/cdp/evaluation.hpp"
#include "backend/cdp/input.hpp"
#include "backend/cdp/navigation.hpp"
#include "event_waits.hpp"
#include "page_input.hpp"
#include "support/chromium.hpp"
#include "support/chromium_pages.hpp"
#include "support/loopback_server.hpp"
#include "support/proc_util.hpp"
#include "support/run_task.hpp"

namespace {

using namespace kestrune;
using namespace std::chrono_literals;
using nlohmann::json;
using test_support::ChromiumPages;
using test_support::HttpResponse;
using test_support::LoopbackServer;
using test_support::run;

// Throws because gtest's ASSERT macros work only in functions that return void. The caller owns
// the browser and has to keep it for as long as it uses the pages.
std::unique_ptr<ChromiumPages> launch() {
  auto browser = ChromiumPages::launch();
  if (!browser) throw std::runtime_error("launch: " + browser.error().text());
  return std::move(*browser);
}

// A failed evaluation throws. One that succeeds without a value gives JSON null, so a comparison
// with the expected value fails in the ordinary way.
json eval(const CdpPage& page, std::string expression) {
  auto value = run(evaluate(page, std::move(expression)));
  if (!value) throw std::runtime_error("evaluate: " + value.error().text());
  return value->value_or(json());
}

// Null stands for two cases, a failed wait and an event of another kind. The result is taken by
// reference and left intact, so the caller can still tell them apart in its failure message.
template <class T>
std::shared_ptr<T> event_of(Result<HandlerEvent>& r) {
  if (!r) return nullptr;
  auto* p = std::get_if<std::shared_ptr<T>>(&*r);
  return p ? *p : nullptr;
}

TEST(EventWaitsChromium, DialogsDownloadsAndFileChoosersReachTheirWaits) {
  KESTRUNE_REQUIRE_CHROMIUM();
  LoopbackServer server;
  // The file input is fixed at the top left corner, 120 by 40 pixels, so that the later click at
  // 30, 20 lands inside it.
  server.route("/page", HttpResponse::text("<input type=file id=f style='position:absolute;left:0;top:0;"
                                           "width:120px;height:40px'><a id=d href='/file' download>d</a>"));
  server.route("/file", HttpResponse{200,
                                     {{"Content-Type", "application/octet-stream"},
                                      {"Content-Disposition", "attachment; filename=x.txt"}},
                                     "payload"});
  auto browser = launch();
  const CdpPage cdp = browser->new_page().value();
  const AnyPage page(AnyPage::CdpPipe{cdp});
  const ContextHandlers handlers = browser->handlers();
  ASSERT_TRUE(run(goto_url(cdp, server.url("/page"), std::nullopt, WaitUntil::Load, 10000)));

  // Two waits pending at once both get the one dialog; it waits for an answer.
  auto dialogs = [](AnyPage page, ContextHandlers h) -> rt::Task<std::pair<Result<HandlerEvent>, Result<HandlerEvent>>> {
    // Both waits are spawned first, and the loop below holds the dialog back until their handlers
    // are registered. It counts to three because one handler is there besides the two waits. A
    // dialog opened earlier could pass a wait by.
    auto first = rt::spawn(wait_for_handler_event(page, h, "dialog", 20000));
    auto second = rt::spawn(wait_for_handler_event(page, h, "dialog", 20000));
    while (h.dialogs->handlers.snapshot().size() < 3) co_await rt::sleep(1ms);
    // confirm() blocks the page's script until it is answered. Through setTimeout it runs after
    // the evaluation has returned its true; called directly, it would keep the evaluation waiting
    // for an answer that comes only later in the test.
    auto opened = co_await evaluate(*page.cdp(), "setTimeout(() => { window.answer = confirm('sure?'); }, 0); true");
    (void)opened;
    auto a = co_await first.join();
    auto b = co_await second.join();
    co_return std::make_pair(std::move(*a), std::move(*b));
  };
  auto [a, b] = run(dialogs(page, handlers));
  auto dialog = event_of<Dialog>(a);
  ASSERT_TRUE(dialog) << (a ? "not a dialog" : a.error().text());
  // The pointers are compared: both waits hold the same dialog object, so the one answer below
  // settles it for both.
  EXPECT_EQ(event_of<Dialog>(b), dialog);
  EXPECT_EQ(dialog->message, "sure?");
  EXPECT_EQ(dialog->type, DialogType::Confirm);
  ASSERT_TRUE(run(Dialog::accept(dialog, std::nullopt)));
  // The page assigns the answer only after confirm() has returned, which may be later than the
  // reply to accept, so the value is polled.
  EXPECT_TRUE(test_support::wait_until([&] { return eval(cdp, "window.answer === true") == true; }));

  // A download, with download reporting switched on by the wait itself.
  auto downloads = [](AnyPage page, ContextHandlers h) -> rt::Task<Result<HandlerEvent>> {
    // Here the loop waits for two handlers, one that is there already and the one of this wait. A
    // click before that could start a download that the wait does not see.
    auto waiting = rt::spawn(wait_for_handler_event(page, h, "download", 20000));
    while (h.downloads->handlers.snapshot().size() < 2) co_await rt::sleep(1ms);
    // The behaviour is set before the wait is entered.
    auto clicked = co_await evaluate(*page.cdp(), "document.getElementById('d').click(); true");
    (void)clicked;
    auto r = co_await waiting.join();
    co_return std::move(*r);
  };
  auto d = run(downloads(page, handlers));
  auto download = event_of<Download>(d);
  ASSERT_TRUE(download) << (d ? "not a download" : d.error().text());
  // The name comes from the Content-Disposition header, not from the URL, which ends in "file".
  EXPECT_EQ(download->suggested_filename(), "x.txt");
  auto path = run(download->path());
  ASSERT_TRUE(path) << path.error().text();
  // The file is read as soon as path() has resolved, so a path given out before the download was
  // complete would show as a wrong content.
  std::ifstream file(*path);
  std::stringstream content;
  content << file.rdbuf();
  EXPECT_EQ(content.str(), "payload");

  // A file chooser opened by a click, with interception switched on by the wait.
  auto choosers = [](AnyPage page, ContextHandlers h) -> rt::Task<Result<HandlerEvent>> {
    auto waiting = rt::spawn(wait_for_handler_event(page, h, "filechooser", 20000));
    // Both conditions are needed: the handler receives the event, and the flag tells that
    // interception was requested. Without interception the browser would open its own chooser and
    // send no event.
    while (!page.cdp()->file_chooser_enabled->load() || h.file_choosers->snapshot().size() < 2)
      co_await rt::sleep(1ms);
    // Interception is on once its command was answered: give it a moment by
    // asking the page something in the same session first.
    auto ping = co_await evaluate(*page.cdp(), "1");
    (void)ping;
    // A mouse click through the input commands counts as a user's action, which browsers ask for
    // before they open a file chooser.
    auto clicked = co_await click(*page.cdp(), "left", 30, 20, 1);
    (void)clicked;
    auto r = co_await waiting.join();
    co_return std::move(*r);
  };
  auto f = run(choosers(page, handlers));
  auto chooser = event_of<FileChooser>(f);
  ASSERT_TRUE(chooser) << (f ? "not a file chooser" : f.error().text());
  EXPECT_FALSE(chooser->multiple);

  // Nothing comes: the time-out text of the kind.
  auto none = run(wait_for_handler_event(page, handlers, "dialog", 50));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "Timeout 50ms exceeded while waiting for dialog");
}

TEST(EventWaitsChromium, ScreencastFramesEndAfterTheStopSignalAndTracing) {
  KESTRUNE_REQUIRE_CHROMIUM();
  // Screencast frames follow what the page draws, so a still page might not give the two frames
  // that the test waits for.
  LoopbackServer server;
  // A page that keeps repainting.
  server.route("/anim", HttpResponse::text("<div id=x>0</div><script>let n = 0; setInterval(() => "
                                           "{ document.getElementById('x').textContent = ++n; }, 16);</script>"));
  auto browser = launch();
  const CdpPage cdp = browser->new_page().value();
  const AnyPage page(AnyPage::CdpPipe{cdp});
  ASSERT_TRUE(run(goto_url(cdp, server.url("/anim"), std::nullopt, WaitUntil::Load, 10000)));

  auto body = [](AnyPage page) -> rt::Task<Result<std::pair<int, bool>>> {
    auto stream = co_await start_page_screencast(page, 50, 320, 240);
    if (!stream) co_return std::unexpected(std::move(stream.error()));
    int frames = 0;
    // Frames come while the stop signal is kept.
    while (frames < 2) {
      auto next = stream->frames.recv();
      auto frame = co_await rt::with_timeout(std::chrono::seconds(20), std::move(next));
      // The outer check is the time-out, the inner one the closed queue. Either means that the
      // stream ended too early, and the pair then reports false with the frames counted so far.
      if (!frame || !*frame) co_return std::make_pair(frames, false);
      // FF D8 are the first two bytes of a JPEG image. A frame that does not begin with them is
      // skipped and not counted.
      if ((*frame)->data.size() > 2 && (*frame)->data[0] == 0xFF && (*frame)->data[1] == 0xD8) ++frames;
    }
    stream->stop.send(std::monostate{});
    // After the stop the queue drains and closes.
    bool closed = false;
    // Frames that were queued before the stop may still arrive and are thrown away. Only a closed
    // queue sets the flag. A time-out leaves the loop with false, so a queue that stays open fails
    // the test instead of hanging it.
    for (;;) {
      auto next = stream->frames.recv();
      auto frame = co_await rt::with_timeout(std::chrono::seconds(20), std::move(next));
      if (!frame) break;
      if (!*frame) {
        closed = true;
        break;
      }
    }
    // Called after the queue has been drained, so the end seen above comes from the stop signal
    // alone and not from this call.
    auto stopped = co_await stop_page_screencast(page);
    if (!stopped) co_return std::unexpected(std::move(stopped.error()));
    co_return std::make_pair(frames, closed);
  };
  auto r = run(body(page));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->first, 2);
  EXPECT_TRUE(r->second);

  // Tracing starts on the page whose screencast has just ended, so it also shows that the stopped
  // screencast does not get in its way.
  ASSERT_TRUE(run(start_page_tracing(page)));
  ASSERT_TRUE(run(stop_page_tracing(page)));
  // The page still answers afterwards.
  EXPECT_EQ(eval(cdp, "1 + 1"), 2);
}

}  // namespace
