#include "browser/cdp_endpoint.hpp"

#include <fmt/format.h>

#include <boost/asio.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "util/json.hpp"
#include "util/text.hpp"

namespace kestrune {
namespace asio = boost::asio;
using asio::ip::tcp;
namespace fs = std::filesystem;

namespace {

// Bounds the bytes buffered while looking for the end of a header line.
constexpr size_t kMaxHead = 64 * 1024;
constexpr size_t kMaxBody = 1024 * 1024;

// System errors get the project's own wording; other categories, such as the resolver's, use the
// text Boost supplies.
std::string error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return text::os_error_text(ec.value());
  return ec.message();
}

// Colons, slashes, spaces and line breaks are left out on purpose: the accepted text is later
// written into the Host line of the request.
bool host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_';
}

bool parse_port(std::string_view s, std::string& out) {
  // Five digits at most keep the sum at 99999 or below, so it cannot overflow before the range
  // check.
  if (s.empty() || s.size() > 5) return false;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return false;
  // Written back from the number, which drops leading zeros: "00080" becomes "80".
  out = std::to_string(v);
  return true;
}

// Accepts digits only, with no sign or space. A value past the 64-bit range gives none instead of
// wrapping, so 18446744073709551616 is refused while one less is accepted.
std::optional<uint64_t> parse_u64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, static_cast<uint64_t>(c - '0'), &v))
      return std::nullopt;
  }
  return v;
}

// 0, or the errno of the failed open or read.
int read_whole_file(const fs::path& path, std::string& out) {
  // O_CLOEXEC keeps the descriptor from leaking into a program started by another thread during
  // the read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // Saved first, because close may overwrite errno. An EINTR never gets here: the loop just
      // reads again.
      int err = errno;
      ::close(fd);
      return err;
    }
  }
  ::close(fd);
  return 0;
}

CoreError backend(std::string text) { return CoreError::backend(std::move(text)); }

// One /json/version exchange with `addr`, without a deadline of its own.
rt::Task<Result<std::string>> fetch_debugger_url(std::string address, EndpointAddress addr, WsHeaders headers) {
  auto ex = co_await asio::this_coro::executor;
  // Makes each operation hand back its error code as a value, so failures are handled in place and
  // not thrown.
  auto tok = asio::as_tuple(asio::use_awaitable);
  tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(addr.host, addr.port, tok);
  if (rec) co_return std::unexpected(backend(fmt::format("Cannot connect to {}: {}", address, error_text(rec))));
  if (results.empty())
    co_return std::unexpected(
        backend(fmt::format("Cannot connect to {}: could not resolve to any address", address)));
  tcp::socket sock(ex);
  boost::system::error_code last;
  bool connected = false;
  for (const auto& entry : results) {
    boost::system::error_code ignored;
    // Each attempt starts from a closed socket, which async_connect then opens for the protocol of
    // that address. This lets a name with both IPv6 and IPv4 addresses be tried in turn.
    sock.close(ignored);
    auto [ec] = co_await sock.async_connect(entry.endpoint(), tok);
    if (!ec) {
      connected = true;
      break;
    }
    // When no address answers, only the error of the last attempt is reported.
    last = ec;
  }
  if (!connected) co_return std::unexpected(backend(fmt::format("Cannot connect to {}: {}", address, error_text(last))));

  // The host text was checked as host[:port], so it cannot end the line early.
  // The caller's header lines were checked for line breaks before the connection.
  std::string request = fmt::format("GET /json/version HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n", address);
  for (const auto& [name, value] : headers) request += fmt::format("{}: {}\r\n", name, value);
  request += "\r\n";
  if (auto [ec, n] = co_await asio::async_write(sock, asio::buffer(request), tok); ec)
    co_return std::unexpected(backend(fmt::format("Write: {}", error_text(ec))));

  std::string buf;
  std::optional<uint64_t> length;
  for (;;) {
    // The read may take in more than one line. n counts up to and including the first line feed;
    // whatever follows stays in buf for the next round and, after the blank line, becomes the
    // start of the body.
    auto [ec, n] = co_await asio::async_read_until(sock, asio::dynamic_buffer(buf, kMaxHead), '\n', tok);
    std::string line;
    if (ec == asio::error::eof) {
      line = std::move(buf);  // the last line, without its line feed
      buf.clear();
    } else if (ec == asio::error::not_found) {
      co_return std::unexpected(backend("Read header: response head too large"));
    } else if (ec) {
      co_return std::unexpected(backend(fmt::format("Read header: {}", error_text(ec))));
    } else {
      line = buf.substr(0, n);
      buf.erase(0, n);
    }
    if (!text::is_utf8(line)) co_return std::unexpected(backend("Read header: stream did not contain valid UTF-8"));
    std::string_view trimmed = text::trim(line);
    if (trimmed.empty()) break;
    for (std::string_view key : {"Content-Length:", "content-length:"}) {
      // A value that is not a number counts as 0, which leaves an empty body.
      if (trimmed.starts_with(key)) length = parse_u64(text::trim(trimmed.substr(key.size()))).value_or(0);
    }
    if (ec == asio::error::eof) break;
  }

  // The body: up to its Content-Length, or to the end of the stream.
  std::string body = std::move(buf);
  // The minimum is taken in 64 bits before the cast, so a huge length cannot be cut to a small
  // one. Without a length, the limit itself is the target.
  const size_t want = length ? static_cast<size_t>(std::min<uint64_t>(*length, kMaxBody)) : kMaxBody;
  if (length && *length > kMaxBody) co_return std::unexpected(backend("Read body: response body too large"));
  while (body.size() < want) {
    size_t old = body.size();
    // Grows the body so the read can write straight into it, then cuts it to what arrived: with
    // 100 of 300 bytes present, there is room for 200, and a read of 50 leaves 150. The cut comes
    // before the error checks so that no filler bytes stay behind.
    body.resize(want);
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(body.data() + old, want - old), tok);
    body.resize(old + n);
    if (ec == asio::error::eof) break;
    if (ec) co_return std::unexpected(backend(fmt::format("Read body: {}", error_text(ec))));
  }
  // A body of unknown length that fills the limit may have more to come, so it is refused. A
  // declared length of exactly the limit is accepted.
  if (!length && body.size() >= kMaxBody) co_return std::unexpected(backend("Read body: response body too large"));
  // Bytes beyond the declared length can arrive in the same read as the head; they are not part of
  // the body.
  if (body.size() > want) body.resize(want);
  boost::system::error_code ignored;
  sock.shutdown(tcp::socket::shutdown_both, ignored);
  sock.close(ignored);

  auto doc = json::parse(text::lossy_utf8(body));
  if (!doc) co_return std::unexpected(backend(fmt::format("Parse /json/version: {}", doc.error().text())));
  auto url = json::as_str(json::member(*doc, "webSocketDebuggerUrl"));
  if (!url) co_return std::unexpected(backend("No webSocketDebuggerUrl in /json/version"));
  co_return std::string(*url);
}

}  // namespace

// Splits the text into a host and a rest that is empty or starts at the port's colon, so both
// forms share the port check at the end. "[::1]:9222" gives "::1" and "9222", and "localhost"
// gives port "80". An IPv6 address without brackets fails, as its first colon is read as the start
// of the port.
std::optional<EndpointAddress> parse_endpoint_address(std::string_view s) {
  EndpointAddress out;
  std::string_view rest;
  if (s.starts_with('[')) {
    size_t close = s.find(']');
    // A bracket at position 1 means "[]", an address with nothing in it.
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    std::string_view inner = s.substr(1, close - 1);
    for (char c : inner) {
      bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      if (!hex && c != ':' && c != '.') return std::nullopt;
    }
    out.host = std::string(inner);
    rest = s.substr(close + 1);
  } else {
    size_t colon = s.find(':');
    std::string_view host = s.substr(0, colon);
    if (host.empty()) return std::nullopt;
    for (char c : host)
      if (!host_char(c)) return std::nullopt;
    out.host = std::string(host);
    rest = colon == std::string_view::npos ? std::string_view{} : s.substr(colon);
  }
  if (rest.empty()) {
    out.port = "80";
    return out;
  }
  // Also refuses a colon with no port after it, and text directly behind the closing bracket.
  if (!rest.starts_with(':') || !parse_port(rest.substr(1), out.port)) return std::nullopt;
  return out;
}

rt::Task<Result<std::string>> resolve_endpoint(std::string endpoint, WsHeaders headers) {
  // No connection is made for these, and the headers play no part.
  if (endpoint.starts_with("ws://") || endpoint.starts_with("wss://")) co_return endpoint;
  std::string_view trimmed = endpoint;
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  if (!trimmed.starts_with("http://"))
    co_return std::unexpected(CoreError::invalid_argument("url", fmt::format("Expected http:// URL, got {}", endpoint)));
  std::string address(trimmed.substr(7));
  auto addr = parse_endpoint_address(address);
  if (!addr)
    co_return std::unexpected(
        backend(fmt::format("Cannot connect to {}: not a host[:port] address", address)));
  // One deadline covers the name lookup, every connection attempt and the whole exchange, so a
  // server that sends slowly cannot extend it.
  auto outcome = co_await rt::with_timeout(kEndpointDeadline, fetch_debugger_url(address, *addr, std::move(headers)));
  if (!outcome)
    co_return std::unexpected(CoreError::timeout(
        static_cast<uint64_t>(kEndpointDeadline.count()), fmt::format("reading /json/version from {}", address)));
  co_return std::move(*outcome);
}

CoreError error_from_backend_message(std::string message) {
  constexpr std::string_view prefix = "unsupported:";
  if (message.starts_with(prefix))
    return CoreError::unsupported(std::string(text::trim(std::string_view(message).substr(prefix.size()))));
  return CoreError::backend(std::move(message));
}

Result<std::string> resolve_running(const std::string& channel, const std::optional<std::string>& profile,
                                    const DiscoveryEnv& env) {
  fs::path folder;
  // A given profile is used as it stands: the channel is then not checked and appears only in
  // error texts.
  if (profile) {
    folder = *profile;
  } else {
    auto home = env.var("HOME");
    if (!home) home = env.var("USERPROFILE");
    if (!home) return std::unexpected(backend("Cannot determine home directory"));
    std::string name;
    if (channel == "stable" || channel == "chrome")
      name = "google-chrome";
    else if (channel == "beta")
      name = "google-chrome-beta";
    else if (channel == "dev")
      name = "google-chrome-dev";
    else if (channel == "canary")
      name = "google-chrome-canary";
    else
      return std::unexpected(CoreError::invalid_argument("channel", fmt::format("unknown Chrome channel: {}", channel)));
    fs::path first = fs::path(*home) / ".config" / name;
    // The Chromium profile is the fallback for every known channel, tried only when the channel's
    // own folder is missing.
    fs::path second = fs::path(*home) / ".config/chromium";
    if (path_exists(first))
      folder = first;
    else if (path_exists(second))
      folder = second;
    else
      return std::unexpected(backend(fmt::format("Chrome user data dir not found at {} or {}", path_text(first),
                                                 path_text(second))));
  }
  fs::path file = folder / "DevToolsActivePort";
  std::string content;
  if (int err = read_whole_file(file, content); err != 0)
    return std::unexpected(error_from_backend_message(fmt::format(
        "Cannot read {}: {}. Ensure Chrome ({}) is running and remote debugging is enabled at "
        "chrome://inspect/#remote-debugging",
        path_text(file), text::os_error_text(err), channel)));
  if (!text::is_utf8(content))
    return std::unexpected(error_from_backend_message(fmt::format(
        "Cannot read {}: stream did not contain valid UTF-8. Ensure Chrome ({}) is running and remote debugging "
        "is enabled at chrome://inspect/#remote-debugging",
        path_text(file), channel)));
  std::vector<std::string> lines;
  std::string_view rest = content;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    // Lines are trimmed and blank ones dropped, so Windows line ends or a trailing line feed do
    // not shift the two that count.
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim(line);
    if (!line.empty()) lines.emplace_back(line);
  }
  if (lines.size() < 2) return std::unexpected(backend(fmt::format("Invalid DevToolsActivePort content: {}", content)));
  std::string_view port_text = lines[0];
  // One leading plus sign is allowed, since parse_u64 takes digits only.
  std::string_view digits = port_text.starts_with('+') ? port_text.substr(1) : port_text;
  auto port = parse_u64(digits);
  if (!port || *port > 65535)
    return std::unexpected(backend(fmt::format("Invalid port '{}' in DevToolsActivePort", port_text)));
  return fmt::format("ws://127.0.0.1:{}{}", *port, lines[1]);
}

}  // namespace kestrune
