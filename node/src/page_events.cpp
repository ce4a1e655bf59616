// Page methods that listen to the page's events and wait for them: on, once,
// off, removeAllListeners and waitForEvent, with the payload each event gives.
#include <node_api.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "binding/call.hpp"
#include "binding/js_callback.hpp"
#include "binding/options.hpp"
#include "binding/registry.hpp"
#include "binding/values.hpp"
#include "classes.hpp"
#include "events/dialog.hpp"
#include "events/download.hpp"
#include "events/file_chooser.hpp"
#include "json_values.hpp"
#include "network/network.hpp"
#include "page/armed_event_waits.hpp"
#include "page_waits.hpp"
#include "util/text.hpp"

namespace kestrune::binding {

using nlohmann::json;

namespace {

// Carries page events to JavaScript along two paths. A listener registered through page_on is
// wrapped by js_listener, which turns an event into one argument for the callback: plain JSON, an
// error or a dialog object. page_wait_for_event starts listening while the JavaScript call is
// still running, lets a task await the event, and waited_event_to_js converts what it caught.
// page_event_payload serves both paths, as the usual form for listeners and the fallback for
// waits. Dialogs also carry shared state: listener_calls counts the listeners still running, so
// the last one to finish can start the automatic answer.
json headers_object(const HeaderMap& headers) {
  json out = json::object();
  for (const auto& [name, value] : headers) out[name] = value;
  return out;
}

json request_object(const Request& request) {
  json post_data = nullptr;
  if (const auto& body = request.post_data()) {
    std::string_view bytes(reinterpret_cast<const char*>(body->data()), body->size());
    // A body that fails the UTF-8 check leaves postData null, so a listener sees the same value as
    // for a request without a body.
    if (text::is_utf8(bytes)) post_data = std::string(bytes);
  }
  return json{{"headers", headers_object(request.headers())}, {"isNavigationRequest", request.is_navigation()},
              {"method", request.method()},                  {"postData", std::move(post_data)},
              {"resourceType", request.resource_type()},     {"url", request.url()}};
}

json response_object(const Response& response) {
  const auto status = response.status();
  return json{{"fromServiceWorker", response.from_service_worker()},
              {"headers", headers_object(response.headers())},
              {"ok", status == 0 || (status >= 200 && status <= 299)},
              {"status", status},
              {"statusText", response.status_text()},
              {"url", response.url()}};
}

json console_object(const ConsoleMessage& message) {
  const ConsoleLocation& location = message.location();
  // Listeners get only the number of arguments; a wait hands the whole message to
  // console_message_to_js instead.
  return json{{"argsCount", message.args().size()},
              {"location", {{"columnNumber", location.column_number}, {"lineNumber", location.line_number}, {"url", location.url}}},
              {"text", message.text()},
              {"timestamp", message.timestamp()},
              {"type", message.type()}};
}

json frame_object(const FrameInfo& frame) {
  // These keys are what scripts read, underscores included. The parent key is present even for a
  // frame without a parent, with null as its value.
  return json{{"frame_id", frame.frame_id},
              {"name", frame.name},
              {"parent_frame_id", frame.parent_frame_id ? json(*frame.parent_frame_id) : json(nullptr)},
              {"url", frame.url}};
}

// The plain object a listener of `name` gets for the event; none when the name
// does not denote the event's kind.
std::optional<json> page_event_payload(std::string_view name, const PageEvent& event) {
  using Kind = PageEvent::Kind;
  // js_listener passes the name it was registered under, so an event of another kind ends here and
  // its callback is not called.
  if (!event_name_matches(name, static_cast<std::uint64_t>(event.kind))) return std::nullopt;
  switch (event.kind) {
    case Kind::Load:
    case Kind::DomContentLoaded:
    // An empty object is still a payload: the listener is called with {}, whereas nullopt would
    // mean no call.
    case Kind::Close: return json::object();
    case Kind::Console:
      // Two checks are needed here and in the cases below: get_if gives null when the event holds
      // another type, and the shared pointer it finds may itself be empty. Either way the switch
      // is left and no payload results.
      if (auto m = event.get_if<std::shared_ptr<ConsoleMessage>>(); m && *m) return console_object(**m);
      break;
    case Kind::Request:
    case Kind::RequestFinished:
    case Kind::RequestFailed:
      if (auto r = event.get_if<std::shared_ptr<Request>>(); r && *r) return request_object(**r);
      break;
    case Kind::Response:
      if (auto r = event.get_if<std::shared_ptr<Response>>(); r && *r) return response_object(**r);
      break;
    case Kind::WebSocket:
      if (auto w = event.get_if<std::shared_ptr<WebSocket>>(); w && *w)
        return json{{"isClosed", (*w)->is_closed()}, {"url", (*w)->url()}};
      break;
    case Kind::Dialog:
      if (auto d = event.get_if<std::shared_ptr<Dialog>>(); d && *d)
        return json{{"defaultValue", (*d)->default_value},
                    {"message", (*d)->message},
                    {"type", std::string(dialog_type_name((*d)->type))}};
      break;
    case Kind::FileChooser:
      if (auto c = event.get_if<std::shared_ptr<FileChooser>>(); c && *c) return json{{"isMultiple", (*c)->multiple}};
      break;
    case Kind::FrameAttached:
    case Kind::FrameNavigated:
      if (auto f = event.get_if<FrameInfo>()) return frame_object(*f);
      break;
    case Kind::FrameDetached:
      if (auto id = event.get_if<std::string>()) return json{{"frameId", *id}};
      break;
    case Kind::Download:
      if (auto d = event.get_if<std::shared_ptr<Download>>(); d && *d)
        return json{{"suggestedFilename", (*d)->suggested_filename()}, {"url", (*d)->url()}};
      break;
    // A page error has no plain form. js_listener therefore handles it before it asks for a
    // payload.
    case Kind::PageError: break;
  }
  return std::nullopt;
}

// Adapts a function that makes one value to the argument-list form JsCallback takes. `make` runs
// only when an env is supplied, and its error is passed on in place of a list.
JsCallback::MakeArgs one_argument(std::function<JsResult<napi_value>(napi_env)> make) {
  return [make = std::move(make)](napi_env env) -> JsResult<std::vector<napi_value>> {
    auto value = make(env);
    if (!value) return std::unexpected(std::move(value.error()));
    return std::vector<napi_value>{*value};
  };
}

// The last listener call of a dialog to return answers it with its default,
// unless someone answered it or a wait took it.
void listener_returned(const std::shared_ptr<Dialog>& dialog) {
  // fetch_sub gives the count before the subtraction. With two listeners running, the first to
  // return sees 2 and leaves, the second sees 1 and goes on.
  if (dialog->listener_calls.fetch_sub(1) != 1) return;
  if (dialog->handled.load() || dialog->awaited.load()) return;
  // The answer runs as a detached task because this function is no coroutine and cannot await it;
  // its outcome is not seen here.
  rt::spawn(Dialog::auto_handle(dialog)).detach();
}

void deliver_dialog(const std::shared_ptr<JsCallback>& callback, const std::shared_ptr<Dialog>& dialog) {
  // Counted before the call is handed over. Otherwise a quick reply could lower the count before
  // it was raised, and the test for 1 in listener_returned would miss.
  dialog->listener_calls.fetch_add(1);
  auto make_args = one_argument([dialog](napi_env env) { return dialog_to_js(env, dialog); });
  // The reply comes once the listener returned and a promise it returned settled.
  JsCallback::Reply reply = [dialog](napi_env, napi_value, napi_value) { listener_returned(dialog); };
  // A call that could not be handed over gets its count taken back here. Left raised, the count
  // would keep later returns from reaching the last-listener test, and the dialog would get no
  // automatic answer.
  if (!callback->call_with_reply(std::move(make_args), std::move(reply), /*report_throw=*/true)) listener_returned(dialog);
}

PageListener js_listener(std::shared_ptr<JsCallback> callback, std::string name) {
  return [callback = std::move(callback), name = std::move(name)](const PageEvent& event) {
    // Errors and dialogs branch off first, since neither is passed on as JSON: an error becomes a
    // JavaScript error object, and a dialog must be counted by deliver_dialog.
    if (event.kind == PageEvent::Kind::PageError) {
      const auto* error = event.get_if<std::shared_ptr<WebError>>();
      if (!error || !*error) return;
      // The closure keeps its own shared pointer to the error, because the event is only borrowed
      // for the length of this function.
      callback->call(one_argument([error = *error](napi_env env) { return make_js_error(env, *error); }));
      return;
    }
    if (event.kind == PageEvent::Kind::Dialog) {
      const auto* dialog = event.get_if<std::shared_ptr<Dialog>>();
      if (dialog && *dialog) deliver_dialog(callback, *dialog);
      return;
    }
    // The payload is built now and moved into the closure, so making the JavaScript value later
    // needs nothing from the borrowed event.
    auto payload = page_event_payload(name, event);
    if (!payload) return;
    callback->call(one_argument([payload = std::move(*payload)](napi_env env) { return json_to_js(env, payload); }));
  };
}

template <bool Once>
napi_value page_on(napi_env env, napi_callback_info info) {
  return sync_method<PageRecord>(env, info, 2, [](Call& call, PageRecord& self) -> JsResult<napi_value> {
    auto name = read_string(call.env, call.arg(0));
    if (!name) return std::unexpected(std::move(name.error()));
    auto callback = JsCallback::create(call.env, call.arg(1), "Page listener");
    if (!callback) return std::unexpected(std::move(callback.error()));
    // The name is copied here because the registration below moves it. Moving it already at this
    // point would register the listener under a moved-from string.
    auto listener = js_listener(std::move(*callback), *name);
    std::uint64_t id = Once ? self.page.once(std::move(*name), std::move(listener))
                            : self.page.on(std::move(*name), std::move(listener));
    // The id goes out as a double, which is exact for whole numbers up to 9007199254740992, and
    // comes back through page_off.
    return js_number(call.env, static_cast<double>(id));
  });
}

napi_value page_off(napi_env env, napi_callback_info info) {
  return sync_method<PageRecord>(env, info, 1, [](Call& call, PageRecord& self) -> JsResult<napi_value> {
    auto id = read_f64(call.env, call.arg(0));
    if (!id) return std::unexpected(std::move(id.error()));
    // The number is a listener id, not a time; whole_millis serves here only to turn the double
    // into an integer.
    self.page.off(whole_millis(*id));
    return js_undefined(call.env);
  });
}

napi_value page_remove_all_listeners(napi_env env, napi_callback_info info) {
  return sync_method<PageRecord>(env, info, 0, [](Call& call, PageRecord& self) -> JsResult<napi_value> {
    self.page.remove_all_listeners();
    return js_undefined(call.env);
  });
}

// ---- waitForEvent --------------------------------------------------------------------

// What a wait resolves with, converted on the JavaScript thread.
struct WaitedEvent {
  PageEvent event;
  // Kept beside the event because request_to_js and response_to_js need the page as well.
  Page page;
};

// Gives a wait a richer result than a listener gets: most kinds have their own converter to a
// JavaScript object, and only the rest fall back to the plain payload.
JsResult<napi_value> waited_event_to_js(napi_env env, WaitedEvent waited) {
  using Kind = PageEvent::Kind;
  const PageEvent& event = waited.event;
  switch (event.kind) {
    case Kind::Console:
      if (auto m = event.get_if<std::shared_ptr<ConsoleMessage>>()) return console_message_to_js(env, *m);
      break;
    case Kind::Request:
    case Kind::RequestFinished:
    case Kind::RequestFailed:
      if (auto r = event.get_if<std::shared_ptr<Request>>()) return request_to_js(env, *r, waited.page);
      break;
    case Kind::Response:
      if (auto r = event.get_if<std::shared_ptr<Response>>()) return response_to_js(env, *r, waited.page);
      break;
    case Kind::WebSocket:
      if (auto w = event.get_if<std::shared_ptr<WebSocket>>()) return websocket_to_js(env, *w);
      break;
    case Kind::Dialog:
      if (auto d = event.get_if<std::shared_ptr<Dialog>>()) return dialog_to_js(env, *d);
      break;
    case Kind::FileChooser:
      if (auto c = event.get_if<std::shared_ptr<FileChooser>>()) return file_chooser_to_js(env, *c);
      break;
    case Kind::Download:
      if (auto d = event.get_if<std::shared_ptr<Download>>()) return download_to_js(env, *d);
      break;
    case Kind::PageError:
      // The error object is the value the wait resolves with, not a failure of the wait.
      if (auto e = event.get_if<std::shared_ptr<WebError>>(); e && *e) return make_js_error(env, **e);
      break;
    case Kind::Load:
    case Kind::DomContentLoaded:
    // Listeners get {} for these three kinds, but a wait gets an object whose type holds the
    // event's name.
    case Kind::Close: return json_to_js(env, json{{"type", std::string(PageEvent::name_of(event.kind))}});
    default: break;
  }
  // Reached by the frame events and by cases above that found no value. No listener name exists
  // here, so the event's own name is passed for the name check; without a payload the wait
  // resolves with null.
  auto payload = page_event_payload(PageEvent::name_of(event.kind), event);
  return json_to_js(env, payload ? *payload : json(nullptr));
}

rt::Task<Result<WaitedEvent>> wait_for_handled_event(Page page, std::shared_ptr<rt::Task<Result<HandlerEvent>>> wait) {
  // The task is moved out of the shared pointer, so a given wait can be awaited only once.
  auto taken = co_await std::move(*wait);
  if (!taken) co_return std::unexpected(std::move(taken.error()));
  PageEvent event;
  if (auto d = std::get_if<std::shared_ptr<Dialog>>(&*taken)) {
    event = PageEvent{PageEvent::Kind::Dialog, *d};
  } else if (auto c = std::get_if<std::shared_ptr<FileChooser>>(&*taken)) {
    event = PageEvent{PageEvent::Kind::FileChooser, *c};
  } else {
    // std::get throws when the variant holds something else, so a further alternative in
    // HandlerEvent would need its own branch before this one.
    event = PageEvent{PageEvent::Kind::Download, std::get<std::shared_ptr<Download>>(*taken)};
  }
  co_return WaitedEvent{std::move(event), std::move(page)};
}

rt::Task<Result<WaitedEvent>> wait_on_channel(Page page, std::shared_ptr<PageEventReceiver> rx, std::string name,
                                              std::uint64_t ms) {
  // A "websocket" event could never come where the browser reports none.
  if (name == "websocket")
    if (auto reported = page.backend().websocket_events(); !reported) co_return std::unexpected(reported.error());
  // rx is a by-value parameter, so the coroutine keeps the receiver alive while it is suspended on
  // this reference to it.
  auto event = co_await wait_for_page_event(*rx, std::move(name), ms);
  if (!event) co_return std::unexpected(std::move(event.error()));
  co_return WaitedEvent{std::move(*event), std::move(page)};
}

// A wait for what the page's browser never reports.
rt::Task<Result<WaitedEvent>> refused_wait(CoreError refusal) { co_return std::unexpected(std::move(refusal)); }

napi_value page_wait_for_event(napi_env env, napi_callback_info info) {
  return async_method<PageRecord>(
      env, info, 2,
      [](Call& call, std::shared_ptr<PageRecord> self) -> JsResult<std::function<rt::Task<Result<WaitedEvent>>()>> {
        auto name = read_string(call.env, call.arg(0));
        if (!name) return std::unexpected(std::move(name.error()));
        auto timeout = read_optional_f64(call.env, call.arg(1));
        if (!timeout) return std::unexpected(std::move(timeout.error()));
        std::string lowered = std::move(*name);
        // Only ASCII letters change, so "FileChooser" becomes "filechooser" and other bytes stay
        // as they are. The comparisons below rely on lower-case names.
        for (char& c : lowered)
          if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        const std::uint64_t ms = wait_limit_ms(*timeout, 30000);
        // These three kinds go through start_page_event_wait; the other names are awaited on a
        // receiver from the event hub.
        if (lowered == "dialog" || lowered == "download" || lowered == "filechooser") {
          // Armed now: a dialog that comes before the task first runs is not lost.
          auto wait = std::make_shared<rt::Task<Result<HandlerEvent>>>(start_page_event_wait(self->page, lowered, ms));
          // The task sits behind a shared pointer because std::function needs a copyable closure.
          return [page = self->page, wait]() { return wait_for_handled_event(page, wait); };
        }
        // Checked before subscribing. The refusal is returned as a task that fails, so it takes
        // the same way out as any other failed wait and not that of a bad argument.
        if (lowered == "websocket") {
          if (auto reported = self->page.backend().websocket_events(); !reported)
            return [refusal = reported.error()]() { return refused_wait(refusal); };
        }
        // Subscribed now: an event sent before the task first runs is not lost.
        auto rx = std::make_shared<PageEventReceiver>(self->page.backend().event_hub()->sender.subscribe());
        return [page = self->page, rx, lowered, ms]() { return wait_on_channel(page, rx, lowered, ms); };
      },
      waited_event_to_js);
}

// `on` and `once` are two instantiations of page_on that differ only in which registration they
// call.
const ClassDeclaration<PageRecord> page_event_members("Page", {
                                                                    method("off", page_off),
                                                                    method("on", page_on<false>),
                                                                    method("once", page_on<true>),
                                                                    method("removeAllListeners",
                                                                           page_remove_all_listeners),
                                                                    method("waitForEvent", page_wait_for_event),
                                                                });

}  // namespace

}  // namespace kestrune::binding
