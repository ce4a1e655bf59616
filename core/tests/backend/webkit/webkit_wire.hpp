#pragma once
// The far end of a WebKit pipe in tests: a socket pair whose one end a
// transport or connection uses while the test reads and writes the other.
#include <sys/socket.h>

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "backend/webkit/connection.hpp"
#include "util/json.hpp"
#include "util/process.hpp"

namespace webkit_test {

struct Wire {
  kestrune::UniqueFd ours;    // what the code under test uses
  kestrune::UniqueFd theirs;  // the test's end
  std::string buffered;

  static Wire make() {
    auto pair = kestrune::make_socket_pair();
    if (!pair) throw std::runtime_error("socketpair");
    return Wire{std::move(pair->first), std::move(pair->second), {}};
  }
  void write_raw(std::string_view bytes) const {
    while (!bytes.empty()) {
      ssize_t n = ::send(theirs.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("write to wire");
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void write(const nlohmann::json& message) const { write_raw(kestrune::json::write(message) + std::string(1, '\0')); }
  // The next NUL-ended message the code under test wrote, as text.
  std::string read_text() {
    for (;;) {
      if (auto nul = buffered.find('\0'); nul != std::string::npos) {
        std::string m = buffered.substr(0, nul);
        buffered.erase(0, nul + 1);
        return m;
      }
      char chunk[4096];
      ssize_t n = ::recv(theirs.get(), chunk, sizeof chunk, 0);
      if (n <= 0) throw std::runtime_error("wire closed");
      buffered.append(chunk, static_cast<std::size_t>(n));
    }
  }
  nlohmann::json read() { return *kestrune::json::parse(read_text()); }
};

// A connection over one socket pair both ways: commands go out on `wire` and
// what the test writes there comes back in.
struct WireConnection {
  Wire wire;
  std::shared_ptr<kestrune::WebKitConnection> conn;

  static WireConnection make() {
    Wire w = Wire::make();
    kestrune::UniqueFd read_fd(::dup(w.ours.get()));
    auto transport = kestrune::WebKitTransport::create(std::move(read_fd), std::move(w.ours));
    if (!transport) throw std::runtime_error(transport.error());
    return WireConnection{std::move(w), kestrune::WebKitConnection::create(std::move(*transport))};
  }
  kestrune::WebKitSession session(kestrune::WebKitRoute route) const { return {std::move(route), conn}; }
};

}  // namespace webkit_test
