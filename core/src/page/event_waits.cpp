#include "page/event_waits.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>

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

rt::Clock::time_point deadline_after(std::uint64_t timeout_ms) {
  constexpr std::uint64_t kCap = 100ULL * 365 * 24 * 3600 * 1000;
  return rt::Clock::now() + std::chrono::milliseconds(std::min(timeout_ms, kCap));
}

// The sending end of one waiter, taken by the first record it accepts.
template <class T>
struct WaiterSlot {
  std::mutex mutex;
  std::optional<rt::oneshot::Sender<std::shared_ptr<T>>> sender;
};

template <class T>
typename WaiterList<T>::Handler waiter_entry(std::shared_ptr<WaiterSlot<T>> slot, EventFilter<T> filter) {
  return [slot = std::move(slot), filter = std::move(filter)](const std::shared_ptr<T>& record) {
    if (!record || (filter && !filter(*record))) return false;
    std::lock_guard lk(slot->mutex);
    if (!slot->sender) return false;
    auto sender = std::move(*slot->sender);
    slot->sender.reset();
    // A wait that is already over does not take the record: whoever else is
    // there (or the default handling) gets it.
    return sender.send(record);
  };
}

// `add` puts the entry into the list and answers its number; `remove` takes it out.
template <class T, class Add, class Remove>
rt::Task<Result<std::shared_ptr<T>>> wait_in_list(Add add, Remove remove, EventFilter<T> filter,
                                                   std::uint64_t timeout_ms, EventWaitKind kind) {
  auto channel = rt::oneshot::channel<std::shared_ptr<T>>();
  auto& rx = channel.second;
  auto slot = std::make_shared<WaiterSlot<T>>();
  slot->sender.emplace(std::move(channel.first));
  const std::uint64_t id = add(waiter_entry<T>(slot, std::move(filter)));
  const auto deadline = deadline_after(timeout_ms);

  enum class Outcome { Event, Closed, TimedOut };
  Outcome outcome = Outcome::TimedOut;
  std::shared_ptr<T> record;
  if (auto first = rx.try_recv()) {
    outcome = Outcome::Event;
    record = std::move(*first);
  } else if (first.error() == rt::TryRecvError::Closed) {
    outcome = Outcome::Closed;
  } else if (timeout_ms > 0) {
    auto next = rx.recv();
    auto got = co_await rt::with_deadline(deadline, std::move(next));
    if (got) {
      if (*got) {
        outcome = Outcome::Event;
        record = std::move(**got);
      } else {
        outcome = Outcome::Closed;
      }
    }
  }

  remove(id);
  if (outcome != Outcome::Event) {
    // Close the entry, then look once more: a record sent between the end of
    // the wait and the removal belongs to this wait.
    {
      std::lock_guard lk(slot->mutex);
      slot->sender.reset();
    }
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
  co_return std::unexpected(CoreError::timeout(timeout_ms, std::string(event_wait_timeout_context(kind))));
}

}  // namespace

rt::Task<Result<std::shared_ptr<Dialog>>> wait_for_dialog(std::shared_ptr<DialogList> list,
                                                          EventFilter<Dialog> filter, std::uint64_t timeout_ms) {
  // A dialog the wait took is marked, so listeners leave its answer to the waiter.
  auto add = [list](WaiterList<Dialog>::Handler h) {
    WaiterList<Dialog>::Handler marking = [h = std::move(h)](const std::shared_ptr<Dialog>& dialog) {
      if (!h(dialog)) return false;
      dialog->awaited.store(true);
      return true;
    };
    return list->add_handler(std::move(marking));
  };
  // Removing the last entry hands the parked dialogs to their default handling.
  auto remove = [list](std::uint64_t id) { list->remove_handler(id); };
  co_return co_await wait_in_list<Dialog>(std::move(add), std::move(remove), std::move(filter), timeout_ms,
                                          EventWaitKind::Dialog);
}

rt::Task<Result<std::shared_ptr<FileChooser>>> wait_for_file_chooser(std::shared_ptr<FileChooserList> list,
                                                                     EventFilter<FileChooser> filter,
                                                                     std::uint64_t timeout_ms) {
  auto add = [list](WaiterList<FileChooser>::Handler h) { return list->push(std::move(h)); };
  auto remove = [list](std::uint64_t id) { list->remove(id); };
  co_return co_await wait_in_list<FileChooser>(std::move(add), std::move(remove), std::move(filter), timeout_ms,
                                               EventWaitKind::FileChooser);
}

rt::Task<Result<std::shared_ptr<Download>>> wait_for_download(std::shared_ptr<DownloadList> list,
                                                              EventFilter<Download> filter, std::uint64_t timeout_ms) {
  auto add = [list](WaiterList<Download>::Handler h) { return list->handlers.push(std::move(h)); };
  auto remove = [list](std::uint64_t id) { list->handlers.remove(id); };
  co_return co_await wait_in_list<Download>(std::move(add), std::move(remove), std::move(filter), timeout_ms,
                                            EventWaitKind::Download);
}

namespace {

bool same_page(const std::weak_ptr<PageState>& a, const std::weak_ptr<PageState>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

rt::Task<Result<HandlerEvent>> wait_for_handler_event(AnyPage page, ContextHandlers handlers, std::string name,
                                                      std::uint64_t timeout_ms) {
  const auto kind = event_wait_kind(name);
  // The lists may be shared by the pages of a context: a record names the
  // core page of its backend page, the one this page's slot holds.
  const WeakPageSlot slot = page.weak_page_slot();
  switch (kind) {
    case EventWaitKind::Dialog: {
      EventFilter<Dialog> filter = [slot](const Dialog& d) { return same_page(d.page, slot.get()); };
      auto r = co_await wait_for_dialog(handlers.dialogs, std::move(filter), timeout_ms);
      if (!r) co_return std::unexpected(std::move(r.error()));
      co_return HandlerEvent{std::move(*r)};
    }
    case EventWaitKind::FileChooser: {
      auto enabled = co_await page.enable_file_chooser_interception();
      (void)enabled;
      EventFilter<FileChooser> filter = [slot](const FileChooser& c) { return same_page(c.page, slot.get()); };
      auto r = co_await wait_for_file_chooser(handlers.file_choosers, std::move(filter), timeout_ms);
      if (!r) co_return std::unexpected(std::move(r.error()));
      co_return HandlerEvent{std::move(*r)};
    }
    case EventWaitKind::Download: break;
  }
  auto enabled = co_await page.enable_download_events();
  (void)enabled;
  EventFilter<Download> filter = [slot](const Download& d) { return same_page(d.page(), slot.get()); };
  auto r = co_await wait_for_download(handlers.downloads, std::move(filter), timeout_ms);
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return HandlerEvent{std::move(*r)};
}

namespace {

rt::Task<void> enable_in_background(AnyPage page, EventWaitKind kind) {
  if (kind == EventWaitKind::FileChooser) {
    auto r = co_await page.enable_file_chooser_interception();
    (void)r;
  } else {
    auto r = co_await page.enable_download_events();
    (void)r;
  }
}

}  // namespace

void ensure_event_enabled(const AnyPage& page, std::string_view name) {
  EventWaitKind kind;
  if (name == "filechooser") {
    kind = EventWaitKind::FileChooser;
  } else if (name == "download") {
    kind = EventWaitKind::Download;
  } else {
    return;
  }
  rt::spawn(enable_in_background(page, kind)).detach();
}

}  // namespace kestrune
