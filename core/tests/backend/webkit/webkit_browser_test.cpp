/*
 * Drives the WebKit backend against a scripted peer process that logs its command line and the
 * commands it gets, and that can be told to fail, stall or emit events. The launch tests compare
 * that log with the options given and check that the process and its temporary files are gone
 * afterwards. The page set-up tests compare the commands sent for a new page and provoke failures
 * and a dialog while set-up is under way.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include <fmt/format.h>

#include "backend/webkit/page_state.hpp"
#include "backend/webkit/webkit_peer_harness.hpp"
#include "support/proc_util.hpp"
#include "support/test_file_scope.hpp"

namespace KESTRUNE_TEST_FILE {

using namespace kestrune;
using nlohmann::json;
using test_support::run;
using webkit_test::Peer;
using webkit_test::PeerBrowser;

// The log entry with "argv" is the one that also carries the process id; -1 means no such entry
// was logged.
pid_t peer_pid(const Peer& peer) {
  for (const auto& e : peer.log()) {
    if (e.contains("argv")) return e["pid"].get<pid_t>();
  }
  return -1;
}

TEST(WebKitBrowser, LaunchesThroughThePipeAndClosesCleanly) {
  Peer peer;
  auto browser = run(WebKitBrowser::launch(WebKitLaunchOptions{.headless = true}));
  ASSERT_TRUE(browser) << browser.error().text();
  const auto log = peer.log();
  // Stops the test here, since log[0] on an empty log would be out of range.
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0]["argv"], (json{"--inspector-pipe", "--headless", "--no-startup-window"}));
  EXPECT_EQ(peer.methods(),
            (std::vector<std::string>{"Playwright.enable", "Playwright.createContext", "Playwright.setDownloadBehavior"}));
  auto behaviour = peer.commands("Playwright.setDownloadBehavior").at(0)["command"]["params"];
  EXPECT_EQ(behaviour["behavior"], "allow");
  EXPECT_EQ(behaviour["browserContextId"], browser->browser_context_id);
  const std::string folder = behaviour["downloadPath"];
  // The folder lies in the scratch temp directory, so the tmp_empty() check after closing covers
  // it too.
  EXPECT_EQ(std::filesystem::path(folder).parent_path(), peer.scratch().tmp());
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode; 0700 leaves access to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(browser->version.ends_with("/unknown")) << browser->version;

  const pid_t pid = peer_pid(peer);
  run(browser->close());
  auto close = peer.commands("Playwright.close");
  ASSERT_EQ(close.size(), 1u);
  EXPECT_EQ(close[0]["command"]["id"], -9999);
  // Checked without polling: close() may return only once the process is gone.
  EXPECT_FALSE(test_support::process_alive(pid));
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_TRUE(peer.scratch().tmp_empty());
  EXPECT_EQ(peer.violations(), std::vector<std::string>{});
}

// The launcher's command line, from the launch's options, in its order.
TEST(WebKitBrowser, TheLauncherGetsTheLaunchOptionsInOrder) {
  struct Case {
    const char* name;
    WebKitLaunchOptions options;
    json argv;
  };
  // Switches come in a fixed order and the caller's args go last, unsorted ("--b" before "--a=1")
  // and unsplit ("x y" stays one argument). With a profile folder, --user-data-dir stands where
  // --no-startup-window would be, and the latter is not sent.
  const std::vector<Case> cases = {
      {"no options", {}, json{"--inspector-pipe", "--no-startup-window"}},
      {"headless", {.headless = true}, json{"--inspector-pipe", "--headless", "--no-startup-window"}},
      {"args", {.args = {"--b", "--a=1", "x y"}}, json{"--inspector-pipe", "--no-startup-window", "--b", "--a=1", "x y"}},
      {"proxy with a bypass list",
       {.proxy_server = "http://127.0.0.1:3128", .proxy_bypass_list = "localhost,*.test"},
       json{"--inspector-pipe", "--no-startup-window", "--proxy=http://127.0.0.1:3128",
            "--proxy-bypass-list=localhost,*.test"}},
      {"a profile folder, everything",
       {.args = {"--z"}, .user_data_dir = "/tmp/a profile", .proxy_server = "socks5://h:1", .proxy_bypass_list = "b",
        .headless = true},
       json{"--inspector-pipe", "--headless", "--user-data-dir=/tmp/a profile", "--proxy=socks5://h:1",
            "--proxy-bypass-list=b", "--z"}},
  };
  for (const auto& c : cases) {
    // A fresh peer for each case keeps entry 0 of the log the launch under test.
    Peer peer;
    auto browser = run(WebKitBrowser::launch(c.options));
    ASSERT_TRUE(browser) << c.name << ": " << browser.error().text();
    EXPECT_EQ(peer.log().at(0)["argv"], c.argv) << c.name;
    run(browser->close());
  }
}

TEST(WebKitBrowser, APeerDeafToCloseIsKilledAfterAboutThreeSeconds) {
  Peer peer;
  auto browser = run(WebKitBrowser::launch(WebKitLaunchOptions{}));
  ASSERT_TRUE(browser) << browser.error().text();
  EXPECT_EQ(peer.log()[0]["argv"], (json{"--inspector-pipe", "--no-startup-window"}));
  // Sent after the launch has succeeded, so only the closing is affected.
  peer.control({{"op", "ignore-close"}});
  const pid_t pid = peer_pid(peer);
  const auto start = std::chrono::steady_clock::now();
  run(browser->close());
  // Only a lower bound: returning sooner would mean the peer was not given its time to close by
  // itself. The margin below three seconds allows for timing differences.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
  EXPECT_FALSE(test_support::process_alive(pid));
  EXPECT_TRUE(peer.scratch().tmp_empty());
}

TEST(WebKitBrowser, ASilentPeerFailsTheLaunchWithATimeout) {
  Peer peer;
  ::setenv("KESTRUNE_WEBKIT_PEER_STALL", "Playwright.enable", 1);
  // The setting outlives this launch, so it is shortened just before it. The 300 also appears in
  // the error text expected below.
  set_webkit_command_timeout(std::chrono::milliseconds(300));
  auto browser = run(WebKitBrowser::launch(WebKitLaunchOptions{.headless = true}));
  // Put back before the first ASSERT, which leaves the test on failure and would otherwise pass
  // the short timeout on to later tests.
  set_webkit_command_timeout(std::chrono::milliseconds(30000));
  ::unsetenv("KESTRUNE_WEBKIT_PEER_STALL");
  ASSERT_FALSE(browser);
  EXPECT_EQ(browser.error().kind(), ErrorKind::Timeout);
  EXPECT_EQ(browser.error().text(), "Timeout 300ms exceeded while waiting for Playwright.enable response");
  const pid_t pid = peer_pid(peer);
  // Polled, unlike after close(): the failed launch may report its error before the process has
  // ended.
  EXPECT_TRUE(test_support::wait_until([&] { return !test_support::process_alive(pid); }));
  EXPECT_TRUE(peer.scratch().tmp_empty());
}

TEST(WebKitBrowser, AMissingLauncherIsNamed) {
  ::setenv("KESTRUNE_WEBKIT", "/nonexistent/pw_run.sh", 1);
  DiscoveryEnv env = DiscoveryEnv::system();
  auto browser = run(WebKitBrowser::launch(WebKitLaunchOptions{.headless = true}, env));
  ::unsetenv("KESTRUNE_WEBKIT");
  // The launch can still succeed by finding an installed build elsewhere. The missing launcher
  // cannot be tested then, so that browser is closed and the test skipped.
  if (browser) {
    run(browser->close());
    GTEST_SKIP() << "a WebKit build is installed on this machine";
  }
  EXPECT_TRUE(browser.error().text().starts_with("backend error: launch: WebKit binary not found")) << browser.error().text();
}

// ---- Page set-up.

std::vector<std::string> after(const std::vector<std::string>& all, std::string_view from) {
  // Searches backwards for the last occurrence. base() of a reverse iterator points one past the
  // element found, so {a, from, b, from, c} gives {c}. If from is absent, base() is the beginning
  // and the whole list comes back.
  auto it = std::find(all.rbegin(), all.rend(), from);
  return std::vector<std::string>(it.base(), all.end());
}

TEST(WebKitPageSetup, SetsUpTheFirstTargetInOrder) {
  PeerBrowser b;
  auto page = b.new_page();
  // The whole list is compared, so an added, dropped or reordered set-up command fails here.
  EXPECT_EQ(after(b.peer.methods(), "Playwright.createPage"),
            (std::vector<std::string>{"Page.enable", "Runtime.enable", "Network.enable", "Console.enable", "Dialog.enable",
                                      "Emulation.setActiveAndFocused", "Page.createUserWorld",
                                      "Page.setBootstrapScript", "Page.getResourceTree"}));
  auto state = b.peer.control({{"op", "state"}});
  EXPECT_EQ(page.target_id(), state["pages"][0]["target"]);
  EXPECT_EQ(page.main_frame_id(), state["pages"][0]["mainFrame"].get<std::string>());
  EXPECT_EQ(b.browser.open_pages().size(), 1u);
  run(page.close(false));
  EXPECT_TRUE(b.browser.open_pages().empty());
}

TEST(WebKitPageSetup, ContextOptionTable) {
  struct Case {
    const char* name;
    std::optional<ContextEmulationOptions> options;
    std::vector<std::pair<std::string, json>> sent;  // between the focus and the utility world
  };
  // Each variant sets a single field, so the commands sent can be put down to it. A field set to
  // its harmless value is not always silent: offline false and empty headers are sent, bypass_csp
  // false is not.
  ContextEmulationOptions js_off;
  js_off.java_script_enabled = false;
  ContextEmulationOptions csp_false;
  csp_false.bypass_csp = false;
  ContextEmulationOptions offline_false;
  offline_false.offline = false;
  ContextEmulationOptions no_headers;
  no_headers.extra_http_headers = std::map<std::string, std::string>{};
  ContextEmulationOptions screen;
  screen.screen = ScreenSize{800, 600};
  const Case cases[] = {
      {"none", std::nullopt, {}},
      {"JavaScript off", js_off, {{"Emulation.setJavaScriptEnabled", {{"enabled", false}}}}},
      {"bypassCSP false", csp_false, {}},
      {"offline false", offline_false, {{"Network.setEmulateOfflineState", {{"offline", false}}}}},
      {"{} headers", no_headers, {{"Network.setExtraHTTPHeaders", {{"headers", json::object()}}}}},
      {"screen", screen, {{"Page.setScreenSizeOverride", {{"width", 800}, {"height", 600}}}}},
  };
  PeerBrowser b;
  for (const auto& c : cases) {
    {
      // The options are shared with the browser and changed under their mutex. Clearing them first
      // keeps the previous case's options away from this page.
      std::lock_guard lk(b.browser.context_options->mutex);
      b.browser.context_options->options.clear();
      if (c.options) b.browser.context_options->options[b.browser.browser_context_id] = *c.options;
    }
    // One browser serves all the cases and its log keeps growing, so the scan starts at the
    // entries this page adds.
    const auto before = b.peer.log().size();
    (void)b.new_page();
    std::vector<std::pair<std::string, json>> sent;
    bool between = false;
    const auto log = b.peer.log();
    for (std::size_t i = before; i < log.size(); ++i) {
      if (!log[i].contains("command")) continue;
      const auto& cmd = log[i]["command"];
      const std::string m = cmd.value("method", "");
      if (m == "Page.createUserWorld") break;
      // Tested before the flag is set below, so the focus command itself is not collected. For
      // "screen", the focus command sets between, Page.setScreenSizeOverride is collected, and
      // Page.createUserWorld ends the loop.
      if (between && m != "Target.sendMessageToTarget") sent.emplace_back(m, cmd["params"]);
      if (m == "Emulation.setActiveAndFocused") between = true;
    }
    EXPECT_EQ(sent, c.sent) << c.name;
  }
}

// A set-up command the browser refuses fails the page with the command's
// error as a connection error; the next page is set up as usual.
TEST(WebKitPageSetup, AFailingSetUpCommandFailsThePage) {
  PeerBrowser b;
  for (const char* method : {"Page.enable", "Console.enable", "Dialog.enable", "Emulation.setActiveAndFocused"}) {
    b.peer.fail(method);
    auto page = run(b.browser.new_page("", std::nullopt, std::nullopt));
    ASSERT_FALSE(page) << method;
    EXPECT_EQ(page.error().kind(), ErrorKind::Backend) << method;
    EXPECT_EQ(page.error().text(), fmt::format("backend error: connection: protocol error: {} failed", method));
    // Without this the failure would stay in force, and the next round would stop at Page.enable
    // instead of the method it names.
    b.peer.control({{"op", "heal"}, {"method", method}});
  }
  auto page = run(b.browser.new_page("", std::nullopt, std::nullopt));
  EXPECT_TRUE(page) << page.error().text();
}

TEST(WebKitPageSetup, AProxyThatEndsBeforeItsTargetFails) {
  PeerBrowser b;
  b.peer.control({{"op", "no-target"}});
  // Spawned rather than run to its end, because the page cannot be finished without a target and
  // the test still has to close the pipe meanwhile.
  auto creating = rt::spawn(b.browser.new_page("", std::nullopt, std::nullopt));
  // Waits until the peer has the createPage command, so the pipe closes during the creation and
  // not before it.
  ASSERT_TRUE(test_support::wait_until([&] { return !b.peer.commands("Playwright.createPage").empty(); }));
  b.peer.control({{"op", "close-pipe"}});
  auto page = creating.wait();
  // Two layers: the outer value says the task finished, the inner one is what new_page returned.
  ASSERT_TRUE(page);
  ASSERT_FALSE(*page);
  EXPECT_EQ(page->error().text(), "backend error: protocol: page proxy closed before target");
}

TEST(WebKitPageSetup, ADialogDuringSetUpIsSeen) {
  PeerBrowser b;
  // The dialog opens on Page.enable, the first set-up command, so it arrives before Dialog.enable
  // has been sent and well before new_page returns.
  b.peer.control({{"op", "on"},
                  {"method", "Page.enable"},
                  {"emit", {{{"to", "proxy"}, {"method", "Dialog.javascriptDialogOpening"},
                             {"params", {{"type", "confirm"}, {"message", "early"}}}}}}});
  auto page = b.new_page();
  // Nobody claims it: it is dismissed, and the log keeps it.
  ASSERT_TRUE(test_support::wait_until([&] { return !b.peer.commands("Dialog.handleJavaScriptDialog").empty(); }));
  EXPECT_EQ(b.peer.commands("Dialog.handleJavaScriptDialog")[0]["command"]["params"], (json{{"accept", false}}));
  // The state is passed as a parameter, which the coroutine frame keeps; a capture would live only
  // as long as the lambda object. The log is read by awaiting, hence the small task.
  auto log = run([](std::shared_ptr<WebKitPageState> st) -> rt::Task<std::vector<DialogLogEntry>> {
    auto list = st->dialog_log.load();
    co_return *co_await list->read();
  }(page.state()));
  EXPECT_EQ(log, (std::vector<DialogLogEntry>{{"confirm", "early", "dispatched"}}));
}

}  // namespace KESTRUNE_TEST_FILE
