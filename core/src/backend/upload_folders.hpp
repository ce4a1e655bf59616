#pragma once
// The upload folders of one browser: a private "kestrune-files-…" folder per
// page for the files an action writes before a file input takes them. The
// browser reads those files when the page uses them (a form posts them later),
// so a folder stays until its page, its context or the browser closes.
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "backend/async_tempdir.hpp"
#include "error.hpp"
#include "runtime/types.hpp"

namespace kestrune {

class UploadFolders {
 public:
  // The folder of page `page_id` in context `context_id` (none: the default
  // context), made on first use; Backend "failed to create upload temp dir:
  // <system text>" when it cannot be made.
  Result<AsyncTempDir> folder(const std::optional<std::string>& context_id, const std::string& page_id);
  // Forgets and removes the page's folder, the context's folders, or all.
  rt::Task<void> remove_page(std::string page_id);
  rt::Task<void> remove_context(std::string context_id);
  rt::Task<void> remove_all();

 private:
  struct Entry {
    std::string context;  // "" for the default context
    AsyncTempDir folder;
  };
  rt::Task<void> remove_where(bool all, std::string context_id, std::string page_id);

  std::mutex mutex_;
  std::map<std::string, Entry> folders_;  // by page id
};

}  // namespace kestrune
