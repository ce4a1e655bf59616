// Launching, connecting to and closing Debian Chromium.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "support/run_task.hpp"
#include "backend/cdp/navigation.hpp"
#include "backend/cdp/router.hpp"
#include "browser/browser.hpp"
#include "browser/browser_type.hpp"
#include "page/disposable.hpp"
#include "browser/state.hpp"
#include "support/proc_util.hpp"
#include "support/scratch_dir.hpp"
#include "util/process.hpp"
#include "support/test_file_scope.hpp"

namespace KESTRUNE_TEST_FILE {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using namespace kestrune;

namespace {

const std::vector<std::string> kTestArgs = {"--disable-gpu"};

using test_support::run;

// A private folder that serves as TMPDIR while it lives.
struct Scratch {
  // Must stay the first member: dir is initialised from it.
  test_support::ScratchDir scratch;
  fs::path dir = scratch.dir();
  bool tmp_empty() const { return scratch.tmp_empty(); }
};

// Serves fixed pages on 127.0.0.1 until dropped; "{PORT}" in a page becomes
// the server's port.
class PageServer {
 public:
  // Port 0 asks the system for a free port; accept_loop publishes the number it got.
  explicit PageServer(std::map<std::string, std::string> pages)
      : pages_(std::move(pages)), acceptor_(ctx_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    // Only queues the loop; it starts running when the thread below enters ctx_.run().
    asio::co_spawn(ctx_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { ctx_.run(); });
  }
  // accept_loop has no end of its own, so the context is stopped first; joining before that would
  // wait forever.
  ~PageServer() {
    ctx_.stop();
    thread_.join();
  }
  unsigned short port() const { return port_; }

 private:
  asio::awaitable<void> accept_loop() {
    port_ = acceptor_.local_endpoint().port();
    for (;;) {
      // as_tuple hands the error back as a value, so a failed accept ends the loop without an
      // exception.
      auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Every connection gets a coroutine of its own, so a slow client does not hold up the next
      // accept. They share the one server thread, which is why pages_ needs no lock.
      asio::co_spawn(ctx_, serve(std::move(sock)), asio::detached);
    }
  }
  asio::awaitable<void> serve(tcp::socket sock) {
    auto tok = asio::as_tuple(asio::use_awaitable);
    std::string head;
    auto [ec, n] = co_await asio::async_read_until(sock, asio::dynamic_buffer(head), "\r\n\r\n", tok);
    if (ec) co_return;
    // Skips the four characters of "GET " and takes what comes before the next space: "GET /outer
    // HTTP/1.1" gives "/outer".
    std::string path = head.substr(4, head.find(' ', 4) - 4);
    auto it = pages_.find(path);
    std::string body = it == pages_.end() ? "" : it->second;
    // Replaces the first "{PORT}" in a page and no further ones. It comes before the reply is
    // built, because Content-Length must count the final text.
    if (auto at = body.find("{PORT}"); at != std::string::npos) body.replace(at, 6, std::to_string(port_));
    // An unknown path gets a 404 with an empty body, so requests the browser makes by itself, such
    // as for an icon, are answered too.
    std::string reply = std::string(it == pages_.end() ? "HTTP/1.1 404 Not Found" : "HTTP/1.1 200 OK") +
                        "\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\nConnection: close\r\n\r\n" + body;
    co_await asio::async_write(sock, asio::buffer(reply), tok);
    sock.shutdown(tcp::socket::shutdown_both, ec);
  }

  std::map<std::string, std::string> pages_;
  asio::io_context ctx_;
  tcp::acceptor acceptor_;
  // Written on the server's thread and read from the test's, hence atomic. It is 0 until
  // accept_loop has begun.
  std::atomic<unsigned short> port_{0};
  std::thread thread_;
};

// What is needed to check on a browser after its entry is gone. The pid is -1 if no process is
// recorded, and profile is empty if the browser has no temporary folder.
struct Launched {
  pid_t pid;
  std::optional<fs::path> profile;
};

// Copies the facts out of the state, because close() empties the map the tests would otherwise
// look in.
std::vector<Launched> launched_browsers(BrowserState& state) {
  std::vector<Launched> out;
  for (auto& [name, entry] : state.browsers) {
    const CdpBrowser* b = entry.browser.cdp();
    // Taken without waiting and used at once, so nothing else may hold the process slot during
    // this call.
    auto slot = b->process->try_lock();
    auto& record = **slot;
    Launched l{record ? record->child.pid() : -1, std::nullopt};
    if (b->temp_dir) l.profile = b->temp_dir->path();
    out.push_back(l);
  }
  return out;
}

}  // namespace

TEST(BrowserLaunch, PipeAndWebSocketLaunchPerContextAndClose) {
  for (uint8_t transport : {TransportDefault, TransportWs}) {
    Scratch s;
    BrowserType type{BrowserKind::Chromium, transport};
    auto browser = run(type.launch(LaunchOptions{.args = kTestArgs}));
    ASSERT_TRUE(browser) << browser.error().text();
    EXPECT_TRUE(browser->version().starts_with("Chrome/")) << browser->version();
    EXPECT_EQ(browser->backend(), transport == TransportWs ? BackendKind::CdpRaw : BackendKind::CdpPipe);
    EXPECT_TRUE(browser->is_connected());

    std::vector<Launched> all;
    {
      // The write guard is needed because launch() adds entries. It is released at the end of the
      // block, before close().
      auto state = run(browser->state()->write());
      // A second context name starts a second browser; the same name again starts nothing.
      for (int i = 0; i < 2; ++i) {
        auto launched = run(state->launch("second"));
        ASSERT_TRUE(launched) << launched.error().text();
      }
      // The first launch counts as 1 and "second" as 2; the repeated call must leave the count
      // there.
      EXPECT_EQ(state->launch_count, 2u);
      EXPECT_EQ(state->browsers.at("second").sequence, 2u);
      all = launched_browsers(*state);
      ASSERT_EQ(all.size(), 2u);
      // Two contexts under different names must be two processes, each with a profile folder of
      // its own.
      EXPECT_NE(all[0].pid, all[1].pid);
      for (const auto& l : all) {
        ASSERT_TRUE(l.profile);
        EXPECT_TRUE(fs::exists(*l.profile));
        EXPECT_TRUE(test_support::process_alive(l.pid));
      }
    }
    run(browser->close());
    EXPECT_FALSE(browser->is_connected());
    EXPECT_TRUE(run(browser->state()->read())->browsers.empty());
    {
      // Closed stays closed: no later launch starts another browser.
      auto state = run(browser->state()->write());
      // The name "default" was in use before, but the state must refuse it now instead of treating
      // it as a free slot.
      auto again = run(state->launch("default"));
      ASSERT_FALSE(again);
      EXPECT_TRUE(again.error().is_target_closed()) << again.error().text();
      EXPECT_TRUE(state->browsers.empty());
    }
    EXPECT_FALSE(browser->is_connected());
    // Uses the copies made before the close: the leader must be gone as soon as close() returns.
    for (const auto& l : all) {
      EXPECT_FALSE(test_support::process_alive(l.pid));
      // Group members killed with the leader may still be on their way out.
      EXPECT_TRUE(test_support::wait_until([&] { return test_support::group_members(l.pid).empty(); }));
    }
    // Polled, since the temporary folders may disappear slightly later than the processes.
    EXPECT_TRUE(test_support::wait_until([&] { return s.tmp_empty(); }));
  }
}

TEST(BrowserLaunch, WebSocketLaunchIgnoresAStalePortFileInTheCallersProfile) {
  Scratch s;
  fs::path profile = s.dir / "profile";
  // The leftover file names port 1 and an old path. A launch that took it for the new browser's
  // own file would try to connect there and fail.
  fs::create_directories(profile);
  { std::ofstream(profile / "DevToolsActivePort") << "1\n/devtools/browser/left-over\n"; }
  LaunchConfig config;
  config.args = kTestArgs;
  config.user_data_dir = profile.native();
  config.backend = BackendKind::CdpRaw;
  // Goes through BrowserState directly, so that the test can set the profile folder and the
  // backend itself.
  BrowserState state = BrowserState::create(LaunchMode{}, std::move(config));
  auto r = run(state.launch_default());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(state.browsers.at("default").browser.cdp()->product->starts_with("Chrome/"));
  run(state.close());
  EXPECT_TRUE(fs::exists(profile));  // the caller's folder stays
}

TEST(BrowserLaunch, FailedLaunchLeavesNothingBehind) {
  for (uint8_t transport : {TransportPipe, TransportWs}) {
    // Two ways to fail: the first path cannot be executed at all, the second starts and exits at
    // once without speaking the protocol.
    for (const char* exe : {"/nonexistent/chromium", "/bin/false"}) {
      Scratch s;
      BrowserType type{BrowserKind::Chromium, transport};
      auto browser = run(type.launch(LaunchOptions{.executable_path = exe}));
      ASSERT_FALSE(browser) << exe;
      // Either kind will do, since the failure may show up as a failed start or as a connection
      // that closes early.
      EXPECT_EQ(browser.error().kind() == ErrorKind::Backend || browser.error().kind() == ErrorKind::TargetClosed, true)
          << browser.error().text();
      EXPECT_TRUE(test_support::wait_until([&] { return s.tmp_empty(); })) << exe;
    }
  }
  Scratch s;
  // Uses the default transport, whose message must name the pipe option and carry the system's own
  // error text.
  auto missing = run(BrowserType{}.launch(LaunchOptions{.executable_path = "/nonexistent/chromium"}));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with(
      "backend error: Failed to launch Chrome with --remote-debugging-pipe: No such file or directory"))
      << missing.error().text();
}

TEST(BrowserLaunch, RefusalTexts) {
  // The text is about the browser kind and not about a failed connection, so the refusal does not
  // depend on what the address answers.
  auto webkit = run(BrowserType{BrowserKind::Webkit}.connect_over_cdp("ws://127.0.0.1:1/"));
  ASSERT_FALSE(webkit);
  EXPECT_EQ(webkit.error().text(),
            "unsupported operation: connectOverCDP is only supported for Chromium (webkit cannot use the Chrome "
            "DevTools Protocol)");

  // A BiDi launch with a Chromium executable starts nothing.
  LaunchConfig config;
  config.executable_path = "/usr/bin/chromium";
  config.browser = BrowserKind::Firefox;
  config.backend = BackendKind::Bidi;
  BrowserState state = BrowserState::create(LaunchMode{}, std::move(config));
  auto bidi = run(state.launch_default());
  ASSERT_FALSE(bidi);
  EXPECT_EQ(bidi.error().text(),
            "unsupported operation: BiDi backend requires Firefox (found: /usr/bin/chromium). Chrome does not have "
            "built-in BiDi support -- use the CDP backend for Chrome. Set FIREFOX_PATH or install Firefox.");
  // A refused launch must leave no entry behind.
  EXPECT_TRUE(state.browsers.empty());
}

TEST(BrowserPages, CrossSiteFrameDoesNotHoldTheLoadEvent) {
  // The frame comes from another site (localhost, not 127.0.0.1), so it runs
  // in a target of its own that the browser attaches paused.
  PageServer real({{"/outer", "<html><body>outer<iframe src='http://localhost:{PORT}/inner'></iframe></body></html>"},
                   {"/inner", "<html><body>inner</body></html>"}});
  Scratch s;
  auto browser = run(BrowserType{}.launch(LaunchOptions{.args = kTestArgs}));
  ASSERT_TRUE(browser) << browser.error().text();
  {
    auto state = run(browser->state()->read());
    const AnyBrowser& any = state->browsers.at("default").browser;
    auto page = run(any.new_page("about:blank", std::nullopt, std::nullopt));
    ASSERT_TRUE(page) << page.error().text();
    const CdpPage& p = *page->cdp();
    // Waits for Load, which cannot fire while the inner frame's target is held paused. Success
    // therefore shows that the frame was released during the navigation.
    auto nav = run(goto_url(p, "http://127.0.0.1:" + std::to_string(real.port()) + "/outer", std::nullopt,
                            WaitUntil::Load, 15000));
    ASSERT_TRUE(nav) << nav.error().text();
    // The lifecycle bits are changed by the page's event handling, so they are read under the
    // state's lock.
    auto lk = p.navigation_state->lock();
    EXPECT_TRUE(p.navigation_state->state.lifecycle & NavigationState::kLoad);
  }
  run(browser->close());
}

TEST(BrowserPages, ConcurrentNewPagesOnChromium) {
  Scratch s;
  auto browser = run(BrowserType{BrowserKind::Chromium, TransportWs}.launch(LaunchOptions{.args = kTestArgs}));
  ASSERT_TRUE(browser) << browser.error().text();
  {
    auto state = run(browser->state()->read());
    const AnyBrowser& any = state->browsers.at("default").browser;
    // Both creations are under way before either is waited for, one with a viewport and one
    // without, so their replies may interleave.
    auto first = rt::spawn(any.new_page("", std::nullopt, ViewportSpec{}));
    auto second = rt::spawn(any.new_page("", std::nullopt, std::nullopt));
    auto a = first.wait();
    auto b = second.wait();
    // Two layers again: whether the task finished with a value, and whether that value is a page
    // or an error.
    ASSERT_TRUE(a && *a);
    ASSERT_TRUE(b && *b);
    // Different targets and sessions show that neither call picked up the other's page.
    EXPECT_NE(*(*a)->cdp()->target_id, *(*b)->cdp()->target_id);
    EXPECT_NE(*(*a)->cdp()->session_id, *(*b)->cdp()->session_id);
    EXPECT_TRUE((*a)->cdp()->session_id->has_value());
    // Nothing in this test defines window.__zq, so new_page must have put it in place by the time
    // it returned.
    auto title = run((*a)->cdp()->send("Runtime.evaluate", {{"expression", "typeof window.__zq"}, {"returnByValue", true}}));
    ASSERT_TRUE(title) << title.error().text();
    EXPECT_EQ(json::member(*title, {"result", "value"}), "object");

    // The page's receivers were taken before its set-up, so tasks started
    // afterwards still see the main frame's first execution context.
    const CdpPage& page = *(*a)->cdp();
    spawn_page_event_tasks(**a, ContextHandlers{});
    // try_read gives nothing while a writer holds the table; the poll then counts as not ready and
    // is tried again. The main frame's context is looked up under the page's target id.
    EXPECT_TRUE(test_support::wait_until([&] {
      auto table = page.execution_contexts->try_read();
      return table && (*table)->contains(*page.target_id);
    }));
  }
  run(browser->close());
}

TEST(ConnectOverCdp, ByEndpointAndByDevToolsActivePort) {
  Scratch s;
  fs::path home = s.dir / "home";
  // The place below HOME where the second half of the test expects the "stable" browser to be
  // looked for.
  fs::path profile = home / ".config/chromium";
  fs::create_directories(profile);
  SpawnOptions opts;
  opts.program = "/usr/bin/chromium";
  // Port 0 lets Chromium choose; it writes its choice to DevToolsActivePort in the profile folder.
  opts.args = {"--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
               "--disable-component-update", "--no-first-run", "--remote-debugging-port=0",
               "--user-data-dir=" + profile.native(), "about:blank"};
  opts.std_in = Stdio::null();
  opts.std_out = Stdio::null();
  opts.std_err = Stdio::null();
  // Its own session makes it the leader of a process group, so kill_group() at the end reaches its
  // helper processes too.
  opts.new_session = true;
  auto chrome = spawn_process(opts);
  ASSERT_TRUE(chrome) << chrome.error().text();
  std::string port;
  // The file has the port on its first line and a path on its second. Asking for both avoids
  // taking a file that is still being written.
  ASSERT_TRUE(test_support::wait_until([&] {
    std::ifstream in(profile / "DevToolsActivePort");
    std::string path;
    return std::getline(in, port) && std::getline(in, path) && !path.empty();
  }));

  // By the http:// endpoint: the existing tab is adopted, and a new page opens.
  auto browser = run(BrowserType{}.connect_over_cdp("http://127.0.0.1:" + port + "/"));
  ASSERT_TRUE(browser) << browser.error().text();
  EXPECT_TRUE(browser->version().starts_with("Chrome/")) << browser->version();
  EXPECT_EQ(browser->backend(), BackendKind::CdpRaw);
  {
    auto state = run(browser->state()->read());
    const BrowserEntry& entry = state->browsers.at("default");
    // The one page is the about:blank tab given on the command line, which the connection took
    // over.
    ASSERT_EQ(entry.contexts.at("default").pages.size(), 1u);
    auto page = run(entry.browser.new_page("about:blank", std::nullopt, std::nullopt));
    ASSERT_TRUE(page) << page.error().text();
  }
  // For a connected browser, close() ends the connection and leaves the process running, which the
  // second half relies on.
  run(browser->close());
  EXPECT_TRUE(test_support::process_alive(chrome->pid()));  // not ours to stop

  // By the DevToolsActivePort file of the running profile under HOME.
  std::optional<std::string> old_home;
  // Copied into a string, because the pointer from getenv may no longer be good after setenv.
  if (const char* h = std::getenv("HOME")) old_home = h;
  ::setenv("HOME", home.c_str(), 1);
  LaunchConfig config;
  config.backend = BackendKind::CdpPipe;  // a connect always gives a WebSocket browser
  BrowserState state =
      BrowserState::create(LaunchMode{LaunchMode::ConnectRunning{"stable", std::nullopt}}, std::move(config));
  auto r = run(state.launch_default());
  // Put back before the result is checked: a failed ASSERT leaves the test at once and would leave
  // HOME changed for later tests.
  if (old_home) ::setenv("HOME", old_home->c_str(), 1); else ::unsetenv("HOME");
  ASSERT_TRUE(r) << r.error().text();
  const BrowserEntry& entry = state.browsers.at("default");
  EXPECT_EQ(entry.browser.kind(), BackendKind::CdpRaw);
  // The original tab and the page opened over the first connection, which outlived that
  // connection.
  EXPECT_EQ(entry.contexts.at("default").pages.size(), 2u);
  EXPECT_TRUE(run(entry.browser.new_page("about:blank", std::nullopt, std::nullopt)));
  run(state.close());
  (void)chrome->kill_group();
  (void)chrome->wait();
}

namespace {
// An undo that always fails, so each dispose() leads to the same known error.
rt::Task<Result<void>> failing_undo() { co_return std::unexpected(CoreError::backend("undo failed")); }
}  // namespace

TEST(Disposable, AFailedUndoReturnsItsErrorAndIsTriedAgain) {
  int calls = 0;
  // The callable makes a new task for every attempt, and the counter shows how often it was asked
  // for one.
  Disposable d([&calls] {
    ++calls;
    return failing_undo();
  });
  auto first = run(d.dispose());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text(), "backend error: undo failed");
  // The registration is still in place: the next call runs the undo again.
  auto second = run(d.dispose());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "backend error: undo failed");
  // One run for each dispose(): the second error came from a new attempt and was not a stored copy
  // of the first.
  EXPECT_EQ(calls, 2);
}

}  // namespace KESTRUNE_TEST_FILE
