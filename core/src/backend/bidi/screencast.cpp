// The screencast of a Firefox page: a task that captures the viewport as JPEG
// over and over, paced to about 15 frames a second, and a task that cuts the
// pause short when the page navigates, so a new document is seen at once.
#include "backend/bidi/screencast.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include "runtime/flag.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace kestrune {

namespace {

constexpr auto kCaptureInterval = std::chrono::milliseconds(66);
constexpr std::array<std::string_view, 3> kNavigationEvents = {
    "browsingContext.load", "browsingContext.domContentLoaded", "browsingContext.navigationCommitted"};

// What the two tasks of one screencast share.
struct ScreencastSignals {
  // Given by the watcher for each navigation of the page; one given while the
  // capture task is busy ends its next pause at once.
  rt::Notify navigated;
  // Set when the capture task ends: the watcher ends with it.
  rt::Flag ended;
};

Json capture_params(const BidiPage& page, std::uint8_t quality) {
  // Firefox takes a fraction and refuses one above 1.
  const double fraction = static_cast<double>(std::min<std::uint8_t>(quality, 100)) / 100.0;
  return {{"context", *page.context_id},
          {"format", {{"type", "image/jpeg"}, {"quality", fraction}}},
          {"origin", "viewport"}};
}

// The image of a capture reply; none for a failed capture or an unusable reply.
std::optional<Bytes> captured_image(const Result<Json>& reply) {
  if (!reply) return std::nullopt;
  auto data = json::as_str(json::member(*reply, "data"));
  if (!data) return std::nullopt;
  auto decoded = text::base64_decode(*data);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

bool capture_over(const BidiPage& page, const rt::mpsc::UnboundedSender<ScreencastFrame>& frames,
                  rt::oneshot::Receiver<std::monostate>& stop) {
  if (page.cells.closed->load(std::memory_order_acquire) || page.gone->is_set()) return true;
  if (page.session->transport.is_closed() || frames.is_closed()) return true;
  auto stopped = stop.try_recv();
  return stopped || stopped.error() != rt::TryRecvError::Empty;
}

rt::Task<void> screencast_task(BidiPage page, Json params, rt::mpsc::UnboundedSender<ScreencastFrame> frames,
                               std::shared_ptr<ScreencastSignals> signals,
                               rt::oneshot::Receiver<std::monostate> stop) {
  using namespace boost::asio::experimental::awaitable_operators;
  struct EndsWatcher {
    std::shared_ptr<ScreencastSignals> signals;
    ~EndsWatcher() { signals->ended.set(); }
  } ends_watcher{signals};
  while (!capture_over(page, frames, stop)) {
    const auto due = rt::Clock::now() + kCaptureInterval;
    // The stop does not wait for a capture in flight: Firefox holds it back
    // while the page runs a script of its own.
    auto capture = page.send_command("browsingContext.captureScreenshot", params);
    auto stopped_meanwhile = stop.recv();
    auto captured = co_await (std::move(capture) || std::move(stopped_meanwhile));
    if (captured.index() == 1) co_return;
    auto& reply = std::get<0>(captured);
    if (auto image = captured_image(reply)) {
      if (!frames.send(ScreencastFrame{std::move(*image), unix_time_seconds()})) co_return;
    }
    if (rt::Clock::now() >= due) continue;
    auto navigated = signals->navigated.notified();
    auto pause = rt::sleep_until(due);
    auto navigation = navigated.wait();
    auto stopped = stop.recv();
    auto gone = page.gone->wait();
    co_await (std::move(pause) || std::move(navigation) || std::move(stopped) || std::move(gone));
  }
}

bool navigates(const BidiEvent& event, const std::string& context) {
  if (std::find(kNavigationEvents.begin(), kNavigationEvents.end(), event.method) == kNavigationEvents.end())
    return false;
  const Json& params = *event.params;
  return params.is_object() && json::as_str(json::member(params, "context")) == std::string_view(context);
}

rt::Task<void> screencast_nav_watcher(BidiEventReceiver events, std::string context,
                                      std::shared_ptr<ScreencastSignals> signals) {
  using namespace boost::asio::experimental::awaitable_operators;
  for (;;) {
    auto next = next_bidi_event(events);
    auto ended = signals->ended.wait();
    auto first = co_await (std::move(next) || std::move(ended));
    if (first.index() == 1) co_return;
    auto& event = std::get<0>(first);
    if (!event) co_return;  // the connection ended
    if (navigates(*event, context)) signals->navigated.notify_one();
  }
}

ScreencastStream capture_stream(const BidiPage& page, std::uint8_t quality) {
  auto stop = rt::oneshot::channel<std::monostate>();
  auto frames = page.start_screencast(quality, std::move(stop.second));
  return ScreencastStream{std::move(frames), std::move(stop.first)};
}

}  // namespace

rt::mpsc::Receiver<ScreencastFrame> BidiPage::start_screencast(std::uint8_t quality,
                                                               rt::oneshot::Receiver<std::monostate> stop) const {
  screencast_quality->store(quality);
  auto frames = rt::mpsc::unbounded_channel<ScreencastFrame>();
  auto signals = std::make_shared<ScreencastSignals>();
  // Subscribed before the first capture, so no navigation after it is missed.
  rt::spawn(screencast_nav_watcher(session->transport.subscribe(), *context_id, signals)).detach();
  rt::spawn(screencast_task(*this, capture_params(*this, quality), std::move(frames.first), std::move(signals),
                            std::move(stop)))
      .detach();
  return std::move(frames.second);
}

rt::Task<Result<ScreencastStream>> bidi_start_screencast(BidiPage page, std::uint8_t quality) {
  co_return capture_stream(page, quality);
}

rt::Task<Result<ScreencastStream>> bidi_join_screencast(BidiPage page) {
  co_return capture_stream(page, page.screencast_quality->load());
}

}  // namespace kestrune
