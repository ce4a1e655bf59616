#pragma once
// CDP over the browser's remote-debugging pipe: the browser reads commands on
// its descriptor 3 and writes replies and events on its descriptor 4, every
// message ended by a NUL byte. Both are the child's end of one socket pair.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/cdp/transport.hpp"
#include "backend/child_process.hpp"
#include "error.hpp"
#include "runtime/runtime.hpp"
#include "util/process.hpp"

namespace kestrune {

class CdpPipeTransport : public CdpTransport {
 public:
  CdpPipeTransport() = default;

  // Starts `executable` with "--user-data-dir=<dir>", "--remote-debugging-pipe",
  // `args` and "--no-startup-window", in a session of its own, and connects.
  // Standard error of the browser is a pipe whose read end is in the record's
  // child; its owner must drain or close it. `scratch_dir`, when given, is the
  // browser's temporary folder (TMPDIR).
  static rt::Task<Result<std::pair<CdpPipeTransport, ChildProcessRecord>>> launch(
      std::string executable, std::string user_data_dir, std::vector<std::string> args,
      std::optional<std::string> scratch_dir = std::nullopt);

  // Carries CDP over a connected stream socket (this process's end).
  static Result<CdpPipeTransport> over_socket(UniqueFd socket);

 private:
  using CdpTransport::CdpTransport;
};

}  // namespace kestrune
