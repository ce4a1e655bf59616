#include "backend/bidi/capture.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/cdp/screenshot_style.hpp"
#include "backend/protocol_numbers.hpp"
#include "engine/engine_source.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace kestrune {

namespace {

// The image or document of a capture reply: its base64 `data` decoded.
Result<Bytes> reply_data(const Json& reply, std::string_view what) {
  auto data = json::as_str(json::member(reply, "data"));
  if (!data) return std::unexpected(CoreError::backend(fmt::format("{}: missing data", what)));
  auto bytes = text::base64_decode(*data);
  if (!bytes) return std::unexpected(CoreError::backend(fmt::format("{} base64 decode: {}", what, bytes.error().text())));
  return std::move(*bytes);
}

Json capture_params(const BidiPage& page, const ScreenshotParams& params) {
  Json format{{"type", image_mime_type(params.format)}};
  // Firefox takes the quality as a fraction and refuses one above 1.
  if (params.quality) format["quality"] = static_cast<double>(std::clamp<int64_t>(*params.quality, 0, 100)) / 100.0;
  Json out{{"context", *page.context_id},
           {"origin", params.full_page ? "document" : "viewport"},
           {"format", std::move(format)}};
  if (params.clip) {
    const auto& c = *params.clip;
    out["clip"] = {{"type", "box"},
                   {"x", finite_or_null(c.x)},
                   {"y", finite_or_null(c.y)},
                   {"width", finite_or_null(c.width)},
                   {"height", finite_or_null(c.height)}};
  }
  return out;
}

// Brings the element into view when any of its border box lies outside the
// viewport, then measures that box (viewport coordinates), the scroll offset
// and the document as Firefox sizes a document-origin capture: the root
// element's scroll size.
constexpr std::string_view kCaptureBoxFunction = R"JS(function () {
  const view = this.getBoundingClientRect();
  if (view.left < 0 || view.top < 0 || view.right > innerWidth || view.bottom > innerHeight)
    this.scrollIntoView({ block: 'center', inline: 'center', behavior: 'instant' });
  const r = this.getBoundingClientRect();
  const root = document.documentElement;
  return { x: r.x, y: r.y, width: r.width, height: r.height, scrollX, scrollY,
           documentWidth: root.scrollWidth, documentHeight: root.scrollHeight };
})JS";

// The root element's scroll size is rounded to whole pixels.
constexpr double kDocumentRounding = 1.0;

// The capture of an element's border box. In document coordinates, so an
// element taller or wider than the viewport comes out whole, as long as the
// box lies inside the document Firefox measures; a quirks-mode root ends at
// its in-flow content, so a box beyond it is taken in viewport coordinates,
// where the scroll put it.
Json element_capture_params(const BidiElement& element, ImageFormat format, const Json& box) {
  auto number = [&](std::string_view key) { return json::as_f64(json::member(box, key)).value_or(0.0); };
  const double x = number("x"), y = number("y"), width = number("width"), height = number("height");
  const double left = x + number("scrollX"), top = y + number("scrollY");
  const bool in_document = left >= -kDocumentRounding && top >= -kDocumentRounding &&
                           left + width <= number("documentWidth") + kDocumentRounding &&
                           top + height <= number("documentHeight") + kDocumentRounding;
  Json clip{{"type", "box"},
            {"x", finite_or_null(in_document ? left : x)},
            {"y", finite_or_null(in_document ? top : y)},
            {"width", finite_or_null(width)},
            {"height", finite_or_null(height)}};
  return Json{{"context", *element.context_id},
              {"origin", in_document ? "document" : "viewport"},
              {"format", {{"type", image_mime_type(format)}}},
              {"clip", std::move(clip)}};
}

// What the preparation put into the page, each set once its script ran.
struct Injected {
  bool style = false;
};

rt::Task<Result<Bytes>> capture_steps(BidiPage page, ScreenshotParams params, Injected& injected) {
  const auto style = screenshot_style_options(params);
  if (auto css = screenshot_style_css(style); !css.empty()) {
    auto added = co_await page.evaluate(screenshot_style_script(css), *page.context_id);
    if (!added) co_return std::unexpected(std::move(added.error()));
    injected.style = true;
  }
  Json capture = capture_params(page, params);
  auto reply = co_await page.send_command("browsingContext.captureScreenshot", std::move(capture));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return reply_data(*reply, "Screenshot");
}

// The paper and margins in centimetres, at the pixel ratios the lengths were
// converted to inches with.
constexpr double kCentimetresPerInch = 96.0 / 37.8;

Json print_params(const BidiPage& page, const PdfParams& params, const PaperGeometry& g) {
  auto cm = [](double inches) { return finite_or_null(inches * kCentimetresPerInch); };
  Json out{{"context", *page.context_id},
           {"background", params.print_background},
           {"margin",
            {{"top", cm(g.margin_top)},
             {"bottom", cm(g.margin_bottom)},
             {"left", cm(g.margin_left)},
             {"right", cm(g.margin_right)}}},
           {"orientation", params.landscape ? "landscape" : "portrait"},
           {"page", {{"width", cm(g.width)}, {"height", cm(g.height)}}},
           {"scale", finite_or_null(params.scale.value_or(1.0))}};
  if (params.page_ranges && !params.page_ranges->empty()) {
    Json ranges = Json::array();
    // Firefox prints the whole document when one of the ranges is empty, so
    // an empty piece ("1-3, 5," or "1,,2") is left out rather than sent.
    std::string_view rest = *params.page_ranges;
    for (;;) {
      const auto comma = rest.find(',');
      if (auto piece = text::trim(rest.substr(0, comma)); !piece.empty()) ranges.push_back(std::string(piece));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    if (!ranges.empty()) out["pageRanges"] = std::move(ranges);
  }
  return out;
}

}  // namespace

rt::Task<Result<Bytes>> bidi_screenshot(BidiPage page, ScreenshotParams params) {
  if (params.omit_background)
    co_return std::unexpected(CoreError::unsupported(
        "BiDi/Firefox does not support `omitBackground` screenshots: Firefox's browsingContext.captureScreenshot "
        "draws the page over an opaque background and has no option to leave it out"));
  Injected injected;
  auto outcome = co_await capture_steps(page, std::move(params), injected);
  // What went into the page comes out again, whatever the capture gave.
  if (injected.style) (void)co_await page.evaluate(std::string(kRemoveScreenshotStyleScript), *page.context_id);
  co_return outcome;
}

rt::Task<Result<Bytes>> bidi_element_screenshot(BidiElement element, ImageFormat format) {
  auto box = co_await bidi_element_call(element, std::string(kCaptureBoxFunction));
  if (!box) co_return std::unexpected(std::move(box.error()));
  if (!*box || !(*box)->is_object())
    co_return std::unexpected(CoreError::protocol("script.callFunction", "Element screenshot: the element has no box"));
  Json params = element_capture_params(element, format, **box);
  auto reply = co_await element.session->transport.send("browsingContext.captureScreenshot", std::move(params));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return reply_data(*reply, "Element screenshot");
}

rt::Task<Result<Bytes>> bidi_pdf(BidiPage page, PdfParams params) {
  auto geometry = pdf_paper_geometry(params);
  if (!geometry) co_return std::unexpected(std::move(geometry.error()));
  Json print = print_params(page, params, *geometry);
  auto reply = co_await page.send_command("browsingContext.print", std::move(print));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return reply_data(*reply, "PDF");
}

rt::Task<Result<std::vector<AxNode>>> bidi_accessibility_tree(BidiPage page, std::int32_t max_depth) {
  auto global = co_await page.engine_global();
  if (!global) co_return std::unexpected(std::move(global.error()));
  auto installed = co_await page.evaluate(std::string(accessibility_script()), *page.context_id);
  if (!installed) co_return std::unexpected(std::move(installed.error()));
  auto tree = co_await page.evaluate(fmt::format("{0}.json({0}.accessibilityTree({1}))", *global, max_depth),
                                     *page.context_id);
  if (!tree) co_return std::unexpected(std::move(tree.error()));
  std::string_view text = "[]";
  if (*tree)
    if (auto s = json::as_str(**tree)) text = *s;
  auto parsed = json::parse(text);
  if (!parsed)
    co_return std::unexpected(
        CoreError::protocol("script.evaluate", fmt::format("accessibility_tree parse: {}", parsed.error().text())));
  if (!parsed->is_array())
    co_return std::unexpected(CoreError::protocol(
        "script.evaluate", fmt::format("accessibility_tree parse: {}", json::invalid_type(*parsed, "a sequence").text())));
  co_return ax_nodes_from_page_tree(*parsed);
}

}  // namespace kestrune
