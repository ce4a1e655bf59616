// HAR replay: the entries read from a hand-written file, the decision each
// request gets, the faults that refuse a file, and replay on a live page.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "backend/dispatch/dispatch.hpp"
#include "network/har.hpp"
#include "support/chromium.hpp"
#include "support/live_page.hpp"
#include "support/loopback_server.hpp"
#include "support/scratch_dir.hpp"
#include "support/test_file_scope.hpp"
#include "util/text.hpp"

namespace KESTRUNE_TEST_FILE {

using namespace kestrune;
using nlohmann::json;
using test_support::run;

const std::string kFixture = std::string(KESTRUNE_TEST_DIR) + "/fixtures/har_replay.har";

// A decision as data: "continue", "abort <code>" or the fulfilled response.
json decision_of(const RouteHandler& handler, std::string method, std::string url) {
  auto [route, decision] = Route::create(Route::Request{"r1", std::move(url), std::move(method), {}, std::nullopt, "fetch"});
  handler(route);
  auto action = decision.blocking_recv();
  if (!action) return "undecided";
  if (auto* c = std::get_if<RouteAction::Continue>(&action->value)) {
    bool unchanged = !c->url && !c->method && !c->headers && !c->post_data;
    return unchanged ? "continue" : "continue with overrides";
  }
  if (auto* a = std::get_if<RouteAction::Abort>(&action->value)) return "abort " + a->error_code;
  const auto& f = std::get<RouteAction::Fulfill>(action->value);
  json headers = json::array();
  for (const auto& [name, value] : f.headers) headers.push_back({name, value});
  return json{{"status", f.status},
              {"headers", headers},
              {"type", f.content_type ? json(*f.content_type) : json(nullptr)},
              {"body", std::string(f.body.begin(), f.body.end())}};
}

json fulfilled(int status, std::string body, json type = "text/plain", json headers = json::array()) {
  return json{{"status", status}, {"headers", std::move(headers)}, {"type", std::move(type)}, {"body", std::move(body)}};
}

TEST(Har, RequestsGetTheFirstEntryOfTheirMethodAndUrlThenOfTheirUrl) {
  auto fallback = read_har(kFixture, HarNotFound::Fallback);
  ASSERT_TRUE(fallback) << fallback.error().text();
  auto abort = read_har(kFixture, HarNotFound::Abort);
  ASSERT_TRUE(abort) << abort.error().text();
  struct Case {
    const char* method;
    const char* url;
    json expected;
  };
  const Case cases[] = {
      {"GET", "http://har.test/same", fulfilled(200, "get same")},
      {"POST", "http://har.test/same", fulfilled(201, "post same")},
      {"pOsT", "http://har.test/same", fulfilled(201, "post same")},
      {"GET", "http://har.test/posted-only", fulfilled(200, "from the POST entry")},
      {"GET", "http://har.test/twice", fulfilled(200, "first")},
      {"GET", "http://har.test/headers",
       fulfilled(200, "h", "text/plain", json::parse(R"([["X-Second","2"],["x-first","1"],["X-Second","again"]])"))},
      {"GET", "http://har.test/base64", fulfilled(200, "hello", nullptr)},
      {"GET", "http://har.test/not-base64", fulfilled(200, "not base64!")},
      {"GET", "http://har.test/no-content", fulfilled(204, "", nullptr)},
      {"GET", "http://har.test/status-zero", fulfilled(0, "never")},
      // A member naming a file is never followed.
      {"GET", "http://har.test/file", fulfilled(200, "")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decision_of(*fallback, c.method, c.url), c.expected) << c.method << " " << c.url;
  }
  // URLs compare exactly.
  for (const char* url : {"http://har.test/Same", "http://har.test/same?", "http://har.test/same/", "http://har.test"}) {
    EXPECT_EQ(decision_of(*fallback, "GET", url), "continue") << url;
    EXPECT_EQ(decision_of(*abort, "GET", url), "abort failed") << url;
  }
}

TEST(Har, FilesThatAreRefused) {
  const std::string entry_head = R"({"log":{"entries":[{"request":{"method":"GET","url":"u"},"response":)";
  struct Case {
    std::string text;
    const char* fault;  // the start of the fault's text
  };
  const Case cases[] = {
      {R"({"log":{"version":"1.2"}})", "missing field `entries`"},
      {entry_head + R"({"status":200.5}}]}})", "invalid type: floating point `200.5`, expected i32"},
      {entry_head + R"({"status":3000000000}}]}})", "invalid value: integer `3000000000`, expected i32"},
      {entry_head + R"({"status":200,"status":201}}]}})", "duplicate field `status` at line 1"},
      {R"({"log":{"entries":[{"request":{"method":"GET"},"response":{"status":200}}]}})", "missing field `url`"},
      {entry_head + R"({"status":200,"headers":[{"name":"a"}]}}]}})", "missing field `value`"},
      {entry_head + R"({"status":200,"content":{"text":7}}}]}})", "invalid type: integer `7`, expected a string"},
      {R"({"log":{"entries":{}}})", "invalid type: map, expected a sequence"},
      {R"({"log":{"entries":[)" + std::string(10000, '['), "recursion limit exceeded at line 1"},
      {R"({"log":{"entries":[)" + std::string(1000000, '[') + std::string(1000000, ']') + "]}}",
       "recursion limit exceeded at line 1"},
      {"[]", "invalid type: sequence, expected struct HarFile"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_har(c.text);
    ASSERT_FALSE(parsed) << c.fault;
    EXPECT_TRUE(parsed.error().text().starts_with(c.fault)) << parsed.error().text();
  }

  test_support::ScratchDir scratch;
  const std::string missing = (scratch.dir() / "missing.har").native();
  EXPECT_EQ(read_har(missing, HarNotFound::Abort).error().text(),
            CoreError::backend("read HAR " + missing + ": " + text::os_error_text(ENOENT)).text());
  const std::string invalid = (scratch.dir() / "invalid.har").native();
  std::ofstream(invalid) << cases[0].text;
  EXPECT_EQ(read_har(invalid, HarNotFound::Abort).error().text(),
            CoreError::backend("parse HAR " + invalid + ": missing field `entries`").text());
  // One byte over the limit, without writing a gigabyte: a sparse file.
  const std::string large = (scratch.dir() / "large.har").native();
  const int fd = ::open(large.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kMaxHarFileBytes + 1)), 0);
  ::close(fd);
  EXPECT_EQ(read_har(large, HarNotFound::Abort).error().text(),
            CoreError::backend("read HAR " + large + ": file too large").text());
}

TEST(Har, ReplayOnALivePage) {
  KESTRUNE_REQUIRE_CHROMIUM();
  test_support::LoopbackServer server;
  server.route("/fallback", test_support::HttpResponse::text("from the server", "text/plain"));
  test_support::LivePage live;
  const AnyPage& page = live.any_page();
  auto abort = read_har(kFixture, HarNotFound::Abort);
  auto fallback = read_har(kFixture, HarNotFound::Fallback);
  ASSERT_TRUE(abort && fallback);
  ASSERT_TRUE(run(page.enable_interception(url_glob_matcher("http://har.test/gone/**").value(), *abort, std::nullopt)));
  ASSERT_TRUE(run(page.enable_interception(UrlMatcher{UrlMatcher::Any{}}, *fallback, std::nullopt)));

  live.go("http://har.test/");
  EXPECT_EQ(live.eval("document.querySelector('p').textContent"), "replayed");
  const std::string fetch_text =
      "(async (u, init) => { try { const r = await fetch(u, init); return r.status + ' ' + await r.text(); }"
      " catch (e) { return e.name; } })";
  struct Case {
    const char* call;
    const char* outcome;
  };
  const Case cases[] = {
      {"('/same')", "200 get same"},
      {"('/same', {method: 'POST', body: 'x'})", "201 post same"},
      {"('/posted-only')", "200 from the POST entry"},
      {"('/twice')", "200 first"},
      // Sent with content-encoding or ":status", the answer would fail.
      {"('/headers')", "200 h"},
      {"('/not-base64')", "200 not base64!"},
      {"('/status-zero')", "TypeError"},
      {"('/gone/away')", "TypeError"},
  };
  for (const auto& c : cases) EXPECT_EQ(live.eval(fetch_text + c.call), c.outcome) << c.call;
  EXPECT_EQ(live.eval("fetch('/headers').then(r => [r.headers.get('x-first'), r.headers.get('x-second'),"
                      " r.headers.get('content-encoding')])"),
            json::parse(R"(["1", "2, again", null])"));
  // Not recorded: the request goes on to the network.
  live.go(server.url("/fallback"));
  EXPECT_EQ(live.eval("document.body.textContent"), "from the server");
  bool reached = false;
  for (const auto& r : server.requests()) reached = reached || r.path() == "/fallback";
  EXPECT_TRUE(reached);
}

}  // namespace KESTRUNE_TEST_FILE
