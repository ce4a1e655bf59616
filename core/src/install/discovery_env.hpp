#pragma once
// What browser discovery reads from outside the file system's contents:
// environment variables, the user's cache and home folders, the `which`
// program and the root under which fixed system locations live. Tests replace
// the members; everything else uses DiscoveryEnv::system().
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune {

struct DiscoveryEnv {
  // Raw value of an environment variable, none when unset.
  std::function<std::optional<std::string>(const std::string&)> raw_var;
  std::function<std::optional<std::filesystem::path>()> cache_dir;
  std::function<std::optional<std::filesystem::path>()> home_dir;
  // Runs `which firefox`: its standard output when it exited with status 0.
  std::function<std::optional<std::string>()> which_firefox;
  // Put in front of fixed absolute locations such as /usr/bin/chromium.
  std::string root;

  // The variable's value when it is set and valid UTF-8; none otherwise.
  std::optional<std::string> var(const std::string& name) const;
  // A fixed absolute location as the searches probe and return it.
  std::string fixed(std::string_view absolute) const { return root + std::string(absolute); }

  static const DiscoveryEnv& system();
};

// Probes shared by the searches. "Exists" follows symbolic links and accepts
// any kind of file; none of them ever reports an error.
bool path_exists(const std::filesystem::path& p);
bool is_folder(const std::filesystem::path& p);
bool is_regular_file(const std::filesystem::path& p);
// A path as text, invalid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& p);
// Names of the entries of a folder (unreadable entries skipped); empty when the
// folder cannot be listed.
std::vector<std::string> folder_entry_names(const std::filesystem::path& folder);

}  // namespace kestrune
