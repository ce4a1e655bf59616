#pragma once
// Tests against the scripted WebKit peer (fixtures/webkit_peer.js), started
// by the real launch path through KESTRUNE_WEBKIT. The peer logs its argv,
// every command and every protocol violation it saw, and answers requests on
// its control socket.
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/dispatch/dispatch.hpp"
#include "backend/webkit/browser.hpp"
#include "backend/webkit/connection.hpp"
#include "support/run_task.hpp"
#include "support/scratch_dir.hpp"
#include "util/json.hpp"

namespace webkit_test {

inline std::string peer_program() { return std::string(KESTRUNE_TEST_DIR) + "/fixtures/webkit_peer.js"; }

class Peer {
 public:
  // The peer plays messages in the order KESTRUNE_WEBKIT_PEER_ORDER names
  // (as written when unset).
  Peer() {
    std::filesystem::create_directories(dir());
    ::setenv("KESTRUNE_WEBKIT", peer_program().c_str(), 1);
    ::setenv("KESTRUNE_WEBKIT_PEER_DIR", dir().c_str(), 1);
  }
  ~Peer() {
    ::unsetenv("KESTRUNE_WEBKIT");
    ::unsetenv("KESTRUNE_WEBKIT_PEER_DIR");
  }
  std::filesystem::path dir() const { return scratch_.dir() / "peer"; }
  const test_support::ScratchDir& scratch() const { return scratch_; }

  // One request on the control socket; its answer.
  nlohmann::json control(const nlohmann::json& request) const {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = (dir() / "control.sock").native();
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      throw std::runtime_error("peer control socket: " + path);
    }
    std::string line = kestrune::json::write(request) + "\n";
    (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    std::string answer;
    char c;
    while (::recv(fd, &c, 1, 0) == 1 && c != '\n') answer.push_back(c);
    ::close(fd);
    auto parsed = kestrune::json::parse(answer);
    if (!parsed || !(*parsed)["ok"].get<bool>()) throw std::runtime_error("peer control: " + answer);
    return *parsed;
  }
  void emit(std::string to, std::string method, nlohmann::json params) const {
    control({{"op", "emit"}, {"to", std::move(to)}, {"method", std::move(method)}, {"params", std::move(params)}});
  }
  // The last page runs `source` in its main world, as its own script would.
  void script(std::string source) const { control({{"op", "script"}, {"source", std::move(source)}}); }
  // The reply of a page target's `method` whose parameters' JSON holds
  // `match` comes spoilt at `path` ("drop", "null", "number", "text" or
  // "garble"), as a faulty browser's would.
  void damage(std::string method, std::string match, std::vector<std::string> path, std::string to) const {
    control({{"op", "damage"}, {"method", std::move(method)}, {"match", std::move(match)}, {"path", std::move(path)},
             {"to", std::move(to)}});
  }
  // The order the peer plays messages of several sources in: "written",
  // "reversed" or "together".
  void order(std::string order) const { control({{"op", "order"}, {"order", std::move(order)}}); }
  // A page target's `method` gets an error reply from now on.
  void fail(std::string method) const { control({{"op", "fail"}, {"method", std::move(method)}}); }

  std::vector<nlohmann::json> log() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir() / "log.jsonl");
    for (std::string line; std::getline(in, line);) {
      if (auto v = kestrune::json::parse(line)) out.push_back(std::move(*v));
    }
    return out;
  }
  // The methods of the commands the peer received (inner ones unwrapped), in order.
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const auto& e : log()) {
      if (!e.contains("command") || !e["command"].is_object()) continue;
      const auto& m = e["command"].value("method", "");
      if (m != "Target.sendMessageToTarget") out.push_back(m);
    }
    return out;
  }
  // Each command as "<method> <params>" (with "@<target>" for target commands).
  std::vector<nlohmann::json> commands(std::string_view method) const {
    std::vector<nlohmann::json> out;
    for (const auto& e : log()) {
      if (e.contains("command") && e["command"].is_object() && e["command"].value("method", "") == method)
        out.push_back(e);
    }
    return out;
  }
  // The parameters of every `method` command, in order.
  std::vector<nlohmann::json> sent(std::string_view method) const {
    std::vector<nlohmann::json> out;
    for (const auto& e : commands(method)) out.push_back(e["command"]["params"]);
    return out;
  }
  std::vector<std::string> violations() const {
    std::vector<std::string> out;
    for (const auto& e : log()) {
      if (e.contains("violation")) out.push_back(e["violation"].get<std::string>());
    }
    return out;
  }

 private:
  test_support::ScratchDir scratch_;
};

inline kestrune::AnyPage any(const kestrune::WebKitPage& page) {
  return kestrune::AnyPage(kestrune::AnyPage::WebKit{page});
}

// A launched browser on the peer, closed at the end of the test.
struct PeerBrowser {
  Peer peer;
  kestrune::WebKitBrowser browser;

  PeerBrowser() {
    auto launched = test_support::run(kestrune::WebKitBrowser::launch(kestrune::WebKitLaunchOptions{.headless = true}));
    if (!launched) throw std::runtime_error("launch: " + launched.error().text());
    browser = std::move(*launched);
  }
  ~PeerBrowser() {
    test_support::run(browser.close());
    EXPECT_EQ(peer.violations(), std::vector<std::string>{});
  }
  kestrune::WebKitPage new_page(std::string url = "") {
    auto page = test_support::run(browser.new_page(std::move(url), std::nullopt, std::nullopt));
    if (!page) throw std::runtime_error("new page: " + page.error().text());
    return *page;
  }
};

}  // namespace webkit_test
