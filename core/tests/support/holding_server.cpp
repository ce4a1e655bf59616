/*
 * Accepts loopback connections and gives each a thread that reads one request head, writes the
 * bytes configured for its path and then blocks in reads. The destructor wakes the blocked threads
 * by shutting their sockets down, then joins them.
 */
#include "support/holding_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace test_support {

HoldingServer::HoldingServer(std::map<std::string, std::string> heads) : heads_(std::move(heads)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the system picks a free one, which getsockname reads back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("holding server: cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_all(); });
}

HoldingServer::~HoldingServer() {
  ::shutdown(listener_, SHUT_RDWR);
  // Once the acceptor has ended, no connection can be added, so the later loops need no lock.
  acceptor_.join();
  {
    std::lock_guard lk(mutex_);
    for (int fd : clients_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : connections_) t.join();
  // Closed only after the joins, so no thread reads from a descriptor number that was already
  // reused.
  for (int fd : clients_) ::close(fd);
  ::close(listener_);
}

std::string HoldingServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void HoldingServer::accept_all() {
  for (;;) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    std::lock_guard lk(mutex_);
    clients_.push_back(fd);
    connections_.emplace_back([this, fd] { hold(fd); });
  }
}

void HoldingServer::hold(int fd) const {
  std::string request;
  char buffer[4096];
  // The head may arrive in several reads; a blank line ends it.
  while (request.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return;
    request.append(buffer, static_cast<std::size_t>(n));
  }
  for (const auto& [path, head] : heads_) {
    // The trailing space makes the whole target count: "/a" does not match "GET /ab HTTP/1.1".
    if (request.starts_with("GET " + path + " ")) {
      if (::write(fd, head.data(), head.size()) < 0) return;
      break;
    }
  }
  while (::read(fd, buffer, sizeof buffer) > 0) {
  }
}

}  // namespace test_support
