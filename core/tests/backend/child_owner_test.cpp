#include <unistd.h>

#include <gtest/gtest.h>

#include "support/run_task.hpp"

#include <filesystem>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "backend/async_tempdir.hpp"
#include "backend/child_process.hpp"
#include "runtime/runtime.hpp"
#include "support/proc_util.hpp"

namespace fs = std::filesystem;
using namespace kestrune;
using test_support::process_alive;
using test_support::wait_until;

namespace {

// A group leader whose two background children are in its group; `leader_exits`
// lets the leader end at once and leave them behind.
ChildProcess start_tree(bool leader_exits, std::vector<pid_t>& members) {
  SpawnOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", std::string("sleep 60 >/dev/null & sleep 60 >/dev/null & echo started; ") + (leader_exits ? "exit 0" : "wait")};
  o.std_in = Stdio::null();
  o.std_out = Stdio::pipe();
  setsid_pre_exec(o);
  auto child = spawn_process(o);
  EXPECT_TRUE(child);
  auto out = child->take_std_out();
  EXPECT_EQ(test_support::read_line(out.get()), "started");
  members = test_support::group_members(child->pid());
  return std::move(*child);
}

using test_support::run;

}  // namespace

TEST(ChildProcessRecordTest, StopsTheWholeGroup) {
  struct Case {
    const char* name;
    bool leader_exits;
    bool close;  // kill_and_wait, else just drop
  };
  for (const Case& c : {Case{"drop", false, false}, Case{"close", false, true},
                        Case{"close after the leader exited", true, true},
                        Case{"drop after the leader exited", true, false}}) {
    SCOPED_TRACE(c.name);
    std::vector<pid_t> members;
    auto rec = ChildProcessRecord::leader(start_tree(c.leader_exits, members));
    ASSERT_EQ(rec.pgid, static_cast<std::uint32_t>(rec.child.pid()));
    ASSERT_GE(members.size(), 2u);
    if (c.leader_exits) {
      ASSERT_TRUE(wait_until([&] { return rec.child.has_exited().value_or(false); }));
    }
    if (c.close) {
      run(rec.kill_and_wait());
      EXPECT_TRUE(rec.child.reaped());
    } else {
      rec = ChildProcessRecord{};
    }
    for (pid_t m : members) EXPECT_TRUE(wait_until([&] { return !process_alive(m); })) << m;
  }
}

TEST(ChildGuardTest, DropClosesSocketsAndKillsTheChild) {
  auto pair = make_socket_pair();
  ASSERT_TRUE(pair);
  int ours = pair->first.get();
  SpawnOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", "cat >/dev/null <&3"};  // blocks until the socket closes or it is killed
  o.std_in = Stdio::pipe();
  o.child_fds = {pair->second.get()};
  auto child = spawn_process(o);
  ASSERT_TRUE(child);
  pid_t pid = child->pid();
  // Keep a copy of the child's socket end so the socket itself stays open.
  UniqueFd peer(::dup(pair->second.get()));
  auto guard = std::make_shared<ChildGuard>(std::pair{std::move(pair->first), std::move(pair->second)},
                                            std::move(*child));
  EXPECT_EQ(guard->child_gone().value(), false);
  guard.reset();
  // The child was collected by the drop, the socket end of this process closed.
  EXPECT_FALSE(fs::exists(fmt::format("/proc/{}", pid)));
  EXPECT_EQ(::fcntl(ours, F_GETFD), -1);
  char b;
  EXPECT_EQ(::read(peer.get(), &b, 1), 0);

  // A child that already ended and was collected: nothing left to do.
  auto done = spawn_process(SpawnOptions{.program = "/bin/true"});
  ASSERT_TRUE(done);
  ASSERT_TRUE(done->wait());
  ChildGuard g2(std::nullopt, std::move(*done));
  EXPECT_EQ(g2.child_gone().value(), true);
}

TEST(AsyncTempDirTest, RemovedWhenTheLastOwnerDrops) {
  // Outside the runtime: gone before the drop returns.
  fs::path path;
  {
    auto dir = AsyncTempDir::create("kestrune-test-");
    ASSERT_TRUE(dir) << dir.error().text();
    path = dir->path();
    std::ofstream(path / "f") << "x";
    AsyncTempDir copy = *dir;
    EXPECT_EQ(copy.path(), path);
  }
  EXPECT_FALSE(fs::exists(path));

  // Inside the runtime: handed to the blocking pool, gone shortly after.
  auto dir = AsyncTempDir::create("kestrune-test-");
  ASSERT_TRUE(dir);
  path = dir->path();
  auto holder = std::make_shared<std::optional<AsyncTempDir>>(std::move(*dir));
  run([](auto h) -> rt::Task<void> {
    h->reset();
    co_return;
  }(holder));
  EXPECT_TRUE(wait_until([&] { return !fs::exists(path); }));

  // Taken out: kept.
  auto kept = AsyncTempDir::create("kestrune-test-");
  ASSERT_TRUE(kept);
  auto taken = kept->take();
  ASSERT_TRUE(taken);
  EXPECT_FALSE(kept->take());
  kept.value() = AsyncTempDir(TempDir{});
  EXPECT_TRUE(fs::is_directory(*taken));
  fs::remove_all(*taken);
}
