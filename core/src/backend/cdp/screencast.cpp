/*
 * Switches a page's screencast on and off with one browser command each, passing the command's
 * error on and dropping its reply value. Frames don't pass through these calls: a detached task
 * delivers them to `frames` until `stop` ends it.
 */
#include "backend/cdp/screencast.hpp"

namespace kestrune {

// `page.session_id` must be set, as it is dereferenced unchecked. A failed command does not end
// the frame task; `stop` still does.
rt::Task<Result<void>> start_screencast(const CdpPage& page, std::uint8_t quality, std::uint32_t max_width,
                                        std::uint32_t max_height, rt::mpsc::UnboundedSender<ScreencastFrame> frames,
                                        ScreencastStop stop) {
  // The frame task subscribes before the browser is asked, so the first frames
  // are seen and acknowledged.
  spawn_cdp_screencast_task(page.transport, *page.session_id, std::move(stop), std::move(frames)).detach();
  Json params = {{"everyNthFrame", 1},
                 {"format", "jpeg"},
                 {"maxHeight", max_height},
                 {"maxWidth", max_width},
                 {"quality", quality}};
  auto r = co_await page.send("Page.startScreencast", std::move(params));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return Result<void>{};
}

rt::Task<Result<void>> stop_screencast(const CdpPage& page) {
  auto r = co_await page.send("Page.stopScreencast", Json::object());
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return Result<void>{};
}

}  // namespace kestrune
