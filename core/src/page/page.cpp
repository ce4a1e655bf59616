/*
 * Makes page handles that share one state per backend page and keeps that page's frame cache in
 * step with the browser. Page::create finds or builds the state and starts one tracker task, which
 * applies frame events from the page's channel to the cache. The frame queries answer from that
 * same cache, so they show only what the tracker has applied so far; main_frame can also ask the
 * backend and enter its id. The time-out getters look through the page's own settings, then its
 * context's.
 */
#include "page/frame.hpp"
#include "page/page.hpp"

#include "events/events.hpp"
#include "events/frame_cache.hpp"

namespace kestrune {

namespace {

const PageEventSender& page_event_sender(const AnyPage& page) { return page.event_context().sender; }

// Held for one look at a backend page's slot and its filling, so that
// concurrent callers for one page get the same state.
std::mutex page_creation_mutex;

}  // namespace

// The frame cache is read from the member backend, not from the moved-from parameter. This relies
// on PageState declaring backend before frame_cache, because members are initialised in
// declaration order.
PageState::PageState(AnyPage backend_page, std::optional<BrowserContext> owner)
    : backend(std::move(backend_page)), context(std::move(owner)), frame_cache(backend.frame_cache()) {}

Page Page::create(AnyPage backend, std::optional<BrowserContext> context) {
  std::shared_ptr<PageState> state;
  {
    // One lock spans the look and the filling. Without it two callers could both find the slot
    // empty and build two states for one backend page.
    std::lock_guard lock(page_creation_mutex);
    // The slot is fetched before backend is moved from. When a state already lives, the context
    // passed in is ignored and that state's own stays.
    const WeakPageSlot slot = backend.weak_page_slot();
    state = slot.upgrade();
    if (!state) {
      state = std::make_shared<PageState>(std::move(backend), std::move(context));
      slot.set(state);
    }
  }
  const AnyPage& page = state->backend;
  // exchange returns the old value, so of several callers just the one that reads false starts a
  // tracker. The flag belongs to the backend page: a state built after an earlier one died reads
  // true and starts no second tracker.
  if (!page.frame_tracking_started()->exchange(true)) {
    auto job = track_frames(page_event_sender(page).subscribe(), page.frame_cache(), page.weak_page_slot());
    rt::spawn(std::move(job));
  }
  return Page(std::move(state));
}

rt::Task<void> Page::track_frames(PageEventReceiver events, std::shared_ptr<FrameCache> cache, WeakPageSlot slot) {
  for (;;) {
    auto event = co_await events.recv();
    if (!event) {
      if (event.error().kind != rt::broadcast::RecvError::Kind::Lagged) co_return;
      // Frame events were lost: read the frame tree again and go on. Only a
      // page state that is still alive is asked; the tracker keeps none alive.
      std::shared_ptr<PageState> page = slot.get().lock();
      if (!page) continue;
      // The backend is copied and the state let go before the wait, so a slow frame_tree call does
      // not prolong the state's life.
      AnyPage backend = page->backend;
      page.reset();
      auto frames = co_await backend.frame_tree();
      if (frames) cache->attach_all(*frames);
      continue;
    }
    switch (event->kind) {
      case PageEvent::Kind::FrameAttached:
        if (const auto* info = event->get_if<FrameInfo>()) {
          std::lock_guard lock(cache->mutex);
          cache->attach(*info);
        }
        break;
      case PageEvent::Kind::FrameNavigated:
        if (const auto* info = event->get_if<FrameInfo>()) {
          std::lock_guard lock(cache->mutex);
          cache->upsert(*info);
        }
        break;
      case PageEvent::Kind::FrameDetached:
        if (const auto* id = event->get_if<std::string>()) {
          std::lock_guard lock(cache->mutex);
          cache->mark_detached(*id);
        }
        break;
      default:
        break;
    }
  }
}

namespace {

// A context's time-out: 0 is unset.
std::optional<std::uint64_t> context_timeout(std::uint64_t v) {
  if (v == 0) return std::nullopt;
  return v;
}

// Zero is a real setting here, unlike in context_timeout: a page value of 0 is returned as 0,
// while a context value of 0 means look further.
std::optional<std::uint64_t> page_timeout(std::uint64_t v) {
  if (v == kUnsetTimeout) return std::nullopt;
  return v;
}

}  // namespace

std::uint64_t Page::default_timeout() const {
  if (auto own = page_timeout(state_->default_timeout.load())) return *own;
  if (const auto& context = state_->context)
    if (auto v = context_timeout(context->default_timeout())) return *v;
  return kDefaultTimeoutMs;
}

std::optional<std::uint64_t> Page::default_navigation_timeout() const {
  if (auto own = page_timeout(state_->default_navigation_timeout.load())) return own;
  if (const auto& context = state_->context) return context_timeout(context->default_navigation_timeout());
  return std::nullopt;
}

// Both page settings come before either context setting. With a page default of 5000 and a context
// navigation time-out of 10000, the answer is 5000.
std::uint64_t Page::navigation_timeout(std::optional<std::uint64_t> own) const {
  if (own) return *own;
  if (auto nav = page_timeout(state_->default_navigation_timeout.load())) return *nav;
  if (auto page_default = page_timeout(state_->default_timeout.load())) return *page_default;
  if (const auto& context = state_->context) {
    if (auto nav = context_timeout(context->default_navigation_timeout())) return *nav;
    if (auto v = context_timeout(context->default_timeout())) return *v;
  }
  return kDefaultTimeoutMs;
}

Result<Frame> Page::main_frame() const {
  FrameCache& cache = *state_->frame_cache;
  if (auto id = cache.main_frame_shared_id()) return Frame(*this, std::move(id));
  auto backend_id = state_->backend.main_frame_id();
  if (!backend_id || backend_id->empty()) {
    return std::unexpected(CoreError::backend(
        "Page::main_frame called before any navigation has occurred (no main frame id available from frame cache "
        "or backend)"));
  }
  std::lock_guard lock(cache.mutex);
  // The first look-up was made before this lock was taken, so the cache is checked again. The
  // comparison below dereferences main_frame, so attach must set it for this entry.
  if (!cache.main_frame) cache.attach(FrameInfo{*backend_id, std::nullopt, "", ""});
  // The id another thread may have set meanwhile is left alone; this call
  // answers with the backend's id.
  if (*cache.main_frame == *backend_id) return Frame(*this, cache.main_frame);
  return Frame(*this, std::make_shared<const std::string>(std::move(*backend_id)));
}

std::string Page::url() const {
  FrameCache& cache = *state_->frame_cache;
  std::lock_guard lock(cache.mutex);
  if (!cache.main_frame) return {};
  auto it = cache.frames.find(*cache.main_frame);
  return it == cache.frames.end() ? std::string() : it->second.info.url;
}

std::vector<Frame> Page::frames() const {
  std::vector<FrameCache::Id> ids;
  {
    // The lock covers only the copying of the ids; the Frame handles are built after it is
    // released.
    std::lock_guard lock(state_->frame_cache->mutex);
    ids = state_->frame_cache->live_frame_ids();
  }
  std::vector<Frame> out;
  out.reserve(ids.size());
  for (auto& id : ids) out.emplace_back(*this, std::move(id));
  return out;
}


}  // namespace kestrune
