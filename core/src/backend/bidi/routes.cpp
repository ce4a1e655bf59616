// Request routing of a Firefox page. The page's intercept blocks the requests
// of its browsing context and of its frames; the route task answers each one
// with the first matching route's decision, or lets it go on. A continue to
// another URL is carried out by the HTTP client, whose response answers the
// blocked request.
#include "backend/bidi/routes.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "backend/bidi/page.hpp"
#include "network/http_client.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace kestrune {

namespace {

Json base64_body(std::span<const std::uint8_t> bytes) {
  return Json{{"type", "base64"}, {"value", text::base64_encode(bytes)}};
}

// What a blocked request's event tells of it.
struct BlockedRequest {
  std::string id;
  std::string url;
  std::string method;
  HeaderMap headers;
  // In the order sent.
  HeaderList header_list;
  std::string resource_type;
  bool has_body = false;
};

BlockedRequest blocked_request(const Json& params) {
  const Json& request = json::member(params, "request");
  return BlockedRequest{
      .id = std::string(json::as_str(json::member(request, "request")).value_or("")),
      .url = std::string(json::as_str(json::member(request, "url")).value_or("")),
      .method = std::string(json::as_str(json::member(request, "method")).value_or("GET")),
      .headers = bidi_header_map(json::member(request, "headers")),
      .header_list = bidi_header_pairs(json::member(request, "headers")),
      .resource_type = bidi_resource_type(request),
      .has_body = json::as_f64(json::member(request, "bodySize")).value_or(0) > 0,
  };
}

// The headers the browser's network layer writes itself. Firefox sends a
// continued request with exactly the headers it is given, so an override list
// keeps these of the request's own unless it names them: without Host the
// server cannot answer at all.
bool browser_managed(std::string_view name) {
  for (std::string_view managed : {"host", "connection", "content-length", "cookie", "user-agent", "referer",
                                   "accept-encoding", "accept-language", "sec-fetch-dest", "sec-fetch-mode",
                                   "sec-fetch-site", "sec-fetch-user"})
    if (text::ascii_iequal(name, managed)) return true;
  return false;
}

HeaderList continued_headers(const HeaderList& own, const HeaderList& overrides) {
  HeaderList out = overrides;
  for (const auto& [name, value] : own) {
    if (!browser_managed(name)) continue;
    const bool named = std::any_of(overrides.begin(), overrides.end(),
                                   [&](const auto& o) { return text::ascii_iequal(o.first, name); });
    if (!named) out.emplace_back(name, value);
  }
  return out;
}

// The request's own headers that no override names, then the overrides.
HeaderList merged_headers(const HeaderMap& own, const std::optional<HeaderList>& overrides) {
  HeaderList out;
  for (const auto& [name, value] : own) {
    bool replaced = overrides && std::any_of(overrides->begin(), overrides->end(),
                                             [&](const auto& o) { return text::ascii_iequal(o.first, name); });
    if (!replaced) out.emplace_back(name, value);
  }
  if (overrides) out.insert(out.end(), overrides->begin(), overrides->end());
  return out;
}

// ---- The fetch of a URL override ---------------------------------------------------------

bool has_control_character(std::string_view value) {
  return std::any_of(value.begin(), value.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return (b < 32 && b != '\t') || b == 127;
  });
}

bool is_visible_text(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 32 && b < 127);
  });
}

bool is_one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return text::ascii_iequal(name, n); });
}

// The headers the client sends: the connection's own and those it cannot
// write are left out, and a later header replaces an earlier one of its name.
http::HeaderPairs request_headers(const HeaderList& headers) {
  http::HeaderPairs out;
  for (const auto& [name, value] : headers) {
    if (is_one_of(name, {"host", "connection", "content-length", "accept-encoding"})) continue;
    if (!http::is_token(name) || has_control_character(value)) continue;
    std::erase_if(out, [&](const auto& h) { return text::ascii_iequal(h.first, name); });
    out.emplace_back(name, value);
  }
  return out;
}

// The response headers handed to the browser, one entry per value. The body
// goes on as it came (the client asks for no encoding and decodes none), so
// its encoding header still fits it; its length and framing headers do not.
HeaderList response_headers(const http::HeaderPairs& headers) {
  HeaderList out;
  for (const auto& [name, value] : headers) {
    if (is_one_of(name, {"connection", "content-length", "transfer-encoding"})) continue;
    if (!is_visible_text(value)) continue;
    out.emplace_back(name, value);
  }
  return out;
}

// The failure text of a fetch the client could not complete.
std::string fetch_failure(const std::string& url, const CoreError& error) {
  const auto* backend = error.get_if<CoreError::Backend>();
  std::string text = backend ? backend->text : error.text();
  constexpr std::string_view kBody = "read response body: ";
  if (text.starts_with(kBody)) return fmt::format("body read failed: {}", text.substr(kBody.size()));
  if (text.starts_with("request to ") && text.find(" failed: ") != std::string::npos) return text;
  return fmt::format("request to {} failed: {}", http::redact_url(url), text);
}

rt::Task<Result<void>> fetch_for_route(BidiPage page, std::string request_id, std::string url, std::string method,
                                       HeaderList headers, std::optional<Bytes> post_data) {
  std::optional<std::string> failure;
  if (!http::is_token(method)) {
    failure = fmt::format("bad method {}: {}", method, "not a valid HTTP method");
  } else {
    auto client = http::HttpClient::create({});
    http::RequestOptions options;
    options.method = method;
    options.headers = request_headers(headers);
    if (post_data) options.body = std::string(post_data->begin(), post_data->end());
    options.fail_on_status_code = false;
    auto fetched = co_await client.fetch(url, std::move(options));
    if (fetched) {
      const std::int32_t status = fetched->status;
      Json params = {{"request", request_id},
                     {"statusCode", status},
                     {"reasonPhrase", std::string(http::route_reason_phrase(status))},
                     {"headers", bidi_header_list(response_headers(fetched->headers))},
                     {"body", base64_body(fetched->body)}};
      auto sent = co_await page.send_command("network.provideResponse", std::move(params));
      if (sent || page.session->transport.is_closed()) co_return Result<void>{};
      // A response the browser refuses would leave the request blocked.
      Json fail = {{"request", request_id}};
      (void)co_await page.send_command("network.failRequest", std::move(fail));
      co_return Result<void>{};
    }
    failure = fetch_failure(url, fetched.error());
  }
  Json params = {{"request", request_id}};
  (void)co_await page.send_command("network.continueRequest", std::move(params));
  co_return std::unexpected(CoreError::protocol("route url override", std::move(*failure)));
}

// ---- Decisions ---------------------------------------------------------------------------

// Releases the request by the decision. A decision the browser refuses (a
// status or header it cannot send) would leave the request blocked for ever:
// the request fails instead.
rt::Task<void> answer_decision(BidiPage page, BlockedRequest request, RouteAction action) {
  if (auto* c = std::get_if<RouteAction::Continue>(&action.value); c && c->url) {
    HeaderList headers = merged_headers(request.headers, c->headers);
    std::string method = c->method.value_or(request.method);
    auto fetched = co_await page.fulfil_route_via_fetch(request.id, std::move(*c->url), std::move(method),
                                                        std::move(headers), std::move(c->post_data));
    (void)fetched;
    co_return;
  }
  if (auto* c = std::get_if<RouteAction::Continue>(&action.value); c && c->headers)
    c->headers = continued_headers(request.header_list, *c->headers);
  auto answer = bidi_route_answer(request.id, action);
  const bool failing = answer.method == "network.failRequest";
  auto sent = co_await page.send_command(std::move(answer.method), std::move(answer.params));
  if (sent || failing || page.session->transport.is_closed()) co_return;
  Json params = {{"request", request.id}};
  (void)co_await page.send_command("network.failRequest", std::move(params));
}

// Waits for one route's decision and answers it; a route dropped undecided
// lets the request go on, and a page that goes first ends the wait.
rt::Task<void> await_route_decision(BidiPage page, BlockedRequest request, rt::oneshot::Receiver<RouteAction> decision) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto decided = decision.recv();
  auto gone = page.gone->wait();
  auto first = co_await (std::move(decided) || std::move(gone));
  if (first.index() == 1) co_return;
  auto& action = std::get<0>(first);
  RouteAction chosen = action ? std::move(*action) : RouteAction{RouteAction::Continue{}};
  co_await answer_decision(std::move(page), std::move(request), std::move(chosen));
}

rt::Task<void> answer_blocked(BidiPage page, const Json& params) {
  BlockedRequest request = blocked_request(params);
  std::shared_ptr<const RouteHandler> handler;
  {
    auto table = co_await page.routes->write();
    handler = find_route(*table, request.url);
  }
  if (!handler) {
    Json answer = {{"request", request.id}};
    (void)co_await page.send_command("network.continueRequest", std::move(answer));
    co_return;
  }
  Route::Request seen{
      .request_id = request.id, .url = request.url, .method = request.method, .resource_type = request.resource_type};
  seen.headers.insert(request.headers.begin(), request.headers.end());
  if (request.has_body) {
    // A blocked request's body is already in the page's data collector.
    if (auto body = co_await bidi_network_data(page, request.id, "request"))
      seen.post_data = std::string(body->begin(), body->end());
  }
  auto created = Route::create(std::move(seen));
  auto decision = std::move(created.second);
  (*handler)(std::move(created.first));
  // Each decision is awaited in a task of its own: a route that is slow to
  // decide holds only its own request.
  rt::spawn(await_route_decision(std::move(page), std::move(request), std::move(decision))).detach();
}

// Whether the event's `intercepts` names one the page registered.
rt::Task<bool> blocked_for_page(const BidiPage& page, const Json& intercepts) {
  if (!intercepts.is_array()) co_return false;
  auto registered = co_await page.intercepts_registered->read();
  co_return std::any_of(intercepts.begin(), intercepts.end(), [&](const Json& id) {
    auto text = json::as_str(id);
    return text && registered->contains(std::string(*text));
  });
}

rt::Task<void> route_loop(BidiPage page, BidiEventReceiver events) {
  for (;;) {
    auto event = co_await next_blocked_request(events, *page.gone, "network.beforeRequestSent");
    if (!event) co_return;
    const Json& params = *event->params;
    const bool ours = co_await blocked_for_page(page, json::member(params, "intercepts"));
    if (!ours) continue;
    co_await answer_blocked(page, params);
  }
}

rt::Task<Result<void>> add_page_route(BidiPage page, RouteEntry entry) {
  // Subscribed before the intercept is on, so no blocked request goes unseen.
  std::optional<BidiEventReceiver> events;
  if (!page.route_task_started->load()) events = page.session->transport.subscribe();
  bool registered = false;
  {
    auto intercepts = co_await page.intercepts->read();
    registered = !intercepts->empty();
  }
  if (!registered) {
    Json params = {{"phases", Json::array({"beforeRequestSent"})}, {"contexts", Json::array({*page.context_id})}};
    auto added = co_await page.send_command("network.addIntercept", std::move(params));
    if (!added) co_return std::unexpected(std::move(added.error()));
    auto id = json::as_str(json::member(*added, "intercept"));
    if (!id) co_return std::unexpected(CoreError::protocol("network.addIntercept", "missing intercept id"));
    {
      auto known = co_await page.intercepts_registered->write();
      known->insert(std::string(*id));
    }
    auto intercepts = co_await page.intercepts->write();
    intercepts->push_back(std::string(*id));
  }
  if (events && !page.route_task_started->exchange(true)) {
    // The task holds no handle of the page's event task, which ends with the
    // page's last copy.
    BidiPage held = page;
    held.tasks = nullptr;
    rt::spawn(held.route_task(std::move(*events))).detach();
  }
  auto table = co_await page.routes->write();
  table->push_back(std::move(entry));
  co_return Result<void>{};
}

rt::Task<void> remove_page_routes(BidiPage page, RouteRemoval removal) {
  // The table stays locked while the intercepts are removed, so a route added
  // meanwhile registers a new one.
  auto table = co_await page.routes->write();
  remove_routes(*table, removal);
  if (!table->empty()) co_return;
  std::vector<std::string> ids;
  {
    auto intercepts = co_await page.intercepts->write();
    ids.swap(*intercepts);
  }
  for (auto& id : ids) {
    Json params = {{"intercept", std::move(id)}};
    (void)co_await page.send_command("network.removeIntercept", std::move(params));
  }
}

}  // namespace

Json bidi_header_list(const HeaderList& headers) {
  Json out = Json::array();
  for (const auto& [name, value] : headers)
    out.push_back(Json{{"name", name}, {"value", Json{{"type", "string"}, {"value", value}}}});
  return out;
}

rt::Task<std::optional<BidiEvent>> next_blocked_request(BidiEventReceiver& events, PageGone& gone,
                                                        std::string_view method) {
  using namespace boost::asio::experimental::awaitable_operators;
  for (;;) {
    auto next = next_bidi_event(events);
    auto ended = gone.wait();
    auto first = co_await (std::move(next) || std::move(ended));
    if (first.index() == 1) co_return std::nullopt;
    auto& event = std::get<0>(first);
    if (!event) co_return std::nullopt;
    if (event->method != method || !event->params) continue;
    if (json::as_bool(json::member(*event->params, "isBlocked")) != true) continue;
    co_return std::move(*event);
  }
}

BidiRouteAnswer bidi_route_answer(const std::string& request_id, const RouteAction& action) {
  Json params = {{"request", request_id}};
  if (const auto* c = std::get_if<RouteAction::Continue>(&action.value)) {
    if (c->method) params["method"] = *c->method;
    if (c->headers) params["headers"] = bidi_header_list(*c->headers);
    if (c->post_data) params["body"] = base64_body(*c->post_data);
    return {"network.continueRequest", std::move(params)};
  }
  if (const auto* f = std::get_if<RouteAction::Fulfill>(&action.value)) {
    HeaderList headers = f->headers;
    const bool typed =
        std::any_of(headers.begin(), headers.end(), [](const auto& h) { return h.first == "content-type"; });
    if (f->content_type && !typed) headers.emplace_back("content-type", *f->content_type);
    params["statusCode"] = f->status;
    params["reasonPhrase"] = std::string(http::route_reason_phrase(f->status));
    params["headers"] = bidi_header_list(headers);
    params["body"] = base64_body(f->body);
    return {"network.provideResponse", std::move(params)};
  }
  return {"network.failRequest", std::move(params)};
}

rt::Task<Result<void>> BidiPage::add_route(RouteEntry entry) const { return add_page_route(*this, std::move(entry)); }

rt::Task<void> BidiPage::remove_routes(RouteRemoval removal) const {
  return remove_page_routes(*this, std::move(removal));
}

rt::Task<void> BidiPage::route_task(BidiEventReceiver events) const { return route_loop(*this, std::move(events)); }

rt::Task<Result<void>> BidiPage::fulfil_route_via_fetch(std::string request_id, std::string url, std::string method,
                                                        HeaderList headers, std::optional<Bytes> post_data) const {
  return fetch_for_route(*this, std::move(request_id), std::move(url), std::move(method), std::move(headers),
                         std::move(post_data));
}

}  // namespace kestrune
