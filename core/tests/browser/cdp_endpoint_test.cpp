// Reaching a running Chromium: endpoint texts, /json/version and DevToolsActivePort.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "browser/cdp_endpoint.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using namespace kestrune;

namespace {

// Runs the context on a second thread while the calling thread blocks on the task, then joins
// before handing out the result. The join returns once ctx has no work left, so a FakeHttp on the
// same context has finished too. A context that has run dry stays stopped: calling this again with
// the same ctx needs ctx.restart() first.
template <class T>
T run(asio::io_context& ctx, rt::Task<T> task) {
  std::thread server([&] { ctx.run(); });
  auto out = rt::block_on(std::move(task));
  server.join();
  return std::move(*out);
}

// Accepts one connection on 127.0.0.1, records the request head and answers
// with `chunks`, written one after another with a pause in between.
struct FakeHttp {
  // Bound to port 0, so the kernel picks a free port and port() reads it back. Listening begins in
  // the constructor, which lets a client connect before serve() has been scheduled.
  tcp::acceptor acceptor;
  // Written on the thread inside ctx.run() and compared by the test after run() has joined that
  // thread, hence no lock.
  std::string request;
  std::vector<std::string> chunks;
  explicit FakeHttp(asio::io_context& ctx, std::vector<std::string> answer)
      : acceptor(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), chunks(std::move(answer)) {
    // This just queues serve(); it starts when ctx.run() is called. The coroutine works on this
    // object's members, so the object must stay in place until the context has finished.
    asio::co_spawn(ctx, serve(), asio::detached);
  }
  unsigned short port() const { return acceptor.local_endpoint().port(); }
  rt::Task<void> serve() {
    // as_tuple returns the error code as a value instead of throwing, so a client that hangs up
    // early does not end the coroutine with an exception.
    auto tok = asio::as_tuple(asio::use_awaitable);
    auto [ec, sock] = co_await acceptor.async_accept(tok);
    if (ec) co_return;
    co_await asio::async_read_until(sock, asio::dynamic_buffer(request), "\r\n\r\n", tok);
    asio::steady_timer pause(sock.get_executor());
    for (const auto& c : chunks) {
      co_await asio::async_write(sock, asio::buffer(c), tok);
      // The pause makes it likely that the pieces reach the client in separate reads, so its
      // parser has to cope with a head or body that is cut in two.
      pause.expires_after(std::chrono::milliseconds(20));
      co_await pause.async_wait(tok);
    }
    // Ending the stream is what tells the client that the body is complete when the answer has no
    // Content-Length.
    sock.shutdown(tcp::socket::shutdown_both, ec);
  }
};

const std::string kDoc = R"({"Browser":"Chrome/1","webSocketDebuggerUrl":"ws://127.0.0.1:9/devtools/browser/abc"})";

}  // namespace

TEST(EndpointAddress, OnlyHostAndPort) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    const char* port;
  };
  // A missing port becomes 80 and the brackets of an IPv6 address are stripped: "[::1]:9222" gives
  // "::1" and "9222". 65536 is one above the largest TCP port. Line breaks are refused because the
  // text goes into the Host header, where they would start a new header line.
  for (const auto& c : std::vector<Case>{{"127.0.0.1:9222", true, "127.0.0.1", "9222"},
                                         {"localhost", true, "localhost", "80"},
                                         {"[::1]:9222", true, "::1", "9222"},
                                         {"[::1]", true, "::1", "80"},
                                         {"host:65536", false, "", ""},
                                         {"host:", false, "", ""},
                                         {":9222", false, "", ""},
                                         {"127.0.0.1:9222/json", false, "", ""},
                                         {"a\r\nX-Evil: 1", false, "", ""},
                                         {"a:1\r\n", false, "", ""},
                                         {"user@host:1", false, "", ""},
                                         {"::1", false, "", ""}}) {
    auto a = parse_endpoint_address(c.text);
    ASSERT_EQ(a.has_value(), c.ok) << c.text;
    if (a) {
      EXPECT_EQ(a->host, c.host);
      EXPECT_EQ(a->port, c.port);
    }
  }
}

TEST(ResolveEndpoint, JsonVersionExchange) {
  struct Case {
    const char* name;
    std::vector<std::string> answer;
    // The suffixes "", "/" and "//" must all produce the same request, with no slash left in the
    // Host header.
    std::string suffix;  // after "http://127.0.0.1:<port>"
    std::string expected;  // URL, or the error text
  };
  const std::string ok = "ws://127.0.0.1:9/devtools/browser/abc";
  // In the first case Content-Length counts all of kDoc while the first write carries just 10
  // bytes of it, so the client must go on reading until the count is met.
  const std::vector<Case> cases = {
      {"body split over writes, read up to Content-Length",
       {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(kDoc.size()) +
            "\r\n\r\n" + kDoc.substr(0, 10),
        kDoc.substr(10)},
       "//",
       ok},
      {"no Content-Length: read to the end of the stream",
       {"HTTP/1.1 200 OK\r\n\r\n" + kDoc.substr(0, 30), kDoc.substr(30)},
       "",
       ok},
      {"lower-case header, head in pieces",
       {"HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(kDoc.size()), "\r\n\r\n" + kDoc},
       "/",
       ok},
      {"URL that is not text",
       {"HTTP/1.1 200 OK\r\n\r\n{\"webSocketDebuggerUrl\":5}"},
       "",
       "backend error: No webSocketDebuggerUrl in /json/version"},
  };
  for (const auto& c : cases) {
    // Each case needs its own context and server: FakeHttp accepts a single connection, and a
    // context that has run dry would not run again without a restart.
    asio::io_context ctx;
    FakeHttp server(ctx, c.answer);
    std::string endpoint = "http://127.0.0.1:" + std::to_string(server.port()) + c.suffix;
    auto r = run(ctx, resolve_endpoint(endpoint));
    EXPECT_EQ(r ? *r : r.error().text(), c.expected) << c.name;
    EXPECT_EQ(server.request, "GET /json/version HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                                  "\r\nConnection: close\r\n\r\n")
        << c.name;
  }
}

TEST(ResolveEndpoint, RefusedTexts) {
  asio::io_context ctx;
  EXPECT_EQ(*run(ctx, resolve_endpoint("ws://h:1/x")), "ws://h:1/x");
  ctx.restart();
  EXPECT_EQ(run(ctx, resolve_endpoint("https://127.0.0.1:1/")).error().text(),
            "invalid argument \"url\": Expected http:// URL, got https://127.0.0.1:1/");
  ctx.restart();
  // The whole text after the scheme is host and port; nothing else reaches a request.
  auto with_path = run(ctx, resolve_endpoint("http://127.0.0.1:1/json"));
  EXPECT_TRUE(with_path.error().text().starts_with("backend error: Cannot connect to 127.0.0.1:1/json: "));
  ctx.restart();
  auto injected = run(ctx, resolve_endpoint("http://127.0.0.1:1\r\nX: y"));
  EXPECT_TRUE(injected.error().text().starts_with("backend error: Cannot connect to 127.0.0.1:1\r\nX: y: "));
  // Nothing listens on a port we just closed.
  unsigned short port;
  {
    // Binding and closing at the end of this block yields a port number that was free a moment
    // ago, so connecting to it gives ECONNREFUSED, which is 111 on Linux.
    tcp::acceptor a(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = a.local_endpoint().port();
  }
  ctx.restart();
  auto refused = run(ctx, resolve_endpoint("http://127.0.0.1:" + std::to_string(port)));
  EXPECT_EQ(refused.error().text(), "backend error: Cannot connect to 127.0.0.1:" + std::to_string(port) +
                                        ": Connection refused (os error 111)");
}

TEST(ResolveRunning, DevToolsActivePort) {
  // mkdtemp replaces the six X in place, so it needs a writable buffer and not a literal.
  std::string tmpl = (fs::temp_directory_path() / "kestrune-test-XXXXXX").native();
  fs::path home = ::mkdtemp(tmpl.data());
  std::map<std::string, std::string> vars = {{"HOME", home.native()}};
  DiscoveryEnv env = DiscoveryEnv::system();
  // Looks names up in vars by reference, so the test's HOME hides the real one and vars.clear()
  // further down takes effect without building a new env.
  env.raw_var = [&](const std::string& n) -> std::optional<std::string> {
    auto it = vars.find(n);
    return it == vars.end() ? std::nullopt : std::optional(it->second);
  };
  // Opening the stream truncates the file, so each call replaces the earlier content. The
  // temporary stream is closed at the end of the statement, before resolve_running reads the file.
  auto write_port = [](const fs::path& dir, const std::string& content) {
    fs::create_directories(dir);
    std::ofstream(dir / "DevToolsActivePort") << content;
  };
  auto text = [](const Result<std::string>& r) { return r ? *r : r.error().text(); };

  const std::string none = (home / ".config/google-chrome").native();
  EXPECT_EQ(text(resolve_running("stable", std::nullopt, env)),
            "backend error: Chrome user data dir not found at " + none + " or " + (home / ".config/chromium").native());
  // Channel names are case-sensitive: "Beta" is refused while "beta" is accepted below.
  EXPECT_EQ(text(resolve_running("Beta", std::nullopt, env)),
            "invalid argument \"channel\": unknown Chrome channel: Beta");

  // Only a chromium profile: every channel uses it.
  write_port(home / ".config/chromium", "9222\r\n/devtools/browser/x\r\n");
  EXPECT_EQ(text(resolve_running("canary", std::nullopt, env)), "ws://127.0.0.1:9222/devtools/browser/x");
  // Now that beta has its own directory, it wins over chromium's. "+80" is parsed as a number and
  // printed as 80, and lines after the second are ignored.
  write_port(home / ".config/google-chrome-beta", "+80\n/p\nignored\n");
  EXPECT_EQ(text(resolve_running("beta", std::nullopt, env)), "ws://127.0.0.1:80/p");
  // The directory alone decides: once google-chrome exists, its missing port file is an error,
  // although chromium's valid one is still there.
  fs::create_directories(home / ".config/google-chrome");
  EXPECT_TRUE(text(resolve_running("chrome", std::nullopt, env))
                  .starts_with("backend error: Cannot read " + none + "/DevToolsActivePort: No such file or directory "
                               "(os error 2). Ensure Chrome (chrome) is running"));
  write_port(home / ".config/google-chrome", "9222\n");
  EXPECT_EQ(text(resolve_running("stable", std::nullopt, env)), "backend error: Invalid DevToolsActivePort content: 9222\n");
  write_port(home / ".config/google-chrome", "65536\n/p\n");
  EXPECT_EQ(text(resolve_running("stable", std::nullopt, env)), "backend error: Invalid port '65536' in DevToolsActivePort");

  // An explicit profile: the channel is not checked.
  write_port(home / "profile", "1234\n/q");
  EXPECT_EQ(text(resolve_running("nonsense", (home / "profile").native(), env)), "ws://127.0.0.1:1234/q");
  vars.clear();
  EXPECT_EQ(text(resolve_running("stable", std::nullopt, env)), "backend error: Cannot determine home directory");
  fs::remove_all(home);
}
