#pragma once
// A loopback HTTP server that never finishes an answer: a path it knows gets
// the head (and any start of a body) given for it, any other path nothing at
// all, and every connection is then held open until the server stops.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace test_support {

class HoldingServer {
 public:
  // `heads`: by path, the exact bytes written before holding (status line,
  // headers, blank line, start of the body). Throws when it cannot listen.
  explicit HoldingServer(std::map<std::string, std::string> heads);
  ~HoldingServer();
  HoldingServer(const HoldingServer&) = delete;
  HoldingServer& operator=(const HoldingServer&) = delete;
  std::string url(std::string_view path) const;

 private:
  void accept_all();
  void hold(int fd) const;

  std::map<std::string, std::string> heads_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> clients_;
  std::vector<std::thread> connections_;
};

}  // namespace test_support
