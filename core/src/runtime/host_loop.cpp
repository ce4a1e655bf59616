#include "runtime/host_loop.hpp"

#include <cstdio>
#include <exception>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "runtime/runtime.hpp"

namespace kestrune::rt {

namespace asio = boost::asio;

namespace {
thread_local std::shared_ptr<HostLoop> t_host;
}  // namespace

HostLoop::HostLoop() : thread_(std::this_thread::get_id()) {}

std::shared_ptr<HostLoop> HostLoop::current() { return t_host; }

void HostLoop::install(std::shared_ptr<HostLoop> host) {
  if (host) host->thread_ = std::this_thread::get_id();
  t_host = std::move(host);
}

void HostLoop::post(Job job) {
  bool wake_now = false;
  bool queued = false;
  {
    std::lock_guard lk(m_);
    if (!detached_.load()) {
      wake_now = queue_.empty();
      queue_.push_back(std::move(job));
      queued = true;
    }
  }
  if (!queued) {
    // Detached: the workers run it.
    asio::post(Runtime::get().executor(), std::move(job));
    return;
  }
  // The host's own turn runs what it queues before it ends.
  if (wake_now && !(in_turn_.load(std::memory_order_relaxed) && on_host_thread())) wake();
}

bool HostLoop::run_queued(const std::function<void()>& first, std::size_t limit) {
  const bool was_runtime_thread = detail::exchange_runtime_thread(true);
  const bool was_in_turn = in_turn_.exchange(true);
  if (first) first();
  for (std::size_t n = 0; n < limit; ++n) {
    Job job;
    {
      std::lock_guard lk(m_);
      if (queue_.empty()) break;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      job();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "kestrune: a job on the host thread failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "kestrune: a job on the host thread failed\n");
    }
  }
  in_turn_ = was_in_turn;
  detail::exchange_runtime_thread(was_runtime_thread);
  bool left = false;
  {
    std::lock_guard lk(m_);
    left = !queue_.empty();
  }
  if (left) wake();
  return left;
}

void HostLoop::detach() {
  std::deque<Job> left;
  {
    std::lock_guard lk(m_);
    detached_ = true;
    left.swap(queue_);
  }
  for (auto& job : left) asio::post(Runtime::get().executor(), std::move(job));
}

}  // namespace kestrune::rt
