#pragma once
// Finding browser builds in the own browser cache (one folder per build, each
// finished build marked by a ".downloaded" file) and in the outside
// "ms-playwright" cache, which is only read. Nothing here writes to disk or
// reports an error: a missing or unreadable folder simply yields no build.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "install/discovery_env.hpp"

namespace kestrune {

// KESTRUNE_BROWSERS_PATH, else <user cache>/kestrune, else .cache/kestrune.
std::filesystem::path browser_cache_dir(const DiscoveryEnv& env = DiscoveryEnv::system());

// The Chrome for Testing platform word of this build ("linux64").
std::string_view platform_word();

std::filesystem::path chrome_relative_path(const std::filesystem::path& build, std::string_view word);
std::filesystem::path headless_shell_relative_path(const std::filesystem::path& build, std::string_view word);

// Newest complete build in the own cache folder, by descending folder name.
std::optional<std::string> find_installed_chromium(const std::filesystem::path& cache);
std::optional<std::string> find_installed_headless_shell(const std::filesystem::path& cache);
std::optional<std::string> find_installed_firefox(const std::filesystem::path& cache);

// Builds in a folder of the outside cache.
std::optional<std::string> find_external_chromium(const std::filesystem::path& folder);
std::optional<std::string> find_external_firefox(const std::filesystem::path& folder);
// Only the highest "chromium_headless_shell-<revision>" folder is tried; the
// older "chrome-linux/headless_shell" layout only when `allow_second_layout`.
std::optional<std::string> find_external_headless_shell(const std::filesystem::path& folder,
                                                        bool allow_second_layout);

// Folder name of the headless shell inside an outside-cache build on this
// platform ("chrome-headless-shell-linux64" on x86_64 Linux).
std::string_view external_headless_shell_folder();

}  // namespace kestrune
