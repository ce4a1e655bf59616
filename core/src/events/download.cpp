#include "events/download.hpp"

#include <algorithm>

namespace kestrune {

Result<TempDir> make_downloads_folder(const std::optional<std::filesystem::path>& parent) {
  auto dir = TempDir::create("kestrune-downloads-", parent);
  if (!dir) {
    auto* io = dir.error().get_if<CoreError::Io>();
    return std::unexpected(CoreError::backend("downloads tempdir: " + (io ? io->text : dir.error().text())));
  }
  return dir;
}

bool is_single_path_component(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

namespace {
std::string join_path(const std::string& folder, const std::string& name) {
  if (!name.empty() && name.front() == '/') return name;
  if (folder.empty() || folder.back() == '/') return folder + name;
  return folder + "/" + name;
}
}  // namespace

Download::Download(std::weak_ptr<PageState> page, std::string guid, std::string url, std::string suggested_filename,
                   std::string folder, DownloadCancel cancel)
    : guid_(std::move(guid)),
      url_(std::move(url)),
      folder_(std::move(folder)),
      page_(std::move(page)),
      cancel_(std::move(cancel)),
      suggested_filename_(std::move(suggested_filename)) {
  path_ = join_path(folder_, guid_);
  auto [tx, rx] = rt::watch::channel<DownloadState>(DownloadState{});
  state_ = std::move(tx);
}

std::shared_ptr<Download> Download::create(std::weak_ptr<PageState> page, std::string guid, std::string url,
                                           std::string suggested_filename, std::string downloads_folder,
                                           DownloadCancel cancel) {
  return std::shared_ptr<Download>(new Download(std::move(page), std::move(guid), std::move(url),
                                                std::move(suggested_filename), std::move(downloads_folder),
                                                std::move(cancel)));
}

std::string Download::suggested_filename() const {
  std::lock_guard lk(mutex_);
  return suggested_filename_;
}

void Download::set_suggested_filename(std::string name) {
  std::lock_guard lk(mutex_);
  suggested_filename_ = std::move(name);
}

std::string Download::current_path() const {
  std::lock_guard lk(mutex_);
  return path_;
}

void Download::finish(std::optional<std::string> saved_path, std::optional<std::string> failure) {
  std::string path;
  {
    std::lock_guard lk(mutex_);
    if (saved_path) path_ = std::move(*saved_path);
    path = path_;
  }
  if (failure) {
    state_.send(DownloadState{DownloadState::Kind::Failed, std::move(*failure)});
  } else {
    state_.send(DownloadState{DownloadState::Kind::Completed, std::move(path)});
  }
}

rt::Task<DownloadState> Download::wait_for_terminal_state() const {
  auto rx = state_.subscribe();
  auto r = co_await rx.wait_for([](const DownloadState& s) { return s.kind != DownloadState::Kind::InProgress; });
  if (!r) co_return DownloadState{};
  co_return std::move(*r);
}

rt::Task<Result<std::string>> Download::path() const {
  auto state = co_await wait_for_terminal_state();
  switch (state.kind) {
    case DownloadState::Kind::Completed: co_return std::move(state.text);
    case DownloadState::Kind::Failed: co_return std::unexpected(CoreError::backend(std::move(state.text)));
    case DownloadState::Kind::InProgress: break;
  }
  co_return std::unexpected(CoreError::backend("download watch closed before reaching terminal state"));
}

void DownloadList::push(const std::shared_ptr<Download>& download) {
  {
    std::lock_guard lk(mutex_);
    downloads_.push_back(download);
  }
  handlers.notify(download);
}

void DownloadList::store(const std::shared_ptr<Download>& download) {
  std::lock_guard lk(mutex_);
  downloads_.push_back(download);
}

std::shared_ptr<Download> DownloadList::find(std::string_view guid) const {
  std::lock_guard lk(mutex_);
  for (const auto& d : downloads_) {
    if (d->guid() == guid) return d;
  }
  return nullptr;
}

std::shared_ptr<Download> DownloadList::take(std::string_view guid) {
  std::lock_guard lk(mutex_);
  auto it = std::find_if(downloads_.begin(), downloads_.end(), [&](const auto& d) { return d->guid() == guid; });
  if (it == downloads_.end()) return nullptr;
  auto d = std::move(*it);
  downloads_.erase(it);
  return d;
}

std::size_t DownloadList::size() const {
  std::lock_guard lk(mutex_);
  return downloads_.size();
}

}  // namespace kestrune
