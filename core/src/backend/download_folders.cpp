/*
 * Hands out one temporary downloads folder per browser context and deletes them again. folder()
 * creates on demand and records each folder twice: in folders_ for lookup, and by path in made_,
 * which outlives a single remove(). remove_all() empties both, deleting the live folders first and
 * then each recorded path once more. The mutex guards both containers and is released before
 * anything is awaited.
 */
#include "backend/download_folders.hpp"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "runtime/runtime.hpp"

namespace kestrune {

Result<AsyncTempDir> new_downloads_folder() {
  auto made = AsyncTempDir::create("kestrune-downloads-");
  if (!made)
    return std::unexpected(CoreError::backend(fmt::format("downloads tempdir: {}", bare_error_text(made.error()))));
  return std::move(*made);
}

Result<AsyncTempDir> DownloadFolders::folder(const std::optional<std::string>& context_id) {
  // The lock is held while the folder is created, so two pages of one context asking at once get
  // the same folder. A failure stores nothing, and the next call tries again.
  std::lock_guard lock(mutex_);
  const std::string key = context_id.value_or(std::string());
  if (auto it = folders_.find(key); it != folders_.end()) return it->second;
  auto made = new_downloads_folder();
  if (!made) return made;
  made_.push_back(made->path());
  folders_.emplace(key, *made);
  return made;
}

rt::Task<void> DownloadFolders::remove(std::string context_id) {
  std::optional<AsyncTempDir> folder;
  {
    // The entry is taken out under the lock and deleted after it: a coroutine may resume on
    // another thread, so a mutex must not be held across co_await. An unknown id does nothing.
    std::lock_guard lock(mutex_);
    if (auto it = folders_.find(context_id); it != folders_.end()) {
      folder = std::move(it->second);
      folders_.erase(it);
    }
  }
  if (folder) co_await folder->remove();
}

rt::Task<void> DownloadFolders::remove_all() {
  std::map<std::string, AsyncTempDir> taken;
  std::vector<std::filesystem::path> made;
  {
    std::lock_guard lock(mutex_);
    taken.swap(folders_);
    made.swap(made_);
  }
  for (auto& [id, folder] : taken) co_await folder.remove();
  auto again = [made = std::move(made)] {
    for (const auto& path : made) remove_tree_quietly(path);
  };
  // Deleting trees blocks on the file system, so it is handed to a blocking task that owns the
  // path list.
  co_await rt::spawn_blocking(std::move(again));
}

}  // namespace kestrune
