/*
 * Lets a task wait for one dialog, file chooser or download by putting a one-time handler into the
 * list for that event and awaiting a oneshot channel. arm_waiter lists the handler; finish_wait
 * awaits the channel, takes the handler out and turns the outcome into a record or an error. The
 * handler and its wait share a WaiterSlot, whose locked sender settles which side ends the wait
 * first. The page-level waits add a filter for the page's own records and switch on the reporting
 * the kind needs. An entry must be listed before the event fires, which is why arming is kept
 * apart from waiting.
 */
#include "page/event_waits.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

#include "page/armed_event_waits.hpp"
#include "runtime/oneshot.hpp"

namespace kestrune {

EventWaitKind event_wait_kind(std::string_view name) {
  if (name == "dialog") return EventWaitKind::Dialog;
  if (name == "filechooser") return EventWaitKind::FileChooser;
  return EventWaitKind::Download;
}

std::string_view event_wait_timeout_context(EventWaitKind kind) {
  switch (kind) {
    case EventWaitKind::Dialog: return "waiting for dialog";
    case EventWaitKind::FileChooser: return "waiting for filechooser";
    case EventWaitKind::Download: break;
  }
  return "waiting for download";
}

std::string_view event_wait_closed_reason(EventWaitKind kind) {
  switch (kind) {
    case EventWaitKind::Dialog: return "page closed while waiting for dialog";
    case EventWaitKind::FileChooser: return "page closed while waiting for filechooser";
    case EventWaitKind::Download: break;
  }
  return "page closed while waiting for download";
}

namespace {

// The cap keeps the sum within the clock's range: UINT64_MAX put straight into signed 64-bit
// milliseconds would become -1, a deadline already past.
rt::Clock::time_point deadline_after(std::uint64_t timeout_ms) {
  constexpr std::uint64_t kCap = 100ULL * 365 * 24 * 3600 * 1000;
  return rt::Clock::now() + std::chrono::milliseconds(std::min(timeout_ms, kCap));
}

// The sending end of one waiter, taken by the first record it accepts.
template <class T>
struct WaiterSlot {
  // Guards `sender` between the handler that delivers and the wait that gives up.
  std::mutex mutex;
  // Empty once a record was accepted or the wait closed the entry; an empty slot refuses records.
  std::optional<rt::oneshot::Sender<std::shared_ptr<T>>> sender;
};

// Makes the list handler of one wait; true means the record was taken. The filter is asked before
// the sender is touched, so a record it rejects leaves the entry armed for the next one.
template <class T>
typename WaiterList<T>::Handler waiter_entry(std::shared_ptr<WaiterSlot<T>> slot, EventFilter<T> filter) {
  return [slot = std::move(slot), filter = std::move(filter)](const std::shared_ptr<T>& record) {
    if (!record || (filter && !filter(*record))) return false;
    // Held through the send, so finish_wait, closing the slot under the same lock, finds a
    // delivery either complete or not begun.
    std::lock_guard lk(slot->mutex);
    // A second matching record ends here: one wait takes at most one.
    if (!slot->sender) return false;
    auto sender = std::move(*slot->sender);
    slot->sender.reset();
    // A wait that is already over does not take the record: whoever else is
    // there (or the default handling) gets it.
    return sender.send(record);
  };
}

// Takes an entry out of its list once: when asked, else when dropped (a wait
// whose task never ran leaves nothing behind).
class EntryRemoval {
 public:
  explicit EntryRemoval(std::function<void()> remove) : remove_(std::move(remove)) {}
  // The source is emptied explicitly, because a moved-from std::function may still hold its target
  // and would then remove the entry too early.
  EntryRemoval(EntryRemoval&& other) noexcept : remove_(std::exchange(other.remove_, nullptr)) {}
  EntryRemoval& operator=(EntryRemoval&&) = delete;
  ~EntryRemoval() { run(); }
  void run() {
    // Emptied before the call, so a second run, or the destructor after a run, does nothing.
    if (auto remove = std::exchange(remove_, nullptr)) remove();
  }

 private:
  std::function<void()> remove_;
};

// One waiter entry in a list, put there by `arm_waiter`: the receiving end and
// the entry's removal.
template <class T>
struct ArmedWaiter {
  rt::oneshot::Receiver<std::shared_ptr<T>> rx;
  std::shared_ptr<WaiterSlot<T>> slot;
  // Declared last and so destroyed first: the entry leaves its list before the receiver goes.
  EntryRemoval remove;
};

// `add` puts the entry into the list and answers its number; `remove` takes it out.
template <class T, class Add, class Remove>
ArmedWaiter<T> arm_waiter(Add add, Remove remove, EventFilter<T> filter) {
  auto channel = rt::oneshot::channel<std::shared_ptr<T>>();
  auto slot = std::make_shared<WaiterSlot<T>>();
  // The sender has to be in place before `add`, since a listed handler may be offered a record at
  // once and would refuse it with an empty slot.
  slot->sender.emplace(std::move(channel.first));
  // From here records are accepted, even if nobody awaits the receiver yet; the channel keeps the
  // record until finish_wait looks.
  const std::uint64_t id = add(waiter_entry<T>(slot, std::move(filter)));
  return ArmedWaiter<T>{std::move(channel.second), std::move(slot),
                        EntryRemoval([remove = std::move(remove), id] { remove(id); })};
}

// How often a wait that may end with its page looks whether the page is gone.
constexpr auto kClosedPoll = std::chrono::milliseconds(100);

// Waits on an armed entry until a record comes, `timeout_ms` passes (0: one
// look) or `closed` answers true (looked at every kClosedPoll; never when empty).
template <class T>
rt::Task<Result<std::shared_ptr<T>>> finish_wait(ArmedWaiter<T> armed, std::uint64_t timeout_ms, EventWaitKind kind,
                                                 std::function<bool()> closed) {
  auto& rx = armed.rx;
  const auto deadline = deadline_after(timeout_ms);

  enum class Outcome { Event, Closed, TimedOut };
  Outcome outcome = Outcome::TimedOut;
  std::shared_ptr<T> record;
  // Picks up a record that came between arming and this point. With a time-out of 0 this look
  // replaces the waiting loop.
  if (auto first = rx.try_recv()) {
    outcome = Outcome::Event;
    record = std::move(*first);
  } else if (first.error() == rt::TryRecvError::Closed) {
    outcome = Outcome::Closed;
  } else if (timeout_ms > 0) {
    for (;;) {
      auto until = deadline;
      // With `closed` given, the wait is cut into slices: a time-out of 250 ms asks after about
      // 100, 200 and 250 ms. Without it one slice runs to the deadline.
      if (closed) until = std::min(deadline, rt::Clock::now() + kClosedPoll);
      // Each slice needs a new receive, as the previous one was moved into with_deadline.
      auto next = rx.recv();
      auto got = co_await rt::with_deadline(until, std::move(next));
      // The outer result is empty when the slice ran out, the inner one when the channel closed
      // without a record.
      if (got) {
        if (*got) {
          outcome = Outcome::Event;
          record = std::move(**got);
        } else {
          outcome = Outcome::Closed;
        }
        break;
      }
      // Asked before the deadline is checked, so a page that went away during the last slice is
      // reported as closed and not as a time-out.
      if (closed && closed()) {
        outcome = Outcome::Closed;
        break;
      }
      if (rt::Clock::now() >= deadline) break;
    }
  }

  // Removal comes before the slot is closed: the list stops offering records first, then the lock
  // below settles a delivery already under way.
  armed.remove.run();
  if (outcome != Outcome::Event) {
    // Close the entry, then look once more: a record sent between the end of
    // the wait and the removal belongs to this wait.
    {
      std::lock_guard lk(armed.slot->mutex);
      armed.slot->sender.reset();
    }
    // Nothing can be sent after the reset, so this look is final. A record found here overrides
    // both the time-out and the closed outcome.
    if (auto late = rx.try_recv()) {
      outcome = Outcome::Event;
      record = std::move(*late);
    }
  }
  switch (outcome) {
    case Outcome::Event: co_return record;
    case Outcome::Closed:
      co_return std::unexpected(CoreError::target_closed(std::string(event_wait_closed_reason(kind))));
    case Outcome::TimedOut: break;
  }
  // The error carries the time-out as the caller gave it, not the capped one.
  co_return std::unexpected(CoreError::timeout(timeout_ms, std::string(event_wait_timeout_context(kind))));
}

// Arms inside the task's own body, unlike arm_handler_event_wait, which arms before it returns.
// With no `closed` check the wait is a single receive up to the deadline.
template <class T, class Add, class Remove>
rt::Task<Result<std::shared_ptr<T>>> wait_in_list(Add add, Remove remove, EventFilter<T> filter,
                                                   std::uint64_t timeout_ms, EventWaitKind kind) {
  auto armed = arm_waiter<T>(std::move(add), std::move(remove), std::move(filter));
  co_return co_await finish_wait<T>(std::move(armed), timeout_ms, kind, nullptr);
}

}  // namespace

namespace {

// The entry makers and removers of the three lists.
auto dialog_adder(std::shared_ptr<DialogList> list) {
  // A dialog the wait took is marked, so listeners leave its answer to the waiter.
  return [list = std::move(list)](WaiterList<Dialog>::Handler h) {
    WaiterList<Dialog>::Handler marking = [h = std::move(h)](const std::shared_ptr<Dialog>& dialog) {
      // Marked only after the entry accepted it; a dialog refused by the filter or by an ended
      // wait stays unmarked.
      if (!h(dialog)) return false;
      dialog->awaited.store(true);
      return true;
    };
    return list->add_handler(std::move(marking));
  };
}
// Removing the last entry hands the parked dialogs to their default handling.
auto dialog_remover(std::shared_ptr<DialogList> list) {
  return [list = std::move(list)](std::uint64_t id) { list->remove_handler(id); };
}
auto chooser_adder(std::shared_ptr<FileChooserList> list) {
  return [list = std::move(list)](WaiterList<FileChooser>::Handler h) { return list->push(std::move(h)); };
}
auto chooser_remover(std::shared_ptr<FileChooserList> list) {
  return [list = std::move(list)](std::uint64_t id) { list->remove(id); };
}
auto download_adder(std::shared_ptr<DownloadList> list) {
  return [list = std::move(list)](WaiterList<Download>::Handler h) { return list->waits.push(std::move(h)); };
}
auto download_remover(std::shared_ptr<DownloadList> list) {
  return [list = std::move(list)](std::uint64_t id) { list->waits.remove(id); };
}

// Compares ownership, not addresses, so it needs no lock on the page and still works after the
// page state is gone. Two empty pointers count as the same page.
bool same_page(const std::weak_ptr<PageState>& a, const std::weak_ptr<PageState>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

rt::Task<Result<std::shared_ptr<Dialog>>> wait_for_dialog(std::shared_ptr<DialogList> list,
                                                          EventFilter<Dialog> filter, std::uint64_t timeout_ms) {
  // The adder and the remover each hold the list, so it is still there when the entry is taken
  // out.
  co_return co_await wait_in_list<Dialog>(dialog_adder(list), dialog_remover(list), std::move(filter), timeout_ms,
                                          EventWaitKind::Dialog);
}

rt::Task<Result<std::shared_ptr<FileChooser>>> wait_for_file_chooser(std::shared_ptr<FileChooserList> list,
                                                                     EventFilter<FileChooser> filter,
                                                                     std::uint64_t timeout_ms) {
  co_return co_await wait_in_list<FileChooser>(chooser_adder(list), chooser_remover(list), std::move(filter),
                                               timeout_ms, EventWaitKind::FileChooser);
}

rt::Task<Result<std::shared_ptr<Download>>> wait_for_download(std::shared_ptr<DownloadList> list,
                                                              EventFilter<Download> filter, std::uint64_t timeout_ms) {
  co_return co_await wait_in_list<Download>(download_adder(list), download_remover(list), std::move(filter),
                                            timeout_ms, EventWaitKind::Download);
}

namespace {

// Switches on what the kind needs on the page when asked (its outcome not
// used), then waits on the armed entry.
template <class T>
rt::Task<Result<HandlerEvent>> finish_handler_wait(ArmedWaiter<T> armed, AnyPage page, std::uint64_t timeout_ms,
                                                   EventWaitKind kind, std::function<bool()> closed, bool switch_on) {
  // Runs with the entry already armed, so an event that arrives during the switching-on is caught.
  // The time-out starts only afterwards, in finish_wait.
  if (switch_on) co_await switch_on_for_wait(page, kind);
  auto r = co_await finish_wait<T>(std::move(armed), timeout_ms, kind, std::move(closed));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return HandlerEvent{std::move(*r)};
}

}  // namespace

// Takes the page by value because the task may run detached, after the caller's page object is
// gone. Dialogs need no step here.
rt::Task<void> switch_on_for_wait(AnyPage page, EventWaitKind kind) {
  if (kind == EventWaitKind::FileChooser) {
    auto enabled = co_await page.enable_file_chooser_interception();
    (void)enabled;
  } else if (kind == EventWaitKind::Download) {
    auto enabled = co_await page.enable_download_events();
    (void)enabled;
  }
}

// A plain function, not a coroutine: the entry is listed when it returns, so a caller can trigger
// the event before awaiting the task. `handlers` and `name` are used only during the call, so
// references to them are enough.
rt::Task<Result<HandlerEvent>> arm_handler_event_wait(AnyPage page, const ContextHandlers& handlers,
                                                      std::string_view name, std::uint64_t timeout_ms,
                                                      std::function<bool()> closed, bool switch_on) {
  const auto kind = event_wait_kind(name);
  // The filters keep this slot and ask it anew for each record, instead of fixing the page found
  // at arming.
  const WeakPageSlot slot = page.weak_page_slot();
  switch (kind) {
    case EventWaitKind::Dialog: {
      EventFilter<Dialog> filter = [slot](const Dialog& d) { return same_page(d.page, slot.get()); };
      auto armed = arm_waiter<Dialog>(dialog_adder(handlers.dialogs), dialog_remover(handlers.dialogs),
                                      std::move(filter));
      return finish_handler_wait<Dialog>(std::move(armed), std::move(page), timeout_ms, kind, std::move(closed),
                                         switch_on);
    }
    case EventWaitKind::FileChooser: {
      EventFilter<FileChooser> filter = [slot](const FileChooser& c) { return same_page(c.page, slot.get()); };
      auto armed = arm_waiter<FileChooser>(chooser_adder(handlers.file_choosers),
                                           chooser_remover(handlers.file_choosers), std::move(filter));
      return finish_handler_wait<FileChooser>(std::move(armed), std::move(page), timeout_ms, kind,
                                              std::move(closed), switch_on);
    }
    case EventWaitKind::Download: break;
  }
  EventFilter<Download> filter = [slot](const Download& d) { return same_page(d.page(), slot.get()); };
  auto armed = arm_waiter<Download>(download_adder(handlers.downloads), download_remover(handlers.downloads),
                                    std::move(filter));
  return finish_handler_wait<Download>(std::move(armed), std::move(page), timeout_ms, kind, std::move(closed),
                                       switch_on);
}

// Switches on first and arms second, so it passes false to avoid doing the step twice. The
// handlers and the name are held by value because they are used after a suspension.
rt::Task<Result<HandlerEvent>> wait_for_handler_event(AnyPage page, ContextHandlers handlers, std::string name,
                                                      std::uint64_t timeout_ms) {
  co_await switch_on_for_wait(page, event_wait_kind(name));
  auto wait = arm_handler_event_wait(std::move(page), handlers, name, timeout_ms, nullptr, false);
  co_return co_await std::move(wait);
}

// Compares the names itself because event_wait_kind maps unknown names to Download, which would
// switch download reporting on for any other event.
void ensure_event_enabled(const AnyPage& page, std::string_view name) {
  EventWaitKind kind;
  if (name == "filechooser") {
    kind = EventWaitKind::FileChooser;
  } else if (name == "download") {
    kind = EventWaitKind::Download;
  } else {
    return;
  }
  rt::spawn(switch_on_for_wait(page, kind)).detach();
}

}  // namespace kestrune
