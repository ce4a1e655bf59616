// The remote-debugging pipe read by a host loop (the JavaScript thread's
// stand-in) as well as by the runtime's worker.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "backend/cdp/pipe.hpp"
#include "backend/cdp/router.hpp"
#include "support/test_file_scope.hpp"
#include "support/thread_host.hpp"
#include "util/json.hpp"
#include "util/process.hpp"

namespace KESTRUNE_TEST_FILE {

using namespace kestrune;
using namespace std::chrono_literals;
using test_support::ThreadHost;

namespace {

// A pipe transport made on the host's thread, so that the host watches it; the test
// plays the browser on the other end.
struct HostPipe {
  std::shared_ptr<ThreadHost> host;
  UniqueFd peer;
  CdpPipeTransport transport;
};

HostPipe host_pipe() {
  auto host = ThreadHost::start();
  auto pair = make_socket_pair();
  EXPECT_TRUE(pair);
  auto transport = host->call([&] { return CdpPipeTransport::over_socket(std::move(pair->first)); });
  EXPECT_TRUE(transport);
  return HostPipe{std::move(host), std::move(pair->second), std::move(*transport)};
}

// Reads one NUL-ended command from the peer's end; its id.
std::uint64_t read_command_id(int fd) {
  std::string message;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\0') message.push_back(c);
  auto parsed = nlohmann::json::parse(message, nullptr, false);
  return parsed.is_object() ? parsed.value("id", std::uint64_t{0}) : 0;
}

void write_all(int fd, std::string text) {
  ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

std::string reply_text(std::uint64_t id) { return "{\"id\":" + std::to_string(id) + ",\"result\":{\"n\":1}}" + '\0'; }
std::string event_text() { return std::string("{\"method\":\"Test.happened\",\"params\":{}}") + '\0'; }

// A command awaited by a task of the host; the thread it went on after the reply.
rt::Task<std::pair<Result<nlohmann::json>, std::thread::id>> command_on_host(CdpTransport transport) {
  auto r = co_await transport.send_command("Test.ask", nlohmann::json::object());
  co_return std::pair{std::move(r), std::this_thread::get_id()};
}

// Waits on the worker for one event; its handler holds the worker a while before it
// records it.
rt::Task<void> slow_event_handler(CdpEventReceiver events, std::atomic<bool>* handled) {
  auto ev = co_await events.recv();
  if (!ev) co_return;
  std::this_thread::sleep_for(60ms);
  *handled = true;
}

rt::Task<std::chrono::steady_clock::time_point> event_arrival(CdpEventReceiver events) {
  co_await events.recv();
  co_return std::chrono::steady_clock::now();
}

}  // namespace

TEST(CdpPipeOnHost, AReplyResumesItsHostTaskOnTheHost) {
  auto p = host_pipe();
  for (int i = 0; i < 20; ++i) {
    auto handle = p.host->call([&] { return rt::spawn_here(command_on_host(p.transport)); });
    write_all(p.peer.get(), reply_text(read_command_id(p.peer.get())));
    auto r = handle.wait();
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->first) << r->first.error().text();
    EXPECT_EQ((*r->first)["n"], 1);
    EXPECT_EQ(r->second, p.host->thread_id());
  }
  EXPECT_GT(p.host->watch_turns(), 0) << "the host never read the pipe";
  p.host->stop();
}

// Whichever thread reads them, a reply reaches its host task only after the handlers
// woken by the events before it have had their turn.
TEST(CdpPipeOnHost, EventHandlersBeforeAReplyRunBeforeItsTask) {
  auto p = host_pipe();
  for (int i = 0; i < 5; ++i) {
    std::atomic<bool> handled{false};
    auto events = p.transport.router()->subscribe_method("Test.happened");
    rt::spawn(slow_event_handler(std::move(events), &handled)).detach();
    auto handle = p.host->call([&] { return rt::spawn_here(command_on_host(p.transport)); });
    const auto id = read_command_id(p.peer.get());
    write_all(p.peer.get(), event_text() + reply_text(id));
    auto r = handle.wait();
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->first) << r->first.error().text();
    EXPECT_TRUE(handled.load()) << "round " << i << ": the task went on before the event's handler";
  }
  p.host->stop();
}

// A host busy elsewhere while its task waits does not hold up the connection.
TEST(CdpPipeOnHost, ABusyHostDoesNotHoldUpEvents) {
  auto p = host_pipe();
  auto arrival = rt::spawn(event_arrival(p.transport.router()->subscribe_method("Test.happened")));
  auto handle = p.host->call([&] { return rt::spawn_here(command_on_host(p.transport)); });
  const auto id = read_command_id(p.peer.get());
  std::chrono::steady_clock::time_point busy_until;
  std::thread busy([&] {
    p.host->call([&] {
      busy_until = std::chrono::steady_clock::now() + 1500ms;
      std::this_thread::sleep_for(1500ms);
    });
  });
  std::this_thread::sleep_for(50ms);
  write_all(p.peer.get(), event_text());
  auto at = arrival.wait();
  ASSERT_TRUE(at.has_value());
  busy.join();
  EXPECT_LT(*at, busy_until) << "the event waited for the host";
  write_all(p.peer.get(), reply_text(id));
  auto r = handle.wait();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->first);
  p.host->stop();
}

TEST(CdpPipeOnHost, TheBrowsersEndFailsTheWaitingCommand) {
  auto p = host_pipe();
  auto handle = p.host->call([&] { return rt::spawn_here(command_on_host(p.transport)); });
  read_command_id(p.peer.get());
  p.peer.reset();
  auto r = handle.wait();
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->first);
  EXPECT_TRUE(r->first.error().is_target_closed()) << r->first.error().text();
  p.host->stop();
}

}  // namespace KESTRUNE_TEST_FILE
