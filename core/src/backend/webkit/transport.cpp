/*
 * Carries JSON messages over a pair of socket descriptors, with a NUL byte marking where each one
 * ends. Creating a transport starts a detached thread that receives bytes, cuts them into
 * messages, parses them and queues the results, while the caller gets the receiving end and a
 * shared writer. Writing happens on the calling thread under the writer's mutex. The two
 * directions share no state here, so a blocked read does not hold up a write.
 */
#include "backend/webkit/transport.hpp"

#include <pthread.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "backend/json_scan.hpp"
#include "util/json.hpp"
#include "util/json_depth.hpp"

namespace kestrune {

namespace {

std::string system_error_text(int errnum) { return bare_error_text(CoreError::from_io(errnum)); }

// The error reply that stands for a message nested too deeply to read: the
// message's own top-level id with the nesting text, or nothing for a message
// without an id.
std::optional<Json> too_deep_reply(std::string_view message) {
  // Only the raw id text is parsed, which avoids reading the deep message again. An id that is not
  // an integer gives nothing, and an integer id 7 gives an object with id 7 and an error message.
  auto raw = json_scan::find_field(message, "id");
  if (!raw) return std::nullopt;
  auto id = json::parse(*raw, {.max_depth = 1});
  if (!id || !json::as_i64(*id)) return std::nullopt;
  return Json{{"id", std::move(*id)}, {"error", {{"message", json::too_deep_text()}}}};
}

// Reads messages until the stream ends, a receive fails or nobody listens.
void webkit_reader_loop(UniqueFd fd, rt::mpsc::UnboundedSender<TransportItem> tx) {
  // Bytes from `pos` up to `fill` are received but not yet consumed. They survive from one message
  // to the next, since one receive may hold several messages or only part of one.
  std::vector<char> buf(8192);
  std::size_t pos = 0;
  std::size_t fill = 0;
  bool at_end = false;
  for (;;) {
    std::string message;
    message.reserve(1024);
    bool complete = false;
    while (!complete) {
      if (pos == fill) {
        if (at_end) break;
        ssize_t n;
        do {
          n = ::recv(fd.get(), buf.data(), buf.size(), 0);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
          // Saved at once, because later calls may overwrite errno.
          const int err = errno;
          if (!tx.is_closed()) (void)tx.send(std::unexpected(WebKitTransportError{WebKitTransportError::Io{system_error_text(err)}}));
          return;
        }
        if (n == 0) {
          at_end = true;
          break;
        }
        pos = 0;
        fill = static_cast<std::size_t>(n);
      }
      const char* start = buf.data() + pos;
      const void* nul = std::memchr(start, 0, fill - pos);
      if (nul) {
        // The length counts the NUL, so `pos` lands on the next message. With 12 bytes holding
        // {"id":1}, a NUL and 3 more bytes, `len` is 9 and those 3 bytes start the next message.
        const std::size_t len = static_cast<const char*>(nul) - start + 1;
        message.append(start, len);
        pos += len;
        complete = true;
      } else {
        message.append(start, fill - pos);
        pos = fill;
      }
    }
    if (message.empty()) return;  // end of stream at a message boundary
    if (message.back() == '\0') message.pop_back();
    // A lone NUL carries no message and is skipped.
    if (message.empty()) continue;
    TransportItem item;
    if (auto parsed = json::parse(message, json::kOutside)) {
      item = std::move(*parsed);
    } else if (json::is_too_deep(parsed.error())) {
      // Beyond what the library reads: the command it answers fails and the
      // connection goes on; an event is dropped.
      auto reply = too_deep_reply(message);
      if (!reply) continue;
      item = std::move(*reply);
    } else {
      item = std::unexpected(WebKitTransportError{WebKitTransportError::Json{parsed.error().text()}});
    }
    if (tx.is_closed() || !tx.send(std::move(item))) return;
    // Text left without a NUL at the end of the stream is still parsed and sent before the loop
    // stops here.
    if (at_end && pos == fill) return;
  }
}

}  // namespace

std::string WebKitTransportError::text() const {
  struct V {
    std::string operator()(const Closed&) const { return "transport closed"; }
    std::string operator()(const Io& e) const { return fmt::format("io: {}", e.text); }
    std::string operator()(const Json& e) const { return fmt::format("json: {}", e.text); }
  };
  return std::visit(V{}, value);
}

std::expected<WebKitTransport, std::string> WebKitTransport::create(UniqueFd read_fd, UniqueFd write_fd) {
  auto [tx, rx] = rt::mpsc::unbounded_channel<TransportItem>();
  try {
    std::thread reader([fd = std::move(read_fd), tx = std::move(tx)]() mutable {
      ::pthread_setname_np(::pthread_self(), "webkit-reader");
      webkit_reader_loop(std::move(fd), std::move(tx));
    });
    // Nobody joins the thread. A dropped receiver is noticed only once a message has been cut or a
    // receive has failed, not while `recv` blocks.
    reader.detach();
  } catch (const std::system_error& e) {
    return std::unexpected(fmt::format("spawn webkit-reader: {}", system_error_text(e.code().value())));
  }
  return WebKitTransport{std::move(rx), std::make_shared<WebKitWriter>(std::move(write_fd))};
}

std::expected<void, WebKitTransportError> write_webkit_message(WebKitWriter& writer, const nlohmann::json& message) {
  std::string text;
  text.reserve(128);
  text = json::write(message);
  text.push_back('\0');
  // Held across the whole loop, because a send may take only part of the text and another writer's
  // bytes must not land in between.
  std::lock_guard lk(writer.mutex);
  if (!writer.fd) return std::unexpected(WebKitTransportError{WebKitTransportError::Closed{}});
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::send(writer.fd.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(WebKitTransportError{WebKitTransportError::Io{system_error_text(errno)}});
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace kestrune
