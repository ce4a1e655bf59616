#pragma once
// A loopback HTTP/HTTPS server for tests, on 127.0.0.1 and a port the system
// picks. It serves fixture routes, lets a hook answer any request, and hands
// WebSocket upgrades to a scripted handler. Each connection runs on its own
// thread with blocking I/O, so handlers may simply sleep or block.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace test_support {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string target;  // as sent: path and query
  Headers headers;
  std::string body;

  std::string path() const;  // the target without its query
  // The first header of that name (case-insensitive), or "".
  std::string header(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  Headers headers;  // Content-Length is added
  std::string body;

  static HttpResponse text(std::string body, std::string content_type = "text/html; charset=utf-8");
  static HttpResponse json(std::string body) { return text(std::move(body), "application/json"); }
};

// One accepted WebSocket connection, used from the handler's thread.
class WsPeer {
 public:
  struct Message {
    std::string data;
    bool binary = false;
  };
  virtual ~WsPeer() = default;
  // The next data message; nothing once the connection is closed or failed.
  virtual std::optional<Message> read() = 0;
  virtual bool send_text(std::string_view data) = 0;
  virtual bool send_binary(std::string_view data) = 0;
  // One text message sent as the given frames, each exactly as given.
  virtual bool send_text_frames(const std::vector<std::string_view>& frames) = 0;
  virtual bool ping() = 0;
  // Close handshake with a normal close code.
  virtual void close() = 0;
  // Ends the TCP connection without a close frame.
  virtual void drop() = 0;
  const HttpRequest& request() const { return request_; }

 protected:
  HttpRequest request_;
};

class LoopbackServer {
 public:
  struct Options {
    bool tls = false;  // HTTPS/WSS with a self-signed certificate for 127.0.0.1 and localhost
  };
  using Hook = std::function<std::optional<HttpResponse>(const HttpRequest&)>;
  using WsHandler = std::function<void(WsPeer&)>;

  // Listens at once; throws std::runtime_error when it cannot.
  LoopbackServer();
  explicit LoopbackServer(Options opts);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>" or "https://..."
  std::string origin() const;
  std::string url(std::string_view path) const { return origin() + std::string(path); }
  // "ws://127.0.0.1:<port><path>" or "wss://..."
  std::string ws_url(std::string_view path) const;

  // A fixed answer for a path (without query).
  void route(std::string path, HttpResponse response);
  // Consulted before the routes; returning nothing falls through to them (then 404).
  void set_hook(Hook hook);
  // Runs for each WebSocket upgrade; the connection closes when it returns.
  void set_ws_handler(WsHandler handler);

  // Every HTTP request served so far (WebSocket upgrades included), in order.
  std::vector<HttpRequest> requests() const;

  // The PEM certificate a client must trust (tls only).
  std::filesystem::path certificate() const;

  // Stops listening and ends every connection; also done by the destructor.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A self-signed certificate and key for 127.0.0.1 and localhost, made once per
// process with the openssl command and removed at exit.
struct TestCertificate {
  std::filesystem::path cert;
  std::filesystem::path key;
};
const TestCertificate& test_certificate();

}  // namespace test_support
