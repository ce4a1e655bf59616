#include "runtime/wait_list.hpp"

#include <functional>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestrune::rt::detail {

namespace asio = boost::asio;
using boost::system::error_code;

// Every field is guarded by the owner's mutex.
struct WaitNode {
  WaitList* list = nullptr;
  WaitNode* prev = nullptr;
  WaitNode* next = nullptr;
  int tag = 0;
  bool linked = false;
  bool fired = false;
  bool by_one = false;    // woken alone: the wake-up must not be lost
  bool consumed = false;  // the waiting task has been told (it will re-check)
  // Set while a task is suspended in wait(): completes its co_await.
  std::move_only_function<void(error_code)> resume;

  void complete(error_code ec) {
    auto r = std::move(resume);
    resume = nullptr;
    r(ec);
  }
};

// Installed in the awaiting operation's cancellation slot.
struct WaitCancel {
  std::shared_ptr<WaitNode> node;
  std::mutex* owner;

  void operator()(asio::cancellation_type_t type) {
    if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                 asio::cancellation_type::total)) == asio::cancellation_type::none)
      return;
    std::lock_guard lk(*owner);
    if (node->fired || !node->linked || !node->resume) return;
    WaitList* list = node->list;
    int tag = node->tag;
    list->unlink(node.get());
    node->complete(asio::error::operation_aborted);
    list->cancelled(tag);
  }
};

namespace {

struct Initiation {
  std::shared_ptr<WaitNode> node;
  std::mutex* owner;

  template <class Handler>
  void operator()(Handler&& handler) const {
    auto ex = asio::get_associated_executor(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    // Runs the continuation on the task's own executor, after taking our
    // handler out of its cancellation slot (both on the task's strand). It is
    // queued as a continuation of whatever woke it: on a runtime worker the
    // waker's thread runs it as soon as the waker's handler returns, instead
    // of waking another worker for it (a thread wake-up costs more than most
    // handlers). A waker outside the runtime queues it like a post.
    auto resume = [h = std::move(handler), ex, slot](error_code ec) mutable {
      asio::defer(ex, [h = std::move(h), slot, ec]() mutable {
        if (slot.is_connected()) slot.clear();
        std::move(h)(ec);
      });
    };
    std::lock_guard lk(*owner);
    if (node->fired || !node->linked) {
      node->consumed = node->fired;
      resume(node->fired ? error_code() : error_code(asio::error::operation_aborted));
      return;
    }
    node->resume = std::move(resume);
    if (slot.is_connected()) slot.template emplace<WaitCancel>(WaitCancel{node, owner});
  }
};

}  // namespace

WaitTicket& WaitTicket::operator=(WaitTicket&& other) noexcept {
  if (this != &other) {
    reset();
    node_ = std::move(other.node_);
  }
  return *this;
}

WaitTicket::~WaitTicket() { reset(); }

bool WaitTicket::fired() const { return node_ && node_->fired; }

void WaitTicket::reset() {
  auto node = std::exchange(node_, nullptr);
  if (!node || !node->list) return;
  std::lock_guard lk(node->list->owner_);
  WaitList* list = node->list;
  if (node->linked) {
    int tag = node->tag;
    list->unlink(node.get());
    list->cancelled(tag);
  } else if (node->fired && node->by_one && !node->consumed) {
    node->consumed = true;
    list->abandoned(node->tag);
  }
}

asio::awaitable<void> WaitTicket::wait() {
  auto node = node_;
  if (!node || !node->list) co_return;
  // A named initiation: g++ 12 destroys a braced temporary inside a co_await
  // expression twice.
  Initiation init{node, &node->list->owner_};
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(std::move(init), asio::use_awaitable);
}

WaitList::WaitList(std::mutex& owner, std::function<void(int)> on_abandoned, std::function<void(int)> on_cancelled)
    : owner_(owner), on_abandoned_(std::move(on_abandoned)), on_cancelled_(std::move(on_cancelled)) {}

WaitList::~WaitList() {
  // Owners are kept alive by their waiters; anything left is only detached.
  while (head_) {
    WaitNode* n = head_;
    unlink(n);
    n->list = nullptr;
  }
}

WaitTicket WaitList::arm(int tag) {
  auto node = std::make_shared<WaitNode>();
  node->list = this;
  node->tag = tag;
  node->linked = true;
  node->prev = tail_;
  if (tail_)
    tail_->next = node.get();
  else
    head_ = node.get();
  tail_ = node.get();
  ++size_;
  return WaitTicket(std::move(node));
}

int WaitList::front_tag() const { return head_->tag; }

void WaitList::unlink(WaitNode* n) {
  if (!n->linked) return;
  if (n->prev)
    n->prev->next = n->next;
  else
    head_ = n->next;
  if (n->next)
    n->next->prev = n->prev;
  else
    tail_ = n->prev;
  n->prev = n->next = nullptr;
  n->linked = false;
  --size_;
}

static void fire(WaitNode* n, bool by_one) {
  n->fired = true;
  n->by_one = by_one;
  if (n->resume) {
    n->consumed = true;
    n->complete(error_code());
  }
}

bool WaitList::wake_front() {
  WaitNode* n = head_;
  if (!n) return false;
  unlink(n);
  fire(n, true);
  return true;
}

void WaitList::wake_all() {
  while (WaitNode* n = head_) {
    unlink(n);
    fire(n, false);
  }
}

void WaitList::abandoned(int tag) {
  if (on_abandoned_)
    on_abandoned_(tag);
  else
    wake_front();
}

void WaitList::cancelled(int tag) {
  if (on_cancelled_) on_cancelled_(tag);
}

}  // namespace kestrune::rt::detail
