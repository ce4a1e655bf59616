#pragma once
// Child processes and temporary folders.
//
// Children are started with posix_spawn, never with fork in this (threaded)
// process. Their exit is observed and their signals are sent through a process
// file descriptor, so a reaped process id is never signalled by mistake. Only
// the child's own id is ever waited for: the host process (Node.js' libuv)
// owns SIGCHLD and a wait for any child would steal its children.
#include <sys/types.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"
#include "runtime/runtime.hpp"

namespace kestrune {

// Owner of one file descriptor; closes it when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// A pipe, both ends close-on-exec.
struct PipeEnds {
  UniqueFd read;
  UniqueFd write;
};
Result<PipeEnds> make_pipe();

// A connected pair of Unix stream sockets, both close-on-exec.
Result<std::pair<UniqueFd, UniqueFd>> make_socket_pair();

Result<void> set_nonblocking(int fd, bool on = true);
Result<void> set_cloexec(int fd, bool on = true);

// Where one of the child's standard streams goes.
struct Stdio {
  enum class Kind : std::uint8_t { Inherit, Null, Pipe, Fd };
  Kind kind = Kind::Inherit;
  int fd = -1;  // Kind::Fd: this process's descriptor, duplicated into the child

  static Stdio inherit() { return {Kind::Inherit, -1}; }
  static Stdio null() { return {Kind::Null, -1}; }
  // A new pipe; this process keeps the other end (ChildProcess::take_std_*).
  static Stdio pipe() { return {Kind::Pipe, -1}; }
  static Stdio from_fd(int fd) { return {Kind::Fd, fd}; }
};

struct SpawnOptions {
  // The program: a path, or a bare name looked up in PATH.
  std::string program;
  // The arguments after argv[0].
  std::vector<std::string> args;
  // argv[0]; the program when absent.
  std::optional<std::string> arg0;
  std::optional<std::filesystem::path> cwd;

  // The environment starts as this process's own (empty when `clear_env`);
  // then each change sets a variable (a value) or removes it (no value), in order.
  bool clear_env = false;
  std::vector<std::pair<std::string, std::optional<std::string>>> env;

  Stdio std_in = Stdio::inherit();
  Stdio std_out = Stdio::inherit();
  Stdio std_err = Stdio::inherit();

  // child_fds[i] becomes descriptor 3 + i in the child, not close-on-exec. The
  // same descriptor may be given more than once, and the given numbers may
  // themselves be 3 or 4: every source is first moved above all targets.
  std::vector<int> child_fds;

  // Start the child as the leader of a new session and process group, so the
  // whole tree it starts can be signalled at once (ChildProcess::kill_group).
  bool new_session = false;

  // Close every other descriptor in the child (those this process opened
  // without close-on-exec included).
  bool close_other_fds = true;
};

// How a child ended.
struct ExitStatus {
  int code = 0;    // exit code; meaningful when signal == 0
  int signal = 0;  // terminating signal, 0 when the child exited normally
  bool core_dumped = false;

  bool exited() const { return signal == 0; }
  bool success() const { return signal == 0 && code == 0; }
  // "exit status: 3", "signal: 9 (SIGKILL)", "signal: 11 (SIGSEGV) (core dumped)".
  std::string text() const;
  bool operator==(const ExitStatus&) const = default;
};

// A started child. Move-only. Not synchronised: one owner at a time.
//
// Dropping it while the child has not been reaped sends the child SIGKILL
// (unless kill_on_drop was turned off) and leaves the reaping to the shared
// runtime in the background, so no zombie stays behind.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&& o) noexcept;
  ChildProcess& operator=(ChildProcess&& o) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  bool valid() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // -1 when the kernel gives none.
  int pidfd() const { return pidfd_.get(); }
  bool leads_group() const { return leads_group_; }
  bool reaped() const { return reaped_; }
  // The status once reaped.
  const std::optional<ExitStatus>& status() const { return status_; }

  // Whether dropping it kills the child; such a child is also killed when this
  // process exits without dropping it.
  void set_kill_on_drop(bool on);

  // This process's ends of the Stdio::pipe() streams.
  UniqueFd take_std_in() { return std::move(std_in_); }
  UniqueFd take_std_out() { return std::move(std_out_); }
  UniqueFd take_std_err() { return std::move(std_err_); }
  UniqueFd& std_in() { return std_in_; }
  UniqueFd& std_out() { return std_out_; }
  UniqueFd& std_err() { return std_err_; }

  // Reaps the child when it has exited; nothing when it still runs.
  Result<std::optional<ExitStatus>> try_wait();
  // Whether the child has exited, without reaping it (its id stays reserved).
  Result<bool> has_exited();
  // Blocks until the child has exited and reaps it.
  Result<ExitStatus> wait();
  // Waits on the runtime without blocking a thread, then reaps. Cancellable.
  rt::Task<Result<ExitStatus>> async_wait();

  // Signals the child. Fails with ESRCH once it has been reaped.
  Result<void> kill(int sig = SIGKILL);
  // Signals the child's whole process group. Only for a group leader, and only
  // before the leader is reaped (afterwards its group id may belong to others).
  Result<void> kill_group(int sig = SIGKILL);

 private:
  friend Result<ChildProcess> spawn_process(const SpawnOptions& opts);
  Result<std::optional<ExitStatus>> wait_impl(bool block);

  pid_t pid_ = -1;
  UniqueFd pidfd_;
  UniqueFd std_in_, std_out_, std_err_;
  bool leads_group_ = false;
  bool kill_on_drop_ = true;
  bool reaped_ = false;
  std::optional<ExitStatus> status_;
  // The exit handler's record of the child (0: none).
  std::uint64_t exit_entry_ = 0;
};

// Reads everything from `fd` on the shared runtime until its end or an error,
// then closes it: a child writing into a pipe nobody reads would stall once
// the pipe is full. Each chunk read goes to `on_bytes` and the end, once, to
// `on_end` (both may be empty: the output is discarded).
void drain_in_background(UniqueFd fd, std::function<void(std::string_view)> on_bytes = {},
                         std::function<void()> on_end = {});

// Starts a child. Failures (including a program that cannot be executed) are
// Io errors holding the system's text, "No such file or directory (os error 2)".
Result<ChildProcess> spawn_process(const SpawnOptions& opts);

// A temporary folder (mode 0700) removed with all its contents when dropped, or
// when the process exits while it is still held.
class TempDir {
 public:
  // Makes "<parent>/<prefix>XXXXXX" where X is one of A-Z, a-z, 0-9; a name
  // that exists already is retried. The parent defaults to the system's
  // temporary folder (TMPDIR, else /tmp). The prefix may not contain '/'.
  static Result<TempDir> create(std::string_view prefix,
                                const std::optional<std::filesystem::path>& parent = std::nullopt);

  TempDir() = default;
  TempDir(TempDir&& o) noexcept
      : path_(std::exchange(o.path_, {})), exit_entry_(std::exchange(o.exit_entry_, 0)) {}
  TempDir& operator=(TempDir&& o) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  bool valid() const { return !path_.empty(); }
  const std::filesystem::path& path() const { return path_; }
  // Hands the folder over without removing it.
  std::filesystem::path release();
  // Removes the folder now; errors are reported.
  Result<void> remove();

 private:
  explicit TempDir(std::filesystem::path p);
  std::filesystem::path path_;
  // The exit handler's record of the folder (0: none).
  std::uint64_t exit_entry_ = 0;
};

// Removes a folder and everything inside; symbolic links are removed, not followed.
void remove_tree_quietly(const std::filesystem::path& path);

}  // namespace kestrune
