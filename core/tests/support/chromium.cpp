/*
 * Finds a Chromium binary, starts it headless on a fresh profile and exchanges debugging messages
 * with it. In pipe mode, launch keeps one end of a socket pair, and send and receive carry
 * NUL-terminated messages over it. In port mode, launch polls a file in the profile until the
 * browser has written its port and path there. The Chromium object owns profile, process and
 * socket, and stop releases them in an order that matters.
 */
#include "support/chromium.hpp"

#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace test_support {

using namespace kestrune;

namespace {

struct Candidate {
  std::string path;
  bool from_variable = false;
};

Candidate chromium_candidate() {
  const char* env = std::getenv("CHROMIUM_PATH");
  if (env && *env) return {env, true};
  return {"/usr/bin/chromium", false};
}

bool is_executable_file(const std::string& path) {
  std::error_code ec;
  // The error_code overload makes an unreadable or missing path count as false instead of
  // throwing.
  return std::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string chromium_executable() {
  Candidate c = chromium_candidate();
  return is_executable_file(c.path) ? c.path : std::string();
}

std::string chromium_missing_reason() {
  Candidate c = chromium_candidate();
  if (is_executable_file(c.path)) return {};
  if (c.from_variable) return "chromium not found: CHROMIUM_PATH=" + c.path + " is not an executable file";
  return "chromium not found: " + c.path + " is not an executable file (install it or set CHROMIUM_PATH)";
}

bool browsers_required() {
  const char* ci = std::getenv("CI");
  if (!ci) return false;
  std::string v(ci);
  for (char& ch : v) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // The value was lowercased above, so "False" and "FALSE" also mean no CI.
  return !v.empty() && v != "0" && v != "false";
}

std::vector<std::string> chromium_test_flags() {
  return {"--headless",          "--no-sandbox",  "--disable-gpu", "--disable-background-networking",
          "--disable-component-update", "--no-first-run", "--disable-dev-shm-usage"};
}

Result<std::unique_ptr<Chromium>> Chromium::launch(Options opts) {
  // Owned from the start, so an early return below destroys it and stop() cleans up whatever was
  // already set up.
  std::unique_ptr<Chromium> c(new Chromium());
  auto dir = TempDir::create("kestrune-test-chromium-");
  if (!dir) return std::unexpected(dir.error());
  c->profile_ = std::move(*dir);

  SpawnOptions o;
  o.program = chromium_executable();
  if (o.program.empty()) return std::unexpected(CoreError::backend("chromium not installed"));
  o.args = chromium_test_flags();
  o.args.push_back("--user-data-dir=" + c->profile_.path().string());
  std::optional<std::pair<UniqueFd, UniqueFd>> sockets;
  if (opts.debugging == Debugging::Pipe) {
    auto s = make_socket_pair();
    if (!s) return std::unexpected(s.error());
    sockets = std::move(*s);
    o.args.push_back("--remote-debugging-pipe");
    // A socket carries both directions, so the same end serves as the browser's descriptor 3,
    // where it reads commands, and 4, where it writes replies.
    o.child_fds = {sockets->second.get(), sockets->second.get()};
  } else {
    o.args.push_back("--remote-debugging-port=0");
  }
  o.args.insert(o.args.end(), opts.extra_args.begin(), opts.extra_args.end());
  o.args.push_back("about:blank");
  o.std_in = Stdio::null();
  o.std_out = Stdio::null();
  o.std_err = Stdio::null();
  o.new_session = true;
  auto child = spawn_process(o);
  if (!child) return std::unexpected(child.error());
  c->child_ = std::move(*child);

  if (sockets) {
    c->pipe_ = std::move(sockets->first);
    return c;
  }
  auto file = c->profile_.path() / "DevToolsActivePort";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream f(file);
    std::string port, path;
    // Both lines must be present and non-empty; a file caught with only the port is read again on
    // the next round.
    if (std::getline(f, port) && std::getline(f, path) && !port.empty() && !path.empty()) {
      c->port_ = static_cast<std::uint16_t>(std::stoi(port));
      c->ws_url_ = "ws://127.0.0.1:" + port + path;
      return c;
    }
    // A failed status check counts as an exit, which ends the wait early rather than at the 20 s
    // deadline.
    if (c->child_.has_exited().value_or(true))
      return std::unexpected(CoreError::backend("chromium exited before writing DevToolsActivePort"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::unexpected(CoreError::timeout(20000, "waiting for DevToolsActivePort"));
}

Chromium::~Chromium() { stop(); }

// The browser is killed and reaped before its profile is removed, so it can't write there during
// the removal. A second call, such as the destructor's after an explicit stop, skips the kill
// because the child is already reaped.
void Chromium::stop() {
  pipe_.reset();
  if (child_.valid() && !child_.reaped()) {
    (void)child_.kill_group(SIGKILL);  // while the leader is unreaped
    (void)child_.kill(SIGKILL);
    (void)child_.wait();
  }
  (void)profile_.remove();
}

bool Chromium::send(std::string_view message) {
  std::string bytes(message);
  bytes.push_back('\0');
  std::size_t off = 0;
  while (off < bytes.size()) {
    // A write may take only part of the message, so off advances by what was accepted and the loop
    // sends the rest.
    ssize_t n = ::write(pipe_.get(), bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<std::string> Chromium::receive(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Buffered data is checked before the clock, so a message already here is returned even with a
    // zero timeout. One read can bring several: "a", NUL, "b" returns "a" and keeps "b" in
    // pending_ for later.
    auto nul = pending_.find('\0');
    if (nul != std::string::npos) {
      std::string m = pending_.substr(0, nul);
      pending_.erase(0, nul + 1);
      return m;
    }
    // Recomputed each round, so interrupted polls and partial messages don't extend the total
    // wait; under 1 ms left truncates to 0 and counts as timed out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{pipe_.get(), POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char buf[65536];
    ssize_t n = ::read(pipe_.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace test_support
