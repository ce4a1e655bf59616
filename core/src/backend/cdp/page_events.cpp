/*
 * Turns the CDP events of one page into records, log entries and page events. A router hands each
 * kind of event to its own task, which filters by session and passes messages one at a time to a
 * handler. The network handlers share a CdpNetworkState whose maps, keyed by requestId, join
 * events that belong to the same request, even when raw headers come before their record. Handlers
 * bring the records and logs up to date before they emit, so a listener finds them complete. The
 * tasks run until the connection closes, the page goes or CdpPageEventTasks::close stops them.
 */
#include "backend/cdp/page_events.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/page_event_hooks.hpp"
#include "network/network.hpp"
#include "network/page_gone.hpp"
#include "runtime/runtime.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace kestrune {


namespace {

// Copies a JSON header object into a map keyed by name. Anything other than an object gives an
// empty map, so callers need not check for a missing field.
HeaderMap header_map(const Json& v) {
  HeaderMap out;
  if (!v.is_object()) return out;
  for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = json::string_or(it.value());
  return out;
}

// Clamps instead of wrapping: 4294967296 becomes 4294967295, where a plain cast would give 0. A
// value that does not read as an unsigned integer becomes 0.
std::uint32_t u32_or_zero(const Json& v) {
  auto n = json::as_u64(v);
  if (!n) return 0;
  return *n > 0xffffffffULL ? 0xffffffffU : static_cast<std::uint32_t>(*n);
}

}  // namespace

// Without an expected session every message object matches, even one that carries a sessionId.
// With one, a message that has no sessionId is refused: expecting A, only A passes.
bool strict_session_match(const Json& message, const std::optional<std::string>& session_id) {
  if (!message.is_object()) return false;
  if (!session_id) return true;
  auto s = json::as_str(json::member(message, "sessionId"));
  return s && *s == *session_id;
}

// Differs from the strict match for a message without a sessionId, which passes here. Only two
// known and different sessions are a mismatch. Download events need this, since the browser may
// report them outside any page session.
bool lenient_session_match(const Json& message, const std::optional<std::string>& session_id) {
  if (!message.is_object()) return false;
  auto s = json::as_str(json::member(message, "sessionId"));
  return !(s && session_id && *s != *session_id);
}

// ---- Frames and execution contexts -------------------------------------------------

namespace {

// Whether a Page.frameDetached event's frame moved to another process instead
// of leaving its page.
bool is_frame_swap(const Json& params) {
  // Comparing with an engaged optional means that a missing reason counts as a real removal, not
  // as a swap.
  return json::as_str(json::member(params, "reason")) == std::optional<std::string_view>("swap");
}

// A removed frame's event: the frame is detached in the page's frame cache at once.
void mark_removed_frame(const Json& message, FrameCache& cache) {
  // Takes only Page.frameDetached and leaves every other message alone, so the frame loop can pass
  // in all it receives. It does not suspend, so the cache is up to date before the loop awaits
  // anything.
  if (json::as_str(json::member(message, "method")) != std::optional<std::string_view>("Page.frameDetached")) return;
  const Json& params = json::member(message, "params");
  auto frame_id = json::as_str(json::member(params, "frameId"));
  if (!frame_id || is_frame_swap(params)) return;
  std::lock_guard lock(cache.mutex);
  cache.mark_detached(std::string(*frame_id));
}

}  // namespace

rt::Task<void> handle_frame_event(const Json& message, ExecutionContextTable& contexts, const EventTaskContext& events) {
  // Keeps the table from frame id to execution context id and emits the frame and document events.
  // The table is shared by the Runtime loop and the Page loop, so each change takes its write
  // lock.
  auto method = json::as_str(json::member(message, "method"));
  if (!method) co_return;
  const Json* params = json::find(message, "params");
  // Handled before the params check because this event needs none. All contexts of the session are
  // gone, so every entry goes.
  if (*method == "Runtime.executionContextsCleared") {
    auto table = co_await contexts.write();
    table->clear();
    co_return;
  }
  // The page's own document events (its main frame's).
  if (*method == "Page.domContentEventFired") {
    events.emit(PageEvent{PageEvent::Kind::DomContentLoaded, std::monostate{}});
    co_return;
  }
  if (*method == "Page.loadEventFired") {
    events.emit(PageEvent{PageEvent::Kind::Load, std::monostate{}});
    co_return;
  }
  if (!params) co_return;
  if (*method == "Runtime.executionContextCreated") {
    const Json& context = json::member(*params, "context");
    if (!context.is_object()) co_return;
    std::int64_t id = json::as_i64(json::member(context, "id")).value_or(0);
    const Json& aux = json::member(context, "auxData");
    if (!aux.is_object()) co_return;
    std::string frame_id = json::string_or(json::member(aux, "frameId"));
    // A frame can hold several contexts, for instance isolated worlds of extensions. Only the
    // default one, where the page's own scripts run, may enter the table; another would send
    // evaluations into the wrong world.
    if (json::as_bool(json::member(aux, "isDefault")) != std::optional<bool>(true) || frame_id.empty()) co_return;
    auto table = co_await contexts.write();
    (*table)[std::move(frame_id)] = id;
  } else if (*method == "Runtime.executionContextDestroyed") {
    auto id = json::as_i64(json::member(*params, "executionContextId"));
    if (!id) co_return;
    auto table = co_await contexts.write();
    // The event names the context and not its frame, so entries are searched by value. This also
    // keeps late events harmless: if frame F had context 5 and now has 9, the destruction of 5
    // matches nothing and F keeps 9.
    std::erase_if(*table, [&](const auto& e) { return e.second == *id; });
  } else if (*method == "Page.frameAttached") {
    // The event carries only the two ids. Name and URL stay empty here and come with
    // Page.frameNavigated.
    FrameInfo info{json::string_or(json::member(*params, "frameId")),
                   json::as_string(json::member(*params, "parentFrameId")),
                   {},
                   {}};
    events.emit(PageEvent{PageEvent::Kind::FrameAttached, std::move(info)});
  } else if (*method == "Page.frameDetached") {
    auto frame_id = json::as_str(json::member(*params, "frameId"));
    if (!frame_id) co_return;
    std::string id(*frame_id);
    {
      // The entry goes even for a swap, because the context in the old process can no longer be
      // used. The inner scope gives the lock back before any listener hears of the event.
      auto table = co_await contexts.write();
      table->erase(id);
    }
    // A frame swapped into another process lives on there: only a removed
    // frame is detached.
    if (is_frame_swap(*params)) co_return;
    events.emit(PageEvent{PageEvent::Kind::FrameDetached, std::move(id)});
  } else if (*method == "Page.frameNavigated") {
    const Json& frame = json::member(*params, "frame");
    if (!frame.is_object()) co_return;
    FrameInfo info{json::string_or(json::member(frame, "id")), json::as_string(json::member(frame, "parentId")),
                   json::string_or(json::member(frame, "name")), json::string_or(json::member(frame, "url"))};
    events.emit(PageEvent{PageEvent::Kind::FrameNavigated, std::move(info)});
  }
}

// ---- Network ------------------------------------------------------------------------

HeaderList headers_to_pairs(const Json* value) {
  // Keeps a list where header_map keeps a map, so one name can occur several times. A value that
  // is not a string is passed on as empty text, which keeps the header's name.
  HeaderList out;
  if (!value || !value->is_object()) return out;
  for (auto it = value->begin(); it != value->end(); ++it)
    append_header_lines(out, it.key(), json::as_str(it.value()).value_or(""));
  return out;
}

RequestTiming parse_resource_timing(const Json& value) {
  RequestTiming t;
  if (!value.is_object()) return t;
  auto num = [&](std::string_view key, double fallback) { return json::as_f64(json::member(value, key)).value_or(fallback); };
  // requestTime is in seconds and becomes milliseconds, so 12.5 is stored as 12500. The other
  // fields are already milliseconds counted from that moment and are copied as they are, with -1
  // for a phase that did not take place or was not reported.
  if (auto rt = json::as_f64(json::member(value, "requestTime"))) t.start_time = *rt * 1000;
  t.domain_lookup_start = num("dnsStart", -1);
  t.domain_lookup_end = num("dnsEnd", -1);
  t.connect_start = num("connectStart", -1);
  t.secure_connection_start = num("sslStart", -1);
  t.connect_end = num("connectEnd", -1);
  t.request_start = num("sendStart", -1);
  t.response_start = num("receiveHeadersStart", -1);
  t.response_end = num("receiveHeadersEnd", -1);
  return t;
}

WebSocketPayload websocket_frame_payload(const Json& params) {
  WebSocketPayload out;
  const Json& response = json::member(params, "response");
  if (!response.is_object() || response.empty()) return out;
  const Json& opcode = json::member(response, "opcode");
  // Opcode 2 is a binary frame in the WebSocket protocol. CDP sends such payloads as base64 and
  // text frames as plain text, so this flag decides whether decoding is tried. A number written as
  // a float, such as 2.0, does not count.
  out.binary = !json::is_float(opcode) && json::as_u64(opcode) == std::optional<std::uint64_t>(2);
  std::string data = json::string_or(json::member(response, "payloadData"));
  if (out.binary) {
    if (auto decoded = text::base64_decode(data)) {
      out.data = std::move(*decoded);
      return out;
    }
  }
  // Reached by text frames and by binary ones whose base64 does not decode. The latter keep their
  // raw text as data, with binary still true.
  out.data.assign(data.begin(), data.end());
  return out;
}

rt::Task<Result<Bytes>> cdp_response_body(std::string request_id, CdpTransport connection,
                                          std::optional<std::string> session_id) {
  // The arguments are taken by value because the command runs across suspensions and the closure
  // that started it may be gone by then.
  Json params = {{"requestId", request_id}};
  auto reply = co_await connection.send_command("Network.getResponseBody", std::move(params), std::move(session_id));
  if (!reply) co_return std::unexpected(CoreError::protocol("Network.getResponseBody", reply.error().text()));
  // An empty reply counts as an empty body and not as an error. Only a failed command or base64
  // that cannot be decoded is reported.
  if (!reply->is_object() || reply->empty()) co_return Bytes{};
  std::string body = json::string_or(json::member(*reply, "body"));
  if (json::as_bool(json::member(*reply, "base64Encoded")) == std::optional<bool>(true)) {
    auto decoded = text::base64_decode(body);
    if (!decoded) co_return std::unexpected(CoreError::backend("base64 decode: " + decoded.error().text()));
    co_return std::move(*decoded);
  }
  co_return Bytes(body.begin(), body.end());
}

std::optional<Bytes> cdp_post_body(const Json& request, bool& missing) {
  // Three outcomes are possible: bytes, no body at all, or nullopt with missing set, which tells
  // the caller that a body exists and has to be fetched. The flag is reset first so that an old
  // value in the caller's variable cannot be mistaken for an answer.
  missing = false;
  // The entries are tried first because they carry exact bytes. They are joined in order, so parts
  // that decode to ab and c give abc. One unusable part drops the whole result, since a body with
  // a gap would look complete.
  if (const Json* entries = json::find(request, "postDataEntries"); entries && entries->is_array()) {
    Bytes body;
    bool complete = true;
    for (const auto& entry : *entries) {
      auto bytes = json::as_str(json::member(entry, "bytes"));
      if (!bytes) {
        complete = false;  // a file or blob part the browser did not include
        break;
      }
      auto decoded = text::base64_decode(*bytes);
      if (!decoded) {
        complete = false;
        break;
      }
      body.insert(body.end(), decoded->begin(), decoded->end());
    }
    if (complete) return body;
  }
  // Asked before postData is used, so that the caller tries for the whole body first and takes the
  // inline text only if the fetch fails.
  if (json::as_bool(json::member(request, "hasPostData")) == std::optional<bool>(true)) {
    missing = true;
    return std::nullopt;
  }
  if (auto post = json::as_str(json::member(request, "postData"))) return Bytes(post->begin(), post->end());
  return std::nullopt;
}

rt::Task<Result<Bytes>> cdp_request_post_data(std::string request_id, CdpTransport connection,
                                              std::optional<std::string> session_id) {
  // The reply may mark the text as base64; otherwise its characters are taken as the bytes of the
  // body. A failed command comes back as an error so that the caller can fall back to the inline
  // text.
  Json params = {{"requestId", request_id}};
  auto reply = co_await connection.send_command("Network.getRequestPostData", std::move(params), std::move(session_id));
  if (!reply) co_return std::unexpected(CoreError::protocol("Network.getRequestPostData", reply.error().text()));
  std::string body = json::string_or(json::member(*reply, "postData"));
  if (json::as_bool(json::member(*reply, "base64Encoded")) == std::optional<bool>(true)) {
    auto decoded = text::base64_decode(body);
    if (!decoded) co_return std::unexpected(CoreError::backend("base64 decode: " + decoded.error().text()));
    co_return std::move(*decoded);
  }
  co_return Bytes(body.begin(), body.end());
}

namespace {

// Both sources read the very record they belong to (bound once it exists), so a
// redirected request never answers with its successor's list, nor a redirect
// response with the final one's. A record that is gone gives an empty list.
HeaderListSource request_header_source(std::shared_ptr<std::weak_ptr<Request>> weak) {
  // The extra pointer level exists because the source must be handed over before its record is
  // created; the creator fills the slot afterwards. The slot is weak because the record owns this
  // source, and a strong pointer would make the record keep itself alive.
  return [weak]() -> rt::Task<Result<HeaderList>> {
    auto request = weak->lock();
    if (!request) co_return HeaderList{};
    co_return co_await request->raw_headers();
  };
}

HeaderListSource response_header_source(std::shared_ptr<std::weak_ptr<Response>> weak) {
  return [weak]() -> rt::Task<Result<HeaderList>> {
    auto response = weak->lock();
    if (!response) co_return HeaderList{};
    co_return co_await response->raw_headers();
  };
}

}  // namespace

rt::Task<std::shared_ptr<Response>> response_from_event(std::shared_ptr<CdpNetworkState> state,
                                                       std::shared_ptr<Request> request, const Json& value,
                                                       std::string request_id) {
  // Builds a response for a final reply as well as for a redirect, from the same JSON shape.
  // Besides creating the record it sets the timing on the request, so it has to be called with the
  // request this reply answers.
  ResponseInit init;
  init.request = request;
  init.url = json::string_or(json::member(value, "url"));
  init.status = json::as_i64(json::member(value, "status")).value_or(0);
  init.status_text = json::string_or(json::member(value, "statusText"));
  init.from_service_worker = json::as_bool(json::member(value, "fromServiceWorker")).value_or(false);
  init.http_version = json::as_string(json::member(value, "protocol"));
  init.headers = header_map(json::member(value, "headers"));
  if (auto ip = json::as_str(json::member(value, "remoteIPAddress"))) {
    auto port = json::as_u64(json::member(value, "remotePort"));
    // A port that is missing or does not fit 16 bits becomes 0 and the address is kept. Without an
    // IP address no server address is set at all.
    init.server_addr = ServerAddr{std::string(*ip), port && *port < 65536 ? static_cast<std::uint16_t>(*port) : std::uint16_t{0}};
  }
  const Json& sec = json::member(value, "securityDetails");
  if (sec.is_object()) {
    init.security_details =
        SecurityDetails{json::as_string(json::member(sec, "protocol")),
                        json::as_string(json::member(sec, "subjectName")), json::as_string(json::member(sec, "issuer")),
                        json::as_f64(json::member(sec, "validFrom")), json::as_f64(json::member(sec, "validTo"))};
  }
  const Json* timing = value.is_object() ? json::find(value, "timing") : nullptr;
  request->set_timing(timing ? parse_resource_timing(*timing) : RequestTiming{});
  // The body is fetched only when this source is called. It copies the connection and session
  // instead of holding state: state owns the response map, so a strong pointer back would form a
  // cycle.
  init.body_source = [request_id, connection = state->connection, session = state->session_id]() {
    return cdp_response_body(request_id, connection, session);
  };
  // Created empty because the source must be part of init, then bound right after the response
  // exists. Until then a call would get an empty header list.
  auto weak = std::make_shared<std::weak_ptr<Response>>();
  init.header_source = response_header_source(weak);
  init.page_gone = state->page_gone;
  auto response = Response::create(std::move(init));
  *weak = response;
  co_return response;
}

namespace {

rt::Task<void> on_request_will_be_sent(const Json& params, const std::shared_ptr<CdpNetworkState>& state,
                                       RequestLog& log, const EventTaskContext& events) {
  // Order matters here: the body is completed first, then the previous hop of a redirect is
  // closed, then the new record takes its place under the same id. The record is filled, logged
  // and stored before its event goes out.
  auto id_view = json::as_str(json::member(params, "requestId"));
  if (!id_view || id_view->empty()) co_return;
  std::string request_id(*id_view);
  const Json& req = json::member(params, "request");
  RequestInit init;
  init.request_id = request_id;
  init.url = json::string_or(json::member(req, "url"));
  init.method = json::string_or(json::member(req, "method"), "GET");
  if (req.is_object() && json::as_str(json::member(req, "method")))
    init.method = json::string_or(json::member(req, "method"));
  init.resource_type = json::string_or(json::member(params, "type"));
  bool body_left_out = false;
  init.post_data = cdp_post_body(req, body_left_out);
  if (body_left_out) {
    // Awaited in the network loop, so later events of this page wait until the body is there. If
    // the fetch fails, the text in postData is used when there is any; otherwise the request has
    // no body.
    auto fetched = co_await cdp_request_post_data(request_id, state->connection, state->session_id);
    if (fetched) init.post_data = std::move(*fetched);
    else if (auto post = json::as_str(json::member(req, "postData"))) init.post_data = Bytes(post->begin(), post->end());
  }
  init.frame_id = json::as_string(json::member(params, "frameId"));
  init.headers = header_map(json::member(req, "headers"));
  auto loader = json::as_str(json::member(params, "loaderId"));
  // For a document load the browser uses the same id for loader and request. Such requests are not
  // entered in in_flight, which counts only what the page loads besides its navigation.
  init.is_navigation = loader && *loader == request_id;
  if (!init.is_navigation) state->in_flight->started(request_id);

  // A redirect reuses the requestId and brings no Network.responseReceived for the earlier hop.
  // Its response is built here from redirectResponse, and the earlier request is finished here as
  // well.
  if (const Json* redirect = json::find(params, "redirectResponse")) {
    auto requests = co_await state->requests.lock();
    auto it = requests->find(request_id);
    if (it != requests->end()) {
      // The old record leaves the map before the new one is stored, so each id stands for the
      // latest hop only. The requests lock is held until this block ends; it is taken again
      // further down.
      auto previous = std::move(it->second);
      requests->erase(it);
      auto response = co_await response_from_event(state, previous, *redirect, request_id);
      // A list parked for this requestId was received with the redirect: it is this
      // response's, not the next hop's.
      {
        auto pending = co_await state->pending_response_headers.lock();
        if (auto it = pending->find(request_id); it != pending->end()) {
          auto list = std::move(it->second);
          pending->erase(it);
          co_await response->apply_headers(std::move(list));
        }
      }
      co_await previous->set_response(response);
      // The earlier response is marked finished before either event is emitted, so a listener that
      // waits for its end is not held up. The order Response, then RequestFinished, is that of an
      // ordinary request.
      co_await response->set_finished();
      events.emit(PageEvent{PageEvent::Kind::Response, response});
      events.emit(PageEvent{PageEvent::Kind::RequestFinished, previous});
      // The new request points back to the old one, which forms the redirect chain: for A to B to
      // C, C leads to B and B to A. previous is empty after this move, so it may only be used
      // above.
      init.redirected_from = std::move(previous);
    }
  }
  auto weak_slot = std::make_shared<std::weak_ptr<Request>>();
  init.header_source = request_header_source(weak_slot);
  init.page_gone = state->page_gone;
  auto request = Request::create(std::move(init));
  *weak_slot = request;
  {
    // The raw headers can arrive before the request itself. They are waiting under its id then,
    // and are taken out so that the next hop with that id does not receive them.
    auto pending = co_await state->pending_request_headers.lock();
    if (auto it = pending->find(request_id); it != pending->end()) {
      auto list = std::move(it->second);
      pending->erase(it);
      co_await request->apply_headers(std::move(list));
    }
  }
  {
    auto requests = co_await state->requests.lock();
    (*requests)[request_id] = request;
  }
  // Navigations are also published through a shared slot, for code that has to find the document
  // request behind a page load.
  if (request->is_navigation() && state->navigation_request) set_navigation_request(*state->navigation_request, request);
  {
    auto entries = co_await log.write();
    entries->push_back(request);
  }
  // Emitted last, when the request can already be found in the map and in the log.
  events.emit(PageEvent{PageEvent::Kind::Request, request});
}

template <class Record>
rt::Task<void> apply_or_park(const Json& params, rt::Mutex<std::unordered_map<std::string, std::shared_ptr<Record>>>& records,
                             rt::Mutex<std::unordered_map<std::string, HeaderList>>& pending) {
  // Used for both extra-info events, once with requests and once with responses. If the record is
  // known its headers are replaced at once; otherwise the list waits in pending until the handler
  // that creates the record takes it. This relies on the network loop handling one event at a
  // time, since the two locks are not held together.
  auto id = json::as_str(json::member(params, "requestId"));
  if (!id) co_return;
  std::string request_id(*id);
  auto list = headers_to_pairs(json::find(params, "headers"));
  {
    auto map = co_await records.lock();
    if (auto it = map->find(request_id); it != map->end()) {
      co_await it->second->apply_headers(std::move(list));
      co_return;
    }
  }
  auto parked = co_await pending.lock();
  (*parked)[request_id] = std::move(list);
}

// The size of "name: value\r\n" for each header and the blank line that ends them.
std::uint64_t header_lines_size(const HeaderList& headers) {
  // The starting 2 is the closing blank line; each header adds 2 for the colon and space and 2 for
  // the line end. A single header a with value b counts 1 + 2 + 1 + 2 + 2 = 8.
  std::uint64_t size = 2;
  for (const auto& [name, value] : headers) size += name.size() + 2 + value.size() + 2;
  return size;
}

// "METHOD /path?query HTTP/1.1\r\n" and the header lines.
std::uint64_t request_head_size(const std::string& method, const std::string& url, const HeaderList& headers) {
  // Only the path and query are sent in the request line, so scheme, host and fragment are cut
  // off. A URL that ends after its host counts as a single slash, and /x?q=1#f counts as the six
  // characters /x?q=1.
  std::string_view target = url;
  if (auto scheme = target.find("://"); scheme != std::string_view::npos) {
    auto path = target.find('/', scheme + 3);
    target = path == std::string_view::npos ? std::string_view("/") : target.substr(path);
  }
  if (auto fragment = target.find('#'); fragment != std::string_view::npos) target = target.substr(0, fragment);
  // The 11 is the text after the target: a space, the eight characters of HTTP/1.1 and the line
  // end. GET with target /a gives 3 + 1 + 2 + 11 = 17 before the headers.
  return method.size() + 1 + target.size() + 11 + header_lines_size(headers);
}

// "HTTP/1.1 200 OK\r\n" and the header lines.
std::uint64_t response_head_size(std::int64_t status, const std::string& status_text, const HeaderList& headers) {
  // For 200 OK this is 9 for the version and its space, 3 for the status, 1 for a space, 2 for the
  // text and 2 for the line end: 17 before the headers.
  return 9 + std::to_string(status).size() + 1 + status_text.size() + 2 + header_lines_size(headers);
}

rt::Task<std::shared_ptr<Request>> find_request(CdpNetworkState& state, const std::string& id) {
  // Returns a shared pointer of its own, so the record stays alive and the lock is free again
  // while the caller goes on. Null means an unknown id.
  auto requests = co_await state.requests.lock();
  auto it = requests->find(id);
  co_return it == requests->end() ? nullptr : it->second;
}

rt::Task<void> on_response_received(const Json& params, const std::shared_ptr<CdpNetworkState>& state,
                                    const EventTaskContext& events) {
  auto id = json::as_str(json::member(params, "requestId"));
  if (!id) co_return;
  std::string request_id(*id);
  auto request = co_await find_request(*state, request_id);
  const Json* value = json::find(params, "response");
  // A response whose request was never seen is dropped, since a response record needs its request.
  if (!request || !value) co_return;
  auto response = co_await response_from_event(state, request, *value, request_id);
  // What had been received when the response began: its head, as sent.
  if (auto head = json::as_f64(json::member(*value, "encodedDataLength")); head && *head >= 1 && *head < 1e15)
    request->set_sizes(RequestSizes{.response_headers_size = static_cast<std::uint64_t>(*head)});
  {
    // Headers parked for this id go into the response before it is attached to the request or
    // announced, so a listener reads the raw list and not the provisional one.
    auto pending = co_await state->pending_response_headers.lock();
    if (auto it = pending->find(request_id); it != pending->end()) {
      auto list = std::move(it->second);
      pending->erase(it);
      co_await response->apply_headers(std::move(list));
    }
  }
  {
    auto responses = co_await state->responses.lock();
    (*responses)[request_id] = response;
  }
  co_await request->set_response(response);
  events.emit(PageEvent{PageEvent::Kind::Response, response});
}

rt::Task<void> on_loading_finished(const Json& params, const std::shared_ptr<CdpNetworkState>& state,
                                   const EventTaskContext& events) {
  auto id = json::as_str(json::member(params, "requestId"));
  if (!id) co_return;
  std::string request_id(*id);
  // Done before the request is looked up, so the count of running requests goes down even for a
  // request this page never recorded.
  state->in_flight->ended(request_id);
  std::optional<std::uint64_t> received_body;
  {
    // The total collected from Network.dataReceived is taken out together with its entry, since no
    // more data will follow for this id.
    auto received = co_await state->received_body.lock();
    if (auto it = received->find(request_id); it != received->end()) {
      received_body = it->second;
      received->erase(it);
    }
  }
  auto request = co_await find_request(*state, request_id);
  if (!request) co_return;
  std::shared_ptr<Response> response;
  {
    auto responses = co_await state->responses.lock();
    // The pointer is copied and the lock released, because the header and size queries below can
    // suspend.
    if (auto it = responses->find(request_id); it != responses->end()) response = it->second;
  }
  // CDP counts the response's header bytes in encodedDataLength and gives no
  // other sizes: the header sizes are those of the header texts as sent (the
  // raw lists once the extra-info events gave them), the body the rest.
  RequestSizes sizes;
  if (const auto& body = request->post_data()) sizes.request_body_size = body->size();
  auto request_headers = co_await request->raw_headers();
  // An estimate, built from the request line and the headers in their HTTP/1.1 text form.
  sizes.request_headers_size = request_head_size(request->method(), request->url(), request_headers);
  bool content_encoded = false;
  if (response) {
    auto received = co_await request->sizes();
    auto response_headers = co_await response->raw_headers();
    // The size noted when the response began wins. The computed one stands in only when none was
    // stored.
    if (received && received->response_headers_size > 0) {
      sizes.response_headers_size = received->response_headers_size;
    } else {
      sizes.response_headers_size = response_head_size(response->status(), response->status_text(), response_headers);
    }
    // The summed dataLength counts decoded bytes. With a content encoding such as gzip it is
    // therefore not the size on the wire, so the scan decides which figure is used below. The
    // value identity means no encoding and does not count.
    for (const auto& [name, value] : response_headers)
      content_encoded = content_encoded || (text::ascii_lowercase(name) == "content-encoding" &&
                                            text::ascii_lowercase(text::trim(value)) != "identity");
  }
  if (received_body && !content_encoded) {
    // The body as sent: what arrived, without a chunked transfer's framing
    // (which encodedDataLength counts).
    sizes.response_body_size = *received_body;
  } else if (auto length = json::as_f64(json::member(params, "encodedDataLength")); length && *length > 0) {
    // The double nearest to the largest 64-bit value is 2 to the power 64, so anything from there
    // on is clamped before the cast, which would otherwise be undefined.
    const std::uint64_t total = *length >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                                                  : static_cast<std::uint64_t>(*length);
    // With 1200 bytes in total and 200 for the head, the body is 1000. If the head is larger than
    // the total, the result is 0 and not a huge number from unsigned wrap-around.
    sizes.response_body_size = total > sizes.response_headers_size ? total - sizes.response_headers_size : 0;
  }
  request->set_sizes(sizes);
  // Sizes are set first, then the response is released as finished, and the event comes last, so
  // whoever was waiting for either one can read the final sizes.
  if (response) co_await response->set_finished();
  events.emit(PageEvent{PageEvent::Kind::RequestFinished, request});
}

rt::Task<void> on_loading_failed(const Json& params, const std::shared_ptr<CdpNetworkState>& state,
                                 const EventTaskContext& events) {
  if (!params.is_object()) co_return;
  auto id = json::as_str(json::member(params, "requestId"));
  if (!id) co_return;
  std::string request_id(*id);
  state->in_flight->ended(request_id);
  {
    auto received = co_await state->received_body.lock();
    // Bytes counted so far are of no use for a failed request. Dropping them keeps the map from
    // growing and the count from leaking into another use of the id.
    received->erase(request_id);
  }
  auto request = co_await find_request(*state, request_id);
  if (!request) co_return;
  std::string error = json::string_or(json::member(params, "errorText"), "net::ERR_FAILED");
  if (!json::as_str(json::member(params, "errorText"))) error = "net::ERR_FAILED";
  // The failure is set on the request, then on its response if one had begun, so a reader waiting
  // for the response's end is told as well. The event follows both.
  request->set_failure(error);
  {
    auto responses = co_await state->responses.lock();
    if (auto it = responses->find(request_id); it != responses->end()) co_await it->second->set_failed(error);
  }
  events.emit(PageEvent{PageEvent::Kind::RequestFailed, request});
}

rt::Task<void> on_websocket_event(std::string_view method, const Json& params, CdpNetworkState& state,
                                  const EventTaskContext& events) {
  if (!params.is_object()) co_return;
  auto id = json::as_str(json::member(params, "requestId"));
  if (!id) co_return;
  std::string request_id(*id);
  // The lock is held for the whole call, except that a new socket is announced after it was
  // released. Listeners of that event may then cause further work on the map without blocking.
  auto sockets = co_await state.websockets.lock();
  if (method == "Network.webSocketCreated") {
    auto socket = WebSocket::create(json::string_or(json::member(params, "url")), state.page_gone);
    (*sockets)[request_id] = socket;
    sockets.unlock();
    events.emit(PageEvent{PageEvent::Kind::WebSocket, socket});
    co_return;
  }
  auto it = sockets->find(request_id);
  // Frames of a socket whose creation was not seen are dropped, as there is no record to deliver
  // them to.
  if (it == sockets->end()) co_return;
  if (method == "Network.webSocketFrameSent" || method == "Network.webSocketFrameReceived") {
    auto kind = method == "Network.webSocketFrameSent" ? WebSocketEvent::Kind::FrameSent : WebSocketEvent::Kind::FrameReceived;
    it->second->send(WebSocketEvent{kind, websocket_frame_payload(params), {}});
  } else if (method == "Network.webSocketFrameError") {
    std::string error = "WebSocket error";
    if (auto m = json::as_str(json::member(params, "errorMessage"))) error = std::string(*m);
    it->second->send(WebSocketEvent{WebSocketEvent::Kind::SocketError, {}, std::move(error)});
  } else if (method == "Network.webSocketClosed") {
    // The socket is moved out before its entry is erased, which would otherwise drop the map's
    // pointer to it. Later events for this id find nothing and are ignored.
    auto socket = std::move(it->second);
    sockets->erase(it);
    socket->close();
  }
}

}  // namespace

rt::Task<void> handle_network_event(const Json& message, const std::shared_ptr<CdpNetworkState>& state,
                                    RequestLog& request_log, const EventTaskContext& events) {
  // Each branch is awaited before the function returns, so the references into message stay valid
  // and events take effect in arrival order. Other methods of the domain fall through without
  // effect.
  auto method = json::as_str(json::member(message, "method"));
  const Json* params = json::find(message, "params");
  if (!method || !params) co_return;
  if (*method == "Network.requestWillBeSent") {
    co_await on_request_will_be_sent(*params, state, request_log, events);
  } else if (*method == "Network.requestWillBeSentExtraInfo") {
    co_await apply_or_park(*params, state->requests, state->pending_request_headers);
  } else if (*method == "Network.responseReceived") {
    co_await on_response_received(*params, state, events);
  } else if (*method == "Network.responseReceivedExtraInfo") {
    co_await apply_or_park(*params, state->responses, state->pending_response_headers);
  } else if (*method == "Network.dataReceived") {
    auto id = json::as_str(json::member(*params, "requestId"));
    auto length = json::as_u64(json::member(*params, "dataLength"));
    if (id && length) {
      auto received = co_await state->received_body.lock();
      (*received)[std::string(*id)] += *length;
    }
  } else if (*method == "Network.loadingFinished") {
    co_await on_loading_finished(*params, state, events);
  } else if (*method == "Network.loadingFailed") {
    co_await on_loading_failed(*params, state, events);
  } else if (*method == "Network.webSocketCreated" || *method == "Network.webSocketFrameSent" ||
             *method == "Network.webSocketFrameReceived" || *method == "Network.webSocketFrameError" ||
             *method == "Network.webSocketClosed") {
    co_await on_websocket_event(*method, *params, *state, events);
  }
}

// ---- Console and page errors -------------------------------------------------------

ConsoleLocation console_location(const Json* stack_trace) {
  ConsoleLocation out;
  if (!stack_trace || !stack_trace->is_object()) return out;
  const Json& frames = json::member(*stack_trace, "callFrames");
  // The first call frame is the innermost one, the place of the console call itself. Without it
  // the location stays at its defaults.
  if (!frames.is_array() || frames.empty() || !frames[0].is_object()) return out;
  const Json& first = frames[0];
  out.url = json::string_or(json::member(first, "url"));
  out.line_number = u32_or_zero(json::member(first, "lineNumber"));
  out.column_number = u32_or_zero(json::member(first, "columnNumber"));
  return out;
}

namespace {

std::string value_text(const Json& v) {
  // A string is returned bare and everything else as JSON text, so a thrown string shows no quotes
  // while an object stays readable.
  if (auto s = json::as_str(v)) return std::string(*s);
  return json::write(v);
}

}  // namespace

ExceptionText format_exception_details(const Json& details) {
  // Works in two steps: it first puts together one full text, then splits it into name, message
  // and stack. The text comes from the exception's description if there is one, else from the
  // thrown value, else from the general text followed by the call frames.
  std::string full;
  if (details.is_object()) {
    const Json& exception = json::member(details, "exception");
    const Json* value = exception.is_object() ? json::find(exception, "value") : nullptr;
    if (auto d = json::as_str(json::member(exception, "description"))) {
      full = std::string(*d);
    } else if (value) {
      full = value_text(*value);
    } else {
      full = json::string_or(json::member(details, "text"));
      const Json& frames = json::member(json::member(details, "stackTrace"), "callFrames");
      if (frames.is_array()) {
        for (const auto& frame : frames) {
          std::string fn = json::string_or(json::member(frame, "functionName"));
          if (fn.empty()) fn = "<anonymous>";
          auto num = [&](std::string_view k) { return json::as_u64(json::member(frame, k)).value_or(0); };
          // Written in the shape of the engine's own stack lines, because the split below
          // recognizes a stack by its leading four spaces and the word at.
          full += fmt::format("\n    at {} ({}:{}:{})", fn, json::string_or(json::member(frame, "url")),
                              num("lineNumber"), num("columnNumber"));
        }
      }
    }
  }
  ExceptionText out;
  // These views point into full, which must stay unchanged until the loop below has finished.
  std::vector<std::string_view> lines;
  std::string_view rest = full;
  for (;;) {
    auto nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  std::string header = full;
  // The first stack line ends the header. For a first line TypeError: x is bad followed by stack
  // lines, the header is that first line and stack keeps the whole text. A message of several
  // lines keeps its line breaks. Without a stack line everything is header and stack is left
  // unset.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].starts_with("    at")) {
      header.clear();
      for (std::size_t j = 0; j < i; ++j) {
        if (j) header += '\n';
        header += lines[j];
      }
      out.stack = full;
      break;
    }
  }
  // Only the first colon is looked at, and it has to be followed by a space. TypeError: x is bad
  // gives the name TypeError and the message x is bad; a text starting with 10:30 has no space
  // there and becomes the message as a whole.
  auto colon = header.find(':');
  if (colon != std::string::npos && colon + 1 < header.size() && header[colon + 1] == ' ') {
    out.name = header.substr(0, colon);
    out.message = header.substr(colon + 2);
  } else {
    out.message = header;
  }
  // An error object can carry a name property that differs from the text before the colon. When
  // the preview shows one as a string it replaces the name found above; message and stack stay as
  // they are.
  const Json& props = json::member(json::member(json::member(details, "exception"), "preview"), "properties");
  if (props.is_array()) {
    for (const auto& p : props) {
      if (!p.is_object()) continue;
      if (json::as_str(json::member(p, "name")) != std::optional<std::string_view>("name")) continue;
      if (auto v = json::as_str(json::member(p, "value"))) out.name = std::string(*v);
      break;
    }
  }
  return out;
}

std::shared_ptr<ConsoleMessage> console_message_from_event(const Json& message, std::weak_ptr<PageState> page) {
  // Only missing params give null. Fields that are absent inside them fall back to type log, no
  // arguments, an empty location and timestamp 0.
  const Json* params = json::find(message, "params");
  if (!params) return nullptr;
  std::string type = "log";
  std::vector<ConsoleArgument> args;
  ConsoleLocation location;
  std::uint64_t timestamp = 0;
  if (params->is_object()) {
    if (auto t = json::as_str(json::member(*params, "type"))) type = std::string(*t);
    const Json& list = json::member(*params, "args");
    if (list.is_array()) {
      for (const auto& arg : list) {
        ConsoleArgument a;
        a.is_element = json::as_str(json::member(arg, "subtype")) == std::optional<std::string_view>("node");
        const Json* value = arg.is_object() ? json::find(arg, "value") : nullptr;
        // The order decides what an argument becomes: a remote object keeps its id and is not
        // converted, a plain value is converted, and undefined is told apart from null by its
        // type, since neither has a usable value.
        if (auto object_id = json::as_str(json::member(arg, "objectId"))) {
          a.object_id = std::string(*object_id);
        } else if (value && !value->is_null()) {
          // The counter starts again for each argument, so ids given out during one conversion do
          // not depend on the arguments before it.
          std::int32_t counter = 0;
          auto converted = SerializedValue::from_plain_json(*value, counter);
          a.value = converted ? std::move(*converted) : SerializedValue(SerializedValue::Special{SpecialValue::Null});
        } else if (json::as_str(json::member(arg, "type")) == std::optional<std::string_view>("undefined")) {
          a.value = SerializedValue::Special{SpecialValue::Undefined};
        } else {
          a.value = SerializedValue::Special{SpecialValue::Null};
        }
        args.push_back(std::move(a));
      }
    }
    location = console_location(json::find(*params, "stackTrace"));
    // Refuses NaN, infinities and negative numbers, then clamps what is too large, because casting
    // such doubles to an unsigned integer is undefined. The fraction is cut off: 1500.75 becomes
    // 1500.
    if (auto ts = json::as_f64(json::member(*params, "timestamp")); ts && std::isfinite(*ts) && *ts >= 0) {
      timestamp = *ts >= 18446744073709551616.0 ? std::numeric_limits<std::uint64_t>::max()
                                                : static_cast<std::uint64_t>(*ts);
    }
  }
  return std::make_shared<ConsoleMessage>(std::move(type), std::move(args), std::move(location), std::nullopt,
                                          std::move(page), timestamp);
}

std::shared_ptr<WebError> web_error_from_event(const Json& message, std::weak_ptr<PageState> page) {
  const Json& params = json::member(message, "params");
  // Null stands for an event without exception details, and the caller then reports nothing. An
  // exception with details always gives an error, even if its text is empty.
  if (!params.is_object()) return nullptr;
  const Json* details = json::find(params, "exceptionDetails");
  if (!details) return nullptr;
  auto text = format_exception_details(*details);
  return std::make_shared<WebError>(WebError{std::move(text.name), std::move(text.message), std::move(text.stack), std::move(page)});
}

// ---- Dialogs, downloads, file choosers -----------------------------------------------

DialogResponder cdp_dialog_responder(CdpTransport connection, std::optional<std::string> session_id) {
  // The lambda is a coroutine and its captures live in the closure, not in the coroutine's frame.
  // The responder must therefore be kept alive until the task it returned has finished.
  return [connection, session_id](DialogAction action) -> rt::Task<Result<void>> {
    Json params = {{"accept", action.accept}};
    // The prompt text is only sent when the dialog is accepted; a dismissed prompt has no answer
    // to carry.
    if (action.accept && action.prompt_text) params["promptText"] = *action.prompt_text;
    auto reply = co_await connection.send_command("Page.handleJavaScriptDialog", std::move(params), session_id);
    if (!reply) co_return std::unexpected(reply.error());
    co_return Result<void>();
  };
}

DownloadCancel cdp_cancel_download(std::string guid, CdpTransport connection, std::optional<std::string> session_id,
                                   std::optional<std::string> browser_context_id) {
  return [guid, connection, session_id, browser_context_id]() -> rt::Task<Result<void>> {
    // The context id is added only if it is known, as the guid alone names the download. Like the
    // dialog responder, the closure has to outlive the task.
    Json params = {{"guid", guid}};
    if (browser_context_id) params["browserContextId"] = *browser_context_id;
    auto reply = co_await connection.send_command("Browser.cancelDownload", std::move(params), session_id);
    if (!reply) co_return std::unexpected(CoreError::protocol("Browser.cancelDownload", reply.error().text()));
    co_return Result<void>();
  };
}

rt::Task<void> handle_dialog_event(const Json& message, const CdpDialogSources& sources) {
  const Json* params = json::find(message, "params");
  if (!params) co_return;
  std::string type_text = json::string_or(json::member(*params, "type"), "alert");
  if (!json::as_str(json::member(*params, "type"))) type_text = "alert";
  std::string text = json::string_or(json::member(*params, "message"));
  auto dialog = std::make_shared<Dialog>(text, json::string_or(json::member(*params, "defaultPrompt")),
                                         cdp_dialog_responder(sources.connection, sources.session_id),
                                         sources.page ? sources.page() : std::weak_ptr<PageState>{}, sources.dialogs,
                                         dialog_type_from_text(type_text));
  // Handed out before the log is written, so that waiting for the log's lock does not delay an
  // answer. A JavaScript dialog holds up its page until it is answered.
  dispatch_dialog(sources.dialogs, dialog);
  if (sources.dialog_log) {
    auto log = co_await sources.dialog_log->write();
    log->push_back(DialogLogEntry{std::move(type_text), std::move(text), "dispatched"});
  }
}

void handle_download_event(const Json& message, const CdpDownloadSources& sources) {
  auto method = json::as_str(json::member(message, "method"));
  const Json& params = json::member(message, "params");
  if (!method || !params.is_object()) return;
  auto guid_view = json::as_str(json::member(params, "guid"));
  if (!guid_view || guid_view->empty()) return;
  std::string guid(*guid_view);
  if (*method == "Browser.downloadWillBegin") {
    // A browser-wide event reaches every page: it belongs to the page that owns its frame.
    if (auto frame = json::as_str(json::member(params, "frameId")); frame && sources.frames &&
                                                                      !sources.frames->contains(*frame)) {
      return;
    }
    // The browser names the file after the guid: only a plain file name may land in the folder.
    if (!is_single_path_component(guid)) return;
    auto page = sources.page ? sources.page() : std::weak_ptr<PageState>{};
    // Checked before the record is created, so no download is pushed for a page that is already
    // gone.
    if (page.expired()) return;
    auto download =
        Download::create(std::move(page), guid, json::string_or(json::member(params, "url")),
                         json::string_or(json::member(params, "suggestedFilename")), sources.downloads_folder,
                         cdp_cancel_download(guid, sources.connection, sources.session_id, sources.browser_context_id));
    sources.downloads->push(download);
  } else if (*method == "Browser.downloadProgress") {
    std::string state = json::string_or(json::member(params, "state"), "inProgress");
    // Progress reports are ignored; only the two final states matter. A missing state counts as
    // still in progress.
    if (state != "completed" && state != "canceled") return;
    // An event for a guid that is not in the list ends here, as happens for downloads refused when
    // they began.
    auto download = sources.downloads->take(guid);
    if (!download) return;
    if (state == "completed") {
      // Two empty arguments mean success. The other branch passes the text canceled as the error,
      // so a waiting caller gets an answer either way.
      download->finish(std::nullopt, std::nullopt);
    } else {
      download->finish(std::nullopt, std::string("canceled"));
    }
  }
}

rt::Task<Result<std::string>> resolve_backend_node(CdpTransport connection, std::optional<std::string> session_id,
                                                   std::int64_t backend_node_id, std::string label) {
  Json params = {{"backendNodeId", backend_node_id}};
  auto reply = co_await connection.send_command("DOM.resolveNode", std::move(params), std::move(session_id));
  if (!reply) co_return std::unexpected(reply.error());
  auto object_id = json::as_str(json::member(json::member(*reply, "object"), "objectId"));
  // The label appears only in this message, where it tells the caller which reference went stale.
  // A failed command is passed on with its own error instead.
  if (!object_id) co_return std::unexpected(CoreError::protocol("DOM.resolveNode", fmt::format("Ref '{}' no longer valid.", label)));
  co_return std::string(*object_id);
}

// ---- Frame ids ----------------------------------------------------------------------

void FrameIdSet::add(std::string id) {
  // The set is filled by the frame loop and read by the download task, so each access takes the
  // mutex.
  std::lock_guard lk(mutex_);
  ids_.insert(std::move(id));
}

bool FrameIdSet::contains(std::string_view id) const {
  std::lock_guard lk(mutex_);
  return ids_.contains(std::string(id));
}

// Follows the Page events to know which frames are the page's own. Navigation adds an id too,
// which covers the main frame and frames that were attached before the page was observed.
void FrameIdSet::observe(const Json& message) {
  auto method = json::as_str(json::member(message, "method"));
  const Json& params = json::member(message, "params");
  if (!method) return;
  if (*method == "Page.frameAttached") {
    if (auto id = json::as_str(json::member(params, "frameId"))) add(std::string(*id));
  } else if (*method == "Page.frameNavigated") {
    if (auto id = json::as_str(json::member(json::member(params, "frame"), "id"))) add(std::string(*id));
  } else if (*method == "Page.frameDetached") {
    if (auto id = json::as_str(json::member(params, "frameId"))) {
      std::lock_guard lk(mutex_);
      ids_.erase(std::string(*id));
    }
  }
}

// ---- Screencast --------------------------------------------------------------------

void parse_screencast_frame(const Json& message, const std::optional<std::string>& session_id,
                            const CdpTransport& connection, const rt::mpsc::UnboundedSender<ScreencastFrame>& frames) {
  if (session_id && !strict_session_match(message, session_id)) return;
  if (json::as_str(json::member(message, "method")) != std::optional<std::string_view>("Page.screencastFrame")) return;
  const Json* params = json::find(message, "params");
  if (!params) return;
  // The frame's own timestamp is preferred; the current time stands in if the browser gave none.
  double timestamp = json::as_f64(json::member(json::member(*params, "metadata"), "timestamp")).value_or(unix_time_seconds());
  if (auto data = json::as_str(json::member(*params, "data"))) {
    // A frame that does not decode is skipped, and so is one nobody receives any more. Neither
    // stops the acknowledgement below.
    if (auto decoded = text::base64_decode(*data)) (void)frames.send(ScreencastFrame{std::move(*decoded), timestamp});
  }
  // This sessionId is a number that belongs to the screencast frame, unlike the text sessionId
  // that names the CDP session. The browser holds back further frames until earlier ones are
  // acknowledged, so an answer goes out even when the image was unusable.
  std::int64_t ack = json::as_i64(json::member(*params, "sessionId")).value_or(0);
  auto send_ack = [](CdpTransport connection, std::optional<std::string> session, std::int64_t ack) -> rt::Task<void> {
    Json p = {{"sessionId", ack}};
    auto r = co_await connection.send_command("Page.screencastFrameAck", std::move(p), std::move(session));
    (void)r;
  };
  // Detached so that the loop can take the next frame without waiting for the reply. All arguments
  // are passed by value because this function has returned by the time the task goes on.
  rt::spawn(send_ack(connection, session_id, ack)).detach();
}

namespace {

rt::Task<void> screencast_task(CdpEventReceiver rx, std::optional<std::string> session_id, CdpTransport connection,
                               ScreencastStop stop, rt::mpsc::UnboundedSender<ScreencastFrame> frames) {
  using namespace boost::asio::experimental::awaitable_operators;
  using rt::broadcast::RecvError;
  for (;;) {
    auto next = rx.recv();
    auto stopped = stop.recv();
    // Waits for whichever comes first and cancels the other. Index 0 is a frame or a receive
    // error, index 1 the stop signal.
    auto first = co_await (std::move(next) || std::move(stopped));
    if (first.index() == 1) break;
    auto& message = std::get<0>(first);
    if (message) {
      parse_screencast_frame(**message, session_id, connection, frames);
    } else if (message.error().kind == RecvError::Kind::Closed) {
      // A closed channel ends the task at once, without the draining below.
      co_return;
    }
    // Lost frames are skipped; the screencast goes on.
  }
  // Stopped: what already arrived is still delivered and acknowledged.
  for (;;) {
    auto message = rx.try_recv();
    if (message) {
      parse_screencast_frame(**message, session_id, connection, frames);
    } else if (message.error().kind != RecvError::Kind::Lagged) {
      break;
    }
  }
}

}  // namespace

rt::JoinHandle<void> spawn_cdp_screencast_task(CdpTransport connection, std::optional<std::string> session_id,
                                               ScreencastStop stop,
                                               rt::mpsc::UnboundedSender<ScreencastFrame> frames) {
  // Subscribed here and not inside the task, so frames that arrive before the task first runs are
  // kept for it. It also has to come before connection is moved away below.
  auto rx = connection.router()->subscribe_method("Page.screencastFrame");
  return rt::spawn(screencast_task(std::move(rx), std::move(session_id), std::move(connection), std::move(stop),
                                   std::move(frames)));
}

// ---- The page's tasks -----------------------------------------------------------------

CdpPageSubscriptions CdpPageSubscriptions::subscribe(CdpRouter& router) {
  // Every consumer gets a receiver of its own, so a slow one does not take messages from the
  // others. Runtime and Page are subscribed as whole domains as well as by single methods; an
  // event can therefore arrive twice, in different tasks that each use only what concerns them.
  CdpPageSubscriptions s;
  s.console = router.subscribe_method("Runtime.consoleAPICalled");
  s.exceptions = router.subscribe_method("Runtime.exceptionThrown");
  s.network = router.subscribe_domain("Network");
  s.dialogs = router.subscribe_method("Page.javascriptDialogOpening");
  s.file_choosers = router.subscribe_method("Page.fileChooserOpened");
  s.downloads = router.subscribe_domain("Browser");
  s.runtime = router.subscribe_domain("Runtime");
  s.page = router.subscribe_domain("Page");
  return s;
}

namespace {

using rt::broadcast::RecvError;

// The next message, skipping lost ones (a task that falls behind goes on).
rt::Task<CdpEvent> next_message(CdpEventReceiver& rx) {
  // Null is returned only when the channel has closed. That is what ends the while loops of the
  // tasks below.
  for (;;) {
    auto r = co_await rx.recv();
    if (r) co_return std::move(*r);
    if (r.error().kind == RecvError::Kind::Closed) co_return nullptr;
  }
}

rt::Task<void> console_task(CdpEventReceiver rx, std::optional<std::string> session, PageGetter page,
                            std::shared_ptr<ConsoleLog> log, EventTaskContext events) {
  while (auto message = co_await next_message(rx)) {
    if (!strict_session_match(*message, session)) continue;
    auto weak = page ? page() : std::weak_ptr<PageState>{};
    // A message needs a live page to belong to, so one that arrives after the page has gone is
    // neither logged nor emitted.
    if (weak.expired()) continue;
    auto record = console_message_from_event(*message, std::move(weak));
    if (!record) continue;
    {
      // The inner scope returns the log's lock before the event goes out, so a listener may read
      // the log and will find this message in it.
      auto entries = co_await log->write();
      entries->push_back(record);
    }
    events.emit(PageEvent{PageEvent::Kind::Console, std::move(record)});
  }
}

rt::Task<void> exception_task(CdpEventReceiver rx, std::optional<std::string> session, PageGetter page,
                              EventTaskContext events) {
  while (auto message = co_await next_message(rx)) {
    if (!strict_session_match(*message, session)) continue;
    auto record = web_error_from_event(*message, page ? page() : std::weak_ptr<PageState>{});
    // Errors are only emitted here; this task has no log to write them to.
    if (record) events.emit(PageEvent{PageEvent::Kind::PageError, std::move(record)});
  }
}

rt::Task<void> network_task(CdpEventReceiver rx, std::shared_ptr<CdpNetworkState> state, std::shared_ptr<RequestLog> log,
                            EventTaskContext events) {
  while (auto message = co_await next_message(rx)) {
    if (!strict_session_match(*message, state->session_id)) continue;
    // Awaited one at a time, which is the order the shared maps depend on. The message stays alive
    // in this loop while its handler reads from it.
    co_await handle_network_event(*message, state, *log, events);
  }
}

rt::Task<void> dialog_task(CdpEventReceiver rx, CdpDialogSources sources) {
  while (auto message = co_await next_message(rx)) {
    if (!strict_session_match(*message, sources.session_id)) continue;
    // The next dialog is read only once this one has been handed out and logged, so the log keeps
    // the order of the events.
    co_await handle_dialog_event(*message, sources);
  }
}

// When the page's download task ends (the page closed, or the connection
// went), the page's downloads still under way will not hear of their end.
struct EndDownloadsOnExit {
  explicit EndDownloadsOnExit(std::shared_ptr<DownloadList> list) : downloads(std::move(list)) {}
  EndDownloadsOnExit(const EndDownloadsOnExit&) = delete;
  EndDownloadsOnExit& operator=(const EndDownloadsOnExit&) = delete;
  ~EndDownloadsOnExit() {
    // Runs however the task ends, also when it is aborted and its frame destroyed, so nobody waits
    // forever for a download whose events no longer arrive. The seen flag tells a page that has
    // expired from one that was never known; both pointers would look expired.
    if (downloads && seen) downloads->end_downloads_of(page);
  }
  std::shared_ptr<DownloadList> downloads;
  std::weak_ptr<PageState> page;  // compared by owner, so it may have expired since
  bool seen = false;
};

rt::Task<void> download_task(CdpEventReceiver rx, CdpDownloadSources sources) {
  using namespace boost::asio::experimental::awaitable_operators;
  EndDownloadsOnExit on_exit(sources.downloads);
  for (;;) {
    CdpEvent message;
    if (sources.page_gone) {
      auto next = next_message(rx);
      auto gone = sources.page_gone->wait();
      // Page loss is raced against the next event because the browser connection can outlive the
      // page, and the channel would then stay open with the task waiting on it.
      auto first = co_await (std::move(next) || std::move(gone));
      if (first.index() == 1) break;
      message = std::move(std::get<0>(first));
    } else {
      message = co_await next_message(rx);
    }
    if (!message) break;
    if (!lenient_session_match(*message, sources.session_id)) continue;
    if (sources.page) {
      if (auto page = sources.page(); !page.expired()) {
        // Remembered while the page is still alive, since the getter may give nothing by the time
        // the task ends. The last live page seen is the one whose downloads are ended.
        on_exit.page = std::move(page);
        on_exit.seen = true;
      }
    }
    handle_download_event(*message, sources);
  }
}

rt::Task<void> deliver_file_chooser(CdpPageEventSources sources, std::int64_t backend_node_id, bool multiple) {
  // Turns the node id from the event into an object id, which the element and its later release
  // both need. If the node has gone meanwhile, the chooser is dropped silently.
  auto object_id = co_await resolve_backend_node(sources.connection, sources.session_id, backend_node_id, "filechooser");
  if (!object_id) co_return;
  auto chooser = std::make_shared<FileChooser>();
  chooser->object_id = *object_id;
  chooser->multiple = multiple;
  if (sources.page) chooser->page = sources.page();
  // Copies the connection, session and id and does not capture the chooser, which owns this
  // function; a strong pointer would keep it alive for good. Releasing the object lets the browser
  // collect the element.
  chooser->dispose_element = [connection = sources.connection, session = sources.session_id,
                              id = *object_id]() -> rt::Task<void> {
    Json p = {{"objectId", id}};
    auto r = co_await connection.send_command("Runtime.releaseObject", std::move(p), session);
    (void)r;
  };
  if (sources.make_element) {
    chooser->element = sources.make_element(*object_id);
    if (!chooser->element) {
      // No handle: nobody could use the chooser; its page object is let go.
      co_await chooser->dispose_element();
      co_return;
    }
  }
  dispatch_file_chooser(*sources.file_choosers, chooser);
}

rt::Task<void> file_chooser_task(CdpEventReceiver rx, CdpPageEventSources sources) {
  while (auto message = co_await next_message(rx)) {
    if (!strict_session_match(*message, sources.session_id)) continue;
    const Json& params = json::member(*message, "params");
    if (!params.is_object()) continue;
    auto node = json::as_i64(json::member(params, "backendNodeId"));
    if (!node) continue;
    bool multiple = json::as_str(json::member(params, "mode")) == std::optional<std::string_view>("selectMultiple");
    if (!sources.page || sources.page().expired()) continue;
    // Resolving the node takes a round trip, so it gets a task with its own copy of the sources
    // and the loop stays free for the next event.
    rt::spawn(deliver_file_chooser(sources, *node, multiple)).detach();
  }
}

rt::Task<void> frame_task(CdpEventReceiver rx, std::optional<std::string> session,
                          std::shared_ptr<ExecutionContextTable> contexts, std::shared_ptr<FrameIdSet> frames,
                          std::shared_ptr<FrameCache> frame_cache, EventTaskContext events) {
  while (auto message = co_await next_message(rx)) {
    if (!strict_session_match(*message, session)) continue;
    // The frame set and the frame cache are updated before the first await, so other tasks see the
    // change even if the context table is locked at the moment.
    if (frames) frames->observe(*message);
    if (frame_cache) mark_removed_frame(*message, *frame_cache);
    co_await handle_frame_event(*message, *contexts, events);
  }
}

}  // namespace

CdpPageEventTasks::~CdpPageEventTasks() { close(); }

void CdpPageEventTasks::close() {
  std::vector<std::function<void()>> aborts;
  {
    std::lock_guard lk(mutex_);
    // The list is swapped out under the lock and run without it, so an abort may take its time or
    // call back here without a deadlock. A second call, such as the destructor after an explicit
    // close, finds an empty list.
    aborts.swap(aborts_);
  }
  for (auto& a : aborts) a();
}

std::shared_ptr<CdpPageEventTasks> spawn_cdp_page_event_tasks(CdpPageEventSources sources, CdpPageSubscriptions subs) {
  // The tasks hold no pointer to this object. Dropping the last one therefore runs its destructor,
  // which stops them all.
  auto tasks = std::shared_ptr<CdpPageEventTasks>(new CdpPageEventTasks());
  auto keep = [&](rt::JoinHandle<void> handle) {
    std::lock_guard lk(tasks->mutex_);
    // The abort handle is stored first and the join handle then let go: the task runs on its own,
    // and close remains the way to stop it.
    tasks->aborts_.push_back(handle.abort_handle());
    handle.detach();
  };
  keep(rt::spawn(console_task(std::move(subs.console), sources.session_id, sources.page, sources.logs.console, sources.events)));
  keep(rt::spawn(exception_task(std::move(subs.exceptions), sources.session_id, sources.page, sources.events)));
  // A counter is created when none was given, because the network handlers use it without
  // checking.
  auto in_flight = sources.requests_in_flight ? sources.requests_in_flight : std::make_shared<RequestsInFlight>();
  auto network = std::make_shared<CdpNetworkState>(sources.connection, sources.navigation_request, sources.session_id,
                                                   std::move(in_flight));
  network->page_gone = sources.page_gone;
  keep(rt::spawn(network_task(std::move(subs.network), std::move(network), sources.logs.requests, sources.events)));
  // The lists belong to the context: each hook takes its own page's records
  // only, and goes with the page's tasks (it holds the page's event sender).
  auto hooks = std::make_shared<PageEventHooks>(
      sources.events, sources.page, PageEventLists{sources.dialogs, sources.file_choosers, sources.downloads});
  {
    std::lock_guard lk(tasks->mutex_);
    // The closure keeps the hooks alive until close runs it, and removing them is then part of the
    // same shutdown as stopping the tasks.
    tasks->aborts_.push_back([hooks] { hooks->remove(); });
  }
  keep(rt::spawn(dialog_task(std::move(subs.dialogs),
                             CdpDialogSources{sources.connection, sources.session_id, sources.page, sources.dialogs,
                                              sources.logs.dialogs})));
  keep(rt::spawn(file_chooser_task(std::move(subs.file_choosers), sources)));
  keep(rt::spawn(download_task(std::move(subs.downloads),
                               CdpDownloadSources{sources.connection, sources.session_id, sources.page,
                                                  sources.downloads_folder, sources.downloads,
                                                  sources.browser_context_id, sources.frames,
                                                  sources.page_gone})));
  // One loop per domain: each domain keeps its own order, as a single loop over both would.
  keep(rt::spawn(frame_task(std::move(subs.runtime), sources.session_id, sources.execution_contexts, nullptr,
                            nullptr, sources.events)));
  // Only the Page loop gets the frame set and cache, since only Page events change them. Both
  // loops share the context table.
  keep(rt::spawn(frame_task(std::move(subs.page), sources.session_id, sources.execution_contexts, sources.frames,
                            sources.frame_cache, sources.events)));
  return tasks;
}

}  // namespace kestrune
