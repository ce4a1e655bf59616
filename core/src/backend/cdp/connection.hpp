#pragma once
// Internal: what every copy of a CDP transport shares.
#include <memory>
#include <string>

#include "backend/cdp/router.hpp"
#include "runtime/mpsc.hpp"

namespace kestrune::detail {

inline constexpr std::size_t kCdpOutgoingQueue = 64;

struct CdpConnection {
  enum class Kind { Pipe, WebSocket };
  Kind kind = Kind::Pipe;
  // Pipe: command bytes with their NUL. WebSocket: one text message each.
  rt::mpsc::Sender<std::string> tx;
  std::shared_ptr<CdpRouter> router;
};

}  // namespace kestrune::detail
