#pragma once
// Internal: what every copy of a CDP transport shares.
#include <memory>
#include <string>

#include "backend/cdp/router.hpp"
#include "backend/socket_outbox.hpp"
#include "runtime/mpsc.hpp"

namespace kestrune::detail {

inline constexpr std::size_t kCdpOutgoingQueue = 64;
// Why commands fail once the browser's end of the pipe has gone.
inline constexpr std::string_view kPipeClosedReason = "CDP transport closed (chrome exited)";

struct CdpConnection {
  enum class Kind { Pipe, WebSocket };
  Kind kind = Kind::Pipe;
  // The outgoing queue when there is no outbox. Pipe: command bytes with
  // their NUL. WebSocket: one text message each.
  rt::mpsc::Sender<std::string> tx;
  // The remote-debugging pipe's outbox; when set, commands go through it.
  std::shared_ptr<SocketOutbox> pipe;
  std::shared_ptr<CdpRouter> router;

  CdpConnection() = default;
  CdpConnection(const CdpConnection&) = delete;
  CdpConnection& operator=(const CdpConnection&) = delete;
  ~CdpConnection() {
    if (pipe) outbox_close(*pipe);
  }
};

}  // namespace kestrune::detail
