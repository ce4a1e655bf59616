#pragma once
// Small helpers for tests that start processes and look at /proc.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace test_support {

// Reads a descriptor to its end (blocking).
std::string read_all(int fd);
// Reads up to a line feed (not included) or the end (blocking).
std::string read_line(int fd);

// Polls `cond` every 10 ms until it holds or `limit` passes.
bool wait_until(const std::function<bool()>& cond,
                std::chrono::milliseconds limit = std::chrono::milliseconds(10000));

// Whether the process exists and is not a zombie.
bool process_alive(pid_t pid);

// Live (non-zombie) processes whose process group is `pgid`.
std::vector<pid_t> group_members(pid_t pgid);
// Live processes of the session `sid`.
std::vector<pid_t> session_members(pid_t sid);
// Live processes whose command line contains `needle`.
std::vector<pid_t> processes_mentioning(const std::string& needle);

// Live processes whose parent is `parent`.
std::vector<pid_t> children_of(pid_t parent);

// The session id of a process, -1 when it does not exist.
pid_t session_of(pid_t pid);

}  // namespace test_support
