#pragma once
// The protocol side of a page's pointer, wheel, text insertion, screencast
// and tracing: one arm per backend page. Replies are not used; the first
// failing command ends an operation and what was sent stays sent.
#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "backend/dispatch.hpp"
#include "backend/cdp/page_events.hpp"  // ScreencastFrame
#include "error.hpp"
#include "values/input_plan.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"

namespace kestrune {

enum class PointerButtonEvent : std::uint8_t { Press, Release };

// One pointer move to (x, y) (CDP "mouseMoved" {type, x, y}); on a CDP page the
// point becomes the page's last pointer position.
rt::Task<Result<void>> send_pointer_move(const AnyPage& page, double x, double y);
// A smooth move: one "mouseMoved" per eased point (`smooth_move_points`), each
// awaited before the next. The last pointer position is not touched.
rt::Task<Result<void>> send_pointer_move_smooth(const AnyPage& page, MovePoint from, MovePoint to,
                                                std::uint32_t steps);
// A press or release of `button` (passed on unchanged) at (x, y) with the
// click count (1 for a single press; 2 for the second press of a double
// click); on a CDP page the point becomes the last pointer position.
rt::Task<Result<void>> send_pointer_button(const AnyPage& page, PointerButtonEvent event, std::string button,
                                           double x, double y, std::uint32_t click_count = 1);
// One wheel event at (0, 0).
rt::Task<Result<void>> send_mouse_wheel(const AnyPage& page, double delta_x, double delta_y);
// Inserts text into the focused element without key events.
rt::Task<Result<void>> send_insert_text(const AnyPage& page, std::string text);

// A running screencast: its frames, and the signal that ends the frame task
// (firing it or dropping it; the frames already received are still delivered).
struct ScreencastStream {
  rt::mpsc::Receiver<ScreencastFrame> frames;
  rt::oneshot::Sender<std::monostate> stop;
};
rt::Task<Result<ScreencastStream>> start_page_screencast(const AnyPage& page, std::uint8_t quality,
                                                         std::uint32_t max_width, std::uint32_t max_height);
rt::Task<Result<void>> stop_page_screencast(const AnyPage& page);
// Tracing.start / Tracing.end with no parameters; the trace data is not collected.
rt::Task<Result<void>> start_page_tracing(const AnyPage& page);
rt::Task<Result<void>> stop_page_tracing(const AnyPage& page);

}  // namespace kestrune
