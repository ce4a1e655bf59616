#pragma once
// The system calls on one child that process.cpp and the exit handler share:
// pidfds, and waits on a child by its pidfd (or its id without one).
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace kestrune::child_syscalls {

inline int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

inline int pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// waitid on the child's pidfd when there is one, else on its pid.
inline int wait_child(pid_t pid, int pidfd, siginfo_t& info, int flags) {
  std::memset(&info, 0, sizeof info);
  int r;
  do {
    r = pidfd >= 0 ? ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, flags)
                   : ::waitid(P_PID, static_cast<id_t>(pid), &info, flags);
  } while (r < 0 && errno == EINTR);
  return r;
}

}  // namespace kestrune::child_syscalls
