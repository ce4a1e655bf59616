#pragma once
// A host loop on a thread of its own, standing in for the JavaScript thread:
// its loop polls a wake-up descriptor and the descriptors it watches, and runs
// the host's jobs after each wake-up. `call` runs a function on that thread
// outside the host's jobs, the way a JavaScript method runs there.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/host_loop.hpp"

namespace test_support {

class ThreadHost final : public kestrune::rt::HostLoop {
 public:
  static std::shared_ptr<ThreadHost> start() {
    auto host = std::shared_ptr<ThreadHost>(new ThreadHost());
    auto installed = std::make_shared<std::promise<void>>();
    auto ready = installed->get_future();
    host->thread_ = std::thread([raw = host.get(), keep = host, installed]() mutable {
      kestrune::rt::HostLoop::install(keep);
      keep.reset();
      installed->set_value();
      raw->loop();
    });
    ready.wait();
    return host;
  }

  ~ThreadHost() override {
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  // Detaches the host on its thread and ends the thread.
  void stop() {
    if (!thread_.joinable()) return;
    call([this] {
      for (auto& e : watches_) {
        if (e->watching && !e->done) e->on_watching(false);
        e->watching = false;
      }
      detach();
      stopping_ = true;
      kestrune::rt::HostLoop::install(nullptr);
    });
    thread_.join();
  }

  // Runs `fn` on the host's thread and returns what it returns.
  template <class F>
  auto call(F fn) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    auto result = task->get_future();
    {
      std::lock_guard lk(calls_m_);
      calls_.push_back([task] { (*task)(); });
    }
    signal();
    return result.get();
  }

  std::thread::id thread_id() const { return thread_.get_id(); }
  // How many times a watched descriptor was handed to its reader.
  int watch_turns() const { return watch_turns_.load(); }

  std::unique_ptr<Watch> watch_readable(int fd, std::function<WatchTurn()> on_ready,
                                        std::function<void(bool)> on_watching) override {
    int own = ::dup(fd);
    if (own < 0) return nullptr;
    auto entry = std::make_shared<Entry>();
    entry->fd = own;
    entry->on_ready = std::move(on_ready);
    entry->on_watching = std::move(on_watching);
    watches_.push_back(entry);
    return std::make_unique<EntryWatch>(entry);
  }

 protected:
  void wake() override { signal(); }

 private:
  struct Entry {
    int fd = -1;
    std::function<WatchTurn()> on_ready;
    std::function<void(bool)> on_watching;
    bool watching = false;
    std::chrono::steady_clock::time_point paused_until{};
    std::atomic<bool> done{false};
    ~Entry() {
      if (fd >= 0) ::close(fd);
    }
  };
  struct EntryWatch final : Watch {
    explicit EntryWatch(std::shared_ptr<Entry> e) : entry(std::move(e)) {}
    ~EntryWatch() override { entry->done = true; }
    std::shared_ptr<Entry> entry;
  };

  ThreadHost() : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  void signal() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
  }

  void loop() {
    while (!stopping_) {
      std::erase_if(watches_, [](const auto& e) { return e->done.load(); });
      std::vector<pollfd> fds{{wake_fd_, POLLIN, 0}};
      std::vector<std::shared_ptr<Entry>> polled;
      // As the add-on's host does: watched only while its tasks are live.
      const bool live = live_tasks() > 0;
      const auto now = std::chrono::steady_clock::now();
      int timeout_ms = 100;
      for (auto& e : watches_) {
        const bool want = live && now >= e->paused_until;
        if (live && !want) timeout_ms = 5;  // to see the pause end
        if (e->watching != want) {
          e->watching = want;
          e->on_watching(want);
        }
        if (!want) continue;
        fds.push_back({e->fd, POLLIN, 0});
        polled.push_back(e);
      }
      ::poll(fds.data(), fds.size(), timeout_ms);
      if (fds[0].revents != 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] auto n = ::read(wake_fd_, &count, sizeof count);
      }
      std::vector<std::function<void()>> calls;
      {
        std::lock_guard lk(calls_m_);
        calls.swap(calls_);
      }
      for (auto& c : calls) c();
      for (std::size_t i = 0; i < polled.size(); ++i) {
        auto& e = polled[i];
        if (fds[i + 1].revents == 0 || e->done) continue;
        ++watch_turns_;
        run_queued([&] {
          const auto turn = e->on_ready();
          if (turn == WatchTurn::Keep) return;
          if (turn == WatchTurn::Stop) e->done = true;
          if (turn == WatchTurn::Pause) e->paused_until = std::chrono::steady_clock::now() + kWatchPause;
          if (std::exchange(e->watching, false)) e->on_watching(false);
        });
      }
      run_queued();
    }
  }

  int wake_fd_ = -1;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::mutex calls_m_;
  std::vector<std::function<void()>> calls_;
  std::vector<std::shared_ptr<Entry>> watches_;  // host thread only
  std::atomic<int> watch_turns_{0};
};

}  // namespace test_support
