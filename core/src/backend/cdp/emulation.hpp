#pragma once
// Emulation of a CDP page: device metrics, media, init scripts, the device
// pixel ratio and a context's options applied to one page.
#include <string>

#include "backend/cdp/context_options.hpp"
#include "backend/cdp/page.hpp"
#include "backend/page_helpers.hpp"
#include "error.hpp"
#include "runtime/runtime.hpp"

namespace kestrune {

// Device metrics (sent only when they differ from the ones the page last
// applied) and, for a touch viewport, touch emulation (its outcome ignored).
rt::Task<Result<void>> set_viewport(const CdpPage& page, ViewportSpec viewport);
// The page's own viewport: as set_viewport, and context options applied later
// leave it in place.
rt::Task<Result<void>> set_page_viewport(const CdpPage& page, ViewportSpec viewport);

// Emulation.setEmulatedMedia {media, features}.
rt::Task<Result<void>> emulate_media(const CdpPage& page, MediaRecord media);

// window.devicePixelRatio; 1 when the page gives no number.
rt::Task<Result<double>> device_pixel_ratio(const CdpPage& page);

// Registers a script for every new document of the page (main world, before
// the document's own scripts); the browser's identifier of it ("" when none).
rt::Task<Result<std::string>> add_init_script(const CdpPage& page, std::string source);

// A context's options applied to the page: every option's commands run
// concurrently; a Backend error "label: message; ..." lists every option that
// failed while the others still took effect.
rt::Task<Result<void>> apply_context_options(const CdpPage& page, ContextEmulationOptions options);

// Runtime.evaluate of an expression in the page's main frame (or in the given
// execution context), by value; a page exception fails with Evaluation.
rt::Task<Result<Json>> evaluate_expression(const CdpPage& page, std::string expression,
                                           std::optional<std::int64_t> context_id = std::nullopt);

}  // namespace kestrune
