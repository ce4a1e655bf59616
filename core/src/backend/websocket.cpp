#include "backend/websocket.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>

#include <openssl/ssl.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "util/text.hpp"

namespace kestrune {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Opening the connection (TCP, TLS and the WebSocket handshake) may take this long.
constexpr auto kOpenTimeout = std::chrono::seconds(30);

using PlainWs = websocket::stream<beast::tcp_stream>;
using SecureWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Acknowledges what the peer sends at once instead of after the kernel's
// delayed-acknowledgement timer. Browsers leave Nagle's algorithm on for
// their end, so a reply written while an earlier one is still unacknowledged
// waits for the acknowledgement: up to 40 ms whenever this side has nothing
// to send meanwhile, which is what many pages' commands in flight at once
// meet all the time. The kernel clears the flag by itself, so the reader sets
// it again after each read.
template <class Ws>
void acknowledge_at_once(Ws& ws) {
#ifdef TCP_QUICKACK
  int one = 1;
  ::setsockopt(beast::get_lowest_layer(ws).socket().native_handle(), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
#else
  (void)ws;
#endif
}

// A command goes out when written, not held back until the peer has
// acknowledged the one before.
template <class Ws>
void send_at_once(Ws& ws) {
  error_code ignored;
  beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true), ignored);
}

template <class Ws>
rt::Task<void> ws_reader(std::shared_ptr<Ws> ws, WsLimits limits, WsConnection::MessageHandler on_message) {
  const std::size_t max_frame = limits.max_frame ? limits.max_frame : limits.max_message;
  beast::flat_buffer buffer;
  for (;;) {
    error_code ec;
    // One frame at most per read: the stream checks the size a frame header
    // announces against its message limit, the bytes of the message read so
    // far included. Moving that limit to one frame limit past what has been
    // read makes the same check refuse a frame above the frame limit, as well
    // as a message above the message limit.
    ws->read_message_max(std::min(limits.max_message, buffer.size() + max_frame));
    co_await ws->async_read_some(buffer, 0, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    acknowledge_at_once(*ws);
    if (!ws->is_message_done()) continue;
    auto data = buffer.cdata();
    on_message(std::string_view(static_cast<const char*>(data.data()), data.size()), ws->got_text());
    buffer.consume(buffer.size());
  }
}

template <class Ws>
rt::Task<void> ws_writer(std::shared_ptr<Ws> ws, rt::mpsc::Receiver<std::string> rx) {
  for (;;) {
    auto message = co_await rx.recv();
    error_code ec;
    if (!message) {
      // Every sender is gone: the connection ends.
      co_await ws->async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
      co_return;
    }
    ws->text(true);
    co_await ws->async_write(asio::buffer(*message), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

bool is_ip_literal(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

template <class Ws>
void configure(Ws& ws) {
  ws.auto_fragment(false);
}

}  // namespace

struct WsConnection::Impl {
  virtual ~Impl() = default;
  virtual rt::Task<void> run(rt::mpsc::Receiver<std::string> outgoing, MessageHandler on_message) = 0;
};

namespace {

// Reader and writer share the stream, so they run in one task: their steps
// never overlap. Whichever ends first ends the other.
template <class Ws>
struct StreamImpl final : WsConnection::Impl {
  StreamImpl(std::shared_ptr<Ws> s, WsLimits l) : ws(std::move(s)), limits(l) {}
  std::shared_ptr<Ws> ws;
  WsLimits limits;
  rt::Task<void> run(rt::mpsc::Receiver<std::string> outgoing, WsConnection::MessageHandler on_message) override {
    using namespace asio::experimental::awaitable_operators;
    auto stream = ws;
    co_await (ws_reader(stream, limits, std::move(on_message)) || ws_writer(stream, std::move(outgoing)));
  }
};

template <class Ws>
std::shared_ptr<WsConnection::Impl> wrap(std::shared_ptr<Ws> ws, WsLimits limits) {
  return std::make_shared<StreamImpl<Ws>>(std::move(ws), limits);
}

rt::Task<std::expected<std::shared_ptr<WsConnection::Impl>, std::string>> open_stream(const WsUrl& url, const WsHeaders& headers,
                                                                                   WsLimits limits) {
  auto ex = co_await asio::this_coro::executor;
  // The stream outlives this task and serves the connection's reader and
  // writer: it gets a strand of the workers' own, whichever thread opened it
  // (a task of the JavaScript thread's host runs there).
  auto stream_ex = rt::make_strand();
  error_code ec;
  tcp::resolver resolver(ex);
  auto endpoints = co_await resolver.async_resolve(url.host, url.port, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(ec.message());

  websocket::stream_base::timeout handshake_limits{kOpenTimeout, websocket::stream_base::none(), false};
  websocket::stream_base::timeout no_limits{websocket::stream_base::none(), websocket::stream_base::none(), false};
  auto add_headers = [headers](websocket::request_type& request) {
    for (const auto& [name, value] : headers) request.insert(name, value);
  };

  if (!url.secure) {
    auto ws = std::make_shared<PlainWs>(stream_ex);
    configure(*ws);
    ws->set_option(websocket::stream_base::decorator(add_headers));
    auto& tcp_layer = beast::get_lowest_layer(*ws);
    tcp_layer.expires_after(kOpenTimeout);
    co_await tcp_layer.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(ec.message());
    tcp_layer.expires_never();
    send_at_once(*ws);
    ws->set_option(handshake_limits);
    co_await ws->async_handshake(url.host_header, url.target, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(ec.message());
    ws->set_option(no_limits);
    co_return wrap(std::move(ws), limits);
  }

  auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  tls->set_default_verify_paths(ec);
  if (ec) co_return std::unexpected(ec.message());
  tls->set_verify_mode(asio::ssl::verify_peer);
  // The stream keeps the context it was made with for its whole life.
  auto holder = std::make_shared<std::pair<std::shared_ptr<asio::ssl::context>, SecureWs>>(
      std::piecewise_construct, std::forward_as_tuple(tls), std::forward_as_tuple(stream_ex, *tls));
  auto ws = std::shared_ptr<SecureWs>(holder, &holder->second);
  configure(*ws);
  ws->set_option(websocket::stream_base::decorator(add_headers));
  auto& tls_layer = ws->next_layer();
  tls_layer.set_verify_mode(asio::ssl::verify_peer);
  tls_layer.set_verify_callback(asio::ssl::host_name_verification(url.host));
  if (!is_ip_literal(url.host) && !SSL_set_tlsext_host_name(tls_layer.native_handle(), url.host.c_str())) {
    co_return std::unexpected("cannot set the TLS server name");
  }
  auto& tcp_layer = beast::get_lowest_layer(*ws);
  tcp_layer.expires_after(kOpenTimeout);
  co_await tcp_layer.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(ec.message());
  co_await tls_layer.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(ec.message());
  tcp_layer.expires_never();
  send_at_once(*ws);
  ws->set_option(handshake_limits);
  co_await ws->async_handshake(url.host_header, url.target, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(ec.message());
  ws->set_option(no_limits);
  co_return wrap(std::move(ws), limits);
}

}  // namespace

rt::Task<std::expected<WsConnection, std::string>> WsConnection::open(std::string url, WsHeaders headers,
                                                                         WsLimits limits) {
  auto parsed = parse_ws_url(url);
  if (!parsed) co_return std::unexpected(std::move(parsed.error()));
  for (const auto& [name, value] : headers) {
    if (name.empty() || name.find_first_of(std::string_view("\r\n\0:", 4)) != std::string::npos)
      co_return std::unexpected(fmt::format("invalid handshake header name {}", text::quoted(name)));
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      co_return std::unexpected(fmt::format("invalid value of handshake header {}", text::quoted(name)));
  }
  auto impl = co_await open_stream(*parsed, headers, limits);
  if (!impl) co_return std::unexpected(std::move(impl.error()));
  co_return WsConnection(std::move(*impl));
}

rt::Task<void> WsConnection::run(rt::mpsc::Receiver<std::string> outgoing, MessageHandler on_message) const {
  auto impl = impl_;
  co_await impl->run(std::move(outgoing), std::move(on_message));
}

std::expected<WsUrl, std::string> parse_ws_url(std::string_view url) {
  WsUrl out;
  std::string_view rest;
  if (url.starts_with("ws://")) {
    rest = url.substr(5);
  } else if (url.starts_with("wss://")) {
    out.secure = true;
    rest = url.substr(6);
  } else {
    return std::unexpected(fmt::format("URL scheme not supported: {}", url));
  }
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  auto end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  if (authority.find('@') != std::string_view::npos) {
    return std::unexpected(std::string("user information is not supported in a WebSocket URL"));
  }
  std::string_view host = authority;
  std::string_view port;
  if (host.starts_with('[')) {
    auto close = host.find(']');
    if (close == std::string_view::npos) return std::unexpected(std::string("invalid IPv6 address"));
    auto after = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::unexpected(std::string("invalid port"));
      port = after.substr(1);
    }
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.empty()) return std::unexpected(std::string("empty host"));
  if (!port.empty()) {
    unsigned value = 0;
    for (char c : port) {
      if (c < '0' || c > '9' || (value = value * 10 + static_cast<unsigned>(c - '0')) > 65535) {
        return std::unexpected(std::string("invalid port"));
      }
    }
  }
  for (char c : authority) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return std::unexpected(std::string("invalid host"));
  }
  for (char c : target) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return std::unexpected(std::string("invalid path"));
  }
  out.host = std::string(host);
  out.port = port.empty() ? (out.secure ? "443" : "80") : std::string(port);
  out.host_header = out.host.find(':') != std::string::npos ? "[" + out.host + "]" : out.host;
  if (!port.empty()) out.host_header += ":" + std::string(port);
  out.target = target.empty() ? "/" : (target.front() == '?' ? "/" + std::string(target) : std::string(target));
  return out;
}

}  // namespace kestrune
