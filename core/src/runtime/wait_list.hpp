#pragma once
// Building block of every waiting primitive: a FIFO of suspended tasks guarded
// by the owner's std::mutex. A task arms a ticket while it holds the owner's
// lock (so no wake-up between its check and its wait can be lost), releases
// the lock, then awaits the ticket. Waiting is cancellable through Asio's
// per-operation cancellation; a cancelled or abandoned ticket unregisters
// itself, and a ticket that was woken alone (wake_front) but never consumed
// hands its wake-up back to the owner.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

namespace kestrune::rt::detail {

struct WaitNode;
struct WaitCancel;
class WaitList;

class WaitTicket {
 public:
  WaitTicket() = default;
  WaitTicket(WaitTicket&&) noexcept = default;
  // Only onto an empty ticket: releasing a live one takes the owner's lock.
  WaitTicket& operator=(WaitTicket&& other) noexcept;
  WaitTicket(const WaitTicket&) = delete;
  WaitTicket& operator=(const WaitTicket&) = delete;
  // Takes the owner's lock: never destroy a live ticket while holding it.
  ~WaitTicket();

  explicit operator bool() const { return node_ != nullptr; }
  // True once woken (read under the owner's lock).
  bool fired() const;
  // Suspends until woken. Call without holding the owner's lock. When the
  // operation is cancelled first, completes with boost::system::system_error
  // (operation_aborted) and the ticket is no longer registered.
  boost::asio::awaitable<void> wait();
  // Drops the registration now; only while NOT holding the owner's lock.
  void reset();

 private:
  friend class WaitList;
  explicit WaitTicket(std::shared_ptr<WaitNode> node) : node_(std::move(node)) {}
  std::shared_ptr<WaitNode> node_;
};

class WaitList {
 public:
  // Both hooks run under the owner's lock. `on_abandoned(tag)`: a ticket woken
  // by wake_front() was dropped without wait() having consumed the wake-up
  // (default: wake the next waiter). `on_cancelled(tag)`: a ticket left the
  // queue without being woken (its wait was cancelled, or it was dropped), which
  // may let the waiters behind it go on (default: nothing).
  explicit WaitList(std::mutex& owner, std::function<void(int tag)> on_abandoned = {},
                    std::function<void(int tag)> on_cancelled = {});
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;
  ~WaitList();

  // All of the following require the owner's lock.
  WaitTicket arm(int tag = 0);
  bool empty() const { return head_ == nullptr; }
  std::size_t size() const { return size_; }
  // Tag of the oldest registered waiter; only when !empty().
  int front_tag() const;
  // Wakes the oldest waiter; false when there is none.
  bool wake_front();
  void wake_all();

 private:
  friend class WaitTicket;
  friend struct WaitCancel;
  void unlink(WaitNode* node);
  void abandoned(int tag);
  void cancelled(int tag);

  std::mutex& owner_;
  std::function<void(int)> on_abandoned_;
  std::function<void(int)> on_cancelled_;
  WaitNode* head_ = nullptr;
  WaitNode* tail_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace kestrune::rt::detail
