#pragma once
// A temporary folder shared by its owners and removed when the last one is
// dropped, without blocking the asynchronous runtime's worker threads.
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "error.hpp"
#include "util/process.hpp"

namespace kestrune {

class AsyncTempDir {
 public:
  // A new folder "<system temp>/<prefix>XXXXXX" (six of A-Z, a-z, 0-9), mode 0700.
  static Result<AsyncTempDir> create(std::string_view prefix);
  explicit AsyncTempDir(TempDir dir);

  // The folder; empty once taken.
  std::filesystem::path path() const;
  // Takes the folder out; it is then no longer removed. Nothing when already taken.
  std::optional<std::filesystem::path> take();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kestrune
