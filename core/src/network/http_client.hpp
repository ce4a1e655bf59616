#pragma once
// Plain HTTP requests outside any browser, and the network sandbox a request can be
// held to: allowed host patterns, no cloud-metadata addresses, no private addresses.
//
// Requests run on libcurl's multi interface, driven by the shared runtime. Each
// `HttpClient` owns its connection pools (one for requests without a redirect limit,
// one per redirect limit, one per sandbox policy) and one cookie store they all share.
// Redirects are followed by the client itself, one hop at a time, so that every hop
// can be checked against the policy.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include "error.hpp"
#include "runtime/types.hpp"

namespace kestrune::http {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

struct NetworkPolicy {
  // When present, only hosts matching one pattern may be requested.
  std::optional<std::vector<std::string>> allow_net;
  bool block_metadata = false;
  bool block_private = false;

  // A policy with none of the three behaves exactly like no policy.
  bool active() const { return allow_net.has_value() || block_metadata || block_private; }
};

struct RequestOptions {
  std::optional<std::string> method;  // "GET" when absent
  std::optional<HeaderPairs> headers;
  std::optional<std::string> body;  // raw bytes
  std::optional<nlohmann::json> json;
  std::optional<HeaderPairs> form;
  std::optional<HeaderPairs> params;
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::uint32_t> max_redirects;  // 0: redirects are not followed
  std::optional<bool> fail_on_status_code;
  std::optional<NetworkPolicy> policy;
};

struct FetchResponse {
  std::uint16_t status = 0;
  std::string status_text;
  std::string url;       // after redirects
  HeaderPairs headers;   // final response only; names lower-cased, one pair per line
  Bytes body;
};

struct HttpClientOptions {
  std::optional<std::string> base_url;
  HeaderPairs extra_http_headers;
  std::optional<std::chrono::milliseconds> timeout;
  bool ignore_https_errors = false;
};

// A URL parsed once by libcurl's URL parser; the same handle is checked and sent.
class ParsedUrl {
 public:
  // Absolute URLs of any scheme; the failure is the parser's description.
  static std::expected<ParsedUrl, std::string> parse(std::string_view text);
  ParsedUrl(ParsedUrl&&) noexcept;
  ParsedUrl& operator=(ParsedUrl&&) noexcept;
  ~ParsedUrl();
  ParsedUrl clone() const;

  std::string scheme() const;
  // Empty when the URL has none; an IPv6 literal keeps its brackets.
  std::string host() const;
  // The port, the scheme's default one when none is written.
  std::string port() const;
  std::string text() const;
  void* handle() const { return handle_; }

 private:
  explicit ParsedUrl(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

// The URL text without any user name or password, for error texts.
std::string redact_url(std::string_view url);

// Nothing when allowed, else the refusal text.
std::optional<std::string> check_url_allowed(const ParsedUrl& url, const NetworkPolicy& policy);
bool is_blocked_ip(const boost::asio::ip::address& address, bool block_metadata, bool block_private);
bool host_matches_pattern(std::string_view host, const std::vector<std::string>& patterns);
// The standard reason phrase of a status, "Unknown" when it has none.
std::string_view reason_phrase(std::uint16_t status);
// The reason phrase of a response a route makes up: the common statuses by
// their standard phrase, every other one (200 included) "OK".
std::string_view route_reason_phrase(std::int32_t status);
// Whether the text is an HTTP token (a method or a header name).
bool is_token(std::string_view s);

// A GET whose body is handed over chunk by chunk as it arrives, for files too large
// to hold in memory. Redirects are followed hop by hop, each target checked first.
struct StreamOptions {
  std::optional<std::chrono::milliseconds> connect_timeout;
  // No byte for this long ends the transfer (whole seconds, rounded up).
  std::optional<std::chrono::milliseconds> stall_timeout;
  // For the whole request, redirects included.
  std::optional<std::chrono::milliseconds> total_timeout;
  std::uint32_t max_redirects = 10;
  // Trust these roots instead of the system's.
  std::optional<std::filesystem::path> ca_file;
  // Whether a URL may be requested: nothing when it may, else the refusal. `from` is
  // the URL that redirected to it (none for the first one).
  std::function<std::optional<std::string>(const ParsedUrl* from, const ParsedUrl& url)> check;
};

// Takes each chunk of the final response's body with its status; false stops the transfer.
using BodySink = std::function<bool(std::uint16_t status, std::string_view chunk)>;

struct StreamError {
  enum class Stage : std::uint8_t {
    Request,  // refused, or no response head arrived
    Body,     // the head had arrived; the body could not be read to its end
    Sink,     // the sink refused a chunk
  };
  Stage stage = Stage::Request;
  std::string text;
};

struct StreamHead {
  std::uint16_t status = 0;
  std::string url;  // after redirects
};

// A cheap shared handle: copies send through the same pools and cookie store.
class HttpClient {
 public:
  static HttpClient create(HttpClientOptions options);

  rt::Task<Result<FetchResponse>> fetch(std::string url, std::optional<RequestOptions> options = {}) const;

  // A plain GET (no extra headers) streamed into `sink`.
  rt::Task<std::expected<StreamHead, StreamError>> stream_get(std::string url, StreamOptions options,
                                                              BodySink sink) const;

  // Fixed answers for host names (host → addresses tried in order), still checked
  // against the policy at connect time. For tests that need a name to reach loopback.
  void set_name_table(std::map<std::string, std::vector<std::string>> table);
  std::size_t redirect_client_count() const;
  std::size_t policy_client_count() const;

  struct State;

 private:
  explicit HttpClient(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace kestrune::http
