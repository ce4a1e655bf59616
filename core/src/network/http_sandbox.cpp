// The sandbox checks of the HTTP client and its URL handle.
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

#include "network/http_client.hpp"
#include "util/text.hpp"

namespace kestrune::http {

namespace {

CURLU* as_curlu(void* h) { return static_cast<CURLU*>(h); }

std::string url_part(void* h, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(as_curlu(h), part, &out, flags) != CURLUE_OK || !out) return {};
  std::string s(out);
  curl_free(out);
  return s;
}

using V4 = std::array<unsigned char, 4>;

bool in_v4(const V4& a, V4 net, int bits) {
  std::uint32_t x = (std::uint32_t(a[0]) << 24) | (a[1] << 16) | (a[2] << 8) | a[3];
  std::uint32_t n = (std::uint32_t(net[0]) << 24) | (net[1] << 16) | (net[2] << 8) | net[3];
  std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t(0) << (32 - bits);
  return (x & mask) == (n & mask);
}

bool in_v6(const boost::asio::ip::address_v6::bytes_type& a, const boost::asio::ip::address_v6::bytes_type& net,
           int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((a[i] & mask) != (net[i] & mask)) return false;
  }
  return true;
}

boost::asio::ip::address_v6::bytes_type v6(const char* text) {
  return boost::asio::ip::make_address_v6(text).to_bytes();
}

bool blocked_v4(const V4& a, bool block_metadata, bool block_private) {
  if (block_metadata) {
    for (V4 m : {V4{169, 254, 169, 254}, V4{169, 254, 170, 2}, V4{100, 100, 100, 200}})
      if (a == m) return true;
  }
  if (!block_private) return false;
  struct Net {
    V4 net;
    int bits;
  };
  static constexpr Net kPrivate[] = {
      {{10, 0, 0, 0}, 8},      {{127, 0, 0, 0}, 8},     {{172, 16, 0, 0}, 12},  {{192, 168, 0, 0}, 16},
      {{169, 254, 0, 0}, 16},  {{0, 0, 0, 0}, 8},       {{100, 64, 0, 0}, 10},  {{192, 0, 0, 0}, 24},
      {{192, 0, 2, 0}, 24},    {{198, 18, 0, 0}, 15},   {{198, 51, 100, 0}, 24}, {{203, 0, 113, 0}, 24},
      {{224, 0, 0, 0}, 4},     {{240, 0, 0, 0}, 4},
  };
  for (const auto& n : kPrivate)
    if (in_v4(a, n.net, n.bits)) return true;
  return false;
}

// The IPv4 address inside an IPv6 address that carries one (mapped, compatible,
// NAT64 and 6to4 forms).
std::optional<V4> embedded_v4(const boost::asio::ip::address_v6::bytes_type& b) {
  static const auto kMapped = v6("::ffff:0:0");
  static const auto kCompatible = v6("::");
  static const auto kNat64 = v6("64:ff9b::");
  static const auto k6to4 = v6("2002::");
  if (in_v6(b, kMapped, 96) || in_v6(b, kCompatible, 96) || in_v6(b, kNat64, 96)) return V4{b[12], b[13], b[14], b[15]};
  if (in_v6(b, k6to4, 16)) return V4{b[2], b[3], b[4], b[5]};
  return std::nullopt;
}

}  // namespace

std::expected<ParsedUrl, std::string> ParsedUrl::parse(std::string_view text) {
  CURLU* h = curl_url();
  if (!h) return std::unexpected(std::string("out of memory"));
  std::string s(text);
  auto rc = curl_url_set(h, CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    curl_url_cleanup(h);
    return std::unexpected(std::string(curl_url_strerror(rc)));
  }
  return ParsedUrl(h);
}

ParsedUrl::ParsedUrl(ParsedUrl&& o) noexcept : handle_(std::exchange(o.handle_, nullptr)) {}
ParsedUrl& ParsedUrl::operator=(ParsedUrl&& o) noexcept {
  if (this != &o) {
    if (handle_) curl_url_cleanup(as_curlu(handle_));
    handle_ = std::exchange(o.handle_, nullptr);
  }
  return *this;
}
ParsedUrl::~ParsedUrl() {
  if (handle_) curl_url_cleanup(as_curlu(handle_));
}
ParsedUrl ParsedUrl::clone() const { return ParsedUrl(curl_url_dup(as_curlu(handle_))); }

std::string ParsedUrl::scheme() const { return url_part(handle_, CURLUPART_SCHEME); }
std::string ParsedUrl::host() const { return url_part(handle_, CURLUPART_HOST); }
std::string ParsedUrl::port() const { return url_part(handle_, CURLUPART_PORT, CURLU_DEFAULT_PORT); }
std::string ParsedUrl::text() const { return url_part(handle_, CURLUPART_URL, CURLU_NON_SUPPORT_SCHEME); }

std::string redact_url(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  auto start = scheme_end + 3;
  auto end = url.find_first_of("/?#", start);
  auto authority = url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out += url.substr(start + at + 1);
  return out;
}

bool host_matches_pattern(std::string_view host, const std::vector<std::string>& patterns) {
  for (const auto& p : patterns) {
    if (p == host) return true;
    if (p.size() >= 2 && p.starts_with("*.")) {
      std::string_view domain = std::string_view(p).substr(2);
      if (domain == host) return true;
      if (host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.')
        return true;
    }
  }
  return false;
}

bool is_blocked_ip(const boost::asio::ip::address& address, bool block_metadata, bool block_private) {
  if (address.is_v4()) {
    auto b = address.to_v4().to_bytes();
    return blocked_v4(V4{b[0], b[1], b[2], b[3]}, block_metadata, block_private);
  }
  auto b = address.to_v6().to_bytes();
  if (auto inner = embedded_v4(b)) return blocked_v4(*inner, block_metadata, block_private);
  if (block_metadata && b == v6("fd00:ec2::254")) return true;
  if (!block_private) return false;
  struct Net {
    const char* net;
    int bits;
  };
  static constexpr Net kPrivate[] = {
      {"fc00::", 7},    {"fe80::", 10},  {"100::", 64},   {"2001::", 32}, {"2001:db8::", 32},
      {"64:ff9b:1::", 48}, {"fec0::", 10}, {"ff00::", 8},
  };
  for (const auto& n : kPrivate)
    if (in_v6(b, v6(n.net), n.bits)) return true;
  return false;
}

std::optional<std::string> check_url_allowed(const ParsedUrl& url, const NetworkPolicy& policy) {
  std::string scheme = text::ascii_lowercase(url.scheme());
  if (scheme != "http" && scheme != "https")
    return fmt::format("scheme \"{}\" is not permitted by the sandbox network policy", scheme);
  std::string host = url.host();
  if (host.empty()) return std::string("request to a URL with no host is not permitted");
  std::string literal = host;
  if (literal.size() >= 2 && literal.front() == '[' && literal.back() == ']') {
    literal = literal.substr(1, literal.size() - 2);
    if (auto zone = literal.find('%'); zone != std::string::npos) literal.resize(zone);
  }
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(literal, ec);
  if (!ec && is_blocked_ip(address, policy.block_metadata, policy.block_private))
    return fmt::format("request to blocked address {} (sandbox network policy)", address.to_string());
  if (policy.allow_net && !host_matches_pattern(text::ascii_lowercase(host), *policy.allow_net)) {
    std::string list = "[";
    for (std::size_t i = 0; i < policy.allow_net->size(); ++i) {
      if (i) list += ", ";
      list += '"';
      list += (*policy.allow_net)[i];
      list += '"';
    }
    list += ']';
    return fmt::format("request host \"{}\" is not in allow.net {}", host, list);
  }
  return std::nullopt;
}

std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "Unknown";
  }
}

std::string_view route_reason_phrase(std::int32_t status) {
  static constexpr std::int32_t kNamed[] = {201, 204, 301, 302, 304, 400, 401, 403, 404, 405, 500, 502, 503};
  if (std::find(std::begin(kNamed), std::end(kNamed), status) == std::end(kNamed)) return "OK";
  return reason_phrase(static_cast<std::uint16_t>(status));
}

}  // namespace kestrune::http
