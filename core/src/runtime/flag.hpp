#pragma once
// A flag set once, from any thread, that tasks can wait for, and that can
// call back whoever must hear of it without a task waiting.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "runtime/notify.hpp"
#include "runtime/types.hpp"

namespace kestrune::rt {

class Flag {
 public:
  void set() {
    if (set_.exchange(true)) return;
    notify_.notify_waiters();
    std::vector<std::pair<std::uint64_t, std::move_only_function<void()>>> hooks;
    {
      std::lock_guard lk(hooks_m_);
      hooks.swap(hooks_);
    }
    for (auto& [id, fn] : hooks) fn();
  }
  bool is_set() const { return set_.load(); }
  // Returns once set.
  Task<void> wait() {
    for (;;) {
      auto notified = notify_.notified();
      if (set_.load()) co_return;
      co_await notified.wait();
    }
  }

  // While it lives, a hook is called once when the flag is set, on the thread
  // that sets it (at once, on this thread, when the flag already is).
  class Hook {
   public:
    Hook() = default;
    Hook(Hook&& other) noexcept : flag_(std::move(other.flag_)), id_(other.id_) {}
    Hook& operator=(Hook&& other) noexcept {
      if (this != &other) {
        drop();
        flag_ = std::move(other.flag_);
        id_ = other.id_;
      }
      return *this;
    }
    ~Hook() { drop(); }

   private:
    friend class Flag;
    Hook(std::shared_ptr<Flag> flag, std::uint64_t id) : flag_(std::move(flag)), id_(id) {}
    void drop() {
      auto flag = std::move(flag_);
      if (!flag) return;
      std::lock_guard lk(flag->hooks_m_);
      std::erase_if(flag->hooks_, [&](const auto& hook) { return hook.first == id_; });
    }
    std::shared_ptr<Flag> flag_;
    std::uint64_t id_ = 0;
  };
  static Hook when_set(const std::shared_ptr<Flag>& flag, std::move_only_function<void()> fn) {
    {
      std::lock_guard lk(flag->hooks_m_);
      if (!flag->set_.load()) {
        const auto id = ++flag->next_hook_;
        flag->hooks_.emplace_back(id, std::move(fn));
        return Hook(flag, id);
      }
    }
    fn();
    return Hook();
  }

 private:
  std::atomic<bool> set_{false};
  Notify notify_;
  std::mutex hooks_m_;
  std::vector<std::pair<std::uint64_t, std::move_only_function<void()>>> hooks_;  // under hooks_m_
  std::uint64_t next_hook_ = 0;                                                   // under hooks_m_
};

}  // namespace kestrune::rt
