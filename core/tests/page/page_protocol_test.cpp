// What the core page's operations send, over an in-process peer that records
// every command, and the bookkeeping they do in the page and its context.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "backend/cdp/page.hpp"
#include "browser/browser_context.hpp"
#include "page/armed_event_waits.hpp"
#include "page/page.hpp"
#include "support/recording_cdp.hpp"
#include "support/run_task.hpp"
#include "util/json.hpp"

namespace {

using namespace kestrune;
using nlohmann::json;
using test_support::run;

// Checks which commands core pages send and what they record in shared state, with no browser
// running. Each test builds a PeerPage, whose in-process peer answers commands at once and keeps
// them for later comparison. page() wraps the single backend in a core Page, bound to a context
// when one is given, and sent() reads back the recorded commands of one method. Tests that need a
// context fill a BrowserState by hand under its write lock, then let the page work through that
// same state. Coroutines go through run(), which blocks until their result is there.
struct PeerPage {
  PeerPage()
      : peer([](const json& cmd) -> json {
          // Runtime.evaluate nests its remote object inside the reply's own result, so the empty
          // object that serves the other commands would lack the inner one.
          if (cmd["method"] == "Runtime.evaluate") return {{"result", {{"result", {{"type", "undefined"}}}}}};
          return {{"result", json::object()}};
        }),
        backend(AnyPage::CdpPipe{
            CdpPage::create({.transport = peer.transport(), .target_id = "T", .session_id = std::string("S")})
                .value()}) {}

  Page page(std::optional<BrowserContext> context = std::nullopt) {
    // The lambda captures nothing and takes its arguments by value, so the coroutine frame owns
    // them and nothing dangles if the task is suspended.
    auto make = [](AnyPage b, std::optional<BrowserContext> c) -> rt::Task<Page> {
      co_return Page::create(std::move(b), std::move(c));
    };
    return run(make(backend, std::move(context)));
  }
  std::vector<json> sent(std::string_view method) const { return peer.commands(method); }

  // Declared before backend because members are initialised in declaration order and the backend
  // is built from peer.transport().
  test_support::RecordingCdp peer;
  AnyPage backend;
};

TEST(PageClose, OnceWithOneCloseEventAndTheContextPruned) {
  // The two ways of closing differ on the wire: with before_unload the page's session gets
  // Page.close, without it the browser is told to close the target.
  for (bool before_unload : {false, true}) {
    SCOPED_TRACE(before_unload);
    PeerPage p;
    auto state = std::make_shared<rt::RwLock<BrowserState>>();
    // The other page stays open: its connection lives as long as the test.
    PeerPage other;
    {
      // A context "default" of instance "default" holding this page and another.
      auto guard = run(state->write());
      auto [entry, inserted] = guard->browsers.try_emplace(
          "default", BrowserEntry{AnyBrowser(AnyBrowser::CdpPipe{CdpBrowser{}}), {}, 0});
      auto& record = entry->second.context_entry("default");
      // The closing page sits last and is the current one, so pruning has to remove entry 1 and
      // also move current_page back to 0; an index left at 1 would point past the one remaining
      // page.
      record.pages = {other.backend, p.backend};
      record.current_page = 1;
    }
    Page page = p.page(BrowserContext::create(state, "default"));
    // Subscribed before the close, so that the events it publishes wait in this receiver until
    // they are counted below.
    auto events = p.backend.cdp()->cells.event_context.sender.subscribe();

    CloseOptions options{before_unload, "done here"};
    ASSERT_TRUE(run(page.close(options)));
    // A repeated close succeeds without a second command, and its missing reason does not replace
    // "done here".
    ASSERT_TRUE(run(page.close(CloseOptions{before_unload, std::nullopt})));
    EXPECT_TRUE(page.is_closed());
    EXPECT_EQ(page.backend().cells().close_reason->get(), "done here");
    // Later calls on the page carry the reason.
    EXPECT_EQ(page.backend().cells().closed_error(), CoreError::target_closed("done here"));

    const auto commands = p.peer.commands();
    ASSERT_EQ(commands.size(), 1u);
    if (before_unload) {
      EXPECT_EQ(commands[0]["method"], "Page.close");
      EXPECT_EQ(commands[0]["sessionId"], "S");
    } else {
      EXPECT_EQ(commands[0]["method"], "Target.closeTarget");
      EXPECT_EQ(commands[0]["params"], (json{{"targetId", "T"}}));
      // This command is addressed to the browser, so the target is named in the parameters and no
      // session is given.
      EXPECT_FALSE(commands[0].contains("sessionId"));
    }
    int closes = 0;
    while (auto e = events.try_recv()) closes += e->kind == PageEvent::Kind::Close;
    // The loop drains everything published so far and adds 1 for a Close event and 0 for other
    // kinds, so two calls to close() must still give a sum of 1.
    EXPECT_EQ(closes, 1);

    auto guard = run(state->read());
    const ContextRecord& record = guard->browsers.at("default").contexts.at("default");
    ASSERT_EQ(record.pages.size(), 1u);
    EXPECT_FALSE(record.pages[0].is_closed());
    EXPECT_EQ(record.current_page, 0u);
  }
}

// Handles made separately from one backend compare equal and share their settings: a time-out set
// through the second is read through the first.
TEST(PageState, OneStatePerBackendPageWhoeverAsks) {
  PeerPage p;
  Page first = p.page();
  Page second = p.page();
  EXPECT_EQ(first, second);
  second.set_default_timeout(1234);
  EXPECT_EQ(first.default_timeout(), 1234u);
  // The slot names the one state as long as any handle holds it.
  EXPECT_EQ(p.backend.weak_page_slot().upgrade(), first.shared_state());
  {
    // The third handle goes out of scope while others remain; its end must not empty the backend's
    // weak slot, or the next handle would get a fresh state without the settings made so far.
    Page third = p.page();
    EXPECT_EQ(third, first);
  }
  EXPECT_EQ(p.backend.weak_page_slot().upgrade(), first.shared_state());
  EXPECT_EQ(Page::of_state(first.shared_state()), first);
}

TEST(PageClose, AClosedPageSendsNothingMore) {
  PeerPage p;
  Page page = p.page();
  ASSERT_TRUE(run(page.close()));
  // Taken after the close, so the close's own command is part of the baseline and an equal count
  // at the end means the three refused calls sent nothing.
  const auto before = p.peer.commands().size();
  auto content = run(page.content());
  ASSERT_FALSE(content);
  EXPECT_TRUE(content.error().is_target_closed()) << content.error().text();
  auto screenshot = run(page.screenshot(PageScreenshotOptions{}));
  ASSERT_FALSE(screenshot);
  EXPECT_TRUE(screenshot.error().is_target_closed()) << screenshot.error().text();
  UrlMatcher matcher{UrlMatcher::Any{}};
  RouteHandler handler = [](Route) {};
  // Called on the backend directly, so the refusal is checked below the core page as well.
  auto routed = run(page.backend().enable_interception(matcher, handler, std::nullopt));
  ASSERT_FALSE(routed);
  EXPECT_TRUE(routed.error().is_target_closed()) << routed.error().text();
  EXPECT_EQ(p.peer.commands().size(), before);
}

TEST(PageEventWaits, ArmedWhenMadeAndEndedByTheClose) {
  PeerPage p;
  auto state = std::make_shared<rt::RwLock<BrowserState>>();
  ContextHandlers handlers;
  {
    auto guard = run(state->write());
    auto [entry, inserted] =
        guard->browsers.try_emplace("default", BrowserEntry{AnyBrowser(AnyBrowser::CdpPipe{CdpBrowser{}}), {}, 0});
    auto& record = entry->second.context_entry("default");
    record.pages = {p.backend};
    // The copy shares the dialog registry with the context's record, so a dialog dispatched
    // through it reaches waits that the page registers.
    handlers = record.handlers;
  }
  Page page = p.page(BrowserContext::create(state, "default"));
  DialogResponder answer = [](DialogAction) -> rt::Task<Result<void>> { co_return Result<void>(); };

  // A dialog sent after the wait was made and before its task first ran is the wait's.
  auto wait = start_page_event_wait(page, "dialog", 60000);
  auto dialog = std::make_shared<Dialog>("early", "", answer, page.shared_state(), handlers.dialogs, DialogType::Alert);
  // Dispatched before run() first resumes the wait, so the wait can only receive it if it
  // registered when it was made, not when its coroutine started.
  dispatch_dialog(handlers.dialogs, dialog);
  auto taken = run(std::move(wait));
  ASSERT_TRUE(taken);
  EXPECT_EQ(std::get<std::shared_ptr<Dialog>>(*taken), dialog);
  EXPECT_TRUE(dialog->awaited.load());

  // A wait that was made and never ran leaves no entry behind.
  const auto entries = handlers.dialogs->handlers.snapshot().size();
  { auto dropped = start_page_event_wait(page, "dialog", 60000); }
  // Destroying a task that never started must still remove its registration; otherwise a later
  // dialog would be handed to a wait nobody holds.
  EXPECT_EQ(handlers.dialogs->handlers.snapshot().size(), entries);

  // The page's close ends the waits with their kinds' reasons.
  for (const char* name : {"dialog", "download"}) {
    // The page is already closed in the second round, so "download" also covers a wait made after
    // the close; it must end with the same kind of reason, not run for its 60 seconds.
    auto pending = start_page_event_wait(page, name, 60000);
    ASSERT_TRUE(run(page.close()));
    auto ended = run(std::move(pending));
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error(), CoreError::target_closed(fmt::format("page closed while waiting for {}", name)));
  }
}

TEST(PageEmulation, MediaAccumulatesAndIsSentWhole) {
  PeerPage p;
  Page page = p.page();
  EmulatedMedia print;
  // A media feature has two levels: an absent outer value leaves the setting as it was, while a
  // present outer value with an empty inner one resets it.
  print.media = std::optional<std::string>("print");
  EmulatedMedia dark;
  dark.color_scheme = std::optional<std::string>("dark");
  dark.reduced_motion = std::optional<std::string>("reduce");
  EmulatedMedia reset_motion;
  reset_motion.reduced_motion = std::optional<std::string>();
  // The requests build on each other, and the last one, which changes nothing, still sends the
  // whole accumulated state again.
  for (const auto& request : {print, dark, reset_motion, EmulatedMedia{}}) ASSERT_TRUE(run(page.emulate_media(request)));

  const auto sent = p.sent("Emulation.setEmulatedMedia");
  ASSERT_EQ(sent.size(), 4u);
  // Traced: print sets the media; dark adds colour scheme and reduced motion; the reset drops
  // reduced motion from the features but keeps the other two settings; the empty request repeats
  // that result.
  const json expected[] = {
      {{"media", "print"}, {"features", json::array()}},
      {{"media", "print"},
       {"features", {{{"name", "prefers-color-scheme"}, {"value", "dark"}},
                     {{"name", "prefers-reduced-motion"}, {"value", "reduce"}}}}},
      {{"media", "print"}, {"features", {{{"name", "prefers-color-scheme"}, {"value", "dark"}}}}},
      {{"media", "print"}, {"features", {{{"name", "prefers-color-scheme"}, {"value", "dark"}}}}},
  };
  for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i]["params"], expected[i]) << i;
  // The page keeps the reset as a present but empty value, which is distinct from a feature that
  // was never set.
  EXPECT_EQ(page.state().emulated_media.reduced_motion, MediaFeature(std::optional<std::string>()));
}

TEST(PageEmulation, ViewportSizesAndExtraHeaders) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Fractions are cut off, so 800.9 gives 800 and 0.5 gives 0. Negative numbers and NaN give 0,
  // and 1e300 is held at the largest integer, since a plain cast of a value out of range is
  // undefined in C++.
  const std::vector<std::pair<double, std::int64_t>> dims = {
      {800.9, 800}, {-5, 0}, {nan, 0}, {0.5, 0}, {1e300, std::numeric_limits<std::int64_t>::max()}, {720, 720}};
  for (const auto& [in, out] : dims) EXPECT_EQ(viewport_dimension(in), out) << in;

  PeerPage p;
  Page page = p.page();
  ASSERT_TRUE(run(page.set_viewport_size(800.9, -5)));
  auto metrics = p.sent("Emulation.setDeviceMetricsOverride");
  ASSERT_EQ(metrics.size(), 1u);
  EXPECT_EQ(metrics[0]["params"]["width"], 800);
  EXPECT_EQ(metrics[0]["params"]["height"], 0);
  EXPECT_EQ(metrics[0]["params"]["deviceScaleFactor"], 1.0);
  EXPECT_EQ(metrics[0]["params"]["mobile"], false);

  // An empty set of headers is still sent, as an empty object and not as null or as no command.
  ASSERT_TRUE(run(page.set_extra_http_headers({})));
  ASSERT_TRUE(run(page.set_extra_http_headers({{"X-B", "2"}, {"x-a", "1"}})));
  auto headers = p.sent("Network.setExtraHTTPHeaders");
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_EQ(headers[0]["params"], (json{{"headers", json::object()}}));
  EXPECT_EQ(headers[1]["params"], (json{{"headers", {{"X-B", "2"}, {"x-a", "1"}}}}));
}

// Base URL, user agent, locale, time zone and geolocation are merged into the stored options;
// offline reaches the page but leaves the stored value alone.
TEST(PageContextOptions, OnlyTheFiveLiveSettingsAreKept) {
  PeerPage p;
  auto state = std::make_shared<rt::RwLock<BrowserState>>();
  BrowserContext context = BrowserContext::create(state, "context-7");
  Page page = p.page(context);
  auto registries = run(state->read())->registries;

  BrowserContextOptions stored;
  stored.emulation.offline = false;
  stored.emulation.locale = "de-DE";
  stored.base_url = "http://old/";
  // The key joins the instance and context names with a colon, so it must match the context
  // created above for the page to update this entry.
  save_context_options(*registries->record_video, *registries->options, "default:context-7", stored);

  BrowserContextOptions given;
  given.base_url = "http://new/";
  given.emulation.user_agent = "UA";
  given.emulation.timezone_id = "Europe/Paris";
  given.emulation.geolocation = Geolocation{1, 2, 3};
  given.emulation.offline = true;  // applied to the page, not kept
  ASSERT_TRUE(run(page.apply_context_options(given)));

  auto now = load_context_options(*registries->options, "default:context-7");
  ASSERT_TRUE(now);
  EXPECT_EQ(now->base_url, "http://new/");
  EXPECT_EQ(now->emulation.user_agent, "UA");
  // The given options name no locale, so the stored one survives: the merge overwrites only what
  // was given.
  EXPECT_EQ(now->emulation.locale, "de-DE");
  EXPECT_EQ(now->emulation.timezone_id, "Europe/Paris");
  ASSERT_TRUE(now->emulation.geolocation);
  EXPECT_EQ(now->emulation.geolocation->accuracy, 3);
  EXPECT_EQ(now->emulation.offline, false);
  EXPECT_FALSE(p.sent("Network.emulateNetworkConditions").empty());
}

TEST(PageNavigationUrls, JoinedOntoTheBaseUnlessTheyHaveAScheme) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"site://host/app/index.html", "next.html", "site://host/app/next.html"},
      {"site://host/app/index.html", "/login", "site://host/login"},
      {"site://host", "a", "site://host/a"},
      {"app/index.html", "b.html", "app/b.html"},
      {"site://host:8080/dir/page?x=1/y", "z", "site://host:8080/dir/page?x=1/z"},
      {"http://h/base/", "/next?to=http://x", "http://h/next?to=http://x"},
      {"http://h/base/", "next?to=http://x", "http://h/base/next?to=http://x"},
      {"http://h/base/", "about:blank", "about:blank"},
      {"http://h/base/", "data:text/html,x", "data:text/html,x"},
      {"http://h/base/", "javascript:void(0)", "javascript:void(0)"},
      {"http://h/base/", "HTTPS://other/x", "HTTPS://other/x"},
      {"http://h/base/", "1http://x", "http://h/base/1http://x"},
      {"http://h/base/", ":x", "http://h/base/:x"},
  };
  for (const auto& [base, url, expected] : cases) {
    EXPECT_EQ(resolve_url_against_base(url, base), expected) << base << " + " << url;
  }
  // Words are matched by exact case; an unknown word, a missing one and "networkidle" fall back to
  // Load.
  for (const auto& [word, expected] : std::vector<std::pair<std::optional<std::string_view>, WaitUntil>>{
           {"commit", WaitUntil::Commit},
           {"domcontentloaded", WaitUntil::DomContentLoaded},
           {"load", WaitUntil::Load},
           {"networkidle", WaitUntil::Load},
           {"LOAD", WaitUntil::Load},
           {"Commit", WaitUntil::Load},
           {std::nullopt, WaitUntil::Load}}) {
    EXPECT_EQ(wait_until_from_word(word), expected) << word.value_or("(none)");
  }
}

TEST(PageWaits, ZeroTimeoutWaitsWithoutLimit) {
  PeerPage p;
  Page page = p.page();
  page.set_default_timeout(0);
  // No deadline passes before the first look: a matching URL is seen.
  EXPECT_TRUE(run(page.wait_for_url(url_glob_matcher("").value())).has_value());
  // The URL is checked against what the page already knows, without asking the peer.
  EXPECT_TRUE(p.peer.commands().empty());
  EXPECT_EQ(CoreError::timeout(3000, "waiting for load state").text(),
            "Timeout 3000ms exceeded while waiting for load state");
}

TEST(PageTimeouts, OwnSettingsThenTheContextsThenTheDefault) {
  // Each step: what is set on the context (0 is unset) and the page (none is unset), and
  // what the page then waits: its default time-out and a navigation's.
  struct Case {
    std::uint64_t context_default, context_navigation;
    // Optional because 0 is a real choice on the page, meaning no limit, and must override the
    // context's values, as the last row checks.
    std::optional<std::uint64_t> page_default, page_navigation;
    std::uint64_t expected_default, expected_navigation;
  };
  // A navigation takes the page's navigation value, then the page's default, then the context's
  // navigation value, then the context's default. So with 250/200 on the context, a page default
  // of 70 gives 70 for navigations too, while a page navigation value of 90 leaves the default at
  // 250.
  const std::vector<Case> cases = {
      {0, 0, std::nullopt, std::nullopt, kDefaultTimeoutMs, kDefaultTimeoutMs},
      {250, 0, std::nullopt, std::nullopt, 250, 250},
      {0, 200, std::nullopt, std::nullopt, kDefaultTimeoutMs, 200},
      {250, 200, std::nullopt, std::nullopt, 250, 200},
      {250, 200, 70, std::nullopt, 70, 70},
      {250, 200, std::nullopt, 90, 250, 90},
      {250, 200, 0, std::nullopt, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.context_default << "/" << c.context_navigation << "/"
                                      << c.page_default.value_or(999) << "/" << c.page_navigation.value_or(999));
    PeerPage p;
    auto context = BrowserContext::create(std::make_shared<rt::RwLock<BrowserState>>(), "context-t");
    Page page = p.page(context);
    // Set after the page exists: the page follows its context's later settings too.
    context.set_default_timeout(c.context_default);
    context.set_default_navigation_timeout(c.context_navigation);
    if (c.page_default) page.set_default_timeout(*c.page_default);
    if (c.page_navigation) page.set_default_navigation_timeout(*c.page_navigation);
    EXPECT_EQ(page.default_timeout(), c.expected_default);
    EXPECT_EQ(page.navigation_timeout(std::nullopt), c.expected_navigation);
    // A time-out passed with the call wins over every setting.
    EXPECT_EQ(page.navigation_timeout(5), 5u);
  }
}

}  // namespace
