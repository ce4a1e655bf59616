#pragma once
// Internal: what every copy of a CDP transport shares.
#include <memory>
#include <string>

#include "backend/cdp/router.hpp"
#include "runtime/mpsc.hpp"

namespace kestrune::detail {

inline constexpr std::size_t kCdpOutgoingQueue = 64;
// Why commands fail once the browser's end of the pipe has gone.
inline constexpr std::string_view kPipeClosedReason = "CDP transport closed (chrome exited)";

// The outgoing side of the remote-debugging pipe (backend/cdp/pipe.cpp).
struct PipeOutbox;
// Hands one command's bytes (NUL included) to the pipe: written at once when
// nothing is queued and nothing is being written, else queued for the pipe's
// writer task (waiting while 64 messages are queued). Closed once the writer
// has stopped after a failed write.
rt::Task<std::expected<void, rt::Closed>> pipe_outbox_send(std::shared_ptr<PipeOutbox> outbox, std::string bytes);
// Takes the writer's role for a sender that writes at once, from any thread:
// true when nothing is queued or waiting, nothing is being written and the
// pipe has not stopped.
bool pipe_outbox_claim(PipeOutbox& outbox);
// Writes what the socket takes of `bytes` now, with the role taken by
// pipe_outbox_claim, and gives the role back; the rest goes to the writer
// task. Empty bytes only give the role back.
void pipe_outbox_write_claimed(PipeOutbox& outbox, std::string bytes);
// Every handle is gone: the writer writes what is queued, then shuts the
// socket down.
void pipe_outbox_close(PipeOutbox& outbox);

struct CdpConnection {
  enum class Kind { Pipe, WebSocket };
  Kind kind = Kind::Pipe;
  // The outgoing queue when there is no outbox. Pipe: command bytes with
  // their NUL. WebSocket: one text message each.
  rt::mpsc::Sender<std::string> tx;
  // The remote-debugging pipe's outbox; when set, commands go through it.
  std::shared_ptr<PipeOutbox> pipe;
  std::shared_ptr<CdpRouter> router;

  CdpConnection() = default;
  CdpConnection(const CdpConnection&) = delete;
  CdpConnection& operator=(const CdpConnection&) = delete;
  ~CdpConnection() {
    if (pipe) pipe_outbox_close(*pipe);
  }
};

}  // namespace kestrune::detail
