// Routes and authentication answers through the Fetch domain on a live page,
// and the texts of the answers.
#include <gtest/gtest.h>

#include <atomic>

#include "backend/cdp/emulation.hpp"
#include "backend/cdp/interception.hpp"
#include "backend/cdp/navigation.hpp"
#include "support/chromium.hpp"
#include "support/live_page.hpp"
#include "support/loopback_server.hpp"
#include "util/text.hpp"

using namespace kestrune;
using test_support::HttpResponse;
using test_support::LivePage;
using test_support::run;

namespace {

// Builds a route whose answer comes from calling decide anew for each request. The glob must be
// valid, as the matcher is dereferenced without a check. Leaving out uses leaves the counter
// unset, which means no limit.
RouteEntry route(const std::string& glob, std::function<RouteAction()> decide, std::optional<int> uses = {}) {
  RouteEntry e;
  e.matcher = *url_glob_matcher(glob);
  e.handler = std::make_shared<const RouteHandler>([decide](Route r) { r.decide(decide()); });
  // The counter sits behind a shared pointer, so copies of the entry count down together.
  if (uses) e.remaining_uses = std::make_shared<std::atomic<std::int64_t>>(*uses);
  return e;
}

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace

TEST(CdpInterception, RoutesContinueFulfillAndAbort) {
  KESTRUNE_REQUIRE_CHROMIUM();
  test_support::LoopbackServer server;
  server.route("/", HttpResponse::text("<!doctype html><p>routes</p>"));
  server.route("/data", HttpResponse::text("server", "text/plain"));
  server.route("/once", HttpResponse::text("server once", "text/plain"));
  // The hook answers only the echo path, and an empty optional lets the server fall back to its
  // fixed routes. Echoing x-added shows what really arrived at the server, which the page cannot
  // see by itself.
  server.set_hook([](const test_support::HttpRequest& r) -> std::optional<HttpResponse> {
    if (r.path() == "/echo-header") return HttpResponse::text(r.header("x-added"), "text/plain");
    return std::nullopt;
  });
  LivePage live;
  live.go(server.url("/"));
  const CdpPage& page = live.page();

  // The trailing * in the glob also matches the query strings of the burst at the end, such as
  // /fulfilled?0.
  ASSERT_TRUE(run(add_route(page, route("**/fulfilled*", [] {
    return RouteAction{RouteAction::Fulfill{201, {{"x-test", "yes"}}, "text/plain", bytes("from route")}};
  }))));
  ASSERT_TRUE(run(add_route(page, route("**/blocked", [] {
    return RouteAction{RouteAction::Abort{"BlockedByClient"}};
  }))));
  ASSERT_TRUE(run(add_route(page, route("**/echo-header", [] {
    return RouteAction{RouteAction::Continue{.headers = HeaderList{{"x-added", "by route"}}}};
  }))));
  // The request is redirected inside the browser: the page asks for /renamed and receives the body
  // of /data. The server itself has no route for /renamed, so the answer can only come from the
  // changed url.
  ASSERT_TRUE(run(add_route(page, route("**/renamed", [&] {
    return RouteAction{RouteAction::Continue{.url = server.url("/data")}};
  }))));
  // The final 1 limits this route to a single use.
  ASSERT_TRUE(run(add_route(page, route("**/once", [] {
    return RouteAction{RouteAction::Fulfill{200, {}, "text/plain", bytes("routed once")}};
  }, 1))));

  // Each fetch yields status, x-test header and body, or the name of the error when it rejects. An
  // aborted request can thus be compared like the others, as "TypeError".
  const std::string fetch_text =
      "(async (u) => { try { const r = await fetch(u); return [r.status, r.headers.get('x-test'), await r.text()]; }"
      " catch (e) { return e.name; } })";
  auto fetch = [&](const std::string& path) { return live.eval(fetch_text + "('" + path + "')"); };
  EXPECT_EQ(fetch("/fulfilled"), Json::parse(R"([201,"yes","from route"])"));
  EXPECT_EQ(fetch("/blocked"), "TypeError");
  // Null stands for the missing x-test header, which only the fulfilled route sets.
  EXPECT_EQ(fetch("/echo-header"), Json::parse(R"([200,null,"by route"])"));
  EXPECT_EQ(fetch("/renamed"), Json::parse(R"([200,null,"server"])"));
  EXPECT_EQ(fetch("/data"), Json::parse(R"([200,null,"server"])"));
  EXPECT_EQ(fetch("/once"), Json::parse(R"([200,null,"routed once"])"));
  // The one use is spent, so the second request passes through to the server.
  EXPECT_EQ(fetch("/once"), Json::parse(R"([200,null,"server once"])"));

  // A burst of requests, every one answered.
  EXPECT_EQ(live.eval("Promise.all(Array.from({length: 60}, (_, i) => fetch('/fulfilled?' + i).then(r => r.status)))"
                      ".then(s => s.filter(x => x === 201).length)"),
            60);
}

TEST(CdpInterception, AuthenticationAnswers) {
  KESTRUNE_REQUIRE_CHROMIUM();
  // Each case on a server of its own: the browser keeps accepted credentials
  // per origin. The page itself is open; only "/secret" asks for credentials.
  struct Case {
    const char* name;
    std::optional<HttpCredentials> credentials;
    const char* outcome;
    bool credentials_sent;
    // The browser's default answer waits for a login prompt that a headless
    // browser never shows: a fetch would wait for ever, a navigation fails.
    bool by_navigation = false;
  };
  // The second case ties the credentials to another origin, so they are withheld from this server,
  // and the browser's default answer ends the navigation in an error. The last one has no
  // credentials when the challenge comes, so the page receives the 401 itself.
  const Case cases[] = {
      {"provided", HttpCredentials{"user", "secret", std::nullopt, std::nullopt}, "200 welcome", true},
      {"default for another origin", HttpCredentials{"user", "secret", "http://example.invalid:1", std::nullopt},
       "backend error: Navigation failed: net::ERR_INVALID_AUTH_CREDENTIALS", false, true},
      {"wrong", HttpCredentials{"user", "wrong", std::nullopt, std::nullopt}, "401 denied", true},
      {"cancelled", std::nullopt, "401 denied", false},
  };
  LivePage live;
  const CdpPage& page = live.page();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::LoopbackServer server;
    server.route("/", HttpResponse::text("<!doctype html><p>open</p>"));
    // Atomic, so the counts hold even if the hook runs on a different thread from the test.
    std::atomic<int> challenged{0};
    std::atomic<int> with_credentials{0};
    server.set_hook([&](const test_support::HttpRequest& r) -> std::optional<HttpResponse> {
      if (r.path() != "/secret") return std::nullopt;
      const std::string auth = r.header("authorization");
      // Counts requests that carry credentials, right or wrong, so it shows whether the browser
      // was given any to send.
      if (!auth.empty()) ++with_credentials;
      if (auth == "Basic " + text::base64_encode(std::string_view("user:secret"))) return HttpResponse::text("welcome");
      // Counts each denial, including the first request, which comes without credentials. With the
      // wrong password that makes two: one before the credentials are offered and one after.
      ++challenged;
      HttpResponse denied = HttpResponse::text("denied");
      denied.status = 401;
      denied.headers.push_back({"WWW-Authenticate", "Basic realm=\"kestrune\""});
      return denied;
    });
    // Credentials go in with auth handling on; the cancelled case takes them
    // away afterwards, so the challenge finds none.
    ContextEmulationOptions o;
    o.viewport_disabled = true;
    o.http_credentials = c.credentials ? *c.credentials : HttpCredentials{"user", "secret", std::nullopt, std::nullopt};
    ASSERT_TRUE(run(apply_context_options(page, o)));
    if (!c.credentials) {
      // The lambda is named because its coroutine reads page through the closure, which must
      // outlive the run. The write access obtained here is held until the coroutine ends, so the
      // reset happens under it.
      auto clear = [&]() -> rt::Task<void> {
        auto cell = co_await page.http_credentials->write();
        cell->reset();
      };
      run(clear());
    }
    live.go(server.url("/"));
    if (c.by_navigation) {
      auto r = run(goto_url(page, server.url("/secret"), std::nullopt, WaitUntil::Load, 20000));
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.outcome);
    } else {
      // A rejected fetch is turned into text, so the mismatch shows the reason.
      EXPECT_EQ(live.eval("fetch('/secret').then(async r => r.status + ' ' + await r.text(), e => 'failed: ' + e)"),
                c.outcome);
    }
    EXPECT_EQ(with_credentials.load() > 0, c.credentials_sent);
    // Wrong credentials are offered once, then the challenge is cancelled.
    EXPECT_LE(challenged.load(), 2);
  }
}
