#pragma once
// The screencast of a CDP page: frames as the browser renders them, queued and
// acknowledged by a task of their own until the stop signal fires.
#include <cstdint>
#include <variant>

#include "backend/cdp/page.hpp"
#include "backend/cdp/page_events.hpp"  // ScreencastFrame, ScreencastStop, the frame task
#include "error.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"

namespace kestrune {

// Subscribes to the page's frames, starts the frame task and asks the browser
// for JPEG frames. The task ends when `stop` fires or its sender is dropped,
// after queuing and acknowledging the frames already received; the queue then
// closes once its last sender is gone.
rt::Task<Result<void>> start_screencast(const CdpPage& page, std::uint8_t quality, std::uint32_t max_width,
                                        std::uint32_t max_height, rt::mpsc::UnboundedSender<ScreencastFrame> frames,
                                        ScreencastStop stop);

// Page.stopScreencast.
rt::Task<Result<void>> stop_screencast(const CdpPage& page);

}  // namespace kestrune
