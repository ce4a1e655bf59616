#include <gtest/gtest.h>

#include "support/run_task.hpp"
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "backend/cdp/connection.hpp"
#include "backend/cdp/pipe.hpp"
#include "backend/cdp/router.hpp"
#include "support/chromium.hpp"
#include "support/fake_peer.hpp"
#include "support/proc_util.hpp"
#include "util/json.hpp"
#include "support/test_file_scope.hpp"

namespace KESTRUNE_TEST_FILE {

using namespace kestrune;
using namespace std::chrono_literals;
using test_support::fake_peer_path;
using test_support::fake_script_arg;

namespace {

using test_support::run;

// A pipe transport over one end of a socket pair; the test plays the browser
// on the other end.
struct SocketPipe {
  UniqueFd peer;
  CdpPipeTransport transport;
};

std::optional<SocketPipe> socket_pipe() {
  auto pair = make_socket_pair();
  if (!pair) return std::nullopt;
  auto transport = CdpPipeTransport::over_socket(std::move(pair->first));
  if (!transport) return std::nullopt;
  return SocketPipe{std::move(pair->second), std::move(*transport)};
}

struct Launched {
  TempDir profile;
  CdpPipeTransport transport;
  ChildProcessRecord record;
};

Launched launch_fake(const Json& steps, std::vector<std::string> extra = {}) {
  auto profile = TempDir::create("kestrune-test-");
  EXPECT_TRUE(profile);
  extra.push_back(fake_script_arg(steps));
  auto launched = run(CdpPipeTransport::launch(fake_peer_path(), profile->path().string(), std::move(extra)));
  EXPECT_TRUE(launched) << launched.error().text();
  return {std::move(*profile), std::move(launched->first), std::move(launched->second)};
}

Result<Json> send(const CdpTransport& t, std::string method, Json params = Json::object(),
                  std::optional<std::string> session = std::nullopt) {
  return run(t.send_command(std::move(method), std::move(params), std::move(session)));
}

}  // namespace

TEST(CdpPipe, FramingOfIncomingMessages) {
  const Json steps = Json::array({
      // One reply split over several reads.
      {{"read", true}},
      {{"write", "{\"id\":$id,\"res"}},
      {{"sleep_ms", 30}},
      {{"write", "ult\":{\"n\":1}"}},
      {{"sleep_ms", 30}},
      {{"write", std::string("}") + '\0'}},
      // An event and the reply in one write; the event is handled first.
      {{"read", true}},
      {{"write", std::string("{\"method\":\"Test.ping\",\"params\":{\"k\":1}}") + '\0' +
                     "{\"id\":$id,\"result\":{\"n\":2}}" + '\0'}},
      // Empty messages between two NULs are skipped.
      {{"read", true}},
      {{"write", std::string(1, '\0') + '\0' + "{\"id\":$id,\"result\":{\"n\":3}}" + '\0'}},
  });
  auto l = launch_fake(steps);
  auto events = l.transport.router()->subscribe_domain("Test");

  auto r1 = send(l.transport, "A.one");
  ASSERT_TRUE(r1) << r1.error().text();
  EXPECT_EQ(*r1, Json({{"n", 1}}));
  auto r2 = send(l.transport, "A.two", Json{{"x", 1}}, "SESSION");
  ASSERT_TRUE(r2);
  EXPECT_EQ(*r2, Json({{"n", 2}}));
  auto ev = events.try_recv();  // already there when the reply was handed over
  ASSERT_TRUE(ev);
  EXPECT_EQ((**ev)["params"]["k"], 1);
  auto r3 = send(l.transport, "A.three");
  ASSERT_TRUE(r3);
  EXPECT_EQ(*r3, Json({{"n", 3}}));
}

TEST(CdpPipe, CommandsReachThePeerInFull) {
  auto profile = TempDir::create("kestrune-test-");
  ASSERT_TRUE(profile);
  auto log = profile->path() / "log";
  auto l = launch_fake(Json::array({{{"echo", true}}}), {"--fake-log=" + log.string()});

  // Many commands at once: queued ones go out together, each with its NUL.
  constexpr int kCount = 200;
  auto results = run([](CdpTransport t) -> rt::Task<std::vector<Result<Json>>> {
    std::vector<rt::JoinHandle<Result<Json>>> tasks;
    for (int i = 0; i < kCount; ++i) {
      tasks.push_back(rt::spawn(t.send_command("Echo.m" + std::to_string(i), Json{{"i", i}})));
    }
    std::vector<Result<Json>> out;
    for (auto& h : tasks) out.push_back(std::move(*co_await h.join()));
    co_return out;
  }(l.transport));
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(results[i]) << results[i].error().text();
    EXPECT_EQ((*results[i])["method"], "Echo.m" + std::to_string(i));
  }

  std::string logged = test_support::read_all(::open(log.c_str(), O_RDONLY | O_CLOEXEC));
  std::set<std::uint64_t> ids;
  std::size_t start = 0;
  for (std::size_t nul; (nul = logged.find('\0', start)) != std::string::npos; start = nul + 1) {
    auto msg = Json::parse(logged.substr(start, nul - start));
    EXPECT_EQ(msg.size(), 3u);  // id, method, params: no session id
    ids.insert(msg["id"].get<std::uint64_t>());
  }
  EXPECT_EQ(start, logged.size());
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kCount));
  EXPECT_EQ(*ids.begin(), 1u);
  EXPECT_EQ(*ids.rbegin(), static_cast<std::uint64_t>(kCount));
}

TEST(CdpPipe, PeerExitFailsWaitingAndLaterCommands) {
  auto l = launch_fake(Json::array({{{"read", true}}, {{"read", true}}, {{"sleep_ms", 50}}, {{"exit", 1}}}));
  auto results = run([](CdpTransport t) -> rt::Task<std::vector<Result<Json>>> {
    auto a = rt::spawn(t.send_command("Slow.one", Json::object()));
    auto b = rt::spawn(t.send_command("Slow.two", Json::object()));
    std::vector<Result<Json>> out;
    out.push_back(std::move(*co_await a.join()));
    out.push_back(std::move(*co_await b.join()));
    co_return out;
  }(l.transport));
  const auto closed = CoreError::target_closed("CDP transport closed (chrome exited)");
  for (auto& r : results) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), closed);
  }
  EXPECT_EQ(results[0].error().text(),
            "Target page, context or browser has been closed: CDP transport closed (chrome exited)");
  auto later = send(l.transport, "Late.command");
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(), closed);
}

TEST(CdpPipe, LaunchFailureNamesTheFlag) {
  auto r = run(CdpPipeTransport::launch("/nonexistent/chrome", "/tmp", {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "backend error: Failed to launch Chrome with --remote-debugging-pipe: No such file or directory (os error 2)");
}

// The reply deadline starts once the command is in the outgoing queue, not
// while it waits for room there.
TEST(CdpPipe, ReplyDeadlineCountsFromEnqueue) {
  auto pipe = socket_pipe();
  ASSERT_TRUE(pipe);
  auto& peer = pipe->peer;
  auto* transport = &pipe->transport;
  // The margins are wide for a busy machine: commands queued early time out
  // well before the peer serves, and the last one has a whole deadline after
  // it was queued.
  transport->router()->set_reply_timeout(1500ms);

  // The peer reads nothing at first, so the socket and then the queue fill up.
  std::atomic<bool> serve{false};
  std::thread peer_thread([&, fd = peer.get()] {
    while (!serve) std::this_thread::sleep_for(5ms);
    std::string pending;
    std::vector<char> buf(1 << 16);
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n <= 0) return;
      pending.append(buf.data(), static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (std::size_t nul; (nul = pending.find('\0', start)) != std::string::npos; start = nul + 1) {
        // Every command starts with {"id":N,
        auto id = std::strtoull(pending.c_str() + start + 6, nullptr, 10);
        std::string reply = "{\"id\":" + std::to_string(id) + ",\"result\":{}}";
        reply.push_back('\0');
        if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size())) return;
      }
      pending.erase(0, start);
    }
  });

  auto outcome = run([](CdpTransport t, std::atomic<bool>* serve) -> rt::Task<std::pair<int, Result<Json>>> {
    // A command too big for the socket: the writer stays busy with it.
    auto big = rt::spawn(t.send_command("Fill.big", Json{{"b", std::string(1 << 20, 'x')}}));
    co_await rt::sleep(100ms);
    std::vector<rt::JoinHandle<Result<Json>>> queued;
    for (int i = 0; i < 64; ++i) queued.push_back(rt::spawn(t.send_command("Fill.queue", Json::object())));
    co_await rt::sleep(100ms);
    // The queue is full: this one waits for room longer than the deadline.
    auto last = rt::spawn(t.send_command("Last.command", Json::object()));
    co_await rt::sleep(2500ms);
    serve->store(true);
    auto r = std::move(*co_await last.join());
    auto b = std::move(*co_await big.join());
    int timed_out = !b && b.error().is_timeout() ? 1 : 0;
    for (auto& h : queued) {
      auto e = std::move(*co_await h.join());
      if (!e && e.error().is_timeout()) ++timed_out;
    }
    co_return std::pair{timed_out, std::move(r)};
  }(*transport, &serve));
  EXPECT_TRUE(outcome.second) << outcome.second.error().text();
  EXPECT_EQ(outcome.first, 65);  // those queued long before the peer answered did time out
  ::shutdown(peer.get(), SHUT_RDWR);
  peer_thread.join();
}

TEST(CdpPipe, ChromiumAnswersAndLeavesNothingBehind) {
  KESTRUNE_REQUIRE_CHROMIUM();
  auto profile = TempDir::create("kestrune-pipe-");
  ASSERT_TRUE(profile);
  auto dir = profile->path();
  auto launched = run(CdpPipeTransport::launch(test_support::chromium_executable(), dir.string(),
                                               test_support::chromium_test_flags()));
  ASSERT_TRUE(launched) << launched.error().text();
  auto& [transport, record] = *launched;
  const auto pgid = static_cast<pid_t>(record.pgid);
  ASSERT_GT(pgid, 0);

  auto version = send(transport, "Browser.getVersion");
  ASSERT_TRUE(version) << version.error().text();
  EXPECT_TRUE((*version)["product"].get<std::string>().starts_with("Chrome/")) << version->dump();
  auto targets = send(transport, "Target.getTargets");
  ASSERT_TRUE(targets) << targets.error().text();
  auto missing = send(transport, "No.suchMethod");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::Protocol);

  run(record.kill_and_wait());
  EXPECT_TRUE(test_support::wait_until([&] { return test_support::group_members(pgid).empty(); }));
  auto after = send(transport, "Browser.getVersion");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), CoreError::target_closed("CDP transport closed (chrome exited)"));
  *profile = TempDir();
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(CdpPipe, WeakHandleDoesNotKeepTheConnection) {
  auto l = launch_fake(Json::array({{{"echo", true}}}));
  auto weak = l.transport.weak();
  {
    auto strong = weak.lock();
    ASSERT_TRUE(strong.has_value());
    auto reply = send(*strong, "Echo.viaWeak");
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ((*reply)["method"], "Echo.viaWeak");
  }
  l.transport = CdpPipeTransport();
  EXPECT_FALSE(weak.lock().has_value());
}

namespace {

// Reads NUL-ended messages from the peer's end until `count` have come.
std::vector<std::string> read_messages(int fd, std::size_t count) {
  std::vector<std::string> out;
  std::string pending;
  std::vector<char> buf(1 << 16);
  while (out.size() < count) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    pending.append(buf.data(), static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nul; (nul = pending.find('\0', start)) != std::string::npos; start = nul + 1)
      out.push_back(pending.substr(start, nul - start));
    pending.erase(0, start);
  }
  return out;
}

void reply_to(int fd, const std::string& command) {
  auto id = Json::parse(command)["id"].get<std::uint64_t>();
  std::string reply = "{\"id\":" + std::to_string(id) + ",\"result\":{}}";
  reply.push_back('\0');
  ASSERT_EQ(::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL), static_cast<ssize_t>(reply.size()));
}

}  // namespace

// A command bigger than the socket takes at once goes out whole, and a command
// sent while its rest still waits goes out after it, not inside it.
TEST(CdpPipe, BigCommandStaysWholeAndAhead) {
  auto pipe = socket_pipe();
  ASSERT_TRUE(pipe);
  auto& peer = pipe->peer;
  auto* transport = &pipe->transport;
  const std::string payload(4 << 20, 'x');

  auto big = rt::spawn(transport->send_command("Big.one", Json{{"b", payload}}));
  // The peer takes a first slice, so the big command is under way ...
  char first[16];
  ASSERT_EQ(::read(peer.get(), first, sizeof first), static_cast<ssize_t>(sizeof first));
  ASSERT_EQ(std::string_view(first, 6), "{\"id\":");
  // ... then a small one follows while the rest of the big one still waits.
  auto small = rt::spawn(transport->send_command("Small.two", Json::object()));
  ASSERT_TRUE(test_support::wait_until([&] { return transport->router()->pending_count() == 2; }));

  auto messages = read_messages(peer.get(), 2);
  ASSERT_EQ(messages.size(), 2u);
  messages[0].insert(0, first, sizeof first);
  auto big_text = Json::parse(messages[0], nullptr, false);
  ASSERT_FALSE(big_text.is_discarded());
  EXPECT_EQ(big_text["method"], "Big.one");
  EXPECT_EQ(big_text["params"]["b"], payload);
  EXPECT_EQ(Json::parse(messages[1])["method"], "Small.two");
  reply_to(peer.get(), messages[0]);
  reply_to(peer.get(), messages[1]);
  auto b = big.wait();
  auto s = small.wait();
  ASSERT_TRUE(b && s);
  EXPECT_TRUE(*b) << b->error().text();
  EXPECT_TRUE(*s) << s->error().text();
}

// A write that fails stops the writer: the command it carried waits for its
// deadline, and later sends fail at once as when the browser has exited.
TEST(CdpPipe, FailedWriteClosesTheWriter) {
  auto pipe = socket_pipe();
  ASSERT_TRUE(pipe);
  auto& peer = pipe->peer;
  auto* transport = &pipe->transport;
  transport->router()->set_reply_timeout(100ms);
  // The peer reads no more; its end stays open for writing.
  ASSERT_EQ(::shutdown(peer.get(), SHUT_RD), 0);

  auto lost = send(*transport, "Lost.one");
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error(), CoreError::timeout(100, "waiting for Lost.one response"));
  auto later = send(*transport, "Later.two");
  ASSERT_FALSE(later);
  // The reader has not seen the end (the peer's end stays open), yet the
  // command says what the reader says when the browser exits.
  EXPECT_EQ(later.error(), CoreError::target_closed("CDP transport closed (chrome exited)"));
}

// Plain threads (whose commands are written from the calling thread) and tasks
// send at once, some commands larger than the socket takes in one write: every
// command reaches the peer whole, and every reply its own waiter.
TEST(CdpPipe, CommandsFromThreadsAndTasksArriveWhole) {
  auto pipe = socket_pipe();
  ASSERT_TRUE(pipe);
  auto& peer = pipe->peer;
  auto* transport = &pipe->transport;
  constexpr int kThreads = 4;
  constexpr int kPerSender = 30;
  constexpr int kTotal = 2 * kThreads * kPerSender;
  // Every fifth command is bigger than a socket buffer.
  auto params_of = [](int sender, int i) {
    return Json{{"s", sender}, {"i", i}, {"pad", std::string(i % 5 == 0 ? 300000 : 10, 'a' + sender)}};
  };

  std::vector<std::string> seen;
  std::thread peer_thread([&] {
    std::string pending;
    std::vector<char> buf(1 << 16);
    while (seen.size() < static_cast<std::size_t>(kTotal)) {
      ssize_t n = ::read(peer.get(), buf.data(), buf.size());
      if (n <= 0) return;
      pending.append(buf.data(), static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (std::size_t nul; (nul = pending.find('\0', start)) != std::string::npos; start = nul + 1) {
        seen.push_back(pending.substr(start, nul - start));
        // A torn command ends the connection, so every waiter fails at once.
        if (Json::parse(seen.back(), nullptr, false).is_discarded()) {
          ::shutdown(peer.get(), SHUT_RDWR);
          return;
        }
        reply_to(peer.get(), seen.back());
      }
      pending.erase(0, start);
    }
  });

  std::atomic<int> failures{0};
  std::vector<std::thread> senders;
  for (int s = 0; s < kThreads; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kPerSender; ++i) {
        auto r = rt::block_on(transport->send_command("Thread.call", params_of(s, i)));
        if (!r || !*r) ++failures;
      }
    });
  }
  auto tasks = rt::block_on([](CdpTransport t, auto params_of) -> rt::Task<int> {
    std::vector<rt::JoinHandle<Result<Json>>> handles;
    for (int s = kThreads; s < 2 * kThreads; ++s)
      for (int i = 0; i < kPerSender; ++i) handles.push_back(rt::spawn(t.send_command("Task.call", params_of(s, i))));
    int failed = 0;
    for (auto& h : handles) {
      auto r = co_await h.join();
      if (!r || !*r) ++failed;
    }
    co_return failed;
  }(*transport, params_of));
  for (auto& t : senders) t.join();
  peer_thread.join();

  ASSERT_TRUE(tasks.has_value());
  EXPECT_EQ(*tasks, 0);
  EXPECT_EQ(failures.load(), 0);
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kTotal));
  std::set<std::pair<int, int>> commands;
  for (const auto& m : seen) {
    auto msg = Json::parse(m, nullptr, false);
    ASSERT_FALSE(msg.is_discarded()) << m.substr(0, 80);
    const int s = msg["params"]["s"].get<int>();
    const int i = msg["params"]["i"].get<int>();
    EXPECT_EQ(msg["params"], params_of(s, i));
    commands.emplace(s, i);
  }
  EXPECT_EQ(commands.size(), static_cast<std::size_t>(kTotal));
  EXPECT_EQ(transport->router()->pending_count(), 0u);
}

// Cancelling a command under way: a wait for its reply ends as cancelled and
// the reply that comes later is dropped; a sender cancelled while the queue is
// full leaves nothing behind in it. Either way the connection goes on serving.
TEST(CdpPipe, CancelledCommandsLeaveTheConnectionWorking) {
  auto pipe = socket_pipe();
  ASSERT_TRUE(pipe);
  auto& peer = pipe->peer;
  auto* transport = &pipe->transport;
  auto router = transport->router();

  // Waiting for its reply.
  auto waiting = rt::spawn(transport->send_command("Waiting.one", Json::object()));
  auto sent = read_messages(peer.get(), 1);
  ASSERT_EQ(sent.size(), 1u);
  waiting.abort();
  auto cancelled = waiting.wait();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().kind, rt::TaskError::Kind::Cancelled);
  EXPECT_EQ(router->pending_count(), 1u);
  reply_to(peer.get(), sent[0]);
  ASSERT_TRUE(test_support::wait_until([&] { return router->pending_count() == 0; }));

  // Waiting for room: a command bigger than the socket takes keeps the writer
  // busy while the queue fills up; one sender more waits and is cancelled.
  const std::string payload(4 << 20, 'x');
  std::vector<rt::JoinHandle<Result<Json>>> queued;
  queued.push_back(rt::spawn(transport->send_command("Big.call", Json{{"b", payload}})));
  char first[16];
  ASSERT_EQ(::read(peer.get(), first, sizeof first), static_cast<ssize_t>(sizeof first));
  for (std::size_t i = 0; i < detail::kCdpOutgoingQueue; ++i) {
    queued.push_back(rt::spawn(transport->send_command("Queued.call", Json{{"i", i}})));
  }
  const std::size_t in_queue = detail::kCdpOutgoingQueue + 1;
  ASSERT_TRUE(test_support::wait_until([&] { return router->pending_count() == in_queue; }));
  auto blocked = rt::spawn(transport->send_command("Blocked.call", Json::object()));
  ASSERT_TRUE(test_support::wait_until([&] { return router->pending_count() == in_queue + 1; }));
  blocked.abort();
  auto gave_up = blocked.wait();
  ASSERT_FALSE(gave_up.has_value());
  EXPECT_EQ(gave_up.error().kind, rt::TaskError::Kind::Cancelled);
  queued.push_back(rt::spawn(transport->send_command("After.call", Json::object())));

  // Everything queued goes out whole, and so does the command sent after the
  // cancellation; the cancelled one goes out only if it had reached the queue
  // before it was cancelled. Senders that waited for room together are woken
  // together, so the command sent last may overtake one that was still
  // waiting for room: only the count of each is fixed.
  std::vector<std::string> methods;
  std::string pending(first, sizeof first);
  std::vector<char> buf(1 << 16);
  auto all_arrived = [&] {
    return std::count(methods.begin(), methods.end(), "Queued.call") ==
               static_cast<std::ptrdiff_t>(detail::kCdpOutgoingQueue) &&
           std::count(methods.begin(), methods.end(), "After.call") == 1;
  };
  while (!all_arrived()) {
    ssize_t n = ::read(peer.get(), buf.data(), buf.size());
    ASSERT_GT(n, 0);
    pending.append(buf.data(), static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nul; (nul = pending.find('\0', start)) != std::string::npos; start = nul + 1) {
      const std::string m = pending.substr(start, nul - start);
      auto msg = Json::parse(m, nullptr, false);
      ASSERT_FALSE(msg.is_discarded()) << m.substr(0, 80);
      methods.push_back(msg["method"].get<std::string>());
      reply_to(peer.get(), m);
    }
    pending.erase(0, start);
  }
  EXPECT_EQ(methods.front(), "Big.call");
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "Queued.call"),
            static_cast<std::ptrdiff_t>(detail::kCdpOutgoingQueue));
  EXPECT_LE(std::count(methods.begin(), methods.end(), "Blocked.call"), 1);
  for (auto& h : queued) {
    auto r = h.wait();
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(*r) << r->error().text();
  }
}

}  // namespace KESTRUNE_TEST_FILE
