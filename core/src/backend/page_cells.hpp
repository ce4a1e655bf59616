#pragma once
// What every backend's page record carries, whatever its protocol: the closed
// flag, the event hub, the weak link to the core page and the frame cache. A
// page record holds them as its `cells` member; every field is shared, so
// copies of a record see the same cells.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "error.hpp"
#include "events/events.hpp"

namespace kestrune {

class PageState;  // the core page
struct FrameCache;
class Video;

// The page's one screencast, shared by whoever asked for it: the browser is
// told to stop only when neither a caller nor a recording still uses it. Also
// the page's video when its context records one.
struct PageMedia {
  std::mutex mutex;
  bool caller_screencast = false;
  unsigned recordings = 0;
  std::shared_ptr<const Video> video;
};

// The backend page's weak reference to its core page, filled when the core page
// wraps it.
class WeakPageSlot {
 public:
  WeakPageSlot();
  void set(std::weak_ptr<PageState> page) const;
  std::weak_ptr<PageState> get() const;
  // The core page when it is still alive.
  std::shared_ptr<PageState> upgrade() const { return get().lock(); }

 private:
  struct Slot {
    std::mutex mutex;
    std::weak_ptr<PageState> page;
  };
  std::shared_ptr<Slot> slot_;
};

// Why a page ended, when whoever ended it said so: the page's own close, or its
// browser's, given a reason. The first reason given stays.
class CloseReason {
 public:
  void give(std::string reason);
  std::optional<std::string> get() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> reason_;
};

struct PageCells {
  // Set once the page is closed (by its close, or when the browser reports it gone).
  std::shared_ptr<std::atomic<bool>> closed;
  std::shared_ptr<CloseReason> close_reason;
  // The page's event hub (channel of 512 events, listeners, listener ids) and
  // the part of it the event tasks use.
  std::shared_ptr<PageEventHub> event_hub;
  EventTaskContext event_context;
  WeakPageSlot page_slot;
  // The page's frames as the core page keeps them, and whether frame tracking
  // was started for this page.
  std::shared_ptr<FrameCache> frame_cache;
  std::shared_ptr<std::atomic<bool>> frame_tracking_started;
  std::shared_ptr<PageMedia> media;

  // The error of a call on the ended page: TargetClosed, with the reason given.
  CoreError closed_error() const { return CoreError::target_closed(close_reason->get()); }

  // New cells: open, an event hub of its own, an empty slot and frame cache.
  static PageCells fresh();
};

}  // namespace kestrune
