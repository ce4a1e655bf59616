/*
 * Reads /proc to tell which processes are alive and how they relate, and reads descriptors with
 * blocking calls. The process listings share one walk over /proc that parses each stat record,
 * skips zombies and dead entries, and keeps what a predicate accepts. A result is a snapshot,
 * since processes may start or exit during the walk, so a settled state has to be polled for with
 * wait_until.
 */
#include "support/proc_util.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace test_support {

namespace {

struct Stat {
  pid_t pid = -1;
  pid_t ppid = -1;
  char state = '?';
  pid_t pgrp = -1;
  pid_t session = -1;
};

// Fields of /proc/<pid>/stat after the parenthesised command name.
bool read_stat(pid_t pid, Stat& out) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return false;
  // The command name may itself hold spaces and parentheses, so the last ')' ends it: "7 (a) b) S
  // 1 7 7" leaves " S 1 7 7", which gives state S, parent 1, group 7 and session 7.
  auto close = line.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(line.substr(close + 1));
  rest >> out.state >> out.ppid >> out.pgrp >> out.session;
  out.pid = pid;
  return static_cast<bool>(rest);
}

template <class Pred>
std::vector<pid_t> scan(Pred pred) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    // /proc also holds entries such as "self" and "meminfo"; skipping names that are not all
    // digits keeps std::stol from throwing on them.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = static_cast<pid_t>(std::stol(name));
    Stat st;
    // A process that exits between the listing and this read makes read_stat fail and is skipped.
    if (!read_stat(pid, st) || st.state == 'Z' || st.state == 'X') continue;
    if (pred(st)) found.push_back(pid);
  }
  return found;
}

}  // namespace

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // An interrupted read is retried; another error ends the loop as end of file does, and the
    // bytes read so far are returned.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string read_line(int fd) {
  std::string out;
  char c;
  for (;;) {
    // One byte at a time, so nothing after the line feed is consumed and the next read starts on
    // the following line.
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    out += c;
  }
  return out;
}

bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Tested before the deadline, so the condition is tried at least once even with a zero limit,
    // and once more after the last sleep.
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool process_alive(pid_t pid) {
  Stat st;
  return read_stat(pid, st) && st.state != 'Z' && st.state != 'X';
}

std::vector<pid_t> group_members(pid_t pgid) {
  return scan([&](const Stat& s) { return s.pgrp == pgid; });
}

std::vector<pid_t> children_of(pid_t parent) {
  return scan([&](const Stat& s) { return s.ppid == parent; });
}

std::vector<pid_t> session_members(pid_t sid) {
  return scan([&](const Stat& s) { return s.session == sid; });
}

std::vector<pid_t> processes_mentioning(const std::string& needle) {
  return scan([&](const Stat& s) {
    // Plain reads: a process that exits while its command line is read makes
    // the read fail (ESRCH), which a stream buffer would throw out of here.
    const std::string path = "/proc/" + std::to_string(s.pid) + "/cmdline";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const std::string cmd = read_all(fd);
    ::close(fd);
    // Arguments in cmdline are separated by NUL bytes, so a needle with a space matches only
    // inside a single argument.
    return cmd.find(needle) != std::string::npos;
  });
}

pid_t session_of(pid_t pid) {
  Stat st;
  // A zombie still has a stat record, so its session is reported although process_alive says
  // false.
  return read_stat(pid, st) ? st.session : -1;
}

}  // namespace test_support
