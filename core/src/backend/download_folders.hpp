#pragma once
// The downloads folders of one browser: a private folder per browser context,
// shared by the context's pages, so every download of the context lands in
// one place whichever page started it. A context's folder goes when the
// context is closed, the others when the browser is stopped.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend/async_tempdir.hpp"
#include "error.hpp"
#include "runtime/types.hpp"

namespace kestrune {

class DownloadFolders {
 public:
  // The folder of browser context `context_id` (none: the browser's default
  // context), "kestrune-downloads-…" made on first use; Backend "downloads
  // tempdir: <system text>" when it cannot be made.
  Result<AsyncTempDir> folder(const std::optional<std::string>& context_id);
  // Forgets the context's folder and removes it with the files in it.
  rt::Task<void> remove(std::string context_id);
  // The same for every context, and again every folder removed before: a
  // download still running when its folder went makes the folder anew when
  // it ends. Run once the browser has stopped.
  rt::Task<void> remove_all();

 private:
  std::mutex mutex_;
  // By context id; the default context under "".
  std::map<std::string, AsyncTempDir> folders_;
  std::vector<std::filesystem::path> made_;
};

// A new downloads folder that no context shares; Backend "downloads tempdir:
// <system text>" when it cannot be made.
Result<AsyncTempDir> new_downloads_folder();

}  // namespace kestrune
