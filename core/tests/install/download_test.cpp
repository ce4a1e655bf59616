// Archive downloads with retries and the rule every installer request follows,
// against loopback servers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "install/installer.hpp"
#include "install/install_support.hpp"
#include "support/loopback_server.hpp"
#include "support/run_task.hpp"
#include "support/scratch_dir.hpp"
#include "support/test_file_scope.hpp"

namespace KESTRUNE_TEST_FILE {

using namespace kestrune::install;
using install_support::RawServer;
using test_support::HttpRequest;
using test_support::HttpResponse;
using test_support::LoopbackServer;
namespace fs = std::filesystem;
namespace ts = test_support;

// Template for the text reported once the retries run out. The first {} takes the number of
// attempts and the second the last attempt's own text, giving "download failed after 5 attempts:
// attempt 5/5: ...".
constexpr const char* kFinal = "download failed after {} attempts: {}";

// gtest builds a new fixture for each test, so no test sees another's files. dest is computed from
// scratch, so scratch has to stay declared first.
struct Download : ::testing::Test {
  ts::ScratchDir scratch;
  fs::path dest = scratch.dir() / "archive.zip";

  // Runs the retrying download to its result with the fixture's dest and kFinal. Tests that need
  // another destination or a single attempt call the installer functions directly.
  kestrune::Result<void> download(const BrowserInstaller& installer, const std::string& url) {
    return ts::run(download_with_retries(installer, url, dest, kFinal));
  }
};

TEST_F(Download, RetriesUntilAnAttemptSucceedsAndKeepsOnlyThatBody) {
  LoopbackServer server;
  std::atomic<int> calls{0};
  // The hook numbers the requests from 1. Requests 1 to 4 get statuses 501 to 504, each with its
  // own body, and the fifth gets 200. The counter is atomic so the hook may run on another thread
  // than the test body.
  server.set_hook([&](const HttpRequest&) -> std::optional<HttpResponse> {
    int n = ++calls;
    if (n < 5) return HttpResponse{500 + n, {}, "failure " + std::to_string(n)};
    return HttpResponse{200, {}, "the fifth body"};
  });
  auto installer = install_support::installer_for(scratch.dir(), server.origin());
  ASSERT_TRUE(download(installer, server.url("/a.zip")));
  EXPECT_EQ(calls.load(), 5);
  // Exact equality also catches a failed attempt's body left in front of or behind the good one.
  EXPECT_EQ(install_support::read_file(dest), "the fifth body");
}

TEST_F(Download, FiveFailuresEndWithTheLastAttemptsText) {
  LoopbackServer server;
  auto installer = install_support::installer_for(scratch.dir(), server.origin());
  std::string url = server.url("/missing.zip");
  // Nothing is routed on this server, so each attempt is answered with 404.
  auto r = download(installer, url);
  ASSERT_FALSE(r);
  // The text nests from the outside in: error kind, final text with the attempt count, attempt
  // number, then that attempt's own error with the URL. The texts of attempts 1 to 4 do not
  // appear.
  EXPECT_EQ(r.error().text(),
            "backend error: download failed after 5 attempts: attempt 5/5: backend error: HTTP 404 Not Found: " + url);
  // A 404 is retried just like the 5xx answers in the test above.
  EXPECT_EQ(server.requests().size(), 5u);
  EXPECT_FALSE(fs::exists(dest));  // a non-2xx answer creates no file
}

TEST_F(Download, StatusRangeAndOddStatuses) {
  struct Case {
    int status;
    std::optional<std::string> error;  // attempt text after "attempt 5/5: "
  };
  // 299 and 300 sit on either side of the upper end of the success range. The 300 and 304 answers
  // carry no Location header, and they are reported as plain status errors.
  const Case cases[] = {
      {299, std::nullopt},
      {300, "backend error: HTTP 300 Multiple Choices: "},
      {304, "backend error: HTTP 304 Not Modified: "},
  };
  for (const auto& c : cases) {
    LoopbackServer server;
    server.set_hook([&](const HttpRequest&) { return std::optional(HttpResponse{c.status, {}, ""}); });
    auto installer = install_support::installer_for(scratch.dir(), server.origin());
    auto r = download(installer, server.url("/x"));
    if (!c.error) {
      EXPECT_TRUE(r) << c.status;
      continue;
    }
    ASSERT_FALSE(r) << c.status;
    EXPECT_NE(r.error().text().find("attempt 5/5: " + *c.error + server.url("/x")), std::string::npos)
        << r.error().text();
  }
  // A raw server can send a status line of its own choosing. The reason "Odd" does not reach the
  // error text, which shows that the words after the code are not taken from the answer.
  RawServer odd([](int fd) { RawServer::send_all(fd, "HTTP/1.1 599 Odd\r\nContent-Length: 0\r\n\r\n"); });
  // The download is given a full URL, so the origin set here plays no part in it.
  auto installer = install_support::installer_for(scratch.dir(), "http://127.0.0.1:1");
  auto r = download(installer, odd.url("/x"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().ends_with("attempt 5/5: backend error: HTTP 599 <unknown status code>: " + odd.url("/x")))
      << r.error().text();
}

TEST_F(Download, ABodyCutShortOrStalledFailsAsADownloadErrorAndLeavesNoFile) {
  // The head promises 1000 body bytes and only 500 follow, so the client can tell that the body is
  // incomplete.
  const std::string half = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(500, 'x');
  // Cut: a length promised, half of it sent, the connection closed.
  RawServer cut([&](int fd) { RawServer::send_all(fd, half); });
  auto installer = install_support::installer_for(scratch.dir(), "http://127.0.0.1:1");
  auto r = download(installer, cut.url("/a.zip"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("attempt 5/5: backend error: download error: "), std::string::npos)
      << r.error().text();
  // One connection per attempt, because the server shuts each one down when its script returns.
  EXPECT_EQ(cut.connections(), 5);
  EXPECT_FALSE(fs::exists(dest));

  // Stalled: half sent, then nothing until the client gives up. One attempt: the
  // client measures its speed over the last few seconds, so each takes a while.
  RawServer stalled([&](int fd) {
    RawServer::send_all(fd, half);
    // Keeps the connection open. Returning here would make the server shut the socket down, and
    // the client would see the cut case again.
    RawServer::wait_for_close(fd);
  });
  auto started = std::chrono::steady_clock::now();
  // Calls the single download beneath the retries, so the error has no "attempt 5/5" part. The
  // 1000 ms in the expected text is the stall_timeout set by installer_for.
  auto once = ts::run(download_file(installer, stalled.url("/a.zip"), dest));
  ASSERT_FALSE(once);
  EXPECT_TRUE(once.error().text().starts_with("backend error: download error: no data received for 1000 ms"))
      << once.error().text();
  // A loose bound that catches a client that hangs, not a measure of the stall limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

TEST_F(Download, AnUnwritableDestinationIsAnIoErrorEveryAttempt) {
  LoopbackServer server;
  server.route("/a.zip", HttpResponse{200, {}, "data"});
  auto installer = install_support::installer_for(scratch.dir(), server.origin());
  // The parent folder does not exist, so the file cannot be created although the server answers
  // 200. The local failure is still retried, with a new request each time.
  auto r = ts::run(download_with_retries(installer, server.url("/a.zip"), scratch.dir() / "no-such-folder" / "a.zip", kFinal));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("attempt 5/5: io error: No such file or directory"), std::string::npos)
      << r.error().text();
  EXPECT_EQ(server.requests().size(), 5u);
}

TEST_F(Download, RequestsThatBreakTheUrlRuleAreNeverSent) {
  LoopbackServer plain;
  plain.route("/a.zip", HttpResponse{200, {}, "data"});
  LoopbackServer tls(LoopbackServer::Options{.tls = true});
  // An https answer that redirects down to plain http, even on loopback.
  tls.set_hook([&](const HttpRequest&) {
    return std::optional(HttpResponse{302, {{"Location", plain.url("/a.zip")}}, ""});
  });
  auto installer = install_support::installer_for(scratch.dir(), plain.origin());
  // Makes the client accept the test server's certificate. Without it the handshake would fail
  // before the redirect could be judged.
  installer.ca_file = tls.certificate();

  // "localhost" is a name, not a loopback address.
  std::string by_name = "http://localhost:" + std::to_string(plain.port()) + "/a.zip";
  auto r = download(installer, by_name);
  ASSERT_FALSE(r);
  // A refused address counts as a failed attempt and goes through all five, like a network error.
  EXPECT_NE(r.error().text().find("attempt 5/5: backend error: request failed: refused http://localhost:"),
            std::string::npos)
      << r.error().text();

  auto down = download(installer, tls.url("/a.zip"));
  ASSERT_FALSE(down);
  EXPECT_NE(down.error().text().find("request failed: refused redirect from https to " + plain.url("/a.zip")),
            std::string::npos)
      << down.error().text();
  EXPECT_EQ(tls.requests().size(), 5u);
  // Covers both cases above: neither the localhost name nor the redirect target was ever
  // contacted, so the refusal comes before the request is sent.
  EXPECT_TRUE(plain.requests().empty());

  // The same https server, answering with the file, is trusted through the test root.
  tls.set_hook([](const HttpRequest&) { return std::optional(HttpResponse{200, {}, "over tls"}); });
  ASSERT_TRUE(download(installer, tls.url("/a.zip")));
  EXPECT_EQ(install_support::read_file(dest), "over tls");
}

TEST(InstallUrlRule, AllowsHttpsAndLiteralLoopbackHttpOnly) {
  struct Case {
    // The address that redirected to url, or null for a first request.
    const char* from;
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {nullptr, "https://example.com/a.zip", true},
      {nullptr, "HTTPS://example.com/a.zip", true},
      {nullptr, "http://127.0.0.1:8080/a.zip", true},
      {nullptr, "http://127.3.4.5/a.zip", true},
      {nullptr, "http://[::1]:9/a.zip", true},
      {nullptr, "http://localhost/a.zip", false},
      {nullptr, "http://10.0.0.1/a.zip", false},
      {nullptr, "http://example.com/a.zip", false},
      {nullptr, "http://127.1/a.zip", true},  // the URL parser writes it 127.0.0.1
      {nullptr, "ftp://127.0.0.1/a.zip", false},
      {nullptr, "file:///etc/passwd", false},
      {"https://example.com/", "http://127.0.0.1/a.zip", false},
      {"http://127.0.0.1/", "https://example.com/a.zip", true},
      {"http://127.0.0.1/", "http://127.0.0.1:81/a.zip", true},
  };
  for (const auto& c : cases) {
    // The rule sees the parsed URL, so "HTTPS" in capitals and the short address 127.1 are judged
    // in their normalized form.
    auto url = kestrune::http::ParsedUrl::parse(c.url);
    ASSERT_TRUE(url) << c.url;
    std::optional<kestrune::http::ParsedUrl> from;
    if (c.from) from = *kestrune::http::ParsedUrl::parse(c.from);
    // The function returns a reason when it refuses, so an empty result means allowed.
    EXPECT_EQ(!install_url_refusal(from ? &*from : nullptr, *url).has_value(), c.allowed) << c.url;
  }
}

TEST(InstallVersionText, NamesFilesOnlyWhenPlain) {
  for (const char* ok : {"131.0.6778.85", "135.0b1", "a_b+c-d", "1"})
    EXPECT_TRUE(check_version_text(ok)) << ok;
  // Covers the empty text, the two dot names, path separators, a space, a trailing newline and a
  // letter outside ASCII.
  for (const char* bad : {"", ".", "..", "../../x", "1/2", "1 2", "x\n", "é"}) {
    auto r = check_version_text(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().text().starts_with("backend error: invalid browser version: \"")) << r.error().text();
  }
  // The length limit is 64 characters: 65 are refused and exactly 64 pass.
  EXPECT_FALSE(check_version_text(std::string(65, '1')));
  EXPECT_TRUE(check_version_text(std::string(64, '1')));
}

}  // namespace KESTRUNE_TEST_FILE
