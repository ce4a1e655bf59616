#include "backend/async_tempdir.hpp"

#include <mutex>

#include <boost/asio/post.hpp>

#include "runtime/runtime.hpp"

namespace kestrune {

struct AsyncTempDir::State {
  mutable std::mutex mutex;
  std::optional<std::filesystem::path> path;

  ~State() {
    auto p = std::exchange(path, std::nullopt);
    if (!p) return;
    auto& rt = rt::Runtime::get();
    if (rt.io().get_executor().running_in_this_thread()) {
      // Removing a profile folder can take a while: not on a worker thread.
      boost::asio::post(rt.blocking_pool(), [p = std::move(*p)] { remove_tree_quietly(p); });
    } else {
      remove_tree_quietly(*p);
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
  return state_->path.value_or(std::filesystem::path{});
}

std::optional<std::filesystem::path> AsyncTempDir::take() {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mutex);
  return std::exchange(state_->path, std::nullopt);
}

}  // namespace kestrune
