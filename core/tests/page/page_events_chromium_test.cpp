// The core page's waits for dialogs, file choosers and downloads, the default
// handling of dialogs nobody waits for, screencast and tracing, against Debian
// Chromium and a loopback server.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "backend/dispatch/dispatch.hpp"
#include "browser/browser.hpp"
#include "browser/browser_context.hpp"
#include "browser/browser_type.hpp"
#include "page/page.hpp"
#include "browser/state.hpp"
#include "support/chromium.hpp"
#include "support/context_page.hpp"
#include "support/handler_events.hpp"
#include "support/loopback_server.hpp"
#include "support/run_task.hpp"
#include "support/scratch_dir.hpp"
#include "support/proc_util.hpp"

namespace {

using namespace kestrune;
using namespace std::chrono_literals;
using nlohmann::json;
using test_support::HttpResponse;
using test_support::LoopbackServer;
using test_support::run;

using test_support::describe;
using test_support::event_of;

class PageEventsChromium : public ::testing::Test {
 protected:
  void SetUp() override {
    KESTRUNE_REQUIRE_CHROMIUM();
    server_.route("/page", HttpResponse::text("<input type=file id=f style='position:absolute;left:0;top:0;"
                                              "width:120px;height:40px'>"));
    server_.route("/file", HttpResponse{200,
                                        {{"Content-Type", "application/octet-stream"},
                                         {"Content-Disposition", "attachment; filename=x.txt"}},
                                        "payload"});
    // Keeps repainting, so a screencast has frames to send.
    server_.route("/anim", HttpResponse::text("<div id=x>0</div><script>let n = 0; setInterval(() => "
                                              "{ document.getElementById('x').textContent = ++n; }, 16);</script>"));
    auto launched = test_support::launch_test_chromium();
    ASSERT_TRUE(launched) << launched.error().text();
    browser_.emplace(std::move(*launched));
  }
  void TearDown() override {
    if (browser_) run(browser_->close());
    browser_.reset();
  }

  // A new page of the "default" context record (its event tasks running on the
  // record's handler lists, as the context opens pages), in the browser's
  // default browser context or in the given one.
  Page open_page(std::optional<std::string> browser_context_id = std::nullopt) {
    auto open = [](Browser browser, std::optional<std::string> id) -> rt::Task<Result<Page>> {
      BrowserContext context = browser.default_context();
      auto state = co_await browser.state()->write();
      BrowserEntry& entry = state->browsers.at("default");
      auto page = co_await entry.browser.new_page("about:blank", std::move(id), std::nullopt);
      if (!page) co_return std::unexpected(std::move(page.error()));
      ContextRecord& record = entry.context_entry("default");
      spawn_page_event_tasks(*page, record.handlers);
      record.pages.push_back(*page);
      co_return Page::create(std::move(*page), std::move(context));
    };
    auto page = run(open(*browser_, std::move(browser_context_id)));
    if (!page) throw std::runtime_error("open_page: " + page.error().text());
    return std::move(*page);
  }
  std::string new_browser_context() {
    auto create = [](Browser browser) -> rt::Task<Result<json>> {
      AnyBrowser any = (co_await browser.state()->read())->browsers.at("default").browser;
      co_return co_await any.cdp()->transport.send_command("Target.createBrowserContext", json::object());
    };
    auto created = run(create(*browser_));
    if (!created) throw std::runtime_error("createBrowserContext: " + created.error().text());
    return (*created)["browserContextId"].get<std::string>();
  }
  ContextHandlers handlers() {
    auto read = [](Browser browser) -> rt::Task<ContextHandlers> {
      auto state = co_await browser.state()->read();
      co_return state->browsers.at("default").contexts.at("default").handlers;
    };
    return run(read(*browser_));
  }
  static json eval(const Page& page, std::string expression) {
    auto v = run(page.backend().evaluate(std::move(expression)));
    if (!v) throw std::runtime_error("evaluate: " + v.error().text());
    return std::move(*v);
  }
  static void go(const Page& page, const std::string& url) {
    auto r = run(page.goto_url(url));
    if (!r) throw std::runtime_error("goto " + url + ": " + r.error().text());
  }

  test_support::ScratchDir scratch_;
  LoopbackServer server_;
  std::optional<Browser> browser_;
};

TEST_F(PageEventsChromium, EachKindTimesOutWithItsText) {
  Page page = open_page();
  struct Row {
    const char* name;
    const char* kind;
  };
  for (std::uint64_t ms : {0u, 30u}) {
    for (const Row& r : {Row{"dialog", "dialog"}, Row{"filechooser", "filechooser"}, Row{"download", "download"},
                         Row{"popup", "download"}}) {
      SCOPED_TRACE(r.name);
      auto got = run(page.wait_for_event(r.name, ms));
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), "Timeout " + std::to_string(ms) + "ms exceeded while waiting for " + r.kind);
    }
  }
  // Both switches went on with the first waits and stay on.
  EXPECT_TRUE(page.backend().cdp()->file_chooser_enabled->load());
  EXPECT_TRUE(page.backend().cdp()->downloads_enabled->load());
  // No wait is left behind in the context's lists: one permanent entry each.
  ContextHandlers h = handlers();
  EXPECT_EQ(h.dialogs->handlers.snapshot().size(), 1u);
  EXPECT_EQ(h.file_choosers->snapshot().size(), 1u);
  EXPECT_EQ(h.downloads->handlers.snapshot().size(), 1u);
  EXPECT_TRUE(h.downloads->waits.snapshot().empty());
}

TEST_F(PageEventsChromium, TwoDialogWaitsGetTheSameDialog) {
  Page page = open_page();
  go(page, server_.url("/page"));
  auto body = [](Page page, ContextHandlers h) -> rt::Task<std::pair<Result<HandlerEvent>, Result<HandlerEvent>>> {
    auto first = rt::spawn(page.wait_for_event("dialog", 20000));
    auto second = rt::spawn(page.wait_for_event("dialog", 20000));
    // The page's permanent entry and the two waits.
    while (h.dialogs->handlers.snapshot().size() < 3) co_await rt::sleep(1ms);
    auto opened = co_await page.backend().evaluate("setTimeout(() => { window.answer = confirm('sure?'); }); true");
    (void)opened;
    auto a = co_await first.join();
    auto b = co_await second.join();
    co_return std::make_pair(std::move(*a), std::move(*b));
  };
  auto [a, b] = run(body(page, handlers()));
  auto dialog = event_of<Dialog>(a);
  ASSERT_TRUE(dialog) << describe(a);
  EXPECT_EQ(event_of<Dialog>(b), dialog);
  EXPECT_EQ(dialog->message, "sure?");
  EXPECT_EQ(dialog->type, DialogType::Confirm);
  // Held for the waits' caller, not answered by default.
  EXPECT_FALSE(dialog->handled.load());
  ASSERT_TRUE(run(Dialog::accept(dialog, std::nullopt)));
  EXPECT_TRUE(test_support::wait_until([&] { return eval(page, "window.answer === true") == true; }));
}

TEST_F(PageEventsChromium, DialogsNoWaitTookAreAnsweredByDefault) {
  Page waiting = open_page();
  Page other = open_page();
  go(waiting, server_.url("/page"));
  go(other, server_.url("/page"));

  // A wait that gave up leaves nothing that would hold the next dialog: the
  // page is answered by default (dismissed) and goes on.
  ASSERT_FALSE(run(waiting.wait_for_event("dialog", 20)));
  EXPECT_EQ(eval(waiting, "confirm('late')"), false);

  // A wait on one page does not take the dialog of another page of the same
  // context: that one is dismissed, and the wait still gets its own page's.
  auto body = [](Page waiting, Page other, ContextHandlers h) -> rt::Task<std::pair<json, Result<HandlerEvent>>> {
    auto wait = rt::spawn(waiting.wait_for_event("dialog", 20000));
    while (h.dialogs->handlers.snapshot().size() < 3) co_await rt::sleep(1ms);
    auto answered = co_await other.backend().evaluate("confirm('other page')");
    auto mine = co_await waiting.backend().evaluate("setTimeout(() => { window.answer = prompt('mine', 'd'); }); true");
    (void)mine;
    auto got = co_await wait.join();
    co_return std::make_pair(answered.value_or(json("evaluate failed")), std::move(*got));
  };
  auto [answered, got] = run(body(waiting, other, handlers()));
  EXPECT_EQ(answered, false);
  auto dialog = event_of<Dialog>(got);
  ASSERT_TRUE(dialog) << describe(got);
  EXPECT_EQ(dialog->message, "mine");
  EXPECT_EQ(dialog->default_value, "d");
  ASSERT_TRUE(run(Dialog::accept(dialog, std::string("typed"))));
  EXPECT_TRUE(test_support::wait_until([&] { return eval(waiting, "window.answer") == "typed"; }));
}

TEST_F(PageEventsChromium, ConsecutiveDialogsAllReachTheirWaits) {
  // A page that opens dialogs one after another as fast as they are answered;
  // the next wait is always pending before the current dialog is answered, so
  // none of them may fall to the default handling.
  constexpr int kDialogs = 25;
  Page page = open_page();
  go(page, server_.url("/page"));
  auto body = [](Page page, ContextHandlers h) -> rt::Task<Result<std::vector<std::string>>> {
    std::vector<std::string> messages;
    auto pending = rt::spawn(page.wait_for_event("dialog", 20000));
    while (h.dialogs->handlers.snapshot().size() < 2) co_await rt::sleep(1ms);
    auto started = co_await page.backend().evaluate(
        "setTimeout(() => { window.answers = []; for (let i = 0; i < 25; i++) "
        "window.answers.push(confirm('n' + i)); }); true");
    if (!started) co_return std::unexpected(std::move(started.error()));
    for (int i = 0; i < kDialogs; ++i) {
      auto joined = co_await pending.join();
      Result<HandlerEvent> got = std::move(*joined);
      if (!got) co_return std::unexpected(std::move(got.error()));
      auto dialog = std::get<std::shared_ptr<Dialog>>(*got);
      messages.push_back(dialog->message);
      if (i + 1 < kDialogs) {
        pending = rt::spawn(page.wait_for_event("dialog", 20000));
        while (h.dialogs->handlers.snapshot().size() < 2) co_await rt::sleep(1ms);
      }
      auto accepted = co_await Dialog::accept(dialog, std::nullopt);
      if (!accepted) co_return std::unexpected(std::move(accepted.error()));
    }
    co_return messages;
  };
  auto messages = run(body(page, handlers()));
  ASSERT_TRUE(messages) << messages.error().text();
  std::vector<std::string> expected;
  for (int i = 0; i < kDialogs; ++i) expected.push_back("n" + std::to_string(i));
  EXPECT_EQ(*messages, expected);
  EXPECT_TRUE(test_support::wait_until([&] { return eval(page, "window.answers.length") == kDialogs; }));
  EXPECT_EQ(eval(page, "window.answers.every(a => a === true)"), true);
}

TEST_F(PageEventsChromium, FileChooserWaitSwitchesInterceptionOn) {
  Page page = open_page();
  go(page, server_.url("/page"));
  EXPECT_FALSE(page.backend().cdp()->file_chooser_enabled->load());
  auto body = [](Page page, ContextHandlers h) -> rt::Task<Result<HandlerEvent>> {
    auto waiting = rt::spawn(page.wait_for_event("filechooser", 20000));
    // The wait's entry is added once interception was answered.
    while (h.file_choosers->snapshot().size() < 2) co_await rt::sleep(1ms);
    auto clicked = co_await page.backend().click_at(30, 20, "left", 1);
    if (!clicked) co_return std::unexpected(std::move(clicked.error()));
    auto r = co_await waiting.join();
    co_return std::move(*r);
  };
  auto got = run(body(page, handlers()));
  auto chooser = event_of<FileChooser>(got);
  ASSERT_TRUE(chooser) << describe(got);
  EXPECT_FALSE(chooser->multiple);
  EXPECT_FALSE(chooser->object_id.empty());
}

TEST_F(PageEventsChromium, DownloadWaitsInEitherBrowserContext) {
  const std::string context_id = new_browser_context();
  for (const std::optional<std::string>& id : {std::optional<std::string>(), std::optional<std::string>(context_id)}) {
    SCOPED_TRACE(id.value_or("default browser context"));
    Page page = open_page(id);
    go(page, server_.url("/page"));
    // Two downloads in turn: the second wait switches nothing on again.
    for (int round = 0; round < 2; ++round) {
      auto body = [](Page page, ContextHandlers h) -> rt::Task<Result<HandlerEvent>> {
        // The wait has switched downloads on once the list of waits has one
        // entry more.
        const auto entries = h.downloads->waits.snapshot().size();
        auto waiting = rt::spawn(page.wait_for_event("download", 20000));
        while (h.downloads->waits.snapshot().size() < entries + 1) co_await rt::sleep(1ms);
        auto clicked = co_await page.backend().evaluate(
            "{ const a = document.createElement('a'); a.href = '/file'; a.download = ''; "
            "document.body.appendChild(a); a.click(); a.remove(); } true");
        if (!clicked) co_return std::unexpected(std::move(clicked.error()));
        auto r = co_await waiting.join();
        co_return std::move(*r);
      };
      auto got = run(body(page, handlers()));
      auto download = event_of<Download>(got);
      ASSERT_TRUE(download) << describe(got);
      EXPECT_EQ(download->suggested_filename(), "x.txt");
      EXPECT_EQ(download->url(), server_.url("/file"));
      auto path = run(download->path());
      ASSERT_TRUE(path) << path.error().text();
      EXPECT_EQ(*path, (std::filesystem::path(page.backend().cdp()->downloads_dir.path()) / download->guid()).string());
      std::ifstream file(*path);
      std::stringstream content;
      content << file.rdbuf();
      EXPECT_EQ(content.str(), "payload");
    }
  }
}

TEST_F(PageEventsChromium, DownloadsLandInTheirContextsFolderWhichGoesWithTheContext) {
  namespace fs = std::filesystem;
  const std::string context_id = new_browser_context();
  Page first = open_page(context_id);
  Page second = open_page(context_id);
  Page outside = open_page();
  // The pages of one context share one folder; another context has its own.
  const fs::path folder = first.backend().cdp()->downloads_dir.path();
  const fs::path outside_folder = outside.backend().cdp()->downloads_dir.path();
  EXPECT_EQ(second.backend().cdp()->downloads_dir.path(), folder);
  EXPECT_NE(outside_folder, folder);
  go(first, server_.url("/page"));

  // The first page waits (switching downloads on for itself), then the second
  // page switches them on too: the browser keeps one download folder per
  // context, so the first page's download must still be where its record says.
  auto body = [](Page first, Page second, ContextHandlers h) -> rt::Task<Result<HandlerEvent>> {
    const auto entries = h.downloads->waits.snapshot().size();
    auto waiting = rt::spawn(first.wait_for_event("download", 20000));
    while (h.downloads->waits.snapshot().size() < entries + 1) co_await rt::sleep(1ms);
    while (!first.backend().cdp()->downloads_enabled->load()) co_await rt::sleep(1ms);
    auto enabled = co_await second.backend().enable_download_events();
    if (!enabled) co_return std::unexpected(std::move(enabled.error()));
    auto clicked = co_await first.backend().evaluate(
        "{ const a = document.createElement('a'); a.href = '/file'; a.download = ''; "
        "document.body.appendChild(a); a.click(); a.remove(); } true");
    if (!clicked) co_return std::unexpected(std::move(clicked.error()));
    auto r = co_await waiting.join();
    co_return std::move(*r);
  };
  auto got = run(body(first, second, handlers()));
  auto download = event_of<Download>(got);
  ASSERT_TRUE(download) << describe(got);
  auto path = run(download->path());
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(fs::path(*path), folder / download->guid());
  std::ifstream file(*path);
  std::stringstream content;
  content << file.rdbuf();
  EXPECT_EQ(content.str(), "payload");

  // Closing the context removes its folder with the download; the default
  // context's folder stays until the browser goes.
  auto close = [](Browser browser, std::string id) -> rt::Task<Result<void>> {
    AnyBrowser any = (co_await browser.state()->read())->browsers.at("default").browser;
    co_return co_await any.close_context(std::move(id));
  };
  ASSERT_TRUE(run(close(*browser_, context_id)));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(fs::is_directory(outside_folder));
  run(browser_->close());
  browser_.reset();
  EXPECT_FALSE(fs::exists(outside_folder));
}

TEST_F(PageEventsChromium, ScreencastFramesEndAfterTheStopSignalAndTracingRuns) {
  Page page = open_page();
  go(page, server_.url("/anim"));
  auto body = [](Page page) -> rt::Task<Result<std::pair<int, bool>>> {
    auto stream = co_await page.start_screencast(50, 320, 240);
    if (!stream) co_return std::unexpected(std::move(stream.error()));
    int frames = 0;
    // Frames come while the stop signal is kept.
    while (frames < 2) {
      auto next = stream->frames.recv();
      auto frame = co_await rt::with_timeout(std::chrono::seconds(20), std::move(next));
      if (!frame || !*frame) co_return std::make_pair(frames, false);
      // JPEG images.
      if ((*frame)->data.size() > 2 && (*frame)->data[0] == 0xFF && (*frame)->data[1] == 0xD8) ++frames;
    }
    stream->stop.send(std::monostate{});
    // After the stop the frames already queued drain and the channel closes,
    // although the browser was not told to stop yet.
    bool closed = false;
    for (;;) {
      auto next = stream->frames.recv();
      auto frame = co_await rt::with_timeout(std::chrono::seconds(20), std::move(next));
      if (!frame) break;
      if (!*frame) {
        closed = true;
        break;
      }
    }
    auto stopped = co_await page.stop_screencast();
    if (!stopped) co_return std::unexpected(std::move(stopped.error()));
    co_return std::make_pair(frames, closed);
  };
  auto r = run(body(page));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->first, 2);
  EXPECT_TRUE(r->second);

  auto started = run(page.start_tracing());
  ASSERT_TRUE(started) << started.error().text();
  auto stopped = run(page.stop_tracing());
  ASSERT_TRUE(stopped) << stopped.error().text();
  // The page still answers afterwards.
  EXPECT_EQ(eval(page, "1 + 1"), 2);
}

}  // namespace
