#pragma once
// The last lines a child process wrote to a pipe (its standard error, say):
// drained on the shared runtime so the child never stalls on a full pipe, and
// kept, a few kilobytes at most, for the error of a start that failed.
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "error.hpp"
#include "runtime/runtime.hpp"
#include "util/process.hpp"

namespace kestrune {

class OutputTail {
 public:
  static constexpr std::size_t kKept = 4096;

  // Reads `fd` until its end, keeping its last `kKept` bytes. A descriptor
  // that cannot be read gives an empty tail.
  static std::shared_ptr<OutputTail> drain(UniqueFd fd);

  // Adds bytes read elsewhere (a reader that looks at the lines itself).
  void add(std::string_view bytes);
  // Marks the end of the output.
  void end();

  // The kept lines once the output ended (or `wait` passed): whole lines
  // only, invalid UTF-8 replaced, the passwords of URLs left out; "" when the
  // child wrote nothing.
  rt::Task<std::string> text_at_end(std::chrono::milliseconds wait);

  // `error` with the kept lines after it ("…\nBrowser output (standard error,
  // last lines):\n…"), when there are any.
  static CoreError with_output(CoreError error, const std::string& lines);

 private:
  std::mutex mutex_;
  std::string kept_;
  bool cut_ = false;  // the kept text begins inside a line
  bool ended_ = false;
};

}  // namespace kestrune
