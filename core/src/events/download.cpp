/*
 * Tracks downloads from their start to their end and lets callers wait for, copy or delete the
 * resulting file. Each record begins in progress in a watch channel; finish or fail_if_unfinished
 * moves it to completed or failed, and path, save_as and delete_file all wait for that change
 * before they touch the file. The list guards its records with one mutex, while each record has
 * another for its name and path. A suggested name is cut to a bare file name before it is stored,
 * and the initial file path is built from the folder and guid instead.
 */
#include "events/download.hpp"

#include "util/file_copy.hpp"
#include "util/text.hpp"

#include <algorithm>

namespace kestrune {

Result<TempDir> make_downloads_folder(const std::optional<std::filesystem::path>& parent) {
  auto dir = TempDir::create("kestrune-downloads-", parent);
  if (!dir) {
    // An Io error has a text field that can be quoted directly; other kinds fall back to their
    // text() form.
    auto* io = dir.error().get_if<CoreError::Io>();
    return std::unexpected(CoreError::backend("downloads tempdir: " + (io ? io->text : dir.error().text())));
  }
  return dir;
}

bool is_single_path_component(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // NUL is refused because system calls take C strings and would cut the name there. A backslash
  // passes here, although file_name_component treats it as a separator.
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::string file_name_component(std::string_view suggested) {
  // Cuts at whichever separator comes last: "a/b\c.txt" gives "c.txt", and "dir/" gives an empty
  // name.
  const auto slash = suggested.find_last_of("/\\");
  if (slash != std::string_view::npos) suggested.remove_prefix(slash + 1);
  std::string out;
  out.reserve(suggested.size());
  for (char c : suggested) {
    // Where char is signed, UTF-8 bytes from 0x80 up are negative and would count as below 0x20,
    // so without the cast non-ASCII letters would be dropped.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) continue;
    out.push_back(c);
  }
  // Tested after the control characters are gone, because removing them can produce such a name: a
  // dot, a tab and a dot become "..".
  if (out == "." || out == "..") out.clear();
  return out;
}

namespace {
std::string join_path(const std::string& folder, const std::string& name) {
  // A name that starts with a slash replaces the folder. Otherwise "/tmp/d" and "g1" give
  // "/tmp/d/g1", with no second slash if the folder already ends in one.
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
      suggested_filename_(file_name_component(suggested_filename)) {
  // Built from the members because the constructor parameters have already been moved from.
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
  std::string component = file_name_component(name);
  std::lock_guard lk(mutex_);
  suggested_filename_ = std::move(component);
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
    // Copied under the lock so that the state can be sent after it is released. With no saved path
    // given, the completed state carries the path already held. Unlike fail_if_unfinished, this
    // method does not check whether the download has ended before.
    path = path_;
  }
  if (failure) {
    state_.send(DownloadState{DownloadState::Kind::Failed, std::move(*failure)});
  } else {
    state_.send(DownloadState{DownloadState::Kind::Completed, std::move(path)});
  }
}

void Download::fail_if_unfinished(std::string failure) {
  state_.send_modify([&](DownloadState& state) {
    // The kind is tested inside the modify callback, on the value being changed, so a completed
    // download stays completed and an earlier failure keeps its text.
    if (state.kind == DownloadState::Kind::InProgress) state = DownloadState{DownloadState::Kind::Failed, std::move(failure)};
  });
}

rt::Task<DownloadState> Download::wait_for_terminal_state() const {
  auto rx = state_.subscribe();
  auto r = co_await rx.wait_for([](const DownloadState& s) { return s.kind != DownloadState::Kind::InProgress; });
  // A wait that fails gives the default state, still InProgress, which path() turns into an error
  // of its own.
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

rt::Task<Result<void>> Download::delete_file() const {
  // The coroutine reaches its captured this through the closure object, so the closure is a named
  // local that lives until run has finished.
  auto remove = [this]() -> rt::Task<Result<void>> {
    (void)co_await wait_for_terminal_state();
    // The path is read after the wait because finish may have replaced it. The outcome of the
    // download is ignored, so a failed one has its leftover file removed too.
    auto removed = co_await remove_file_if_present(current_path());
    if (removed.not_run) co_return std::unexpected(CoreError::io(*removed.not_run));
    if (removed.error) co_return std::unexpected(CoreError::io(text::os_error_text(removed.error.value())));
    co_return Result<void>{};
  };
  co_return co_await delete_once_.run(remove);
}

rt::Task<Result<void>> Download::save_as(std::filesystem::path target) const {
  auto source = co_await path();
  // A failed download returns here, before any target folder is created.
  if (!source) co_return std::unexpected(std::move(source.error()));
  if (target.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) co_return std::unexpected(CoreError::io(text::os_error_text(ec.value())));
  }
  auto copied = co_await copy_file_replacing(*source, std::move(target));
  if (copied.not_run) co_return std::unexpected(CoreError::io(*copied.not_run));
  if (copied.error) co_return std::unexpected(CoreError::io(text::os_error_text(copied.error.value())));
  co_return Result<void>{};
}

void DownloadList::end_downloads_of(const std::weak_ptr<PageState>& page) {
  std::vector<std::shared_ptr<Download>> ended;
  {
    std::lock_guard lk(mutex_);
    auto same_page = [&](const std::shared_ptr<Download>& d) {
      // Two weak pointers match when neither orders before the other, meaning they share an owner.
      // This still works once the page has been destroyed, when lock() would give null for both
      // sides.
      return !d->page().owner_before(page) && !page.owner_before(d->page());
    };
    for (const auto& d : downloads_)
      if (same_page(d)) ended.push_back(d);
    std::erase_if(downloads_, same_page);
  }
  // Runs with the list unlocked, so code that reacts to the failure can use the list; the copies
  // in ended keep the records alive after the erase.
  for (const auto& d : ended) d->fail_if_unfinished("Target page, context or browser has been closed");
}

void DownloadList::push(const std::shared_ptr<Download>& download) {
  {
    std::lock_guard lk(mutex_);
    downloads_.push_back(download);
  }
  // The download is already stored and the mutex released, so a handler can call find or take
  // without deadlocking.
  announce(download);
}

void DownloadList::announce(const std::shared_ptr<Download>& download) const {
  handlers.notify(download);
  waits.offer(download);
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
  // The list's ownership moves to the caller before the emptied slot is erased; an unknown guid
  // gives null, as in find.
  auto d = std::move(*it);
  downloads_.erase(it);
  return d;
}

std::size_t DownloadList::size() const {
  std::lock_guard lk(mutex_);
  return downloads_.size();
}

}  // namespace kestrune
