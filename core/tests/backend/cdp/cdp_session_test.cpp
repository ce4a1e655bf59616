// Page session set-up, auto-attach and page creation against a recording
// fake CDP peer on the remote-debugging pipe.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/run_task.hpp"
#include "backend/cdp/browser.hpp"
#include "backend/cdp/page.hpp"
#include "backend/cdp/pipe.hpp"
#include "backend/dispatch/dispatch.hpp"
#include "browser/state.hpp"
#include "support/proc_util.hpp"
#include "support/scratch_dir.hpp"
#include "util/json.hpp"
#include "support/test_file_scope.hpp"

namespace KESTRUNE_TEST_FILE {

namespace fs = std::filesystem;
using namespace kestrune;

namespace {

// This script stands in for the browser executable and is started as a child process.
const std::string kPeer = std::string(KESTRUNE_TEST_DIR) + "/fixtures/recording_cdp_peer.js";

// One message as the peer recorded it. An empty session means the message had no sessionId and so
// went to the browser target.
struct Command {
  uint64_t id = 0;
  std::string method;
  std::optional<std::string> session;
  Json params;
};

// A private temporary folder (TMPDIR while it lives) holding the peer's record.
struct Scratch {
  // Must stay declared before dir, which is initialised from it.
  test_support::ScratchDir scratch;
  fs::path dir = scratch.dir();
  // The peer inherits these variables when it starts, so a Scratch has to exist before the launch.
  // Clearing the failure list keeps one test's failures out of the next; a test that wants
  // failures sets it afterwards.
  Scratch() {
    ::setenv("KESTRUNE_FAKE_RECORD", record().c_str(), 1);
    ::unsetenv("KESTRUNE_FAKE_FAIL");
  }
  ~Scratch() {
    ::unsetenv("KESTRUNE_FAKE_RECORD");
    ::unsetenv("KESTRUNE_FAKE_FAIL");
  }
  fs::path record() const { return dir / "record.jsonl"; }
  bool tmp_empty() const { return scratch.tmp_empty(); }
  // Reads the whole record again on each call, in the order the peer wrote it, so results grow
  // over the life of a test. A record that does not exist yet gives an empty list.
  std::vector<Command> commands() const {
    std::vector<Command> out;
    std::ifstream in(record());
    for (std::string line; std::getline(in, line);) {
      auto v = json::parse(line);
      // The strings are copied because the parsed line is gone at the end of the iteration.
      Command c{*json::as_u64(json::member(*v, "id")), std::string(*json::as_str(json::member(*v, "method"))), {}};
      if (auto s = json::as_str(json::member(*v, "sessionId"))) c.session = std::string(*s);
      c.params = json::member(*v, "params");
      out.push_back(std::move(c));
    }
    return out;
  }
};

std::vector<std::string> methods(const std::vector<Command>& cmds) {
  std::vector<std::string> m;
  for (const auto& c : cmds) m.push_back(c.method);
  return m;
}

using test_support::run;

// Starts the peer with a profile inside the scratch folder. The child's record goes to the
// caller's vector, which the tests declare before the transport so that it outlives it. A failed
// launch is passed on as the error and leaves the vector unchanged.
rt::Task<Result<CdpTransport>> peer_transport(const Scratch& s, std::vector<ChildProcessRecord>& children) {
  auto launched = co_await CdpPipeTransport::launch(kPeer, (s.dir / "profile").native(), {});
  if (!launched) co_return std::unexpected(std::move(launched.error()));
  children.push_back(std::move(launched->second));
  co_return CdpTransport(std::move(launched->first));
}

// The commands a transport has sent so far, once `count` have arrived.
std::vector<Command> wait_for_commands(const Scratch& s, size_t count) {
  // The outcome of the wait is not reported: after a timeout the list is shorter than asked, and
  // it may also be longer, so callers compare the contents or the size themselves.
  test_support::wait_until([&] { return s.commands().size() >= count; });
  return s.commands();
}

// A state whose launches start the peer instead of a browser.
BrowserState peer_state() {
  LaunchConfig config;
  config.executable_path = kPeer;
  return BrowserState::create(LaunchMode{LaunchMode::Launch{}}, std::move(config));
}

}  // namespace

// Runs three set-ups over one transport. The record keeps growing, so each later check waits for
// the running total: 6, then 6 + 9 = 15, then 15 + 6 = 21.
TEST(PageSessionSetup, CommandsGoOutInTableOrder) {
  Scratch s;
  std::vector<ChildProcessRecord> children;
  auto transport = run(peer_transport(s, children));
  ASSERT_TRUE(transport) << transport.error().text();

  // Without options: six commands, in this order of ids, in the session.
  ASSERT_TRUE(run(CdpPage::init_session(*transport, SessionSetup{.session_id = "S9"})));
  auto six = wait_for_commands(s, 6);
  EXPECT_EQ(methods(six), (std::vector<std::string>{"Page.enable", "Runtime.enable", "Network.enable", "DOM.enable",
                                                     "Page.setLifecycleEventsEnabled", "Target.setAutoAttach"}));
  // With every option: nine, the release of the paused target last.
  SessionSetup all{.session_id = "S9",
                   .init_script = "1",
                   .viewport = ViewportSpec{.width = 800, .height = 600},
                   .resume = true};
  ASSERT_TRUE(run(CdpPage::init_session(*transport, std::move(all))));
  auto cmds = wait_for_commands(s, 15);
  // Skips the six commands of the first set-up.
  std::vector<Command> nine(cmds.begin() + 6, cmds.end());
  EXPECT_EQ(methods(nine),
            (std::vector<std::string>{"Page.enable", "Runtime.enable", "Network.enable", "DOM.enable",
                                      "Page.setLifecycleEventsEnabled", "Target.setAutoAttach",
                                      "Emulation.setDeviceMetricsOverride", "Page.addScriptToEvaluateOnNewDocument",
                                      "Runtime.runIfWaitingForDebugger"}));
  for (size_t i = 0; i < cmds.size(); ++i) {
    EXPECT_EQ(cmds[i].session, "S9");
    // The ids rise across both set-ups, because they share the transport's counter.
    if (i > 0) { EXPECT_LT(cmds[i - 1].id, cmds[i].id); }
  }
  // A page without a session id sends its commands to the browser target.
  ASSERT_TRUE(run(CdpPage::init_session(*transport, SessionSetup{})));
  auto sent = wait_for_commands(s, 21);
  ASSERT_EQ(sent.size(), 21u);
  // Entries 15 to 20 belong to the third set-up.
  for (size_t i = 15; i < sent.size(); ++i) EXPECT_EQ(sent[i].session, std::nullopt) << sent[i].method;
}

TEST(PageSessionSetup, FirstFailureInTableOrderAfterAllFinished) {
  Scratch s;
  ::setenv("KESTRUNE_FAKE_FAIL", "DOM.enable,Runtime.enable", 1);
  std::vector<ChildProcessRecord> children;
  auto transport = run(peer_transport(s, children));
  ASSERT_TRUE(transport);
  auto r = run(CdpPage::init_session(*transport, SessionSetup{.session_id = "S1"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "protocol error (CDP): Runtime.enable failed");
  EXPECT_EQ(s.commands().size(), 6u);  // every command was still sent and answered
}

// Follows a launch and two simultaneous page creations, checking that attach notices are matched
// to pages by target id.
TEST(AutoAttach, LaunchSendsTwoBrowserCommandsAndNewPagesGetTheirOwnSessions) {
  Scratch s;
  BrowserState state = peer_state();
  ASSERT_TRUE(run(state.launch_default()));
  auto cmds = wait_for_commands(s, 2);
  ASSERT_EQ(methods(cmds), (std::vector<std::string>{"Browser.getVersion", "Target.setAutoAttach"}));
  EXPECT_EQ(cmds[0].session, std::nullopt);
  EXPECT_EQ(cmds[1].session, std::nullopt);
  const AnyBrowser& browser = state.browsers.at("default").browser;
  EXPECT_EQ(*browser.cdp()->product, "Fake/1.0");
  // Sessions are entered when targets attach, and no page has been opened yet.
  EXPECT_TRUE(browser.cdp()->target_sessions->map.empty());

  // Two pages created at once: each waits for the attach notice of its own target.
  auto first = rt::spawn(browser.new_page("about:blank", std::nullopt, std::nullopt));
  // Both creations are started before either is waited for. This one also differs in its empty
  // address and in having a viewport, which costs one more command.
  auto second = rt::spawn(browser.new_page("", std::nullopt, ViewportSpec{}));
  auto a = first.wait();
  auto b = second.wait();
  // The outer check is for the task having finished with a value, the inner one for the page
  // creation having succeeded.
  ASSERT_TRUE(a && *a) << (a && !*a ? a->error().text() : "");
  ASSERT_TRUE(b && *b) << (b && !*b ? b->error().text() : "");
  const CdpPage* pa = (*a)->cdp();
  const CdpPage* pb = (*b)->cdp();
  EXPECT_NE(*pa->target_id, *pb->target_id);
  // The peer forms the session id by replacing the first letter of the target id with S, so target
  // T3 would get S3. A page that took the other page's notice would fail here.
  EXPECT_EQ(*pa->session_id, "S" + pa->target_id->substr(1));
  EXPECT_EQ(*pb->session_id, "S" + pb->target_id->substr(1));
  EXPECT_TRUE(pa->engine_installed->load());
  EXPECT_EQ(browser.cdp()->target_sessions->find(*pa->target_id), std::optional(*pa->session_id));

  // In each new session the target is released last, after the engine registration.
  cmds = wait_for_commands(s, 2 + 2 + 2 * 8 + 1);
  // The 21 commands waited for are two from the launch, one creation for each page, eight in each
  // session, and one viewport override for the second page. The sessions may interleave in the
  // record, but filtering by session keeps the order within each.
  for (const auto* page : {pa, pb}) {
    std::vector<std::string> in_session;
    for (const auto& c : cmds)
      if (c.session == *page->session_id) in_session.push_back(c.method);
    // Must hold before back() is called, which is undefined on an empty vector.
    ASSERT_FALSE(in_session.empty());
    EXPECT_EQ(in_session.back(), "Runtime.runIfWaitingForDebugger");
    EXPECT_NE(std::find(in_session.begin(), in_session.end(), "Page.addScriptToEvaluateOnNewDocument"),
              in_session.end());
  }
  run(state.close());
}

// A launch that fails after the process has started must undo it: no stored browser, no connected
// flag, no temporary folder and no child process.
TEST(AutoAttach, RejectedAutoAttachLeavesNothingBehind) {
  Scratch s;
  ::setenv("KESTRUNE_FAKE_FAIL", "Target.setAutoAttach", 1);
  BrowserState state = peer_state();
  auto r = run(state.launch_default());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "protocol error (CDP): Target.setAutoAttach failed");
  EXPECT_TRUE(state.browsers.empty());
  EXPECT_FALSE(state.connected->load());
  // Folder and process may take a moment to go, so both are polled for rather than checked once.
  EXPECT_TRUE(test_support::wait_until([&] { return s.tmp_empty(); }));
  EXPECT_TRUE(test_support::wait_until([&] { return test_support::processes_mentioning(s.dir.native()).empty(); }));
}

// Enabling is remembered by each page separately, so repeating the calls sends nothing more.
TEST(PageSessionSetup, DownloadsAndFileChooserAreSwitchedOnOncePerPage) {
  Scratch s;
  std::vector<ChildProcessRecord> children;
  auto transport = run(peer_transport(s, children));
  ASSERT_TRUE(transport);
  // A page of the default context, and one of a named context.
  auto plain = CdpPage::create({.transport = *transport, .target_id = "T1", .session_id = "S1"});
  auto named = CdpPage::create(
      {.transport = *transport, .target_id = "T2", .session_id = "S2", .browser_context_id = "C2"});
  ASSERT_TRUE(plain && named);
  // Two rounds of three calls must yield three commands, not six; the second round still reports
  // success.
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(run(plain->enable_downloads()));
    EXPECT_TRUE(run(plain->intercept_file_chooser()));
    EXPECT_TRUE(run(named->enable_downloads()));
  }
  auto cmds = wait_for_commands(s, 3);
  ASSERT_EQ(methods(cmds), (std::vector<std::string>{"Browser.setDownloadBehavior",
                                                     "Page.setInterceptFileChooserDialog",
                                                     "Browser.setDownloadBehavior"}));
  // The command is sent in the page's own session although its method belongs to the Browser
  // domain.
  EXPECT_EQ(cmds[0].session, "S1");
  EXPECT_EQ(cmds[0].params, (Json{{"behavior", "allowAndName"},
                                  {"downloadPath", plain->downloads_dir.path().native()},
                                  {"eventsEnabled", true}}));
  EXPECT_EQ(cmds[1].params, (Json{{"enabled", true}}));
  // A page of a named context has to name it, so that the behaviour applies to that context.
  EXPECT_EQ(json::member(cmds[2].params, "browserContextId"), "C2");
  // The folder is created under the scratch TMPDIR, which shows that the variable was respected.
  EXPECT_TRUE(plain->downloads_dir.path().native().starts_with((s.dir / "tmp" / "kestrune-downloads-").native()));
}

// First checks which window size argument reaches the process, then how often the launch hooks
// run.
TEST(BrowserStateLaunch, WindowSizeArgumentHooksAndRepeatedNames) {
  Scratch s;
  const fs::path argv_file = s.dir / "argv.jsonl";
  ::setenv("KESTRUNE_FAKE_ARGV", argv_file.c_str(), 1);
  // The peer adds its arguments as one JSON line at each start, so the last line belongs to the
  // latest launch. If nothing can be parsed the list is empty.
  auto last_args = [&] {
    std::ifstream in(argv_file);
    std::string line, last;
    while (std::getline(in, line)) last = line;
    std::vector<std::string> args;
    auto parsed = json::parse(last);
    if (parsed && parsed->is_array())
      for (const auto& a : *parsed) args.push_back(a.get<std::string>());
    return args;
  };
  auto with_prefix = [](const std::vector<std::string>& args, std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& a : args)
      if (a.starts_with(prefix)) out.push_back(a);
    return out;
  };
  struct Case {
    std::vector<std::string> args;
    std::optional<ViewportSpec> viewport;
    std::vector<std::string> sizes;
  };
  // The viewport becomes a size argument, 1280 by 720 by default, unless an argument already
  // starts with the same text. That is a plain prefix test, so "--window-sizes" suppresses it too
  // and the 10 by 20 viewport adds nothing. Without a viewport no argument is added.
  const Case cases[] = {
      {{}, ViewportSpec{}, {"--window-size=1280,720"}},
      {{"--window-size=800,600"}, ViewportSpec{}, {"--window-size=800,600"}},
      {{"--window-sizes"}, ViewportSpec{.width = 10, .height = 20}, {"--window-sizes"}},  // begins with the flag
      {{}, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    LaunchConfig config;
    config.executable_path = kPeer;
    config.args = c.args;
    config.viewport = c.viewport;
    BrowserState state = BrowserState::create(LaunchMode{}, std::move(config));
    ASSERT_TRUE(run(state.launch_default()));
    EXPECT_EQ(with_prefix(last_args(), "--window-size"), c.sizes) << testing::PrintToString(c.args);
    run(state.close());
  }

  // The hooks are asked once per new name; a stored name starts nothing.
  BrowserState state = peer_state();
  int args_calls = 0, mode_calls = 0;
  state.args_hook = [&](const std::string& name) {
    ++args_calls;
    return std::vector<std::string>{"--hooked=" + name};
  };
  // Returning no mode leaves the choice to the state, and the launch still goes ahead.
  state.mode_hook = [&](const std::string&) -> std::optional<LaunchMode> {
    ++mode_calls;
    return std::nullopt;
  };
  ASSERT_TRUE(run(state.launch("other")));
  EXPECT_EQ(with_prefix(last_args(), "--hooked"), std::vector<std::string>{"--hooked=other"});
  // The repeated launch succeeds without a new process, which the unchanged counters below
  // confirm.
  ASSERT_TRUE(run(state.launch("other")));
  EXPECT_EQ(args_calls, 1);
  EXPECT_EQ(mode_calls, 1);
  EXPECT_EQ(state.launch_count, 1u);
  EXPECT_EQ(state.browsers.at("other").sequence, 1u);
  EXPECT_TRUE(state.connected->load());
  run(state.close());
  // Closing the state clears both the flag and the stored browsers.
  EXPECT_FALSE(state.connected->load());
  EXPECT_TRUE(state.browsers.empty());
  ::unsetenv("KESTRUNE_FAKE_ARGV");
}

}  // namespace KESTRUNE_TEST_FILE
