/*
 * Keeps the live record of each request, response and WebSocket, and lets coroutines wait for what
 * the backend reports later. Setters write the late fields under a read-write lock or through an
 * atomic pointer, then wake waiters; a waiting getter loops, reading the state again after each
 * wake until it has an answer or the page has gone. Header and body getters return a recorded copy
 * first, then fall back on the source callback given at creation, storing what it fetches. The
 * last part keeps a mutex-guarded slot of recent navigation requests, looked up by request id.
 */
#include "network/network.hpp"

#include <algorithm>
#include <map>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include "network/page_gone.hpp"

#include "util/json.hpp"
#include "util/text.hpp"

namespace kestrune {

// The prefix counts only at the very start and in this exact case. "unsupported: pdf" loses its
// first 12 characters, and the remaining " pdf" is trimmed to "pdf".
CoreError error_from_backend_message(std::string_view text) {
  constexpr std::string_view kPrefix = "unsupported:";
  if (text.size() >= kPrefix.size() && text.substr(0, kPrefix.size()) == kPrefix) {
    return CoreError::unsupported(std::string(text::trim(text.substr(kPrefix.size()))));
  }
  return CoreError::backend(std::string(text));
}

HeaderList header_map_to_list(const HeaderMap& headers) {
  HeaderList out;
  out.reserve(headers.size());
  for (const auto& [k, v] : headers) out.emplace_back(k, v);
  return out;
}

// For "a=1\nb=2" the feed is at 3: "a=1" is added, four characters are dropped, and "b=2" goes in
// on the second pass. An empty value still adds one pair, so a header without a value is not lost.
void append_header_lines(HeaderList& out, const std::string& name, std::string_view value) {
  for (;;) {
    auto feed = value.find('\n');
    out.emplace_back(name, std::string(value.substr(0, feed)));
    if (feed == std::string_view::npos) return;
    value.remove_prefix(feed + 1);
  }
}

// ---- Request ------------------------------------------------------------------

Request::Request(RequestInit init) : init_(std::move(init)) {
  // Timing and sizes get a value here so that timing() and sizes() can dereference the pointers
  // without a null check. The failure pointer stays null, which is how failure() tells that
  // nothing failed.
  timing_.store(std::make_shared<const RequestTiming>(init_.timing.value_or(RequestTiming{})));
  sizes_.store(std::make_shared<const RequestSizes>());
}

std::shared_ptr<Request> Request::create(RequestInit init) {
  auto request = std::shared_ptr<Request>(new Request(std::move(init)));
  // The back link needs the finished shared_ptr, so it is made here and not in the constructor. If
  // two requests name the same predecessor, the later one replaces the link.
  if (request->init_.redirected_from) request->init_.redirected_from->redirected_to_.store(request);
  return request;
}

std::optional<std::string> Request::failure() const {
  auto f = failure_.load();
  if (!f) return std::nullopt;
  return *f;
}

// Needs no lock, because the text is published as a whole through the atomic pointer. The store
// must come before the wake-up, or a woken response() could find nothing changed and wait again.
void Request::set_failure(std::string text) {
  failure_.store(std::make_shared<const std::string>(std::move(text)));
  settled_.notify_waiters();
}

rt::Task<void> Request::apply_headers(HeaderList headers) {
  auto guard = co_await locked_.write();
  guard->raw_headers = std::move(headers);
  // Unlocking before the wake-up keeps the woken readers from running straight into a lock that is
  // still held.
  guard.unlock();
  settled_.notify_waiters();
}

rt::Task<void> Request::set_response(std::shared_ptr<Response> response) {
  auto guard = co_await locked_.write();
  guard->response = std::move(response);
  guard.unlock();
  settled_.notify_waiters();
}

namespace {

// Waits for `notified`, or for the page to go when there is one.
rt::Task<void> notified_or_gone(rt::Notified& notified, const std::shared_ptr<PageGone>& gone) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Returning does not say which of the two happened, so callers read their state again. The
  // caller owns `notified` and must keep it alive until this wait is over.
  if (!gone) {
    co_await notified.wait();
    co_return;
  }
  auto woken = notified.wait();
  auto ended = gone->wait();
  co_await (std::move(woken) || std::move(ended));
}

}  // namespace

rt::Task<std::shared_ptr<Response>> Request::response() {
  for (;;) {
    // Taken before the state is read: a response or failure that arrives between the read and the
    // wait is then still noticed. The guard below ends with its block, since set_response() could
    // not get the write lock if it were held while waiting.
    auto notified = settled_.notified();
    {
      auto guard = co_await locked_.read();
      // The response is tested before the failure, and both before the page's end, so a request
      // that got its response and then failed, or whose page has since closed, still returns that
      // response.
      if (guard->response) co_return guard->response;
      if (failure_.load()) co_return nullptr;
    }
    if (init_.page_gone && init_.page_gone->is_set()) co_return nullptr;
    co_await notified_or_gone(notified, init_.page_gone);
  }
}

// Null means either that no response is attached or that the lock could not be had at once, so it
// does not prove that there is none.
std::shared_ptr<Response> Request::current_response() const {
  auto guard = locked_.try_read();
  if (!guard) return nullptr;
  return (*guard)->response;
}

// Makes do with what is recorded and never calls the header source, unlike all_headers(); the
// fallback is the map given at creation.
rt::Task<HeaderList> Request::raw_headers() const {
  auto guard = co_await locked_.read();
  if (guard->raw_headers) co_return *guard->raw_headers;
  co_return header_map_to_list(init_.headers);
}

rt::Task<Result<HeaderList>> Request::all_headers() {
  {
    auto guard = co_await locked_.read();
    if (guard->raw_headers) co_return *guard->raw_headers;
  }
  // The source is fixed at creation, so no lock is needed to copy it out.
  auto source = init_.header_source;
  if (!source) co_return header_map_to_list(init_.headers);
  // No guard is held across the fetch, so other readers and writers go on meanwhile. Two callers
  // arriving together may both fetch.
  auto fetched = co_await source();
  if (!fetched) co_return std::unexpected(fetched.error());
  auto guard = co_await locked_.write();
  // A list recorded by someone else during the fetch is kept, while this caller still gets the
  // list it fetched. A failed fetch stores nothing, so the next call tries again.
  if (!guard->raw_headers) guard->raw_headers = *fetched;
  co_return std::move(*fetched);
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns "a%20b+c" into "a b c". A percent sign without two hex digits after it is copied as it
// stands.
std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      // For "%41" this gives 4 * 16 + 1 = 65, the letter A. The extra step of 2 passes the digits,
      // and the loop's own increment passes the percent sign.
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  // UTF-8 is checked only on the whole result, because a character such as "%C3%A9" arrives as
  // separate escaped bytes that are not valid one by one.
  return text::lossy_utf8(out);
}

std::string lowercase_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A form body, whatever the letter case of the header's name and media type
// (browsers report "Content-Type").
bool is_form(const HeaderMap& headers) {
  // The map's lookup is case-sensitive, so the names are compared one by one. The value is
  // searched rather than compared, which lets parameters such as "; charset=utf-8" follow the
  // media type.
  for (const auto& [name, value] : headers) {
    if (lowercase_ascii(name) == "content-type" &&
        lowercase_ascii(value).find("application/x-www-form-urlencoded") != std::string::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace

// No body, or a body that is not UTF-8, gives a JSON null and not an error; only text that fails
// to parse as JSON is an error. A form body becomes an object whose values are all strings.
Result<nlohmann::json> Request::post_data_json() const {
  if (!init_.post_data) return nlohmann::json(nullptr);
  std::string_view body(reinterpret_cast<const char*>(init_.post_data->data()), init_.post_data->size());
  if (!text::is_utf8(body)) return nlohmann::json(nullptr);
  if (is_form(init_.headers)) {
    std::map<std::string, std::string> fields;
    std::size_t start = 0;
    for (;;) {
      // For "a=1&b&a=3" the pieces are "a=1", "b" and "a=3". A piece without "=" is a name with an
      // empty value, and a repeated name keeps its last value, so the result is {"a":"3","b":""}.
      auto amp = body.find('&', start);
      auto piece = body.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
      auto eq = piece.find('=');
      std::string name = form_decode(piece.substr(0, eq));
      std::string value = eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
      fields[std::move(name)] = std::move(value);
      if (amp == std::string_view::npos) break;
      start = amp + 1;
    }
    nlohmann::json out = nlohmann::json::object();
    for (auto& [k, v] : fields) out[k] = v;
    return out;
  }
  auto parsed = json::parse(body);
  if (!parsed) return std::unexpected(CoreError::backend("POST data is not a valid JSON object: " + parsed.error().description));
  return std::move(*parsed);
}

// Does not wait: without an attached response it returns the error at once. With one, the sizes
// are zeros until set_sizes() has been called.
rt::Task<Result<RequestSizes>> Request::sizes() {
  auto guard = co_await locked_.read();
  if (!guard->response) co_return std::unexpected(CoreError::backend("Unable to fetch sizes for failed request"));
  co_return *sizes_.load();
}

// ---- Response -----------------------------------------------------------------

Response::Response(ResponseInit init)
    : url_(std::move(init.url)),
      status_(init.status),
      status_text_(std::move(init.status_text)),
      request_(std::move(init.request)),
      headers_(std::move(init.headers)),
      from_service_worker_(init.from_service_worker),
      body_source_(std::move(init.body_source)),
      header_source_(std::move(init.header_source)),
      page_gone_(std::move(init.page_gone)),
      locked_(Locked{std::move(init.security_details), Pending{}, std::nullopt, std::nullopt,
                     std::move(init.server_addr), std::move(init.http_version)}) {}

std::shared_ptr<Response> Response::create(ResponseInit init) {
  return std::shared_ptr<Response>(new Response(std::move(init)));
}

// Wakes nobody, as the only wait on a response is for its end, which headers do not change.
rt::Task<void> Response::apply_headers(HeaderList headers) {
  auto guard = co_await locked_.write();
  guard->raw_headers = std::move(headers);
}

rt::Task<void> Response::set_finished() {
  {
    auto guard = co_await locked_.write();
    guard->finished = Succeeded{};
  }
  finished_notify_.notify_waiters();
}

// The text is sorted into an error kind here, once, so every finished() call returns the same
// error. The lock is released before the waiters are woken.
rt::Task<void> Response::set_failed(std::string text) {
  {
    auto guard = co_await locked_.write();
    guard->finished = error_from_backend_message(text);
  }
  finished_notify_.notify_waiters();
}

rt::Task<HeaderList> Response::raw_headers() const {
  auto guard = co_await locked_.read();
  if (guard->raw_headers) co_return *guard->raw_headers;
  co_return header_map_to_list(headers_);
}

rt::Task<HeaderList> read_header_list(const Response& response) { return response.raw_headers(); }

rt::Task<Result<HeaderList>> Response::all_headers() {
  {
    auto guard = co_await locked_.read();
    if (guard->raw_headers) co_return *guard->raw_headers;
  }
  auto source = header_source_;
  if (!source) co_return header_map_to_list(headers_);
  auto fetched = co_await source();
  if (!fetched) co_return std::unexpected(fetched.error());
  auto guard = co_await locked_.write();
  if (!guard->raw_headers) guard->raw_headers = *fetched;
  co_return std::move(*fetched);
}

// The first successful fetch is kept, and later calls copy it without going to the source. Errors
// are not kept, so a failed read can be repeated.
rt::Task<Result<Bytes>> Response::body() {
  {
    auto guard = co_await locked_.read();
    if (guard->body) co_return *guard->body;
  }
  auto source = body_source_;
  if (!source) co_return std::unexpected(CoreError::unsupported("Response.body() is not supported on this backend"));
  auto fetched = co_await source();
  if (!fetched) co_return std::unexpected(fetched.error());
  auto guard = co_await locked_.write();
  guard->body = *fetched;
  co_return std::move(*fetched);
}

// Strict where form decoding is lenient: a single invalid byte makes the call fail, and callers
// who need such data must use body().
rt::Task<Result<std::string>> Response::text() {
  auto bytes = co_await body();
  if (!bytes) co_return std::unexpected(bytes.error());
  std::string s(bytes->begin(), bytes->end());
  if (auto check = text::check_utf8(s); !check) {
    co_return std::unexpected(CoreError::backend("response body is not UTF-8: " + check.error().text()));
  }
  co_return s;
}

rt::Task<Result<void>> Response::finished() {
  for (;;) {
    // As in Request::response(), the notification is taken before the state is read so that no
    // change slips in between. A recorded outcome is returned even when the page has gone since.
    auto notified = finished_notify_.notified();
    {
      auto guard = co_await locked_.read();
      if (std::holds_alternative<Succeeded>(guard->finished)) co_return Result<void>();
      if (auto* e = std::get_if<CoreError>(&guard->finished)) co_return std::unexpected(*e);
    }
    if (page_gone_ && page_gone_->is_set()) co_return std::unexpected(CoreError::target_closed());
    co_await notified_or_gone(notified, page_gone_);
  }
}

rt::Task<std::optional<ServerAddr>> Response::server_addr() const {
  auto guard = co_await locked_.read();
  co_return guard->server_addr;
}

rt::Task<std::optional<SecurityDetails>> Response::security_details() const {
  auto guard = co_await locked_.read();
  co_return guard->security_details;
}

rt::Task<std::optional<std::string>> Response::http_version() const {
  auto guard = co_await locked_.read();
  co_return guard->http_version;
}

// ---- WebSocket ----------------------------------------------------------------

std::string_view WebSocketEvent::js_name(Kind k) {
  switch (k) {
    case Kind::FrameSent: return "framesent";
    case Kind::FrameReceived: return "framereceived";
    case Kind::SocketError: return "socketerror";
    case Kind::Close: return "close";
  }
  // Reached only by a value outside the enumeration, which a cast could produce.
  return "close";
}

WebSocket::WebSocket(std::string url, std::shared_ptr<PageGone> page_gone)
    : url_(std::move(url)), page_gone_(std::move(page_gone)) {
  // The first receiver is dropped at once: subscribers see only later events.
  auto [tx, rx] = rt::broadcast::channel<WebSocketEvent>(kCapacity);
  sender_ = std::move(tx);
}

std::shared_ptr<WebSocket> WebSocket::create(std::string url, std::shared_ptr<PageGone> page_gone) {
  return std::shared_ptr<WebSocket>(new WebSocket(std::move(url), std::move(page_gone)));
}

void WebSocket::close() {
  closed_.store(true);
  send(WebSocketEvent{WebSocketEvent::Kind::Close, {}, {}});
}

// ---- Navigation-request slot --------------------------------------------------

void set_navigation_request(NavigationRequestSlot& slot, std::shared_ptr<Request> request) {
  // Both are declared outside the locked block so that a last reference is released after the
  // mutex. Destroying a request can free its whole chain of redirect predecessors, which should
  // not happen under the lock.
  std::shared_ptr<Request> old;
  std::shared_ptr<Request> dropped;
  {
    std::lock_guard lk(slot.mutex);
    if (slot.recent.size() >= NavigationRequestSlot::kRecent) {
      // The oldest entry is the default victim and goes when the main frame is unknown or all
      // entries belong to it. A null entry or a request without a frame id counts as another
      // frame's.
      auto victim = slot.recent.begin();
      if (!slot.main_frame_id.empty()) {
        auto other = std::find_if(slot.recent.begin(), slot.recent.end(), [&](const std::shared_ptr<Request>& r) {
          return !r || r->frame_id() != slot.main_frame_id;
        });
        if (other != slot.recent.end()) victim = other;
      }
      dropped = std::move(*victim);
      slot.recent.erase(victim);
    }
    slot.recent.push_back(request);
    old = std::exchange(slot.request, std::move(request));
  }
  slot.changed.notify_waiters();
}

std::shared_ptr<Request> current_navigation_request(NavigationRequestSlot& slot) {
  std::lock_guard lk(slot.mutex);
  return slot.request;
}

std::shared_ptr<Request> find_navigation_request(NavigationRequestSlot& slot, std::string_view request_id) {
  std::lock_guard lk(slot.mutex);
  // Searched from the newest end, so that among requests sharing an id the latest is found.
  for (auto it = slot.recent.rbegin(); it != slot.recent.rend(); ++it) {
    if (*it && (*it)->request_id() == request_id) return *it;
  }
  return nullptr;
}

void clear_navigation_request(NavigationRequestSlot& slot) {
  // Locals are destroyed in reverse order, so declaring these before the lock guard means the
  // requests are released after the mutex is unlocked. The main frame id is kept, and nobody is
  // woken.
  std::shared_ptr<Request> old;
  std::vector<std::shared_ptr<Request>> recent;
  std::lock_guard lk(slot.mutex);
  old = std::move(slot.request);
  recent.swap(slot.recent);
}

}  // namespace kestrune
