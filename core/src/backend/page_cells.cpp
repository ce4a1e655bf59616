/*
 * Implements the state that copies of a page record share: a locked weak link to the core page, a
 * close reason that is written once, and the factory that allocates a new set of cells.
 */
#include "backend/page_cells.hpp"

#include "events/frame_cache.hpp"

namespace kestrune {

WeakPageSlot::WeakPageSlot() : slot_(std::make_shared<Slot>()) {}

// Const because only the shared slot changes, not the handle; each copy of this WeakPageSlot sees
// the new page. The link does not keep the page alive.
void WeakPageSlot::set(std::weak_ptr<PageState> page) const {
  std::lock_guard lk(slot_->mutex);
  slot_->page = std::move(page);
}

std::weak_ptr<PageState> WeakPageSlot::get() const {
  std::lock_guard lk(slot_->mutex);
  return slot_->page;
}

void CloseReason::give(std::string reason) {
  std::lock_guard lk(mutex_);
  if (!reason_) reason_ = std::move(reason);
}

std::optional<std::string> CloseReason::get() const {
  std::lock_guard lk(mutex_);
  return reason_;
}

PageCells PageCells::fresh() {
  auto hub = std::make_shared<PageEventHub>();
  // The context is taken from the hub before the hub pointer is moved into the cells below.
  auto context = hub->task_context();
  return PageCells{
      .closed = std::make_shared<std::atomic<bool>>(false),
      .close_reason = std::make_shared<CloseReason>(),
      .event_hub = std::move(hub),
      .event_context = std::move(context),
      .page_slot = WeakPageSlot(),
      .frame_cache = std::make_shared<FrameCache>(),
      .frame_tracking_started = std::make_shared<std::atomic<bool>>(false),
      .media = std::make_shared<PageMedia>(),
  };
}

}  // namespace kestrune
