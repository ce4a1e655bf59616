#pragma once
// The screencast of a Firefox page as the backend-neutral layer hands it out:
// Firefox streams no frames, so each stream is a capture loop of its own.
#include <cstdint>

#include "backend/bidi/page.hpp"
#include "backend/dispatch/dispatch.hpp"
#include "error.hpp"
#include "runtime/runtime.hpp"

namespace kestrune {

// A new capture loop at `quality`; its stop signal ends it. Never fails.
rt::Task<Result<ScreencastStream>> bidi_start_screencast(BidiPage page, std::uint8_t quality);
// Another capture loop, at the quality of the page's latest screencast.
rt::Task<Result<ScreencastStream>> bidi_join_screencast(BidiPage page);

}  // namespace kestrune
