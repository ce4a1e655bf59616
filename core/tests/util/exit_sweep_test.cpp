/*
 * Checks what survives a process that ends through std::exit while its locals still hold children
 * and temporary folders. The second case runs this binary again with a filter that selects the
 * disabled first case, and hands it a folder through KESTRUNE_SWEEP_TEST_DIR. The first case
 * prints pids and paths, one key and its values per line. The second reads that report to its end,
 * waits for the process and compares each entry with the running system.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "backend/async_tempdir.hpp"
#include "support/proc_util.hpp"
#include "support/test_file_scope.hpp"
#include "util/process.hpp"

namespace KESTRUNE_TEST_FILE {

namespace fs = std::filesystem;
using namespace kestrune;
using test_support::process_alive;
using test_support::wait_until;

SpawnOptions sh(std::string script) {
  SpawnOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", std::move(script)};
  o.std_in = Stdio::null();
  o.std_out = Stdio::pipe();
  return o;
}

// Run by the case below in a process of its own: leaves a group of children,
// folders of both kinds, a released folder and a child it gave up, prints what
// it left, and exits without dropping anything.
TEST(ExitSweep, DISABLED_ExitingProcess) {
  auto group = sh("sleep 60 & sleep 60 & echo started; wait");
  group.new_session = true;
  auto owned = spawn_process(group);
  ASSERT_TRUE(owned);
  char buf[8];
  // Blocks until the shell has started both sleeps, so the member list taken further down holds
  // all three processes.
  ASSERT_EQ(::read(owned->std_out().get(), buf, 8), 8);  // "started\n"

  // With exec the sleep takes over the shell's pid, so the printed pid is the sleep itself. Its
  // output goes to a pipe of its own and does not hold the report's pipe open.
  auto given_up = spawn_process(sh("exec sleep 60"));
  ASSERT_TRUE(given_up);
  given_up->set_kill_on_drop(false);

  auto reaped = spawn_process(sh("exit 0"));
  ASSERT_TRUE(reaped);
  ASSERT_TRUE(reaped->wait());

  // Outside this process's own temporary folder, which goes at exit too.
  const char* place = std::getenv("KESTRUNE_SWEEP_TEST_DIR");
  ASSERT_NE(place, nullptr);
  ::setenv("TMPDIR", place, 1);
  auto plain = TempDir::create("kestrune-sweep-");
  auto async = AsyncTempDir::create("kestrune-sweep-");
  auto released = TempDir::create("kestrune-sweep-");
  auto taken = AsyncTempDir::create("kestrune-sweep-");
  ASSERT_TRUE(plain && async && released && taken);
  // A file inside means that removal has to cope with a folder that is not empty.
  std::ofstream(plain->path() / "f") << "x";
  fs::path kept = released->release();
  fs::path kept_too = *taken->take();

  std::string members;
  for (pid_t m : test_support::group_members(owned->pid())) members += std::to_string(m) + " ";
  std::printf("owned %s\ngiven_up %d\nremoved %s %s\nkept %s %s\n", members.c_str(), given_up->pid(),
              plain->path().c_str(), async->path().c_str(), kept.c_str(), kept_too.c_str());
  std::fflush(stdout);
  // std::exit does not unwind the stack, so the destructors of the children and folders above
  // never run.
  std::exit(0);
}

TEST(ExitSweep, ExitKillsOwnedChildrenAndRemovesHeldFolders) {
  SpawnOptions o;
  o.program = "/proc/self/exe";
  o.args = {"--gtest_filter=ExitSweep.DISABLED_ExitingProcess", "--gtest_also_run_disabled_tests"};
  o.std_in = Stdio::null();
  o.std_out = Stdio::pipe();
  auto place = TempDir::create("kestrune-sweep-test-");
  ASSERT_TRUE(place);
  o.env.emplace_back("KESTRUNE_SWEEP_TEST_DIR", place->path().native());
  auto child = spawn_process(o);
  ASSERT_TRUE(child) << child.error().text();
  auto out = child->take_std_out();
  std::string text = test_support::read_all(out.get());
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << status->text() << "\n" << text;

  std::map<std::string, std::vector<std::string>> left;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string key, word;
    words >> key;
    // The test framework prints to the same stream, so lines with other first words are skipped.
    if (key != "owned" && key != "given_up" && key != "removed" && key != "kept") continue;
    while (words >> word) left[key].push_back(word);
  }
  ASSERT_EQ(left["owned"].size(), 3u) << text;  // the shell and its two sleeps
  ASSERT_EQ(left["given_up"].size(), 1u) << text;
  ASSERT_EQ(left["removed"].size(), 2u) << text;
  ASSERT_EQ(left["kept"].size(), 2u) << text;

  for (const auto& pid : left["owned"]) {
    // Polled, since a killed process may take a moment to disappear after its parent has ended.
    EXPECT_TRUE(wait_until([&] { return !process_alive(std::stoi(pid)); })) << "still running: " << pid;
  }
  for (const auto& path : left["removed"]) {
    // Shows that the folder was created under the TMPDIR set by the first case.
    EXPECT_EQ(fs::path(path).parent_path(), place->path());
    EXPECT_FALSE(fs::exists(path)) << path;
  }
  for (const auto& path : left["kept"]) EXPECT_TRUE(fs::is_directory(path)) << path;
  const pid_t given_up = std::stoi(left["given_up"][0]);
  EXPECT_TRUE(process_alive(given_up));
  ::kill(given_up, SIGKILL);
}

}  // namespace KESTRUNE_TEST_FILE
