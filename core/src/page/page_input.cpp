/*
 * Turns pointer, wheel, text, screencast and tracing requests into CDP commands on the page's CDP
 * side. Input and tracing calls build a JSON parameter object and pass it through one helper,
 * which awaits the reply and keeps only success or the error. Single moves and button events then
 * store their point in the mouse position held by the page, under its mutex. Starting a screencast
 * instead wires up two channels and hands the caller the ends for reading frames and stopping.
 */
#include "page/page_input.hpp"

#include <nlohmann/json.hpp>

#include "backend/cdp/mouse.hpp"
#include "backend/cdp/screencast.hpp"

namespace kestrune {

namespace {

const CdpPage& cdp_of(const AnyPage& page) {
  // Every page variant is a CDP page today.
  return *page.cdp();
}

// The page is const, yet the point changes because it lives behind the page's mouse_position
// pointer. The lock covers only this assignment and is never held across an await.
void remember_pointer(const CdpPage& page, double x, double y) {
  std::lock_guard lk(page.mouse_position->mutex);
  page.mouse_position->point = MousePoint{x, y};
}

// Method and params are taken by value so that the coroutine owns them while suspended. The page
// is only a reference and must outlive the task.
rt::Task<Result<void>> send_discarding(const CdpPage& page, std::string method, nlohmann::json params) {
  auto r = co_await page.send(std::move(method), std::move(params));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return Result<void>{};
}

nlohmann::json moved_params(double x, double y) {
  return nlohmann::json{{"type", "mouseMoved"}, {"x", x}, {"y", y}};
}

}  // namespace

rt::Task<Result<void>> send_pointer_move(const AnyPage& page, double x, double y) {
  const CdpPage& cdp = cdp_of(page);
  auto r = co_await send_discarding(cdp, std::string(kDispatchMouseEvent), moved_params(x, y));
  // Returning here leaves the stored position at its previous point when the command fails.
  if (!r) co_return r;
  remember_pointer(cdp, x, y);
  co_return Result<void>{};
}

rt::Task<Result<void>> send_pointer_move_smooth(const AnyPage& page, MovePoint from, MovePoint to,
                                                std::uint32_t steps) {
  const CdpPage& cdp = cdp_of(page);
  for (const MovePoint& p : smooth_move_points(from, to, steps)) {
    auto r = co_await send_discarding(cdp, std::string(kDispatchMouseEvent), moved_params(p.x, p.y));
    // Stops at the first failed point, so the pointer may be left part-way between from and to.
    if (!r) co_return r;
  }
  co_return Result<void>{};
}

rt::Task<Result<void>> send_pointer_button(const AnyPage& page, PointerButtonEvent event, std::string button,
                                           double x, double y, std::uint32_t click_count) {
  const CdpPage& cdp = cdp_of(page);
  nlohmann::json params{{"type", event == PointerButtonEvent::Press ? "mousePressed" : "mouseReleased"},
                        {"x", x},
                        {"y", y},
                        {"button", std::move(button)},
                        {"clickCount", click_count}};
  auto r = co_await send_discarding(cdp, std::string(kDispatchMouseEvent), std::move(params));
  if (!r) co_return r;
  remember_pointer(cdp, x, y);
  co_return Result<void>{};
}

rt::Task<Result<void>> send_mouse_wheel(const AnyPage& page, double delta_x, double delta_y) {
  nlohmann::json params{{"type", "mouseWheel"}, {"x", 0}, {"y", 0}, {"deltaX", delta_x}, {"deltaY", delta_y}};
  co_return co_await send_discarding(cdp_of(page), std::string(kDispatchMouseEvent), std::move(params));
}

rt::Task<Result<void>> send_insert_text(const AnyPage& page, std::string text) {
  nlohmann::json params{{"text", std::move(text)}};
  co_return co_await send_discarding(cdp_of(page), "Input.insertText", std::move(params));
}

rt::Task<Result<ScreencastStream>> start_page_screencast(const AnyPage& page, std::uint8_t quality,
                                                         std::uint32_t max_width, std::uint32_t max_height) {
  // Each channel is a pair of sender, then receiver. The frame sender and the stop receiver go to
  // the screencast, the opposite ends stay here. The frame queue has no bound, so a slow reader
  // lets it grow.
  auto frames = rt::mpsc::unbounded_channel<ScreencastFrame>();
  auto stop = rt::oneshot::channel<std::monostate>();
  auto start = start_screencast(cdp_of(page), quality, max_width, max_height, std::move(frames.first),
                                std::move(stop.second));
  auto started = co_await std::move(start);
  auto& stop_tx = stop.first;
  auto& frames_rx = frames.second;
  if (!started) {
    // The frame task is running already: end it before reporting.
    stop_tx.send(std::monostate{});
    co_return std::unexpected(std::move(started.error()));
  }
  co_return ScreencastStream{std::move(frames_rx), std::move(stop_tx)};
}

rt::Task<Result<void>> stop_page_screencast(const AnyPage& page) {
  co_return co_await stop_screencast(cdp_of(page));
}

rt::Task<Result<void>> start_page_tracing(const AnyPage& page) {
  // An explicit empty object is sent, since a default-constructed json value would be null.
  co_return co_await send_discarding(cdp_of(page), "Tracing.start", nlohmann::json::object());
}

rt::Task<Result<void>> stop_page_tracing(const AnyPage& page) {
  co_return co_await send_discarding(cdp_of(page), "Tracing.end", nlohmann::json::object());
}

}  // namespace kestrune
