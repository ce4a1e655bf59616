// Page and element captures of the backend-neutral layer: screenshots, PDF,
// the accessibility tree, screencast and tracing.
#include <utility>

#include "backend/bidi/capture.hpp"
#include "backend/bidi/screencast.hpp"
#include "backend/cdp/page_capture.hpp"
#include "backend/cdp/screencast.hpp"
#include "backend/dispatch/dispatch.hpp"
#include "backend/dispatch/dispatch_arms.hpp"
#include "backend/dispatch/dispatch_webkit.hpp"
#include "util/json.hpp"

namespace kestrune {

namespace {

// Sends each capture request to the code for the browser protocol that the page or element holds,
// and gives the caller a task to await. The public members ask cdp(), webkit() and bidi() for the
// matching record and end in an unsupported_on refusal when none is there. Where a protocol lacks
// a feature, the arm answers with an empty success or with a refusal that says why. The two CDP
// screencast helpers join the browser to the caller with a pair of channels: frames travel out
// through one, and the stop signal travels back through the other.
constexpr std::string_view kBidiTracingRefusal =
    "Tracing is not available on the BiDi backend: Firefox's WebDriver BiDi has no tracing command";

// Builds both channels first, gives start_screencast the sending end of the frames and the
// receiving end of the stop signal, and keeps the opposite ends for the stream it answers.
rt::Task<Result<ScreencastStream>> cdp_start_screencast(CdpPage page, uint8_t quality, uint32_t max_width,
                                                        uint32_t max_height) {
  auto frames = rt::mpsc::unbounded_channel<ScreencastFrame>();
  auto stop = rt::oneshot::channel<std::monostate>();
  auto start = start_screencast(page, quality, max_width, max_height, std::move(frames.first), std::move(stop.second));
  auto started = co_await std::move(start);
  // The halves kept on this side; the other two were moved away above and must not be used again.
  auto& stop_tx = stop.first;
  auto& frames_rx = frames.second;
  if (!started) {
    // The frame task is running already: end it before reporting.
    stop_tx.send(std::monostate{});
    co_return std::unexpected(std::move(started.error()));
  }
  // The stream carries the stop sender with it, so whoever holds the stream is the one who can end
  // this capture.
  co_return ScreencastStream{std::move(frames_rx), std::move(stop_tx)};
}

// Opens one more stream on the page without sending a start command: only a frame task is spawned,
// with its own frame channel and its own stop signal. It has nothing to wait for, so it has no
// failure to report.
rt::Task<Result<ScreencastStream>> cdp_join_screencast(CdpPage page) {
  auto frames = rt::mpsc::unbounded_channel<ScreencastFrame>();
  auto stop = rt::oneshot::channel<std::monostate>();
  // Detached because nobody awaits the task: it runs on after this coroutine has answered, and the
  // stop signal is what the caller keeps to end it.
  spawn_cdp_screencast_task(page.transport, *page.session_id, std::move(stop.second), std::move(frames.first)).detach();
  co_return ScreencastStream{std::move(frames.second), std::move(stop.first)};
}

rt::Task<Result<void>> cdp_stop_screencast(CdpPage page) { co_return co_await stop_screencast(page); }

// Turns the Performance domain on at the first call for a page, then reads the metrics as name and
// value pairs. Only a failed command gives an error.
rt::Task<Result<std::vector<PerformanceMetric>>> cdp_metrics(CdpPage page) {
  // Without Performance.enable the browser answers an empty list.
  if (!page.performance_enabled->exchange(true)) {
    // The exchange has set the flag before this wait, so a second call that arrives meanwhile does
    // not send the enable again.
    auto enabled = co_await page.send("Performance.enable", nlohmann::json::object());
    if (!enabled) {
      // Gives the claim back, so that the next call tries the enable once more.
      page.performance_enabled->store(false);
      co_return std::unexpected(std::move(enabled.error()));
    }
  }
  auto reply = co_await page.send("Performance.getMetrics", nlohmann::json::object());
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  std::vector<PerformanceMetric> out;
  const nlohmann::json* metrics = json::find(*reply, "metrics");
  // A reply without a metrics array counts as having none, not as an error.
  if (metrics == nullptr || !metrics->is_array()) co_return out;
  for (const auto& entry : *metrics) {
    PerformanceMetric metric;
    // An entry whose name or value cannot be read is still added, with that field left as
    // PerformanceMetric makes it: the list has one item for each entry of the array.
    if (auto name = json::as_str(json::member(entry, "name"))) metric.name = std::string(*name);
    if (auto value = json::as_f64(json::member(entry, "value"))) metric.value = *value;
    out.push_back(std::move(metric));
  }
  co_return out;
}

rt::Task<Result<std::vector<PerformanceMetric>>> no_metrics() { co_return std::vector<PerformanceMetric>{}; }

// A coroutine of its own, so that the element lives in its frame for as long as the capture runs.
rt::Task<Result<Bytes>> cdp_element_screenshot(CdpElement element, ImageFormat format) {
  co_return co_await capture_element_screenshot(element, format);
}

}  // namespace

rt::Task<Result<Bytes>> AnyPage::screenshot(ScreenshotParams params) const {
  if (const CdpPage* p = cdp()) return capture_screenshot(*p, std::move(params));
  if (const WebKitPage* p = webkit()) return webkit_screenshot(*p, std::move(params));
  if (const BidiPage* p = bidi()) return bidi_screenshot(*p, std::move(params));
  return refused<Bytes>(unsupported_on("screenshot", kind()));
}

// The WebKit refusal names the missing command and the backends that can print, in place of the
// general unsupported_on text.
rt::Task<Result<Bytes>> AnyPage::pdf(PdfParams params) const {
  if (const CdpPage* p = cdp()) return print_to_pdf(*p, std::move(params));
  if (const BidiPage* p = bidi()) return bidi_pdf(*p, std::move(params));
  if (webkit())
    return refused<Bytes>(CoreError::unsupported(
        "PDF generation is not supported on the webkit backend — the WebKit inspector protocol exposes no "
        "`Page.pdf` / `Page.printToPDF` command. Use cdp-pipe or cdp-raw for PDF."));
  return refused<Bytes>(unsupported_on("pdf", kind()));
}

// A missing feature is answered in two ways here: WebKit succeeds with an empty list, BiDi gives
// an error. An empty list therefore does not prove that the page was measured.
rt::Task<Result<std::vector<PerformanceMetric>>> AnyPage::metrics() const {
  if (const CdpPage* p = cdp()) return cdp_metrics(*p);
  if (webkit()) return no_metrics();  // the WebKit inspector reports none
  if (bidi())
    return refused<std::vector<PerformanceMetric>>(
        CoreError::unsupported(
            "Performance metrics are not available on the BiDi backend: Firefox's WebDriver BiDi has no command "
            "that reads a page's performance metrics"));
  return refused<std::vector<PerformanceMetric>>(unsupported_on("metrics", kind()));
}

rt::Task<Result<std::vector<AxNode>>> AnyPage::accessibility_tree(int32_t max_depth) const {
  if (const CdpPage* p = cdp()) return full_ax_tree(*p, max_depth);
  if (const WebKitPage* p = webkit()) return webkit_accessibility_tree(*p, max_depth);
  if (const BidiPage* p = bidi()) return bidi_accessibility_tree(*p, max_depth);
  return refused<std::vector<AxNode>>(unsupported_on("accessibility_tree", kind()));
}

// The WebKit arm is not given `format`, so the caller's choice has no effect there.
rt::Task<Result<Bytes>> AnyElement::screenshot(ImageFormat format) const {
  if (const CdpElement* e = cdp()) return cdp_element_screenshot(*e, format);
  if (const WebKitElement* e = webkit()) return webkit_element_screenshot(*e);
  if (const BidiElement* e = bidi()) return bidi_element_screenshot(*e, format);
  return refused<Bytes>(unsupported_on("screenshot", kind()));
}

rt::Task<Result<ScreencastStream>> AnyPage::start_screencast(uint8_t quality, uint32_t max_width,
                                                             uint32_t max_height) const {
  if (const CdpPage* p = cdp()) return cdp_start_screencast(*p, quality, max_width, max_height);
  if (const WebKitPage* p = webkit()) return webkit_start_screencast(*p, quality, max_width, max_height);
  if (const BidiPage* p = bidi()) return bidi_start_screencast(*p, quality);  // Firefox takes no size
  return refused<ScreencastStream>(unsupported_on("start_screencast", kind()));
}

rt::Task<Result<ScreencastStream>> AnyPage::join_screencast() const {
  if (const CdpPage* p = cdp()) return cdp_join_screencast(*p);
  if (const WebKitPage* p = webkit()) return webkit_join_screencast(*p);
  if (const BidiPage* p = bidi()) return bidi_join_screencast(*p);
  return refused<ScreencastStream>(unsupported_on("join_screencast", kind()));
}

// On CDP this is a command for the page, apart from the stop signal in a ScreencastStream, which
// ends one frame task.
rt::Task<Result<void>> AnyPage::stop_screencast() const {
  if (const CdpPage* p = cdp()) return cdp_stop_screencast(*p);
  if (const WebKitPage* p = webkit()) return webkit_stop_screencast(*p);
  if (bidi()) return succeeded();  // each stream's stop signal ends its own capture loop
  return refused<void>(unsupported_on("stop_screencast", kind()));
}

rt::Task<Result<void>> AnyPage::start_tracing() const {
  if (const CdpPage* p = cdp()) return send_discarding(*p, "Tracing.start", nlohmann::json::object());
  if (webkit()) return succeeded();  // the WebKit inspector has no tracing to start
  if (bidi()) return refused<void>(CoreError::unsupported(std::string(kBidiTracingRefusal)));
  return refused<void>(unsupported_on("start_tracing", kind()));
}

// WebKit succeeds here as it does in start_tracing, so a start and stop pair passes without an
// error, while BiDi refuses both. On CDP the reply to Tracing.end is only an acknowledgement: the
// protocol delivers the trace itself in later events, and this member does not collect them.
rt::Task<Result<void>> AnyPage::stop_tracing() const {
  if (const CdpPage* p = cdp()) return send_discarding(*p, "Tracing.end", nlohmann::json::object());
  if (webkit()) return succeeded();
  if (bidi()) return refused<void>(CoreError::unsupported(std::string(kBidiTracingRefusal)));
  return refused<void>(unsupported_on("stop_tracing", kind()));
}

}  // namespace kestrune
