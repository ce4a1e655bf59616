// The core page's waits for dialogs, file choosers and downloads, the lazy
// switching-on of what their listeners need, screencast and tracing. Each
// member hands a copy of the page to a task, so the caller's handle may go
// before the task ends.
#include "page/page.hpp"
#include "browser/state.hpp"
#include "page/armed_event_waits.hpp"

namespace kestrune {

namespace {

// The dialog, file-chooser and download lists that the event tasks of the
// page's context use; none when the page has no context or its context is no
// longer held by the browser state.
rt::Task<std::optional<ContextHandlers>> context_handlers(Page page) {
  const auto& context = page.context();
  if (!context || !context->state()) co_return std::nullopt;
  auto state = co_await context->state()->read();
  auto browser = state->browsers.find(context->instance());
  if (browser == state->browsers.end()) co_return std::nullopt;
  auto record = browser->second.contexts.find(context->context());
  if (record == browser->second.contexts.end()) co_return std::nullopt;
  co_return record->second.handlers;
}

// The same lists when they can be read without waiting; none when the state is
// busy or holds no such context.
std::optional<ContextHandlers> context_handlers_now(const Page& page) {
  const auto& context = page.context();
  if (!context || !context->state()) return std::nullopt;
  auto state = context->state()->try_read();
  if (!state) return std::nullopt;
  auto browser = (*state)->browsers.find(context->instance());
  if (browser == (*state)->browsers.end()) return std::nullopt;
  auto record = browser->second.contexts.find(context->context());
  if (record == browser->second.contexts.end()) return std::nullopt;
  return record->second.handlers;
}

std::function<bool()> page_closed_check(const Page& page) {
  return [backend = page.backend()] { return backend.is_closed(); };
}

rt::Task<Result<HandlerEvent>> wait_for_event_task(Page page, std::string name, std::uint64_t timeout_ms) {
  auto handlers = co_await context_handlers(page);
  if (!handlers) {
    // Nobody could deliver the event to this page.
    co_return std::unexpected(CoreError::target_closed(std::string(event_wait_closed_reason(event_wait_kind(name)))));
  }
  // Switched on before the entry is there: a caller who sees the entry may act.
  co_await switch_on_for_wait(page.backend(), event_wait_kind(name));
  auto wait = arm_handler_event_wait(page.backend(), *handlers, name, timeout_ms, page_closed_check(page), false);
  co_return co_await std::move(wait);
}

// Marks (or unmarks) a user of the page's screencast; answers whether anyone
// else used it before (when marking) or still uses it (when unmarking).
bool mark_screencast_user(PageMedia& media, Page::ScreencastUser user, bool using_it) {
  std::lock_guard lock(media.mutex);
  if (user == Page::ScreencastUser::Caller) {
    const bool others = media.recordings > 0 || (using_it && media.caller_screencast);
    media.caller_screencast = using_it;
    return others;
  }
  if (using_it) {
    const bool others = media.caller_screencast || media.recordings > 0;
    ++media.recordings;
    return others;
  }
  if (media.recordings > 0) --media.recordings;
  return media.caller_screencast || media.recordings > 0;
}

rt::Task<Result<ScreencastStream>> start_screencast_task(Page page, std::uint8_t quality, std::uint32_t max_width,
                                                         std::uint32_t max_height, Page::ScreencastUser user) {
  const auto media = page.backend().media();
  // The browser runs one screencast per page: later users only listen to it.
  const bool running = mark_screencast_user(*media, user, true);
  Result<ScreencastStream> started = std::unexpected(CoreError::backend("screencast not started"));
  if (running) {
    started = co_await page.backend().join_screencast();
  } else {
    started = co_await page.backend().start_screencast(quality, max_width, max_height);
  }
  if (!started) mark_screencast_user(*media, user, false);
  co_return started;
}

rt::Task<Result<void>> stop_screencast_task(Page page, Page::ScreencastUser user) {
  if (mark_screencast_user(*page.backend().media(), user, false)) co_return Result<void>{};
  // A recording stops after its page has ended: nothing is left to tell.
  if (user == Page::ScreencastUser::Recording && page.backend().has_ended()) co_return Result<void>{};
  co_return co_await page.backend().stop_screencast();
}

rt::Task<Result<void>> start_tracing_task(Page page) { co_return co_await page.backend().start_tracing(); }
rt::Task<Result<void>> stop_tracing_task(Page page) { co_return co_await page.backend().stop_tracing(); }

}  // namespace

rt::Task<Result<HandlerEvent>> Page::wait_for_event(std::string name, std::uint64_t timeout_ms) const {
  return wait_for_event_task(*this, std::move(name), timeout_ms);
}

rt::Task<Result<HandlerEvent>> start_page_event_wait(const Page& page, std::string name, std::uint64_t timeout_ms) {
  if (auto handlers = context_handlers_now(page))
    return arm_handler_event_wait(page.backend(), *handlers, name, timeout_ms, page_closed_check(page), true);
  return wait_for_event_task(page, std::move(name), timeout_ms);
}

void Page::ensure_event_enabled(std::string_view name) const { kestrune::ensure_event_enabled(backend(), name); }

rt::Task<Result<ScreencastStream>> Page::start_screencast(std::uint8_t quality, std::uint32_t max_width,
                                                          std::uint32_t max_height, ScreencastUser user) const {
  return start_screencast_task(*this, quality, max_width, max_height, user);
}

rt::Task<Result<void>> Page::stop_screencast(ScreencastUser user) const { return stop_screencast_task(*this, user); }

std::shared_ptr<const Video> Page::video() const {
  const auto& media = backend().media();
  std::lock_guard lock(media->mutex);
  return media->video;
}

void Page::set_video(std::shared_ptr<const Video> video) const {
  const auto& media = backend().media();
  std::lock_guard lock(media->mutex);
  media->video = std::move(video);
}
rt::Task<Result<void>> Page::start_tracing() const { return start_tracing_task(*this); }
rt::Task<Result<void>> Page::stop_tracing() const { return stop_tracing_task(*this); }

}  // namespace kestrune
