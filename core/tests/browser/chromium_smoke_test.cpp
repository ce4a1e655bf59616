// Debian's chromium started through the spawn helper with the debugging pipe on
// descriptors 3/4: one message each way, then nothing may be left behind.
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "backend/child_process.hpp"
#include "support/chromium.hpp"
#include "support/proc_util.hpp"
#include "util/process.hpp"

using namespace kestrune;
using namespace test_support;

namespace {

// Reads from `fd` up to the first NUL (at most 30 s).
std::optional<std::string> read_to_nul(int fd) {
  std::string got;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30000) != 1) return std::nullopt;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    got.append(buf, static_cast<size_t>(n));
    if (auto nul = got.find('\0'); nul != std::string::npos) return got.substr(0, nul);
  }
}

}  // namespace

TEST(ChromiumSmoke, PipeRoundTripThenNothingRemains) {
  KESTRUNE_REQUIRE_CHROMIUM();
  // The browser's crash handler leaves the browser's session and parentage
  // (double fork, setsid). As a subreaper this process adopts it, so it can
  // be found and its end checked too.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  std::filesystem::path profile_path;
  pid_t pid = -1;
  std::vector<pid_t> adopted;
  {
    auto profile = TempDir::create("kestrune-smoke-");
    ASSERT_TRUE(profile) << profile.error().text();
    profile_path = profile->path();
    auto sockets = make_socket_pair();
    ASSERT_TRUE(sockets);

    SpawnOptions o;
    o.program = chromium_executable();
    o.args = chromium_test_flags();
    o.args.push_back("--user-data-dir=" + profile_path.string());
    o.args.push_back("--remote-debugging-pipe");
    o.std_in = Stdio::null();
    o.std_out = Stdio::null();
    o.std_err = Stdio::null();
    o.child_fds = {sockets->second.get(), sockets->second.get()};
    setsid_pre_exec(o);
    auto child = spawn_process(o);
    ASSERT_TRUE(child) << child.error().text();
    pid = child->pid();
    sockets->second.reset();  // only the browser holds its end now

    std::string command = R"({"id":1,"method":"Browser.getVersion","params":{}})";
    command.push_back('\0');
    ASSERT_EQ(::write(sockets->first.get(), command.data(), command.size()), (ssize_t)command.size());
    auto reply = read_to_nul(sockets->first.get());
    ASSERT_TRUE(reply);
    auto j = nlohmann::json::parse(*reply);
    EXPECT_EQ(j["id"], 1);
    EXPECT_TRUE(j["result"]["product"].get<std::string>().starts_with("Chrome/")) << *reply;

    EXPECT_FALSE(session_members(pid).empty());
    for (pid_t p : children_of(::getpid())) {
      if (p != pid) adopted.push_back(p);
    }
    // The group first, while the unreaped leader keeps its id, then the leader.
    ASSERT_TRUE(child->kill_group(SIGKILL));
    ASSERT_TRUE(child->wait());
  }
  EXPECT_FALSE(std::filesystem::exists(profile_path));
  EXPECT_TRUE(wait_until([&] { return session_members(pid).empty(); })) << "browser processes remain";
  EXPECT_TRUE(processes_mentioning(profile_path.string()).empty());
  for (pid_t p : adopted) {
    EXPECT_TRUE(wait_until([&] { return !process_alive(p); })) << "adopted process " << p << " remains";
    siginfo_t info;
    ::waitid(P_PID, static_cast<id_t>(p), &info, WEXITED | WNOHANG);
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}
