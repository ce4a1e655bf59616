#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "runtime/runtime.hpp"
#include "support/proc_util.hpp"
#include "util/process.hpp"

namespace fs = std::filesystem;
using namespace kestrune;
using test_support::process_alive;
using test_support::read_all;
using test_support::wait_until;

namespace {

SpawnOptions sh(std::string script) {
  SpawnOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", std::move(script)};
  o.std_in = Stdio::null();
  return o;
}

std::string run_capture(SpawnOptions o) {
  o.std_out = Stdio::pipe();
  auto child = spawn_process(o);
  EXPECT_TRUE(child.has_value()) << (child ? "" : child.error().text());
  if (!child) return {};
  auto out = child->take_std_out();
  std::string text = read_all(out.get());
  auto st = child->wait();
  EXPECT_TRUE(st.has_value());
  return text;
}

// The value of a "Name:\t..." line of /proc/<pid>/status as printed by the child.
std::string status_field(const std::string& status, std::string_view name) {
  auto pos = status.find(std::string(name) + ":");
  if (pos == std::string::npos) return {};
  auto start = status.find_first_not_of(" \t", pos + name.size() + 1);
  return status.substr(start, status.find('\n', start) - start);
}

}  // namespace

TEST(Spawn, StandardStreamsAndEnvironment) {
  // stdin pipe -> cat -> stdout pipe
  {
    SpawnOptions o;
    o.program = "cat";  // looked up in PATH
    o.std_in = Stdio::pipe();
    o.std_out = Stdio::pipe();
    auto child = spawn_process(o);
    ASSERT_TRUE(child) << child.error().text();
    auto in = child->take_std_in();
    ASSERT_EQ(::write(in.get(), "hello", 5), 5);
    in.reset();
    auto out = child->take_std_out();
    EXPECT_EQ(read_all(out.get()), "hello");
    EXPECT_EQ(child->wait()->text(), "exit status: 0");
  }
  // stderr to a given descriptor, stdout to the null device
  {
    auto p = make_pipe();
    ASSERT_TRUE(p);
    auto o = sh("echo out; echo err >&2");
    o.std_out = Stdio::null();
    o.std_err = Stdio::from_fd(p->write.get());
    auto child = spawn_process(o);
    ASSERT_TRUE(child);
    p->write.reset();
    EXPECT_EQ(read_all(p->read.get()), "err\n");
    EXPECT_TRUE(child->wait()->success());
  }
  // Environment: cleared and set, or inherited with one change and one removal.
  {
    auto o = sh("env | grep '^KST_' | sort");
    o.clear_env = true;
    o.env = {{"KST_A", "1"}, {"KST_B", "x=y"}, {"KST_A", "2"}};
    EXPECT_EQ(run_capture(o), "KST_A=2\nKST_B=x=y\n");
  }
  {
    ::setenv("KST_KEEP", "k", 1);
    ::setenv("KST_DROP", "d", 1);
    auto o = sh("env | grep '^KST_' | sort");
    o.env = {{"KST_DROP", std::nullopt}, {"KST_NEW", "n"}};
    EXPECT_EQ(run_capture(o), "KST_KEEP=k\nKST_NEW=n\n");
    ::unsetenv("KST_KEEP");
    ::unsetenv("KST_DROP");
  }
  // Working folder and argv[0].
  {
    auto o = sh("pwd; echo $0");
    o.cwd = "/";
    o.arg0 = "named";
    EXPECT_EQ(run_capture(o), "/\nnamed\n");
  }
}

TEST(Spawn, DrainedStderrNeverStallsTheChild) {
  // Far more than a pipe holds; without the drain the child blocks forever.
  auto o = sh("head -c 1000000 /dev/zero >&2; echo done");
  o.std_out = Stdio::pipe();
  o.std_err = Stdio::pipe();
  auto child = spawn_process(o);
  ASSERT_TRUE(child);
  drain_in_background(child->take_std_err());
  auto out = child->take_std_out();
  EXPECT_EQ(read_all(out.get()), "done\n");
  EXPECT_TRUE(child->wait()->success());
}

TEST(Spawn, FailuresNameTheSystemError) {
  struct Case {
    SpawnOptions opts;
    std::string text;
  };
  SpawnOptions missing;
  missing.program = "/nonexistent/kestrune-no-such-program";
  SpawnOptions not_in_path;
  not_in_path.program = "kestrune-no-such-program";
  SpawnOptions bad_cwd = sh("true");
  bad_cwd.cwd = "/nonexistent-kestrune-dir";
  SpawnOptions bad_fd = sh("true");
  bad_fd.child_fds = {999};
  std::vector<Case> cases = {
      {missing, "io error: No such file or directory (os error 2)"},
      {not_in_path, "io error: No such file or directory (os error 2)"},
      {bad_cwd, "io error: No such file or directory (os error 2)"},
      {bad_fd, "io error: Bad file descriptor (os error 9)"},
  };
  for (const auto& c : cases) {
    auto r = spawn_process(c.opts);
    ASSERT_FALSE(r) << c.opts.program;
    EXPECT_EQ(r.error().text(), c.text) << c.opts.program;
  }
}

TEST(Spawn, ResetsSignalMaskAndIgnoredSignals) {
  // Node.js ignores SIGPIPE; the child must start with every signal at its default.
  struct sigaction ign {}, old {};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, &old);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);

  SpawnOptions o;
  o.program = "/bin/cat";
  o.args = {"/proc/self/status"};
  std::string status = run_capture(o);

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old, nullptr);

  EXPECT_EQ(status_field(status, "SigIgn"), "0000000000000000");
  EXPECT_EQ(status_field(status, "SigBlk"), "0000000000000000");
}

TEST(Spawn, PlacesDescriptorsOn3And4) {
  // The child writes a different letter to 3 and to 4 and reports which of its
  // descriptors are open; the same source twice must land on both.
  auto a = make_pipe();
  auto b = make_pipe();
  ASSERT_TRUE(a && b);
  auto o = sh("printf a >&3; printf b >&4; ls /proc/self/fd | sort -n | tr '\\n' ' '");
  o.child_fds = {a->write.get(), b->write.get()};
  std::string fds = run_capture(o);
  a->write.reset();
  b->write.reset();
  EXPECT_EQ(read_all(a->read.get()), "a");
  EXPECT_EQ(read_all(b->read.get()), "b");
  // 0-4 plus the one ls opens for reading the folder; nothing leaked from here.
  EXPECT_EQ(fds, "0 1 2 3 4 5 ");

  auto s = make_socket_pair();
  ASSERT_TRUE(s);
  auto o2 = sh("printf x >&3; printf y >&4");
  o2.child_fds = {s->second.get(), s->second.get()};
  o2.std_out = Stdio::null();
  auto child = spawn_process(o2);
  ASSERT_TRUE(child);
  s->second.reset();
  EXPECT_EQ(read_all(s->first.get()), "xy");
  EXPECT_TRUE(child->wait()->success());
}

namespace {

// Body of the test below, run in the re-executed child.
[[noreturn]] void place_crosswise_descriptors() {
  // Park whatever this process has on 3 and 4; all other descriptors go high.
  int saved3 = ::fcntl(3, F_DUPFD_CLOEXEC, 40);
  int saved4 = ::fcntl(4, F_DUPFD_CLOEXEC, 40);
  ::close(3);
  ::close(4);
  int a[2], b[2];
  if (::pipe2(a, O_CLOEXEC) != 0 || ::pipe2(b, O_CLOEXEC) != 0) std::_Exit(10);
  int a_read = ::fcntl(a[0], F_DUPFD_CLOEXEC, 20), a_write = ::fcntl(a[1], F_DUPFD_CLOEXEC, 20);
  int b_read = ::fcntl(b[0], F_DUPFD_CLOEXEC, 20), b_write = ::fcntl(b[1], F_DUPFD_CLOEXEC, 20);
  for (int fd : {a[0], a[1], b[0], b[1]}) ::close(fd);
  // a's write end on 4 and b's on 3: the child must still get a on 3 and b on 4.
  if (::dup3(a_write, 4, O_CLOEXEC) < 0 || ::dup3(b_write, 3, O_CLOEXEC) < 0) std::_Exit(11);
  ::close(a_write);
  ::close(b_write);
  auto o = sh("printf a >&3; printf b >&4");
  o.child_fds = {4, 3};
  auto child = spawn_process(o);
  ::close(3);
  ::close(4);
  if (saved3 >= 0) ::dup2(saved3, 3);
  if (saved4 >= 0) ::dup2(saved4, 4);
  if (!child) std::_Exit(12);
  std::string ra = read_all(a_read);
  std::string rb = read_all(b_read);
  auto st = child->wait();
  if (!st || !st->success()) std::_Exit(13);
  std::_Exit(ra == "a" && rb == "b" ? 0 : 14);
}

}  // namespace

// The given descriptors may already be numbered 3 and 4, crosswise. Runs in a
// re-executed copy of this binary, where rearranging descriptors 3 and 4 of
// the test process itself is harmless.
TEST(Spawn, PlacesDescriptorsAlreadyNumbered3And4Crosswise) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(place_crosswise_descriptors(), testing::ExitedWithCode(0), "");
}

TEST(Child, ExitStatusAndWaits) {
  struct Case {
    std::string script;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{{"exit 3", "exit status: 3"},
                                         {"kill -KILL $$", "signal: 9 (SIGKILL)"},
                                         {"kill -TERM $$", "signal: 15 (SIGTERM)"}}) {
    auto child = spawn_process(sh(c.script));
    ASSERT_TRUE(child);
    auto st = child->wait();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->text(), c.text);
    EXPECT_TRUE(child->reaped());
    // Waiting again gives the same status; signalling a reaped child is refused.
    EXPECT_EQ(child->wait()->text(), c.text);
    EXPECT_FALSE(child->kill());
  }

  // try_wait / has_exited on a running child, then async_wait on the runtime.
  auto o = sh("read x; exit 7");
  o.std_in = Stdio::pipe();
  auto child = spawn_process(o);
  ASSERT_TRUE(child);
  EXPECT_EQ(child->try_wait().value(), std::nullopt);
  EXPECT_EQ(child->has_exited().value(), false);
  auto fut = boost::asio::co_spawn(rt::Runtime::get().executor(), child->async_wait(), boost::asio::use_future);
  child->std_in().reset();  // EOF: read fails, the shell exits with 7
  auto st = fut.get();
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(st->code, 7);
}

TEST(Child, DropKillsAndReaps) {
  pid_t pid;
  {
    auto child = spawn_process(sh("exec sleep 60"));
    ASSERT_TRUE(child);
    pid = child->pid();
  }
  // Killed at once; reaped in the background (no zombie stays).
  EXPECT_TRUE(wait_until([&] { return !fs::exists(fmt::format("/proc/{}", pid)); }));

  // Without kill-on-drop the child runs on and is still reaped when it ends.
  auto p = make_pipe();
  ASSERT_TRUE(p);
  {
    auto o = sh("read x");
    o.std_in = Stdio::from_fd(p->read.get());
    auto child = spawn_process(o);
    ASSERT_TRUE(child);
    child->set_kill_on_drop(false);
    pid = child->pid();
  }
  EXPECT_TRUE(process_alive(pid));
  p->write.reset();
  p->read.reset();
  EXPECT_TRUE(wait_until([&] { return !fs::exists(fmt::format("/proc/{}", pid)); }));
}

TEST(Child, KillGroupReachesGrandchildren) {
  auto o = sh("sleep 60 & sleep 60 & echo started; wait");
  o.new_session = true;
  o.std_out = Stdio::pipe();
  auto child = spawn_process(o);
  ASSERT_TRUE(child);
  auto out = child->take_std_out();
  char buf[8];
  ASSERT_EQ(::read(out.get(), buf, 8), 8);  // "started\n"
  auto members = test_support::group_members(child->pid());
  EXPECT_EQ(members.size(), 3u);
  EXPECT_EQ(test_support::session_of(child->pid()), child->pid());

  // Group first, while the unreaped leader keeps the group id reserved.
  ASSERT_TRUE(child->kill_group(SIGKILL));
  EXPECT_EQ(child->wait()->text(), "signal: 9 (SIGKILL)");
  EXPECT_FALSE(child->kill_group(SIGKILL));  // leader reaped: refused
  for (pid_t m : members) EXPECT_TRUE(wait_until([&] { return !process_alive(m); })) << m;

  auto plain = spawn_process(sh("exit 0"));
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->kill_group(SIGKILL));  // not a group leader
  (void)plain->wait();
}

TEST(TempDirTest, CreatedPrivateAndRemovedWithContents) {
  fs::path path;
  {
    auto dir = TempDir::create("kestrune-test-");
    ASSERT_TRUE(dir) << dir.error().text();
    path = dir->path();
    std::string name = path.filename().string();
    ASSERT_EQ(name.size(), std::string("kestrune-test-").size() + 6);
    EXPECT_TRUE(name.starts_with("kestrune-test-"));
    for (char c : name.substr(14)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << name;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    fs::create_directories(path / "a" / "b");
    std::ofstream(path / "a" / "b" / "f") << "x";
    fs::create_directory_symlink("/usr", path / "link");  // removed, never followed
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::exists("/usr/bin"));

  auto kept = TempDir::create("kestrune-test-");
  ASSERT_TRUE(kept);
  fs::path released = kept->release();
  kept = TempDir{};
  EXPECT_TRUE(fs::is_directory(released));
  fs::remove_all(released);

  EXPECT_FALSE(TempDir::create("bad/prefix"));
  auto missing = TempDir::create("x-", fs::path("/nonexistent-kestrune"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "io error: No such file or directory (os error 2)");
}
