#pragma once
// Starts Debian's chromium headless for tests, with the flags this machine
// needs (no sandbox as root, no GPU, no network chatter: there is no
// internet), a fresh temporary profile, and debugging over the pipe on
// descriptors 3/4 or on a port the browser picks. Stopping (or dropping) kills
// the browser's whole process group and removes the profile.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/process.hpp"

namespace test_support {

// The test browser: $CHROMIUM_PATH when it is set, else /usr/bin/chromium;
// empty when that one is not an executable file.
std::string chromium_executable();

// Why no test browser can be used, naming the path (and the variable) looked
// at; empty when chromium_executable() names one.
std::string chromium_missing_reason();

// True when the environment says this is a CI run ($CI set, and neither empty,
// "0" nor "false"): a browser the tests need must then be there.
bool browsers_required();

// The flags every test browser gets (without profile and debugging flags).
std::vector<std::string> chromium_test_flags();

// Tests that need Chromium start with this. Without one they are skipped with
// the reason, except in CI, where they fail with it: a run that tested nothing
// must not pass.
#define KESTRUNE_REQUIRE_CHROMIUM()                                                          \
  do {                                                                                       \
    if (const std::string kestrune_missing_ = ::test_support::chromium_missing_reason();     \
        !kestrune_missing_.empty()) {                                                        \
      if (::test_support::browsers_required())                                               \
        GTEST_FAIL() << kestrune_missing_ << " (CI is set: a missing browser fails the run)"; \
      else                                                                                   \
        GTEST_SKIP() << kestrune_missing_;                                                   \
    }                                                                                        \
  } while (0)

class Chromium {
 public:
  enum class Debugging { Pipe, Port };
  struct Options {
    Debugging debugging = Debugging::Pipe;
    std::vector<std::string> extra_args;
  };

  // Starts the browser; in Port mode waits (at most 20 s) for DevToolsActivePort.
  static kestrune::Result<std::unique_ptr<Chromium>> launch(Options opts);
  static kestrune::Result<std::unique_ptr<Chromium>> launch() { return launch(Options{}); }
  ~Chromium();

  // Kills the process group, reaps the browser and removes the profile.
  void stop();

  pid_t pid() const { return child_.pid(); }
  kestrune::ChildProcess& child() { return child_; }
  const std::filesystem::path& profile() const { return profile_.path(); }

  // Pipe mode: this process's end of the socket on the browser's 3 and 4.
  int pipe_fd() const { return pipe_.get(); }
  // Writes one message and its NUL.
  bool send(std::string_view message);
  // The next message without its NUL; nothing on end of input or time-out.
  std::optional<std::string> receive(std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // Port mode: from DevToolsActivePort.
  std::uint16_t port() const { return port_; }
  const std::string& ws_url() const { return ws_url_; }

 private:
  Chromium() = default;
  kestrune::TempDir profile_;
  kestrune::ChildProcess child_;
  kestrune::UniqueFd pipe_;
  std::string pending_;
  std::uint16_t port_ = 0;
  std::string ws_url_;
};

}  // namespace test_support
