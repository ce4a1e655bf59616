/*
 * Turns capture requests on a Chromium page into CDP commands and decodes the replies into image
 * bytes, PDF bytes or accessibility nodes. A page screenshot runs in stages: capture_steps changes
 * the page and records each change in a Preparation, capture_params works out the region, and the
 * changes are undone before the outcome is returned. Element screenshots, PDFs and the
 * accessibility tree need no such undoing and go from parameters to command to reply. The exported
 * functions copy their reference arguments into coroutine tasks, which own what they use across
 * suspensions.
 */
#include "backend/cdp/page_capture.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "backend/cdp/emulation.hpp"
#include "backend/cdp/evaluation.hpp"
#include "backend/cdp/screenshot_style.hpp"
#include "backend/protocol_numbers.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace kestrune {

namespace {

// What a screenshot put into the page, each set once its step succeeded.
struct Injected {
  bool style = false;
  bool background = false;
  bool any() const { return style || background; }
};

// Undoes the preparation in order: style, background. Failures are ignored.
rt::Task<void> restore_page(CdpPage page, Injected injected) {
  // The result is dropped, not returned on, so a style that cannot be removed does not keep the
  // background from being reset below. Page and flags come in by value because this task can
  // outlive the guard that started it.
  if (injected.style) (void)co_await evaluate(page, std::string(kRemoveScreenshotStyleScript));
  // Sent without a color, this command clears the override instead of setting another one.
  if (injected.background)
    (void)co_await page.send("Emulation.setDefaultBackgroundColorOverride", nlohmann::json::object());
}

// Holds what is to be undone. `restore()` undoes it in a task of its own, so a
// caller that stops waiting does not stop the restore; a guard dropped with
// something still injected (the caller was cancelled mid-way) starts the same
// task in the background.
class Preparation {
 public:
  explicit Preparation(CdpPage page) : page_(std::move(page)) {}
  Preparation(const Preparation&) = delete;
  Preparation& operator=(const Preparation&) = delete;
  // A destructor cannot await, so the leftover work goes to a detached task that has its own
  // copies of page and flags. An exception leaving a destructor would end the process, which is
  // why a failing spawn is swallowed here; in that case nothing is undone.
  ~Preparation() {
    if (!injected_.any()) return;
    try {
      rt::spawn(restore_page(page_, injected_)).detach();
    } catch (...) {
    }
  }

  Injected& injected() { return injected_; }

  rt::Task<void> restore() {
    // The flags are cleared before the first suspension. If the caller is cancelled while joining
    // below, the destructor then finds nothing injected and does not start a second restore beside
    // the one already running.
    auto injected = std::exchange(injected_, Injected{});
    if (!injected.any()) co_return;
    auto handle = rt::spawn(restore_page(page_, injected));
    (void)co_await handle.join();
  }

 private:
  CdpPage page_;
  Injected injected_;
};

// Callers divide by this value, so a ratio that is unknown, zero, negative or NaN becomes 1.0,
// which leaves their scale as it was.
rt::Task<double> ratio_or_one(CdpPage page) {
  auto ratio = co_await device_pixel_ratio(page);
  co_return ratio && *ratio > 0 ? *ratio : 1.0;
}

// Parameters of Page.captureScreenshot for the region the options ask for.
rt::Task<Result<nlohmann::json>> capture_params(CdpPage page, const ScreenshotParams& params) {
  // An explicit clip wins over full_page. With neither, no clip is sent and the browser captures
  // the current viewport.
  nlohmann::json out{{"format", cdp_image_format_name(params.format)}};
  if (params.quality) out["quality"] = *params.quality;
  if (params.clip) {
    double scale = 1.0;
    // Css scale asks for one image pixel per CSS pixel. With a device pixel ratio of 2 the scale
    // is 0.5, so a clip 100 CSS pixels wide gives 100 * 2 * 0.5 = 100 image pixels; otherwise
    // scale 1.0 would give 200.
    if (params.scale == ScreenshotScale::Css) scale = 1.0 / co_await ratio_or_one(page);
    const auto& c = *params.clip;
    out["clip"] = {{"x", finite_or_null(c.x)},
                   {"y", finite_or_null(c.y)},
                   {"width", finite_or_null(c.width)},
                   {"height", finite_or_null(c.height)},
                   {"scale", finite_or_null(scale)}};
    // The clip may reach outside the visible area, and this lets the browser render that part too.
    out["captureBeyondViewport"] = true;
  } else if (params.full_page) {
    auto metrics = co_await page.send("Page.getLayoutMetrics", nlohmann::json::object());
    if (!metrics) co_return std::unexpected(std::move(metrics.error()));
    // A size missing from the reply falls back to 800 by 600, so only a failed command stops a
    // full-page capture.
    double width = json::as_f64(json::member(*metrics, {"contentSize", "width"})).value_or(800);
    double height = json::as_f64(json::member(*metrics, {"contentSize", "height"})).value_or(600);
    double scale = json::as_f64(json::member(*metrics, {"visualViewport", "scale"})).value_or(1.0);
    // The division applies to the visual viewport's own scale: a scale of 1.5 on a page with ratio
    // 2 is sent as 0.75.
    if (params.scale == ScreenshotScale::Css) scale /= co_await ratio_or_one(page);
    out["clip"] = {{"x", 0},
                   {"y", 0},
                   {"width", finite_or_null(width)},
                   {"height", finite_or_null(height)},
                   {"scale", finite_or_null(scale)}};
    out["captureBeyondViewport"] = true;
  }
  co_return out;
}

rt::Task<Result<Bytes>> capture_steps(CdpPage page, ScreenshotParams params, Preparation& prep) {
  const auto style = screenshot_style_options(params);
  // Each flag is raised while its command is under way, so a caller that stops
  // waiting then still has it undone (removing what is not there is harmless),
  // and lowered again when the step failed.
  auto& injected = prep.injected();
  // An empty stylesheet means there is nothing to hide or mask; the page is then not touched and
  // the style flag stays down, so no removal script runs later.
  if (auto css = screenshot_style_css(style); !css.empty()) {
    injected.style = true;
    auto added = co_await evaluate(page, screenshot_style_script(css));
    if (!added) {
      injected.style = false;
      co_return std::unexpected(std::move(added.error()));
    }
  }
  if (params.omit_background) {
    // Alpha 0 makes the page's default background fully transparent. A background the page paints
    // itself is not affected.
    nlohmann::json color{{"color", {{"r", 0}, {"g", 0}, {"b", 0}, {"a", 0}}}};
    injected.background = true;
    auto set = co_await page.send("Emulation.setDefaultBackgroundColorOverride", std::move(color));
    if (!set) {
      injected.background = false;
      co_return std::unexpected(std::move(set.error()));
    }
  }
  // The region is worked out after the style went in, so a full-page size already reflects any
  // layout change made by the caller's CSS.
  auto capture = co_await capture_params(page, params);
  if (!capture) co_return std::unexpected(std::move(capture.error()));
  auto reply = co_await page.send("Page.captureScreenshot", std::move(*capture));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto data = json::as_str(json::member(*reply, "data"));
  if (!data) co_return std::unexpected(CoreError::backend("No screenshot data"));
  auto bytes = text::base64_decode(*data);
  if (!bytes) co_return std::unexpected(CoreError::backend("Decode screenshot: " + bytes.error().text()));
  co_return std::move(*bytes);
}

rt::Task<Result<Bytes>> screenshot_task(CdpPage page, ScreenshotParams params) {
  Preparation prep(page);
  // prep lives in this frame and capture_steps only borrows it, so the flags survive an early
  // return from there. A failure arrives as a value in outcome, which lets the restore below run
  // for success and failure alike before the caller gets either.
  auto outcome = co_await capture_steps(page, std::move(params), prep);
  co_await prep.restore();
  co_return outcome;
}

// The element's border box wherever it is: scrolled into view first when it is
// not (a failure to scroll does not stop the capture), then captured beyond
// the viewport with the box in page coordinates (viewport plus scroll offset).
rt::Task<Result<Bytes>> element_screenshot_task(CdpElement element, ImageFormat format) {
  // element is held by value in this coroutine's frame, so the transport reference taken from it
  // stays valid across the awaits below.
  auto object_id = co_await element.object_id();
  if (!object_id) co_return std::unexpected(std::move(object_id.error()));
  const auto& transport = element.transport();
  const auto& session = *element.session_id();
  nlohmann::json scroll_params{{"objectId", **object_id}};
  (void)co_await transport.send_command("DOM.scrollIntoViewIfNeeded", std::move(scroll_params), session);
  // The box is read after the scroll, and the scroll offset after the box. Scrolling later would
  // shift the viewport coordinates and make the sum of the two point at the wrong place.
  nlohmann::json box_params{{"objectId", **object_id}};
  auto box = co_await transport.send_command("DOM.getBoxModel", std::move(box_params), session);
  if (!box) co_return std::unexpected(std::move(box.error()));
  const nlohmann::json* model = json::find(*box, "model");
  const nlohmann::json* border = model ? json::find(*model, "border") : nullptr;
  if (!border || !border->is_array()) co_return std::unexpected(CoreError::protocol("DOM.getBoxModel", "No box model"));
  if (border->size() < 8) co_return std::unexpected(invalid_box_model_error());
  // The border quad is eight numbers, four x,y corners. A transformed element need not be an
  // upright rectangle, so the smallest upright box around all four corners is taken. Corners
  // (10,20), (110,20), (110,70), (10,70) give left 10, right 110, top 20, bottom 70.
  double left = json::as_f64((*border)[0]).value_or(0.0), right = left;
  double top = json::as_f64((*border)[1]).value_or(0.0), bottom = top;
  for (std::size_t i = 0; i + 1 < 8; i += 2) {
    const double x = json::as_f64((*border)[i]).value_or(0.0);
    const double y = json::as_f64((*border)[i + 1]).value_or(0.0);
    left = std::min(left, x);
    right = std::max(right, x);
    top = std::min(top, y);
    bottom = std::max(bottom, y);
  }
  auto metrics = co_await transport.send_command("Page.getLayoutMetrics", nlohmann::json::object(), session);
  if (!metrics) co_return std::unexpected(std::move(metrics.error()));
  const double page_x = json::as_f64(json::member(*metrics, {"cssVisualViewport", "pageX"})).value_or(0.0);
  const double page_y = json::as_f64(json::member(*metrics, {"cssVisualViewport", "pageY"})).value_or(0.0);
  // With the box 10 to 110 by 20 to 70 and the page scrolled down by 300, the clip is x 10, y 320,
  // width 100, height 50.
  nlohmann::json clip{{"x", finite_or_null(left + page_x)},
                      {"y", finite_or_null(top + page_y)},
                      {"width", finite_or_null(right - left)},
                      {"height", finite_or_null(bottom - top)},
                      {"scale", 1}};
  nlohmann::json capture{
      {"format", cdp_image_format_name(format)}, {"clip", std::move(clip)}, {"captureBeyondViewport", true}};
  auto reply = co_await transport.send_command("Page.captureScreenshot", std::move(capture), session);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto data = json::as_str(json::member(*reply, "data"));
  if (!data) co_return std::unexpected(CoreError::backend("No screenshot data"));
  co_return decode_error(text::base64_decode(*data));
}

rt::Task<Result<Bytes>> pdf_task(CdpPage page, PdfParams params) {
  // The geometry is checked before anything is sent, so unusable paper parameters fail without a
  // round trip to the browser.
  auto geometry = pdf_paper_geometry(params);
  if (!geometry) co_return std::unexpected(std::move(geometry.error()));
  const auto& g = *geometry;
  nlohmann::json print{
      {"landscape", params.landscape},
      {"displayHeaderFooter", params.display_header_footer},
      {"headerTemplate", params.header_template.value_or("")},
      {"footerTemplate", params.footer_template.value_or("")},
      {"printBackground", params.print_background},
      {"scale", finite_or_null(params.scale.value_or(1.0))},
      {"paperWidth", finite_or_null(g.width)},
      {"paperHeight", finite_or_null(g.height)},
      {"marginTop", finite_or_null(g.margin_top)},
      {"marginBottom", finite_or_null(g.margin_bottom)},
      {"marginLeft", finite_or_null(g.margin_left)},
      {"marginRight", finite_or_null(g.margin_right)},
      {"pageRanges", params.page_ranges.value_or("")},
      {"preferCSSPageSize", params.prefer_css_page_size},
      {"generateTaggedPDF", params.tagged},
      {"generateDocumentOutline", params.outline},
  };
  auto reply = co_await page.send("Page.printToPDF", std::move(print));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto data = json::as_str(json::member(*reply, "data"));
  if (!data) co_return std::unexpected(CoreError::backend("No PDF data"));
  auto bytes = text::base64_decode(*data);
  if (!bytes) co_return std::unexpected(CoreError::backend("Decode PDF: " + bytes.error().text()));
  co_return std::move(*bytes);
}

rt::Task<Result<std::vector<AxNode>>> ax_tree_task(CdpPage page, int32_t depth) {
  nlohmann::json params{{"depth", depth}};
  auto reply = co_await page.send("Accessibility.getFullAXTree", std::move(params));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // A reply without a node array is a protocol error, while an empty array is passed on for
  // conversion like any other.
  const nlohmann::json* nodes = json::find(*reply, "nodes");
  if (!nodes || !nodes->is_array())
    co_return std::unexpected(CoreError::protocol("Accessibility.getFullAXTree", "No a11y nodes"));
  co_return ax_nodes_from_cdp(*nodes);
}

}  // namespace

rt::Task<Result<Bytes>> capture_screenshot(const CdpPage& page, ScreenshotParams params) {
  return screenshot_task(page, std::move(params));
}

rt::Task<Result<Bytes>> capture_element_screenshot(const CdpElement& element, ImageFormat format) {
  return element_screenshot_task(element, format);
}

rt::Task<Result<Bytes>> print_to_pdf(const CdpPage& page, PdfParams params) {
  return pdf_task(page, std::move(params));
}

rt::Task<Result<std::vector<AxNode>>> full_ax_tree(const CdpPage& page, int32_t depth) {
  return ax_tree_task(page, depth);
}

}  // namespace kestrune
