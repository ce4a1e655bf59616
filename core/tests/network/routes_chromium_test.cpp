// Route decisions on a live Chromium page: decisions by name, requests decided
// independently of each other, answers the browser refuses, and limited routes.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "backend/dispatch/dispatch.hpp"
#include "network/route.hpp"
#include "support/chromium.hpp"
#include "support/live_page.hpp"
#include "support/loopback_server.hpp"
#include "support/test_file_scope.hpp"

namespace KESTRUNE_TEST_FILE {

using namespace kestrune;
using namespace std::chrono_literals;
using test_support::HttpResponse;
using test_support::run;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Routes handed to a handler that keeps them undecided until the test decides.
class HeldRoutes {
 public:
  // The handler keeps a pointer to this object, which must therefore outlive every call of it. It
  // returns without deciding, which leaves the request paused in the browser.
  RouteHandler handler() {
    return [this](Route route) {
      std::lock_guard lk(mutex_);
      routes_.push_back(std::move(route));
      arrived_.notify_all();
    };
  }
  // The n-th route held (from 0), once it has arrived.
  Route wait_for(std::size_t n) {
    // The size must exceed n, so n = 0 waits for one route and n = 1 for two. The route is
    // returned as a copy, so a later arrival that makes the vector grow cannot invalidate it.
    std::unique_lock lk(mutex_);
    if (!arrived_.wait_for(lk, 20s, [&] { return routes_.size() > n; })) throw std::runtime_error("no route held");
    return routes_[n];
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Route> routes_;
};

class RoutesChromium : public ::testing::Test {
 protected:
  void SetUp() override {
    KESTRUNE_REQUIRE_CHROMIUM();
    server_.route("/", HttpResponse::text("<!doctype html><p>routes</p>"));
    // Each body names its path, as in "server/slow", so a test can tell the server's answer from
    // one made by a route.
    for (const char* path : {"/slow", "/fast", "/left", "/counted"}) {
      server_.route(path, HttpResponse::text(std::string("server") + path, "text/plain"));
    }
    live_.emplace();
    live_->go(server_.url("/"));
  }

  const AnyPage& page() const { return live_->any_page(); }
  // Without `times` the route has no limit. The assertion leaves only this helper, so the calling
  // test goes on after a failure here.
  void route(const std::string& glob, RouteHandler handler, std::optional<std::uint32_t> times = std::nullopt) {
    auto added = run(page().enable_interception(url_glob_matcher(glob).value(), std::move(handler), times));
    ASSERT_TRUE(added) << added.error().text();
  }
  // Starts a fetch in the page; `settled(name)` later gives its text, its
  // error's name, or "pending" when it is still under way after `wait_ms`.
  void start_fetch(const std::string& name, const std::string& path) {
    // Both outcomes of the fetch are turned into a string, so the stored promise does not reject.
    // The closing 0 lets the evaluation return while the request is still under way.
    live_->eval("(window.fetches ||= {})['" + name + "'] = fetch('" + path +
                "').then(r => r.text(), e => e.name); 0");
  }
  // The race leaves the stored promise as it is, so the same name can be asked again: "slow" first
  // gives "pending" after 200 ms and later its text.
  nlohmann::json settled(const std::string& name, int wait_ms = 15000) {
    return live_->eval("Promise.race([window.fetches['" + name + "'], new Promise(r => setTimeout(() => r('pending'), " +
                       std::to_string(wait_ms) + "))])");
  }

  test_support::LoopbackServer server_;
  std::optional<test_support::LivePage> live_;
};

TEST_F(RoutesChromium, EachRequestIsDecidedOnItsOwnAndAPageThatGoesEndsTheWait) {
  // Both globs share this one list, so the indexes follow arrival: "/slow" is 0 and "/left" is 1.
  HeldRoutes held;
  route("**/slow", held.handler());
  route("**/left", held.handler());
  route("**/fast", [](Route r) { r.fulfill({200, {}, "text/plain", bytes("fast from route")}); });

  start_fetch("slow", "/slow");
  Route slow = held.wait_for(0);
  EXPECT_TRUE(slow.awaited());
  start_fetch("fast", "/fast");
  // The answer comes while "/slow" is still held, which shows that an undecided route does not
  // block the next request.
  EXPECT_EQ(settled("fast"), "fast from route");
  EXPECT_EQ(settled("slow", 200), "pending");
  slow.continue_request();
  EXPECT_FALSE(slow.awaited());
  EXPECT_EQ(settled("slow"), "server/slow");
  // Later decisions on a decided route do nothing.
  slow.abort("failed");
  // The text already came from the server, so neither the abort nor this second decision may
  // count; decide reports that with false.
  EXPECT_FALSE(slow.decide(RouteAction{RouteAction::Abort{"failed"}}));

  // A route nobody decides is no longer awaited once its page is closed.
  start_fetch("left", "/left");
  Route left = held.wait_for(1);
  ASSERT_TRUE(run(page().close(false)));
  // The close may return before the route learns of it, so the state is polled every 10 ms, for 20
  // s at most.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (left.awaited() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(left.awaited());
}

TEST_F(RoutesChromium, RefusedAnswersFailTheRequestAbortsAndLimitedRoutes) {
  struct Case {
    const char* name;
    RouteAction::Fulfill response;
  };
  // Each answer has one fault: a status below or above three digits, a header name starting with a
  // colon, or a line break inside a header value.
  const Case refused[] = {
      {"status0", {0, {}, "text/plain", bytes("x")}},
      {"status1000", {1000, {}, "text/plain", bytes("x")}},
      {"pseudo", {200, {{":status", "200"}}, "text/plain", bytes("x")}},
      {"crlf", {200, {{"x-test", "a\r\nb"}}, "text/plain", bytes("x")}},
  };
  for (const auto& c : refused) {
    // The answer is copied into the handler, which runs later and so does not depend on the loop
    // variable.
    route(std::string("**/") + c.name, [response = c.response](Route r) { r.fulfill(response); });
  }
  route("**/blocked", [](Route r) { r.abort("blockedbyclient"); });
  // The route added first is asked first. Its limit of 2 covers the first two fetches, and the
  // third and fourth fall to the route added after it.
  route("**/counted", [](Route r) { r.fulfill({200, {}, "text/plain", bytes("first route")}); }, 2);
  route("**/counted", [](Route r) { r.fulfill({200, {}, "text/plain", bytes("second route")}); });

  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    start_fetch(c.name, std::string("/") + c.name);
    // TypeError is what fetch rejects with when a request fails. A refused answer that left the
    // request hanging would show up as "pending" instead.
    EXPECT_EQ(settled(c.name), "TypeError");
  }
  EXPECT_EQ(live_->eval("fetch('/blocked').then(() => 'loaded', e => e.name)"), "TypeError");
  for (const char* expected : {"first route", "first route", "second route", "second route"}) {
    EXPECT_EQ(live_->eval("fetch('/counted').then(r => r.text())"), expected);
  }
  // None of the refused, blocked or fulfilled requests may have fallen through to the server; only
  // the page itself and the browser's icon request are expected there.
  for (const auto& r : server_.requests()) EXPECT_TRUE(r.path() == "/" || r.path() == "/favicon.ico") << r.path();
}

}  // namespace KESTRUNE_TEST_FILE
