#pragma once
// Network records shared by every backend: requests, responses and WebSockets.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "error.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/lock.hpp"
#include "runtime/notify.hpp"
#include "runtime/types.hpp"

namespace kestrune {

// Ordered (name, value) pairs; names may repeat.
using HeaderList = std::vector<std::pair<std::string, std::string>>;
// One value per name, names as the backend reported them.
using HeaderMap = std::unordered_map<std::string, std::string>;

// Fetch a record's raw header list or a response body later, on demand.
using HeaderListSource = std::function<rt::Task<Result<HeaderList>>()>;
using BodySource = std::function<rt::Task<Result<Bytes>>()>;

// A backend's failure text as an error: "unsupported:" + rest -> Unsupported
// (rest trimmed), anything else -> Backend with the whole text.
CoreError error_from_backend_message(std::string_view text);

// Milliseconds; -1 where the browser reported nothing.
struct RequestTiming {
  double start_time = 0;
  double domain_lookup_start = -1;
  double domain_lookup_end = -1;
  double connect_start = -1;
  double secure_connection_start = -1;
  double connect_end = -1;
  double request_start = -1;
  double response_start = -1;
  double response_end = -1;
  bool operator==(const RequestTiming&) const = default;
};

struct RequestSizes {
  std::uint64_t request_body_size = 0;
  std::uint64_t request_headers_size = 0;
  std::uint64_t response_body_size = 0;
  std::uint64_t response_headers_size = 0;
  bool operator==(const RequestSizes&) const = default;
};

struct SecurityDetails {
  std::optional<std::string> protocol;
  std::optional<std::string> subject_name;
  std::optional<std::string> issuer;
  std::optional<double> valid_from;
  std::optional<double> valid_to;
  bool operator==(const SecurityDetails&) const = default;
};

struct ServerAddr {
  std::string ip_address;
  std::uint16_t port = 0;
  bool operator==(const ServerAddr&) const = default;
};

HeaderList header_map_to_list(const HeaderMap& headers);
// Appends `value` under `name`, a pair per line: the browsers hand the values of
// a repeated header (Set-Cookie) over as one value, a line feed between them.
void append_header_lines(HeaderList& out, const std::string& name, std::string_view value);

class Request;
class Response;
class PageGone;

// Everything a request is created with.
struct RequestInit {
  std::string request_id;
  std::string url;
  std::string method = "GET";
  std::string resource_type;
  std::optional<Bytes> post_data;
  std::optional<std::string> frame_id;
  HeaderMap headers;
  std::shared_ptr<Request> redirected_from;
  bool is_navigation = false;
  HeaderListSource header_source;
  std::optional<RequestTiming> timing;
  // The end of the page that made the request; none: the page never ends.
  std::shared_ptr<PageGone> page_gone;
};

class Request {
 public:
  // Links a redirect both ways: the predecessor's redirected_to becomes the new request.
  static std::shared_ptr<Request> create(RequestInit init);
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  const std::string& request_id() const { return init_.request_id; }
  const std::string& url() const { return init_.url; }
  const std::string& method() const { return init_.method; }
  const std::string& resource_type() const { return init_.resource_type; }
  const std::optional<Bytes>& post_data() const { return init_.post_data; }
  const std::optional<std::string>& frame_id() const { return init_.frame_id; }
  const HeaderMap& headers() const { return init_.headers; }
  const std::shared_ptr<Request>& redirected_from() const { return init_.redirected_from; }
  std::shared_ptr<Request> redirected_to() const { return redirected_to_.load().lock(); }
  bool is_navigation() const { return init_.is_navigation; }

  RequestTiming timing() const { return *timing_.load(); }
  void set_timing(RequestTiming t) { timing_.store(std::make_shared<const RequestTiming>(t)); }
  void set_sizes(RequestSizes s) { sizes_.store(std::make_shared<const RequestSizes>(s)); }
  std::optional<std::string> failure() const;
  void set_failure(std::string text);

  rt::Task<void> apply_headers(HeaderList headers);
  rt::Task<void> set_response(std::shared_ptr<Response> response);

  // The response once attached; none when the request failed first or its
  // page went before either. No time-out.
  rt::Task<std::shared_ptr<Response>> response();
  // The attached response without waiting.
  std::shared_ptr<Response> current_response() const;
  rt::Task<HeaderList> raw_headers() const;
  rt::Task<Result<HeaderList>> all_headers();
  Result<nlohmann::json> post_data_json() const;
  rt::Task<Result<RequestSizes>> sizes();

 private:
  explicit Request(RequestInit init);
  struct Locked {
    std::optional<HeaderList> raw_headers;
    std::shared_ptr<Response> response;
  };
  RequestInit init_;
  std::atomic<std::shared_ptr<const RequestTiming>> timing_;
  std::atomic<std::shared_ptr<const RequestSizes>> sizes_;
  // Weak: the successor holds its predecessor, so a strong link both ways would never be freed.
  std::atomic<std::weak_ptr<Request>> redirected_to_;
  std::atomic<std::shared_ptr<const std::string>> failure_;
  mutable rt::RwLock<Locked> locked_;
  rt::Notify settled_;
};

struct ResponseInit {
  std::optional<SecurityDetails> security_details;
  std::string url;
  std::string status_text;
  std::optional<std::string> http_version;
  std::optional<ServerAddr> server_addr;
  std::shared_ptr<Request> request;
  HeaderMap headers;
  std::int64_t status = 0;
  BodySource body_source;
  HeaderListSource header_source;
  bool from_service_worker = false;
  // The end of the page that made the request; none: the page never ends.
  std::shared_ptr<PageGone> page_gone;
};

class Response {
 public:
  static std::shared_ptr<Response> create(ResponseInit init);
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  const std::string& url() const { return url_; }
  std::int64_t status() const { return status_; }
  const std::string& status_text() const { return status_text_; }
  const std::shared_ptr<Request>& request() const { return request_; }
  const HeaderMap& headers() const { return headers_; }
  bool from_service_worker() const { return from_service_worker_; }

  rt::Task<void> apply_headers(HeaderList headers);
  rt::Task<void> set_finished();
  rt::Task<void> set_failed(std::string text);

  rt::Task<HeaderList> raw_headers() const;
  rt::Task<Result<HeaderList>> all_headers();
  rt::Task<Result<Bytes>> body();
  rt::Task<Result<std::string>> text();
  // Waits until finished; the recorded error when it failed, TargetClosed when
  // its page went first. No time-out.
  rt::Task<Result<void>> finished();
  rt::Task<std::optional<ServerAddr>> server_addr() const;
  rt::Task<std::optional<SecurityDetails>> security_details() const;
  rt::Task<std::optional<std::string>> http_version() const;

 private:
  explicit Response(ResponseInit init);
  struct Pending {};
  struct Succeeded {};
  using FinishState = std::variant<Pending, Succeeded, CoreError>;
  struct Locked {
    std::optional<SecurityDetails> security_details;
    FinishState finished = Pending{};
    std::optional<HeaderList> raw_headers;
    std::optional<Bytes> body;
    std::optional<ServerAddr> server_addr;
    std::optional<std::string> http_version;
  };
  std::string url_;
  std::int64_t status_ = 0;
  std::string status_text_;
  std::shared_ptr<Request> request_;
  HeaderMap headers_;
  bool from_service_worker_ = false;
  BodySource body_source_;
  HeaderListSource header_source_;
  std::shared_ptr<PageGone> page_gone_;
  mutable rt::RwLock<Locked> locked_;
  rt::Notify finished_notify_;
};

// A fetcher's reading of a response's header list: the raw list, else the map as pairs.
rt::Task<HeaderList> read_header_list(const Response& response);

struct WebSocketPayload {
  bool binary = false;
  Bytes data;
  bool operator==(const WebSocketPayload&) const = default;
};

struct WebSocketEvent {
  enum class Kind : std::uint8_t { FrameSent = 0, FrameReceived = 1, SocketError = 2, Close = 3 };
  Kind kind = Kind::Close;
  WebSocketPayload payload;  // FrameSent, FrameReceived
  std::string error;         // SocketError
  static std::string_view js_name(Kind k);
  bool operator==(const WebSocketEvent&) const = default;
};

class WebSocket {
 public:
  static constexpr std::size_t kCapacity = 256;
  // `page_gone`: the end of the page that opened the socket (none: the page
  // never ends); waits on the socket end with it.
  static std::shared_ptr<WebSocket> create(std::string url, std::shared_ptr<PageGone> page_gone = nullptr);

  const std::string& url() const { return url_; }
  const std::shared_ptr<PageGone>& page_gone() const { return page_gone_; }
  bool is_closed() const { return closed_.load(); }
  rt::broadcast::Receiver<WebSocketEvent> subscribe() const { return sender_.subscribe(); }
  void send(WebSocketEvent event) const { sender_.send(std::move(event)); }
  // Sets the flag first, so whoever sees Close also sees the socket closed.
  void close();

 private:
  WebSocket(std::string url, std::shared_ptr<PageGone> page_gone);
  std::string url_;
  std::shared_ptr<PageGone> page_gone_;
  std::atomic<bool> closed_{false};
  rt::broadcast::Sender<WebSocketEvent> sender_;
};

// A page's navigation-request slot.
struct NavigationRequestSlot {
  static constexpr std::size_t kRecent = 32;
  std::mutex mutex;
  std::shared_ptr<Request> request;
  // The navigation requests of every frame since the last clear, oldest first,
  // at most kRecent. When full, the oldest request of a frame other than
  // `main_frame_id` goes first: however many frames a page loads, the main
  // frame's document request stays to be found.
  std::vector<std::shared_ptr<Request>> recent;
  // The page's main frame, when its backend knows it.
  std::string main_frame_id;
  // Woken whenever a request is set.
  rt::Notify changed;
};
void set_navigation_request(NavigationRequestSlot& slot, std::shared_ptr<Request> request);
std::shared_ptr<Request> current_navigation_request(NavigationRequestSlot& slot);
// The latest request set since the last clear with that request id, or null.
std::shared_ptr<Request> find_navigation_request(NavigationRequestSlot& slot, std::string_view request_id);
void clear_navigation_request(NavigationRequestSlot& slot);

}  // namespace kestrune
