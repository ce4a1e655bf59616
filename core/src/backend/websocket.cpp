#include "backend/websocket.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <span>

#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "backend/socket_outbox.hpp"
#include "backend/watched_reader.hpp"
#include "backend/ws_frames.hpp"
#include "runtime/oneshot.hpp"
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

using SecureWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Acknowledges what the peer sends at once instead of after the kernel's
// delayed-acknowledgement timer. Browsers leave Nagle's algorithm on for
// their end, so a reply written while an earlier one is still unacknowledged
// waits for the acknowledgement: up to 40 ms whenever this side has nothing
// to send meanwhile, which is what many pages' commands in flight at once
// meet all the time. The kernel clears the flag by itself, so the reader sets
// it again after each read.
void acknowledge_at_once(int fd) {
#ifdef TCP_QUICKACK
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
#else
  (void)fd;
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
    acknowledge_at_once(beast::get_lowest_layer(*ws).socket().native_handle());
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

struct WsConnection::Impl : std::enable_shared_from_this<Impl> {
  virtual ~Impl() = default;
  // Starts what starts at once and answers the rest (WsConnection::run).
  virtual rt::Task<void> start(rt::mpsc::Receiver<std::string> outgoing, MessageHandler on_message,
                               HostTakes host_takes) = 0;
  virtual std::shared_ptr<SocketOutbox> outbox() const { return nullptr; }
};

namespace {

// Reader and writer share the stream, so they run in one task: their steps
// never overlap. Whichever ends first ends the other.
template <class Ws>
struct StreamImpl final : WsConnection::Impl {
  StreamImpl(std::shared_ptr<Ws> s, WsLimits l) : ws(std::move(s)), limits(l) {}
  std::shared_ptr<Ws> ws;
  WsLimits limits;
  rt::Task<void> start(rt::mpsc::Receiver<std::string> outgoing, WsConnection::MessageHandler on_message,
                       WsConnection::HostTakes) override {
    return run(ws, limits, std::move(outgoing), std::move(on_message));
  }
  static rt::Task<void> run(std::shared_ptr<Ws> ws, WsLimits limits, rt::mpsc::Receiver<std::string> outgoing,
                            WsConnection::MessageHandler on_message) {
    using namespace asio::experimental::awaitable_operators;
    co_await (ws_reader(ws, limits, std::move(on_message)) || ws_writer(ws, std::move(outgoing)));
  }
};

template <class Ws>
std::shared_ptr<WsConnection::Impl> wrap(std::shared_ptr<Ws> ws, WsLimits limits) {
  return std::make_shared<StreamImpl<Ws>>(std::move(ws), limits);
}

// ---- Plain connections ----------------------------------------------------
// A ws:// connection reads and writes its frames itself (backend/ws_frames)
// on the bare TCP socket: senders on any thread write through the socket's
// outbox, and the reader alone reads.

// Messages queued at most in a plain connection's outbox before senders wait.
constexpr std::size_t kPlainOutgoingQueue = 128;
constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// The handshake's key: 16 random bytes, in base64.
std::optional<std::string> handshake_key() {
  std::array<unsigned char, 16> nonce{};
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) return std::nullopt;
  return text::base64_encode(std::span<const std::uint8_t>(nonce.data(), nonce.size()));
}

// What the server must answer for `key` in Sec-WebSocket-Accept.
std::string expected_accept(std::string_view key) {
  std::string joined = std::string(key) + std::string(kAcceptGuid);
  std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
  SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest.data());
  return text::base64_encode(std::span<const std::uint8_t>(digest.data(), digest.size()));
}

// Whether the comma-separated header value holds `token` (any case).
bool has_token(std::string_view value, std::string_view token) {
  std::size_t at = 0;
  while (at <= value.size()) {
    auto end = value.find(',', at);
    if (end == std::string_view::npos) end = value.size();
    auto item = value.substr(at, end - at);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (beast::iequals(item, token)) return true;
    at = end + 1;
  }
  return false;
}

// How long a connection whose senders are all gone waits for its reader to
// see the end (the close frame written, the socket shut) before it shuts the
// socket without waiting for the writes.
constexpr auto kCloseWait = std::chrono::seconds(2);

// A plain connection's reading side: frames read, pings answered, the peer's
// close answered and the end of the connection.
class PlainStream final : public ReaderStream {
 public:
  PlainStream(std::shared_ptr<SocketOutbox> box, WsLimits limits, WsConnection::MessageHandler on_message,
              WsConnection::HostTakes host_takes, rt::oneshot::Sender<bool> done)
      : box_(std::move(box)),
        frames_(limits.max_message, limits.max_frame),
        on_message_(std::move(on_message)),
        host_takes_(std::move(host_takes)),
        done_(std::move(done)) {}

  bool feed(std::string_view bytes, Emit& emit) override {
    struct Handler final : ws_frames::Sink {
      SocketOutbox& box;
      Emit& emit;
      bool closed = false;
      Handler(SocketOutbox& b, Emit& e) : box(b), emit(e) {}
      void message(std::string_view data, bool text) override { emit(data, text); }
      void ping(std::string_view payload) override {
        outbox_post(box, ws_frames::client_frame(ws_frames::Opcode::Pong, payload));
      }
      void close(std::optional<std::uint16_t>) override {
        closed = true;
        outbox_post(box, ws_frames::client_frame(ws_frames::Opcode::Close, ws_frames::close_payload(1000)));
      }
    };
    Handler handler(*box_, emit);
    const bool whole = frames_.feed(bytes, handler).has_value();
    return whole && !handler.closed;
  }
  bool partial() const override { return frames_.partial(); }
  bool host_takes(std::string_view message, bool text) const override {
    return text && host_takes_ && host_takes_(message);
  }
  void deliver(std::string_view message, bool text) override { on_message_(message, text); }
  void bytes_read(int fd) override { acknowledge_at_once(fd); }
  void ended() override {
    // What is queued (a close answered) goes out, then the socket is shut.
    outbox_close(*box_);
    done_.send(true);
  }

 private:
  std::shared_ptr<SocketOutbox> box_;
  ws_frames::Reader frames_;
  WsConnection::MessageHandler on_message_;
  WsConnection::HostTakes host_takes_;
  rt::oneshot::Sender<bool> done_;
};

struct PlainWsImpl final : WsConnection::Impl {
  PlainWsImpl(int f, std::shared_ptr<SocketOutbox> b, WsLimits l, std::string e)
      : fd(f), box(std::move(b)), limits(l), early(std::move(e)) {}
  ~PlainWsImpl() override {
    outbox_close(*box);
    if (fd >= 0) ::close(fd);
  }

  int fd;  // the reader's until it starts; the outbox writes on a duplicate
  std::shared_ptr<SocketOutbox> box;
  WsLimits limits;
  std::string early;  // bytes that came with the handshake's answer

  rt::Task<void> start(rt::mpsc::Receiver<std::string> outgoing, WsConnection::MessageHandler on_message,
                       WsConnection::HostTakes host_takes) override;
  std::shared_ptr<SocketOutbox> outbox() const override { return box; }
};

// Frames each message queued on `outgoing`; once every sender is gone, the
// close frame goes out and the socket is shut after it.
rt::Task<void> plain_writer(std::shared_ptr<SocketOutbox> box, rt::mpsc::Receiver<std::string> rx) {
  for (;;) {
    auto message = co_await rx.recv();
    if (!message) {
      outbox_post(*box, ws_frames::client_frame(ws_frames::Opcode::Close, ws_frames::close_payload(1000)));
      outbox_close(*box);
      co_return;
    }
    auto sent = co_await outbox_send(box, ws_text_frame(*message));
    if (!sent) co_return;
  }
}

// The writer, until the reader has seen the end: the peer's close, the
// stream's end, a broken protocol or, once every sender is gone, the socket
// shut after the close frame.
rt::Task<void> plain_run(std::shared_ptr<PlainWsImpl> self, std::optional<WatchedReader> reader,
                         rt::mpsc::Receiver<std::string> outgoing, rt::oneshot::Receiver<bool> reader_done) {
  using namespace asio::experimental::awaitable_operators;
  if (!reader) co_return;
  auto first = co_await (reader_done.recv() || plain_writer(self->box, std::move(outgoing)));
  if (first.index() == 0) co_return;
  auto waited = co_await rt::with_timeout(kCloseWait, reader_done.recv());
  if (waited) co_return;
  reader->shut_down();
  co_await reader_done.recv();
}

rt::Task<void> PlainWsImpl::start(rt::mpsc::Receiver<std::string> outgoing, WsConnection::MessageHandler on_message,
                                  WsConnection::HostTakes host_takes) {
  auto self = std::static_pointer_cast<PlainWsImpl>(shared_from_this());
  auto [done, reader_done] = rt::oneshot::channel<bool>();
  const bool host_may_read = static_cast<bool>(host_takes);
  auto stream = std::make_shared<PlainStream>(box, limits, std::move(on_message), std::move(host_takes),
                                              std::move(done));
  std::optional<WatchedReader> reader;
  if (fd >= 0) {
    auto started = start_watched_reader(std::exchange(fd, -1), std::move(stream), host_may_read, std::move(early));
    if (started) reader = std::move(*started);
  }
  if (!reader) outbox_close(*box);
  return plain_run(std::move(self), std::move(reader), std::move(outgoing), std::move(reader_done));
}

rt::Task<std::expected<std::shared_ptr<WsConnection::Impl>, std::string>> open_plain(
    const tcp::resolver::results_type& endpoints, const WsUrl& url, const WsHeaders& headers, WsLimits limits,
    rt::Executor stream_ex) {
  namespace http = beast::http;
  error_code ec;
  beast::tcp_stream stream(stream_ex);
  stream.expires_after(kOpenTimeout);
  co_await stream.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(ec.message());
  stream.socket().set_option(tcp::no_delay(true), ec);
  auto key = handshake_key();
  if (!key) co_return std::unexpected(std::string("no random bytes for the WebSocket handshake key"));

  http::request<http::empty_body> request{http::verb::get, url.target, 11};
  request.set(http::field::host, url.host_header);
  request.set(http::field::upgrade, "websocket");
  request.set(http::field::connection, "Upgrade");
  request.set(http::field::sec_websocket_key, *key);
  request.set(http::field::sec_websocket_version, "13");
  for (const auto& [name, value] : headers) request.insert(name, value);
  co_await http::async_write(stream, request, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(ec.message());

  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(ec.message());
  const auto& response = parser.get();
  if (response.result() != http::status::switching_protocols)
    co_return std::unexpected(fmt::format("The WebSocket handshake was declined by the remote peer ({} {})",
                                          response.result_int(), std::string_view(response.reason())));
  if (!has_token(response[http::field::upgrade], "websocket") ||
      !has_token(response[http::field::connection], "upgrade"))
    co_return std::unexpected(std::string("The WebSocket handshake answer does not upgrade the connection"));
  if (response[http::field::sec_websocket_accept] != expected_accept(*key))
    co_return std::unexpected(std::string("The WebSocket handshake answer has a wrong Sec-WebSocket-Accept"));
  stream.expires_never();

  auto socket = stream.release_socket();
  const int fd = socket.release(ec);
  if (ec) co_return std::unexpected(ec.message());
  const int flags = ::fcntl(fd, F_GETFL);
  int write_fd = flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (write_fd < 0) {
    const auto failure = error_code(errno, boost::system::system_category()).message();
    ::close(fd);
    co_return std::unexpected(failure);
  }
  auto data = buffer.cdata();
  std::string early(static_cast<const char*>(data.data()), data.size());
  co_return std::make_shared<PlainWsImpl>(fd, start_socket_outbox(write_fd, kPlainOutgoingQueue), limits,
                                          std::move(early));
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

  if (!url.secure) co_return co_await open_plain(endpoints, url, headers, limits, stream_ex);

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

rt::Task<void> WsConnection::run(rt::mpsc::Receiver<std::string> outgoing, MessageHandler on_message,
                                 HostTakes host_takes) const {
  return impl_->start(std::move(outgoing), std::move(on_message), std::move(host_takes));
}

std::shared_ptr<SocketOutbox> WsConnection::outbox() const { return impl_ ? impl_->outbox() : nullptr; }

std::string ws_text_frame(std::string_view text) { return ws_frames::client_frame(ws_frames::Opcode::Text, text); }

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
