#pragma once
// CDP over a WebSocket to a browser's debugging endpoint, one JSON text per
// text message.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/cdp/transport.hpp"
#include "backend/child_process.hpp"
#include "backend/websocket.hpp"
#include "error.hpp"
#include "runtime/runtime.hpp"

namespace kestrune {

class CdpWsTransport : public CdpTransport {
 public:
  CdpWsTransport() = default;

  // Starts `executable` with "--user-data-dir=<dir>", "--remote-debugging-port=0",
  // `args` and "--no-startup-window", in a session of its own, waits for the
  // DevToolsActivePort file in the user-data folder and connects to it. The
  // browser's standard error is a pipe held by the record's child.
  // `scratch_dir`, when given, is the browser's temporary folder (TMPDIR).
  static rt::Task<Result<std::pair<CdpWsTransport, ChildProcessRecord>>> launch(
      std::string executable, std::string user_data_dir, std::vector<std::string> args,
      std::optional<std::string> scratch_dir = std::nullopt);

  // Connects to a ws:// or wss:// URL; wss:// checks the peer's certificate
  // against the system's trusted roots and the host name.
  // `headers` join the opening handshake.
  static rt::Task<Result<CdpWsTransport>> connect(std::string url, WsHeaders headers = {});

 private:
  using CdpTransport::CdpTransport;
};

}  // namespace kestrune
