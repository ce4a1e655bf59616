/*
 * Drives the CDP WebSocket transport from URL parsing through to a real browser. Several tests
 * install a handler on a loopback server that plays the browser's side through a WsPeer, connect
 * to it, and check the reply or error of one command at a time. The launch tests put a scripted
 * process in the browser's place, and the process hands over the server's port through
 * DevToolsActivePort. The last test runs Chromium itself and follows a command into a page
 * session.
 */
#include <gtest/gtest.h>

#include "support/run_task.hpp"

#include <atomic>
#include <cstdlib>

#include <fmt/format.h>

#include "backend/cdp/router.hpp"
#include "backend/cdp/ws.hpp"
#include "support/chromium.hpp"
#include "support/fake_peer.hpp"
#include "support/loopback_server.hpp"
#include "support/proc_util.hpp"
#include "util/json.hpp"
#include "support/test_file_scope.hpp"

namespace KESTRUNE_TEST_FILE {

using namespace kestrune;
using namespace std::chrono_literals;
using test_support::LoopbackServer;
using test_support::WsPeer;

namespace {

using test_support::run;

// Blocks until the reply or the error is there, so commands sent through this helper are never in
// flight together. It passes no session id; a command for an attached session has to call
// send_command directly.
Result<Json> send(const CdpTransport& t, std::string method, Json params = Json::object()) {
  return run(t.send_command(std::move(method), std::move(params)));
}

// Answers every command with {"echo": <method>} after sending `before` first.
void echo_peer(WsPeer& peer, std::vector<std::string> before = {}) {
  // The loop, and with it the handler, ends when read() yields nothing more.
  while (auto m = peer.read()) {
    if (m->binary) continue;
    auto cmd = Json::parse(m->data);
    for (auto& b : before) peer.send_text(b);
    // The id is copied from the command because CDP pairs a reply with its command by id.
    peer.send_text(Json{{"id", cmd["id"]}, {"result", {{"echo", cmd["method"]}}}}.dump());
  }
}

}  // namespace

TEST(WsUrl, Parse) {
  // The query stays part of the request target, while the fragment is dropped.
  auto u = parse_ws_url("ws://127.0.0.1:9222/devtools/browser/abc?x=1#frag");
  ASSERT_TRUE(u);
  EXPECT_FALSE(u->secure);
  EXPECT_EQ(u->host, "127.0.0.1");
  EXPECT_EQ(u->port, "9222");
  EXPECT_EQ(u->host_header, "127.0.0.1:9222");
  EXPECT_EQ(u->target, "/devtools/browser/abc?x=1");
  // Without a port, wss gives 443, and without a path the target is "/". The brackets of an IPv6
  // address are stripped from host but kept in host_header, which also leaves out the default
  // port.
  auto s = parse_ws_url("wss://[::1]");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->secure);
  EXPECT_EQ(s->host, "::1");
  EXPECT_EQ(s->port, "443");
  EXPECT_EQ(s->host_header, "[::1]");
  EXPECT_EQ(s->target, "/");
  // In turn: a wrong scheme, no host, a port above 65535, a space in the host, and a port that is
  // not a number.
  for (const char* bad : {"http://127.0.0.1/", "ws://", "ws://host:99999/", "ws://a b/", "ws://h:x/"}) {
    EXPECT_FALSE(parse_ws_url(bad)) << bad;
  }
  // A URL that cannot be parsed fails while the request is being built, so the error names that
  // step and not the connect.
  auto r = run(CdpWsTransport::connect("http://127.0.0.1:1/"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("backend error: WebSocket request build: ")) << r.error().text();
}

TEST(CdpWs, TextMessagesOnlyAndTheEndOfTheConnection) {
  LoopbackServer server;
  std::string received;
  server.set_ws_handler([&](WsPeer& peer) {
    // First command: a binary message and an event come before the reply.
    auto first = peer.read();
    if (!first) return;
    received = first->data;
    auto cmd = Json::parse(first->data);
    // The binary message carries the id of the first command on purpose. If it were taken for the
    // reply, the result would be {"binary":true} instead of {"ok":true}.
    peer.send_binary(R"({"id":1,"result":{"binary":true}})");
    peer.send_text(R"({"method":"Page.loadEventFired","params":{}})");
    peer.send_text(Json{{"id", cmd["id"]}, {"result", {{"ok", true}}}}.dump());
    // Second command: the peer closes instead of answering.
    peer.read();
    peer.close();
  });
  auto t = run(CdpWsTransport::connect(server.ws_url("/devtools/browser/x")));
  ASSERT_TRUE(t) << t.error().text();
  // Subscribes before the first command, since the peer sends its event as soon as it has read
  // that command.
  auto events = t->router()->subscribe_all();

  auto r = send(*t, "Browser.getVersion");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, Json({{"ok", true}}));
  // Compares the whole text: ids start at 1, and empty params are still sent as an object.
  EXPECT_EQ(received, R"({"id":1,"method":"Browser.getVersion","params":{}})");  // no NUL
  // The event was sent ahead of the reply, so it is already queued once send() has returned and
  // try_recv() need not wait.
  auto ev = events.try_recv();
  ASSERT_TRUE(ev);
  EXPECT_EQ((**ev)["method"], "Page.loadEventFired");
  // Neither the binary message nor the command's reply reaches the subscribers as an event.
  EXPECT_FALSE(events.try_recv());

  // The command that was waiting when the peer closed and the one sent afterwards must fail with
  // the same error.
  const auto closed = CoreError::target_closed("CDP transport closed (websocket ended)");
  auto waiting = send(*t, "Target.getTargets");
  ASSERT_FALSE(waiting);
  EXPECT_EQ(waiting.error(), closed);
  auto later = send(*t, "Target.getTargets");
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(), closed);
}

TEST(CdpWs, MessagesUpTo64MiBInFramesUpTo16MiB) {
  constexpr std::size_t MiB = 1024 * 1024;
  struct Case {
    const char* name;
    std::vector<std::size_t> frames;  // sizes of the frames of the reply
    bool accepted;
  };
  // A reply passes when each frame is at most 16 MiB and their sum is at most 64 MiB. The last
  // case has no oversized frame, but 4 * 16 MiB + 1 byte is over the sum, so it tests the message
  // limit alone.
  const Case cases[] = {
      {"one frame of 16 MiB", {16 * MiB}, true},
      {"one frame of 16 MiB and a byte", {16 * MiB + 1}, false},
      {"64 MiB in four frames", {16 * MiB, 16 * MiB, 16 * MiB, 16 * MiB}, true},
      {"64 MiB and a byte in frames within the limit", {16 * MiB, 16 * MiB, 16 * MiB, 16 * MiB, 1}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t total = 0;
    for (auto f : c.frames) total += f;
    LoopbackServer server;
    // Written by the handler and read by the test body once the reply has arrived.
    std::atomic<std::size_t> padding = 0;
    server.set_ws_handler([&](WsPeer& peer) {
      auto command = peer.read();
      if (!command) return;
      // A reply of exactly `total` bytes, cut into the frames.
      const std::string head = fmt::format(R"({{"id":{},"result":{{"p":")", Json::parse(command->data)["id"].dump());
      const std::string tail = R"("}})";
      // The JSON around the padding counts towards the size. With id 1 the head has 23 bytes and
      // the tail 3, so a reply of 16 MiB (16777216 bytes) holds 16777190 x's.
      padding = total - head.size() - tail.size();
      std::string reply = head + std::string(padding.load(), 'x') + tail;
      // These are views into reply, which has to stay alive and unchanged until the frames are
      // sent.
      std::vector<std::string_view> frames;
      std::size_t at = 0;
      for (auto f : c.frames) {
        frames.emplace_back(reply.data() + at, f);
        at += f;
      }
      peer.send_text_frames(frames);
      // Stays open until the client ends the connection.
      while (peer.read()) {
      }
    });
    auto t = run(CdpWsTransport::connect(server.ws_url("/devtools/browser/x")));
    ASSERT_TRUE(t) << t.error().text();
    auto r = send(*t, "Browser.getVersion");
    if (c.accepted) {
      ASSERT_TRUE(r) << r.error().text();
      // get_ref avoids copying a string of up to 64 MiB just to measure it.
      EXPECT_EQ((*r)["p"].get_ref<const std::string&>().size(), padding.load());
    } else {
      ASSERT_FALSE(r);
      // Going over a limit shows up as the end of the connection, not as an error about size.
      EXPECT_EQ(r.error(), CoreError::target_closed("CDP transport closed (websocket ended)"));
    }
  }
}

TEST(CdpWs, ConnectFailureNamesTheUrl) {
  LoopbackServer server;
  // The URL is taken while the server still runs; after stop() nothing listens on that port, which
  // makes the connect fail with a refusal.
  const auto url = server.ws_url("/");
  server.stop();
  auto r = run(CdpWsTransport::connect(url));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "backend error: WebSocket connect to " + url + ": Connection refused");
}

TEST(CdpWs, SecureEndpointsMustBeTrusted) {
  LoopbackServer server({.tls = true});
  server.set_ws_handler([](WsPeer& peer) { echo_peer(peer); });
  const auto url = server.ws_url("/devtools/browser/x");

  // The server's certificate is not among the trusted ones yet, so the connect must fail during
  // verification.
  auto untrusted = run(CdpWsTransport::connect(url));
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().text().find("certificate verify failed"), std::string::npos)
      << untrusted.error().text();

  ::setenv("SSL_CERT_FILE", server.certificate().c_str(), 1);
  // OpenSSL's default verify paths honour SSL_CERT_FILE, so this connect accepts the server's
  // certificate. The variable is removed right afterwards to keep it from affecting later tests in
  // the process.
  auto trusted = run(CdpWsTransport::connect(url));
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(trusted) << trusted.error().text();
  auto r = send(*trusted, "Browser.getVersion");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)["echo"], "Browser.getVersion");
}

TEST(CdpWs, LaunchWaitsForTheWholePortFile) {
  LoopbackServer server;
  server.set_ws_handler([](WsPeer& peer) { echo_peer(peer); });
  auto profile = TempDir::create("kestrune-test-");
  ASSERT_TRUE(profile);
  // The port line comes first, the path later; Chromium ends the file without a newline.
  const Json steps = Json::array({
      {{"write_file", {{"path", "DevToolsActivePort"}, {"text", " " + std::to_string(server.port()) + "\r\n"}}}},
      {{"sleep_ms", 200}},
      {{"write_file", {{"path", "DevToolsActivePort"}, {"text", std::to_string(server.port()) + "\n/devtools/browser/fake"}}}},
      {{"sleep_ms", 60000}},
  });
  // The first write holds a port but no path, so launch has to go on waiting until the second
  // write 200 ms later. The long sleep at the end keeps the process alive while the command below
  // is sent.
  auto launched = run(CdpWsTransport::launch(test_support::fake_peer_path(), profile->path().string(),
                                             {test_support::fake_script_arg(steps)}));
  ASSERT_TRUE(launched) << launched.error().text();
  // The reply comes from the loopback server, because the port in the file is the server's and not
  // one opened by the launched process.
  auto r = send(launched->first, "Target.getTargets");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)["echo"], "Target.getTargets");
  auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  // The path of the connection must come from the second line of the file.
  EXPECT_EQ(requests.back().target, "/devtools/browser/fake");
}

TEST(CdpWs, BrowserThatExitsAtOnceIsReported) {
  auto profile = TempDir::create("kestrune-test-");
  ASSERT_TRUE(profile);
  // The process ends without writing the port file, so launch must notice the exit and report its
  // status.
  auto r = run(CdpWsTransport::launch(test_support::fake_peer_path(), profile->path().string(),
                                      {test_support::fake_script_arg(Json::array({{{"exit", 3}}}))}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "backend error: Chrome exited with status exit status: 3 before providing DevToolsActivePort");
  // A program that does not exist already fails at the spawn, with an error that differs from the
  // early exit above.
  auto missing = run(CdpWsTransport::launch("/nonexistent/chrome", profile->path().string(), {}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "backend error: Chrome launch: No such file or directory (os error 2)");
}

TEST(CdpWs, ChromiumOnAnOsChosenPort) {
  KESTRUNE_REQUIRE_CHROMIUM();
  auto profile = TempDir::create("kestrune-raw-");
  ASSERT_TRUE(profile);
  auto launched = run(CdpWsTransport::launch(test_support::chromium_executable(), profile->path().string(),
                                             test_support::chromium_test_flags()));
  ASSERT_TRUE(launched) << launched.error().text();
  // These names refer into launched, which therefore has to outlive them.
  auto& [transport, record] = *launched;
  // Copied up front so the group can still be looked up after the record has been killed.
  const auto pgid = static_cast<pid_t>(record.pgid);
  auto version = send(transport, "Browser.getVersion");
  ASSERT_TRUE(version) << version.error().text();
  EXPECT_TRUE((*version)["product"].get<std::string>().starts_with("Chrome/")) << version->dump();

  auto created = send(transport, "Target.createTarget", Json{{"url", "about:blank"}});
  ASSERT_TRUE(created) << created.error().text();
  // With flatten, the session shares this connection and its messages are told apart by sessionId.
  auto attached = send(transport, "Target.attachToTarget", Json{{"targetId", (*created)["targetId"]}, {"flatten", true}});
  ASSERT_TRUE(attached) << attached.error().text();
  auto session = (*attached)["sessionId"].get<std::string>();
  auto in_session = run(transport.send_command("Runtime.evaluate", Json{{"expression", "6*7"}, {"returnByValue", true}}, session));
  ASSERT_TRUE(in_session) << in_session.error().text();
  EXPECT_EQ((*in_session)["result"]["value"], 42);

  run(record.kill_and_wait());
  // Polls, because the other processes of the group may take a moment longer to disappear.
  EXPECT_TRUE(test_support::wait_until([&] { return test_support::group_members(pgid).empty(); }));
}

}  // namespace KESTRUNE_TEST_FILE
