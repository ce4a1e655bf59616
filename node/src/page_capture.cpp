// Page capture: screenshots of the page and of one element, and PDF documents.
#include <node_api.h>

#include <functional>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "action_args.hpp"
#include "binding/call.hpp"
#include "binding/options.hpp"
#include "binding/values.hpp"
#include "classes.hpp"
#include "page/frame.hpp"
#include "page/locator.hpp"
#include "page_members.hpp"

namespace kestrune::binding {

namespace {

// Turns JavaScript option objects into the core's capture options, runs the capture and hands the
// bytes back to JavaScript. Each entry point reads its arguments up front into plain C++ values
// and returns a factory that holds only those and the page; the factory then starts the task.
// Screenshot options are read in three steps and PDF options in one, and both are then copied
// field by field into the core's own types. Errors in the arguments come back before a task
// exists, errors of the capture from the task itself.
struct ClipRectJs {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  static constexpr std::string_view kName = "ClipRect";
  static constexpr auto fields() {
    return std::tuple{field("x", &ClipRectJs::x, read_f64), field("y", &ClipRectJs::y, read_f64),
                      field("width", &ClipRectJs::width, read_f64), field("height", &ClipRectJs::height, read_f64)};
  }
};

// `mask` is read by its own reader, in its place between `type` and `maskColor`.
struct ScreenshotOptionsHead {
  std::optional<std::string> animations;
  std::optional<std::string> caret;
  // All four sides of the rectangle are plain doubles in ClipRectJs, not optionals; only the
  // rectangle as a whole may be left out.
  std::optional<ClipRectJs> clip;
  std::optional<bool> full_page;
  std::optional<std::string> type;
  static constexpr std::string_view kName = "ScreenshotOptions";
  static constexpr auto fields() {
    using R = ScreenshotOptionsHead;
    return std::tuple{field("animations", &R::animations, read_string), field("caret", &R::caret, read_string),
                      field("clip", &R::clip, read_record<ClipRectJs>), field("fullPage", &R::full_page, read_bool),
                      field("type", &R::type, read_string)};
  }
};

// The fields that follow `mask`. It carries the same kName as the head, because both are read from
// one and the same JavaScript object.
struct ScreenshotOptionsTail {
  std::optional<std::string> mask_color;
  std::optional<bool> omit_background;
  std::optional<std::string> path;
  std::optional<int32_t> quality;
  std::optional<std::string> scale;
  std::optional<std::string> style;
  std::optional<double> timeout;
  static constexpr std::string_view kName = "ScreenshotOptions";
  static constexpr auto fields() {
    using R = ScreenshotOptionsTail;
    return std::tuple{field("maskColor", &R::mask_color, read_string),
                      field("omitBackground", &R::omit_background, read_bool), field("path", &R::path, read_string),
                      field("quality", &R::quality, read_i32), field("scale", &R::scale, read_string),
                      field("style", &R::style, read_string), field("timeout", &R::timeout, read_f64)};
  }
};

// Has three outcomes: an error, an empty optional when the argument is absent, and filled options.
// The caller decides what absence means; page_screenshot falls back to default options.
JsResult<std::optional<PageScreenshotOptions>> read_screenshot_options(napi_env env, napi_value value) {
  auto absent = is_absent_argument(env, value);
  if (!absent) return std::unexpected(std::move(absent.error()));
  if (*absent) return std::optional<PageScreenshotOptions>();
  auto head = read_record<ScreenshotOptionsHead>(env, value);
  if (!head) return std::unexpected(std::move(head.error()));
  // The three reads run in field order and stop at the first failure, so with both a bad `mask`
  // and a bad `quality` the error is about `mask`. A new option belongs in the struct that keeps
  // this order.
  auto mask = read_screenshot_mask(env, value);
  // This read does not go through a record's field list, so the option and field names are added
  // to the error by hand.
  if (!mask) return std::unexpected(std::move(mask.error()).on_field("ScreenshotOptions", "mask"));
  auto tail = read_record<ScreenshotOptionsTail>(env, value);
  if (!tail) return std::unexpected(std::move(tail.error()));
  PageScreenshotOptions out;
  out.animations = std::move(head->animations);
  out.caret = std::move(head->caret);
  if (head->clip) out.clip = ClipRect{head->clip->x, head->clip->y, head->clip->width, head->clip->height};
  out.full_page = head->full_page;
  out.type = std::move(head->type);
  // Two layers are opened here: the outer one held the read error, checked above, and the inner
  // one is empty when no mask was given.
  if (*mask) out.mask = std::move(**mask);
  out.mask_color = std::move(tail->mask_color);
  out.omit_background = tail->omit_background;
  out.path = std::move(tail->path);
  if (tail->quality) out.quality = *tail->quality;
  out.scale = std::move(tail->scale);
  out.style = std::move(tail->style);
  // JavaScript gives a double, which whole_millis converts for the core. Without a timeout the
  // field keeps the value PageScreenshotOptions starts with.
  if (tail->timeout) out.timeout = whole_millis(*tail->timeout);
  return std::optional<PageScreenshotOptions>(std::move(out));
}

// The PDF options as JavaScript passes them. Width, height and the margin sides accept a text or a
// number, which is why this type is separate from PagePdfOptions: to_core brings both forms to
// text.
struct PdfOptionsJs {
  std::optional<double> scale;
  std::optional<bool> display_header_footer;
  std::optional<std::string> header_template;
  std::optional<std::string> footer_template;
  std::optional<bool> print_background;
  std::optional<bool> landscape;
  std::optional<std::string> page_ranges;
  std::optional<std::string> format;
  std::optional<StringOrNumber> width;
  std::optional<StringOrNumber> height;
  std::optional<PdfMarginOptions> margin;
  std::optional<std::string> path;
  std::optional<bool> prefer_css_page_size;
  std::optional<bool> tagged;
  std::optional<bool> outline;
  static constexpr std::string_view kName = "PdfOptions";
  static constexpr auto fields() {
    using R = PdfOptionsJs;
    return std::tuple{field("scale", &R::scale, read_f64),
                      field("displayHeaderFooter", &R::display_header_footer, read_bool),
                      field("headerTemplate", &R::header_template, read_string),
                      field("footerTemplate", &R::footer_template, read_string),
                      field("printBackground", &R::print_background, read_bool),
                      field("landscape", &R::landscape, read_bool),
                      field("pageRanges", &R::page_ranges, read_string),
                      field("format", &R::format, read_string),
                      field("width", &R::width, read_string_or_number),
                      field("height", &R::height, read_string_or_number),
                      field("margin", &R::margin, read_record<PdfMarginOptions>),
                      field("path", &R::path, read_string),
                      field("preferCSSPageSize", &R::prefer_css_page_size, read_bool),
                      field("tagged", &R::tagged, read_bool),
                      field("outline", &R::outline, read_bool)};
  }
};

// A length as the core reads it: a number counts in CSS pixels, a text keeps its unit.
std::optional<std::string> length_text(const std::optional<StringOrNumber>& length) {
  if (!length) return std::nullopt;
  // The text "10cm" is returned unchanged, while the number 7.5 becomes "7.5" without a unit. An
  // absent length has already left as nullopt, so the dereference is valid.
  if (const auto* text = std::get_if<std::string>(&*length)) return *text;
  return fmt::format("{}", std::get<double>(*length));
}

// Takes the options by value so that the strings can be moved out. An option that was left out
// stays empty here instead of getting a default, and no ranges are checked. A new field has to be
// added both to the field list above and here, or it is read and then dropped.
PagePdfOptions to_core(PdfOptionsJs o) {
  PagePdfOptions out;
  out.scale = o.scale;
  out.display_header_footer = o.display_header_footer;
  out.header_template = std::move(o.header_template);
  out.footer_template = std::move(o.footer_template);
  out.print_background = o.print_background;
  out.landscape = o.landscape;
  out.page_ranges = std::move(o.page_ranges);
  out.format = std::move(o.format);
  out.width = length_text(o.width);
  out.height = length_text(o.height);
  // Without a margin object the four sides stay unset. With one, each side stands alone: a margin
  // with only top 20.5 sets margin_top to "20.5" and leaves the other three empty.
  if (o.margin) {
    out.margin_top = length_text(o.margin->top);
    out.margin_right = length_text(o.margin->right);
    out.margin_bottom = length_text(o.margin->bottom);
    out.margin_left = length_text(o.margin->left);
  }
  out.path = std::move(o.path);
  out.prefer_css_page_size = o.prefer_css_page_size;
  out.tagged = o.tagged;
  out.outline = o.outline;
  return out;
}

// A PDF rejects with the core error's text alone, whatever its kind.
rt::Task<std::expected<Bytes, BindingError>> print_pdf(Page page, PagePdfOptions options) {
  auto bytes = co_await page.pdf(std::move(options));
  // The error is converted inside the task, so the task's error type is already BindingError. That
  // is why page_pdf returns a JsFactory, while the element screenshot returns a Factory with the
  // core's error type.
  if (!bytes) co_return std::unexpected(js_error_from_core_text(bytes.error()));
  co_return std::move(*bytes);
}

// Page and selector are taken by value because a coroutine keeps its parameters in its own frame;
// references could dangle once it suspends. The main frame is looked up when the task runs, so a
// missing one rejects the promise like a failed capture does.
rt::Task<Result<Bytes>> capture_element(Page page, std::string selector) {
  auto frame = page.main_frame();
  if (!frame) co_return std::unexpected(std::move(frame.error()));
  co_return co_await frame->locator(selector).screenshot();
}

}  // namespace

// Captures the page with the options given. The first lambda reads the JavaScript argument, the
// factory it returns works on C++ values alone, and the last lambda turns the bytes into a
// JavaScript value.
napi_value page_screenshot(napi_env env, napi_callback_info info) {
  return async_method<PageRecord>(
      env, info, 1,
      [](Call& call, std::shared_ptr<PageRecord> self) -> JsResult<std::function<rt::Task<Result<Bytes>>()>> {
        auto options = read_screenshot_options(call.env, call.arg(0));
        if (!options) return std::unexpected(std::move(options.error()));
        // An absent argument becomes default options at this point, so the core gets a full
        // options object in both cases.
        return [page = self->page, core = options->value_or(PageScreenshotOptions{})]() {
          return page.screenshot(core);
        };
      },
      [](napi_env env, Bytes bytes) { return bytes_to_js(env, bytes); });
}

// Captures the element a selector names. It reads a selector and no options, so the element's
// screenshot is taken with the core's defaults.
napi_value page_screenshot_element(napi_env env, napi_callback_info info) {
  return async_method<PageRecord>(
      env, info, 1,
      [](Call& call, std::shared_ptr<PageRecord> self) -> JsResult<Factory<Bytes>> {
        auto selector = read_string(call.env, call.arg(0));
        if (!selector) return std::unexpected(std::move(selector.error()));
        return [page = self->page, selector = std::move(*selector)]() { return capture_element(page, selector); };
      },
      [](napi_env env, Bytes bytes) { return bytes_to_js(env, bytes); });
}

napi_value page_pdf(napi_env env, napi_callback_info info) {
  return async_method<PageRecord>(
      env, info, 1,
      [](Call& call, std::shared_ptr<PageRecord> self) -> JsResult<JsFactory<Bytes>> {
        auto options = read_optional_record<PdfOptionsJs>(call.env, call.arg(0));
        if (!options) return std::unexpected(std::move(options.error()));
        // The outer layer of `options` was the read error, the inner one tells whether an object
        // was passed. Without one, the core gets default PDF options.
        PagePdfOptions core = *options ? to_core(std::move(**options)) : PagePdfOptions{};
        // The lambda is not mutable, so `core` is const inside it and print_pdf receives its own
        // copy, which it may then move from.
        return [page = self->page, core = std::move(core)]() { return print_pdf(page, core); };
      },
      [](napi_env env, Bytes bytes) { return bytes_to_js(env, bytes); });
}

}  // namespace kestrune::binding
