// Contexts over the recording CDP peer: handles and names, when the browser
// context is made and disposed, the viewport of new pages, cookie deletion by
// match, permission resets and closing.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "browser/browser.hpp"
#include "browser/browser_context.hpp"
#include "browser/state.hpp"
#include "page/disposable.hpp"
#include "page/page.hpp"
#include "support/recording_cdp.hpp"
#include "support/run_task.hpp"
#include "support/test_file_scope.hpp"

namespace KESTRUNE_TEST_FILE {

using namespace kestrune;
using nlohmann::json;
using test_support::RecordingCdp;
using test_support::run;

// A browser state whose "default" instance talks to the recording peer. The
// peer makes browser contexts C1, C2, ... and targets T1/S1, T2/S2, ...
struct PeerBrowser {
  // The handler increments before it uses a counter, so numbering starts at 1 and a test can spell
  // out C1 or T1 in advance. The numbers never go back, even after a browser context is disposed.
  std::atomic<int> contexts{0};
  std::atomic<int> targets{0};
  // Read at each Target.createTarget, so a test can refuse one page and allow the next on the same
  // peer.
  std::atomic<bool> refuse_targets{false};
  // Given out unchanged for Storage.getCookies. A deletion sent to the peer takes nothing out of
  // this array, so a later filter in the same test still matches cookies that were deleted before.
  json stored_cookies = json::array();
  // The handler captures this and reads the members above, so peer has to be declared after them:
  // they are then initialized before it and destroyed after it. The atomics keep the struct from
  // being copied or moved, which keeps the captured pointer valid.
  RecordingCdp peer{[this](const json& command) -> json {
    const std::string method = command.value("method", "");
    if (method == "Target.createBrowserContext")
      return {{"result", {{"browserContextId", "C" + std::to_string(++contexts)}}}};
    if (method == "Target.createTarget") {
      // The refusal comes before the counter moves, so a refused target uses up no number. The
      // browser context made just before it has already used one.
      if (refuse_targets) return {{"error", {{"code", -32000}, {"message", "no targets today"}}}};
      return {{"result", {{"targetId", "T" + std::to_string(++targets)}}}};
    }
    // The session takes the number of its target: substr(1) drops the T, so T2 is attached as S2.
    if (method == "Target.attachToTarget")
      return {{"result", {{"sessionId", "S" + command["params"]["targetId"].get<std::string>().substr(1)}}}};
    if (method == "Storage.getCookies") return {{"result", {{"cookies", stored_cookies}}}};
    // Other commands succeed with an empty result. The tests look at what was sent, so the peer
    // need not model what those commands do.
    return {{"result", json::object()}};
  }};
  // Optional because it is filled in the constructor body, once the peer can give its transport.
  // Declared last, it is destroyed first, while the peer still exists.
  std::optional<Browser> browser;

  explicit PeerBrowser(std::optional<ViewportSpec> viewport = std::nullopt) {
    // No process and no temporary directory stand behind this browser. Its commands go through the
    // peer's transport and end in the handler above.
    CdpBrowser cdp{.transport = peer.transport(),
                   .process = nullptr,
                   .product = nullptr,
                   .target_sessions = std::make_shared<TargetSessions>(),
                   .temp_dir = std::nullopt,
                   .auto_attach = false,
                   .pages_in_creation = std::make_shared<std::atomic<uint64_t>>(0)};
    BrowserState state;
    state.viewport = viewport;
    // The key is the instance that a name without a colon resolves to, so contexts with generated
    // names find this entry.
    state.browsers.emplace("default", BrowserEntry{.browser = AnyBrowser(AnyBrowser::CdpPipe{std::move(cdp)})});
    browser = Browser::create(std::move(state));
  }
  // Counts from the start of the peer, not from the previous call. Expectations in the tests are
  // therefore running totals, and back() is the latest command of its method.
  std::vector<json> sent(std::string_view method) const { return peer.commands(method); }
};

// Throws when no page comes, which ends the test with the error's text instead of letting it go on
// without a page. Tests that expect a refusal call new_page themselves.
Page open(const BrowserContext& context) {
  auto page = run(context.new_page());
  if (!page) throw std::runtime_error("new_page: " + page.error().text());
  return std::move(*page);
}

TEST(ContextHandles, NamesKeysAndSharedParts) {
  // Only the first colon splits: "a:b:c" is instance "a" and context "b:c". Without a colon the
  // instance is "default", but an empty part before a leading colon stays empty and is not
  // replaced by "default".
  const std::pair<std::string, std::pair<std::string, std::string>> splits[] = {
      {"default", {"default", "default"}},
      {"default:default", {"default", "default"}},
      {"a:b:c", {"a", "b:c"}},
      {":x", {"", "x"}},
      {"context-3", {"default", "context-3"}},
  };
  for (const auto& [name, expected] : splits) EXPECT_EQ(split_context_name(name), expected) << name;

  // Two browsers, because the numbers in generated names run on across browsers and do not start
  // again in each.
  PeerBrowser one, two;
  BrowserContext first = one.browser->new_context(std::nullopt);
  BrowserContext second = two.browser->new_context(std::nullopt);
  // substr(8) drops "context-" and leaves the digits. The start number is read rather than
  // assumed, as other tests in the process may have used some: if the first name is context-7, the
  // second has to be context-8. Nothing may make a context between the two calls.
  const int n = std::stoi(first.context().substr(8));
  // stoi stops at the first character that is no digit, so the name is built again from the number
  // to show that nothing follows it.
  EXPECT_EQ(first.context(), "context-" + std::to_string(n));
  EXPECT_EQ(second.context(), "context-" + std::to_string(n + 1));

  // Another handle of the same name shares hub and closed flag, also when it
  // is made while a launch holds the state.
  BrowserContext again = BrowserContext::create(one.browser->state(), first.name());
  // Optional so that the handle can be made inside the block that holds the lock and still be
  // checked after it.
  std::optional<BrowserContext> during_launch;
  {
    // The state stays locked for writing until the block ends. This create gets the registries
    // passed in and must not wait for the state: the lock is held by this same thread, so such a
    // wait would never end.
    auto held = one.browser->state()->try_write();
    ASSERT_TRUE(held);
    during_launch.emplace(BrowserContext::create(one.browser->state(), one.browser->registries(), first.name()));
  }
  EXPECT_EQ(again.hub(), first.hub());
  EXPECT_EQ(during_launch->hub(), first.hub());
  // Closed through one handle only. If the flag were kept per handle, the other two would go on as
  // if the context were open.
  run(first.close());
  EXPECT_TRUE(again.is_closed());
  EXPECT_TRUE(during_launch->is_closed());
}

TEST(ContextPages, BrowserContextIsMadeOnceWithTheFirstPage) {
  PeerBrowser b;
  BrowserContext context = b.browser->new_context(std::nullopt);
  open(context);
  open(context);
  auto created = b.sent("Target.createBrowserContext");
  ASSERT_EQ(created.size(), 1u);
  // The whole object is compared, so a context without options must send no proxy members, not
  // even empty ones.
  EXPECT_EQ(created[0]["params"], (json{{"disposeOnDetach", true}}));
  for (const auto& target : b.sent("Target.createTarget")) EXPECT_EQ(target["params"]["browserContextId"], "C1");

  // Three first pages at once share one browser context.
  BrowserContext burst = b.browser->new_context(std::nullopt);
  // The lambda captures nothing and takes the context as a parameter, because a coroutine keeps
  // its parameters in its own frame, while captures stay in the lambda object.
  auto three = [](BrowserContext c) -> rt::Task<std::vector<bool>> {
    std::vector<rt::JoinHandle<Result<Page>>> handles;
    // All three tasks are spawned before the first join, so they can compete for the creation.
    // Awaiting them one by one would let the first finish before the second begins, and the race
    // would not be tried.
    for (int i = 0; i < 3; ++i) handles.push_back(rt::spawn(c.new_page()));
    std::vector<bool> ok;
    for (auto& h : handles) {
      auto joined = co_await h.join();
      // Two levels can fail: the join of the task and the result of new_page inside it. Either one
      // counts as no page.
      ok.push_back(joined && *joined);
    }
    co_return ok;
  };
  EXPECT_EQ(run(three(burst)), (std::vector<bool>{true, true, true}));
  // One creation for the first context and one for the three pages of the burst.
  EXPECT_EQ(b.sent("Target.createBrowserContext").size(), 2u);
  EXPECT_EQ(run(burst.pages())->size(), 3u);

  // The default context makes none, also with options stored for it.
  BrowserContextOptions stored;
  stored.emulation.locale = "de-DE";
  save_context_options(*b.browser->registries()->record_video, *b.browser->registries()->options, "default:default",
                       stored);
  // The stored locale gives the default context options of its own, which must not be taken as a
  // reason to make a browser context. The total below stays at 2.
  open(b.browser->default_context());
  EXPECT_EQ(b.sent("Target.createBrowserContext").size(), 2u);
  // Without a browserContextId the target opens in the browser's own default context.
  EXPECT_FALSE(b.sent("Target.createTarget").back()["params"].contains("browserContextId"));

  // A proxy goes with the creation.
  BrowserContextOptions proxied;
  proxied.proxy = ProxyOptions{.server = "http://proxy.test:3128", .bypass = "a.test,b.test"};
  open(b.browser->new_context(proxied));
  // This is the third creation. Server and bypass list arrive under the protocol's names with
  // their text unchanged.
  EXPECT_EQ(b.sent("Target.createBrowserContext").back()["params"],
            (json{{"disposeOnDetach", true}, {"proxyServer", "http://proxy.test:3128"}, {"proxyBypassList", "a.test,b.test"}}));
}

// The browser context is created as C1 before the target is refused, so new_page has to undo its
// own first step. Otherwise C1 would stay in the browser without a page.
TEST(ContextPages, RefusedPageDisposesTheNewBrowserContext) {
  PeerBrowser b;
  b.refuse_targets = true;
  BrowserContext context = b.browser->new_context(std::nullopt);
  auto page = run(context.new_page());
  ASSERT_FALSE(page);
  // The peer's message has to reach the caller inside the error, not be replaced by a general
  // text.
  EXPECT_NE(page.error().text().find("no targets today"), std::string::npos);
  auto disposed = b.sent("Target.disposeBrowserContext");
  ASSERT_EQ(disposed.size(), 1u);
  EXPECT_EQ(disposed[0]["params"], (json{{"browserContextId", "C1"}}));
  EXPECT_FALSE(run(context.pages()));  // nothing was registered

  // The next attempt makes a browser context of its own.
  b.refuse_targets = false;
  // The disposed id must not be kept for reuse: a target sent with C1 would name a browser context
  // that is gone. The peer counts on, so the new one is C2.
  open(context);
  EXPECT_EQ(b.sent("Target.createTarget").back()["params"]["browserContextId"], "C2");
}

TEST(ContextPages, ViewportOfNewPages) {
  struct Case {
    const char* name;
    std::optional<BrowserContextOptions> options;
    std::optional<int64_t> width;  // of the metrics override, none when none is sent
  };
  BrowserContextOptions disabled;
  // The three cases fix the precedence: a viewport in the context's options wins over the
  // browser's, viewport_disabled suppresses the browser's too, and a context without options takes
  // the browser's.
  disabled.emulation.viewport_disabled = true;
  BrowserContextOptions sized;
  sized.emulation.viewport = ScreenSize{800, 600};
  const Case cases[] = {
      {"no options: the browser's default", std::nullopt, 1000},
      {"disableViewport", disabled, std::nullopt},
      {"800x600", sized, 800},
  };
  for (const auto& c : cases) {
    // A new peer per case, so the log holds the overrides of one page only. The browser's 1000 and
    // the context's 800 differ, so the width alone tells which viewport was used.
    PeerBrowser b(ViewportSpec{1000, 700});
    open(b.browser->new_context(c.options));
    auto metrics = b.sent("Emulation.setDeviceMetricsOverride");
    if (!c.width) {
      EXPECT_TRUE(metrics.empty()) << c.name;
    } else {
      // front() on an empty vector is undefined, so the test has to stop here if no override was
      // sent.
      ASSERT_FALSE(metrics.empty()) << c.name;
      EXPECT_EQ(metrics.front()["params"]["width"], *c.width) << c.name;
    }
  }
}

TEST(ContextCookies, FilteredDeletionTouchesOnlyTheMatches) {
  PeerBrowser b;
  // Two names and two domains overlap so that the filters differ: name "n" matches the first two
  // cookies, domain "a.test" the first and the third.
  b.stored_cookies = json::array({
      {{"name", "n"}, {"value", "1"}, {"domain", "a.test"}, {"path", "/one"}},
      {{"name", "n"}, {"value", "2"}, {"domain", "b.test"}, {"path", "/two"}},
      {{"name", "m"}, {"value", "3"}, {"domain", "a.test"}, {"path", "/"}},
  });
  BrowserContext context = b.browser->new_context(std::nullopt);
  open(context);
  // Returns the parameters of all deletions so far, so each expectation below repeats the earlier
  // ones and adds the new ones at the end.
  auto deleted = [&] {
    std::vector<json> out;
    for (const auto& c : b.sent("Network.deleteCookies")) out.push_back(c["params"]);
    return out;
  };
  // A deletion carries the domain, name and path of the stored cookie, not the filter's fields.
  // One filter on "n" thus becomes two narrow deletions instead of a single one by name.
  const json n_one = {{"domain", "a.test"}, {"name", "n"}, {"path", "/one"}};
  const json n_two = {{"domain", "b.test"}, {"name", "n"}, {"path", "/two"}};
  const json m = {{"domain", "a.test"}, {"name", "m"}, {"path", "/"}};

  ASSERT_TRUE(run(context.clear_cookies_filtered(CookieFilter{.name = "n"})));
  EXPECT_EQ(deleted(), (std::vector<json>{n_one, n_two}));
  ASSERT_TRUE(run(context.clear_cookies_filtered(CookieFilter{.domain = "a.test"})));
  // n_one comes a second time because the peer still lists it. The domain filter adds it and m, in
  // the order in which they are stored.
  EXPECT_EQ(deleted(), (std::vector<json>{n_one, n_two, n_one, m}));
  // Name and domain must both match: n_one has the same name but is on a.test, so only n_two is
  // added.
  ASSERT_TRUE(run(context.delete_cookie("n", "b.test")));
  EXPECT_EQ(deleted(), (std::vector<json>{n_one, n_two, n_one, m, n_two}));
  // A setCookie here would mean that the jar was emptied and the remaining cookies written back,
  // which could alter cookies the filter does not name.
  EXPECT_TRUE(b.sent("Network.setCookie").empty());
}

TEST(ContextSettings, ClearPermissionsResetsEachPagesContext) {
  PeerBrowser b;
  BrowserContext context = b.browser->new_context(std::nullopt);
  ASSERT_TRUE(run(context.clear_permissions()));  // no page yet: nothing sent
  EXPECT_TRUE(b.sent("Browser.resetPermissions").empty());
  open(context);
  open(context);
  ASSERT_TRUE(run(context.clear_permissions()));
  auto resets = b.sent("Browser.resetPermissions");
  // Both pages are in C1, yet two equal resets are expected: one goes out for each page, not one
  // for each browser context.
  ASSERT_EQ(resets.size(), 2u);
  for (const auto& r : resets) {
    EXPECT_EQ(r["params"], (json{{"browserContextId", "C1"}}));
    // The command goes to the browser itself, with the context named in its parameters, and not
    // through the session of a page.
    EXPECT_FALSE(r.contains("sessionId"));
  }
  ASSERT_TRUE(run(context.grant_permissions({"geolocation"}, "https://x.test")));
  auto grant = b.sent("Browser.grantPermissions").back()["params"];
  EXPECT_EQ(grant["origin"], "https://x.test");
  EXPECT_EQ(grant["permissions"], json::array({"geolocation"}));
}

TEST(ContextStorageState, CookiesAsTheDocumentGivesThem) {
  PeerBrowser b;
  BrowserContextOptions options;
  // The four cookies cover the absent fields, a full set, a fractional expiry with a lower-case
  // sameSite, and an expiry of null.
  auto document = std::make_shared<const json>(json::parse(R"({"cookies": [
      {"name": "plain", "value": "v"},
      {"name": "whole", "value": "w", "domain": "a.test", "path": "/p", "secure": true, "httpOnly": true,
       "expires": 1700000000, "sameSite": "Strict"},
      {"name": "fraction", "value": "f", "domain": "a.test", "expires": 1700000000.5, "sameSite": "lax"},
      {"name": "session", "value": "s", "domain": "a.test", "expires": null}
    ], "origins": [{"origin": "file:///tmp", "localStorage": [{"name": "k", "value": "v"}]}]})"));
  options.storage_state.value = StorageStateSource::Inline{document};
  BrowserContext context = b.browser->new_context(options);
  Page first = open(context);
  std::vector<json> set;
  for (const auto& c : b.sent("Network.setCookie")) set.push_back(c["params"]);
  // An absent path becomes "/", and absent flags become false. Domain, expires and sameSite are
  // left out when absent, and a null expiry counts as absent. "Strict" is passed on, while the
  // lower-case "lax" is dropped. The JSON library compares numbers by value, so 1700000000 equals
  // 1700000000.0.
  const std::vector<json> expected = {
      {{"name", "plain"}, {"value", "v"}, {"path", "/"}, {"secure", false}, {"httpOnly", false}},
      {{"name", "whole"}, {"value", "w"}, {"domain", "a.test"}, {"path", "/p"}, {"secure", true},
       {"httpOnly", true}, {"expires", 1700000000.0}, {"sameSite", "Strict"}},
      {{"name", "fraction"}, {"value", "f"}, {"domain", "a.test"}, {"path", "/"}, {"secure", false},
       {"httpOnly", false}, {"expires", 1700000000.5}},
      {{"name", "session"}, {"value", "s"}, {"domain", "a.test"}, {"path", "/"}, {"secure", false},
       {"httpOnly", false}},
  };
  EXPECT_EQ(set, expected);
  // The file origin is not visited; a second page gets nothing.
  EXPECT_TRUE(b.sent("Page.navigate").empty());
  open(context);
  // The total is still four: the cookies belong to the first page's set-up and would overwrite
  // what the site has changed since if they were sent again.
  EXPECT_EQ(b.sent("Network.setCookie").size(), expected.size());
}

TEST(ContextClose, DisposesOnceAndMarksEveryHandle) {
  PeerBrowser b;
  BrowserContext context = b.browser->new_context(std::nullopt);
  BrowserContext other = BrowserContext::create(b.browser->state(), context.name());
  open(context);
  run(context.close());
  EXPECT_TRUE(other.is_closed());
  // The second close has to be a no-op. The single disposal checked below covers both calls.
  run(context.close());
  auto disposed = b.sent("Target.disposeBrowserContext");
  ASSERT_EQ(disposed.size(), 1u);
  EXPECT_EQ(disposed[0]["params"], (json{{"browserContextId", "C1"}}));
  auto again = run(context.new_page());
  ASSERT_FALSE(again);
  // The refusal is of the target-closed kind, and it comes before anything is created: the count
  // below stays at the one creation from before the close.
  EXPECT_TRUE(again.error().is_target_closed());
  EXPECT_EQ(b.sent("Target.createBrowserContext").size(), 1u);

  // The default context has no browser context id of its own, so closing it leaves the total at
  // the one disposal from above.
  BrowserContext defaults = b.browser->default_context();
  open(defaults);
  run(defaults.close());
  EXPECT_EQ(b.sent("Target.disposeBrowserContext").size(), 1u);
}

// Every operation of a context with its outcome: the error's text, or
// "resolved".
template <class T>
std::string outcome(Result<T> result) {
  // The value is dropped, so operations with different result types fit into one table of strings.
  return result ? std::string("resolved") : result.error().text();
}

// A braced list is evaluated from left to right, so the operations run one after the other, each
// to its end. An error becomes text and is not thrown, so one refusal does not keep the later
// operations from being tried.
std::vector<std::pair<std::string, std::string>> every_operation(const BrowserContext& c) {
  ContextBindingFn binding = [](BindingSource, std::vector<json>) -> rt::Task<BindingAnswer> {
    co_return BindingAnswer(json(1));
  };
  const UrlMatcher every{UrlMatcher::Any{}};
  const RouteHandler handler = [](Route) {};
  const CookieData cookie{.name = "kept", .value = "v", .domain = "example.test", .path = "/"};
  // The wait for "weberror" gets 60000 ms on purpose: on a closed context it has to be refused at
  // once, and a wait that really started would hold the test for up to a minute.
  return {
      {"new_page", outcome(run(c.new_page()))},
      {"pages", outcome(run(c.pages()))},
      {"expose_binding", outcome(run(c.expose_binding("bound", binding)))},
      {"add_init_script", outcome(run(c.add_init_script("1")))},
      {"route", outcome(run(c.route(every, handler, std::nullopt)))},
      {"unroute", outcome(run(c.unroute(every)))},
      {"cookies", outcome(run(c.cookies()))},
      {"clear_cookies", outcome(run(c.clear_cookies()))},
      {"add_cookies", outcome(run(c.add_cookies({cookie})))},
      {"clear_cookies_filtered", outcome(run(c.clear_cookies_filtered(CookieFilter{.name = "kept"})))},
      {"delete_cookie", outcome(run(c.delete_cookie("kept", std::nullopt)))},
      {"storage_state", outcome(run(c.storage_state()))},
      {"set_offline", outcome(run(c.set_offline(true)))},
      {"set_geolocation", outcome(run(c.set_geolocation(1, 2, std::nullopt)))},
      {"grant_permissions", outcome(run(c.grant_permissions({"geolocation"}, std::nullopt)))},
      {"clear_permissions", outcome(run(c.clear_permissions()))},
      {"set_extra_http_headers", outcome(run(c.set_extra_http_headers({{"x-closed", "1"}})))},
      {"set_http_credentials", outcome(run(c.set_http_credentials(HttpCredentials{.username = "u", .password = "p"})))},
      {"set_record_video", outcome(run(c.set_record_video(RecordVideoOptions{.dir = "/nonexistent"})))},
      {"wait_for_event", outcome(run(c.wait_for_event("weberror", 60000)))},
  };
}

// Nothing is kept under the context's key for pages to come.
void expect_nothing_kept(const Browser& browser, const BrowserContext& context) {
  // The registries belong to the browser and are indexed by context key, so an entry could outlive
  // its context.
  const auto& registries = *browser.registries();
  const std::string key = context.key();
  EXPECT_FALSE(load_context_options(*registries.options, key)) << key;
  {
    // Each lock has its own block, so the two mutexes are not held together and both are free
    // again before the bindings are read.
    std::lock_guard lock(registries.record_video->mutex);
    EXPECT_FALSE(registries.record_video->options.contains(key)) << key;
  }
  {
    std::lock_guard lock(registries.registrations->mutex);
    EXPECT_FALSE(registries.registrations->init_scripts.contains(key)) << key;
    EXPECT_FALSE(registries.registrations->routes.contains(key)) << key;
    EXPECT_FALSE(registries.registrations->pending_cookies.contains(key)) << key;
  }
  // The bindings are reached by an awaited read instead of a mutex, hence run().
  auto bindings = run(registries.bindings->read());
  EXPECT_FALSE(bindings->contains(key)) << key;
}

TEST(ContextClose, EveryOperationOfAClosedContextIsRefusedAndSendsNothing) {
  PeerBrowser b;
  // This context has had a page and so a browser context. The one named declared is closed before
  // it ever had one, which is a separate path to the same refusal.
  BrowserContext used = b.browser->new_context(std::nullopt);
  open(used);
  BrowserContext declared = b.browser->new_context(std::nullopt);
  run(used.close());
  run(declared.close());
  // Taken after both closes, so the disposal of the used context is part of the baseline and
  // anything beyond it comes from a refused operation.
  const std::size_t sent = b.peer.commands().size();
  // A handle made from the name alone reads the same closed state.
  BrowserContext listed = BrowserContext::create(b.browser->state(), used.name());
  for (const BrowserContext* context : {&used, &declared, &listed}) {
    for (const auto& [name, text] : every_operation(*context))
      EXPECT_EQ(text, "Target page, context or browser has been closed") << context->name() << " " << name;
  }
  EXPECT_EQ(b.peer.commands().size(), sent);
  // The operations tried above include a route, an init script, a binding and a cookie. A refusal
  // that came only after storing its argument would show here. The listed handle has the same name
  // as used and needs no check of its own.
  expect_nothing_kept(*b.browser, used);
  expect_nothing_kept(*b.browser, declared);
  // Closing again is fine and sends nothing either.
  run(used.close());
  EXPECT_EQ(b.peer.commands().size(), sent);
}

TEST(ContextClose, ContextsOfAClosedBrowserCarryTheReasonOfItsClose) {
  PeerBrowser b;
  BrowserContext used = b.browser->new_context(std::nullopt);
  open(used);
  BrowserContext declared = b.browser->new_context(std::nullopt);
  // Only the browser is closed here. The contexts are not closed one by one and still have to
  // refuse, with the given reason after the usual text.
  run(b.browser->close(std::string("gone for good")));
  const std::size_t sent = b.peer.commands().size();
  BrowserContext listed = BrowserContext::create(b.browser->state(), used.name());
  BrowserContext defaults = b.browser->default_context();
  // The default context and a handle made after the close are included: the reason must be found
  // in shared state, as neither handle existed when the browser closed.
  for (const BrowserContext* context : {&used, &declared, &listed, &defaults}) {
    for (const auto& [name, text] : every_operation(*context))
      EXPECT_EQ(text, "Target page, context or browser has been closed: gone for good")
          << context->name() << " " << name;
  }
  EXPECT_EQ(b.peer.commands().size(), sent);
  // This context never had a page, so whatever was set on it could only have been stored for pages
  // to come.
  expect_nothing_kept(*b.browser, declared);
}

}  // namespace KESTRUNE_TEST_FILE
