// Contexts against Debian Chromium and loopback servers: the proxy of a
// context, settings before and after the first page, cookies, storage state,
// registrations that later pages receive, their undo actions and closing.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "browser/browser.hpp"
#include "browser/browser_context.hpp"
#include "browser/browser_type.hpp"
#include "browser/state.hpp"
#include "page/disposable.hpp"
#include "network/route.hpp"
#include "page/page.hpp"
#include "support/chromium.hpp"
#include "support/context_page.hpp"
#include "support/loopback_server.hpp"
#include "support/run_task.hpp"
#include "support/test_file_scope.hpp"

namespace KESTRUNE_TEST_FILE {

using namespace kestrune;
using nlohmann::json;
using test_support::HttpRequest;
using test_support::HttpResponse;
using test_support::LoopbackServer;
using test_support::run;

// Gives each test its own loopback server and its own browser. The helpers that return a value
// throw on failure, because gtest's ASSERT macros work only in functions returning void; gtest
// reports the exception as a failure of the test.
class ContextChromium : public ::testing::Test {
 protected:
  void SetUp() override {
    KESTRUNE_REQUIRE_CHROMIUM();
    server_.route("/a", HttpResponse::text("<title>a</title>a"));
    // Returning nullopt leaves the request to the fixed routes such as /a. For /auth, the first
    // request gets a 401 whose WWW-Authenticate header makes the browser repeat it with
    // credentials, if it has been given some.
    server_.set_hook([](const HttpRequest& r) -> std::optional<HttpResponse> {
      if (r.path() != "/auth") return std::nullopt;
      // "user:secret"
      if (r.header("authorization") == "Basic dXNlcjpzZWNyZXQ=") return HttpResponse::text("welcome");
      return HttpResponse{401, {{"WWW-Authenticate", "Basic realm=\"test\""}}, "denied"};
    });
    auto launched = test_support::launch_test_chromium();
    ASSERT_TRUE(launched) << launched.error().text();
    browser_.emplace(std::move(*launched));
  }
  void TearDown() override {
    // TearDown also runs when SetUp failed or skipped, and then there is no browser to close.
    if (browser_) run(browser_->close());
  }

  static Page open(const BrowserContext& context) {
    auto page = run(context.new_page());
    if (!page) throw std::runtime_error("new_page: " + page.error().text());
    return std::move(*page);
  }
  static void go(const Page& page, const std::string& url) {
    auto r = run(page.goto_url(url));
    if (!r) throw std::runtime_error("goto " + url + ": " + r.error().text());
  }
  // An expression that yields a promise is awaited, so callers get the settled value; permission()
  // and kPosition depend on this.
  static json eval(const Page& page, std::string expression) {
    auto v = run(page.backend().evaluate(std::move(expression)));
    if (!v) throw std::runtime_error("evaluate: " + v.error().text());
    return std::move(*v);
  }
  static json permission(const Page& page) {
    return eval(page, "navigator.permissions.query({name: 'geolocation'}).then(s => s.state)");
  }
  // Compares the path without its query, so "/a?again" counts as "/a". Tests add such queries to
  // tell navigations apart and take back() as the latest request.
  std::vector<HttpRequest> seen(const LoopbackServer& server, std::string_view path) const {
    std::vector<HttpRequest> out;
    for (auto& r : server.requests())
      if (r.path() == path) out.push_back(r);
    return out;
  }

  LoopbackServer server_;
  std::optional<Browser> browser_;
};

// Resolves with the error's message instead of rejecting, so a refused position shows up as a
// readable mismatch in the comparison.
constexpr const char* kPosition =
    "new Promise(ok => navigator.geolocation.getCurrentPosition("
    "p => ok([p.coords.latitude, p.coords.longitude]), e => ok(e.message)))";

TEST_F(ContextChromium, ProxyOfTheContextCarriesItsPages) {
  LoopbackServer proxy;
  proxy.set_hook([](const HttpRequest&) { return HttpResponse::text("<title>through the proxy</title>"); });
  BrowserContextOptions options;
  options.proxy = ProxyOptions{.server = proxy.origin()};
  Page page = open(browser_->new_context(options));
  // Names under .test are reserved and do not resolve in public DNS, so the page can load only if
  // the request goes to the proxy.
  go(page, "http://site.test/");
  EXPECT_EQ(eval(page, "document.title"), "through the proxy");
  ASSERT_FALSE(proxy.requests().empty());
  // A proxy receives the full URL as its request target, where a server contacted directly would
  // see just "/".
  EXPECT_EQ(proxy.requests().front().target, "http://site.test/");
  EXPECT_EQ(proxy.requests().front().header("host"), "site.test");
}

TEST_F(ContextChromium, SettersBeforeAndAfterTheFirstPage) {
  BrowserContext context = browser_->new_context(std::nullopt);
  // Before any page they are kept for the first one.
  ASSERT_TRUE(run(context.set_geolocation(10, 20, std::nullopt)));
  ASSERT_TRUE(run(context.grant_permissions({"geolocation"}, std::nullopt)));
  ASSERT_TRUE(run(context.set_extra_http_headers({{"x-context", "one"}})));
  ASSERT_TRUE(run(context.set_offline(true)));
  // No accuracy was passed, and the stored options show the default of 1.0 filled in before any
  // page exists.
  EXPECT_EQ(run(context.options())->emulation.geolocation->accuracy, 1.0);
  Page page = open(context);
  EXPECT_EQ(eval(page, "navigator.onLine"), false);
  // The page opened offline because of the setting kept for it, so the network has to be back
  // before the navigation below can reach the server.
  ASSERT_TRUE(run(context.set_offline(false)));
  EXPECT_EQ(eval(page, "navigator.onLine"), true);
  // Geolocation is offered only in secure contexts, and a loopback address counts as one even over
  // plain http; the page must be there before kPosition is evaluated.
  go(page, server_.url("/a"));
  EXPECT_EQ(eval(page, kPosition), json::array({10, 20}));
  ASSERT_EQ(seen(server_, "/a").size(), 1u);
  EXPECT_EQ(seen(server_, "/a")[0].header("x-context"), "one");

  // On the open page.
  ASSERT_TRUE(run(context.set_geolocation(30, 40, 5)));
  ASSERT_TRUE(run(context.set_extra_http_headers({{"x-context", "two"}})));
  EXPECT_EQ(eval(page, kPosition), json::array({30, 40}));
  // Extra headers travel with requests, so the new value can be seen only after another
  // navigation. The set is replaced, and "two" takes the place of "one".
  go(page, server_.url("/a?again"));
  EXPECT_EQ(seen(server_, "/a").back().header("x-context"), "two");
}

TEST_F(ContextChromium, PermissionsForOneOriginAndCleared) {
  // Two loopback servers differ in port, and the port is part of an origin, so a grant for one
  // must leave the other at "prompt".
  LoopbackServer other;
  other.route("/a", HttpResponse::text("other"));
  BrowserContext context = browser_->new_context(std::nullopt);
  Page here = open(context);
  Page there = open(context);
  go(here, server_.url("/a"));
  go(there, other.url("/a"));
  ASSERT_TRUE(run(context.grant_permissions({"geolocation"}, server_.origin())));
  EXPECT_EQ(permission(here), "granted");
  EXPECT_EQ(permission(there), "prompt");
  ASSERT_TRUE(run(context.clear_permissions()));
  EXPECT_EQ(permission(here), "prompt");
  // Clearing also drops the stored setting, not just the grant on the open pages, so later pages
  // have nothing to inherit.
  EXPECT_FALSE(run(context.options())->emulation.permissions);
}

TEST_F(ContextChromium, CredentialsAnswerTheLogin) {
  BrowserContext context = browser_->new_context(std::nullopt);
  Page page = open(context);
  // Set while the page is already open, so this checks the path that updates existing pages; the
  // page opened below checks the stored copy.
  ASSERT_TRUE(run(context.set_http_credentials(HttpCredentials{.username = "user", .password = "secret"})));
  go(page, server_.url("/auth?2"));
  EXPECT_EQ(eval(page, "document.body.textContent"), "welcome");
  // A later page starts with them.
  Page later = open(context);
  go(later, server_.url("/auth?3"));
  EXPECT_EQ(eval(later, "document.body.textContent"), "welcome");
}

TEST_F(ContextChromium, ConcurrentSettersLoseNothing) {
  BrowserContext context = browser_->new_context(std::nullopt);
  Page page = open(context);
  go(page, server_.url("/a"));
  // Takes the context by value because a coroutine keeps its parameters in its own frame, so the
  // copy lives as long as the task does.
  auto burst = [](BrowserContext c) -> rt::Task<bool> {
    std::vector<rt::JoinHandle<Result<void>>> handles;
    // Five calls of each kind run at once: latitudes 0, 4, 8, 12 and 16, and x-n values 1, 5, 9,
    // 13 and 17. Which one lands last is not fixed, so the checks below compare the page with the
    // store and not with a given number.
    for (int i = 0; i < 20; ++i) {
      switch (i % 4) {
        case 0: handles.push_back(rt::spawn(c.set_geolocation(i, i, std::nullopt))); break;
        case 1: handles.push_back(rt::spawn(c.set_extra_http_headers({{"x-n", std::to_string(i)}}))); break;
        case 2: handles.push_back(rt::spawn(c.grant_permissions({"geolocation"}, std::nullopt))); break;
        default: handles.push_back(rt::spawn(c.set_offline(false))); break;
      }
    }
    bool ok = true;
    for (auto& h : handles) {
      // Every handle is joined even after a failure, since the await comes before the test of ok.
      // The outer result tells whether the task itself finished, the inner one whether the setter
      // succeeded.
      auto joined = co_await h.join();
      ok = ok && joined && *joined;
    }
    co_return ok;
  };
  ASSERT_TRUE(run(burst(context)));
  auto stored = run(context.options());
  ASSERT_TRUE(stored);
  // Setters that overwrote each other's changes to the shared options could leave one of the four
  // fields unset.
  ASSERT_TRUE(stored->emulation.geolocation && stored->emulation.extra_http_headers && stored->emulation.permissions &&
              stored->emulation.offline);
  // The page holds what the store holds.
  const double latitude = stored->emulation.geolocation->latitude;
  // Each call used i for both latitude and longitude, so one stored number gives the whole
  // expected pair.
  EXPECT_EQ(eval(page, kPosition), json::array({latitude, latitude}));
  go(page, server_.url("/a?after"));
  EXPECT_EQ(seen(server_, "/a").back().header("x-n"), stored->emulation.extra_http_headers->at("x-n"));
}

TEST_F(ContextChromium, CookieOperations) {
  const std::string host = "127.0.0.1";
  auto cookie = [&](std::string name, std::string path, std::string domain) {
    return CookieData{.name = std::move(name), .value = "v", .domain = std::move(domain), .path = std::move(path)};
  };
  // Turns each cookie into name@domain followed by its path and sorts the list, so the checks do
  // not depend on the order in which the browser returns cookies.
  auto names = [](const Result<std::vector<CookieData>>& list) {
    std::vector<std::string> out;
    for (const auto& c : *list) out.push_back(c.name + "@" + c.domain + c.path);
    std::sort(out.begin(), out.end());
    return out;
  };
  BrowserContext context = browser_->new_context(std::nullopt);
  // Before the first page: kept, listed, and sent with the first request.
  ASSERT_TRUE(run(context.add_cookies({cookie("early", "/", host)})));
  EXPECT_EQ(names(run(context.cookies())), (std::vector<std::string>{"early@127.0.0.1/"}));
  Page first = open(context);
  go(first, server_.url("/a"));
  EXPECT_EQ(seen(server_, "/a").at(0).header("cookie"), "early=v");

  // The second cookie is refused: the first stays set, the third is not sent.
  CookieData refused = cookie("bad", "/", "");
  auto added = run(context.add_cookies({cookie("one", "/", host), refused, cookie("three", "/", host)}));
  EXPECT_FALSE(added);
  EXPECT_EQ(names(run(context.cookies())), (std::vector<std::string>{"early@127.0.0.1/", "one@127.0.0.1/"}));

  CookieData host_only = cookie("d", "", "");
  host_only.url = "http://example.test/";
  ASSERT_TRUE(run(context.add_cookies({cookie("n", "/x", host), cookie("n", "/y", host), cookie("m", "/", host),
                                       host_only, cookie("d", "/", ".example.test")})));
  // A filter on the name alone removes both "n" cookies, whatever their path.
  ASSERT_TRUE(run(context.clear_cookies_filtered(CookieFilter{.name = "n"})));
  EXPECT_EQ(names(run(context.cookies())),
            (std::vector<std::string>{"d@.example.test/", "d@example.test/", "early@127.0.0.1/", "m@127.0.0.1/",
                                      "one@127.0.0.1/"}));
  // Exactly that domain: neither its dotted form nor other hosts.
  ASSERT_TRUE(run(context.clear_cookies_filtered(CookieFilter{.domain = "example.test"})));
  EXPECT_EQ(names(run(context.cookies())),
            (std::vector<std::string>{"d@.example.test/", "early@127.0.0.1/", "m@127.0.0.1/", "one@127.0.0.1/"}));
  // Adds a second "d" on another host, so that deleting by domain has one cookie to remove and one
  // to leave.
  ASSERT_TRUE(run(context.add_cookies({cookie("d", "/", host)})));
  ASSERT_TRUE(run(context.delete_cookie("d", std::string(".example.test"))));
  EXPECT_EQ(names(run(context.cookies())),
            (std::vector<std::string>{"d@127.0.0.1/", "early@127.0.0.1/", "m@127.0.0.1/", "one@127.0.0.1/"}));
  ASSERT_TRUE(run(context.add_cookies({cookie("d", "/", "localhost")})));
  ASSERT_TRUE(run(context.delete_cookie("d", std::nullopt)));
  EXPECT_EQ(names(run(context.cookies())),
            (std::vector<std::string>{"early@127.0.0.1/", "m@127.0.0.1/", "one@127.0.0.1/"}));
  ASSERT_TRUE(run(context.clear_cookies()));
  EXPECT_TRUE(run(context.cookies())->empty());

  // With the current page closed the cookies are read through the one left;
  // with none left the list is empty and adding has nowhere to go.
  Page second = open(context);
  ASSERT_TRUE(run(context.add_cookies({cookie("kept", "/", host)})));
  ASSERT_TRUE(run(second.close()));
  EXPECT_EQ(names(run(context.cookies())), (std::vector<std::string>{"kept@127.0.0.1/"}));
  ASSERT_TRUE(run(first.close()));
  EXPECT_TRUE(run(context.cookies())->empty());
  // Even an empty list fails, so the missing page is reported whatever is to be added. This
  // differs from the time before the first page, when cookies are kept for later.
  auto nowhere = run(context.add_cookies({}));
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().kind(), ErrorKind::NotConnected);
}

TEST_F(ContextChromium, StorageStateAppliedToTheFirstPage) {
  // A quote, a backslash, a newline and U+2028 can each break or change a script literal when
  // pasted in unescaped, so the entry survives only if key and value are escaped properly.
  const std::string tricky = "it's a \\ back\nslash\u2028line";
  json document = {{"cookies", json::array({{{"name", "s"}, {"value", "1"}, {"domain", "127.0.0.1"}}})},
                   {"origins", json::array({{{"origin", server_.origin()},
                                             {"localStorage", json::array({{{"name", tricky}, {"value", tricky}}})}}})}};
  BrowserContextOptions options;
  options.storage_state.value = StorageStateSource::Inline{std::make_shared<const json>(document)};
  BrowserContext context = browser_->new_context(options);
  Page first = open(context);
  // localStorage belongs to an origin, so the first page is left on the restored one and the entry
  // can be read without a navigation.
  EXPECT_EQ(eval(first, "location.origin"), server_.origin());
  // dump() writes the key as a quoted JSON string, which is also a valid JavaScript literal.
  EXPECT_EQ(eval(first, "localStorage.getItem(" + json(tricky).dump() + ")"), tricky);
  EXPECT_EQ(run(context.cookies())->size(), 1u);
  Page second = open(context);  // once per context
  EXPECT_EQ(eval(second, "location.href"), "about:blank");

  // A missing file fails every page, each closed again: none opens without the state.
  BrowserContextOptions missing;
  missing.storage_state.value = StorageStateSource::File{"/nonexistent/state.json"};
  BrowserContext broken = browser_->new_context(missing);
  // The second attempt shows that a failed restore is not counted as done: the next page tries the
  // file again and fails in the same way.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto failed = run(broken.new_page());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(),
              "backend error: storageState: read /nonexistent/state.json: No such file or directory");
    EXPECT_EQ(run(broken.pages())->size(), 0u);
  }

  // An origin whose root sends visitors elsewhere still gets its entries: the
  // library answers for the origin itself, so neither server is asked.
  LoopbackServer elsewhere;
  elsewhere.route("/", HttpResponse::text("elsewhere"));
  LoopbackServer redirecting;
  // Following this redirect would leave the page on the other origin, and the entries would not
  // reach the one they are meant for.
  redirecting.route("/", HttpResponse{302, {{"Location", elsewhere.url("/")}}, ""});
  redirecting.route("/page", HttpResponse::text("page"));
  json moved = {{"origins", json::array({{{"origin", redirecting.origin()},
                                          {"localStorage", json::array({{{"name", "k"}, {"value", "v"}}})}}})}};
  BrowserContextOptions moving;
  moving.storage_state.value = StorageStateSource::Inline{std::make_shared<const json>(moved)};
  BrowserContext redirected = browser_->new_context(moving);
  Page restored = open(redirected);
  EXPECT_EQ(eval(restored, "location.href"), redirecting.url("/"));
  EXPECT_TRUE(seen(redirecting, "/").empty());
  EXPECT_TRUE(elsewhere.requests().empty());
  // Loads a real page of the same origin from the server, which shows that the entry was stored
  // for that origin and outlives the document used to write it.
  go(restored, redirecting.url("/page"));
  EXPECT_EQ(eval(restored, "localStorage.getItem('k')"), "v");
}

TEST_F(ContextChromium, LaterPagesReceiveTheContextsRegistrations) {
  server_.route("/routed", HttpResponse::text("from the server"));
  BrowserContext context = browser_->new_context(std::nullopt);
  Page before = open(context);
  auto script = run(context.add_init_script("window.marked = 'yes'"));
  ASSERT_TRUE(script);
  auto route = run(context.route(
      url_glob_matcher("**/routed").value(),
      [](Route r) {
        const std::string body = "from the route";
        RouteAction::Fulfill fulfill{.status = 200, .headers = {}, .content_type = "text/plain", .body = {}};
        fulfill.body.assign(body.begin(), body.end());
        r.decide(RouteAction{std::move(fulfill)});
      },
      std::nullopt));
  ASSERT_TRUE(route) << route.error().text();
  // The braces build a JSON array, here [42, key] for twice(21). The key lets the test see that
  // the call was attributed to the right context.
  ContextBindingFn twice = [](BindingSource source, std::vector<json> args) -> rt::Task<BindingAnswer> {
    co_return json{args.at(0).get<int>() * 2, source.context_key};
  };
  auto binding = run(context.expose_binding("twice", twice));
  ASSERT_TRUE(binding);

  Page later = open(context);
  // One page was open before the registrations and one came after them; both must behave alike.
  // The navigation is needed because an init script acts on new documents.
  for (const Page* page : {&before, &later}) {
    go(*page, server_.url("/a"));
    EXPECT_EQ(eval(*page, "window.marked"), "yes");
    EXPECT_EQ(eval(*page, "window.twice(21)"), json::array({42, context.key()}));
    EXPECT_EQ(eval(*page, "fetch('/routed').then(r => r.text())"), "from the route");
  }

  // Undone everywhere, later pages included; a second dispose is a no-op.
  ASSERT_TRUE(run(script->dispose()));
  ASSERT_TRUE(run(route->dispose()));
  ASSERT_TRUE(run(binding->dispose()));
  ASSERT_TRUE(run(binding->dispose()));
  Page after = open(context);
  // Pages that had the binding keep a name that is no longer answered.
  const std::pair<const Page*, const char*> undone[] = {
      {&before, "Function not found: twice"}, {&later, "Function not found: twice"}, {&after, "absent"}};
  // Inside the loop, binding is the expected text and hides the outer disposable of the same name.
  for (const auto& [page, binding] : undone) {
    // A fresh document is needed here: window.marked set by the script in the old one would still
    // be there after the dispose.
    go(*page, server_.url("/a?undone"));
    EXPECT_EQ(eval(*page, "typeof window.marked"), "undefined");
    // Turns all three outcomes into text: no function gives "absent", an answered call "called",
    // and a rejected one its error message.
    EXPECT_EQ(eval(*page, "typeof window.twice === 'function' ? "
                          "window.twice(1).then(() => 'called', e => e.message) : 'absent'"),
              binding);
    EXPECT_EQ(eval(*page, "fetch('/routed').then(r => r.text())"), "from the server");
  }
}

TEST_F(ContextChromium, BindingExposedBeforeTheFirstPage) {
  BrowserContext context = browser_->new_context(std::nullopt);
  ContextBindingFn answer = [](BindingSource, std::vector<json>) -> rt::Task<BindingAnswer> { co_return json(7); };
  ASSERT_TRUE(run(context.expose_binding("answer", answer)));
  Page page = open(context);
  // Called without any navigation, so the binding must already be in place when new_page returns.
  EXPECT_EQ(eval(page, "window.answer()"), 7);
}

TEST_F(ContextChromium, ClosingAPersistentContextEndsTheBrowser) {
  BrowserContext context = browser_->new_context(std::nullopt);
  open(context);
  {
    // Marks the browser's state as persistent by hand, since this browser was launched the
    // ordinary way. The block ends the write handle's life before close() and the read below use
    // the same state.
    auto state = run(browser_->state()->write());
    state->persistent = true;
  }
  run(context.close());
  EXPECT_FALSE(browser_->is_connected());
  auto state = run(browser_->state()->read());
  // Closing the context must also remove the browser's entry from the shared state, not just drop
  // the connection.
  EXPECT_TRUE(state->browsers.empty());
}

}  // namespace KESTRUNE_TEST_FILE
