// Page screenshots and PDF documents, written to the caller's path when given.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include <atomic>

#include <nlohmann/json.hpp>

#include "backend/page_helpers.hpp"
#include "page/frame.hpp"
#include "page/js_handle.hpp"
#include "page/locator.hpp"
#include "page/page.hpp"
#include "util/text.hpp"

namespace kestrune {

namespace {

Result<std::optional<CssLength>> length_of(const std::optional<std::string>& text) {
  if (!text) return std::optional<CssLength>();
  auto parsed = parse_css_length(*text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return std::optional<CssLength>(*parsed);
}

// Creates or truncates the file and writes all bytes; 0 or the system error number.
int write_bytes(const std::filesystem::path& p, const Bytes& bytes) {
  errno = 0;
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  if (out) out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (out) out.close();
  if (out) return 0;
  return errno ? errno : EIO;
}

// Folders first (a failure is ignored), then the file; Backend "screenshot
// write <path>: <system text>" when the write fails.
Result<void> write_screenshot(const std::string& path, const Bytes& bytes) {
  std::error_code ignored;
  const std::filesystem::path p(path);
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ignored);
  if (const int err = write_bytes(p, bytes))
    return std::unexpected(CoreError::backend(fmt::format("screenshot write {}: {}", path, text::os_error_text(err))));
  return {};
}

// Folders and file both fail with the bare system text.
Result<void> write_pdf(const std::string& path, const Bytes& bytes) {
  const std::filesystem::path p(path);
  if (p.has_parent_path() && !p.parent_path().empty()) {
    std::error_code ec;
    std::filesystem::create_directories(p.parent_path(), ec);
    if (ec) return std::unexpected(CoreError::from_io(ec));
  }
  if (const int err = write_bytes(p, bytes)) return std::unexpected(CoreError::from_io(err));
  return {};
}

// Runs one of the writers above on the blocking pool; `bytes` outlives the wait.
rt::Task<Result<void>> write_off_thread(Result<void> (*writer)(const std::string&, const Bytes&), std::string path,
                                        const Bytes& bytes) {
  const Bytes* data = &bytes;
  auto job = [writer, path = std::move(path), data] { return writer(path, *data); };
  co_return co_await rt::spawn_blocking(std::move(job));
}

constexpr std::string_view kUnsetMaskColor = "#FF00FF";

std::string mask_json_text(std::string_view s) {
  return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A function of the matched elements that lays an opaque box of `color` over
// each one, in the element's own document (so frames need no offsets) and in
// that document's coordinates (so a scroll before the capture moves box and
// element together). The boxes carry the class `tag`.
std::string mask_painter(std::string_view color, std::string_view tag) {
  return fmt::format(
      "(elements) => {{ const color = {}; const tag = {};"
      " for (const element of elements) {{"
      " const doc = element.ownerDocument; const win = doc.defaultView;"
      " const rect = element.getBoundingClientRect();"
      " const box = doc.createElement('div');"
      " box.className = tag;"
      " const s = box.style;"
      " const set = (name, value) => s.setProperty(name, value, 'important');"
      " set('all', 'initial');"
      " set('display', 'block');"
      " set('position', 'absolute');"
      " set('left', (rect.left + win.scrollX) + 'px');"
      " set('top', (rect.top + win.scrollY) + 'px');"
      " set('width', rect.width + 'px');"
      " set('height', rect.height + 'px');"
      " set('background', color);"
      " set('z-index', '2147483647');"
      " set('pointer-events', 'none');"
      " doc.documentElement.appendChild(box); }} }}",
      mask_json_text(color), mask_json_text(tag));
}

// Paints the boxes of every mask: each mask is a locator's selector, resolved
// from the main frame like the locator itself (frames entered, the whole
// selector language). A mask that matches nothing paints nothing; one that
// cannot be resolved fails. `painted` collects the frames that got boxes.
rt::Task<Result<void>> paint_masks(Page page, std::vector<std::string> masks, std::string color, std::string tag,
                                   std::vector<Frame>& painted) {
  auto main = page.main_frame();
  if (!main) co_return std::unexpected(std::move(main.error()));
  const std::string painter = mask_painter(color, tag);
  for (const std::string& mask : masks) {
    const Locator locator = main->locator(mask);
    auto target = co_await locator.resolve_frame();
    if (!target) {
      // A frame host that matches nothing leaves nothing to paint.
      const auto* invalid = target.error().get_if<CoreError::InvalidSelector>();
      if (invalid && invalid->reason == "no element found") continue;
      co_return std::unexpected(std::move(target.error()));
    }
    const Locator inner = target->frame.locator(target->selector);
    auto done = co_await inner.evaluate_all(painter, true, JSHandle::undefined_argument());
    if (!done) co_return std::unexpected(std::move(done.error()));
    painted.push_back(target->frame);
  }
  co_return Result<void>{};
}

// Removes the boxes again; a frame that has gone meanwhile is passed over.
rt::Task<void> remove_masks(std::vector<Frame> painted, std::string tag) {
  const std::string script =
      fmt::format("document.querySelectorAll('.' + {}).forEach((n) => n.remove())", mask_json_text(tag));
  for (const Frame& frame : painted) (void)co_await frame.evaluate_expression(script);
}

// The backend's capture with the masks (locator selectors) painted over it first
// and removed after.
rt::Task<Result<Bytes>> masked_capture(Page page, ScreenshotParams params, std::vector<std::string> masks,
                                       std::optional<std::string> mask_color) {
  if (masks.empty()) co_return co_await page.backend().screenshot(std::move(params));
  static std::atomic<std::uint64_t> next_tag{0};
  std::string tag = fmt::format("__zq_mask_{}", next_tag.fetch_add(1) + 1);
  std::string color(mask_color ? std::string_view(*mask_color) : kUnsetMaskColor);
  std::vector<Frame> painted;
  auto masked = co_await paint_masks(page, std::move(masks), std::move(color), tag, painted);
  Result<Bytes> bytes = std::unexpected(CoreError::backend("screenshot not taken"));
  if (masked) {
    bytes = co_await page.backend().screenshot(std::move(params));
  } else {
    bytes = std::unexpected(std::move(masked.error()));
  }
  co_await remove_masks(std::move(painted), std::move(tag));
  co_return bytes;
}

rt::Task<Result<Bytes>> screenshot_task(Page page, PageScreenshotOptions options) {
  ScreenshotParams params = screenshot_params(options);
  Result<Bytes> bytes = std::unexpected(CoreError::backend("screenshot not taken"));
  if (options.timeout && *options.timeout > 0) {
    const std::uint64_t ms = *options.timeout;
    // The capture runs as a task of its own: when the deadline passes first it
    // is left to finish in the background, so that it still undoes what it did
    // to the page (styles, paused animations, hidden caret).
    auto capture = rt::spawn(masked_capture(page, std::move(params), options.mask, options.mask_color));
    auto timed = co_await rt::with_deadline(navigation_deadline(ms), capture.join());
    if (!timed) co_return std::unexpected(CoreError::timeout(ms, "screenshot"));
    if (!*timed) co_return std::unexpected(CoreError::backend("screenshot: " + timed->error().message));
    bytes = std::move(**timed);
  } else {
    bytes = co_await masked_capture(page, std::move(params), options.mask, options.mask_color);
  }
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  if (options.path) {
    auto written = co_await write_off_thread(write_screenshot, *options.path, *bytes);
    if (!written) co_return std::unexpected(std::move(written.error()));
  }
  co_return std::move(*bytes);
}

rt::Task<Result<Bytes>> pdf_task(Page page, PagePdfOptions options) {
  auto params = pdf_params(options);
  if (!params) co_return std::unexpected(std::move(params.error()));
  auto bytes = co_await page.backend().pdf(std::move(*params));
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  if (options.path) {
    auto written = co_await write_off_thread(write_pdf, *options.path, *bytes);
    if (!written) co_return std::unexpected(std::move(written.error()));
  }
  co_return std::move(*bytes);
}

}  // namespace

ScreenshotParams screenshot_params(const PageScreenshotOptions& o) {
  ScreenshotParams p;
  p.format = image_format_from_word(o.type);
  p.scale = screenshot_scale_from_word(o.scale);
  p.animations = screenshot_animations_from_word(o.animations);
  p.caret = screenshot_caret_from_word(o.caret);
  p.full_page = o.full_page.value_or(false);
  p.omit_background = o.omit_background.value_or(false);
  p.quality = o.quality;
  p.clip = o.clip;
  p.style = o.style;
  return p;
}

Result<PdfParams> pdf_params(const PagePdfOptions& o) {
  PdfParams p;
  auto width = length_of(o.width);
  if (!width) return std::unexpected(std::move(width.error()));
  auto height = length_of(o.height);
  if (!height) return std::unexpected(std::move(height.error()));
  PdfMargins margins;
  bool any_margin = false;
  for (auto [text, slot] : {std::pair{&o.margin_top, &margins.top}, std::pair{&o.margin_right, &margins.right},
                            std::pair{&o.margin_bottom, &margins.bottom}, std::pair{&o.margin_left, &margins.left}}) {
    auto parsed = length_of(*text);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    *slot = *parsed;
    any_margin = any_margin || text->has_value();
  }
  p.scale = o.scale;
  p.width = *width;
  p.height = *height;
  if (any_margin) p.margin = margins;
  p.format = o.format;
  p.header_template = o.header_template;
  p.footer_template = o.footer_template;
  p.page_ranges = o.page_ranges;
  p.display_header_footer = o.display_header_footer.value_or(false);
  p.print_background = o.print_background.value_or(false);
  p.landscape = o.landscape.value_or(false);
  p.prefer_css_page_size = o.prefer_css_page_size.value_or(false);
  p.tagged = o.tagged.value_or(false);
  p.outline = o.outline.value_or(false);
  return p;
}

rt::Task<Result<Bytes>> Page::screenshot(PageScreenshotOptions options) const {
  return screenshot_task(*this, std::move(options));
}

rt::Task<Result<Bytes>> Page::pdf(PagePdfOptions options) const { return pdf_task(*this, std::move(options)); }

}  // namespace kestrune
