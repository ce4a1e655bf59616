/*
 * Pauses a page's requests through the Fetch domain and answers them from its routes and HTTP
 * credentials. Turning it on subscribes to the events, enables the domain and starts two detached
 * tasks: one moves the session's Fetch events into an unbounded queue, the other takes them from
 * it in order. A paused request goes to the matching route's handler, whose decision is awaited in
 * a further task, or continues unchanged when no route matches. The tasks share the route table,
 * the credentials and the page-gone signal with the page, so later changes to them reach the
 * running tasks.
 */
#include "backend/cdp/interception.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "backend/cdp/page_events.hpp"
#include "backend/cdp/router.hpp"
#include "network/http_client.hpp"
#include "network/page_gone.hpp"
#include "runtime/mpsc.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace kestrune {
namespace {

// The pattern pauses every request before it is sent, so each one needs an answer, also those no
// route wants. Authentication challenges arrive as events only when handle_auth is true.
Json fetch_enable_params(bool handle_auth) {
  return Json{{"handleAuthRequests", handle_auth},
              {"patterns", Json::array({Json{{"requestStage", "Request"}, {"urlPattern", "*"}}})}};
}

// The Fetch domain takes headers as an array of name and value objects, not as one object keyed by
// name.
Json header_list(const HeaderList& headers) {
  Json out = Json::array();
  for (const auto& [name, value] : headers) out.push_back(Json{{"name", name}, {"value", value}});
  return out;
}

// Folds A to Z only and compares other bytes as they are, so the result does not depend on the
// locale.
bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// Holds the connection weakly: the task never keeps a closed browser's
// connection alive.
struct InterceptionTask {
  WeakCdpTransport transport;
  std::optional<std::string> session_id;
  // Shared with the page, so a route added after the task started is found for the next request.
  std::shared_ptr<RouteTable> routes;
  std::shared_ptr<CredentialsCell> credentials;
  std::shared_ptr<PageGone> gone;
};

// Locks the weak transport just for this command and keeps it alive until the reply; once the
// connection is gone the result is target_closed. The caller's task data must outlive the await,
// since it is taken by reference.
rt::Task<Result<Json>> answer(const InterceptionTask& t, std::string method, Json params) {
  auto transport = t.transport.lock();
  if (!transport) co_return std::unexpected(CoreError::target_closed());
  co_return co_await transport->send_command(std::move(method), std::move(params), t.session_id);
}

// Answers a paused request with a route's decision. A decision the browser
// refuses (a status or header it cannot send) would leave the request paused
// for ever: the request fails instead.
rt::Task<void> answer_route(InterceptionTask t, std::string request_id, RouteAction action) {
  auto reply = route_answer(request_id, action);
  // Remembered before the reply is moved from, so that a refused failRequest is not followed by a
  // second one.
  const bool failing = reply.method == "Fetch.failRequest";
  auto sent = co_await answer(t, std::move(reply.method), std::move(reply.params));
  // Nothing more to do when the answer was accepted, was itself a failure, or has no browser left
  // to receive it.
  if (sent || failing || sent.error().is_target_closed()) co_return;
  std::string method = "Fetch.failRequest";
  Json params = {{"errorReason", "Failed"}, {"requestId", std::move(request_id)}};
  auto failed = co_await answer(t, std::move(method), std::move(params));
  (void)failed;
}

// Waits for one route's decision and answers it; a page that goes first ends
// the wait with nothing sent.
rt::Task<void> await_decision(InterceptionTask t, std::string request_id, rt::oneshot::Receiver<RouteAction> decision) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Both waits are started by the || below; the first to finish wins and the other is cancelled.
  auto decided = decision.recv();
  auto gone = t.gone->wait();
  auto first = co_await (std::move(decided) || std::move(gone));
  if (first.index() == 1) co_return;
  auto& action = std::get<0>(first);
  // A receiver that ends without a decision lets the request go on unchanged, as an empty Continue
  // carries just the request id.
  RouteAction chosen = action ? std::move(*action) : RouteAction{RouteAction::Continue{}};
  co_await answer_route(std::move(t), std::move(request_id), std::move(chosen));
}

// Runs inside the queue loop, so the next event waits until this returns. It therefore waits for
// the body, the route table and a plain continue, but not for a route's decision.
rt::Task<void> handle_paused(const InterceptionTask& t, const Json& params) {
  const Json& request = json::member(params, "request");
  Route::Request req;
  req.request_id = json::string_or(json::member(params, "requestId"));
  req.resource_type = json::string_or(json::member(params, "resourceType"));
  req.url = json::string_or(json::member(request, "url"));
  req.method = std::string(json::as_str(json::member(request, "method")).value_or("GET"));
  if (const Json* headers = json::find(request, "headers"); headers && headers->is_object()) {
    for (const auto& [name, value] : headers->items()) {
      // Header values that are not strings are kept under their name as empty text.
      req.headers[name] = value.is_string() ? value.get<std::string>() : std::string();
    }
  }
  bool body_left_out = false;
  // The body may be missing from the event because the browser left it out; the flag then asks for
  // it to be fetched separately.
  if (auto body = cdp_post_body(request, body_left_out)) req.post_data = std::string(body->begin(), body->end());
  if (body_left_out) {
    // The paused request's network id names it to the Network domain.
    auto network_id = json::string_or(json::member(params, "networkId"));
    // Starts as an error, so a closed connection takes the same path as a failed fetch: the
    // event's postData text is used if there is one, otherwise post_data keeps its initial value.
    Result<Bytes> fetched = std::unexpected(CoreError::target_closed());
    if (auto transport = t.transport.lock()) {
      auto reading = cdp_request_post_data(std::move(network_id), *transport, t.session_id);
      fetched = co_await std::move(reading);
    }
    if (fetched) req.post_data = std::string(fetched->begin(), fetched->end());
    else if (auto post = json::as_str(json::member(request, "postData"))) req.post_data = std::string(*post);
  }

  std::shared_ptr<const RouteHandler> handler;
  {
    // The table is held for the lookup only. The shared pointer keeps the handler alive
    // afterwards, and a handler that adds a route does not meet a table still held here.
    auto table = co_await t.routes->write();
    handler = find_route(*table, req.url);
  }
  // Copied now because req is moved into the route below, while the answer still needs the id.
  std::string request_id = req.request_id;
  if (!handler) {
    std::string method = "Fetch.continueRequest";
    Json params = {{"requestId", request_id}};
    auto r = co_await answer(t, std::move(method), std::move(params));
    (void)r;
    co_return;
  }
  // Routes are picked and handlers called in arrival order; each decision is
  // awaited on its own, so a slow or undecided route holds only its request.
  auto created = Route::create(std::move(req));
  // The receiving end is taken before the handler runs, so a handler may decide at once, or keep
  // the route and decide later.
  auto decision = std::move(created.second);
  (*handler)(std::move(created.first));
  rt::spawn(await_decision(t, std::move(request_id), std::move(decision))).detach();
}

// Answers a challenge from the page's current credentials. The answered set belongs to the queue
// loop and lasts as long as it does, which is how a second challenge for the same request is
// recognised.
rt::Task<void> handle_auth(const InterceptionTask& t, const Json& params,
                           std::unordered_set<std::string>& answered) {
  std::string request_id = json::string_or(json::member(params, "requestId"));
  std::string url = json::string_or(json::member(params, {"request", "url"}));
  auto cell = co_await t.credentials->read();
  bool again = answered.contains(request_id);
  Json response = auth_challenge_response(*cell, url, again);
  // Only requests that were given credentials are remembered. One answered with Default is judged
  // afresh if it is challenged again.
  if (response.value("response", "") == "ProvideCredentials") answered.insert(request_id);
  Json p = {{"authChallengeResponse", std::move(response)}, {"requestId", request_id}};
  std::string method = "Fetch.continueWithAuth";
  auto r = co_await answer(t, std::move(method), std::move(p));
  (void)r;
}

// Reads the Fetch events of the connection as they come and queues the page's
// own, so bursts are never lost while an answer is awaited.
rt::Task<void> pump_fetch_events(CdpEventReceiver events, std::optional<std::string> session_id,
                                 rt::mpsc::UnboundedSender<CdpEvent> queue) {
  for (;;) {
    auto ev = co_await next_session_event(events, session_id);
    if (!ev) co_return;
    // A failed send means the queue's reader is gone, so reading on would serve nobody.
    if (!queue.send(std::move(*ev))) co_return;
  }
}

rt::Task<void> interception_task(InterceptionTask t, rt::mpsc::Receiver<CdpEvent> queue) {
  std::unordered_set<std::string> answered;
  for (;;) {
    auto ev = co_await queue.recv();
    // The queue ends when the pump has returned and dropped its sender, which ends this task too.
    if (!ev) co_return;
    // Refers into the event held by ev, which stays in this frame until the awaited handler below
    // has returned.
    const Json& message = **ev;
    auto method = json::as_str(json::member(message, "method"));
    const Json* params = json::find(message, "params");
    if (!method || !params) continue;
    if (*method == "Fetch.requestPaused") {
      co_await handle_paused(t, *params);
    } else if (*method == "Fetch.authRequired") {
      co_await handle_auth(t, *params, answered);
    }
  }
}

rt::Task<Result<void>> send_enable(const CdpPage& page, bool handle_auth) {
  auto r = co_await page.send("Fetch.enable", fetch_enable_params(handle_auth));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return Result<void>{};
}

}  // namespace

std::optional<std::string> url_origin(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  auto authority_start = scheme_end + 3;
  auto authority_end = url.find_first_of("/?#", authority_start);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  if (authority_end == authority_start) return std::nullopt;
  return std::string(url.substr(0, authority_end));
}

// "TimedOut" is lowered to "timedout" and gives "TimedOut"; an unknown code gives "Failed". The
// returned view points at a literal, so it stays valid after the call.
std::string_view abort_error_reason(std::string_view error_code) {
  static constexpr std::pair<std::string_view, std::string_view> kReasons[] = {
      {"aborted", "Aborted"},
      {"timedout", "TimedOut"},
      {"accessdenied", "AccessDenied"},
      {"blockedbyclient", "BlockedByClient"},
      {"connectionreset", "ConnectionReset"},
      {"connectionfailed", "ConnectionFailed"},
      {"connectionrefused", "ConnectionRefused"},
      {"namenotresolved", "NameNotResolved"},
      {"addressunreachable", "AddressUnreachable"},
      {"internetdisconnected", "InternetDisconnected"},
  };
  std::string lower(error_code);
  for (auto& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& [code, reason] : kReasons) {
    if (lower == code) return reason;
  }
  return "Failed";
}

// Each kind of decision maps to one Fetch command, and all of them carry the request id. An action
// that is neither Continue nor Fulfill is taken to be Abort, so a new kind needs its own branch
// before that last step.
FetchAnswer route_answer(const std::string& request_id, const RouteAction& action) {
  Json p = {{"requestId", request_id}};
  if (const auto* c = std::get_if<RouteAction::Continue>(&action.value)) {
    // Only the fields the route set are sent; the browser keeps the request's own value for those
    // left out.
    if (c->url) p["url"] = *c->url;
    if (c->method) p["method"] = *c->method;
    if (c->headers) p["headers"] = header_list(*c->headers);
    // Bodies travel in JSON, so the protocol expects their bytes as base64, here and for a
    // fulfilled response.
    if (c->post_data) p["postData"] = text::base64_encode(std::span<const std::uint8_t>(*c->post_data));
    return {"Fetch.continueRequest", std::move(p)};
  }
  const auto* f = std::get_if<RouteAction::Fulfill>(&action.value);
  // A status outside the three-digit range is no HTTP response: the browser
  // would hand the page a response with that status, so the request fails.
  if (f && (f->status < 100 || f->status > 999)) {
    p["errorReason"] = "Failed";
    return {"Fetch.failRequest", std::move(p)};
  }
  if (f) {
    Json headers = header_list(f->headers);
    bool has_type = std::any_of(f->headers.begin(), f->headers.end(),
                                [](const auto& h) { return h.first == "content-type"; });
    // The separate content type is a fallback: a content-type in the route's own headers wins, so
    // the response does not get two.
    if (f->content_type && !has_type) headers.push_back(Json{{"name", "content-type"}, {"value", *f->content_type}});
    p["responseCode"] = f->status;
    p["responsePhrase"] = std::string(http::route_reason_phrase(f->status));
    p["responseHeaders"] = std::move(headers);
    p["body"] = text::base64_encode(std::span<const std::uint8_t>(f->body));
    return {"Fetch.fulfillRequest", std::move(p)};
  }
  const auto& a = std::get<RouteAction::Abort>(action.value);
  p["errorReason"] = std::string(abort_error_reason(a.error_code));
  return {"Fetch.failRequest", std::move(p)};
}

Json auth_challenge_response(const std::optional<HttpCredentials>& credentials, std::string_view url,
                             bool already_answered) {
  if (!credentials || already_answered) return Json{{"response", "CancelAuth"}};
  bool provide = true;
  if (credentials->origin) {
    auto origin = url_origin(url);
    provide = origin && ascii_iequal(*origin, *credentials->origin);
  }
  if (!provide) return Json{{"response", "Default"}};
  return Json{{"password", credentials->password},
              {"response", "ProvideCredentials"},
              {"username", credentials->username}};
}

rt::Task<Result<void>> enable_interception(const CdpPage& page) {
  bool has_credentials = false;
  {
    auto cell = co_await page.http_credentials->read();
    has_credentials = cell->has_value();
  }
  // The exchange sets the flag and reads its old value in one step, so of two callers at once just
  // one goes on to the first-time setup.
  if (page.interception_enabled->exchange(true)) {
    if (!has_credentials) co_return Result<void>{};
    // The domain is turned off first so that the enable after it applies the auth setting; the
    // outcome of the disable does not matter.
    auto off = co_await page.send("Fetch.disable", Json::object());
    (void)off;
    co_return co_await send_enable(page, true);
  }
  // Subscribed before the domain is on, so no paused request goes unseen.
  std::optional<CdpEventReceiver> events;
  if (!page.interception_task_started->load()) events = page.transport.router()->subscribe_domain("Fetch");
  auto enabled = co_await send_enable(page, has_credentials);
  if (!enabled) {
    // Cleared again so that a later call retries the setup instead of taking interception as on.
    page.interception_enabled->store(false);
    co_return enabled;
  }
  // Whoever flips this flag starts the tasks, so a page has one pump and one queue loop, however
  // often interception is enabled.
  if (events && !page.interception_task_started->exchange(true)) {
    auto [tx, rx] = rt::mpsc::unbounded_channel<CdpEvent>();
    rt::spawn(pump_fetch_events(std::move(*events), *page.session_id, std::move(tx))).detach();
    // Gets a weak transport and copies of the page's shared pointers, as the detached task may
    // outlive the caller's page reference.
    InterceptionTask task{page.transport.weak(), *page.session_id, page.routes, page.http_credentials, page.gone};
    rt::spawn(interception_task(std::move(task), std::move(rx))).detach();
  }
  co_return Result<void>{};
}

// The route is stored before interception is enabled, so the first paused request can already find
// it. It stays in the table even if enabling fails.
rt::Task<Result<void>> add_route(const CdpPage& page, RouteEntry entry) {
  {
    auto table = co_await page.routes->write();
    table->push_back(std::move(entry));
  }
  co_return co_await enable_interception(page);
}

}  // namespace kestrune
