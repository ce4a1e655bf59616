#include "backend/async_tempdir.hpp"

#include <mutex>

#include <boost/asio/post.hpp>

#include "runtime/runtime.hpp"

namespace kestrune {

struct AsyncTempDir::State {
  mutable std::mutex mutex;
  // The folder's path; empty once taken.
  std::filesystem::path path;
  // Whether dropping the last holder removes the folder: not after take() or remove().
  bool owned = true;

  ~State() {
    if (!owned || path.empty()) return;
    auto& rt = rt::Runtime::get();
    if (rt.io().get_executor().running_in_this_thread()) {
      // Removing a profile folder can take a while: not on a worker thread.
      boost::asio::post(rt.blocking_pool(), [p = std::move(path)] { remove_tree_quietly(p); });
    } else {
      remove_tree_quietly(path);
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
  return std::exchange(state_->path, std::filesystem::path{});
}

rt::Task<void> AsyncTempDir::remove() const { return remove_folder(state_); }

rt::Task<void> AsyncTempDir::remove_folder(std::shared_ptr<State> state) {
  if (!state) co_return;
  std::filesystem::path folder;
  {
    std::lock_guard lock(state->mutex);
    if (!state->owned) co_return;
    state->owned = false;
    folder = state->path;
  }
  if (folder.empty()) co_return;
  auto removal = [folder = std::move(folder)] { remove_tree_quietly(folder); };
  co_await rt::spawn_blocking(std::move(removal));
}

}  // namespace kestrune
