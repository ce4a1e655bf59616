/*
 * Keeps a mutex-guarded table of page folders, filled on demand; the removals share one coroutine
 * that takes matching entries out under the lock and then deletes their folders.
 */
#include "backend/upload_folders.hpp"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "runtime/runtime.hpp"

namespace kestrune {

Result<AsyncTempDir> UploadFolders::folder(const std::optional<std::string>& context_id, const std::string& page_id) {
  std::lock_guard lock(mutex_);
  if (auto it = folders_.find(page_id); it != folders_.end()) return it->second.folder;
  // Made under the lock, so two first calls for one page cannot make two folders; a failure stores
  // nothing, and the next call tries again.
  auto made = AsyncTempDir::create("kestrune-files-");
  if (!made)
    return std::unexpected(
        CoreError::backend(fmt::format("failed to create upload temp dir: {}", bare_error_text(made.error()))));
  folders_.emplace(page_id, Entry{context_id.value_or(std::string()), *made});
  return std::move(*made);
}

rt::Task<void> UploadFolders::remove_where(bool all, std::string context_id, std::string page_id) {
  std::vector<AsyncTempDir> taken;
  {
    std::lock_guard lock(mutex_);
    for (auto it = folders_.begin(); it != folders_.end();) {
      // Unless all go, a non-empty page id decides alone; otherwise contexts are compared, ""
      // matching the default one.
      const bool match = all || (!page_id.empty() ? it->first == page_id : it->second.context == context_id);
      if (match) {
        taken.push_back(std::move(it->second.folder));
        it = folders_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Outside the lock, as a std::mutex must not stay held across a suspension.
  for (auto& folder : taken) co_await folder.remove();
}

rt::Task<void> UploadFolders::remove_page(std::string page_id) { return remove_where(false, "", std::move(page_id)); }

rt::Task<void> UploadFolders::remove_context(std::string context_id) {
  return remove_where(false, std::move(context_id), "");
}

rt::Task<void> UploadFolders::remove_all() { return remove_where(true, "", ""); }

}  // namespace kestrune
