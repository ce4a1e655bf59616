#pragma once
// A private temporary folder that also serves as TMPDIR while it lives, so a
// test sees exactly the temporary folders its launches make (under tmp()).
// On drop it waits for the processes that name it and for folders removed in
// the background, then removes everything.
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/proc_util.hpp"

namespace test_support {

class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestrune-test-XXXXXX").native();
    if (::mkdtemp(tmpl.data())) dir_ = tmpl;
    std::filesystem::create_directories(tmp());
    if (const char* t = std::getenv("TMPDIR")) old_tmpdir_ = t;
    ::setenv("TMPDIR", tmp().c_str(), 1);
  }
  ~ScratchDir() {
    if (old_tmpdir_) ::setenv("TMPDIR", old_tmpdir_->c_str(), 1); else ::unsetenv("TMPDIR");
    if (dir_.empty()) return;
    // A peer that still runs may still write into the folder.
    wait_until([&] { return processes_mentioning(dir_.native()).empty(); });
    // Removed again until it is gone: a folder emptied in the background at
    // the same time makes one pass fail.
    wait_until([&] {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
      return !std::filesystem::exists(dir_, ec);
    });
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path tmp() const { return dir_ / "tmp"; }
  bool tmp_empty() const {
    std::error_code ec;
    return std::filesystem::is_empty(tmp(), ec);
  }

 private:
  std::filesystem::path dir_;
  std::optional<std::string> old_tmpdir_;
};

}  // namespace test_support
