// Cookies, init scripts, exposed functions, routes and context options of the
// backend-neutral page: the commands sent (in-process recording peer) and what
// a Chromium page sees.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ctime>

#include "backend/dispatch/dispatch.hpp"
#include "support/chromium.hpp"
#include "support/chromium_pages.hpp"
#include "support/live_page.hpp"
#include "support/loopback_server.hpp"
#include "support/recording_cdp.hpp"
#include "support/recording_page.hpp"
#include "support/run_task.hpp"

namespace {

using namespace kestrune;
using nlohmann::json;
using test_support::run;


// Unwraps the matcher with value(), so callers here pass only patterns that compile.
UrlMatcher glob(std::string_view g) { return url_glob_matcher(g).value(); }

// Names the commands recorded from index seen on, then moves seen to the end of the log, so each
// call reports just the traffic since the previous one. An empty array therefore means that the
// steps in between sent nothing.
json methods_since(const test_support::RecordingCdp& peer, std::size_t& seen) {
  auto cmds = peer.commands();
  json out = json::array();
  for (std::size_t i = seen; i < cmds.size(); ++i) out.push_back(cmds[i]["method"]);
  seen = cmds.size();
  return out;
}

// Lets the request go on unchanged: Continue carries no overrides. The tests on the recording peer
// look at how routes are registered and removed, not at what the handler does.
void continue_request(Route route) { route.decide(RouteAction{RouteAction::Continue{}}); }

TEST(DispatchRoutes, InterceptionGoesOffWithTheLastRoute) {
  test_support::RecordingCdp peer([](const json&) -> json { return {{"result", json::object()}}; });
  const AnyPage page = test_support::recording_page(peer);
  std::size_t seen = 0;
  const json none = json::array();

  ASSERT_TRUE(run(page.enable_interception(glob("**/a"), continue_request, std::nullopt)));
  EXPECT_EQ(methods_since(peer, seen), json::array({"Fetch.enable"}));
  // The browser is told to pause every request ("*"), not those matching the glob. Which route a
  // request belongs to is decided on this side, which is why further routes need no command of
  // their own.
  EXPECT_EQ(peer.commands().back()["params"],
            (json{{"handleAuthRequests", false}, {"patterns", {{{"requestStage", "Request"}, {"urlPattern", "*"}}}}}));
  // Two more routes, one with the same matcher as the first.
  ASSERT_TRUE(run(page.enable_interception(glob("**/b"), continue_request, 2u)));
  // The same matcher again adds a second entry instead of replacing the first: the table is
  // expected to hold 3.
  ASSERT_TRUE(run(page.enable_interception(glob("**/a"), continue_request, std::nullopt)));
  EXPECT_EQ(methods_since(peer, seen), none);
  // The lambda's captures live in the closure object, not in the coroutine frame. Calling run()
  // within the same full expression keeps that temporary alive until the coroutine has finished;
  // storing the task and running it later would leave the captures dangling.
  EXPECT_EQ(run([&]() -> rt::Task<std::size_t> {
              auto table = co_await page.cdp()->routes->read();
              co_return table->size();
            }()),
            3u);

  run(page.disable_interception(glob("**/unknown")));
  run(page.disable_interception(glob("**/a")));  // both "**/a" routes go
  EXPECT_EQ(methods_since(peer, seen), none);
  run(page.disable_interception(glob("**/b")));
  EXPECT_EQ(methods_since(peer, seen), json::array({"Fetch.disable"}));
  // The table is already empty and interception already off, so a repeated removal must not send a
  // second Fetch.disable.
  run(page.disable_interception(glob("**/b")));
  EXPECT_EQ(methods_since(peer, seen), none);
  ASSERT_TRUE(run(page.enable_interception(glob("**/c"), continue_request, std::nullopt)));
  EXPECT_EQ(methods_since(peer, seen), json::array({"Fetch.enable"}));

  // With login credentials the page keeps intercepting after its last route.
  run([&]() -> rt::Task<void> {
    // The credentials are written straight into the page's cell, so this step sends no command and
    // the next check sees the removal alone. The write guard ends with the coroutine, before the
    // removal starts.
    auto cell = co_await page.cdp()->http_credentials->write();
    *cell = HttpCredentials{"user", "secret", std::nullopt, std::nullopt};
  }());
  run(page.disable_interception(glob("**/c")));
  EXPECT_EQ(methods_since(peer, seen), none);
  // The table is empty by now, yet the flag must stay set, in step with the Fetch.disable that was
  // not sent.
  EXPECT_TRUE(page.cdp()->interception_enabled->load());
}

// Removal without a matcher has to follow the same rules as removal one by one: a single
// Fetch.disable for the whole table, none if interception was never on, and none while credentials
// are set.
TEST(DispatchRoutes, RemovingEveryRoute) {
  test_support::RecordingCdp peer([](const json&) -> json { return {{"result", json::object()}}; });
  const AnyPage page = test_support::recording_page(peer);
  std::size_t seen = 0;
  // A page that never intercepted sends nothing.
  run(page.remove_all_routes());
  EXPECT_EQ(methods_since(peer, seen), json::array());

  ASSERT_TRUE(run(page.enable_interception(glob("**/a"), continue_request, std::nullopt)));
  // The last argument limits how many requests the route answers. An unused limited route is an
  // entry like the others and goes with them.
  ASSERT_TRUE(run(page.enable_interception(glob("**/b"), continue_request, 1u)));
  EXPECT_EQ(methods_since(peer, seen), json::array({"Fetch.enable"}));
  run(page.remove_all_routes());
  EXPECT_EQ(methods_since(peer, seen), json::array({"Fetch.disable"}));
  EXPECT_EQ(run([&]() -> rt::Task<std::size_t> {
              auto table = co_await page.cdp()->routes->read();
              co_return table->size();
            }()),
            0u);
  EXPECT_FALSE(page.cdp()->interception_enabled->load());

  // With login credentials interception stays on.
  ASSERT_TRUE(run(page.enable_interception(glob("**/a"), continue_request, std::nullopt)));
  run([&]() -> rt::Task<void> {
    auto cell = co_await page.cdp()->http_credentials->write();
    *cell = HttpCredentials{"user", "secret", std::nullopt, std::nullopt};
  }());
  // The result is dropped on purpose: the call only moves seen past the Fetch.enable of the route
  // just added.
  methods_since(peer, seen);
  run(page.remove_all_routes());
  EXPECT_EQ(methods_since(peer, seen), json::array());
  EXPECT_TRUE(page.cdp()->interception_enabled->load());
}

// A page's own routes and those its context registrations put on it are
// removed each by their own owner; interception ends with the last of all.
TEST(DispatchRoutes, PageAndContextRoutesAreRemovedByTheirOwnOwner) {
  test_support::RecordingCdp peer([](const json&) -> json { return {{"result", json::object()}}; });
  const AnyPage page = test_support::recording_page(peer);
  std::size_t seen = 0;
  // The fourth argument is the id of the context registration; without it the entry belongs to the
  // page and reads back as 0. Three entries share one glob, so a removal that looked at the
  // matcher alone would take too many.
  ASSERT_TRUE(run(page.enable_interception(glob("**/a"), continue_request, std::nullopt, 7)));
  ASSERT_TRUE(run(page.enable_interception(glob("**/a"), continue_request, std::nullopt)));
  ASSERT_TRUE(run(page.enable_interception(glob("**/a"), continue_request, std::nullopt, 8)));
  ASSERT_TRUE(run(page.enable_interception(glob("**/b"), continue_request, std::nullopt, 9)));
  EXPECT_EQ(methods_since(peer, seen), json::array({"Fetch.enable"}));
  // Who registered each entry left, in table order (0: the page itself).
  auto owners = [&] {
    // The ids are copied out while the read guard is held, so the result does not depend on the
    // table afterwards.
    return run([&]() -> rt::Task<std::vector<std::uint64_t>> {
      auto table = co_await page.cdp()->routes->read();
      std::vector<std::uint64_t> out;
      for (const auto& entry : *table) out.push_back(entry.context_route);
      co_return out;
    }());
  };
  using Owners = std::vector<std::uint64_t>;
  run(page.disable_interception(glob("**/b")));
  run(page.remove_all_routes());
  EXPECT_EQ(owners(), (Owners{7, 8, 9}));
  ASSERT_TRUE(run(page.enable_interception(glob("**/b"), continue_request, std::nullopt)));
  run(page.remove_routes(RouteRemoval::context_matching(glob("**/b"))));
  EXPECT_EQ(owners(), (Owners{7, 8, 0}));
  // Removal by id takes 8 and leaves 7, although both have the same glob.
  run(page.remove_routes(RouteRemoval::context_registration(8)));
  EXPECT_EQ(owners(), (Owners{7, 0}));
  run(page.remove_routes(RouteRemoval::context_matching(glob("**/a"))));
  EXPECT_EQ(owners(), (Owners{0}));
  // No removal so far emptied the table, and the route added in between found interception on, so
  // nothing was sent since the first Fetch.enable.
  EXPECT_EQ(methods_since(peer, seen), json::array());
  run(page.remove_all_routes());
  EXPECT_EQ(owners(), Owners{});
  EXPECT_EQ(methods_since(peer, seen), json::array({"Fetch.disable"}));
}

// Malformed entries are kept with defaults instead of being dropped or failing the call: a name
// that is no string becomes "", a value that is no number becomes 0.0.
TEST(DispatchMetrics, EnabledOnceAndReadLeniently) {
  test_support::RecordingCdp peer([](const json& cmd) -> json {
    if (cmd["method"] != "Performance.getMetrics") return {{"result", json::object()}};
    return {{"result",
             {{"metrics", json::array({{{"name", "Documents"}, {"value", 3}},
                                       {{"name", 7}, {"value", 1.5}},
                                       {{"name", "Odd"}, {"value", "x"}}})}}}};
  });
  const AnyPage page = test_support::recording_page(peer);
  std::size_t seen = 0;
  const std::vector<PerformanceMetric> expected{{"Documents", 3.0}, {"", 1.5}, {"Odd", 0.0}};
  EXPECT_EQ(run(page.metrics()).value(), expected);
  EXPECT_EQ(methods_since(peer, seen), json::array({"Performance.enable", "Performance.getMetrics"}));
  // The second read must not enable the domain again; it sends the query alone.
  EXPECT_EQ(run(page.metrics()).value(), expected);
  EXPECT_EQ(methods_since(peer, seen), json::array({"Performance.getMetrics"}));
}

// Covers two things: what is sent when no option is set, and how options that share a command are
// combined.
TEST(DispatchContextOptions, DefaultsAndMergedCommands) {
  test_support::RecordingCdp peer([](const json&) -> json { return {{"result", json::object()}}; });
  {
    const AnyPage page = test_support::recording_page(peer);
    ASSERT_TRUE(run(page.apply_context_options({})));
    auto cmds = peer.commands();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0]["method"], "Emulation.setDeviceMetricsOverride");
    // The session id directs the command to the page's own target instead of the browser as a
    // whole.
    EXPECT_EQ(cmds[0]["sessionId"], "S");
    // Even empty options set a size. The screen has the same size as the viewport here; the second
    // half gives the two different values to tell them apart.
    EXPECT_EQ(cmds[0]["params"], (json{{"width", 1280},
                                       {"height", 720},
                                       {"deviceScaleFactor", 1.0},
                                       {"mobile", false},
                                       {"screenWidth", 1280},
                                       {"screenHeight", 720},
                                       {"screenOrientation", {{"angle", 0}, {"type", "landscapePrimary"}}}}));
  }
  // Options that drive the same command end up in every copy of it.
  const AnyPage page = test_support::recording_page(peer);
  // Both pages talk to the same peer, whose log still holds the first page's command, so counting
  // starts here.
  const auto before = peer.commands().size();
  ContextEmulationOptions o;
  o.viewport = ScreenSize{800, 600};
  o.screen = ScreenSize{1000, 900};
  o.user_agent = "agent/1";
  o.locale = "de-DE";
  ASSERT_TRUE(run(page.apply_context_options(o)));
  auto cmds = peer.commands();
  int metrics = 0, agents = 0;
  for (std::size_t i = before; i < cmds.size(); ++i) {
    const auto& c = cmds[i];
    if (c["method"] == "Emulation.setDeviceMetricsOverride") {
      ++metrics;
      EXPECT_EQ(c["params"]["width"], 800);
      EXPECT_EQ(c["params"]["screenWidth"], 1000);
      EXPECT_EQ(c["params"]["screenHeight"], 900);
    }
    if (c["method"] == "Network.setUserAgentOverride") {
      ++agents;
      EXPECT_EQ(c["params"]["userAgent"], "agent/1");
    }
  }
  // Viewport and screen merge into one metrics command. The user agent command goes out twice, and
  // since each one sets the whole override, a copy lacking the agent would undo the other.
  EXPECT_EQ(metrics, 1);
  EXPECT_EQ(agents, 2);
}

// ---- Chromium --------------------------------------------------------------------------

rt::Task<BindingAnswer> add_numbers(std::vector<json> args) {
  // Arguments that are no numbers count as 0. The sum is a double, so 1 + 2 returns 3.0, which
  // still compares equal to 3 in the checks.
  double sum = 0;
  for (const auto& a : args) sum += a.is_number() ? a.get<double>() : 0;
  co_return json(sum);
}

// Hands the first argument back as it came, to show that nested values survive the trip both ways;
// without arguments the answer is null.
rt::Task<BindingAnswer> echo_first(std::vector<json> args) { co_return args.empty() ? json() : args[0]; }

// The stages share one browser page and run in order. Each p.go makes a new document, which is
// what shows whether init scripts and exposed functions carry over.
TEST(DispatchNetworkChromium, CookiesInitScriptsBindingsAndRoutes) {
  KESTRUNE_REQUIRE_CHROMIUM();
  test_support::LoopbackServer server;
  server.route("/", test_support::HttpResponse::text("<title>t</title>page"));
  server.route("/api", test_support::HttpResponse::text("server", "text/plain"));
  test_support::LivePage p(false);
  const AnyPage& page = p.any_page();
  p.go(server.url("/"));

  // Cookies: set, read, seen by the page, deleted.
  CookieData plain;
  plain.name = "a";
  plain.value = "1";
  plain.url = server.url("/");
  CookieData strict = plain;
  strict.name = "b";
  strict.value = "2";
  strict.http_only = true;
  strict.same_site = SameSite::Strict;
  // Whole seconds within the browser's longest cookie life.
  const double expires = std::floor(std::time(nullptr) / 1000.0) * 1000 + 30 * 86400;
  // Rounding down to a multiple of 1000 seconds before adding 30 days gives a whole number, which
  // can be compared exactly after the round trip: 1700000123 becomes 1700000000, plus 2592000
  // makes 1702592000.
  strict.expires = expires;
  ASSERT_TRUE(run(page.set_cookies(plain)));
  ASSERT_TRUE(run(page.set_cookies(strict)));
  auto read = run(page.cookies()).value();
  // The checks go by index, so they must not depend on the order in which the browser lists its
  // cookies.
  std::sort(read.begin(), read.end(), [](const auto& x, const auto& y) { return x.name < y.name; });
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].name, "a");
  EXPECT_EQ(read[0].domain, "127.0.0.1");
  EXPECT_EQ(read[0].path, "/");
  EXPECT_FALSE(read[0].http_only);
  EXPECT_FALSE(read[0].url);
  EXPECT_EQ(read[1].value, "2");
  EXPECT_TRUE(read[1].http_only);
  EXPECT_EQ(read[1].same_site, SameSite::Strict);
  EXPECT_EQ(read[1].expires, expires);
  EXPECT_EQ(p.eval("document.cookie"), "a=1");  // the HTTP-only one stays hidden
  ASSERT_TRUE(run(page.delete_cookies()));
  EXPECT_TRUE(run(page.cookies()).value().empty());
  EXPECT_EQ(p.eval("document.cookie"), "");

  // Init scripts run in later documents until removed.
  auto first = run(page.add_init_script("window.__runs = (window.__runs || []).concat('first')")).value();
  // Both scripts append to one array, so its content shows which of them ran and in what order. A
  // new document starts with a fresh window, so the array does not grow from one navigation to the
  // next.
  auto second = run(page.add_init_script("window.__runs = (window.__runs || []).concat('second')")).value();
  EXPECT_NE(first, second);
  EXPECT_EQ(p.eval("typeof window.__runs"), "undefined");
  p.go(server.url("/"));
  EXPECT_EQ(p.eval("window.__runs"), json::array({"first", "second"}));
  ASSERT_TRUE(run(page.remove_init_script(first)));
  p.go(server.url("/"));
  EXPECT_EQ(p.eval("window.__runs"), json::array({"second"}));

  // Exposed functions: called with their arguments, names with quotes, removal.
  ASSERT_TRUE(run(page.expose_binding("sum", add_numbers)));
  ASSERT_TRUE(run(page.expose_binding("it's", echo_first)));
  // The function works in the document already open, and after the navigation below in the next
  // one too.
  EXPECT_EQ(p.eval("sum(2, 3.5)"), 5.5);
  // The name is no valid identifier and contains a quote, so it has to be escaped wherever it is
  // put into script text, and it can be reached only by a bracket lookup.
  EXPECT_EQ(p.eval("globalThis[\"it's\"]({k: [1, 'x']})"), (json{{"k", {1, "x"}}}));
  p.go(server.url("/"));
  EXPECT_EQ(p.eval("sum(1, 2)"), 3);
  ASSERT_TRUE(run(page.remove_binding("sum")));
  EXPECT_EQ(p.eval("typeof sum"), "undefined");
  p.go(server.url("/"));
  // After removal the open document has no sum at all, but a later document still defines it, and
  // its promise rejects with this message. The second callback turns the rejection into a value
  // that can be compared.
  EXPECT_EQ(p.eval("sum(1, 2).then(() => 'resolved', e => e.message)"), "Function not found: sum");
  EXPECT_EQ(p.eval("globalThis[\"it's\"]('still')"), "still");

  // Routes answer requests until the last one is removed.
  auto fulfil = [](Route route) {
    // The body holds bytes, so the text is copied in by range.
    RouteAction::Fulfill f;
    f.content_type = "text/plain";
    const std::string body = "routed";
    f.body.assign(body.begin(), body.end());
    route.decide(RouteAction{std::move(f)});
  };
  const std::string fetch_api = "fetch('/api').then(r => r.text())";
  ASSERT_TRUE(run(page.enable_interception(glob("**/api"), fulfil, std::nullopt)));
  EXPECT_EQ(p.eval(fetch_api), "routed");
  run(page.disable_interception(glob("**/api")));
  EXPECT_EQ(p.eval(fetch_api), "server");
  // With a limit of 1 the first fetch gets the route's answer and the second reaches the server,
  // without any call to remove the route.
  ASSERT_TRUE(run(page.enable_interception(glob("**/api"), fulfil, 1u)));
  EXPECT_EQ(p.eval(fetch_api), "routed");
  EXPECT_EQ(p.eval(fetch_api), "server");
}

// The page is loaded before the options are applied, because offline would block the navigation.
// The checks therefore also show that the options reach a document that is already open.
// Geolocation needs a secure context, which a loopback address counts as.
TEST(DispatchContextOptionsChromium, OptionsVisibleInThePage) {
  KESTRUNE_REQUIRE_CHROMIUM();
  test_support::LoopbackServer server;
  server.route("/", test_support::HttpResponse::text("<title>t</title>page"));
  test_support::LivePage p(false);
  const AnyPage& page = p.any_page();
  p.go(server.url("/"));

  ContextEmulationOptions o;
  o.viewport = ScreenSize{800, 600};
  o.screen = ScreenSize{1000, 900};
  o.user_agent = "kestrune-test/1";
  o.locale = "de-DE";
  o.timezone_id = "Asia/Tokyo";
  o.geolocation = Geolocation{51.5, -0.125, 10};
  // The position override alone is not enough: without the granted permission the page could not
  // read it.
  o.permissions = std::vector<std::string>{"geolocation"};
  o.offline = true;
  ASSERT_TRUE(run(page.apply_context_options(o)));

  EXPECT_EQ(p.eval("[innerWidth, innerHeight, screen.width, screen.height]"), json::array({800, 600, 1000, 900}));
  EXPECT_EQ(p.eval("navigator.userAgent"), "kestrune-test/1");
  EXPECT_EQ(p.eval("navigator.language"), "de-DE");
  EXPECT_EQ(p.eval("Intl.DateTimeFormat().resolvedOptions().timeZone"), "Asia/Tokyo");
  EXPECT_EQ(p.eval("navigator.onLine"), false);
  EXPECT_EQ(p.eval("new Promise((ok, no) => navigator.geolocation.getCurrentPosition("
                   "p => ok([p.coords.latitude, p.coords.longitude, p.coords.accuracy]), e => no(e.message)))"),
            json::array({51.5, -0.125, 10}));

  // A failing option is named; the others still apply.
  ContextEmulationOptions bad;
  bad.viewport_disabled = true;
  bad.permissions = std::vector<std::string>{"no-such-permission"};
  bad.offline = false;
  auto failed = run(page.apply_context_options(bad));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is<CoreError::Backend>());
  // rfind with start position 0 tests for a prefix; the browser's own message follows it and is
  // not pinned down.
  EXPECT_EQ(failed.error().text().rfind("backend error: permissions: ", 0), 0u) << failed.error().text();
  // The first call had set offline, so true here proves that the failing call still applied its
  // offline value.
  EXPECT_EQ(p.eval("navigator.onLine"), true);
}

}  // namespace
