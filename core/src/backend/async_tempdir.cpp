#include "backend/async_tempdir.hpp"

#include <mutex>

#include <boost/asio/post.hpp>

#include "runtime/runtime.hpp"
#include "util/exit_sweep.hpp"

namespace kestrune {

struct AsyncTempDir::State {
  mutable std::mutex mutex;
  // The folder's path; empty once taken.
  std::filesystem::path path;
  // Whether dropping the last holder removes the folder: not after take() or remove().
  bool owned = true;
  // The exit handler's record of the folder, forgotten once it is removed or
  // taken (0: none).
  exit_sweep::EntryId exit_entry = 0;

  ~State() {
    if (!owned || path.empty()) {
      exit_sweep::remove(exit_entry);
      return;
    }
    auto& rt = rt::Runtime::get();
    if (rt.io().get_executor().running_in_this_thread()) {
      // Removing a profile folder can take a while: not on a worker thread.
      boost::asio::post(rt.blocking_pool(), [p = std::move(path), entry = exit_entry] {
        remove_tree_quietly(p);
        exit_sweep::remove(entry);
      });
    } else {
      remove_tree_quietly(path);
      exit_sweep::remove(exit_entry);
    }
  }
};

Result<AsyncTempDir> AsyncTempDir::create(std::string_view prefix) {
  auto dir = TempDir::create(prefix);
  if (!dir) return std::unexpected(std::move(dir.error()));
  return AsyncTempDir(std::move(*dir));
}

AsyncTempDir::AsyncTempDir(TempDir dir) : state_(std::make_shared<State>()) {
  state_->path = dir.release();
  state_->exit_entry = exit_sweep::add_folder(state_->path);
}

std::filesystem::path AsyncTempDir::path() const {
  if (!state_) return {};
  std::lock_guard lock(state_->mutex);
  return state_->path;
}

std::optional<std::filesystem::path> AsyncTempDir::take() {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mutex);
  if (!state_->owned || state_->path.empty()) return std::nullopt;
  state_->owned = false;
  exit_sweep::remove(std::exchange(state_->exit_entry, 0));
  return std::exchange(state_->path, std::filesystem::path{});
}

rt::Task<void> AsyncTempDir::remove() const { return remove_folder(state_); }

rt::Task<void> AsyncTempDir::remove_folder(std::shared_ptr<State> state) {
  if (!state) co_return;
  std::filesystem::path folder;
  exit_sweep::EntryId entry = 0;
  {
    std::lock_guard lock(state->mutex);
    if (!state->owned) co_return;
    state->owned = false;
    folder = state->path;
    entry = std::exchange(state->exit_entry, 0);
  }
  if (folder.empty()) {
    exit_sweep::remove(entry);
    co_return;
  }
  auto removal = [folder = std::move(folder), entry] {
    remove_tree_quietly(folder);
    exit_sweep::remove(entry);
  };
  co_await rt::spawn_blocking(std::move(removal));
}

}  // namespace kestrune
