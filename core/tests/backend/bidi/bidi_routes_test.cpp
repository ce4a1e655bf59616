// Routes of Firefox pages: the command each decision becomes, and the
// decisions as a page on 127.0.0.1 sees them in headless Firefox: made-up
// responses, failures, changed methods, requests sent to another address by
// the library itself, one-use routes, frames under a catch-all route, and a
// route that is slow to decide.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "backend/bidi/routes.hpp"
#include "backend/dispatch/dispatch.hpp"
#include "network/route.hpp"
#include "support/firefox.hpp"
#include "support/loopback_server.hpp"
#include "support/proc_util.hpp"
#include "support/run_task.hpp"
#include "support/route_values.hpp"
#include "support/test_file_scope.hpp"

namespace KESTRUNE_TEST_FILE {

using namespace kestrune;
using nlohmann::json;
using test_support::HttpRequest;
using test_support::HttpResponse;
using test_support::LoopbackServer;
using test_support::bytes;
using test_support::glob;
using test_support::run;

json header(std::string name, std::string value) {
  return {{"name", std::move(name)}, {"value", {{"type", "string"}, {"value", std::move(value)}}}};
}

TEST(BidiRouteAnswers, EachDecisionGivesItsCommand) {
  using Fulfill = RouteAction::Fulfill;
  using Continue = RouteAction::Continue;
  struct Row {
    const char* name;
    RouteAction action;
    const char* method;
    json params;
  };
  const Row rows[] = {
      {"404", {Fulfill{404, {}, std::nullopt, bytes("gone")}}, "network.provideResponse",
       {{"statusCode", 404}, {"reasonPhrase", "Not Found"}, {"headers", json::array()},
        {"body", {{"type", "base64"}, {"value", "Z29uZQ=="}}}}},
      {"418", {Fulfill{418, {}, std::nullopt, {}}}, "network.provideResponse",
       {{"statusCode", 418}, {"reasonPhrase", "OK"}, {"headers", json::array()},
        {"body", {{"type", "base64"}, {"value", ""}}}}},
      {"type beside another case", {Fulfill{200, {{"Content-Type", "a/b"}}, "text/plain", {}}},
       "network.provideResponse",
       {{"statusCode", 200}, {"reasonPhrase", "OK"},
        {"headers", {header("Content-Type", "a/b"), header("content-type", "text/plain")}},
        {"body", {{"type", "base64"}, {"value", ""}}}}},
      {"type given as a header", {Fulfill{201, {{"content-type", "a/b"}, {"x", "1"}}, "text/plain", {}}},
       "network.provideResponse",
       {{"statusCode", 201}, {"reasonPhrase", "Created"}, {"headers", {header("content-type", "a/b"), header("x", "1")}},
        {"body", {{"type", "base64"}, {"value", ""}}}}},
      {"abort", {RouteAction::Abort{"blockedbyclient"}}, "network.failRequest", json::object()},
      {"plain continue", {Continue{}}, "network.continueRequest", json::object()},
      {"method only", {Continue{.method = "PUT"}}, "network.continueRequest", {{"method", "PUT"}}},
      {"headers and body",
       {Continue{.headers = HeaderList{{"A", "1"}, {"A", "2"}}, .post_data = bytes("hi")}},
       "network.continueRequest",
       {{"headers", {header("A", "1"), header("A", "2")}}, {"body", {{"type", "base64"}, {"value", "aGk="}}}}},
  };
  for (const auto& row : rows) {
    auto answer = bidi_route_answer("r1", row.action);
    json expected = row.params;
    expected["request"] = "r1";
    EXPECT_EQ(answer.method, row.method) << row.name;
    EXPECT_EQ(answer.params, expected) << row.name;
  }
}

class FirefoxRoutes : public test_support::FirefoxSuite {
 protected:
  // Serves "<method> <path>" for every path under /s/, and the page the
  // requests come from.
  FirefoxRoutes() {
    site.route("/", HttpResponse::text("<title>home</title>"));
    site.route("/outer", HttpResponse::text("<iframe src=/inner></iframe>"));
    site.route("/inner", HttpResponse::text("<iframe src=/leaf></iframe>inner"));
    site.route("/leaf", HttpResponse::text("leaf"));
    site.set_hook([](const HttpRequest& r) -> std::optional<HttpResponse> {
      if (r.path() == "/far") {
        HttpResponse out{.status = 404, .headers = {{"x-rep", "a"}, {"x-rep", "b"}, {"Content-Type", "text/plain"}},
                         .body = "far " + r.method + " " + r.header("x-page") + " " + r.header("x-added")};
        return out;
      }
      if (r.path() == "/zipped") {
        // "hello gzip", compressed although the request asked for no encoding.
        const unsigned char gzip[] = {31,  139, 8,  0, 0, 0, 0, 0, 2, 3, 203, 72, 205, 201, 201, 87, 72, 175,
                                      202, 44,  0,  0, 25, 106, 210, 223, 10, 0, 0, 0};
        HttpResponse out{.status = 200,
                         .headers = {{"Content-Type", "text/plain"}, {"Content-Encoding", "gzip"}},
                         .body = std::string(std::begin(gzip), std::end(gzip))};
        return out;
      }
      if (r.path().starts_with("/s/")) return HttpResponse::text(r.method + " " + r.path(), "text/plain");
      return std::nullopt;
    });
  }

  // What the page gets when it fetches each path: status, status text, body
  // and two headers, or the error's name.
  json fetch_all(const AnyPage& page, const std::vector<std::string>& paths) {
    const std::string script =
        "(async (paths) => { const out = {}; for (const p of paths) { try { "
        "const r = await fetch(p, {headers: {'x-page': 'p1'}}); "
        "out[p] = {status: r.status, text: r.statusText, body: await r.text(), "
        "type: r.headers.get('content-type'), rep: r.headers.get('x-rep')}; "
        "} catch (e) { out[p] = {error: e.name}; } } return JSON.stringify(out); })(" +
        json(paths).dump() + ")";
    json value = test_support::firefox_value(page, script);
    if (!value.is_string()) return value;
    return json::parse(value.get<std::string>(), nullptr, false);
  }

  AnyPage home() {
    AnyPage p = page();
    auto loaded = run(p.goto_url(site.url("/"), std::nullopt, WaitUntil::Load, 10000));
    if (!loaded) throw std::runtime_error(loaded.error().text());
    return p;
  }

  LoopbackServer site;
};

TEST_F(FirefoxRoutes, DecisionsAsThePageSeesThem) {
  // A port nothing listens on.
  std::string unreachable;
  {
    LoopbackServer closed;
    unreachable = closed.url("/nowhere");
  }
  AnyPage p = home();
  RouteHandler once = [](Route route) { route.fulfill({.status = 200, .body = bytes("first")}); };
  RouteHandler decide = [&](Route route) {
    const std::string path = route.request().url.substr(site.origin().size());
    if (path == "/s/missing") route.fulfill({.status = 404, .body = bytes("gone")});
    if (path == "/s/teapot") route.fulfill({.status = 418, .body = bytes("tea")});
    if (path == "/s/typed")
      route.fulfill({.status = 200, .headers = {{"content-type", "text/x-given"}}, .content_type = "text/x-option"});
    if (path == "/s/untyped") route.fulfill({.status = 200, .content_type = "text/x-option"});
    if (path == "/s/abort") route.abort("blockedbyclient");
    if (path == "/s/method") route.continue_request({.method = "PUT"});
    if (path == "/s/moved") route.continue_request({.url = site.url("/far"), .headers = HeaderList{{"x-added", "a2"}}});
    if (path == "/s/zipped") route.continue_request({.url = site.url("/zipped")});
    if (path == "/s/unreachable") route.continue_request({.url = unreachable});
    // "/s/once" after its own route is used up, and "/s/dropped": no decision.
  };
  ASSERT_TRUE(run(p.enable_interception(glob("**/s/once"), once, 1)));
  ASSERT_TRUE(run(p.enable_interception(glob("**/s/*"), decide, std::nullopt)));

  const json seen = fetch_all(p, {"/s/missing", "/s/teapot", "/s/typed", "/s/untyped", "/s/abort", "/s/method",
                                  "/s/moved", "/s/zipped", "/s/unreachable", "/s/once", "/s/once", "/s/dropped", "/plain"});
  auto row = [](int status, std::string text, std::string body, json type = nullptr, json rep = nullptr) {
    return json{{"status", status}, {"text", text}, {"body", body}, {"type", type}, {"rep", rep}};
  };
  const json expected = {
      {"/s/missing", row(404, "Not Found", "gone")},
      {"/s/teapot", row(418, "OK", "tea")},
      {"/s/typed", row(200, "OK", "", "text/x-given")},
      {"/s/untyped", row(200, "OK", "", "text/x-option")},
      {"/s/abort", {{"error", "TypeError"}}},
      {"/s/method", row(200, "OK", "PUT /s/method", "text/plain")},
      // The library's own request: the page's header and the route's added one
      // reach the server; the status, body and both values of a repeated
      // header reach the page.
      {"/s/moved", row(404, "Not Found", "far GET p1 a2", "text/plain", "a, b")},
      // The body goes on as the server sent it, with the encoding it names.
      {"/s/zipped", row(200, "OK", "hello gzip", "text/plain")},
      {"/s/unreachable", row(200, "OK", "GET /s/unreachable", "text/plain")},
      // The second use of /s/once goes to the server: its route had one use.
      {"/s/once", row(200, "OK", "GET /s/once", "text/plain")},
      {"/s/dropped", row(200, "OK", "GET /s/dropped", "text/plain")},
      {"/plain", row(404, "Not Found", "not found", "text/plain")},
  };
  EXPECT_EQ(seen.size(), expected.size()) << seen.dump(1);
  for (const auto& [path, want] : expected.items())
    EXPECT_EQ(seen.value(path, json()), want) << path << " in " << seen.dump(1);

  // The first /s/once was answered by its route and never reached the server.
  std::size_t once_served = 0;
  for (const auto& r : site.requests()) once_served += r.path() == "/s/once";
  EXPECT_EQ(once_served, 1u);

  // Two routes, one intercept; without routes the intercept goes and the
  // page's requests reach the server unchanged.
  auto intercepts = [&] {
    return run([&]() -> rt::Task<std::size_t> {
      auto list = co_await p.bidi()->intercepts->read();
      co_return list->size();
    }());
  };
  EXPECT_EQ(intercepts(), 1u);
  run(p.remove_all_routes());
  EXPECT_EQ(intercepts(), 0u);
  EXPECT_EQ(fetch_all(p, {"/s/teapot"})["/s/teapot"], row(200, "OK", "GET /s/teapot", "text/plain"));
  EXPECT_TRUE(run(p.close(false)));
}

// Firefox also blocks the requests of the page's frames: unanswered, the page
// would never load.
TEST_F(FirefoxRoutes, AFramedPageUnderACatchAllRouteLoads) {
  AnyPage p = page();
  RouteHandler go_on = [](Route route) { route.continue_request(); };
  ASSERT_TRUE(run(p.enable_interception(UrlMatcher{UrlMatcher::Any{}}, go_on, std::nullopt)));
  auto loaded = run(p.goto_url(site.url("/outer"), std::nullopt, WaitUntil::Load, 10000));
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(test_support::firefox_value(
                p, "document.querySelector('iframe').contentDocument.querySelector('iframe').contentDocument.body.textContent"),
            json("leaf"));
  EXPECT_TRUE(run(p.close(false)));
}

// A route that has not decided yet holds its own request only; the page's
// other requests are answered meanwhile.
TEST_F(FirefoxRoutes, AHeldRouteHoldsNoOtherRequest) {
  AnyPage p = home();
  std::mutex mutex;
  std::optional<Route> held;
  RouteHandler decide = [&](Route route) {
    if (route.request().url.ends_with("/s/held")) {
      std::lock_guard lk(mutex);
      held = std::move(route);
      return;
    }
    route.fulfill({.status = 200, .body = bytes("free")});
  };
  ASSERT_TRUE(run(p.enable_interception(glob("**/s/*"), decide, std::nullopt)));
  test_support::firefox_value(p, "window.heldText = fetch('/s/held').then(r => r.text()); 0");
  ASSERT_TRUE(test_support::wait_until([&] {
    std::lock_guard lk(mutex);
    return held.has_value();
  }));
  EXPECT_EQ(fetch_all(p, {"/s/free"})["/s/free"]["body"], "free");
  {
    std::lock_guard lk(mutex);
    held->fulfill({.status = 200, .body = bytes("late")});
  }
  EXPECT_EQ(test_support::firefox_value(p, "window.heldText"), json("late"));
  EXPECT_TRUE(run(p.close(false)));
}

}  // namespace KESTRUNE_TEST_FILE
