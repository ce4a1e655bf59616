#pragma once
// Captures of a Chromium page: screenshots of the page or of one element, PDF
// printing and the accessibility tree.
#include <cstdint>
#include <vector>

#include "backend/cdp/element.hpp"
#include "backend/cdp/page.hpp"
#include "backend/cdp/screenshot_style.hpp"
#include "values/capture.hpp"
#include "error.hpp"
#include "runtime/runtime.hpp"

namespace kestrune {

// Prepares the page (caret and animation style, the caller's CSS, mask boxes,
// a transparent background when asked), captures it with
// Page.captureScreenshot and decodes the image. What the preparation put into
// the page is taken out again on every way out: success, a failed step, and a
// caller that stops waiting (then in the background).
rt::Task<Result<Bytes>> capture_screenshot(const CdpPage& page, ScreenshotParams params);

// The element's content box (DOM.getBoxModel) captured where it lies, at scale 1.
rt::Task<Result<Bytes>> capture_element_screenshot(const CdpElement& element, ImageFormat format);

// Page.printToPDF with the paper geometry of `params`; the PDF bytes.
rt::Task<Result<Bytes>> print_to_pdf(const CdpPage& page, PdfParams params);

// Accessibility.getFullAXTree {depth}; the nodes in reply order.
rt::Task<Result<std::vector<AxNode>>> full_ax_tree(const CdpPage& page, int32_t depth);

}  // namespace kestrune
