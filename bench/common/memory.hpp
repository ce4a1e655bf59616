#pragma once
// Memory readings shared by the benchmark programs (no library code): this
// process's resident set, and the proportional set of a browser's process
// tree, both in kB as /proc gives them.
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/samples.hpp"

namespace bench {

// The value in kB of the line "<key>: <n> kB" of a /proc file, or -1.
inline long proc_kb(const std::string& path, const char* key) {
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return -1;
  long value = -1;
  const std::size_t len = std::strlen(key);
  char line[256];
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, key, len) == 0 && line[len] == ':') {
      value = std::strtol(line + len + 1, nullptr, 10);
      break;
    }
  }
  std::fclose(f);
  return value;
}

inline long self_rss_kb() { return proc_kb("/proc/self/status", "VmRSS"); }

// Every process below `root` (its children, theirs, and so on).
inline std::vector<pid_t> descendants(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::FILE* f = std::fopen(("/proc/" + name + "/stat").c_str(), "r");
    if (!f) continue;  // ended meanwhile
    char buf[512];
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    // "pid (comm) state ppid ...": the command may hold spaces and brackets.
    const char* close = std::strrchr(buf, ')');
    if (!close) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(close + 1, " %c %d", &state, &ppid) != 2) continue;
    children.emplace(static_cast<pid_t>(ppid), static_cast<pid_t>(std::atoi(name.c_str())));
  }
  std::vector<pid_t> out;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    auto [first, last] = children.equal_range(p);
    for (auto it = first; it != last; ++it) {
      out.push_back(it->second);
      todo.push_back(it->second);
    }
  }
  return out;
}

// The summed proportional set size of `pids`, in kB.
inline long pss_kb(const std::vector<pid_t>& pids) {
  long total = 0;
  for (pid_t p : pids) {
    const long v = proc_kb("/proc/" + std::to_string(p) + "/smaps_rollup", "Pss");
    if (v > 0) total += v;
  }
  return total;
}

// Writes this process's resident set ("rss") and the total proportional set
// of every process below it ("pss": the browsers it started) as samples.
inline void report_memory(const std::string& mode) {
  Samples rss("rss", mode);
  rss.add_value(static_cast<double>(self_rss_kb()));
  rss.summary();
  Samples pss("pss", mode);
  pss.add_value(static_cast<double>(pss_kb(descendants(::getpid()))));
  pss.summary();
}

}  // namespace bench
