#pragma once
// Finding the launcher script ("pw_run.sh") of a WebKit build.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "install/discovery_env.hpp"

namespace kestrune {

// What a WebKit launch asks of the launcher.
struct WebKitLaunchOptions {
  // Extra command-line arguments, passed last and in order.
  std::vector<std::string> args;
  // The profile folder; none: the browser keeps no profile.
  std::optional<std::filesystem::path> user_data_dir;
  std::optional<std::string> proxy_server;
  std::optional<std::string> proxy_bypass_list;
  bool headless = false;
};

// The launcher's arguments: "--inspector-pipe", "--headless" when asked,
// "--no-startup-window" without a profile or "--user-data-dir=<folder>" with
// one, "--proxy=" and "--proxy-bypass-list=" when given, then `args`.
std::vector<std::string> webkit_launch_args(const WebKitLaunchOptions& options);

// KESTRUNE_WEBKIT when it names a regular file; else the most recently
// modified "webkit-*" build holding a regular "pw_run.sh" in the outside cache
// (<home>/.cache/ms-playwright), and only when that has none, in the own
// cache's "webkit" folder.
std::optional<std::filesystem::path> find_webkit_launcher(const DiscoveryEnv& env = DiscoveryEnv::system());

// The revision of the build folder holding the launcher ("2140" for
// webkit-2140/pw_run.sh), or "unknown".
std::string webkit_build_revision(const DiscoveryEnv& env = DiscoveryEnv::system());

}  // namespace kestrune
