#pragma once
// A temporary folder shared by its owners and removed when the last one is
// dropped, without blocking the asynchronous runtime's worker threads.
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "error.hpp"
#include "runtime/types.hpp"
#include "util/process.hpp"

namespace kestrune {

class AsyncTempDir {
 public:
  // A new folder "<system temp>/<prefix>XXXXXX" (six of A-Z, a-z, 0-9), mode 0700.
  static Result<AsyncTempDir> create(std::string_view prefix);
  explicit AsyncTempDir(TempDir dir);

  // The folder; empty once taken.
  std::filesystem::path path() const;
  // Takes the folder out; it is then no longer removed. Nothing when already
  // taken or removed.
  std::optional<std::filesystem::path> take();
  // Removes the folder and what it holds now, for every holder (path() still
  // names where it was); later calls and drops remove nothing. The removal
  // runs on the blocking pool.
  rt::Task<void> remove() const;

 private:
  struct State;
  static rt::Task<void> remove_folder(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace kestrune
