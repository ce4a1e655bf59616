// The event task of a Firefox page: the connection's events of the page's
// browsing context and its frames become the page's frames, engine marks,
// network records, console messages, page errors and answers to exposed
// functions.
#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/bidi/dialogs.hpp"
#include "backend/bidi/page.hpp"
#include "backend/json_scan.hpp"
#include "events/frame_cache.hpp"
#include "network/network.hpp"
#include "util/json.hpp"
#include "util/json_depth.hpp"
#include "util/text.hpp"
#include "values/remote_value.hpp"

namespace kestrune {

namespace bidi_events {
namespace {

// Sent as maxEncodedDataSize when the page's data collector is added: 64 * 1024 * 1024 =
// 67,108,864 bytes.
constexpr std::size_t kCollectedBytes = 64 * 1024 * 1024;

// What the task keeps between events.
struct TaskState {
  BidiPage page;  // without its task handle: the task must not keep itself alive
  ContextLogs logs;
  // The page's context and its descendants.
  std::set<std::string> contexts;
  // The parent of each descendant context.
  std::map<std::string, std::string> parents;
  // The latest request by request id. A redirect keeps the id, so the entry is then replaced and
  // the earlier hop lives on through the new request's redirected_from.
  std::map<std::string, std::shared_ptr<Request>> requests;
  // Responses by request id and redirect count: every hop keeps its own.
  std::mutex responses_mutex;
  std::map<std::pair<std::string, std::int64_t>, std::shared_ptr<Response>> responses;
  // The redirect count of the latest request with each id. It is the second half of the key into
  // `responses`, so it must be set before a response of that hop is published or looked up.
  std::map<std::string, std::int64_t> hops;
  std::unique_ptr<BidiPromptEvents> prompts;
};

// ---- Frames ----------------------------------------------------------------------------

// The frame's name (its window.name) and address, once its document can run script.
rt::Task<void> resolve_child_frame(BidiPage page, std::string parent, std::string frame) {
  // The script below reads the document's own name and address, so it has to wait until that
  // document has loaded far enough. The wait returns after its time limit too, and then the
  // evaluation is simply tried.
  co_await page.wait_for_interactive(frame);
  auto info = co_await page.evaluate("({name: window.name, url: location.href})", frame);
  // A frame that went away or whose script failed gives no event; its FrameAttached has already
  // been sent with the address known at creation.
  if (!info || !*info) co_return;
  page.cells.event_context.emit(
      PageEvent{PageEvent::Kind::FrameNavigated, FrameInfo{frame, parent, json::string_or(json::member(**info, "name")),
                                                           json::string_or(json::member(**info, "url"))}});
}

// The connection is shared, so contexts of other pages are reported here too. Only one whose
// parent is already followed is taken in, which lets nesting work: with the page's context A,
// frame B (parent A) is added first, and then C (parent B) is accepted because B is in the set. A
// context without a parent is a top-level one and is left out.
void context_created(TaskState& state, const Json& params) {
  std::string parent = json::string_or(json::member(params, "parent"));
  std::string frame = json::string_or(json::member(params, "context"));
  if (parent.empty() || frame.empty() || !state.contexts.contains(parent)) return;
  state.contexts.insert(frame);
  state.parents[frame] = parent;
  state.page.cells.event_context.emit(
      PageEvent{PageEvent::Kind::FrameAttached,
                FrameInfo{frame, parent, std::string(), json::string_or(json::member(params, "url"))}});
  // Run as a task of its own because the wait for the frame's document can last many seconds, and
  // the event loop must go on reading meanwhile. The frame's name arrives with the FrameNavigated
  // event this task emits.
  rt::spawn(resolve_child_frame(state.page, std::move(parent), std::move(frame))).detach();
}

// A child context destroyed (its iframe removed): it and the contexts below it
// (gone with it, whether or not their own destruction is reported) are
// detached, in the page's frame cache at once, so that no call is sent to them
// any more, and then by their events.
void child_context_destroyed(TaskState& state, const std::string& context) {
  // The list grows while it is walked, which collects the whole subtree breadth first: for B with
  // child C and grandchild D it goes from [B] to [B, C] to [B, C, D]. It is walked by index
  // because push_back may move the elements and would invalidate iterators.
  std::vector<std::string> gone;
  gone.push_back(context);
  for (std::size_t i = 0; i < gone.size(); ++i) {
    for (const auto& [child, parent] : state.parents)
      if (parent == gone[i]) gone.push_back(child);
  }
  if (const auto& cache = state.page.cells.frame_cache) {
    // The whole subtree is marked under one hold of the lock and before the first FrameDetached
    // goes out, so a listener of that event never finds a descendant still marked as attached.
    std::lock_guard lock(cache->mutex);
    for (const auto& id : gone) cache->mark_detached(id);
  }
  for (const auto& id : gone) {
    // Once its id is out of the set, the event loop skips later events of this context. A
    // contextDestroyed that Firefox still sends for a descendant therefore causes no second
    // FrameDetached.
    state.contexts.erase(id);
    state.parents.erase(id);
    state.page.cells.event_context.emit(PageEvent{PageEvent::Kind::FrameDetached, id});
  }
}

// ---- Network ---------------------------------------------------------------------------

rt::Task<Result<Bytes>> fetch_body(BidiPage page, std::string request_id) {
  auto reply = co_await bidi_network_data(page, std::move(request_id), "response");
  if (!reply) {
    std::string text = reply.error().text();
    if (text.find("no such network data") != std::string::npos)
      co_return std::unexpected(CoreError::unsupported(
          "Response body unavailable on BiDi without network interception (Firefox discards bytes after response)"));
    co_return std::unexpected(CoreError::protocol("network.getData", std::move(text)));
  }
  co_return std::move(*reply);
}

// None when the event has no such object, as for a plain HTTP response. Within the object each
// field is read on its own, so one that is missing keeps its default and does not discard the
// rest.
std::optional<SecurityDetails> security_details(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  SecurityDetails d;
  if (auto s = json::as_str(json::member(v, "protocol"))) d.protocol = std::string(*s);
  if (auto s = json::as_str(json::member(v, "subjectName"))) d.subject_name = std::string(*s);
  if (auto s = json::as_str(json::member(v, "issuer"))) d.issuer = std::string(*s);
  d.valid_from = json::as_f64(json::member(v, "validFrom"));
  d.valid_to = json::as_f64(json::member(v, "validTo"));
  return d;
}

// Builds the response without its ordered header list, which publish_response applies afterwards.
// A status that is missing or not an integer becomes 0.
std::shared_ptr<Response> make_response(const std::shared_ptr<TaskState>& state, std::shared_ptr<Request> request,
                                        const Json& response, const std::string& id) {
  ResponseInit init;
  init.url = json::string_or(json::member(response, "url"));
  init.status = json::is_integer(json::member(response, "status"))
                    ? json::as_i64(json::member(response, "status")).value_or(0)
                    : 0;
  init.status_text = json::string_or(json::member(response, "statusText"));
  init.headers = bidi_header_map(json::member(response, "headers"));
  init.security_details = security_details(json::member(response, "securityDetails"));
  init.from_service_worker = false;
  init.request = std::move(request);
  if (auto protocol = json::as_str(json::member(response, "protocol"))) init.http_version = std::string(*protocol);
  // The body is not fetched here but when the source is called. The lambda captures a copy of the
  // page and the id, not the task state, and that copy has no task handle, so a response kept by a
  // caller does not keep the event task running.
  init.body_source = [page = state->page, id]() { return fetch_body(page, id); };
  init.page_gone = state->page.gone;
  return Response::create(std::move(init));
}

// Milliseconds from the request's start; Firefox reports a phase it did not
// measure (a reused connection's look-up and connect) as 0.
RequestTiming request_timing(const Json& timings) {
  RequestTiming t;
  const double start = json::as_f64(json::member(timings, "requestTime")).value_or(0);
  // Written as a negated comparison so that NaN is caught along with 0 and negative numbers.
  // Without a start there is nothing to measure from, and the timing keeps its defaults.
  if (!(start > 0)) return t;
  t.start_time = start;
  // Turns an absolute time into an offset, with -1 for a phase that was not measured. With a start
  // of 1000, a dnsStart of 1012.5 gives 12.5, a connectStart of 0 gives -1, and a time of 990,
  // before the start, is raised to 0.
  auto offset = [&](std::string_view key) {
    const double at = json::as_f64(json::member(timings, key)).value_or(0);
    return at > 0 ? std::max(0.0, at - start) : -1.0;
  };
  t.domain_lookup_start = offset("dnsStart");
  t.domain_lookup_end = offset("dnsEnd");
  t.connect_start = offset("connectStart");
  t.secure_connection_start = offset("tlsStart");
  t.connect_end = offset("connectEnd");
  t.request_start = offset("requestStart");
  t.response_start = offset("responseStart");
  t.response_end = offset("responseEnd");
  return t;
}

// Reads a byte count from a JSON number: 1536.7 gives 1536, and a missing, negative or non-finite
// value gives 0. The upper bound is tested before the cast because converting a double that does
// not fit the integer type is undefined behaviour; the literal rounds to 2^64 as a double, so the
// largest value that passes still fits.
std::uint64_t size_of(const Json& v) {
  auto n = json::as_f64(v);
  if (!n || !std::isfinite(*n) || *n <= 0) return 0;
  if (*n >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(*n);
}

// What the response events tell of the request's timing and sizes.
void record_timing_and_sizes(Request& request, const Json& params) {
  const Json& r = json::member(params, "request");
  if (const Json* timings = json::find(r, "timings")) request.set_timing(request_timing(*timings));
  const Json& response = json::member(params, "response");
  request.set_sizes(RequestSizes{.request_body_size = size_of(json::member(r, "bodySize")),
                                 .request_headers_size = size_of(json::member(r, "headersSize")),
                                 .response_body_size = size_of(json::member(response, "bodySize")),
                                 .response_headers_size = size_of(json::member(response, "headersSize"))});
}

std::string request_id_of(const Json& params) { return json::string_or(json::member(params, {"request", "request"})); }

// A missing or negative count is read as 0, which means the first request of a chain.
std::int64_t redirect_count(const Json& params) {
  return std::max<std::int64_t>(0, json::as_i64(json::member(params, "redirectCount")).value_or(0));
}

// Records a request and announces it. `params` is a reference into the event held by the loop, so
// this coroutine and the other handlers taking it must be awaited in place; spawning one would
// leave the reference dangling once the loop moves to the next event.
rt::Task<void> before_request_sent(std::shared_ptr<TaskState> state, const Json& params) {
  std::string id = request_id_of(params);
  if (id.empty()) co_return;
  const Json& r = json::member(params, "request");
  RequestInit init;
  init.request_id = id;
  init.url = json::string_or(json::member(r, "url"));
  init.method = json::string_or(json::member(r, "method"), "GET");
  init.headers = bidi_header_map(json::member(r, "headers"));
  if (auto body = json::as_str(json::member(r, {"body", "value"}))) {
    init.post_data = Bytes(body->begin(), body->end());
  } else if (size_of(json::member(r, "bodySize")) > 0) {
    // The event carries no body: the page's data collector has it.
    if (auto data = co_await bidi_network_data(state->page, id, "request")) init.post_data = std::move(*data);
  }
  init.resource_type = bidi_resource_type(r);
  if (auto context = json::as_str(json::member(params, "context"))) init.frame_id = std::string(*context);
  auto navigation = json::as_str(json::member(params, "navigation"));
  // An event with a navigation id belongs to a document load. The id is only dereferenced further
  // down when the request is a navigation, so the two must stay tied together.
  init.is_navigation = navigation.has_value();
  init.page_gone = state->page.gone;
  const std::int64_t hop = redirect_count(params);
  // A redirected request comes as a new event with the same id and a higher count. The previous
  // hop is moved out of the map into the new request, so that following redirected_from from the
  // last hop leads back to the first: for counts 0, 1 and 2 the third request points to the second
  // and that one to the first. If the earlier hop was never recorded, the link stays empty.
  if (hop > 0) {
    if (auto it = state->requests.find(id); it != state->requests.end()) {
      init.redirected_from = std::move(it->second);
      state->requests.erase(it);
    }
  }
  auto request = Request::create(std::move(init));
  // The header map given at creation holds one value per name. The list applied here keeps the
  // order and repeated names, and it is in place before anyone is told of the request.
  HeaderList headers = bidi_header_pairs(json::member(r, "headers"));
  co_await request->apply_headers(std::move(headers));
  // Both entries are stored before the request is announced, because the response handlers find
  // the request by id and its response by id and hop.
  state->requests[id] = request;
  state->hops[id] = hop;
  if (request->is_navigation()) {
    // Navigations go to the slot and the table that navigating commands read, and are not counted
    // as in flight. Other requests are counted at their first hop only: a redirect keeps the id,
    // and the chain is ended once, when it completes or fails.
    set_navigation_request(*state->page.navigation_request, request);
    state->page.navigations->request(std::string(*navigation), request);
  } else if (hop == 0) {
    state->page.requests_in_flight->started(id);
  }
  {
    // The log is filled before the event goes out, so a listener that looks at the log finds this
    // request there. The inner block releases the write lock before the event is emitted.
    auto list = co_await state->logs.requests->write();
    list->push_back(request);
  }
  state->page.cells.event_context.emit(PageEvent{PageEvent::Kind::Request, request});
}

// Null for an id whose beforeRequestSent was not handled. The response and error handlers then
// drop their event, since there is no request to attach it to.
std::shared_ptr<Request> known_request(TaskState& state, const std::string& id) {
  auto it = state.requests.find(id);
  return it == state.requests.end() ? nullptr : it->second;
}

rt::Task<void> publish_response(std::shared_ptr<TaskState> state, std::shared_ptr<Request> request, const Json& params,
                                const std::string& id) {
  // Read before the first suspension, so the response is stored under the hop this event was
  // handled for.
  const std::int64_t hop = state->hops[id];
  auto response = make_response(state, request, json::member(params, "response"), id);
  HeaderList headers = bidi_header_pairs(json::member(json::member(params, "response"), "headers"));
  // The headers are applied, the response is stored and the request is linked to it before the
  // event is emitted. A listener thus gets a response with its full header list, and a request
  // that already knows its response.
  co_await response->apply_headers(std::move(headers));
  {
    std::lock_guard lk(state->responses_mutex);
    state->responses[{id, hop}] = response;
  }
  co_await request->set_response(response);
  state->page.cells.event_context.emit(PageEvent{PageEvent::Kind::Response, response});
}

// Finds the response of the latest hop. For a request "7" redirected once, the first response
// stays under {"7", 0}, but after the second request was recorded the look-up uses {"7", 1}, so
// finishing or failing the final hop does not touch the earlier response. The pointer is copied
// out under the lock, which must not be held while the caller awaits.
std::shared_ptr<Response> known_response(TaskState& state, const std::string& id) {
  std::lock_guard lk(state.responses_mutex);
  auto it = state.responses.find({id, state.hops[id]});
  return it == state.responses.end() ? nullptr : it->second;
}

rt::Task<void> response_started(std::shared_ptr<TaskState> state, const Json& params) {
  std::string id = request_id_of(params);
  auto request = known_request(*state, id);
  if (!request || !json::find(params, "response")) co_return;
  record_timing_and_sizes(*request, params);
  co_await publish_response(state, std::move(request), params, id);
}

rt::Task<void> response_completed(std::shared_ptr<TaskState> state, const Json& params) {
  std::string id = request_id_of(params);
  auto request = known_request(*state, id);
  if (!request) co_return;
  record_timing_and_sizes(*request, params);
  // The request has no response yet when no responseStarted with a response was handled for it.
  // Publishing it here keeps the order listeners rely on, with Response ahead of RequestFinished.
  if (!request->current_response() && json::find(params, "response"))
    co_await publish_response(state, request, params, id);
  // The response is marked finished and the request leaves the in-flight count before the event,
  // so a listener of RequestFinished sees the settled state.
  if (auto response = known_response(*state, id)) co_await response->set_finished();
  state->page.requests_in_flight->ended(id);
  state->page.cells.event_context.emit(PageEvent{PageEvent::Kind::RequestFinished, request});
}

rt::Task<void> fetch_error(std::shared_ptr<TaskState> state, const Json& params) {
  std::string id = request_id_of(params);
  auto request = known_request(*state, id);
  if (!request) co_return;
  std::string text = json::string_or(json::member(params, "errorText"), "net::ERR_FAILED");
  request->set_failure(text);
  // A request can fail after its response has started, for instance when the connection breaks
  // during the body. The response is failed with the same text, so that the two agree.
  if (auto response = known_response(*state, id)) co_await response->set_failed(text);
  state->page.requests_in_flight->ended(id);
  state->page.cells.event_context.emit(PageEvent{PageEvent::Kind::RequestFailed, request});
}

// ---- Console, page errors and exposed functions -----------------------------------------

// Firefox writes "Name: message" for a thrown error, and "uncaught exception:
// value" for a thrown value that is not one, which has no name.
std::pair<std::string, std::string> split_error_text(const std::string& text) {
  auto at = text.find(": ");
  if (at == std::string::npos) return {std::string(), text};
  std::string name = text.substr(0, at);
  if (name == "uncaught exception") name.clear();
  return {std::move(name), text.substr(at + 2)};
}

// The protocol counts stack lines and columns from 0: 0 becomes 1 and 41 becomes 42. A missing
// value, or one that adding 1 would push past 32 bits, becomes 1.
std::uint32_t one_based(const Json& v) {
  auto n = json::as_u64(v);
  return n && *n < std::numeric_limits<std::uint32_t>::max() ? static_cast<std::uint32_t>(*n + 1) : 1;
}

std::string error_stack(const std::string& text, const Json& stack_trace) {
  std::string out = text;
  const Json& frames = json::member(stack_trace, "callFrames");
  if (!frames.is_array()) return out;
  for (const auto& frame : frames) {
    const std::string url = json::string_or(json::member(frame, "url"));
    const std::uint32_t line = one_based(json::member(frame, "lineNumber"));
    const std::uint32_t column = one_based(json::member(frame, "columnNumber"));
    const std::string function = json::string_or(json::member(frame, "functionName"));
    if (!function.empty())
      out += fmt::format("\n    at {} ({}:{}:{})", function, url, line, column);
    else
      out += fmt::format("\n    at {}:{}:{}", url, line, column);
  }
  return out;
}

// Takes the place of the call from the innermost frame only. Without a stack the address is empty
// and the position 1:1, and numbers too large for 32 bits are held at the maximum instead of
// wrapping round.
ConsoleLocation console_location(const Json& stack_trace) {
  const Json& first = json::element(json::member(stack_trace, "callFrames"), 0);
  ConsoleLocation location{.url = json::string_or(json::member(first, "url")), .line_number = 1, .column_number = 1};
  auto limited = [](const Json& v) -> std::optional<std::uint32_t> {
    auto n = json::as_u64(v);
    if (!n) return std::nullopt;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(*n, std::numeric_limits<std::uint32_t>::max()));
  };
  if (auto line = limited(json::member(first, "lineNumber"))) location.line_number = *line;
  if (auto column = limited(json::member(first, "columnNumber"))) location.column_number = *column;
  return location;
}

// A missing, negative or non-finite time becomes 0. The bound is 2^64, the first double that no
// longer fits, and is checked before the cast for the same reason as in size_of.
std::uint64_t timestamp_of(const Json& v) {
  auto t = json::as_f64(v);
  if (!t || !std::isfinite(*t) || *t < 0) return 0;
  if (*t >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(*t);
}

// The types for which a handle is enough to refer to the object. "node" is absent because
// console_argument treats it first, by its shared id. A type found neither here nor among the
// primitives, such as "date" or "regexp", is read by value.
bool is_object_type(std::string_view type) {
  for (std::string_view t : {"function", "object", "symbol", "window", "promise", "weakmap", "weakset", "map", "set",
                             "array", "error"})
    if (type == t) return true;
  return false;
}

bool is_primitive_type(std::string_view type) {
  for (std::string_view t : {"undefined", "null", "string", "number", "boolean", "bigint"})
    if (type == t) return true;
  return false;
}

// Turns one logged value into an argument. The order of the branches matters: special values come
// first, then objects that can be referred to, then page objects sent by value, and plain values
// last. The reference branches need an id, so a node without a shared id or an object without a
// handle falls through to the by-value branch.
ConsoleArgument console_argument(const BidiPage& page, const std::string& context, const Json& arg) {
  ConsoleArgument out;
  const std::string type = json::string_or(json::member(arg, "type"));
  out.is_element = type == "node";
  auto handle = json::as_str(json::member(arg, "handle"));
  auto shared = json::as_str(json::member(arg, "sharedId"));
  if (type == "undefined") {
    out.value = SerializedValue::Special{SpecialValue::Undefined};
  } else if (type == "null") {
    out.value = SerializedValue::Special{SpecialValue::Null};
  } else if (type == "bigint") {
    out.value = SerializedValue::BigInt{json::string_or(json::member(arg, "value"))};
  } else if (type == "node" && shared) {
    RemoteHandle::Bidi remote{std::string(*shared), handle ? std::optional<std::string>(*handle) : std::nullopt};
    // Both ids are recorded with the context that logged the value, because the node may live in a
    // frame and later calls on it must be sent to that frame, whichever of the two ids they use.
    page.remember_handle_context(remote.shared_id, context);
    if (remote.handle) page.remember_handle_context(*remote.handle, context);
    out.object_id = remote.handle.value_or(remote.shared_id);
    out.remote = RemoteHandle(std::move(remote));
  } else if (is_object_type(type) && handle) {
    page.remember_handle_context(std::string(*handle), context);
    out.object_id = std::string(*handle);
    out.remote = RemoteHandle(RemoteHandle::Bidi{std::string(), std::string(*handle)});
  } else if (!type.empty() && !is_primitive_type(type)) {
    // A page object sent by value only (log entries carry no handles): its
    // value read as plain JSON, its text that of any page object.
    out.page_object = true;
    std::optional<Json> plain;
    if (auto remote = bidi::RemoteValue::from_json_value(arg)) plain = remote->to_json();
    std::int32_t counter = 0;
    auto read = SerializedValue::from_plain_json(plain ? *plain : Json(nullptr), counter);
    // A value that cannot be read becomes null and does not drop the argument, so the positions of
    // the other arguments stay right.
    out.value = read ? std::move(*read) : SerializedValue(SerializedValue::Special{SpecialValue::Null});
  } else {
    std::int32_t counter = 0;
    const Json* value = json::find(arg, "value");
    auto read = SerializedValue::from_plain_json(value ? *value : Json(nullptr), counter);
    out.value = read ? std::move(*read) : SerializedValue(SerializedValue::Special{SpecialValue::Null});
  }
  return out;
}

// The page-side answer to one call of an exposed function: its promise
// settles in the context that called.
constexpr std::string_view kAnswerCall =
    "(id, answer) => { const f = window.__lumo_exposed && window.__lumo_exposed[id]; if (!f) return; "
    "delete window.__lumo_exposed[id]; const a = JSON.parse(answer); "
    "if ('error' in a) { if (f.reject) f.reject(new Error(a.error)); } else f(a.value); }";

// Runs one exposed function and sends its answer to the page. The parameters are held by value in
// the coroutine: the task is detached, and the shared pointer keeps the function alive while it
// runs even if its binding is removed meanwhile.
rt::Task<void> answer_call(BidiPage page, std::shared_ptr<const ExposedFunction> function, std::string context,
                           std::string id, std::vector<Json> args) {
  BindingAnswer answer = co_await (*function)(std::move(args));
  Json encoded = Json::object();
  // An error wins over a value. With neither, the object stays empty and the page side resolves
  // the promise with undefined, since it reads a `value` that is not there.
  if (answer.error)
    encoded["error"] = *answer.error;
  else if (answer.value)
    encoded["value"] = *answer.value;
  // The answer travels as JSON text in a string argument, which the page side parses, so no value
  // has to be converted to the protocol's own argument format. The reply is ignored because the
  // calling document may be gone by then, leaving nobody to answer.
  Json params = {{"functionDeclaration", kAnswerCall},
                 {"target", {{"context", context}}},
                 {"arguments", Json::array({Json{{"type", "string"}, {"value", id}},
                                            Json{{"type", "string"}, {"value", json::write(encoded)}}})},
                 {"awaitPromise", false},
                 {"resultOwnership", "none"}};
  (void)co_await page.send_command("script.callFunction", std::move(params));
}

// A coroutine taking the message by value, so the text lives in its own frame and not in the
// lambda that starts it.
rt::Task<BindingAnswer> refuse_call(std::string message) { co_return BindingAnswer::failure(std::move(message)); }

// The name and id of a call whose text does not read as a whole, from its top level.
Json exposed_call_head(std::string_view text) {
  Json head = Json::object();
  static constexpr std::string_view kKeys[] = {"__lumo_call", "id"};
  for (std::string_view key : kKeys) {
    auto raw = json_scan::find_field(text, key);
    if (!raw) continue;
    if (auto v = json::parse(*raw, {.max_depth = 1})) head[std::string(key)] = std::move(*v);
  }
  return head;
}

// A console entry that calls an exposed function; false when it is none.
rt::Task<bool> exposed_call(TaskState& state, const std::string& context, const Json& args) {
  auto first = json::as_str(json::member(json::element(args, 0), "value"));
  // A cheap test that spares ordinary messages the parse. It expects `__lumo_call` as the first
  // key with no white space before it, so the page-side code that writes the call has to keep that
  // form.
  if (!first || !first->starts_with(R"({"__lumo_call":)")) co_return false;
  // The arguments sit two levels down ({"args":[...]}): each may nest as deep
  // as any value the library reads.
  auto call = json::parse(*first, {.max_depth = json::kMaxDepth + 2});
  std::optional<std::string> refused;
  if (!call) {
    // Text that merely begins like a call but is not valid JSON is left as a normal console
    // message. Only nesting that is too deep is taken as a real call, since its caller is waiting
    // for an answer.
    if (!json::is_too_deep(call.error())) co_return false;
    // Answered as a failed call: its name and id are read from the top level alone.
    call = exposed_call_head(*first);
    refused = json::too_deep_text();
  }
  if (!call->is_object()) co_return false;
  const std::string name = json::string_or(json::member(*call, "__lumo_call"));
  std::shared_ptr<const ExposedFunction> function;
  {
    // The function pointer is copied out under the read lock and the lock released before the
    // function is started, so an exposed function may itself change the bindings.
    auto table = co_await state.page.bindings->read();
    if (auto it = table->find(name); it != table->end()) function = it->second;
  }
  // No function has this name: the entry is swallowed without an answer and stays out of the
  // console log.
  if (!function) co_return true;
  if (refused) {
    auto message = std::move(*refused);
    function = std::make_shared<const ExposedFunction>([message](std::vector<Json>) { return refuse_call(message); });
  }
  std::vector<Json> call_args;
  if (auto list = call->find("args"); list != call->end() && list->is_array()) {
    auto& items = list->get_ref<Json::array_t&>();
    call_args.reserve(items.size());
    for (auto& item : items) call_args.push_back(std::move(item));
  }
  // Each call in a task of its own: a function that waits for the page's
  // later events must not hold them up.
  rt::spawn(answer_call(state.page, std::move(function), context, json::string_or(json::member(*call, "id")),
                        std::move(call_args)))
      .detach();
  co_return true;
}

rt::Task<void> log_entry(std::shared_ptr<TaskState> state, const Json& params) {
  const std::string context = json::string_or(json::member(params, {"source", "context"}));
  // Log events name their context inside `source`, so the check made for the other events does not
  // cover them and is made here.
  if (!state->contexts.contains(context)) co_return;
  const std::string type = json::string_or(json::member(params, "type"));
  const std::string level = json::string_or(json::member(params, "level"));
  // Uncaught errors become page errors and are not logged as console messages. Script entries of
  // other levels, such as warnings, are dropped by the type check that follows.
  if (type == "javascript" && level == "error") {
    const std::string text = json::string_or(json::member(params, "text"));
    auto [name, message] = split_error_text(text);
    auto error = std::make_shared<WebError>(WebError{std::move(name), std::move(message),
                                                     error_stack(text, json::member(params, "stackTrace")),
                                                     state->page.cells.page_slot.get()});
    state->page.cells.event_context.emit(PageEvent{PageEvent::Kind::PageError, std::move(error)});
    co_return;
  }
  if (type != "console") co_return;
  const Json& args = json::member(params, "args");
  // Calls of exposed functions arrive as console entries too, so they are sorted out before a
  // message is built from the arguments.
  if (args.is_array() && !args.empty() && co_await exposed_call(*state, context, args)) co_return;
  auto page = state->page.cells.page_slot.upgrade();
  if (!page) co_return;
  std::string method = json::string_or(json::member(params, "method"), "log");
  std::optional<std::string> text;
  // The arguments of these two calls do not hold the time that passed; the browser writes it into
  // the entry's text, which is therefore passed along. For other methods the text is left unset.
  if (method == "timeLog" || method == "timeEnd") {
    if (auto t = json::as_str(json::member(params, "text"))) text = std::string(*t);
  }
  if (method == "warn") method = "warning";
  std::vector<ConsoleArgument> arguments;
  if (args.is_array()) {
    for (const auto& arg : args) arguments.push_back(console_argument(state->page, context, arg));
  }
  auto message = std::make_shared<ConsoleMessage>(std::move(method), std::move(arguments),
                                                  console_location(json::member(params, "stackTrace")),
                                                  std::move(text), std::weak_ptr<PageState>(page),
                                                  timestamp_of(json::member(params, "timestamp")));
  // The strong reference is dropped before the wait for the log's lock. Otherwise the suspended
  // task could keep the core page alive after its last user let go of it; the message itself holds
  // only a weak pointer.
  page.reset();
  {
    auto list = co_await state->logs.console->write();
    list->push_back(message);
  }
  state->page.cells.event_context.emit(PageEvent{PageEvent::Kind::Console, std::move(message)});
}

// ---- The loop --------------------------------------------------------------------------

rt::Task<void> add_data_collector(BidiPage page) {
  Json params = {{"dataTypes", Json::array({"request", "response"})},
                 {"maxEncodedDataSize", kCollectedBytes},
                 {"contexts", Json::array({*page.context_id})}};
  auto added = co_await page.send_command("network.addDataCollector", std::move(params));
  // Without a collector the page still works: data_collector stays empty, and bidi_network_data
  // then asks without naming one.
  if (!added) co_return;
  if (auto id = json::as_str(json::member(*added, "collector"))) {
    std::lock_guard lk(page.data_collector->mutex);
    page.data_collector->text = std::string(*id);
  }
}

// Which events settle whether a navigation sends a request. Several of them can come for the same
// navigation; the first is enough and later ones set the same flag again. An end does not hide a
// request already recorded, because wait_request looks for the request first.
bool ends_navigation(std::string_view method) {
  return method == "browsingContext.load" || method == "browsingContext.domContentLoaded" ||
         method == "browsingContext.navigationCommitted" || method == "browsingContext.navigationFailed" ||
         method == "browsingContext.navigationAborted" || method == "browsingContext.fragmentNavigated";
}

// Handles one event at a time, in the order received, and awaits each handler, so that a request
// is recorded before its response and the task state needs little locking. Work that could wait on
// the page's later events must be spawned, as waiting for it here would stall the loop for good.
rt::Task<void> event_task(BidiEventReceiver events, std::shared_ptr<TaskState> state) {
  co_await add_data_collector(state->page);
  const std::string& own = *state->page.context_id;
  for (;;) {
    auto event = co_await next_bidi_event(events);
    if (!event) {
      // The connection ended: the browser went, and the page with it. Firefox
      // says nothing of its pages then, so the page ends here, which ends
      // every wait on its events.
      if (state->page.session->transport.is_closed()) {
        state->page.gone->set();
        // The exchange lets Close be emitted once only, whether the page is closed here, by its
        // context being destroyed, or elsewhere through the same flag. `gone` is set first, so
        // waits on the page's requests are released by the time the event arrives.
        if (!state->page.cells.closed->exchange(true))
          state->page.cells.event_context.emit(PageEvent{PageEvent::Kind::Close, std::monostate{}});
      }
      co_return;
    }
    const std::string& method = event->method;
    const Json& params = *event->params;
    if (method == "log.entryAdded") {
      co_await log_entry(state, params);
      continue;
    }
    const std::string context = json::string_or(json::member(params, "context"));
    // Has to come before the check against the followed contexts: a new frame's id is not in the
    // set yet, and context_created looks at its parent instead.
    if (method == "browsingContext.contextCreated") {
      context_created(*state, params);
      continue;
    }
    if (method.starts_with("network.")) {
      // Network events may come without a context, and those are let through. A response or error
      // event among them is still dropped by its handler when its request id is unknown.
      if (!context.empty() && !state->contexts.contains(context)) continue;
      if (method == "network.beforeRequestSent")
        co_await before_request_sent(state, params);
      else if (method == "network.responseStarted")
        co_await response_started(state, params);
      else if (method == "network.responseCompleted")
        co_await response_completed(state, params);
      else if (method == "network.fetchError")
        co_await fetch_error(state, params);
      continue;
    }
    if (!state->contexts.contains(context)) continue;
    if (BidiPromptEvents::handles(method)) {
      co_await state->prompts->handle(method, params, context);
      continue;
    }
    if (method == "browsingContext.contextDestroyed") {
      // A frame that goes takes only its subtree with it and the loop continues, whereas the loss
      // of the page's own context closes the page and ends the task.
      if (context != own) {
        child_context_destroyed(*state, context);
        continue;
      }
      state->page.gone->set();
      if (!state->page.cells.closed->exchange(true))
        state->page.cells.event_context.emit(PageEvent{PageEvent::Kind::Close, std::monostate{}});
      co_return;
    }
    if (method == "browsingContext.navigationStarted" || method == "browsingContext.fragmentNavigated" ||
        method == "browsingContext.domContentLoaded" || method == "browsingContext.load") {
      // A new document has no engine yet.
      state->page.injected_contexts->erase(context);
    }
    // The main frame's document events, and the address a frame committed to.
    if (context == own && method == "browsingContext.domContentLoaded")
      state->page.cells.event_context.emit(PageEvent{PageEvent::Kind::DomContentLoaded, std::monostate{}});
    if (context == own && method == "browsingContext.load")
      state->page.cells.event_context.emit(PageEvent{PageEvent::Kind::Load, std::monostate{}});
    // The main frame has no entry in `parents`, so its event carries no parent. The name is left
    // empty here; for child frames resolve_child_frame reports it.
    if (method == "browsingContext.navigationCommitted" || method == "browsingContext.fragmentNavigated") {
      std::optional<std::string> parent;
      if (auto it = state->parents.find(context); it != state->parents.end()) parent = it->second;
      if (context == own || parent) {
        state->page.cells.event_context.emit(
            PageEvent{PageEvent::Kind::FrameNavigated,
                      FrameInfo{context, parent, std::string(), json::string_or(json::member(params, "url"))}});
      }
    }
    if (ends_navigation(method)) {
      if (auto navigation = json::as_str(json::member(params, "navigation")))
        state->page.navigations->ended(std::string(*navigation));
    }
  }
}

}  // namespace
}  // namespace bidi_events

HeaderMap bidi_header_map(const Json& headers) {
  HeaderMap out;
  if (!headers.is_array()) return out;
  for (const auto& entry : headers) {
    auto name = json::as_str(json::member(entry, "name"));
    if (!name) continue;
    // An entry whose value is not text is kept under its name with an empty string, so the header
    // is still seen to be present.
    out[std::string(*name)] = std::string(json::as_str(json::member(entry, {"value", "value"})).value_or(""));
  }
  return out;
}

HeaderList bidi_header_pairs(const Json& headers) {
  HeaderList out;
  if (!headers.is_array()) return out;
  for (const auto& entry : headers) {
    auto name = json::as_str(json::member(entry, "name"));
    if (!name) continue;
    // No header value holds a line feed of its own.
    append_header_lines(out, std::string(*name), json::as_str(json::member(entry, {"value", "value"})).value_or(""));
  }
  return out;
}

// The destination is tested first because it says what the data is for. Requests made by fetch and
// XMLHttpRequest have an empty destination, so the initiator is needed to tell those two apart.
// For example, destination "" with initiator "fetch" gives "Fetch".
std::string bidi_resource_type(const Json& request) {
  const std::string destination = json::string_or(json::member(request, "destination"));
  if (destination == "document" || destination == "iframe" || destination == "frame") return "Document";
  if (destination == "script" || destination == "worker" || destination == "sharedworker") return "Script";
  if (destination == "style") return "Stylesheet";
  if (destination == "image") return "Image";
  if (destination == "font") return "Font";
  if (destination == "audio" || destination == "video" || destination == "track") return "Media";
  const std::string initiator = json::string_or(json::member(request, "initiatorType"));
  if (initiator == "xmlhttprequest") return "XHR";
  if (initiator == "fetch") return "Fetch";
  return "Other";
}

rt::Task<Result<Bytes>> bidi_network_data(BidiPage page, std::string request_id, std::string data_type) {
  Json params = {{"request", std::move(request_id)}, {"dataType", std::move(data_type)}};
  {
    // The lock lasts only for copying the id and is released before the command is awaited; a
    // std::mutex must not be held across a suspension, where the coroutine may resume on another
    // thread.
    std::lock_guard lk(page.data_collector->mutex);
    if (page.data_collector->text) params["collector"] = *page.data_collector->text;
  }
  auto reply = co_await page.send_command("network.getData", std::move(params));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  const Json& bytes = json::member(*reply, "bytes");
  const std::string value = json::string_or(json::member(bytes, "value"));
  // "string" carries the bytes as UTF-8 text; anything else is base64.
  if (json::as_str(json::member(bytes, "type")) == std::optional<std::string_view>("string"))
    co_return Bytes(value.begin(), value.end());
  auto decoded = text::base64_decode(value);
  if (!decoded) {
    // Firefox sends a body that is valid UTF-8 and holds characters past
    // U+00FF as its text, though it says base64: those are the body's bytes.
    const bool text = std::any_of(value.begin(), value.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    if (text) co_return Bytes(value.begin(), value.end());
    co_return std::unexpected(CoreError::backend(fmt::format("base64 decode: {}", decoded.error().text())));
  }
  co_return std::move(*decoded);
}

BidiNavigations::Command::Command(std::shared_ptr<BidiNavigations> owner, std::uint64_t start)
    : owner_(std::move(owner)), start_(start) {}

// Moving the pointer leaves the source with a null owner, so its destructor does nothing and the
// command is ended once, by the object that received it.
BidiNavigations::Command::Command(Command&& other) noexcept
    : owner_(std::move(other.owner_)), start_(other.start_) {}

BidiNavigations::Command::~Command() {
  if (owner_) owner_->end_command(start_);
}

BidiNavigations::Command BidiNavigations::begin(const std::shared_ptr<BidiNavigations>& navigations) {
  std::uint64_t start = 0;
  {
    std::lock_guard lk(navigations->mutex_);
    // The next free number marks the start: with next_seq_ at 5, records 0 to 4 are older than the
    // command and one made from now on gets 5 or more. Reading the number and registering the
    // command under one lock leaves no gap in which a new record could be pruned.
    start = navigations->next_seq_;
    navigations->commands_.insert(start);
  }
  return Command(navigations, start);
}

void BidiNavigations::end_command(std::uint64_t start) {
  std::lock_guard lk(mutex_);
  // Erases by iterator to remove a single entry. Commands begun with no record made between them
  // share the same start, and erasing by value would end them together.
  if (auto it = commands_.find(start); it != commands_.end()) commands_.erase(it);
  prune_locked(rt::Clock::now());
}

// Finds or makes the record; the lock must be held. Number and time are set only on creation, so a
// later report of the same navigation keeps its age. The reference is good only until the next
// prune, which may erase the record.
BidiNavigations::Record& BidiNavigations::record_locked(const std::string& navigation, rt::Clock::time_point now) {
  auto [it, made] = records_.try_emplace(navigation);
  if (made) {
    it->second.seq = next_seq_++;
    it->second.at = now;
  }
  return it->second;
}

void BidiNavigations::prune_locked(rt::Clock::time_point now) {
  // Nobody can ask for a navigation that began before every command under way.
  const std::uint64_t oldest_asker = commands_.empty() ? next_seq_ : *commands_.begin();
  std::erase_if(records_, [&](const auto& entry) {
    const Record& r = entry.second;
    // Age counts from when the record was made, not from when it ended. An unfinished navigation
    // is not dropped for its age, since its command may still be waiting for it.
    return r.seq < oldest_asker || (r.ended && now - r.at > kMaxAge);
  });
  // Each pass erases exactly one record, so the loop ends. An unfinished record is given up only
  // if there is no finished one left. The linear search is needed because the hash map has no
  // order by age.
  while (records_.size() > kKept) {
    // The oldest finished record, else the oldest.
    auto victim = records_.end();
    auto oldest = records_.end();
    for (auto it = records_.begin(); it != records_.end(); ++it) {
      if (oldest == records_.end() || it->second.seq < oldest->second.seq) oldest = it;
      if (it->second.ended && (victim == records_.end() || it->second.seq < victim->second.seq)) victim = it;
    }
    records_.erase(victim != records_.end() ? victim : oldest);
  }
}

void BidiNavigations::request(const std::string& navigation, std::shared_ptr<Request> request,
                              rt::Clock::time_point now) {
  {
    std::lock_guard lk(mutex_);
    record_locked(navigation, now).request = std::move(request);
    prune_locked(now);
  }
  // Waiters are woken after the lock is released, as the first thing they do is take it to look at
  // the records again.
  changed_.notify_waiters();
}

void BidiNavigations::ended(const std::string& navigation, rt::Clock::time_point now) {
  {
    std::lock_guard lk(mutex_);
    record_locked(navigation, now).ended = true;
    prune_locked(now);
  }
  changed_.notify_waiters();
}

std::size_t BidiNavigations::size() {
  std::lock_guard lk(mutex_);
  return records_.size();
}

rt::Task<std::shared_ptr<Request>> BidiNavigations::wait_request(std::string navigation,
                                                                 rt::Clock::time_point deadline) {
  for (;;) {
    // The order matters: the wait is prepared before the records are read, so a change made
    // between the look-up and the wait still wakes this task. A wake-up may concern another
    // navigation, hence the loop; the deadline is a fixed point in time, so repeated wake-ups do
    // not extend it.
    auto notified = changed_.notified();
    {
      std::lock_guard lk(mutex_);
      if (auto it = records_.find(navigation); it != records_.end()) {
        if (it->second.request) co_return it->second.request;
        if (it->second.ended) co_return nullptr;
      }
    }
    auto woken = co_await rt::with_deadline(deadline, notified.wait());
    if (!woken) co_return nullptr;
  }
}

void spawn_bidi_page_events(const BidiPage& page, const ContextLogs& logs, const PageEventLists& lists) {
  if (page.tasks->running()) return;
  auto state = std::make_shared<bidi_events::TaskState>();
  state->page = page;
  // Cleared before the prompt handler is built, so the copy of the page it receives has no task
  // handle either. A handle held from within the task would keep BidiPageTasks alive, and its
  // destructor, which ends the task, would not run when the page's last user goes.
  state->page.tasks = nullptr;
  state->logs = logs;
  state->prompts = std::make_unique<BidiPromptEvents>(state->page, lists, logs.dialogs);
  // The page's own context is the root from which frames are accepted, so it must be in the set
  // before the task handles its first event.
  state->contexts.insert(*page.context_id);
  // The subscription is made here, while the arguments are evaluated, and not when the task first
  // runs, so it is in place before this function returns.
  page.tasks->start(rt::spawn(bidi_events::event_task(page.session->transport.subscribe(), std::move(state))));
}

}  // namespace kestrune
