#pragma once
// Finding the launcher script ("pw_run.sh") of a WebKit build.
#include <filesystem>
#include <optional>
#include <string>

#include "install/discovery_env.hpp"

namespace kestrune {

// KESTRUNE_WEBKIT when it names a regular file; else the most recently
// modified "webkit-*" build holding a regular "pw_run.sh" in the outside cache
// (<home>/.cache/ms-playwright), and only when that has none, in the own
// cache's "webkit" folder.
std::optional<std::filesystem::path> find_webkit_launcher(const DiscoveryEnv& env = DiscoveryEnv::system());

// The revision of the build folder holding the launcher ("2140" for
// webkit-2140/pw_run.sh), or "unknown".
std::string webkit_build_revision(const DiscoveryEnv& env = DiscoveryEnv::system());

}  // namespace kestrune
