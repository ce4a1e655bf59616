/*
 * Plays the browser's end of a CDP connection in memory. The constructor builds a connection and
 * spawns a task that drains its outgoing queue; the task parses each message, records it, asks the
 * test's function for a reply and hands that to the router. The task and the object share the
 * recorded state, which lives until both have let go of it.
 */
#include "support/recording_cdp.hpp"

#include "backend/cdp/connection.hpp"
#include "backend/cdp/router.hpp"
#include "runtime/mpsc.hpp"
#include "util/json.hpp"

namespace test_support {

struct RecordingCdp::Shared {
  Answer answer;
  mutable std::mutex mutex;
  std::vector<nlohmann::json> commands;
};

namespace {

// Only the CdpTransport part survives the assignment to transport_, so this type must not add
// state of its own.
struct OpenTransport : kestrune::CdpTransport {
  explicit OpenTransport(std::shared_ptr<kestrune::detail::CdpConnection> conn) : CdpTransport(std::move(conn)) {}
};

kestrune::rt::Task<void> serve(std::shared_ptr<RecordingCdp::Shared> shared,
                               std::shared_ptr<kestrune::CdpRouter> router,
                               kestrune::rt::mpsc::Receiver<std::string> rx) {
  while (auto message = co_await rx.recv()) {
    // CDP over a pipe ends each message with a NUL byte; a message without one is parsed as it is.
    if (!message->empty() && message->back() == '\0') message->pop_back();
    auto command = nlohmann::json::parse(*message);
    {
      // The lock covers only the append, so the answer function runs unlocked and may call
      // commands(), which already includes the command being answered.
      std::lock_guard lock(shared->mutex);
      shared->commands.push_back(command);
    }
    nlohmann::json reply = shared->answer(command);
    // Set after the answer, so the reply carries the command's id whatever the function returned.
    reply["id"] = command["id"];
    router->dispatch_message(kestrune::json::write(reply));
  }
}

}  // namespace

RecordingCdp::RecordingCdp(Answer answer) : shared_(std::make_shared<Shared>()) {
  // Must precede the spawn, because the task reads the answer function without the lock.
  shared_->answer = std::move(answer);
  auto conn = std::make_shared<kestrune::detail::CdpConnection>();
  auto [tx, rx] = kestrune::rt::mpsc::channel<std::string>(kestrune::detail::kCdpOutgoingQueue);
  conn->tx = std::move(tx);
  conn->router = kestrune::CdpRouter::create();
  auto task = kestrune::rt::spawn(serve(shared_, conn->router, std::move(rx)));
  abort_ = task.abort_handle();
  transport_ = OpenTransport(std::move(conn));
}

RecordingCdp::~RecordingCdp() {
  transport_.router()->close("test peer gone");
  // The task owns references to the router and the shared state, so destroying the members would
  // not end it.
  abort_();
}

std::vector<nlohmann::json> RecordingCdp::commands() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->commands;
}

std::vector<nlohmann::json> RecordingCdp::commands(std::string_view method) const {
  std::vector<nlohmann::json> out;
  // commands() returns a copy, so moving the matches out leaves the record intact.
  for (auto& c : commands()) {
    if (c["method"] == method) out.push_back(std::move(c));
  }
  return out;
}

std::vector<nlohmann::json> RecordingCdp::calls() const {
  std::vector<nlohmann::json> out;
  // A string followed by an object makes a JSON array: a command with method "Page.enable" and no
  // params becomes ["Page.enable", {}].
  for (const auto& c : commands()) out.push_back({c["method"], c.value("params", nlohmann::json::object())});
  return out;
}

}  // namespace test_support
