// Distribution detection, package lists and the package-manager commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "install/chrome_install.hpp"
#include "install/install_support.hpp"
#include "install/system_deps.hpp"
#include "support/loopback_server.hpp"
#include "support/run_task.hpp"
#include "support/scratch_dir.hpp"
#include "support/test_file_scope.hpp"
#include "util/process.hpp"

namespace KESTRUNE_TEST_FILE {

using namespace kestrune::install;
namespace fs = std::filesystem;
namespace ts = test_support;

TEST(SystemDeps, DistributionKeysAndLists) {
  struct Case {
    std::optional<std::string> os_release;
    std::string key;
    std::size_t names;
    PackageManager manager = PackageManager::Apt;
  };
  const Case cases[] = {
      {"ID=ubuntu\nVERSION_ID=\"22.04\"\n", "ubuntu22.04-x64", 68},
      {"ID=\"ubuntu\"\r\nVERSION_ID=22.04\r\n", "ubuntu22.04-x64", 68},
      {"ID=ubuntu\nVERSION_ID=20.04\n", "ubuntu20.04-x64", 60},
      {"ID=ubuntu\nVERSION_ID=24.04\n", "ubuntu24.04-x64", 64},
      {"ID=ubuntu\nVERSION_ID=25.10\n", "ubuntu24.04-x64", 64},
      {"ID=debian\n", "debian13-x64", 64},
      {"ID=debian\nVERSION_ID=\"12\"\n", "debian12-x64", 68},
      {"ID=debian\nVERSION_ID=11\n", "debian11-x64", 68},
      {"ID=linuxmint\nVERSION_ID=21.3\n", "ubuntu22.04-x64", 68},
      {"ID=linuxmint\nVERSION_ID=22\n", "ubuntu24.04-x64", 64},
      {"ID=Arch\n", "arch-x64", 44, PackageManager::Pacman},
      {"ID=fedora\nVERSION_ID=40\n", "ubuntu24.04-x64", 64},
      {" ID=arch\n", "ubuntu24.04-x64", 64},
      {"ID=arch\nID=debian\nVERSION_ID=12\n", "debian12-x64", 68},
      {std::nullopt, "ubuntu24.04-x64", 64},
  };
  for (const auto& c : cases) {
    std::string key = distribution_key(c.os_release);
    EXPECT_EQ(key, c.key) << c.os_release.value_or("(unreadable)");
    auto packages = system_packages_for(key);
    EXPECT_EQ(packages.packages.size(), c.names) << key;
    EXPECT_EQ(packages.manager, c.manager) << key;
    EXPECT_TRUE(std::is_sorted(packages.packages.begin(), packages.packages.end()));
  }
  auto arch = system_packages_for("arch-x64").packages;
  EXPECT_EQ(std::count(arch.begin(), arch.end(), "mesa"), 1);
  EXPECT_EQ(detect_linux_distribution("/nonexistent/os-release"), "ubuntu24.04-x64");

  // Debian 12 swaps the five libraries it has in newer builds.
  auto bookworm = system_packages_for("debian12-x64").packages;
  auto jammy = system_packages_for("ubuntu22.04-x64").packages;
  for (const char* name : {"libicu72", "libffi8", "libjpeg62-turbo", "libx264-164", "libavif15"})
    EXPECT_NE(std::find(bookworm.begin(), bookworm.end(), name), bookworm.end()) << name;
  for (const char* name : {"libicu70", "libffi7", "libjpeg-turbo8", "libx264-163", "libavif13"}) {
    EXPECT_EQ(std::find(bookworm.begin(), bookworm.end(), name), bookworm.end()) << name;
    EXPECT_NE(std::find(jammy.begin(), jammy.end(), name), jammy.end()) << name;
  }
}

TEST(SystemDeps, CommandsForRootAndOthers) {
  SystemPackages apt{PackageManager::Apt, {"liba", "libb"}};
  const std::vector<std::pair<std::string, std::string>> frontend = {{"DEBIAN_FRONTEND", "noninteractive"}};
  EXPECT_EQ(package_commands(apt, true),
            (std::vector<Command>{
                {"/usr/bin/apt-get", {"update"}, frontend},
                {"/usr/bin/apt-get", {"install", "-y", "--no-install-recommends", "liba", "libb"}, frontend},
            }));
  EXPECT_EQ(package_commands(apt, false),
            (std::vector<Command>{
                {"/usr/bin/sudo", {"--", "/usr/bin/env", "DEBIAN_FRONTEND=noninteractive", "/usr/bin/apt-get", "update"}, {}},
                {"/usr/bin/sudo",
                 {"--", "/usr/bin/env", "DEBIAN_FRONTEND=noninteractive", "/usr/bin/apt-get", "install", "-y",
                  "--no-install-recommends", "liba", "libb"},
                 {}},
            }));
  SystemPackages pacman{PackageManager::Pacman, {"mesa"}};
  EXPECT_EQ(package_commands(pacman, false),
            (std::vector<Command>{{"/usr/bin/sudo", {"--", "/usr/bin/env", "/usr/bin/pacman", "-Sy", "--noconfirm", "--needed", "mesa"}, {}}}));
}

struct Deps : ::testing::Test {
  ts::ScratchDir scratch;
  std::vector<Command> ran;

  BrowserInstaller installer(std::string os_release, std::vector<int> codes, const std::string& origin) {
    auto i = install_support::installer_for(scratch.dir() / "browsers", origin);
    i.os_release = scratch.dir() / "os-release";
    install_support::write_file(i.os_release, os_release);
    i.run_command = [this, codes](Command c) -> kestrune::rt::Task<kestrune::Result<int>> {
      std::size_t n = ran.size();
      ran.push_back(std::move(c));
      co_return n < codes.size() ? codes[n] : 0;
    };
    return i;
  }
};

TEST_F(Deps, AFailingStepStopsTheInstallAndNamesTheManager) {
  test_support::LoopbackServer server;
  auto i = installer("ID=debian\nVERSION_ID=12\n", {0, 100}, server.origin());
  auto r = ts::run(install_system_deps(i));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "backend error: apt-get exited with code: 100");
  ASSERT_EQ(ran.size(), 2u);
  EXPECT_EQ(ran[1].args.back(), system_packages_for("debian12-x64").packages.back());

  // The failed update ends it before the install step.
  ran.clear();
  auto arch = installer("ID=arch\n", {1}, server.origin());
  arch.as_root = false;
  auto failed = ts::run(install_system_deps(arch));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "backend error: pacman exited with code: 1");
  EXPECT_EQ(ran.size(), 1u);
  EXPECT_EQ(ran[0].program, "/usr/bin/sudo");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(Deps, TheSystemRunnerReportsExitCodes) {
  Command fail{"/bin/sh", {"-c", "exit 7"}, {{"KESTRUNE_PROBE", "1"}}};
  EXPECT_EQ(ts::run(run_system_command(fail)), 7);
  Command env{"/bin/sh", {"-c", "test \"$KESTRUNE_PROBE\" = 1"}, {{"KESTRUNE_PROBE", "1"}}};
  EXPECT_EQ(ts::run(run_system_command(env)), 0);
  Command signalled{"/bin/sh", {"-c", "kill -9 $$"}, {}};
  EXPECT_EQ(ts::run(run_system_command(signalled)), -1);
  auto missing = ts::run(run_system_command(Command{"/nonexistent/apt-get", {}, {}}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), kestrune::ErrorKind::Io);
}

// Simulated only: apt-get resolves every name of the Debian 12 list on this system.
TEST(SystemDepsOnThisSystem, Debian12NamesResolve) {
  if (detect_linux_distribution() != "debian12-x64") GTEST_SKIP() << "not Debian 12";
  std::vector<std::string> args = {"install", "-s", "--no-install-recommends"};
  for (auto& n : system_packages_for("debian12-x64").packages) args.push_back(n);
  kestrune::SpawnOptions o;
  o.program = "/usr/bin/apt-get";
  o.args = args;
  o.std_out = kestrune::Stdio::null();
  o.env.emplace_back("LC_ALL", "C");
  auto child = kestrune::spawn_process(o);
  ASSERT_TRUE(child);
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << status->text();
}

}  // namespace KESTRUNE_TEST_FILE
