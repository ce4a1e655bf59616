#include "util/process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/child_syscalls.hpp"
#include "util/exit_sweep.hpp"
#include "util/text.hpp"

extern char** environ;

namespace kestrune {

namespace {

namespace asio = boost::asio;
using child_syscalls::wait_child;

std::unexpected<CoreError> os_fail(int err) { return std::unexpected(CoreError::from_io(err)); }

ExitStatus status_from(const siginfo_t& info) {
  ExitStatus s;
  switch (info.si_code) {
    case CLD_EXITED:
      s.code = info.si_status;
      break;
    case CLD_DUMPED:
      s.core_dumped = true;
      s.signal = info.si_status;
      break;
    default:  // CLD_KILLED
      s.signal = info.si_status;
      break;
  }
  return s;
}

// Reaps a child that nobody owns any more, without holding a thread while it
// runs: the runtime watches its pidfd; without one a blocking-pool thread waits.
void reap_in_background(pid_t pid, UniqueFd pidfd) {
  auto& rt = rt::Runtime::get();
  if (pidfd) {
    try {
      auto sd = std::make_shared<asio::posix::stream_descriptor>(rt.io(), pidfd.get());
      pidfd.release();
      struct Waiter {
        std::shared_ptr<asio::posix::stream_descriptor> sd;
        void operator()(boost::system::error_code ec) const {
          siginfo_t info;
          int r = wait_child(-1, sd->native_handle(), info, WEXITED | WNOHANG);
          if (r == 0 && info.si_pid == 0 && !ec) {
            sd->async_wait(asio::posix::stream_descriptor::wait_read, Waiter{sd});
          }
          // Reaped, gone, or the runtime refuses: the descriptor closes with `sd`.
        }
      };
      sd->async_wait(asio::posix::stream_descriptor::wait_read, Waiter{sd});
      return;
    } catch (...) {
      // Could not register the descriptor: fall back to a blocking wait below.
    }
  }
  int fd = pidfd.release();
  asio::post(rt.blocking_pool(), [pid, fd] {
    siginfo_t info;
    wait_child(pid, fd, info, WEXITED);
    if (fd >= 0) ::close(fd);
  });
}

}  // namespace

void UniqueFd::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

Result<PipeEnds> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return os_fail(errno);
  return PipeEnds{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Result<std::pair<UniqueFd, UniqueFd>> make_socket_pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return os_fail(errno);
  return std::pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Result<void> set_nonblocking(int fd, bool on) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return os_fail(errno);
  int want = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (want != flags && ::fcntl(fd, F_SETFL, want) != 0) return os_fail(errno);
  return {};
}

Result<void> set_cloexec(int fd, bool on) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0) return os_fail(errno);
  int want = on ? (flags | FD_CLOEXEC) : (flags & ~FD_CLOEXEC);
  if (want != flags && ::fcntl(fd, F_SETFD, want) != 0) return os_fail(errno);
  return {};
}

std::string ExitStatus::text() const {
  if (signal == 0) return text::exit_status_text(CLD_EXITED, code);
  return text::exit_status_text(core_dumped ? CLD_DUMPED : CLD_KILLED, signal);
}

// --- ChildProcess ---

ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      pidfd_(std::move(o.pidfd_)),
      std_in_(std::move(o.std_in_)),
      std_out_(std::move(o.std_out_)),
      std_err_(std::move(o.std_err_)),
      leads_group_(o.leads_group_),
      kill_on_drop_(o.kill_on_drop_),
      reaped_(o.reaped_),
      status_(std::move(o.status_)),
      exit_entry_(std::exchange(o.exit_entry_, 0)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    this->~ChildProcess();
    new (this) ChildProcess(std::move(o));
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  // Killed here or not ours to kill: the exit handler has nothing left to do.
  exit_sweep::remove(std::exchange(exit_entry_, 0));
  if (pid_ <= 0 || reaped_) return;
  if (kill_on_drop_) (void)kill(SIGKILL);
  std_in_.reset();
  std_out_.reset();
  std_err_.reset();
  auto done = try_wait();
  if (!done || *done) return;  // reaped now, or nothing left to reap
  reap_in_background(pid_, std::move(pidfd_));
  pid_ = -1;
}

Result<std::optional<ExitStatus>> ChildProcess::wait_impl(bool block) {
  if (reaped_) {
    if (status_) return status_;
    return os_fail(ECHILD);
  }
  if (pid_ <= 0) return os_fail(ECHILD);
  siginfo_t info;
  // A blocking wait first waits for the end without reaping: the reaping
  // itself happens under the exit handler's lock, never a long wait.
  if (block && wait_child(pid_, pidfd_.get(), info, WEXITED | WNOWAIT) != 0) {
    int err = errno;
    if (err != ECHILD) return os_fail(err);
  }
  auto held = exit_sweep::lock();
  if (wait_child(pid_, pidfd_.get(), info, WEXITED | WNOHANG) != 0) {
    int err = errno;
    // ECHILD: someone else reaped it; its id may already be reused, so it must
    // never be signalled again.
    if (err == ECHILD) {
      reaped_ = true;
      exit_sweep::remove_held(std::exchange(exit_entry_, 0), held);
    }
    return os_fail(err);
  }
  if (info.si_pid == 0) return std::optional<ExitStatus>{};
  exit_sweep::remove_held(std::exchange(exit_entry_, 0), held);
  held.unlock();
  reaped_ = true;
  status_ = status_from(info);
  pidfd_.reset();
  return status_;
}

Result<std::optional<ExitStatus>> ChildProcess::try_wait() { return wait_impl(false); }

void ChildProcess::set_kill_on_drop(bool on) {
  kill_on_drop_ = on;
  if (!on) {
    exit_sweep::remove(std::exchange(exit_entry_, 0));
  } else if (exit_entry_ == 0 && pid_ > 0 && !reaped_) {
    exit_entry_ = exit_sweep::add_child(pid_, pidfd_.get(), leads_group_);
  }
}

Result<ExitStatus> ChildProcess::wait() {
  auto r = wait_impl(true);
  if (!r) return std::unexpected(std::move(r.error()));
  return **r;
}

Result<bool> ChildProcess::has_exited() {
  if (reaped_) return true;
  if (pid_ <= 0) return os_fail(ECHILD);
  siginfo_t info;
  if (wait_child(pid_, pidfd_.get(), info, WEXITED | WNOHANG | WNOWAIT) != 0) return os_fail(errno);
  return info.si_pid != 0;
}

rt::Task<Result<ExitStatus>> ChildProcess::async_wait() {
  auto first = try_wait();
  if (!first) co_return std::unexpected(std::move(first.error()));
  if (*first) co_return **first;

  auto ex = co_await asio::this_coro::executor;
  std::unique_ptr<asio::posix::stream_descriptor> sd;
  if (pidfd_) {
    int dup = ::fcntl(pidfd_.get(), F_DUPFD_CLOEXEC, 3);
    if (dup >= 0) {
      try {
        sd = std::make_unique<asio::posix::stream_descriptor>(ex, dup);
      } catch (...) {
        ::close(dup);
      }
    }
  }
  std::optional<asio::steady_timer> timer;
  for (;;) {
    if (sd) {
      auto [ec] = co_await sd->async_wait(asio::posix::stream_descriptor::wait_read,
                                          asio::as_tuple(asio::use_awaitable));
      if (ec) co_return std::unexpected(CoreError::from_io(ec));
    } else {
      // No pollable descriptor: look again every few milliseconds.
      if (!timer) timer.emplace(ex);
      timer->expires_after(std::chrono::milliseconds(10));
      auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return std::unexpected(CoreError::from_io(ec));
    }
    auto r = try_wait();
    if (!r) co_return std::unexpected(std::move(r.error()));
    if (*r) co_return **r;
  }
}

Result<void> ChildProcess::kill(int sig) {
  if (pid_ <= 0 || reaped_) return os_fail(ESRCH);
  int r = pidfd_ ? child_syscalls::pidfd_send_signal(pidfd_.get(), sig) : ::kill(pid_, sig);
  if (r != 0) return os_fail(errno);
  return {};
}

Result<void> ChildProcess::kill_group(int sig) {
  if (pid_ <= 0 || reaped_) return os_fail(ESRCH);
  if (!leads_group_) return os_fail(EPERM);
  // The unreaped leader keeps the group id reserved, so this reaches only its group.
  if (::killpg(pid_, sig) != 0) return os_fail(errno);
  return {};
}

void drain_in_background(UniqueFd fd, std::function<void(std::string_view)> on_bytes,
                         std::function<void()> on_end) {
  if (!fd) {
    if (on_end) on_end();
    return;
  }
  try {
    auto sd = std::make_shared<asio::posix::stream_descriptor>(rt::Runtime::get().io(), fd.get());
    fd.release();
    struct Reader {
      std::shared_ptr<asio::posix::stream_descriptor> sd;
      std::shared_ptr<std::array<char, 16384>> buf;
      std::shared_ptr<std::function<void(std::string_view)>> on_bytes;
      std::shared_ptr<std::function<void()>> on_end;
      void operator()(boost::system::error_code ec, std::size_t n) const {
        if (n > 0 && *on_bytes) (*on_bytes)(std::string_view(buf->data(), n));
        if (ec) {
          if (*on_end) (*on_end)();
          return;  // end of input or failure: `sd` closes with the last copy
        }
        sd->async_read_some(asio::buffer(*buf), *this);
      }
    };
    Reader{sd, std::make_shared<std::array<char, 16384>>(),
           std::make_shared<std::function<void(std::string_view)>>(std::move(on_bytes)),
           std::make_shared<std::function<void()>>(on_end)}({}, 0);
  } catch (...) {
    // Could not register the descriptor: it closes here, and the writer gets
    // EPIPE instead of stalling.
    if (on_end) on_end();
  }
}

// --- spawning ---

namespace {

struct SpawnResources {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool actions_ok = false, attr_ok = false;
  ~SpawnResources() {
    if (actions_ok) posix_spawn_file_actions_destroy(&actions);
    if (attr_ok) posix_spawnattr_destroy(&attr);
  }
};

std::vector<std::string> build_env(const SpawnOptions& o) {
  // Keyed by name, in the order first seen, so a change replaces in place.
  std::vector<std::string> env;
  if (!o.clear_env) {
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  }
  for (const auto& [name, value] : o.env) {
    auto same = [&](const std::string& entry) {
      return entry.size() > name.size() && entry[name.size()] == '=' && entry.compare(0, name.size(), name) == 0;
    };
    env.erase(std::remove_if(env.begin(), env.end(), same), env.end());
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

// What a child started by hand does between fork and exec. Everything is
// prepared before the fork: the child calls only async-signal-safe functions.
struct ManualSpawn {
  struct Move {
    int from;
    int to;
  };
  std::vector<Move> moves;       // in order: parking first, then placing
  std::vector<int> null_targets; // opened on /dev/null between the two
  std::size_t parked = 0;        // how many of `moves` park a source
  std::vector<int> close_after_place;  // parked numbers to close (close_other_fds off)
  int first_free = 3;
  bool close_other_fds = true;
  bool new_session = false;
  const char* cwd = nullptr;
  const char* program = nullptr;
  bool search = false;
  char** argv = nullptr;
  char** envp = nullptr;
  int report_floor = 3;  // the error pipe is moved at or above this number
};

[[noreturn]] void child_fail(int report, int err) {
  (void)!::write(report, &err, sizeof err);
  ::_exit(127);
}

// Runs in the forked child.
[[noreturn]] void run_manual_child(const ManualSpawn& m, int report_fd, pid_t parent) {
  // Die with the starting thread; the parent may have gone before this line.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(report_fd, errno);
  if (::getppid() != parent) ::_exit(127);
  int report = ::fcntl(report_fd, F_DUPFD_CLOEXEC, m.report_floor);
  if (report < 0) child_fail(report_fd, errno);
  std::size_t i = 0;
  for (; i < m.parked; ++i)
    if (::dup2(m.moves[i].from, m.moves[i].to) < 0) child_fail(report, errno);
  for (int t : m.null_targets) {
    int fd = ::open("/dev/null", t == 0 ? O_RDONLY : O_WRONLY);
    if (fd < 0) child_fail(report, errno);
    if (fd != t) {
      if (::dup2(fd, t) < 0) child_fail(report, errno);
      ::close(fd);
    }
  }
  for (; i < m.moves.size(); ++i)
    if (::dup2(m.moves[i].from, m.moves[i].to) < 0) child_fail(report, errno);
  if (m.close_other_fds) {
    // Everything from the first free number on, but the error pipe.
    if (report > m.first_free) ::syscall(SYS_close_range, m.first_free, report - 1, 0);
    ::syscall(SYS_close_range, report + 1, ~0U, 0);
  } else {
    for (int fd : m.close_after_place) ::close(fd);
  }
  if (m.cwd && ::chdir(m.cwd) != 0) child_fail(report, errno);
  if (m.new_session && ::setsid() < 0) child_fail(report, errno);
  // Ignored signals and the mask survive exec; neither may reach the program.
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) (void)::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (m.search)
    ::execvpe(m.program, m.argv, m.envp);
  else
    ::execve(m.program, m.argv, m.envp);
  child_fail(report, errno);
}

// One thread that starts every child tied to this process's life. The kernel
// sends a child's death signal when the thread that started it ends, so the
// thread must outlive every child: it never ends before the process does.
class Spawner {
 public:
  static Spawner& get() {
    static Spawner* spawner = new Spawner();  // never destroyed: exit must not join it
    return *spawner;
  }

  // Runs `job` on the spawner thread and waits for it.
  void run(const std::function<void()>& job) {
    std::unique_lock lock(mutex_);
    std::uint64_t ticket = ++queued_;
    jobs_.push_back(&job);
    changed_.notify_all();
    changed_.wait(lock, [&] { return done_ >= ticket; });
  }

 private:
  Spawner() {
    std::thread([this] { loop(); }).detach();
  }
  void loop() {
    // No process signal is ever delivered on this thread.
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return !jobs_.empty(); });
      const std::function<void()>* job = jobs_.front();
      jobs_.pop_front();
      lock.unlock();
      (*job)();
      lock.lock();
      ++done_;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<const std::function<void()>*> jobs_;
  std::uint64_t queued_ = 0;
  std::uint64_t done_ = 0;
};

// Forks and execs as `m` says, from the spawner thread. The child reports a
// failure before exec through a close-on-exec pipe; an empty read means it ran.
Result<pid_t> manual_spawn(const ManualSpawn& m) {
  auto report = make_pipe();
  if (!report) return std::unexpected(std::move(report.error()));
  pid_t pid = -1;
  int fork_err = 0;
  const pid_t parent = ::getpid();
  const int report_write = report->write.get();
  std::function<void()> job = [&] {
    pid = ::fork();
    if (pid == 0) run_manual_child(m, report_write, parent);
    if (pid < 0) fork_err = errno;
  };
  Spawner::get().run(job);
  if (pid < 0) return os_fail(fork_err);
  report->write.reset();
  int err = 0;
  ssize_t n;
  do {
    n = ::read(report->read.get(), &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof err)) {
    siginfo_t info;
    (void)wait_child(pid, -1, info, WEXITED);
    return os_fail(err);
  }
  return pid;
}

}  // namespace

Result<ChildProcess> spawn_process(const SpawnOptions& o) {
  if (o.program.empty()) return std::unexpected(CoreError::invalid_argument("program", "empty"));
  for (const auto& [name, value] : o.env) {
    if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos)
      return std::unexpected(CoreError::invalid_argument("env", "bad variable name: " + name));
  }

  SpawnResources res;
  if (int e = posix_spawn_file_actions_init(&res.actions)) return os_fail(e);
  res.actions_ok = true;
  if (int e = posix_spawnattr_init(&res.attr)) return os_fail(e);
  res.attr_ok = true;

  // Sources and where each one goes in the child.
  struct Placement {
    int source;
    int target;
  };
  std::vector<Placement> placements;
  std::vector<int> null_targets;
  UniqueFd parent_ends[3];
  UniqueFd child_ends[3];
  const Stdio* streams[3] = {&o.std_in, &o.std_out, &o.std_err};
  for (int i = 0; i < 3; ++i) {
    switch (streams[i]->kind) {
      case Stdio::Kind::Inherit:
        break;
      case Stdio::Kind::Null:
        null_targets.push_back(i);
        break;
      case Stdio::Kind::Pipe: {
        auto p = make_pipe();
        if (!p) return std::unexpected(std::move(p.error()));
        if (i == 0) {
          child_ends[i] = std::move(p->read);
          parent_ends[i] = std::move(p->write);
        } else {
          child_ends[i] = std::move(p->write);
          parent_ends[i] = std::move(p->read);
        }
        placements.push_back({child_ends[i].get(), i});
        break;
      }
      case Stdio::Kind::Fd:
        if (streams[i]->fd < 0) return os_fail(EBADF);
        placements.push_back({streams[i]->fd, i});
        break;
    }
  }
  for (std::size_t i = 0; i < o.child_fds.size(); ++i) {
    if (o.child_fds[i] < 0) return os_fail(EBADF);
    placements.push_back({o.child_fds[i], static_cast<int>(3 + i)});
  }

  // First move every distinct source above all targets and sources: a source
  // numbered like another placement's target must not be overwritten before it
  // is placed. dup2 to a different number also clears close-on-exec.
  int top = 2 + static_cast<int>(o.child_fds.size());
  for (const auto& p : placements) top = std::max(top, p.source);
  std::map<int, int> parked;  // source -> temporary number
  for (const auto& p : placements) {
    if (parked.contains(p.source)) continue;
    int tmp = top + 1 + static_cast<int>(parked.size());
    parked[p.source] = tmp;
    if (int e = posix_spawn_file_actions_adddup2(&res.actions, p.source, tmp)) return os_fail(e);
  }
  for (int t : null_targets) {
    if (int e = posix_spawn_file_actions_addopen(&res.actions, t, "/dev/null", t == 0 ? O_RDONLY : O_WRONLY, 0))
      return os_fail(e);
  }
  for (const auto& p : placements) {
    if (int e = posix_spawn_file_actions_adddup2(&res.actions, parked[p.source], p.target)) return os_fail(e);
  }
  int first_free = 3 + static_cast<int>(o.child_fds.size());
  if (o.close_other_fds) {
    if (int e = posix_spawn_file_actions_addclosefrom_np(&res.actions, first_free)) return os_fail(e);
  } else {
    for (const auto& [src, tmp] : parked) {
      if (int e = posix_spawn_file_actions_addclose(&res.actions, tmp)) return os_fail(e);
    }
  }
  if (o.cwd) {
    if (int e = posix_spawn_file_actions_addchdir_np(&res.actions, o.cwd->c_str())) return os_fail(e);
  }

  // Node.js ignores SIGPIPE and may block signals in its threads; neither may
  // reach the child, since ignored dispositions and the mask survive exec.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (o.new_session) flags |= POSIX_SPAWN_SETSID;
  sigset_t empty, all;
  sigemptyset(&empty);
  // Every bit, not sigfillset: that leaves out the C library's two internal
  // signals, which its spawn then sets to ignored in the child, and ignored
  // survives exec.
  std::memset(&all, 0xff, sizeof all);
  if (int e = posix_spawnattr_setsigmask(&res.attr, &empty)) return os_fail(e);
  if (int e = posix_spawnattr_setsigdefault(&res.attr, &all)) return os_fail(e);
  if (int e = posix_spawnattr_setflags(&res.attr, flags)) return os_fail(e);

  std::vector<std::string> env = build_env(o);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::string arg0 = o.arg0.value_or(o.program);
  std::vector<char*> argv;
  argv.reserve(o.args.size() + 2);
  argv.push_back(arg0.data());
  for (const auto& a : o.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  bool search = o.program.find('/') == std::string::npos;
  // A child that leads a session of its own is a browser (nothing else is
  // started that way): it must not outlive this process, however this process
  // ends, so it is tied to it with a death signal. The steps are those of the
  // spawn actions above, done by the child itself so that it can also ask for
  // the signal before exec.
  if (o.new_session) {
    ManualSpawn m;
    for (const auto& [source, tmp] : parked) m.moves.push_back({source, tmp});
    m.parked = m.moves.size();
    for (const auto& p : placements) m.moves.push_back({parked[p.source], p.target});
    m.null_targets = null_targets;
    for (const auto& [source, tmp] : parked) m.close_after_place.push_back(tmp);
    m.first_free = first_free;
    m.close_other_fds = o.close_other_fds;
    m.new_session = o.new_session;
    m.cwd = o.cwd ? o.cwd->c_str() : nullptr;
    m.program = o.program.c_str();
    m.search = search;
    m.argv = argv.data();
    m.envp = envp.data();
    m.report_floor = top + 2 + static_cast<int>(parked.size());
    auto started = manual_spawn(m);
    if (!started) return std::unexpected(std::move(started.error()));
    pid = *started;
  } else {
    int e = search ? ::posix_spawnp(&pid, o.program.c_str(), &res.actions, &res.attr, argv.data(), envp.data())
                   : ::posix_spawn(&pid, o.program.c_str(), &res.actions, &res.attr, argv.data(), envp.data());
    if (e != 0) return os_fail(e);
  }

  ChildProcess child;
  child.pid_ = pid;
  child.pidfd_.reset(child_syscalls::pidfd_open(pid));  // -1 on kernels without pidfds: pid fallback
  child.leads_group_ = o.new_session;
  child.std_in_ = std::move(parent_ends[0]);
  child.std_out_ = std::move(parent_ends[1]);
  child.std_err_ = std::move(parent_ends[2]);
  child.exit_entry_ = exit_sweep::add_child(pid, child.pidfd_.get(), child.leads_group_);
  return child;
}

// --- TempDir ---

Result<TempDir> TempDir::create(std::string_view prefix, const std::optional<std::filesystem::path>& parent) {
  if (prefix.find('/') != std::string_view::npos || prefix.find('\0') != std::string_view::npos)
    return std::unexpected(CoreError::invalid_argument("prefix", "contains '/'"));
  std::filesystem::path base;
  if (parent) {
    base = *parent;
  } else {
    std::error_code ec;
    base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
  }
  std::string templ = (base / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp draws the six characters from A-Z, a-z, 0-9, retries names that
  // exist, and creates the folder with mode 0700.
  if (::mkdtemp(templ.data()) == nullptr) return os_fail(errno);
  return TempDir(std::filesystem::path(std::move(templ)));
}

TempDir::TempDir(std::filesystem::path p) : path_(std::move(p)), exit_entry_(exit_sweep::add_folder(path_)) {}

TempDir& TempDir::operator=(TempDir&& o) noexcept {
  if (this != &o) {
    if (valid()) remove_tree_quietly(path_);
    exit_sweep::remove(exit_entry_);
    path_ = std::exchange(o.path_, {});
    exit_entry_ = std::exchange(o.exit_entry_, 0);
  }
  return *this;
}

TempDir::~TempDir() {
  if (valid()) remove_tree_quietly(path_);
  exit_sweep::remove(exit_entry_);
}

std::filesystem::path TempDir::release() {
  exit_sweep::remove(std::exchange(exit_entry_, 0));
  return std::exchange(path_, {});
}

Result<void> TempDir::remove() {
  if (!valid()) return {};
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  if (ec) return std::unexpected(CoreError::from_io(ec));
  path_.clear();
  exit_sweep::remove(std::exchange(exit_entry_, 0));
  return {};
}

void remove_tree_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

}  // namespace kestrune
