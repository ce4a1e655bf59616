// The WebKit page's event task and the handling of its target's events.
#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cctype>
#include <random>

#include "backend/cdp/bindings.hpp"
#include "backend/webkit/page_state.hpp"
#include "network/http_client.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace kestrune {

namespace {

using rt::broadcast::RecvError;

// Standard base64 with canonical padding; none when it is not that.
std::optional<Bytes> lenient_base64(std::string_view text) {
  auto r = text::base64_decode(text);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// Lookup and removal happen under one lock, so of two events that end the same request just one
// gets the record. Redirects, finishes and failures all come through here; an id that is unknown
// or already taken gives null, and the callers then skip the request.
std::shared_ptr<Request> take_request(WebKitPageState& st, const std::string& id) {
  std::lock_guard lk(st.requests_mutex);
  auto it = st.requests.find(id);
  if (it == st.requests.end()) return nullptr;
  auto r = std::move(it->second);
  st.requests.erase(it);
  return r;
}

// Leaves the record in the table, because a response is not the end of a request: the finish or
// failure event that follows still has to find it through take_request.
std::shared_ptr<Request> find_live_request(WebKitPageState& st, const std::string& id) {
  std::lock_guard lk(st.requests_mutex);
  auto it = st.requests.find(id);
  return it == st.requests.end() ? nullptr : it->second;
}

BodySource webkit_body_source(WebKitSession session, std::string request_id) {
  return [session = std::move(session), request_id = std::move(request_id)]() -> rt::Task<Result<Bytes>> {
    // The inner coroutine takes the session and id as parameters, which are copied into its own
    // frame. Captures would live in the closure object instead, and a coroutine still suspended on
    // the reply would read them after that closure was destroyed.
    return [](WebKitSession s, std::string id) -> rt::Task<Result<Bytes>> {
      Json params = {{"requestId", id}};
      auto reply = co_await s.send("Network.getResponseBody", std::move(params));
      if (!reply) co_return std::unexpected(CoreError::backend("getResponseBody: " + reply.error().text()));
      std::string body = json::string_or(json::member(*reply, "body"));
      // A reply without the flag counts as plain text, whose bytes are handed on unchanged. With
      // the flag set, text that does not decode is an error, not an empty body.
      if (json::as_bool(json::member(*reply, "base64Encoded")).value_or(false)) {
        auto bytes = text::base64_decode(body);
        if (!bytes) co_return std::unexpected(CoreError::backend("getResponseBody base64: " + bytes.error().text()));
        co_return std::move(*bytes);
      }
      co_return Bytes(body.begin(), body.end());
    }(session, request_id);
  };
}

// Builds the response record for both redirects and final responses. Missing fields fall back to
// empty text, status 0 or no value, so a sparse event still gives a response. A redirect passes a
// null body source; on_response passes one that asks the browser for the body when called.
std::shared_ptr<Response> response_from_webkit(std::shared_ptr<Request> request, const Json& r, BodySource body) {
  ResponseInit init;
  init.url = json::string_or(json::member(r, "url"));
  init.status = json::as_i64(json::member(r, "status")).value_or(0);
  init.status_text = json::string_or(json::member(r, "statusText"));
  const Json& headers = json::member(r, "headers");
  if (headers.is_object()) {
    for (auto it = headers.begin(); it != headers.end(); ++it) {
      if (it.value().is_string()) init.headers[it.key()] = it.value().get<std::string>();
    }
  }
  if (auto ip = json::as_str(json::member(r, "remoteIPAddress"))) {
    auto port = json::as_u64(json::member(r, "remotePort"));
    // The port must fit 16 bits: 443 stays 443, while a missing port or 70000 is stored as 0 so
    // that the cast cannot wrap it into another valid-looking port.
    init.server_addr = ServerAddr{std::string(*ip), static_cast<std::uint16_t>(port && *port < 65536 ? *port : 0)};
  }
  init.http_version = json::as_string(json::member(r, "protocol"));
  const Json& sec = json::member(r, "security");
  if (sec.is_object()) {
    init.security_details =
        SecurityDetails{json::as_string(json::member(sec, "protocol")),
                        json::as_string(json::member(sec, "subjectName")), json::as_string(json::member(sec, "issuer")),
                        json::as_f64(json::member(sec, "validFrom")), json::as_f64(json::member(sec, "validTo"))};
  }
  init.request = std::move(request);
  init.body_source = std::move(body);
  return Response::create(std::move(init));
}

// Puts the error text first and one indented line per call frame after it, for example "Error: x"
// followed by "at run (a.js:3:7)". Without a callFrames array the result is empty, and the text is
// not repeated as a stack.
std::string stack_trace_text(const std::string& text, const Json& trace) {
  const Json& frames = json::member(trace, "callFrames");
  if (!frames.is_array()) return "";
  std::string out = text;
  for (const auto& f : frames) {
    out += fmt::format("\n    at {} ({}:{}:{})", json::string_or(json::member(f, "functionName"), "unknown"),
                       json::string_or(json::member(f, "url")), json::as_u64(json::member(f, "lineNumber")).value_or(0),
                       json::as_u64(json::member(f, "columnNumber")).value_or(0));
  }
  return out;
}

// Compares ASCII letters without regard to case, so "Document" and "document" both match. The
// length test comes first, which rules out "documents" and keeps the index within the text.
bool is_document_type(std::string_view type) {
  constexpr std::string_view word = "document";
  if (type.size() != word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = type[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

// Gives a position that fits 32 bits and falls back to 1 for anything missing, negative or too
// large. A 0 that was sent stays 0.
std::uint32_t console_position(const Json& v) {
  auto n = json::as_u64(v);
  return n && *n < (1ull << 32) ? static_cast<std::uint32_t>(*n) : 1;
}

// An unknown counts as the main frame: before the main frame's id is learned, or when the event
// names no frame, a document request is taken for the page's own navigation. Only two known and
// different ids give false.
bool is_main_frame_request(WebKitPageState& st, const std::optional<std::string>& frame_id) {
  std::lock_guard lk(st.main_frame_mutex);
  return !st.main_frame_id || !frame_id || *frame_id == *st.main_frame_id;
}

// Records a new request, first closing the previous hop when the event is a redirect. Redirects
// reuse the request id: if id "7" goes from A to B, the events are Response and RequestFinished
// for A, then Request for B, whose redirected_from is A.
rt::Task<void> on_request(std::shared_ptr<WebKitPageState> st, const Json& p) {
  auto request_id = json::as_str(json::member(p, "requestId"));
  if (!json::find(p, "request") || !request_id || request_id->empty()) co_return;
  const std::string id(*request_id);
  const EventTaskContext events = st->events();
  std::shared_ptr<Request> previous;
  if (auto* redirect = json::find(p, "redirectResponse")) {
    // The old hop must leave the table before the new request is stored under the same id below;
    // otherwise it would be overwritten and could neither be finished nor linked to its successor.
    previous = take_request(*st, id);
    if (previous) {
      auto response = response_from_webkit(previous, *redirect, nullptr);
      // The response is attached before either event goes out, so a listener that receives the
      // response or the finished request finds the two already joined.
      co_await previous->set_response(response);
      events.emit(PageEvent{PageEvent::Kind::Response, response});
      events.emit(PageEvent{PageEvent::Kind::RequestFinished, previous});
    }
  }
  const Json& r = json::member(p, "request");
  RequestInit init;
  init.request_id = id;
  init.url = json::string_or(json::member(r, "url"));
  init.method = json::string_or(json::member(r, "method"), "GET");
  const Json& headers = json::member(r, "headers");
  if (headers.is_object()) {
    for (auto it = headers.begin(); it != headers.end(); ++it) {
      if (it.value().is_string()) init.headers[it.key()] = it.value().get<std::string>();
    }
  }
  if (auto post = json::as_str(json::member(r, "postData"))) init.post_data = lenient_base64(*post);
  init.resource_type = json::string_or(json::member(p, "type"), "Other");
  init.frame_id = json::as_string(json::member(p, "frameId"));
  init.is_navigation = is_document_type(init.resource_type);
  init.redirected_from = previous;
  // Worked out before init is moved into the request on the next line, since it reads the
  // navigation flag and the frame id from it.
  const bool fills_slot = init.is_navigation && is_main_frame_request(*st, init.frame_id);
  auto request = Request::create(std::move(init));
  {
    // This mutex is held in a scope of its own and released before the log is awaited below. A
    // thread mutex kept across a suspension could block other users of the table for as long as
    // the coroutine sleeps, or be unlocked on another thread.
    std::lock_guard lk(st->requests_mutex);
    st->requests[id] = request;
  }
  {
    auto log_list = st->request_log.load();
    auto log = co_await log_list->write();
    log->push_back(request);
  }
  // The slot is filled before the event is emitted, so a listener already sees this request as the
  // current navigation. on_loading_failed later compares against the same slot to tell whether a
  // failure is the navigation's.
  if (fills_slot) set_navigation_request(*st->navigation_request, request);
  events.emit(PageEvent{PageEvent::Kind::Request, request});
}

rt::Task<void> on_response(std::shared_ptr<WebKitPageState> st, const Json& p) {
  // The session is fixed when the response arrives. If the page moves to another target later, the
  // body is still asked of the target whose event this was, since the request id belongs to that
  // one.
  const WebKitSession session = *st->target_session.load();
  const std::string id = json::string_or(json::member(p, "requestId"));
  auto request = find_live_request(*st, id);
  if (!request) co_return;
  auto* r = json::find(p, "response");
  if (!r) co_return;
  auto response = response_from_webkit(request, *r, webkit_body_source(session, id));
  co_await request->set_response(response);
  st->events().emit(PageEvent{PageEvent::Kind::Response, response});
}

// Ends a request by taking it from the table. The comparison with the navigation slot is by object
// identity, so a subframe's document or an earlier navigation that fails late marks only its own
// request and leaves the load state alone.
void on_loading_failed(WebKitPageState& st, const Json& p) {
  const std::string id = json::string_or(json::member(p, "requestId"));
  auto request = take_request(st, id);
  if (!request) return;
  // Only the page's own navigation failing is the navigation's failure.
  if (auto nav = current_navigation_request(*st.navigation_request); nav == request)
    st.load_state.fail(id, json::string_or(json::member(p, "errorText"), "navigation failed"));
  // Here a missing errorText is stored as empty text, whereas the load state above gets
  // "navigation failed", so a waiting navigation has a message to report.
  request->set_failure(json::string_or(json::member(p, "errorText")));
  st.events().emit(PageEvent{PageEvent::Kind::RequestFailed, request});
}

// Keeps the page's open sockets by request id, from the created event to the closed event. Frames,
// errors and closes for an id that is not in the table are dropped.
rt::Task<void> on_websocket(std::shared_ptr<WebKitPageState> st, const std::string& method, const Json& p) {
  auto id_view = json::as_str(json::member(p, "requestId"));
  if (!id_view) co_return;
  const std::string id(*id_view);
  auto sockets = co_await st->websockets.lock();
  if (method == "Network.webSocketCreated") {
    auto ws = WebSocket::create(json::string_or(json::member(p, "url")));
    (*sockets)[id] = ws;
    // The new socket is already in the table, so the lock can go before the event is emitted;
    // listeners are not notified while the table is held.
    sockets.unlock();
    st->events().emit(PageEvent{PageEvent::Kind::WebSocket, ws});
    co_return;
  }
  auto it = sockets->find(id);
  if (it == sockets->end()) co_return;
  if (method == "Network.webSocketFrameSent" || method == "Network.webSocketFrameReceived") {
    const Json& resp = json::member(p, "response");
    std::string payload = json::string_or(json::member(resp, "payloadData"));
    WebSocketPayload frame;
    // Opcode 2 is a binary frame in the WebSocket protocol, and its payload arrives as base64. If
    // it does not decode, the characters are kept as sent and the frame is still marked binary.
    // Other opcodes keep the payload's bytes as text.
    if (json::as_i64(json::member(resp, "opcode")) == 2) {
      frame.binary = true;
      if (auto bytes = lenient_base64(payload)) {
        frame.data = std::move(*bytes);
      } else {
        frame.data.assign(payload.begin(), payload.end());
      }
    } else {
      frame.data.assign(payload.begin(), payload.end());
    }
    WebSocketEvent e;
    e.kind = method == "Network.webSocketFrameSent" ? WebSocketEvent::Kind::FrameSent : WebSocketEvent::Kind::FrameReceived;
    e.payload = std::move(frame);
    it->second->send(std::move(e));
  } else if (method == "Network.webSocketFrameError") {
    WebSocketEvent e;
    e.kind = WebSocketEvent::Kind::SocketError;
    e.error = json::string_or(json::member(p, "errorMessage"), "WebSocket error");
    it->second->send(std::move(e));
  } else if (method == "Network.webSocketClosed") {
    // The socket is moved out before its entry is erased, because erasing invalidates the iterator
    // and the close call still needs the object.
    auto ws = std::move(it->second);
    sockets->erase(it);
    ws->close();
  }
}

// Splits console messages in two. An error whose source is "javascript" becomes a PageError event
// and does not reach the console log; everything else becomes a ConsoleMessage that is both logged
// and emitted. Once the page object has expired, neither is made.
rt::Task<void> on_console(std::shared_ptr<WebKitPageState> st, const Json& p) {
  auto* m = json::find(p, "message");
  if (!m) co_return;
  const Json& msg = *m;
  auto page = st->cells.page_slot.get();
  if (page.expired()) co_return;
  const std::string level = json::string_or(json::member(msg, "level"), "log");
  if (level == "error" && json::as_str(json::member(msg, "source")) == "javascript") {
    const std::string text = json::string_or(json::member(msg, "text"));
    auto error = std::make_shared<WebError>();
    // Only the first ": " splits the text. "TypeError: a: b" gives the name "TypeError" and the
    // message "a: b"; text without the separator becomes the whole message and sets no name.
    if (auto sep = text.find(": "); sep != std::string::npos) {
      error->name = text.substr(0, sep);
      error->message = text.substr(sep + 2);
    } else {
      error->message = text;
    }
    error->stack = stack_trace_text(text, json::member(msg, "stackTrace"));
    error->page = page;
    st->events().emit(PageEvent{PageEvent::Kind::PageError, error});
    co_return;
  }
  // Four levels pass through under their own names; any other level, including a missing one, is
  // reported as "log".
  std::string type = "log";
  static constexpr const char* kTypes[] = {"info", "warning", "debug", "error"};
  for (const char* known : kTypes) {
    if (level == known) type = known;
  }
  ConsoleLocation location{json::string_or(json::member(msg, "url")), console_position(json::member(msg, "line")),
                           console_position(json::member(msg, "column"))};
  if (!json::find(msg, "line")) location.line_number = 1;
  if (!json::find(msg, "column")) location.column_number = 1;
  std::vector<ConsoleArgument> args;
  const Json& params = json::member(msg, "parameters");
  std::int32_t counter = 0;
  if (params.is_array()) {
    for (const auto& a : params) {
      ConsoleArgument arg;
      // An object id wins over a value, because such an argument lives in the page and is reached
      // by its handle. A null value, or a missing value on anything but type "undefined", becomes
      // the special Null; for "undefined", or a value that cannot be converted, the field stays as
      // constructed.
      if (auto object_id = json::as_str(json::member(a, "objectId"))) {
        arg.object_id = std::string(*object_id);
      } else if (auto* value = json::find(a, "value")) {
        if (value->is_null()) {
          arg.value = SerializedValue(SerializedValue::Special{SpecialValue::Null});
        } else if (auto v = SerializedValue::from_plain_json(*value, counter)) {
          arg.value = std::move(*v);
        }
      } else if (json::as_str(json::member(a, "type")) != "undefined") {
        arg.value = SerializedValue(SerializedValue::Special{SpecialValue::Null});
      }
      arg.is_element = json::as_str(json::member(a, "subtype")) == "node";
      args.push_back(std::move(arg));
    }
  }
  std::optional<std::string> preset;
  // The browser's own text is used only when there are no parameters to build the message from;
  // otherwise the preset stays empty and the arguments carry the content.
  if (!params.is_array() || params.empty()) preset = json::string_or(json::member(msg, "text"));
  auto message = std::make_shared<ConsoleMessage>(type, std::move(args), std::move(location), std::move(preset), page, 0);
  {
    // The list is loaded for each message because adopt_logs can hand the page other logs while it
    // runs. The local pointer keeps the loaded list alive across the wait for its write lock.
    auto list = st->console_log.load();
    auto log = co_await list->write();
    log->push_back(message);
  }
  st->events().emit(PageEvent{PageEvent::Kind::Console, message});
}

// Keeps the frame cache, the context table and the load state in step with the browser. Each
// branch updates the shared state before emitting, so a listener that looks at the page from its
// event sees the change already made.
rt::Task<void> on_frame_event(std::shared_ptr<WebKitPageState> st, const std::string& method, const Json& p) {
  const EventTaskContext events = st->events();
  if (method == "Page.frameAttached") {
    auto id = json::as_str(json::member(p, "frameId"));
    if (!id) co_return;
    FrameInfo info{std::string(*id), json::as_string(json::member(p, "parentFrameId")), "", ""};
    {
      std::lock_guard lk(st->cells.frame_cache->mutex);
      st->cells.frame_cache->attach(info);
    }
    events.emit(PageEvent{PageEvent::Kind::FrameAttached, info});
  } else if (method == "Page.frameDetached") {
    auto id = json::as_str(json::member(p, "frameId"));
    if (!id) co_return;
    const std::string frame(*id);
    {
      std::lock_guard lk(st->cells.frame_cache->mutex);
      st->cells.frame_cache->mark_detached(frame);
    }
    {
      // The frame's main-world context goes with the frame; left in place, a later lookup by this
      // frame id would return a context that no longer exists.
      auto contexts = co_await st->execution_contexts.write();
      contexts->erase(frame);
    }
    events.emit(PageEvent{PageEvent::Kind::FrameDetached, frame});
  } else if (method == "Page.frameNavigated") {
    const Json* frame = json::find(p, "frame");
    // A frame without a parentId is the main frame, and so is an event with no frame object at
    // all. The latter still resets the engine cache and commits, with no loader id, but leaves the
    // main frame's id and the cache of frames as they were.
    if (!frame || !json::find(*frame, "parentId")) {
      // A new main document: its engine and global object are those of the old one no more.
      st->reset_engine_cache();
      if (frame) {
        if (auto id = json::as_str(json::member(*frame, "id"))) {
          std::lock_guard lk(st->main_frame_mutex);
          st->main_frame_id = std::string(*id);
        }
      }
      // Comes after the cache reset and the new frame id, so that whoever acts on the commit does
      // not evaluate with the old document's engine or global object.
      st->load_state.commit(frame ? json::as_string(json::member(*frame, "loaderId")) : std::nullopt);
    }
    if (!frame) co_return;
    FrameInfo info{json::string_or(json::member(*frame, "id")), json::as_string(json::member(*frame, "parentId")),
                   json::string_or(json::member(*frame, "name")), json::string_or(json::member(*frame, "url"))};
    {
      std::lock_guard lk(st->cells.frame_cache->mutex);
      st->cells.frame_cache->upsert(info);
    }
    events.emit(PageEvent{PageEvent::Kind::FrameNavigated, info});
  }
}

// Each table holds one context per frame, so the newest one replaces the id left by the frame's
// previous document. A context without a type counts as normal; one that lacks a frame or an id is
// ignored.
rt::Task<void> on_context_created(std::shared_ptr<WebKitPageState> st, const Json& p) {
  const Json& c = json::member(p, "context");
  auto frame = json::as_str(json::member(c, "frameId"));
  auto id = json::as_i64(json::member(c, "id"));
  if (!frame || !id) co_return;
  // The main world's context of a frame; the utility world's are kept apart
  // and never replace it.
  const bool main_world = json::as_str(json::member(c, "type")).value_or("normal") == "normal" &&
                          json::as_str(json::member(c, "name")) != std::string_view(kWebKitUtilityWorld);
  auto& table = main_world ? st->execution_contexts : st->utility_contexts;
  auto contexts = co_await table.write();
  (*contexts)[std::string(*frame)] = *id;
}

// ---- File choosers.

rt::Task<void> release_webkit_object(WebKitSession session, std::string object_id) {
  Json params = {{"objectId", std::move(object_id)}};
  (void)co_await session.send("Runtime.releaseObject", std::move(params));
}

// If the question fails, for example because the input is gone, the chooser is still offered and
// reported as taking a single file. It holds the page weakly, so an unanswered chooser does not
// keep the page alive.
rt::Task<void> webkit_file_chooser_task(std::string object_id, WebKitSession session, std::weak_ptr<PageState> page,
                                        std::shared_ptr<FileChooserList> choosers) {
  Json params = {{"objectId", object_id},
                 {"functionDeclaration", "function(){return !!this.multiple}"},
                 {"returnByValue", true},
                 {"awaitPromise", false}};
  bool multiple = false;
  if (auto reply = co_await session.send("Runtime.callFunctionOn", std::move(params)))
    multiple = json::as_bool(json::member(*reply, {"result", "value"})).value_or(false);
  auto chooser = std::make_shared<FileChooser>();
  chooser->object_id = object_id;
  chooser->multiple = multiple;
  chooser->page = std::move(page);
  // Works on its own copies of the session and object id, since it can be called long after this
  // task has ended.
  chooser->dispose_element = [session, object_id] { return release_webkit_object(session, object_id); };
  dispatch_file_chooser(*choosers, chooser);
}

// A file input was activated while file choosers are intercepted: asks the
// input whether it takes several files, then offers the chooser.
void spawn_webkit_file_chooser_task(const Json& params, WebKitSession session, const WeakPageSlot& slot,
                                    std::shared_ptr<FileChooserList> choosers) {
  auto id = json::as_str(json::member(json::member(params, "element"), "objectId"));
  if (!id) return;
  auto page = slot.upgrade();
  if (!page) return;
  // Runs as a detached task because it waits for a reply from the page. Awaiting it in the event
  // loop would hold back all later events of the page.
  rt::spawn(webkit_file_chooser_task(std::string(*id), std::move(session), page, std::move(choosers))).detach();
}

// ---- Exposed functions.

// One call of an exposed function, as a task of its own: a function that
// waits for another exposed function's call does not hold that call back.
// The answer goes to the target current when it is ready.
rt::Task<void> answer_webkit_binding_call(std::shared_ptr<WebKitPageState> st, BindingCall call) {
  // The function is copied out as a shared pointer and the table lock released before the call. It
  // stays alive if its entry is removed meanwhile, and a slow function does not keep others from
  // using the table.
  std::shared_ptr<const ExposedFunction> function;
  {
    auto table = co_await st->bindings->read();
    if (auto it = table->find(call.name); it != table->end()) function = it->second;
  }
  std::string answer;
  // A payload that could not be parsed is answered with its error before the function is
  // considered. A well-formed call to a name not in the table is rejected by name, so the promise
  // in the page is settled in every branch.
  if (call.error) {
    answer = binding_answer_expression(call.seq, BindingAnswer::failure(*call.error));
  } else if (function) {
    BindingAnswer result = co_await (*function)(std::move(call.args));
    answer = binding_answer_expression(call.seq, result);
  } else {
    answer = binding_reject_expression(call.seq, call.name);
  }
  Json params = {{"expression", std::move(answer)}};
  (void)co_await st->target_session.load()->send("Runtime.evaluate", std::move(params));
}

void on_binding_called(const std::shared_ptr<WebKitPageState>& st, const Json& p) {
  // Calls of other bindings are ignored. For the page's own binding, a missing argument is parsed
  // as an empty object, and whatever error the parser reports travels with the call to its answer.
  if (json::as_str(json::member(p, "name")) != std::optional<std::string_view>(kBindingName)) return;
  BindingCall call = parse_binding_payload(json::as_str(json::member(p, "argument")).value_or("{}"));
  rt::spawn(answer_webkit_binding_call(st, std::move(call))).detach();
}

// ---- Routes.

rt::Task<void> webkit_route_task(std::string request_id, Json request, WebKitSession session,
                                 std::shared_ptr<RouteTable> routes) {
  // Turns one intercepted request into a decision and sends it back. The browser holds the request
  // until that answer arrives, so each path through the task, including no matching handler, ends
  // in a send.
  Route::Request req;
  req.request_id = request_id;
  req.url = json::string_or(json::member(request, "url"));
  req.method = json::string_or(json::member(request, "method"), "GET");
  req.resource_type = "Other";
  if (const Json* headers = json::find(request, "headers"); headers && headers->is_object()) {
    for (const auto& [name, value] : headers->items()) {
      if (value.is_string()) req.headers[name] = value.get<std::string>();
    }
  }
  // Post data comes as base64, as in the request records; text that is not
  // base64 is handed on as it came.
  if (auto post = json::as_str(json::member(request, "postData"))) {
    if (auto bytes = lenient_base64(*post)) req.post_data = std::string(bytes->begin(), bytes->end());
    else req.post_data = std::string(*post);
  }
  // The shared pointer keeps the handler usable after the table lock is released. The handler must
  // run without that lock, since its decision may take any amount of time.
  std::shared_ptr<const RouteHandler> handler;
  {
    auto table = co_await routes->write();
    handler = find_route(*table, req.url);
  }
  // Continue is the starting choice, so a URL that no route matches goes on unchanged. The handler
  // may return before deciding; the wait below is on the route's decision, not on the handler's
  // return.
  RouteAction chosen{RouteAction::Continue{}};
  if (handler) {
    auto created = Route::create(std::move(req));
    (*handler)(std::move(created.first));
    // A route dropped without a decision lets the request go on.
    auto decided = co_await created.second.recv();
    if (decided) chosen = std::move(*decided);
  }
  auto answer = webkit_route_answer(request_id, chosen);
  (void)co_await session.send(std::move(answer.method), std::move(answer.params));
}

// The request's JSON is copied into the task, because the event it belongs to can be gone before
// the handler decides. The task is detached, so a route handler may itself wait for other events
// of this page.
void spawn_webkit_route_task(const Json& p, WebKitSession session, std::shared_ptr<RouteTable> routes) {
  auto id = json::as_str(json::member(p, "requestId"));
  if (!id || id->empty()) return;
  rt::spawn(webkit_route_task(std::string(*id), json::member(p, "request"), std::move(session), std::move(routes)))
      .detach();
}

}  // namespace

WebKitRouteAnswer webkit_route_answer(const std::string& request_id, const RouteAction& action) {
  if (std::holds_alternative<RouteAction::Abort>(action.value)) {
    // The inspector knows one error for a request it is told to fail.
    return {"Network.interceptRequestWithError", Json{{"requestId", request_id}, {"errorType", "Cancellation"}}};
  }
  if (const auto* f = std::get_if<RouteAction::Fulfill>(&action.value)) {
    // The MIME type is settled in three steps, the later winning: "text/plain", then a
    // content-type header in any letter case, then the explicit content type. With a header of
    // "text/html" and a content type of "application/json", mimeType is "application/json".
    std::string mime = "text/plain";
    Json headers = Json::object();
    for (const auto& [name, value] : f->headers) {
      headers[name] = value;
      if (text::ascii_iequal(name, "content-type")) mime = value;
    }
    if (f->content_type) {
      mime = *f->content_type;
      headers["content-type"] = *f->content_type;
    }
    // The body is sent as base64 whatever its type, because JSON text cannot carry arbitrary
    // bytes.
    Json params = {{"requestId", request_id},
                   {"content", text::base64_encode(std::span<const std::uint8_t>(f->body.data(), f->body.size()))},
                   {"base64Encoded", true},
                   {"mimeType", mime},
                   {"status", f->status},
                   {"statusText", std::string(http::route_reason_phrase(f->status))},
                   {"headers", std::move(headers)}};
    return {"Network.interceptRequestWithResponse", std::move(params)};
  }
  const auto& c = std::get<RouteAction::Continue>(action.value);
  // With nothing overridden the request is simply let go. One override is enough to switch to the
  // command below, which carries just the fields given: changing only the method to "POST" sends
  // the request id and the method.
  if (!c.url && !c.method && !c.headers && !c.post_data)
    return {"Network.interceptContinue", Json{{"requestId", request_id}, {"stage", "request"}}};
  Json params = {{"requestId", request_id}};
  if (c.url) params["url"] = *c.url;
  if (c.method) params["method"] = *c.method;
  // Headers that are given but empty are still sent, as an empty object; headers that are not
  // given are left out of the command altogether.
  if (c.headers) {
    Json headers = Json::object();
    for (const auto& [name, value] : *c.headers) headers[name] = value;
    params["headers"] = std::move(headers);
  }
  if (c.post_data) params["postData"] = text::base64_encode(std::span<const std::uint8_t>(c.post_data->data(), c.post_data->size()));
  return {"Network.interceptWithRequest", std::move(params)};
}

// Interception belongs to a target, not to the page, so it has to be enabled again on each new
// one. The command order is fixed and the first failure is returned without sending the rest. The
// pattern ".*" as a regular expression matches every URL.
rt::Task<WebKitResult<void>> enable_webkit_interception(WebKitSession target) {
  Json enabled = {{"enabled", true}};
  if (auto r = co_await target.send("Network.setInterceptionEnabled", std::move(enabled)); !r)
    co_return std::unexpected(std::move(r.error()));
  Json everything = {{"url", ".*"}, {"stage", "request"}, {"isRegex", true}};
  if (auto r = co_await target.send("Network.addInterception", std::move(everything)); !r)
    co_return std::unexpected(std::move(r.error()));
  co_return WebKitResult<void>{};
}

// Sends each event to its handler by method name; unlisted methods are ignored. Handlers that
// change page state are awaited, so a request is recorded before its response is looked up. The
// event is held by value here, which keeps the JSON the handlers refer to alive while they are
// suspended.
rt::Task<void> handle_webkit_event(std::shared_ptr<WebKitPageState> st, EventEnvelope event) {
  if (!event->method) co_return;
  const std::string& m = *event->method;
  const Json& p = event->params_or_empty();
  if (m == "Network.requestWillBeSent") {
    co_await on_request(st, p);
  } else if (m == "Network.responseReceived") {
    co_await on_response(st, p);
  } else if (m == "Network.loadingFinished") {
    // Taking the record is what ends the request, so a finish event for an id already taken, or
    // never seen, emits nothing.
    if (auto r = take_request(*st, json::string_or(json::member(p, "requestId"))))
      st->events().emit(PageEvent{PageEvent::Kind::RequestFinished, r});
  } else if (m == "Network.loadingFailed") {
    on_loading_failed(*st, p);
  } else if (m.starts_with("Network.webSocket")) {
    co_await on_websocket(st, m, p);
  } else if (m == "Console.messageAdded") {
    co_await on_console(st, p);
  } else if (m == "Page.frameAttached" || m == "Page.frameDetached" || m == "Page.frameNavigated") {
    co_await on_frame_event(st, m, p);
  } else if (m == "Page.loadEventFired") {
    st->load_state.loaded();
  } else if (m == "Page.domContentEventFired") {
    st->load_state.dom_content_loaded();
  } else if (m == "Runtime.executionContextCreated") {
    co_await on_context_created(st, p);
  } else if (m == "Runtime.bindingCalled") {
    on_binding_called(st, p);
  } else if (m == "Network.requestIntercepted") {
    // The session is read now and not when the route decides: the answer must go to the target
    // that paused the request, even if the page has moved to another one by then.
    spawn_webkit_route_task(p, *st->target_session.load(), st->routes);
  } else if (m == "Page.fileChooserOpened") {
    spawn_webkit_file_chooser_task(p, *st->target_session.load(), st->cells.page_slot, st->file_choosers);
  }
}

// ---- Dialogs.

rt::Task<Result<void>> webkit_dialog_respond(WebKitSession proxy, DialogAction action) {
  Json params = {{"accept", action.accept}};
  // Prompt text is sent only with an acceptance; text given together with a dismissal is dropped.
  if (action.accept && action.prompt_text) params["promptText"] = *action.prompt_text;
  auto r = co_await proxy.send("Dialog.handleJavaScriptDialog", std::move(params));
  if (!r) co_return std::unexpected(CoreError::backend("webkit dialog: " + r.error().text()));
  co_return Result<void>{};
}

namespace {

rt::Task<void> on_dialog(std::shared_ptr<WebKitPageState> st, const Json& p) {
  const std::string type = json::string_or(json::member(p, "type"), "alert");
  const std::string message = json::string_or(json::member(p, "message"));
  // An unknown type is treated as an alert, while the log entry below keeps the type as the
  // browser sent it.
  DialogType kind = DialogType::Alert;
  if (type == "prompt") kind = DialogType::Prompt;
  if (type == "confirm") kind = DialogType::Confirm;
  if (type == "beforeunload") kind = DialogType::BeforeUnload;
  // The answer goes through the page proxy, which outlives the targets, so a dialog can still be
  // answered after the page's target was replaced. The session is captured by value because the
  // answer may come after this handler has returned.
  DialogResponder responder = [proxy = st->page_proxy_session](DialogAction action) {
    return webkit_dialog_respond(proxy, std::move(action));
  };
  auto dialog = std::make_shared<Dialog>(message, json::string_or(json::member(p, "defaultPrompt")),
                                         std::move(responder), st->cells.page_slot.get(), st->dialogs, kind);
  // The dialog is dispatched before the log is awaited, so a busy log does not delay its
  // listeners. The entry says "dispatched" whatever answer follows.
  dispatch_dialog(st->dialogs, dialog);
  auto list = st->dialog_log.load();
  auto log = co_await list->write();
  log->push_back(DialogLogEntry{type, message, "dispatched"});
}

// A target that is ready to take over but has not been committed. The event loop holds at most
// one, from its creation event until a commit event or a newer provisional target takes it away.
struct Provisional {
  WebKitSession session;
  std::string target_id;
};

// A provisional page target: set up like the page's first one (without the
// page proxy's part) and resumed when it waits.
rt::Task<std::optional<Provisional>> on_target_created(std::shared_ptr<WebKitPageState> st, const Json& p) {
  const Json& info = json::member(p, "targetInfo");
  auto id = json::as_str(json::member(info, "targetId"));
  if (!info.is_object() || json::as_str(json::member(info, "type")) != "page" ||
      json::as_bool(json::member(info, "isProvisional")) != true || !id)
    co_return std::nullopt;
  // The session addresses the new target through the same connection while the page still works
  // with its current one; page-wide state is switched only at the commit.
  Provisional t{WebKitSession{WebKitRoute{WebKitRoute::Target{st->page_proxy_id, std::string(*id)}},
                              st->page_proxy_session.connection},
                std::string(*id)};
  auto options = st->option_store ? st->option_store->load(st->browser_context_id) : std::nullopt;
  (void)co_await setup_webkit_target(t.session, st->page_proxy_session, std::move(options), false);
  // Settings are replayed before the target is resumed, so the new document's scripts do not run
  // ahead of them. The result of the setup is not examined, and a paused target is resumed either
  // way; left paused, the navigation would never finish.
  co_await replay_webkit_page_settings(st, t.session);
  if (json::as_bool(json::member(info, "isPaused")) == true) {
    Json params = {{"targetId", t.target_id}};
    auto resumed = co_await st->page_proxy_session.send("Target.resume", std::move(params));
    (void)resumed;
  }
  co_return t;
}

}  // namespace

// The single consumer of the page's two event streams: the current target's, which feeds
// handle_webkit_event, and the proxy's, which reports target changes and dialogs. Events are
// handled one at a time, so a target switch never overlaps with the handling of another event. It
// ends when a stream closes.
rt::Task<void> webkit_page_event_loop(std::shared_ptr<WebKitPageState> st, EventReceiver target_rx,
                                      EventReceiver proxy_rx, std::vector<EventEnvelope> early) {
  using namespace boost::asio::experimental::awaitable_operators;
  std::minstd_rand pick(std::random_device{}());
  std::optional<Provisional> provisional;
  std::size_t early_next = 0;
  auto conn = st->page_proxy_session.connection;
  for (;;) {
    // The next event of either key; when both have one ready, either may go first.
    std::expected<EventEnvelope, RecvError> got = std::unexpected(RecvError{RecvError::Kind::Empty, 0});
    bool from_proxy = false;
    // Events collected before the loop started are proxy events and are drained first, in order,
    // so a target created during start-up is known before anything newer is read.
    if (early_next < early.size()) {
      got = early[early_next++];
      from_proxy = true;
    } else {
      // Neither wait takes anything: the one that loses the race leaves its
      // event in its channel for the next pass.
      for (;;) {
        // A coin toss decides which stream is tried first on each pass; with a fixed order, a busy
        // stream could starve the other. An odd number tries the proxy first, an even one the
        // target.
        const bool proxy_first = pick() & 1;
        for (int i = 0; i < 2; ++i) {
          const bool proxy = (i == 0) == proxy_first;
          auto r = proxy ? proxy_rx.try_recv() : target_rx.try_recv();
          // Anything but Empty settles the pass: an event, a report of lost events, or a closed
          // channel. Empty moves on to the other stream, and only when both are empty does the
          // loop wait.
          if (r || r.error().kind != RecvError::Kind::Empty) {
            got = std::move(r);
            from_proxy = proxy;
            break;
          }
        }
        if (got || got.error().kind != RecvError::Kind::Empty) break;
        auto either = target_rx.ready() || proxy_rx.ready();
        co_await std::move(either);
      }
    }
    if (!got) {
      // If the channel closed while the connection is still open, just this page's keys were
      // removed; the loop then ends without publishing anything itself.
      if (got.error().kind == RecvError::Kind::Closed) {
        // The connection ended: the browser went, and the page with it,
        // which ends every wait on its events.
        if (conn->is_closed()) {
          st->cells.closed->store(true);
          // The exchange returns the old value, so of all the places that may end the page only
          // the first to set the flag emits the close event. The closed flag is set before it, so
          // listeners already see the page as closed.
          if (!st->close_published.exchange(true)) st->events().emit(PageEvent{PageEvent::Kind::Close, {}});
        }
        co_return;
      }
      continue;  // lost events are skipped
    }
    EventEnvelope event = std::move(*got);
    if (!from_proxy) {
      co_await handle_webkit_event(st, std::move(event));
      continue;
    }
    if (!event->method) continue;
    const std::string& m = *event->method;
    const Json& p = event->params_or_empty();
    if (m == "Target.targetCreated") {
      if (auto t = co_await on_target_created(st, p)) {
        // A provisional target left behind by a newer one is forgotten.
        if (provisional) conn->unregister(st->page_proxy_id, provisional->target_id);
        provisional = std::move(t);
      }
    } else if (m == "Target.didCommitProvisionalTarget") {
      auto new_id = json::as_str(json::member(p, "newTargetId"));
      if (!new_id) continue;
      // The held target is taken out whether or not it matches. If "p2" is held and the commit
      // names "p1", p2 is unregistered and the page stays on its current target.
      auto taken = std::exchange(provisional, std::nullopt);
      if (!taken) continue;
      if (taken->target_id != *new_id) {
        conn->unregister(st->page_proxy_id, taken->target_id);
        continue;
      }
      // From here the loop reads the new target's events. The old receiver is dropped, so late
      // events of the old target cannot write into the state that is reset below.
      target_rx = taken->session.subscribe();
      // Read before the new id is stored, because the old target is unregistered last, once
      // nothing in the page's state points to it.
      const auto old_target = st->target_id.load();
      st->target_session.store(std::make_shared<const WebKitSession>(taken->session));
      st->target_id.store(std::make_shared<const std::string>(taken->target_id));
      st->reset_engine_cache();
      st->interception_enabled.store(false);
      {
        // The order, the map and the main frame are cleared under one lock, so a reader does not
        // see an order that lists frames the map has lost. The new target's frame events fill the
        // cache again.
        std::lock_guard lk(st->cells.frame_cache->mutex);
        st->cells.frame_cache->order.clear();
        st->cells.frame_cache->frames.clear();
        st->cells.frame_cache->main_frame.reset();
      }
      {
        // With the id unset, is_main_frame_request takes document requests of any frame for the
        // main frame's, until a navigation event of the new target supplies the id.
        std::lock_guard lk(st->main_frame_mutex);
        st->main_frame_id.reset();
      }
      // The old target's contexts are gone with it.
      (co_await st->execution_contexts.write())->clear();
      (co_await st->utility_contexts.write())->clear();
      if (old_target) conn->unregister(st->page_proxy_id, *old_target);
    } else if (m == "Dialog.javascriptDialogOpening") {
      co_await on_dialog(st, p);
    }
  }
}

namespace {

// The frame of one event; none for another event or a frame that is not base64.
std::optional<ScreencastFrame> screencast_frame(const Envelope& e) {
  if (!e.method || *e.method != "Screencast.screencastFrame") return std::nullopt;
  const Json& params = e.params_or_empty();
  auto data = text::base64_decode(json::as_str(json::member(params, "data")).value_or(""));
  if (!data) return std::nullopt;
  ScreencastFrame frame;
  frame.data = std::move(*data);
  frame.timestamp = json::as_f64(json::member(params, "timestamp")).value_or(0.0);
  return frame;
}

}  // namespace

// Forwards frames until the event channel closes, the receiver of the frames goes away, or stop
// arrives. Only stop leads on to the second loop, which empties what is already queued.
rt::Task<void> webkit_screencast_task(EventReceiver rx, rt::mpsc::UnboundedSender<ScreencastFrame> frames,
                                      rt::oneshot::Receiver<std::monostate> stop) {
  using namespace boost::asio::experimental::awaitable_operators;
  using rt::broadcast::RecvError;
  for (;;) {
    auto next = rx.recv();
    auto stopped = stop.recv();
    // Waits for whichever comes first; index 0 is an event and index 1 the stop signal.
    auto first = co_await (std::move(next) || std::move(stopped));
    if (first.index() == 1) break;
    auto& event = std::get<0>(first);
    if (!event) {
      if (event.error().kind == RecvError::Kind::Closed) co_return;
      continue;  // lost events are skipped
    }
    if (auto frame = screencast_frame(**event); frame && !frames.send(std::move(*frame)))
      co_return;  // nobody reads the frames any more
  }
  // Stopped: what already arrived still goes out.
  for (;;) {
    // Does not wait, so the drain covers only what is queued and ends at the first Empty or
    // Closed. A report of lost events is not the end of the queue, so the loop goes on past it.
    auto event = rx.try_recv();
    if (!event) {
      if (event.error().kind == RecvError::Kind::Lagged) continue;
      co_return;
    }
    if (auto frame = screencast_frame(**event); frame && !frames.send(std::move(*frame))) co_return;
  }
}

}  // namespace kestrune
