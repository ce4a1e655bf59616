// Routes of WebKit pages against the scripted peer: the answer each decision
// gets, interception on a target the page moves to, and a failed start. The
// peer holds every request it reports until it is answered, once.
#include <gtest/gtest.h>

#include "backend/dispatch/dispatch.hpp"
#include "backend/webkit/page_state.hpp"
#include "backend/webkit/webkit_peer_harness.hpp"
#include "network/route.hpp"
#include "util/text.hpp"
#include "support/route_values.hpp"
#include "support/test_file_scope.hpp"

namespace KESTRUNE_TEST_FILE {

using namespace kestrune;
using nlohmann::json;
using test_support::bytes;
using test_support::glob;
using test_support::run;
using webkit_test::any;
using webkit_test::PeerBrowser;

// The answers the peer got for intercepted requests, by request id, once `count` arrived.
std::map<std::string, json> intercept_answers(const webkit_test::Peer& peer, std::size_t count,
                                              std::string_view target = "") {
  // The answers are found by polling the peer's log file. When ten seconds pass without enough of
  // them, whatever has arrived is returned, so the caller's comparison fails with a partial map to
  // print instead of hanging.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    // Built anew from the whole log on each round, so no entry is carried over and counted twice.
    std::map<std::string, json> out;
    for (const auto& e : peer.log()) {
      if (!e.contains("target") || !e["command"].is_object()) continue;
      const std::string method = e["command"].value("method", "");
      // The prefix takes in the continue, changed request, response and error answers alike, and
      // leaves out Network.addInterception and Network.setInterceptionEnabled, which only start
      // interception.
      if (!method.starts_with("Network.intercept")) continue;
      if (!target.empty() && e["target"] != target) continue;
      json params = e["command"]["params"];
      // The id becomes the map key and leaves the parameters, so expected values are written
      // without it. A second answer to the same id would replace the first, which makes the size a
      // count of distinct requests.
      const std::string id = params["requestId"];
      params.erase("requestId");
      out[id] = {{"method", method}, {"params", params}};
    }
    if (out.size() >= count || std::chrono::steady_clock::now() > deadline) return out;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Makes the peer report a request as intercepted. Keys in `extra` replace the defaults whole, so
// {"method", "POST"} overrides GET while the headers stay. X-Number is a JSON number on purpose of
// the check further down: the handler must see Accept alone.
void intercept(const webkit_test::Peer& peer, std::string id, std::string url, json extra = json::object()) {
  json request = {{"url", std::move(url)}, {"method", "GET"}, {"headers", {{"Accept", "*/*"}, {"X-Number", 5}}}};
  request.update(extra);
  peer.emit("target", "Network.requestIntercepted", {{"requestId", std::move(id)}, {"request", std::move(request)}});
}

TEST(WebKitRoutes, EachDecisionGetsItsAnswer) {
  PeerBrowser b;
  auto page = any(b.new_page());
  // The handler holds both through shared pointers, so each copy of it keeps them alive, and the
  // mutex covers the vector between the handler's writes and the test's final read.
  auto seen = std::make_shared<std::vector<Route::Request>>();
  auto seen_mutex = std::make_shared<std::mutex>();
  RouteHandler once = [](Route route) { route.fulfill({.status = 201, .body = bytes("first")}); };
  RouteHandler decide = [seen, seen_mutex](Route route) {
    {
      // The inner block releases the lock before a decision is made, so no answer is sent while it
      // is held.
      std::lock_guard lk(*seen_mutex);
      seen->push_back(route.request());
    }
    const std::string path = route.request().url.substr(std::string("http://r.test/").size());
    if (path == "abort") route.abort("blockedbyclient");
    if (path == "missing") route.fulfill({.status = 404, .headers = {{"Content-Type", "text/html"}, {"X", "1"}}, .body = bytes("<p>")});
    // The content type is given twice. The separate field must win over the header, and its value
    // must also replace "a/b" under the header's own lower-case name.
    if (path == "teapot") route.fulfill({.status = 418, .headers = {{"content-type", "a/b"}}, .content_type = "application/json"});
    if (path == "method") route.continue_request({.method = "PUT"});
    if (path == "rewrite")
      route.continue_request({.url = "http://s.test/", .headers = HeaderList{{"A", "1"}, {"A", "2"}}, .post_data = bytes("xy")});
    if (path == "once") route.continue_request();
    // "dropped": no decision at all.
  };
  ASSERT_TRUE(run(page.enable_interception(glob("http://r.test/once"), once, 1)));
  ASSERT_TRUE(run(page.enable_interception(glob("http://r.test/*"), decide, std::nullopt)));
  // Two routes share one start: the second enable_interception sends nothing more to the browser.
  EXPECT_EQ(b.peer.sent("Network.setInterceptionEnabled").size(), 1u);
  // The browser is asked to stop every URL and the globs are matched on this side. That is why
  // R-other, which no route matches, still needs an answer to go on.
  EXPECT_EQ(b.peer.sent("Network.addInterception"), (std::vector<json>{{{"url", ".*"}, {"stage", "request"}, {"isRegex", true}}}));

  intercept(b.peer, "R-once-1", "http://r.test/once");
  intercept(b.peer, "R-once-2", "http://r.test/once");
  intercept(b.peer, "R-abort", "http://r.test/abort");
  intercept(b.peer, "R-missing", "http://r.test/missing");
  intercept(b.peer, "R-teapot", "http://r.test/teapot");
  intercept(b.peer, "R-method", "http://r.test/method");
  // Post data travels as base64 in both directions: "a=1" goes in as "YT0x" and the handler reads
  // "a=1" again.
  intercept(b.peer, "R-rewrite", "http://r.test/rewrite", {{"method", "POST"}, {"postData", text::base64_encode("a=1")}});
  intercept(b.peer, "R-dropped", "http://r.test/dropped");
  intercept(b.peer, "R-other", "http://other.test/");
  intercept(b.peer, "", "http://r.test/abort");  // no id: nothing can be answered
  const json go_on = {{"method", "Network.interceptContinue"}, {"params", {{"stage", "request"}}}};
  // A changed request carries only the fields the handler set, so R-method has no url or headers.
  // Of the two "A" headers in R-rewrite the last one, "2", remains, since a JSON object holds one
  // value per name. The MIME type comes from the content type field, then the header, then
  // text/plain.
  const std::map<std::string, json> expected = {
      {"R-once-1",
       {{"method", "Network.interceptRequestWithResponse"},
        {"params", {{"content", text::base64_encode("first")}, {"base64Encoded", true}, {"mimeType", "text/plain"},
                    {"status", 201}, {"statusText", "Created"}, {"headers", json::object()}}}}},
      {"R-once-2", go_on},
      {"R-abort", {{"method", "Network.interceptRequestWithError"}, {"params", {{"errorType", "Cancellation"}}}}},
      {"R-missing",
       {{"method", "Network.interceptRequestWithResponse"},
        {"params", {{"content", text::base64_encode("<p>")}, {"base64Encoded", true}, {"mimeType", "text/html"},
                    {"status", 404}, {"statusText", "Not Found"}, {"headers", {{"Content-Type", "text/html"}, {"X", "1"}}}}}}},
      {"R-teapot",
       {{"method", "Network.interceptRequestWithResponse"},
        {"params", {{"content", ""}, {"base64Encoded", true}, {"mimeType", "application/json"}, {"status", 418},
                    {"statusText", "OK"}, {"headers", {{"content-type", "application/json"}}}}}}},
      {"R-method", {{"method", "Network.interceptWithRequest"}, {"params", {{"method", "PUT"}}}}},
      {"R-rewrite",
       {{"method", "Network.interceptWithRequest"},
        {"params", {{"url", "http://s.test/"}, {"headers", {{"A", "2"}}}, {"postData", text::base64_encode("xy")}}}}},
      {"R-dropped", go_on},
      {"R-other", go_on},
  };
  EXPECT_EQ(intercept_answers(b.peer, expected.size()), expected);

  // What the handler saw of a request: text headers only, the post data decoded.
  std::lock_guard lk(*seen_mutex);
  // Looked up by id, so the check does not depend on the order in which the handler ran.
  auto rewrite = std::find_if(seen->begin(), seen->end(), [](const auto& r) { return r.request_id == "R-rewrite"; });
  ASSERT_NE(rewrite, seen->end());
  EXPECT_EQ(rewrite->method, "POST");
  EXPECT_EQ(rewrite->post_data, "a=1");
  // The reported request names no resource type, and "Other" stands in for it.
  EXPECT_EQ(rewrite->resource_type, "Other");
  EXPECT_EQ(rewrite->headers, (std::map<std::string, std::string>{{"Accept", "*/*"}}));
}

// A failed start leaves interception off, so the next route tries again; the
// target of a cross-process navigation intercepts before it runs.
TEST(WebKitRoutes, ARetriedStartAndATargetCommit) {
  PeerBrowser b;
  auto wk = b.new_page();
  auto page = any(wk);
  RouteHandler fulfil = [](Route route) { route.fulfill({.status = 200, .body = bytes("ok")}); };
  b.peer.fail("Network.addInterception");
  auto refused = run(page.enable_interception(glob("http://r.test/*"), fulfil, std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "backend error: webkit: protocol error: Network.addInterception failed");
  b.peer.control({{"op", "heal"}, {"method", "Network.addInterception"}});
  ASSERT_TRUE(run(page.enable_interception(glob("http://r.test/*"), fulfil, std::nullopt)));
  // One refused start and one that worked; a page that took the refused start as done would have
  // sent just the first.
  EXPECT_EQ(b.peer.sent("Network.addInterception").size(), 2u);

  ASSERT_TRUE(run(page.goto_url("http://crossprocess.peer.test/", std::nullopt, WaitUntil::Load, 10000)));
  const auto starts = b.peer.commands("Network.addInterception");
  ASSERT_EQ(starts.size(), 3u);
  // The third start is the one for the new target. `wk` was taken before the navigation, yet its
  // target_id() must follow the page there.
  EXPECT_EQ(starts[2]["target"], wk.target_id());
  intercept(b.peer, "R-after", "http://r.test/x");
  auto answers = intercept_answers(b.peer, 1, wk.target_id());
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers["R-after"]["method"], "Network.interceptRequestWithResponse");

  // Removing the routes leaves interception on: requests simply go on.
  run(page.remove_all_routes());
  intercept(b.peer, "R-free", "http://r.test/x");
  // R-after is still in the log for this target, so the wait is for two answers; waiting for one
  // would return before R-free was answered.
  EXPECT_EQ(intercept_answers(b.peer, 2, wk.target_id())["R-free"]["method"], "Network.interceptContinue");
}

}  // namespace KESTRUNE_TEST_FILE
