// Checks of the test harness itself: the loopback server, the fake peer and the
// chromium helper must behave as the other tests rely on.
#include <curl/curl.h>
#include <poll.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "support/chromium.hpp"
#include "support/fake_peer.hpp"
#include "support/loopback_server.hpp"
#include "support/proc_util.hpp"
#include "support/test_file_scope.hpp"

namespace KESTRUNE_TEST_FILE {

using namespace test_support;
using nlohmann::json;
using namespace std::string_literals;

namespace {

// An HTTP status such as 410 is no error here: error is set only when the transfer itself fails.
// status stays 0 when no response came.
struct Fetched {
  long status = 0;
  std::string body;
  std::string error;
};

// A blocking GET. A non-empty ca names the certificate file to trust; without it curl uses its
// default trust store, which the TLS test relies on to see a refusal.
Fetched fetch(const std::string& url, const std::string& ca = {}) {
  Fetched f;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // The asterisk turns proxies off for all hosts, so proxy variables in the environment cannot
  // divert loopback requests.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 20L);
  if (!ca.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
  // The plus turns the lambda into a plain function pointer, which the variadic curl_easy_setopt
  // needs. Returning n reports all bytes as taken; another count would abort the transfer.
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t, size_t n, void* out) {
    static_cast<std::string*>(out)->append(p, n);
    return n;
  });
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &f.body);
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) f.error = curl_easy_strerror(rc);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &f.status);
  curl_easy_cleanup(c);
  return f;
}

// Writes raw bytes to a descriptor.
void put(int fd, std::string_view bytes) { ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), (ssize_t)bytes.size()); }

// The next NUL-framed message from a fake peer.
std::string next_message(int fd, std::string& pending) {
  // The buffer is searched before the descriptor is read, as one read can bring several messages.
  // With "A\0B\0" in pending, this call returns "A" and leaves "B\0" for the next, so callers must
  // pass the same pending each time.
  for (;;) {
    auto nul = pending.find('\0');
    if (nul != std::string::npos) {
      std::string m = pending.substr(0, nul);
      // Drops the NUL as well. A NUL at the very start therefore gives an empty message, not a
      // wait.
      pending.erase(0, nul + 1);
      return m;
    }
    pollfd p{fd, POLLIN, 0};
    // Time-outs and ends come back as marker strings, so a failed comparison shows what happened.
    // The limit of 20 seconds holds for each wait, not for the whole message.
    if (::poll(&p, 1, 20000) != 1) return "<time-out>";
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return "<eof>";
    pending.append(buf, static_cast<size_t>(n));
  }
}

// Sets (or, with nothing, removes) an environment variable for a scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    // Copied into a string, because the pointer from getenv may become invalid once the variable
    // is changed.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    // A variable that was unset is removed again, not left as an empty string.
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive the scope; the callers pass literals.
  const char* name_;
  std::optional<std::string> old_;
};

// A function of its own, so that a return inside the macro leaves only this function and the
// calling test can go on to inspect the result.
void require_chromium_here() { KESTRUNE_REQUIRE_CHROMIUM(); }

}  // namespace

TEST(Harness, LoopbackServerRoutesAndHook) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    // A new server for each pass, so the count of requests below starts from zero.
    LoopbackServer server({.tls = tls});
    server.route("/page", HttpResponse::text("<p>hi</p>"));
    server.route("/gone", {410, {{"X-Why", "test"}}, "gone"});
    server.set_hook([](const HttpRequest& r) -> std::optional<HttpResponse> {
      // path() leaves the query out and target keeps it: "/echo?x=1" matches here and is echoed
      // whole. Returning nullopt leaves the request to the routes or to the 404.
      if (r.path() == "/echo") return HttpResponse::text(r.method + " " + r.target);
      return std::nullopt;
    });
    std::string ca = server.certificate().string();
    auto a = fetch(server.url("/page"), ca);
    EXPECT_EQ(a.error, "");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "<p>hi</p>");
    EXPECT_EQ(fetch(server.url("/gone"), ca).status, 410);
    EXPECT_EQ(fetch(server.url("/echo?x=1"), ca).body, "GET /echo?x=1");
    EXPECT_EQ(fetch(server.url("/missing"), ca).status, 404);
    auto seen = server.requests();
    // Must come before the untrusted fetch below, which is not among the four. The order is that
    // of the fetches, so index 2 is the echo.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[2].path(), "/echo");
    if (tls) {
      EXPECT_NE(fetch(server.url("/page")).error, "");  // untrusted without the certificate
    }
  }
}

TEST(Harness, WebSocketPeer) {
  namespace beast = boost::beast;
  LoopbackServer server;
  // Each message is answered by a binary and then a text frame, and the client below reads them in
  // that order. The loop ends when read() yields nothing or on "drop".
  server.set_ws_handler([](WsPeer& peer) {
    while (auto m = peer.read()) {
      if (m->data == "drop") return peer.drop();
      peer.send_binary("bin");
      peer.send_text("echo:" + peer.request().target + ":" + m->data);
    }
  });
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::resolver resolver(ioc);
  beast::websocket::stream<boost::asio::ip::tcp::socket> ws(ioc);
  boost::asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", std::to_string(server.port())));
  ws.handshake("127.0.0.1", "/devtools/browser/x");
  ws.write(boost::asio::buffer(std::string("hello")));
  beast::flat_buffer buf;
  ws.read(buf);
  EXPECT_TRUE(ws.got_binary());
  // Beast appends to the buffer, so without this the next read would give "bin" followed by the
  // echo.
  buf.clear();
  ws.read(buf);
  EXPECT_EQ(beast::buffers_to_string(buf.data()), "echo:/devtools/browser/x:hello");
  ws.write(boost::asio::buffer(std::string("drop")));
  beast::error_code ec;
  // The overload with an error code reports the dropped connection instead of throwing.
  ws.read(buf, ec);
  EXPECT_TRUE(ec);
}

TEST(Harness, FakePeerReplaysScript) {
  // The steps run in order, and $id stands for the id of the message received last. The s suffix
  // keeps the NULs inside the literals; a plain C string would end at the first one.
  json script = json::array({
      {{"expect", "Browser.getVersion"}},
      {{"write", "{\"id\":$id,"}},  // a reply in two writes
      {{"sleep_ms", 20}},
      {{"write", "\"result\":{}}\0"s}},
      {{"write", "{\"method\":\"A\"}\0{\"method\":\"B\"}\0\0"s}},  // two and an empty one
      {{"read", true}},
      {{"reply", {{"ok", true}}}},
      {{"exit", 7}},
  });
  auto peer = start_fake_peer(script);
  ASSERT_TRUE(peer) << peer.error().text();
  int fd = peer->fd.get();
  put(fd, "{\"id\":5,\"method\":\"Browser.getVersion\",\"params\":{}}\0"s);
  std::string pending;
  EXPECT_EQ(next_message(fd, pending), R"({"id":5,"result":{}})");
  EXPECT_EQ(next_message(fd, pending), R"({"method":"A"})");
  EXPECT_EQ(next_message(fd, pending), R"({"method":"B"})");
  // The second of the two NULs after B frames an empty message.
  EXPECT_EQ(next_message(fd, pending), "");
  put(fd, "{\"id\":6,\"method\":\"X\"}\0"s);
  // The reply carries id 6, from the message just read, not the earlier 5.
  EXPECT_EQ(next_message(fd, pending), R"({"id":6,"result":{"ok":true}})");
  EXPECT_EQ(next_message(fd, pending), "<eof>");
  EXPECT_EQ(peer->child.wait()->code, 7);
}

TEST(Harness, ChromiumOnDebuggingPort) {
  KESTRUNE_REQUIRE_CHROMIUM();
  // Copied out of the browser object, because both are checked after the block has destroyed it.
  std::filesystem::path profile;
  pid_t pid;
  {
    auto browser = Chromium::launch({.debugging = Chromium::Debugging::Port});
    ASSERT_TRUE(browser) << browser.error().text();
    profile = (*browser)->profile();
    pid = (*browser)->pid();
    EXPECT_TRUE((*browser)->ws_url().starts_with("ws://127.0.0.1:"));
    auto version = fetch("http://127.0.0.1:" + std::to_string((*browser)->port()) + "/json/version");
    EXPECT_NE(version.body.find("\"Browser\": \"Chrome/"), std::string::npos) << version.body;
  }
  EXPECT_FALSE(std::filesystem::exists(profile));
  // Processes can take a moment to vanish, so this is polled, while the profile folder must
  // already be gone.
  EXPECT_TRUE(wait_until([&] { return session_members(pid).empty(); }));
}

TEST(Harness, MissingChromiumIsSkippedOutsideCiAndFailsInIt) {
  using Type = ::testing::TestPartResult::Type;
  const std::string missing = "/nonexistent/kestrune-chromium";
  struct Case {
    const char* name;
    std::optional<std::string> ci;
    std::string path;
    std::optional<Type> outcome;  // nothing: the test goes on
  };
  // CI set to "false" or "0" counts as not set. The folder case shows that a path which exists is
  // not enough: it has to be an executable file.
  for (const Case& c : {Case{"missing, no CI", std::nullopt, missing, Type::kSkip},
                        Case{"missing, CI=false", "false", missing, Type::kSkip},
                        Case{"missing, CI=0", "0", missing, Type::kSkip},
                        Case{"missing, CI=true", "true", missing, Type::kFatalFailure},
                        Case{"missing, CI=1", "1", missing, Type::kFatalFailure},
                        Case{"a folder, CI=true", "true", "/tmp", Type::kFatalFailure},
                        Case{"present, CI=true", "true", "/bin/sh", std::nullopt}}) {
    SCOPED_TRACE(c.name);
    // Both variables are restored at the end of each round, also when it leaves through continue.
    ScopedEnv ci("CI", c.ci);
    ScopedEnv path("CHROMIUM_PATH", c.path);
    ::testing::TestPartResultArray results;
    {
      ::testing::ScopedFakeTestPartResultReporter reporter(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
      // The reporter catches the skip or failure only within this block. The checks must stay
      // outside it, or their own failures would land in results and not in this test.
      require_chromium_here();
    }
    if (!c.outcome) {
      EXPECT_EQ(results.size(), 0);
      EXPECT_EQ(chromium_executable(), c.path);
      continue;
    }
    // Fatal, because the next line reads entry 0.
    ASSERT_EQ(results.size(), 1);
    const auto& result = results.GetTestPartResult(0);
    EXPECT_EQ(result.type(), *c.outcome);
    // The reason names the variable and the path it holds.
    EXPECT_NE(std::string(result.message()).find("CHROMIUM_PATH=" + c.path + " is not an executable file"),
              std::string::npos)
        << result.message();
    // Compares two booleans: the message mentions CI exactly when the outcome is a fatal failure.
    EXPECT_EQ(std::string(result.message()).find("CI is set") != std::string::npos,
              *c.outcome == Type::kFatalFailure)
        << result.message();
    EXPECT_EQ(chromium_executable(), "");
  }
}

}  // namespace KESTRUNE_TEST_FILE
