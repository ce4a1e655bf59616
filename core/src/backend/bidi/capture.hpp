#pragma once
// Captures of a Firefox page: screenshots of the page or of one element, PDF
// printing and the page-side accessibility tree.
#include <cstdint>
#include <vector>

#include "backend/bidi/page.hpp"
#include "error.hpp"
#include "runtime/runtime.hpp"
#include "values/capture.hpp"

namespace kestrune {

// Prepares the page (caret and animation style, the caller's CSS, mask boxes),
// captures it with browsingContext.captureScreenshot and takes the preparation
// out again, whatever the capture gave. `omit_background` is refused before
// the page is touched: Firefox has no transparent-background override.
rt::Task<Result<Bytes>> bidi_screenshot(BidiPage page, ScreenshotParams params);

// The element's border box wherever it is: scrolled into view when it is not
// wholly in view, then captured in document coordinates (viewport coordinates
// where Firefox's document ends before the box).
rt::Task<Result<Bytes>> bidi_element_screenshot(BidiElement element, ImageFormat format);

// browsingContext.print with the paper geometry of `params` in centimetres.
rt::Task<Result<Bytes>> bidi_pdf(BidiPage page, PdfParams params);

// The page-side accessibility tree from the engine, `max_depth` below the
// document element (negative: no limit).
rt::Task<Result<std::vector<AxNode>>> bidi_accessibility_tree(BidiPage page, std::int32_t max_depth);

}  // namespace kestrune
