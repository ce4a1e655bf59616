#pragma once
// Downloads: the record with its state channel, and the page's download list.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "events/events.hpp"
#include "runtime/types.hpp"
#include "runtime/watch.hpp"
#include "util/process.hpp"
#include "util/retry_once.hpp"

namespace kestrune {

struct DownloadState {
  enum class Kind : std::uint8_t { InProgress = 0, Completed = 1, Failed = 2 };
  Kind kind = Kind::InProgress;
  std::string text;  // the saved path (Completed) or the failure text (Failed)
  bool operator==(const DownloadState&) const = default;
};

using DownloadCancel = std::function<rt::Task<Result<void>>()>;

// A new downloads folder "kestrune-downloads-XXXXXX" (mode 0700) in the system's
// temporary folder (or `parent`), removed with its contents when dropped.
// Fails with Backend "downloads tempdir: <system text>".
Result<TempDir> make_downloads_folder(const std::optional<std::filesystem::path>& parent = std::nullopt);

// True when `name` can only name an entry of a folder: not empty, not "." or "..", no "/" or NUL.
bool is_single_path_component(std::string_view name);

// The one file-name component of a name a browser suggested: the text after
// its last "/" or "\", without control characters; "." and ".." give "".
std::string file_name_component(std::string_view suggested);

class Download {
 public:
  // The file path is the folder joined with the guid; the state is InProgress.
  static std::shared_ptr<Download> create(std::weak_ptr<PageState> page, std::string guid, std::string url,
                                          std::string suggested_filename, std::string downloads_folder,
                                          DownloadCancel cancel);
  Download(const Download&) = delete;
  Download& operator=(const Download&) = delete;

  const std::string& guid() const { return guid_; }
  const std::string& url() const { return url_; }
  const std::string& downloads_folder() const { return folder_; }
  const std::weak_ptr<PageState>& page() const { return page_; }
  const DownloadCancel& cancel() const { return cancel_; }

  std::string suggested_filename() const;
  void set_suggested_filename(std::string name);
  std::string current_path() const;

  // A given saved path replaces the path; then Completed with the path, or Failed with the text.
  void finish(std::optional<std::string> saved_path, std::optional<std::string> failure);
  // Failed with the text, unless the download has already ended.
  void fail_if_unfinished(std::string failure);
  rt::Task<DownloadState> wait_for_terminal_state() const;
  rt::Task<Result<std::string>> path() const;
  // Waits for the end (either way), then removes the file; a missing file is no
  // error. Calls made meanwhile share the outcome; after a failure the next
  // call tries again, after a success calls succeed at once.
  rt::Task<Result<void>> delete_file() const;
  // Waits for the file, then copies it to `target` (its folders made first),
  // replacing a file there; the download keeps its own file.
  rt::Task<Result<void>> save_as(std::filesystem::path target) const;

 private:
  Download(std::weak_ptr<PageState> page, std::string guid, std::string url, std::string suggested_filename,
           std::string folder, DownloadCancel cancel);
  std::string guid_;
  std::string url_;
  std::string folder_;
  std::weak_ptr<PageState> page_;
  DownloadCancel cancel_;
  rt::watch::Sender<DownloadState> state_;
  mutable std::mutex mutex_;  // suggested name and path
  std::string suggested_filename_;
  std::string path_;
  RetryOnce delete_once_;
};

class DownloadList {
 public:
  // The listeners' hooks: each is told of every download.
  WaiterList<Download> handlers;
  // The pending one-time waits, oldest first: each download goes to the oldest
  // wait that takes it, so a burst of downloads gives each wait its own.
  WaiterList<Download> waits;

  // Appends the download, then announces it.
  void push(const std::shared_ptr<Download>& download);
  // Tells every handler and offers the download to the waits (the answers are
  // not used).
  void announce(const std::shared_ptr<Download>& download) const;
  // Keeps the download without telling the handlers (a backend that announces
  // it later, once it is named).
  void store(const std::shared_ptr<Download>& download);
  // Takes every download of that page out of the list and fails those still
  // under way with the closed-target text: a page or browser that goes leaves
  // none of its downloads waiting for an end that will not be reported.
  void end_downloads_of(const std::weak_ptr<PageState>& page);
  std::shared_ptr<Download> find(std::string_view guid) const;
  // The first download with the guid, taken out of the list.
  std::shared_ptr<Download> take(std::string_view guid);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Download>> downloads_;
};

}  // namespace kestrune
