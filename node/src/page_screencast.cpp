// Page methods for the page's screencast (its frames handed to a JavaScript callback), the
// browser's performance tracing, and the locator picker.
#include <node_api.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "action_args.hpp"
#include "binding/call.hpp"
#include "binding/js_callback.hpp"
#include "binding/registry.hpp"
#include "binding/values.hpp"
#include "classes.hpp"
#include "runtime/flag.hpp"

namespace kestrune::binding {

namespace {

// Ends a running picker without a pick; does nothing without one.
constexpr std::string_view kCancelPickerScript =
    "(function(){ if (window.__zqPickerCancel) window.__zqPickerCancel(); })()";

// The stop signals of the screencasts started from JavaScript, by the media record of their
// page. Firing (or dropping) a signal ends that screencast's stream once the frames already
// received are queued; the forwarding task then ends and releases its callback. Each entry
// also holds the flag its forwarding task sets once every frame of the stream has been
// handed to the callback.
class ScreencastStops {
 public:
  void add(const std::shared_ptr<PageMedia>& media, rt::oneshot::Sender<std::monostate> stop,
           std::shared_ptr<rt::Flag> delivered) {
    std::lock_guard lock(mutex_);
    entries_.push_back({media, std::move(stop), std::move(delivered)});
  }
  // Ends every screencast of the page and forgets those of pages that are gone; answers the
  // delivery flags of the page's own.
  std::vector<std::shared_ptr<rt::Flag>> stop_all(const std::shared_ptr<PageMedia>& media) {
    std::vector<rt::oneshot::Sender<std::monostate>> ended;
    std::vector<std::shared_ptr<rt::Flag>> delivered;
    {
      std::lock_guard lock(mutex_);
      std::erase_if(entries_, [&](Entry& entry) {
        auto owner = entry.media.lock();
        if (owner && owner != media) return false;
        ended.push_back(std::move(entry.stop));
        if (owner) delivered.push_back(std::move(entry.delivered));
        return true;
      });
    }
    for (auto& stop : ended) stop.send(std::monostate{});
    return delivered;
  }

 private:
  struct Entry {
    std::weak_ptr<PageMedia> media;
    rt::oneshot::Sender<std::monostate> stop;
    std::shared_ptr<rt::Flag> delivered;
  };
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

ScreencastStops& screencast_stops() {
  static ScreencastStops* stops = new ScreencastStops();  // outlives every task
  return *stops;
}

JsResult<std::vector<napi_value>> screencast_frame_to_js(napi_env env, const ScreencastFrame& frame) {
  napi_value object = nullptr;
  if (auto s = napi_create_object(env, &object); s != napi_ok) return fail(s, "Failed to create napi Object");
  auto data = bytes_to_js(env, frame.data);
  if (!data) return std::unexpected(std::move(data.error()));
  if (auto r = define_own_property(env, object, "frame", *data); !r) return std::unexpected(std::move(r.error()));
  auto timestamp = js_number(env, frame.timestamp);
  if (!timestamp) return std::unexpected(std::move(timestamp.error()));
  if (auto r = define_own_property(env, object, "timestamp", *timestamp); !r)
    return std::unexpected(std::move(r.error()));
  return std::vector<napi_value>{object};
}

// Hands every frame to the callback in channel order until the channel closes; the
// callback is released with the task. Frames after the environment has gone are dropped.
// `delivered` is set once the JavaScript thread has made every call (or dropped them with
// the environment): a job queued behind the calls sets it as it goes.
rt::Task<void> forward_screencast_frames(rt::mpsc::Receiver<ScreencastFrame> frames,
                                         std::shared_ptr<JsCallback> callback, std::shared_ptr<rt::Flag> delivered) {
  while (auto frame = co_await frames.recv()) {
    auto shared = std::make_shared<const ScreencastFrame>(std::move(*frame));
    callback->call([shared](napi_env env) { return screencast_frame_to_js(env, *shared); });
  }
  struct SetWhenGone {
    std::shared_ptr<rt::Flag> flag;
    ~SetWhenGone() {
      if (flag) flag->set();
    }
  };
  auto marker = std::make_shared<SetWhenGone>();
  marker->flag = std::move(delivered);
  callback->post([marker = std::move(marker)](napi_env) {});
}

rt::Task<Result<void>> start_page_screencast(Page page, std::uint8_t quality, std::uint32_t max_width,
                                             std::uint32_t max_height, std::shared_ptr<JsCallback> callback) {
  auto stream = co_await page.start_screencast(quality, max_width, max_height);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  auto delivered = std::make_shared<rt::Flag>();
  screencast_stops().add(page.backend().media(), std::move(stream->stop), delivered);
  rt::spawn(forward_screencast_frames(std::move(stream->frames), std::move(callback), std::move(delivered))).detach();
  co_return Result<void>{};
}

// Resolves once the stopped streams have ended and their frames have reached the callback:
// none comes after.
rt::Task<Result<void>> stop_page_screencast(Page page) {
  auto stopped = co_await page.stop_screencast();
  for (const auto& delivered : screencast_stops().stop_all(page.backend().media())) co_await delivered->wait();
  co_return stopped;
}

napi_value page_start_screencast(napi_env env, napi_callback_info info) {
  return async_method<PageRecord>(
      env, info, 4, [](Call& call, std::shared_ptr<PageRecord> self) -> JsResult<Factory<void>> {
        std::array<std::uint32_t, 3> numbers{};
        for (std::size_t i = 0; i < numbers.size(); ++i) {
          auto n = read_u32(call.env, call.arg(i));
          if (!n) return std::unexpected(std::move(n.error()));
          numbers[i] = *n;
        }
        if (numbers[0] > 255) return fail(napi_generic_failure, "quality must fit in u8 (0-100)");
        auto callback = JsCallback::create(call.env, call.arg(3), "screencast");
        if (!callback) return std::unexpected(std::move(callback.error()));
        return [page = self->page, n = numbers, callback = std::move(*callback)]() {
          return start_page_screencast(page, static_cast<std::uint8_t>(n[0]), n[1], n[2], callback);
        };
      },
      js_undefined);
}

napi_value page_pick_locator(napi_env env, napi_callback_info info) {
  return async_method<PageRecord>(
      env, info, 0,
      [](Call&, std::shared_ptr<PageRecord> self) -> JsResult<Factory<Locator>> {
        return [page = self->page]() { return page.pick_locator(); };
      },
      [](napi_env env, Locator locator) { return locator_to_js(env, std::move(locator)); });
}

rt::Task<Result<void>> cancel_picker(Page page) {
  auto ran = co_await page.backend().evaluate(std::string(kCancelPickerScript));
  if (!ran) co_return std::unexpected(std::move(ran.error()));
  co_return Result<void>{};
}

rt::Task<Result<void>> start_page_tracing(Page page) { return page.start_tracing(); }
rt::Task<Result<void>> stop_page_tracing(Page page) { return page.stop_tracing(); }

// stopScreencast, the tracing switches and cancelPickLocator: no arguments, no result.
template <rt::Task<Result<void>> (*Operation)(Page)>
napi_value page_plain_method(napi_env env, napi_callback_info info) {
  return async_method<PageRecord>(
      env, info, 0,
      [](Call&, std::shared_ptr<PageRecord> self) -> JsResult<Factory<void>> {
        return [page = self->page]() { return Operation(page); };
      },
      js_undefined);
}

const ClassDeclaration<PageRecord> page_screencast_methods(
    "Page", {
                method("cancelPickLocator", page_plain_method<cancel_picker>),
                method("pickLocator", page_pick_locator),
                method("startScreencast", page_start_screencast),
                method("startTracing", page_plain_method<start_page_tracing>),
                method("stopScreencast", page_plain_method<stop_page_screencast>),
                method("stopTracing", page_plain_method<stop_page_tracing>),
            });

}  // namespace

}  // namespace kestrune::binding
