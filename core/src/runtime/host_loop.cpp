#include "runtime/host_loop.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"

namespace kestrune::rt {

namespace asio = boost::asio;

namespace {
thread_local std::shared_ptr<HostLoop> t_host;
thread_local HostLoop::Turn* t_scoped_turn = nullptr;
}  // namespace

HostLoop::HostLoop() : thread_(std::this_thread::get_id()) {}

std::shared_ptr<HostLoop> HostLoop::current() { return t_host; }

void HostLoop::install(std::shared_ptr<HostLoop> host) {
  if (host) host->thread_ = std::this_thread::get_id();
  t_host = std::move(host);
}

HostLoop::Turn& HostLoop::Turn::operator=(Turn&& other) noexcept {
  if (this != &other) {
    let_go();
    host_ = std::move(other.host_);
    place_ = other.place_;
  }
  return *this;
}

void HostLoop::Turn::let_go() {
  if (auto host = std::move(host_)) host->settle_turn(place_, nullptr);
}

HostLoop::Turn HostLoop::reserve_turn() {
  std::lock_guard lk(m_);
  if (detached_.load()) return {};
  turns_.emplace_back();
  return Turn(shared_from_this(), first_turn_ + turns_.size() - 1);
}

HostLoop::TurnScope::TurnScope(Turn turn) : turn_(std::move(turn)), outer_(t_scoped_turn) { t_scoped_turn = &turn_; }

HostLoop::TurnScope::~TurnScope() { t_scoped_turn = outer_; }

bool HostLoop::release_turns_locked(std::vector<Job>& wakers) {
  const bool was_empty = queue_.empty();
  while (!turns_.empty()) {
    auto& front = turns_.front();
    // A waker left in a settled place (its task went away) is only dropped,
    // outside the lock like the others: calling it then does nothing.
    if (front.waker) wakers.push_back(std::move(front.waker));
    if (!front.settled || front.queued) break;
    if (front.job) {
      // A task that takes a later place runs at once; it must not pass this
      // job on its way through the queue.
      front.queued = true;
      queue_.push_back([host = shared_from_this(), place = first_turn_, job = std::move(front.job)]() mutable {
        job();
        host->turn_ran(place);
      });
      break;
    }
    turns_.pop_front();
    ++first_turn_;
  }
  return was_empty && !queue_.empty();
}

void HostLoop::turn_ran(std::uint64_t place) {
  bool wake_now = false;
  std::vector<Job> wakers;
  {
    std::lock_guard lk(m_);
    if (detached_.load() || turns_.empty() || place != first_turn_) return;
    turns_.pop_front();
    ++first_turn_;
    wake_now = release_turns_locked(wakers);
  }
  for (auto& waker : wakers) waker();
  if (wake_now && !(in_turn_.load(std::memory_order_relaxed) && on_host_thread())) wake();
}

void HostLoop::settle_turn(std::uint64_t place, Job job) {
  bool wake_now = false;
  std::vector<Job> wakers;
  {
    std::lock_guard lk(m_);
    if (!detached_.load()) {
      // A place before first_turn_ has gone with the detach or was taken.
      if (place >= first_turn_ && place - first_turn_ < turns_.size()) {
        auto& slot = turns_[place - first_turn_];
        slot.settled = true;
        slot.job = std::move(job);
      } else if (job) {
        wake_now = queue_.empty();
        queue_.push_back(std::move(job));
      }
      job = nullptr;
      wake_now = release_turns_locked(wakers) || wake_now;
    }
  }
  // Outside the lock: a waker resumes its task through this host.
  for (auto& waker : wakers) waker();
  if (job) {
    // Detached: the workers run it.
    asio::post(Runtime::get().executor(), std::move(job));
    return;
  }
  if (wake_now && !(in_turn_.load(std::memory_order_relaxed) && on_host_thread())) wake();
}

bool HostLoop::take_or_wait(std::uint64_t place, Job waker) {
  bool wake_now = false;
  std::vector<Job> wakers;
  {
    std::lock_guard lk(m_);
    if (detached_.load() || place < first_turn_ || place - first_turn_ >= turns_.size()) return true;
    if (place != first_turn_) {
      turns_[place - first_turn_].waker = std::move(waker);
      return false;
    }
    turns_.front().settled = true;
    wake_now = release_turns_locked(wakers);
  }
  for (auto& w : wakers) w();
  if (wake_now && !(in_turn_.load(std::memory_order_relaxed) && on_host_thread())) wake();
  return true;
}

Task<void> take_turn(HostLoop::Turn turn) {
  if (!turn) co_return;
  HostLoop& host = *turn.host_;
  // Elsewhere than on its host the turn is let go: nothing there may wait for the host.
  if (!host.on_host_thread() || host.detached()) co_return;
  auto channel = oneshot::channel<bool>();
  HostLoop::Job waker = [tx = std::move(channel.first)]() mutable { tx.send(true); };
  if (host.take_or_wait(turn.place_, std::move(waker))) {
    turn.host_.reset();
    co_return;
  }
  // Woken once the places before it have gone (or dropped with the host's
  // detach); the turn, let go as this ends, lets the later ones go.
  auto woken = co_await channel.second.recv();
  (void)woken;
}

void HostLoop::post(Job job) {
  if (t_scoped_turn != nullptr && t_scoped_turn->host_.get() == this) {
    // The first job of a turn's scope takes its place.
    auto keep = std::move(t_scoped_turn->host_);
    settle_turn(t_scoped_turn->place_, std::move(job));
    return;
  }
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
  std::vector<Job> wakers;
  {
    std::lock_guard lk(m_);
    detached_ = true;
    // What waited for an earlier place goes in its order; the places are let go.
    for (auto& slot : turns_) {
      if (slot.job) queue_.push_back(std::move(slot.job));
      if (slot.waker) wakers.push_back(std::move(slot.waker));
    }
    turns_.clear();
    left.swap(queue_);
  }
  for (auto& waker : wakers) waker();
  for (auto& job : left) asio::post(Runtime::get().executor(), std::move(job));
}

}  // namespace kestrune::rt
