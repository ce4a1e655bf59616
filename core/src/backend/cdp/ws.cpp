#include "backend/cdp/ws.hpp"

#include <openssl/ssl.h>

#include <fstream>
#include <sstream>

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

#include "backend/cdp/connection.hpp"
#include "backend/cdp/framing.hpp"
#include "backend/cdp/router.hpp"
#include "util/text.hpp"

namespace kestrune {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr std::string_view kClosedReason = "CDP transport closed (websocket ended)";
constexpr std::size_t kMaxMessage = 64u * 1024 * 1024;
// Opening the connection (TCP, TLS and the WebSocket handshake) may take this long.
constexpr auto kOpenTimeout = std::chrono::seconds(30);
constexpr auto kPortFileTimeout = std::chrono::seconds(10);
constexpr auto kPortFilePoll = std::chrono::milliseconds(50);

using PlainWs = websocket::stream<beast::tcp_stream>;
using SecureWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

template <class Ws>
rt::Task<void> ws_reader(std::shared_ptr<Ws> ws, std::shared_ptr<CdpRouter> router) {
  beast::flat_buffer buffer;
  for (;;) {
    error_code ec;
    co_await ws->async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    if (ws->got_text()) {
      auto data = buffer.cdata();
      router->dispatch_message(std::string_view(static_cast<const char*>(data.data()), data.size()));
    }
    buffer.consume(buffer.size());
  }
  router->close(kClosedReason);
}

template <class Ws>
rt::Task<void> ws_writer(std::shared_ptr<Ws> ws, rt::mpsc::Receiver<std::string> rx) {
  for (;;) {
    auto message = co_await rx.recv();
    error_code ec;
    if (!message) {
      // Every handle is gone: the connection ends.
      co_await ws->async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
      co_return;
    }
    ws->text(true);
    co_await ws->async_write(asio::buffer(*message), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

// Reader and writer share the stream, so they run in one task: their steps
// never overlap. Whichever ends first ends the other.
template <class Ws>
rt::Task<void> ws_session(std::shared_ptr<Ws> ws, rt::mpsc::Receiver<std::string> rx,
                          std::shared_ptr<CdpRouter> router) {
  using namespace asio::experimental::awaitable_operators;
  co_await (ws_reader(ws, router) || ws_writer(ws, std::move(rx)));
}

template <class Ws>
std::shared_ptr<detail::CdpConnection> start(std::shared_ptr<Ws> ws) {
  auto router = CdpRouter::create();
  auto [tx, rx] = rt::mpsc::channel<std::string>(detail::kCdpOutgoingQueue);
  auto conn = std::make_shared<detail::CdpConnection>();
  conn->kind = detail::CdpConnection::Kind::WebSocket;
  conn->tx = std::move(tx);
  conn->router = router;
  rt::spawn(ws_session(std::move(ws), std::move(rx), std::move(router))).detach();
  return conn;
}

bool is_ip_literal(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

template <class Ws>
void configure(Ws& ws) {
  ws.read_message_max(kMaxMessage);
  ws.auto_fragment(false);
}

rt::Task<std::expected<std::shared_ptr<detail::CdpConnection>, std::string>> open(const WsUrl& url) {
  auto ex = co_await asio::this_coro::executor;
  error_code ec;
  tcp::resolver resolver(ex);
  auto endpoints = co_await resolver.async_resolve(url.host, url.port, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(ec.message());

  websocket::stream_base::timeout handshake_limits{kOpenTimeout, websocket::stream_base::none(), false};
  websocket::stream_base::timeout no_limits{websocket::stream_base::none(), websocket::stream_base::none(), false};

  if (!url.secure) {
    // Created on this task's strand: the connect and handshake timers run there too.
    auto ws = std::make_shared<PlainWs>(ex);
    configure(*ws);
    auto& tcp_layer = beast::get_lowest_layer(*ws);
    tcp_layer.expires_after(kOpenTimeout);
    co_await tcp_layer.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(ec.message());
    tcp_layer.expires_never();
    ws->set_option(handshake_limits);
    co_await ws->async_handshake(url.host_header, url.target, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(ec.message());
    ws->set_option(no_limits);
    co_return start(std::move(ws));
  }

  auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  tls->set_default_verify_paths(ec);
  if (ec) co_return std::unexpected(ec.message());
  tls->set_verify_mode(asio::ssl::verify_peer);
  // The stream keeps the context it was made with for its whole life.
  auto holder = std::make_shared<std::pair<std::shared_ptr<asio::ssl::context>, SecureWs>>(
      std::piecewise_construct, std::forward_as_tuple(tls), std::forward_as_tuple(ex, *tls));
  auto ws = std::shared_ptr<SecureWs>(holder, &holder->second);
  configure(*ws);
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
  ws->set_option(handshake_limits);
  co_await ws->async_handshake(url.host_header, url.target, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(ec.message());
  ws->set_option(no_limits);
  co_return start(std::move(ws));
}

std::optional<std::string> read_text_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string text = buf.str();
  if (!text::is_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace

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

rt::Task<Result<CdpWsTransport>> CdpWsTransport::connect(std::string url) {
  auto parsed = parse_ws_url(url);
  if (!parsed) co_return std::unexpected(CoreError::backend(fmt::format("WebSocket request build: {}", parsed.error())));
  auto conn = co_await open(*parsed);
  if (!conn) co_return std::unexpected(CoreError::backend(fmt::format("WebSocket connect to {}: {}", url, conn.error())));
  co_return CdpWsTransport(std::move(*conn));
}

rt::Task<Result<std::pair<CdpWsTransport, ChildProcessRecord>>> CdpWsTransport::launch(
    std::string executable, std::string user_data_dir, std::vector<std::string> args) {
  SpawnOptions opts;
  opts.program = std::move(executable);
  opts.args.reserve(args.size() + 3);
  opts.args.push_back("--user-data-dir=" + user_data_dir);
  opts.args.push_back("--remote-debugging-port=0");
  for (auto& a : args) opts.args.push_back(std::move(a));
  opts.args.push_back("--no-startup-window");
  opts.std_in = Stdio::null();
  opts.std_out = Stdio::null();
  opts.std_err = Stdio::pipe();
  setsid_pre_exec(opts);

  auto child = spawn_process(opts);
  if (!child) {
    const auto* io = child.error().get_if<CoreError::Io>();
    co_return std::unexpected(
        CoreError::backend(fmt::format("Chrome launch: {}", io ? io->text : child.error().text())));
  }
  auto record = ChildProcessRecord::leader(std::move(*child));

  const std::string port_file = (std::filesystem::path(user_data_dir) / "DevToolsActivePort").string();
  const auto deadline = rt::Clock::now() + kPortFileTimeout;
  std::string url;
  for (;;) {
    if (rt::Clock::now() >= deadline) {
      co_return std::unexpected(CoreError::timeout(10000, std::string("waiting for DevToolsActivePort")));
    }
    // Named first: g++ 12 destroys a capturing lambda twice when it is a
    // temporary argument inside a co_await expression.
    auto read_port_file = [port_file] { return read_text_file(port_file); };
    auto text = co_await rt::spawn_blocking(std::move(read_port_file));
    if (text) {
      if (auto found = devtools_active_port_url(*text)) {
        url = std::move(*found);
        break;
      }
    }
    auto exited = record.child.has_exited();
    if (exited && *exited) {
      // The group goes first, while the leader's id is still reserved.
      (void)record.child.kill_group();
      auto status = record.child.try_wait();
      std::string status_text = status && *status ? (*status)->text() : std::string("unknown");
      co_return std::unexpected(CoreError::backend(
          fmt::format("Chrome exited with status {} before providing DevToolsActivePort", status_text)));
    }
    co_await rt::sleep(kPortFilePoll);
  }

  auto transport = co_await connect(std::move(url));
  if (!transport) co_return std::unexpected(std::move(transport.error()));
  co_return std::pair{std::move(*transport), std::move(record)};
}

}  // namespace kestrune
