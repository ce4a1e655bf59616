#pragma once
// File copies and removals run on the runtime's blocking pool, for the
// records that hand out files (videos, downloads).
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "runtime/runtime.hpp"

namespace kestrune {

// What a blocking file step gave: the file system's error, or the text of a job
// the blocking pool could not run (it was being shut down).
struct FileStepResult {
  std::error_code error;
  std::optional<std::string> not_run;
  explicit operator bool() const { return !error && !not_run; }
};

// Copies `from` to `to`, replacing a file there; the copy takes the source's
// permission bits.
rt::Task<FileStepResult> copy_file_replacing(std::filesystem::path from, std::filesystem::path to);
// Removes the file; a missing file is no error.
rt::Task<FileStepResult> remove_file_if_present(std::filesystem::path file);

}  // namespace kestrune
