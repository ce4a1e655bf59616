#include "util/exit_sweep.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <thread>
#include <vector>

#include "util/child_syscalls.hpp"
#include "util/process.hpp"

namespace kestrune::exit_sweep {

namespace {

struct Child {
  pid_t pid = -1;
  int pidfd = -1;  // owned by the entry
  bool leads_group = false;
};

struct Entries {
  std::mutex mutex;
  EntryId next = 1;
  std::map<EntryId, Child> children;
  std::map<EntryId, std::filesystem::path> folders;
};

// Never destroyed: the exit handler runs after static destructors may have.
Entries& entries() {
  static auto* e = new Entries;
  return *e;
}

void run_at_exit() { run_now(); }

void install_handler() {
  static std::once_flag once;
  std::call_once(once, [] { std::atexit(run_at_exit); });
}

void close_child(Child& c) {
  if (c.pidfd >= 0) ::close(c.pidfd);
  c.pidfd = -1;
}

// Whether the child has ended (not reaping it); a child that cannot be asked
// about counts as ended.
bool has_ended(const Child& c) {
  siginfo_t info;
  return child_syscalls::wait_child(c.pid, c.pidfd, info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0;
}

void kill_child(const Child& c) {
  // Unreaped, the leader keeps its group id reserved: the group is still its own.
  if (c.leads_group) ::killpg(c.pid, SIGKILL);
  if (c.pidfd >= 0) {
    child_syscalls::pidfd_send_signal(c.pidfd, SIGKILL);
  } else {
    ::kill(c.pid, SIGKILL);
  }
}

}  // namespace

EntryId add_child(pid_t pid, int pidfd, bool leads_group) {
  if (pid <= 0) return 0;
  Child c{pid, pidfd >= 0 ? ::fcntl(pidfd, F_DUPFD_CLOEXEC, 3) : -1, leads_group};
  install_handler();
  Entries& e = entries();
  std::lock_guard guard(e.mutex);
  EntryId id = e.next++;
  e.children.emplace(id, c);
  return id;
}

EntryId add_folder(std::filesystem::path path) {
  if (path.empty()) return 0;
  install_handler();
  Entries& e = entries();
  std::lock_guard guard(e.mutex);
  EntryId id = e.next++;
  e.folders.emplace(id, std::move(path));
  return id;
}

std::unique_lock<std::mutex> lock() { return std::unique_lock(entries().mutex); }

void remove_held(EntryId id, const std::unique_lock<std::mutex>&) {
  if (id == 0) return;
  Entries& e = entries();
  if (auto it = e.children.find(id); it != e.children.end()) {
    close_child(it->second);
    e.children.erase(it);
    return;
  }
  e.folders.erase(id);
}

void remove(EntryId id) {
  if (id == 0) return;
  auto held = lock();
  remove_held(id, held);
}

void run_now() {
  Entries& e = entries();
  std::vector<Child> children;
  std::vector<std::filesystem::path> folders;
  {
    std::lock_guard guard(e.mutex);
    // Signalled under the lock: nobody reaps a recorded child meanwhile.
    for (auto& [id, c] : e.children) {
      kill_child(c);
      children.push_back(c);
    }
    e.children.clear();
    for (auto& [id, path] : e.folders) folders.push_back(std::move(path));
    e.folders.clear();
  }
  // A browser still writes into its profile until it is gone: give the killed
  // children a moment (SIGKILL takes effect at once; this bounds a stuck one).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (Child& c : children) {
    while (!has_ended(c) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    close_child(c);
  }
  for (const auto& path : folders) remove_tree_quietly(path);
}

}  // namespace kestrune::exit_sweep
