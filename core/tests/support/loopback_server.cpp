#include "support/loopback_server.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "util/process.hpp"
#include "util/text.hpp"

namespace test_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Copies everything into own strings, so the record outlives the parsed request; repeated headers
// stay separate entries.
HttpRequest convert(const http::request<http::string_body>& req) {
  HttpRequest r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  r.body = req.body();
  return r;
}

// Holds the stream by reference, a plain socket or TLS over one, so the stream must outlive the
// peer.
template <class Stream>
class WsPeerImpl final : public WsPeer {
 public:
  WsPeerImpl(Stream& s, HttpRequest req) : ws_(s) { request_ = std::move(req); }
  websocket::stream<Stream&>& ws() { return ws_; }

  // Blocks for one whole message; a close by the other side and a failed read both give nullopt.
  std::optional<Message> read() override {
    beast::flat_buffer buf;
    beast::error_code ec;
    ws_.read(buf, ec);
    if (ec) return std::nullopt;
    return Message{beast::buffers_to_string(buf.data()), ws_.got_binary()};
  }
  bool send_text(std::string_view data) override { return send(data, true); }
  bool send_binary(std::string_view data) override { return send(data, false); }
  bool send_text_frames(const std::vector<std::string_view>& frames) override {
    beast::error_code ec;
    ws_.text(true);
    // Without automatic fragmenting each write_some sends one frame, and only the last carries the
    // final flag: three parts go out as false, false, true.
    ws_.auto_fragment(false);
    for (std::size_t i = 0; i < frames.size() && !ec; ++i)
      ws_.write_some(i + 1 == frames.size(), asio::buffer(frames[i].data(), frames[i].size()), ec);
    ws_.auto_fragment(true);
    return !ec;
  }
  bool ping() override {
    beast::error_code ec;
    ws_.ping({}, ec);
    return !ec;
  }
  void close() override {
    beast::error_code ec;
    if (ws_.is_open()) ws_.close(websocket::close_code::normal, ec);
    // Set even when the close fails, so serve does not close a second time.
    closed_ = true;
  }
  // Ends the connection without a WebSocket close frame. The descriptor stays open until
  // connection() closes it.
  void drop() override {
    ::shutdown(beast::get_lowest_layer(ws_).native_handle(), SHUT_RDWR);
    closed_ = true;
  }
  bool closed() const { return closed_; }

 private:
  bool send(std::string_view data, bool text) {
    beast::error_code ec;
    ws_.text(text);
    ws_.write(asio::buffer(data.data(), data.size()), ec);
    return !ec;
  }
  websocket::stream<Stream&> ws_;
  bool closed_ = false;
};

}  // namespace

// "/a?x=1" gives "/a"; without a "?" find returns npos and the whole target is kept.
std::string HttpRequest::path() const { return target.substr(0, target.find('?')); }

// The first match wins, whatever its case; a missing header and an empty one both give "".
std::string HttpRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (kestrune::text::ascii_iequal(k, name)) return v;
  }
  return {};
}

HttpResponse HttpResponse::text(std::string body, std::string content_type) {
  HttpResponse r;
  r.headers.emplace_back("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

const TestCertificate& test_certificate() {
  struct Made {
    kestrune::TempDir dir;
    TestCertificate files;
  };
  // Made once per process, on first use. The static also owns the folder, so the files last until
  // exit; if making them throws, the next call tries again.
  static Made made = [] {
    auto dir = kestrune::TempDir::create("kestrune-cert-");
    if (!dir) throw std::runtime_error("cert folder: " + dir.error().text());
    TestCertificate files{dir->path() / "cert.pem", dir->path() / "key.pem"};
    kestrune::SpawnOptions o;
    o.program = "openssl";
    o.args = {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
              "-keyout", files.key.string(), "-out", files.cert.string(), "-days", "2",
              "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"};
    o.std_in = kestrune::Stdio::null();
    o.std_out = kestrune::Stdio::null();
    o.std_err = kestrune::Stdio::null();
    auto child = kestrune::spawn_process(o);
    if (!child) throw std::runtime_error("openssl: " + child.error().text());
    // The files are complete only once openssl has exited.
    auto st = child->wait();
    if (!st || !st->success()) throw std::runtime_error("openssl failed to make a certificate");
    return Made{std::move(*dir), files};
  }();
  return made.files;
}

// The members above the mutex are set up before the accept thread starts, so connection threads
// read `tls` without locking.
struct LoopbackServer::Impl {
  Options opts;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::optional<asio::ssl::context> tls;
  std::uint16_t port = 0;

  mutable std::mutex mutex;  // everything below
  std::vector<std::pair<std::string, HttpResponse>> routes;
  Hook hook;
  WsHandler ws_handler;
  std::vector<HttpRequest> seen;
  // Descriptors of the live connections, for stop to shut down.
  std::set<int> open_sockets;
  std::vector<std::thread> threads;
  bool stopping = false;

  std::thread accept_thread;

  void accept_loop() {
    for (;;) {
      beast::error_code ec;
      tcp::socket sock(ioc);
      acceptor.accept(sock, ec);
      // Taken after accept returns: a socket that arrives during stop is either listed before
      // stop's shutdown loop or dropped by the check below.
      std::lock_guard lock(mutex);
      if (stopping) return;
      if (ec) {
        // A listener that was shut down or closed ends the loop; after another error, such as an
        // aborted connection, it accepts again.
        if (ec == asio::error::invalid_argument || ec == asio::error::bad_descriptor) return;
        continue;
      }
      open_sockets.insert(sock.native_handle());
      // Finished threads stay in the list too, until stop joins them.
      threads.emplace_back([this, s = std::move(sock)]() mutable { connection(std::move(s)); });
    }
  }

  void connection(tcp::socket sock) {
    int fd = sock.native_handle();
    try {
      if (tls) {
        asio::ssl::stream<tcp::socket&> stream(sock, *tls);
        beast::error_code ec;
        stream.handshake(asio::ssl::stream_base::server, ec);
        if (!ec) serve(stream);
      } else {
        serve(sock);
      }
    } catch (...) {
      // A test's handler failed or the peer went away: just end the connection.
    }
    std::lock_guard lock(mutex);
    // Erased before the close and under the lock, so stop cannot shut down a reused descriptor
    // number.
    open_sockets.erase(fd);
    beast::error_code ec;
    sock.close(ec);
  }

  // The hook is asked first, and when it gives nothing the routes are searched by path without the
  // query; the fallback is a 404.
  HttpResponse answer(const HttpRequest& req) {
    Hook h;
    {
      std::lock_guard lock(mutex);
      // Copied under the lock but called outside it, so a hook may itself call route() or
      // requests() without a deadlock.
      h = hook;
    }
    if (h) {
      if (auto r = h(req)) return *r;
    }
    std::lock_guard lock(mutex);
    for (const auto& [path, resp] : routes) {
      if (path == req.path()) return resp;
    }
    return HttpResponse{404, {{"Content-Type", "text/plain"}}, "not found"};
  }

  template <class Stream>
  void serve(Stream& stream) {
    // Kept across requests, since a read may already take in bytes of the next one.
    beast::flat_buffer buf;
    for (;;) {
      // A parser handles a single message, so each request needs a new one.
      http::request_parser<http::string_body> parser;
      // 64 << 20 is 67,108,864 bytes, well above Beast's default limit for a request.
      parser.body_limit(64u << 20);
      beast::error_code ec;
      http::read(stream, buf, parser, ec);
      if (ec) return;
      http::request<http::string_body> req = parser.release();
      HttpRequest r = convert(req);
      WsHandler wsh;
      {
        std::lock_guard lock(mutex);
        // Recorded before the answer is sent, so a test that has its response also finds the
        // request.
        seen.push_back(r);
        wsh = ws_handler;
      }
      // Without a handler an upgrade request is answered like any other.
      if (websocket::is_upgrade(req) && wsh) {
        WsPeerImpl<Stream> peer(stream, std::move(r));
        // Zero lifts the limit on message size.
        peer.ws().read_message_max(0);
        peer.ws().accept(req, ec);
        if (ec) return;
        wsh(peer);
        if (!peer.closed()) peer.close();
        return;
      }
      HttpResponse a = answer(r);
      http::response<http::string_body> res;
      res.version(req.version());
      res.result(static_cast<unsigned>(a.status));
      // insert keeps repeated names, such as several Set-Cookie headers, where set would replace
      // them.
      for (const auto& [k, v] : a.headers) res.insert(k, v);
      res.body() = std::move(a.body);
      res.keep_alive(req.keep_alive());
      // Sets the length header from the body, so it has to come after the body is assigned.
      res.prepare_payload();
      http::write(stream, res, ec);
      if (ec || !res.keep_alive()) return;
    }
  }
};

LoopbackServer::LoopbackServer() : LoopbackServer(Options{}) {}

LoopbackServer::LoopbackServer(Options opts) : impl_(std::make_unique<Impl>()) {
  impl_->opts = opts;
  if (opts.tls) {
    const auto& cert = test_certificate();
    impl_->tls.emplace(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(cert.cert.string());
    impl_->tls->use_private_key_file(cert.key.string(), asio::ssl::context::pem);
  }
  // Port 0 lets the system choose a free port, which local_endpoint gives after the bind.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  // Started last, because the loop uses the acceptor and the TLS context.
  impl_->accept_thread = std::thread([this] { impl_->accept_loop(); });
}

LoopbackServer::~LoopbackServer() { stop(); }

// A repeated call returns at once, so the destructor may follow an explicit stop.
void LoopbackServer::stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopping) return;
    impl_->stopping = true;
    // Wakes the blocked accept (Linux) and every blocked connection.
    ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
    for (int fd : impl_->open_sockets) ::shutdown(fd, SHUT_RDWR);
  }
  // Joined first: after this no connection thread can be added, so the list taken below is
  // complete.
  if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
  {
    std::lock_guard lock(impl_->mutex);
    threads = std::move(impl_->threads);
  }
  // Joined without the lock, because each connection takes it to remove its socket before ending.
  for (auto& t : threads) t.join();
  beast::error_code ec;
  impl_->acceptor.close(ec);
}

std::uint16_t LoopbackServer::port() const { return impl_->port; }

std::string LoopbackServer::origin() const {
  return std::string(impl_->opts.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

std::string LoopbackServer::ws_url(std::string_view path) const {
  return std::string(impl_->opts.tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(impl_->port) +
         std::string(path);
}

// Replaces the response of a known path, so a path occurs once. Give it without a query: requests
// are matched on path() alone, so "/a?x=1" would match nothing.
void LoopbackServer::route(std::string path, HttpResponse response) {
  std::lock_guard lock(impl_->mutex);
  for (auto& [p, r] : impl_->routes) {
    if (p == path) {
      r = std::move(response);
      return;
    }
  }
  impl_->routes.emplace_back(std::move(path), std::move(response));
}

void LoopbackServer::set_hook(Hook hook) {
  std::lock_guard lock(impl_->mutex);
  impl_->hook = std::move(hook);
}

// Applies to requests read from now on; a running connection keeps the copy that serve took. The
// handler runs on the connection's thread.
void LoopbackServer::set_ws_handler(WsHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->ws_handler = std::move(handler);
}

// A snapshot in the order the requests were recorded, WebSocket upgrades included.
std::vector<HttpRequest> LoopbackServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->seen;
}

// Empty without TLS, so no certificate is made just by asking.
std::filesystem::path LoopbackServer::certificate() const {
  return impl_->opts.tls ? test_certificate().cert : std::filesystem::path{};
}

}  // namespace test_support
