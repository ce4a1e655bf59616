/*
 * Locates a WebKit build's start script on disk and turns launch options into its command line.
 * The search tries a path from the environment first, then two cache folders in order. The build's
 * revision is read back from the folder name of whatever that search returns. No result is kept
 * between calls, so each call searches again.
 */
#include "browser/webkit_launcher.hpp"

#include <sys/stat.h>

#include <vector>

#include "install/cache_lookup.hpp"
#include "util/text.hpp"

namespace kestrune {
namespace fs = std::filesystem;

namespace {

struct Mtime {
  int64_t sec = 0;
  int64_t nsec = 0;
  // Nanoseconds only break ties: {6, 0} is later than {5, 9}, and {5, 9} later than {5, 2}.
  bool operator>(const Mtime& o) const { return sec != o.sec ? sec > o.sec : nsec > o.nsec; }
};

// The entry's own modification time (a symbolic link is not followed); the
// Unix epoch when it cannot be read.
Mtime own_mtime(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return {};
  return {st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

std::optional<fs::path> newest_build(const fs::path& folder) {
  std::optional<fs::path> kept;
  Mtime kept_time;
  for (auto& raw : folder_entry_names(folder)) {
    fs::path entry = folder / raw;
    if (!is_folder(entry)) continue;
    if (!text::is_utf8(raw) || !raw.starts_with("webkit-")) continue;
    if (!kestrune::is_regular_file(entry / "pw_run.sh")) continue;
    Mtime t = own_mtime(entry);
    // `!kept` admits the first match even if its time is the epoch fallback, which would not beat
    // the equal starting value. The strict comparison keeps the earlier-listed build on a tie.
    if (!kept || t > kept_time) {
      kept = entry / "pw_run.sh";
      kept_time = t;
    }
  }
  return kept;
}

}  // namespace

std::optional<fs::path> find_webkit_launcher(const DiscoveryEnv& env) {
  if (auto v = env.var("KESTRUNE_WEBKIT"); v && kestrune::is_regular_file(*v)) return fs::path(*v);
  std::vector<fs::path> folders;
  if (auto home = env.home_dir()) folders.push_back(*home / ".cache/ms-playwright");
  folders.push_back(browser_cache_dir(env) / "webkit");
  for (const auto& folder : folders) {
    if (!is_folder(folder)) continue;
    if (auto found = newest_build(folder)) return found;
  }
  return std::nullopt;
}

std::vector<std::string> webkit_launch_args(const WebKitLaunchOptions& options) {
  std::vector<std::string> args{"--inspector-pipe"};
  if (options.headless) args.emplace_back("--headless");
  if (options.user_data_dir) {
    args.push_back("--user-data-dir=" + options.user_data_dir->native());
  } else {
    args.emplace_back("--no-startup-window");
  }
  if (options.proxy_server) args.push_back("--proxy=" + *options.proxy_server);
  if (options.proxy_bypass_list) args.push_back("--proxy-bypass-list=" + *options.proxy_bypass_list);
  args.insert(args.end(), options.args.begin(), options.args.end());
  return args;
}

std::string webkit_build_revision(const DiscoveryEnv& env) {
  auto launcher = find_webkit_launcher(env);
  if (!launcher || !launcher->has_parent_path()) return "unknown";
  const std::string name = launcher->parent_path().filename().native();
  // The name is checked again because a script named by the environment variable can sit in a
  // folder with any name.
  if (name.empty() || name == "." || name == ".." || !text::is_utf8(name) || !name.starts_with("webkit-"))
    return "unknown";
  // Drops the 7 characters of "webkit-". A folder named exactly "webkit-" gives an empty string,
  // not "unknown".
  return name.substr(7);
}

}  // namespace kestrune
