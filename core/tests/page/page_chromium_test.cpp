// The core page against Debian Chromium and a loopback server: navigation with
// base URLs, load states and time-outs, history, document content, URL waits,
// storage state and extra headers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "backend/dispatch/dispatch.hpp"
#include "browser/browser.hpp"
#include "browser/browser_context.hpp"
#include "browser/browser_type.hpp"
#include "network/network.hpp"
#include "page/frame.hpp"
#include "page/page.hpp"
#include "network/route.hpp"
#include "browser/state.hpp"
#include "support/chromium.hpp"
#include "support/context_page.hpp"
#include "support/loopback_server.hpp"
#include "support/run_task.hpp"
#include "support/scratch_dir.hpp"
#include "support/proc_util.hpp"

namespace {

using namespace kestrune;
using nlohmann::json;
using test_support::HttpResponse;
using test_support::LoopbackServer;
using test_support::run;

// Holds requests for "/held" until released (or five seconds pass).
struct Gate {
  // Set by the test while the server's hook polls it, hence atomic. Nothing closes it again, so
  // once it is open later requests for "/held" pass straight through.
  std::atomic<bool> open{false};
  void hold() const {
    // 500 rounds of 10 ms give the five seconds. The limit keeps a forgotten gate from hanging a
    // test, but it also means that checks relying on a held request must be over within that time.
    for (int i = 0; i < 500 && !open; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
};


// Each test gets its own server, gate and browser, so recorded requests, cookies and stored
// options do not carry over from one test to the next.
class PageChromium : public ::testing::Test {
 protected:
  void SetUp() override {
    KESTRUNE_REQUIRE_CHROMIUM();
    server_.route("/a", HttpResponse::text("<title>a</title>a"));
    server_.route("/b", HttpResponse::text("<title>b</title>b"));
    server_.route("/dir/next", HttpResponse::text("next"));
    server_.route("/top", HttpResponse::text("top"));
    // The image holds the load event, not DOMContentLoaded or the commit.
    server_.route("/slow", HttpResponse::text("<title>slow</title><img src='/held'>"));
    // Never idle: two chains of fetches, each started as the one before ends,
    // and each answered after 300 ms, so one is in flight while the other's
    // next starts.
    server_.route("/busy", HttpResponse::text("<script>const next = () => fetch('/brief?' + Math.random()).finally(next);"
                                              "next(); setTimeout(next, 150);</script>"));
    // After its load event the page waits for one held request.
    server_.route("/pending", HttpResponse::text("<script>onload = () => fetch('/held').finally(() => window.done = true)"
                                                 "</script>"));
    // The hook sees a request before the routes do. Returning nullopt hands it on to the routes
    // above, so every request is recorded whether or not it is answered here.
    server_.set_hook([this](const test_support::HttpRequest& r) -> std::optional<HttpResponse> {
      {
        // The lock ends with this inner block, before the sleep or the hold below. Otherwise
        // seen() would block for as long as a request is held.
        std::lock_guard lock(seen_mutex_);
        seen_.push_back(r);
      }
      // path() leaves out the query, so "/brief?0.123" matches as well. The page adds the random
      // query to make each fetch a different URL.
      if (r.path() == "/brief") {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return HttpResponse::text("brief");
      }
      if (r.path() != "/held") return std::nullopt;
      gate_.hold();
      // A failed image still counts as finished for the page, so this 404 is enough to let the
      // load event fire.
      return HttpResponse{404, {}, ""};
    });
    auto launched = test_support::launch_test_chromium();
    ASSERT_TRUE(launched) << launched.error().text();
    browser_.emplace(std::move(*launched));
  }
  void TearDown() override {
    // Opened before the browser is closed, so that a request still held is answered at once
    // instead of sitting out its five seconds.
    gate_.open = true;
    // The browser is missing when SetUp stopped at a failed launch, and TearDown runs all the
    // same.
    if (browser_) run(browser_->close());
    browser_.reset();
  }

  // A new page of the default context, as the context opens its pages.
  Page open_page() {
    auto page = run(test_support::open_default_context_page(*browser_));
    // The ASSERT macros need a function returning void, so the helpers that return a value throw
    // instead, and GoogleTest reports the exception as a failure of the test.
    if (!page) throw std::runtime_error("open_page: " + page.error().text());
    return std::move(*page);
  }
  void set_base_url(std::string base) {
    auto registries = browser_->registries();
    BrowserContextOptions options;
    options.base_url = std::move(base);
    // The options go into the registry under the same key that the context options test reads
    // back. The test using this helper calls it before opening its page.
    save_context_options(*registries->record_video, *registries->options, "default:default", std::move(options));
  }
  static json eval(const Page& page, std::string expression) {
    auto v = run(page.backend().evaluate(std::move(expression)));
    if (!v) throw std::runtime_error("evaluate: " + v.error().text());
    return std::move(*v);
  }
  std::vector<test_support::HttpRequest> seen(std::string_view path) {
    // The result is a copy made under the lock, because the server may append further requests
    // while the test looks at it.
    std::lock_guard lock(seen_mutex_);
    std::vector<test_support::HttpRequest> out;
    for (const auto& r : seen_) {
      if (r.path() == path) out.push_back(r);
    }
    return out;
  }

  test_support::ScratchDir scratch_;
  Gate gate_;
  LoopbackServer server_;
  std::mutex seen_mutex_;
  std::vector<test_support::HttpRequest> seen_;
  std::optional<Browser> browser_;
};

TEST_F(PageChromium, GotoJoinsBaseUrlsAndKeepsTheFrameCache) {
  set_base_url(server_.url("/dir/index.html"));
  Page page = open_page();
  for (const auto& [url, expected] : std::vector<std::pair<std::string, std::string>>{
           {"next?to=http://x", server_.url("/dir/next?to=http://x")},
           {"/top", server_.url("/top")},
           {server_.url("/a"), server_.url("/a")}}) {
    auto response = run(page.goto_url(url));
    ASSERT_TRUE(response) << response.error().text();
    // Two separate checks: the result may hold an error, and a successful one may still hold a
    // null response.
    ASSERT_TRUE(*response) << url;
    EXPECT_EQ((*response)->url(), expected);
    EXPECT_EQ((*response)->status(), 200);
    // The page's own URL may follow slightly after the response, so it is polled instead of read
    // once.
    EXPECT_TRUE(test_support::wait_until([&] { return page.url() == expected; })) << page.url();
  }
  auto main = page.main_frame();
  ASSERT_TRUE(main);
  EXPECT_TRUE(main->is_main_frame());
  // Three navigations later there is still one frame: the main frame is kept and not added again
  // for each document.
  EXPECT_EQ(page.frames().size(), 1u);
}

TEST_F(PageChromium, GotoWaitsForTheStageWithinTheChosenTimeout) {
  Page page = open_page();
  const std::string slow = server_.url("/slow");
  auto ready = [&] { return eval(page, "document.readyState").get<std::string>(); };

  // Waiting for DOMContentLoaded or the commit returns while the image holds
  // the load event.
  for (const char* word : {"domcontentloaded", "commit"}) {
    SCOPED_TRACE(word);
    ASSERT_TRUE(run(page.goto_url(slow, GotoOptions{.wait_until = word})));
    EXPECT_NE(ready(), "complete");
  }
  // Waiting for load fails at the chosen time-out while the image is still
  // held: the call's own, else the navigation time-out, else the default.
  struct Case {
    const char* name;
    std::optional<std::uint64_t> own;
    std::optional<std::uint64_t> navigation;
    std::uint64_t fallback;
  };
  // Each row puts 200 in the slot that must win and 30000 in the slots ranked below it. With 200
  // as the navigation time-out and 30000 as the default, for example, the error must name 200 ms.
  for (const Case& c : {Case{"own", 200, 30000, 30000}, Case{"navigation", std::nullopt, 200, 30000},
                        Case{"default", std::nullopt, std::nullopt, 200}}) {
    SCOPED_TRACE(c.name);
    Page fresh = open_page();
    fresh.set_default_timeout(c.fallback);
    if (c.navigation) fresh.set_default_navigation_timeout(*c.navigation);
    // The held image request stands in the way of "networkidle" just as it does of "load", so this
    // wait cannot succeed before the time-out.
    auto outcome = run(fresh.goto_url(slow, GotoOptions{.timeout = c.own, .wait_until = "networkidle"}));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), CoreError::timeout(200, "navigating to " + slow));
    // The goto ends at its time-out although the held image never came: how
    // far the document got by then depends on the machine's speed (a
    // navigation that outlasted its time-out is stopped, and a stop that
    // meets the commit also ends the image's load).
  }
  // A time-out of 0 is no limit: the load is waited for until it comes.
  Page unbounded = open_page();
  // Spawned as a task of its own, because the goto cannot return before the gate opens further
  // down in this same test.
  auto waiting = rt::spawn(unbounded.goto_url(slow, GotoOptions{.timeout = 0}));
  // The URL changes at the commit, well before the load event. From here on the goto is waiting
  // for the load and nothing else.
  ASSERT_TRUE(test_support::wait_until([&] { return unbounded.url() == slow; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Still running after 300 ms: a time-out of 0 is not taken as one that has already expired.
  EXPECT_FALSE(waiting.is_finished());
  gate_.open = true;
  auto loaded = waiting.wait();
  ASSERT_TRUE(loaded && *loaded) << (loaded ? loaded->error().text() : "cancelled");
  ASSERT_TRUE(run(page.goto_url(server_.url("/a"), GotoOptions{.wait_until = "load"})));
  EXPECT_EQ(ready(), "complete");
}

TEST_F(PageChromium, LoadStateWaits) {
  Page page = open_page();
  page.set_default_timeout(10000);
  // Returning at the commit leaves the later load states still to come, so the waits below really
  // have something to wait for.
  ASSERT_TRUE(run(page.goto_url(server_.url("/slow"), GotoOptions{.wait_until = "commit"})));
  EXPECT_TRUE(run(page.wait_for_load_state("domcontentloaded")));
  // The image is still held: "load" (and any other word) runs into the time-out.
  page.set_default_timeout(300);
  EXPECT_EQ(run(page.wait_for_load_state("load")).error().text(),
            "Timeout 300ms exceeded while waiting for load state");
  EXPECT_EQ(run(page.wait_for_load_state("LOAD")).error().text(),
            "Timeout 300ms exceeded while waiting for load state");
  gate_.open = true;
  page.set_default_timeout(10000);
  EXPECT_TRUE(run(page.wait_for_load_state(std::nullopt)));
  EXPECT_TRUE(run(page.wait_for_load_state("networkidle")));

  Page busy = open_page();
  ASSERT_TRUE(run(busy.goto_url(server_.url("/busy"))));
  // 1500 ms covers about five rounds of fetches. One chain runs from 0 to 300 and from 300 to 600
  // ms, the other from about 150 to 450, so at 300 ms, when the first starts again, the second is
  // still in flight.
  busy.set_default_timeout(1500);
  auto idle = run(busy.wait_for_load_state("networkidle"));
  ASSERT_FALSE(idle) << "a page that always has a fetch in flight was reported idle";
  EXPECT_EQ(idle.error().text(), "Timeout 1500ms exceeded while waiting for networkidle");
}

TEST_F(PageChromium, NetworkIdleWaitsForARequestStillInFlight) {
  Page page = open_page();
  ASSERT_TRUE(run(page.goto_url(server_.url("/pending"))));
  // The fetch starts in the load handler, so goto_url may return before it is sent. Waiting until
  // the server has seen it makes sure that the idle wait starts with a request in flight.
  ASSERT_TRUE(test_support::wait_until([&] { return !seen("/held").empty(); }));
  page.set_default_timeout(1500);
  auto idle = run(page.wait_for_load_state("networkidle"));
  ASSERT_FALSE(idle) << "a page waiting for a held response was reported idle";
  EXPECT_EQ(idle.error().text(), "Timeout 1500ms exceeded while waiting for networkidle");

  gate_.open = true;
  // Until the fetch settles window.done is undefined, which does not equal true. The 404 settles
  // it like any other answer.
  ASSERT_TRUE(test_support::wait_until([&] { return eval(page, "window.done") == true; }));
  page.set_default_timeout(10000);
  EXPECT_TRUE(run(page.wait_for_load_state("networkidle")));
  // The counter must return to zero, since a request that was not counted down would keep later
  // idle waits from ending.
  EXPECT_EQ(page.backend().requests_in_flight(), 0u);
}

TEST_F(PageChromium, HistoryAndReloadAnswerTheirResponses) {
  Page page = open_page();
  ASSERT_TRUE(run(page.goto_url(server_.url("/a"))));
  ASSERT_TRUE(run(page.goto_url(server_.url("/b"))));
  struct Step {
    const char* name;
    std::function<rt::Task<Result<std::shared_ptr<Response>>>()> run;
    std::string url;
  };
  // The steps build on each other: from "/b" back to "/a", forward to "/b", then a reload of "/b".
  // They are stored as functions so that each one starts when its turn comes.
  const std::vector<Step> steps = {
      {"back", [&] { return page.go_back(); }, server_.url("/a")},
      {"forward", [&] { return page.go_forward(); }, server_.url("/b")},
      {"reload", [&] { return page.reload(); }, server_.url("/b")},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    const auto before = seen("/b").size();
    auto response = run(s.run());
    ASSERT_TRUE(response) << response.error().text();
    ASSERT_TRUE(*response);
    EXPECT_EQ((*response)->url(), s.url);
    EXPECT_EQ((*response)->status(), 200);
    EXPECT_EQ(eval(page, "location.href"), s.url);
    // History moves may come from the back-forward cache; a reload asks again.
    if (s.name == std::string("reload")) { EXPECT_EQ(seen("/b").size(), before + 1); }
    EXPECT_TRUE(test_support::wait_until([&] { return page.url() == s.url; }));
  }
  // Nothing further forward: no response, no error.
  auto end = run(page.go_forward());
  ASSERT_TRUE(end);
  // The call succeeded, but the response it holds is null.
  EXPECT_FALSE(*end);
}

TEST_F(PageChromium, SetContentContentAndUrlWaits) {
  Page page = open_page();
  ASSERT_TRUE(run(page.goto_url(server_.url("/a"))));
  // Quotes, backslashes and a closing script tag would break content pasted unescaped into a
  // script. Inside a textarea they are plain text, so the value must read back unchanged.
  const std::string text = "q\"u'o\\te \\n </script> <b>end</b>";
  const std::string html = "<textarea id=t>" + text + "</textarea><script>window.ok = 'it\\'s \"here\"';</script>";
  ASSERT_TRUE(run(page.set_content(html)));
  EXPECT_EQ(eval(page, "document.getElementById('t').value"), "q\"u'o\\te \\n </script> <b>end</b>");
  EXPECT_EQ(eval(page, "window.ok"), "it's \"here\"");
  auto content = run(page.content());
  ASSERT_TRUE(content) << content.error().text();
  // The markup was passed as id=t without quotes. Finding them here shows that content()
  // serialises the live document and does not return the string it was given.
  EXPECT_NE(content->find("<textarea id=\"t\">"), std::string::npos) << *content;
  EXPECT_EQ(content->rfind("<html>", 0), 0u) << *content;
  // The trailing ", 1" makes the expression's value a plain number instead of the element that was
  // added.
  ASSERT_TRUE(run(page.backend().evaluate("document.body.appendChild(document.createElement('hr')), 1")));
  EXPECT_NE(run(page.content())->find("<hr>"), std::string::npos);

  ASSERT_TRUE(run(page.goto_url(server_.url("/b"))));
  ASSERT_TRUE(test_support::wait_until([&] { return page.url() == server_.url("/b"); }));
  // The page is already at "/b" and no navigation follows, so these waits must be satisfied by the
  // current URL.
  EXPECT_TRUE(run(page.wait_for_url(url_glob_matcher("**/b").value())));
  EXPECT_TRUE(run(page.wait_for_url(UrlMatcher{UrlMatcher::Regex{compile_js_regex("/B$", "i").value()}})));
  page.set_default_timeout(300);
  EXPECT_EQ(run(page.wait_for_url(url_glob_matcher("**/nomatch").value())).error().text(),
            "Timeout 300ms exceeded while waiting for URL matching \"**/nomatch\"");
  auto invalid = url_glob_matcher("{a,b");
  ASSERT_FALSE(invalid);
  // The opening brace becomes "(" and the comma "|", but without a closing brace the group stays
  // open, which is what makes the regex invalid. The message carries both forms.
  EXPECT_EQ(invalid.error().text().rfind("invalid argument \"url\": glob {a,b (compiled as ^(a|b$) is not a valid regex: ",
                                         0),
            0u)
      << invalid.error().text();
}

TEST_F(PageChromium, ExtraHeadersAndStorageState) {
  Page page = open_page();
  ASSERT_TRUE(run(page.set_extra_http_headers({{"X-Kestrune-Test", "yes"}})));
  ASSERT_TRUE(run(page.goto_url(server_.url("/a"))));
  auto requests = seen("/a");
  ASSERT_FALSE(requests.empty());
  // The header is set before the goto, so the page's own document request must carry it. It is
  // looked up here in lower case.
  EXPECT_EQ(requests.back().header("x-kestrune-test"), "yes");

  auto empty = run(page.storage_state());
  ASSERT_TRUE(empty) << empty.error().text();
  // The page has an origin but nothing in its localStorage yet, and such an origin is left out of
  // the list.
  EXPECT_EQ((*empty)["origins"], json::array());

  eval(page,
       "localStorage.setItem('k1', 'v1'); localStorage.setItem('k2', '2'); document.cookie = 'c=1; path=/';"
       "document.cookie = 'p=2; path=/; max-age=3600; samesite=strict'; 0");
  // The renderer hands cookies written by script to the browser's store
  // without waiting for it, so the state can lag the page for a moment.
  decltype(run(page.storage_state())) state;
  ASSERT_TRUE(test_support::wait_until([&] {
    state = run(page.storage_state());
    return state && (*state)["cookies"].size() >= 2;
  })) << (state ? state->dump() : state.error().text());
  // An origin has no trailing slash, so the last character of the root URL is cut off.
  const std::string origin = server_.url("/").substr(0, server_.url("/").size() - 1);
  ASSERT_EQ((*state)["origins"].size(), 1u);
  EXPECT_EQ((*state)["origins"][0]["origin"], origin);
  auto entries = (*state)["origins"][0]["localStorage"].get<std::vector<json>>();
  // The order of localStorage entries is not something to rely on, so they are sorted before the
  // comparison.
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(json(entries), (json{{{"name", "k1"}, {"value", "v1"}}, {{"name", "k2"}, {"value", "2"}}}));
  ASSERT_EQ((*state)["cookies"].size(), 2u);
  std::map<std::string, json> by_name;
  for (const json& c : (*state)["cookies"]) by_name[c["name"].get<std::string>()] = c;
  // A session cookie keeps the browser's own expiry, -1; one without a
  // same-site mode has no "sameSite".
  const json& session = by_name["c"];
  EXPECT_EQ(session.dump(), R"({"domain":"127.0.0.1","expires":-1.0,"httpOnly":false,"name":"c","path":"/",)"
                            R"("secure":false,"value":"1"})");
  const json& lasting = by_name["p"];
  ASSERT_TRUE(lasting["expires"].is_number()) << lasting;
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // max-age=3600 is stored as an absolute time in seconds. It was set slightly before now is read,
  // so it lies just under now + 3600, and the bounds of 3000 and 3700 leave room for a slow run.
  EXPECT_GT(lasting["expires"].get<double>(), now + 3000) << lasting;
  EXPECT_LT(lasting["expires"].get<double>(), now + 3700) << lasting;
  EXPECT_EQ(lasting["sameSite"], "Strict");
  EXPECT_EQ(lasting["value"], "2");
  EXPECT_EQ((*state).dump().rfind(R"({"cookies":)", 0), 0u);
}

TEST_F(PageChromium, ContextOptionsReachThePageAndKeepTheLiveSettings) {
  Page page = open_page();
  ASSERT_TRUE(run(page.goto_url(server_.url("/a"))));
  auto registries = browser_->registries();

  BrowserContextOptions options;
  options.emulation.user_agent = "kestrune-agent/1";
  options.emulation.locale = "de-DE";
  options.emulation.offline = true;
  auto applied = run(page.apply_context_options(options));
  ASSERT_TRUE(applied) << applied.error().text();
  // The expression reads the settings back from inside the page: navigator.onLine is false because
  // offline was applied. The size is 1280 by 720 although the options name no viewport.
  EXPECT_EQ(eval(page, "[navigator.userAgent, navigator.language, navigator.onLine, innerWidth, innerHeight]"),
            json::parse(R"(["kestrune-agent/1", "de-DE", false, 1280, 720])"));
  auto stored = load_context_options(*registries->options, "default:default");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->emulation.user_agent, "kestrune-agent/1");
  EXPECT_EQ(stored->emulation.locale, "de-DE");
  // Offline took effect on the page, yet the stored options do not keep it, unlike the user agent
  // and the locale.
  EXPECT_FALSE(stored->emulation.offline);

  // Options the browser refuses fail the call and are not kept.
  BrowserContextOptions refused;
  // This user agent is acceptable by itself. Finding the former one in the registry afterwards
  // shows that a single refused option keeps the whole set from being stored.
  refused.emulation.user_agent = "other/2";
  refused.emulation.timezone_id = "Not/AZone";
  auto failed = run(page.apply_context_options(refused));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::Backend);
  EXPECT_TRUE(failed.error().text().starts_with("backend error: timezoneId: ")) << failed.error().text();
  EXPECT_EQ(load_context_options(*registries->options, "default:default")->emulation.user_agent, "kestrune-agent/1");
}

TEST_F(PageChromium, CloseDropsThePageFromItsContext) {
  Page page = open_page();
  Page other = open_page();
  ASSERT_TRUE(run(page.close()));
  // Closing a page that is already closed succeeds as well.
  ASSERT_TRUE(run(page.close()));
  auto state = run(browser_->state()->read());
  // A reference into the state read above, so state has to stay alive for as long as pages is
  // used.
  const auto& pages = state->browsers.at("default").contexts.at("default").pages;
  EXPECT_EQ(std::count_if(pages.begin(), pages.end(), [](const AnyPage& p) { return p.is_closed(); }), 0);
  // Without this check, a close that emptied the whole list would pass the count above. The other
  // page is recognised by its target id.
  EXPECT_TRUE(std::any_of(pages.begin(), pages.end(),
                          [&](const AnyPage& p) { return p.cdp()->target_id == other.backend().cdp()->target_id; }));
}

}  // namespace
