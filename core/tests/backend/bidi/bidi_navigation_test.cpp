// Navigation of Firefox pages through the backend-neutral page: wait words and
// time-outs, redirect chains, history steps, and the referrer beside the
// page's own headers, against headless Firefox and pages served on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/dispatch/dispatch.hpp"
#include "network/network.hpp"
#include "support/firefox.hpp"
#include "support/loopback_server.hpp"
#include "support/proc_util.hpp"
#include "support/run_task.hpp"
#include "support/test_file_scope.hpp"

namespace KESTRUNE_TEST_FILE {

using namespace kestrune;
using test_support::HttpRequest;
using test_support::HttpResponse;
using test_support::LoopbackServer;
using test_support::run;

// A server whose /silent… paths never answer until it is let go.
struct Site {
  LoopbackServer server;
  // Guards the released flag, which the test's thread sets while requests wait on it inside the
  // hook.
  std::mutex mutex;
  std::condition_variable released_cv;
  // Goes from false to true once and is not reset, so a /silent request that arrives after the
  // release is answered at once.
  bool released = false;
  Site() {
    server.route("/a", HttpResponse::text("<title>a</title>a"));
    server.route("/b", HttpResponse::text("<title>b</title>b"));
    // Pages held at one stage by a part that never comes: no DOMContentLoaded
    // without the script, no load without the image.
    server.route("/held-script", HttpResponse::text("<title>s</title><script src='/silent-script'></script>"));
    server.route("/held-image", HttpResponse::text("<title>i</title><img src='/silent-image'>"));
    // Runs for requests while the test goes on. The silent paths block in it, the redirect chain
    // is answered from it, and an empty optional leaves a request to the routes set above.
    server.set_hook([this](const HttpRequest& r) -> std::optional<HttpResponse> {
      const std::string path = r.path();
      if (path.starts_with("/silent")) {
        std::unique_lock lk(mutex);
        // Waits without a time limit, so only release() lets the request go. The predicate covers
        // both a spurious wake-up and a release that came before the wait began.
        released_cv.wait(lk, [&] { return released; });
        return HttpResponse::text("late");
      }
      // Each answer of the chain carries its place in x-hop, 1 for /r1, 2 for /r2 and 3 for
      // /final, so a test can tell whether a response's headers are its own or those of another
      // hop.
      auto hop = [](int status, std::string location, std::string n) {
        HttpResponse out{.status = status, .headers = {{"Location", std::move(location)}, {"x-hop", std::move(n)}}};
        return out;
      };
      if (path == "/r1") return hop(302, "/r2", "1");
      if (path == "/r2") return hop(301, "/final", "2");
      if (path == "/final") {
        auto out = HttpResponse::text("final");
        out.headers.emplace_back("x-hop", "3");
        return out;
      }
      return std::nullopt;
    });
  }
  // Runs before the members are destroyed, so a test that leaves early through a failed ASSERT
  // still wakes the requests blocked in the hook.
  ~Site() { release(); }
  void release() {
    {
      // The flag changes under the mutex so that a waiter cannot test it, find it false and miss
      // the notification before it sleeps. The lock ends before the notify, so woken threads need
      // not wait for it.
      std::lock_guard lk(mutex);
      released = true;
    }
    released_cv.notify_all();
  }
  // The header of the last request for `path`; "<none>" without one.
  std::string header_of(std::string_view path, std::string_view name) {
    std::string out = "<none>";
    for (const auto& r : server.requests())
      if (r.path() == path) out = r.header(name).empty() ? "<none>" : r.header(name);
    return out;
  }
};

class FirefoxNavigation : public test_support::FirefoxSuite {
 protected:
  void SetUp() override {
    FirefoxSuite::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before a page is asked for.
    if (IsSkipped() || HasFatalFailure()) return;
    page_.emplace(page());
  }
  void TearDown() override {
    // TearDown also runs when SetUp skipped or failed, and then there is no page to close.
    if (page_) { EXPECT_TRUE(run(page_->close(false))); }
  }
  std::string path() { return test_support::firefox_value(*page_, "location.pathname").get<std::string>(); }

  std::optional<AnyPage> page_;
};

TEST_F(FirefoxNavigation, WaitWordsAndTimeOut) {
  Site site;
  // Each wait word on a page that reaches every stage, and on pages held just
  // before and just after the stage it names: it answers once that stage is
  // reached, and never before.
  struct Case {
    WaitUntil wait;
    const char* path;
    bool answers;
  };
  const Case cases[] = {
      {WaitUntil::Commit, "/a", true},
      {WaitUntil::DomContentLoaded, "/a", true},
      {WaitUntil::Load, "/a", true},
      {WaitUntil::Commit, "/held-script", true},
      {WaitUntil::DomContentLoaded, "/held-script", false},
      {WaitUntil::DomContentLoaded, "/held-image", true},
      {WaitUntil::Load, "/held-image", false},
  };
  int round = 0;
  for (const auto& c : cases) {
    // The running number makes each URL distinct, /a?1, /a?2 and so on. Three cases load /a, and
    // without it the URL check could not tell a case's response from that of an earlier one.
    const std::string url = site.server.url(std::string(c.path) + "?" + std::to_string(++round));
    SCOPED_TRACE(std::string(wait_until_word(c.wait)) + " " + url);
    // Generous time-outs: the held stages are those that never come.
    const std::uint64_t timeout_ms = c.answers ? 10000 : 1500;
    auto response = run(page_->goto_url(url, std::nullopt, c.wait, timeout_ms));
    if (!c.answers) {
      ASSERT_FALSE(response);
      // The text repeats the 1500 chosen above for cases that must not answer; the two have to
      // change together.
      EXPECT_EQ(response.error().text(), "Timeout 1500ms exceeded while navigating to " + url);
      continue;
    }
    ASSERT_TRUE(response) << response.error().text();
    // Success alone does not mean there is a response: the result can hold a null pointer, which
    // the next lines would dereference.
    ASSERT_TRUE(*response);
    EXPECT_EQ((*response)->status(), 200);
    EXPECT_EQ((*response)->url(), url);
  }
  const auto start = std::chrono::steady_clock::now();
  const std::string silent = site.server.url("/silent");
  auto late = run(page_->goto_url(silent, std::nullopt, WaitUntil::Load, 500));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "Timeout 500ms exceeded while navigating to " + silent);
  // The bound lies well above the 500 ms asked for but shows that the time-out itself ended the
  // wait, as the server stays silent until the release below.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  site.release();
}

TEST_F(FirefoxNavigation, RedirectsGiveLinkedRequestsWithTheirOwnHeaders) {
  Site site;
  auto response = run(page_->goto_url(site.server.url("/r1"), std::nullopt, WaitUntil::Load, 10000));
  ASSERT_TRUE(response && *response) << (response ? "no response" : response.error().text());
  EXPECT_EQ((*response)->status(), 200);
  EXPECT_EQ((*response)->url(), site.server.url("/final"));
  std::vector<std::shared_ptr<Request>> chain;
  // The walk starts at the final request and follows the links back, inserting each at the front,
  // so the chain ends up oldest first: /r1, /r2, /final.
  for (auto r = (*response)->request(); r; r = r->redirected_from()) chain.insert(chain.begin(), r);
  ASSERT_EQ(chain.size(), 3u);
  const std::vector<std::pair<std::string, std::int64_t>> hops = {{"/r1", 302}, {"/r2", 301}, {"/final", 200}};
  for (std::size_t i = 0; i < hops.size(); ++i) {
    EXPECT_EQ(chain[i]->url(), site.server.url(hops[i].first));
    auto hop = run(chain[i]->response());
    ASSERT_TRUE(hop) << hops[i].first;
    EXPECT_EQ(hop->status(), hops[i].second);
    auto headers = run(hop->all_headers());
    ASSERT_TRUE(headers);
    std::string x_hop;
    for (const auto& [name, value] : *headers)
      if (name == "x-hop") x_hop = value;
    EXPECT_EQ(x_hop, std::to_string(i + 1)) << hops[i].first;
    // The forward link must lead to the very same object that the backward walk found, since
    // shared pointers compare by address.
    if (i > 0) { EXPECT_EQ(chain[i - 1]->redirected_to(), chain[i]); }
  }
}

TEST_F(FirefoxNavigation, ReloadBackAndForward) {
  Site site;
  ASSERT_TRUE(run(page_->goto_url(site.server.url("/a"), std::nullopt, WaitUntil::Load, 10000)));
  ASSERT_TRUE(run(page_->goto_url(site.server.url("/b"), std::nullopt, WaitUntil::Load, 10000)));
  ASSERT_TRUE(run(page_->go_back(WaitUntil::Load, 10000)));
  // The path is polled instead of read once, so the check does not depend on the new document
  // being current at the moment the history step returns.
  EXPECT_TRUE(test_support::wait_until([&] { return path() == "/a"; }));
  ASSERT_TRUE(run(page_->go_forward(WaitUntil::Load, 10000)));
  EXPECT_TRUE(test_support::wait_until([&] { return path() == "/b"; }));
  auto reloaded = run(page_->reload(WaitUntil::Load, 10000));
  ASSERT_TRUE(reloaded && *reloaded) << (reloaded ? "no response" : reloaded.error().text());
  EXPECT_EQ((*reloaded)->url(), site.server.url("/b"));
  // The engine is set up again in the new document.
  ASSERT_TRUE(run(page_->ensure_engine()));
  EXPECT_EQ(test_support::firefox_value(*page_, "typeof window.__zq"), "object");
}

TEST_F(FirefoxNavigation, RefererBesideThePagesOwnHeaders) {
  Site site;
  // The page's own headers include a referer as well, so the navigation below has two candidates
  // for the same header.
  auto set = run(page_->set_extra_http_headers({{"X-Extra", "kept"}, {"referer", "own"}}));
  ASSERT_TRUE(set) << set.error().text();
  ASSERT_TRUE(run(page_->goto_url(site.server.url("/a"), "http://referrer.test/", WaitUntil::Load, 10000)));
  // The referrer given to the navigation wins over the page's own, while the unrelated extra
  // header is still sent with it.
  EXPECT_EQ(site.header_of("/a", "referer"), "http://referrer.test/");
  EXPECT_EQ(site.header_of("/a", "x-extra"), "kept");
  ASSERT_TRUE(run(page_->goto_url(site.server.url("/b"), std::nullopt, WaitUntil::Load, 10000)));
  EXPECT_EQ(site.header_of("/b", "x-extra"), "kept");
  // The override lasted for one navigation only: without a referrer argument the page's own value
  // is sent again.
  EXPECT_EQ(site.header_of("/b", "referer"), "own");
}

}  // namespace KESTRUNE_TEST_FILE
