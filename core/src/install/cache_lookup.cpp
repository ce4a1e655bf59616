/*
 * Locates browser executables by listing a cache folder, keeping the names that begin with a
 * browser's prefix and testing whether the expected file exists inside. Lookups in the own cache
 * share find_installed, which also asks for the ".downloaded" marker; lookups in the outside cache
 * go without it. Most take the first match in descending name order, while the outside headless
 * shell is chosen by its numeric revision. Names are compared as cleaned text, but paths are built
 * from the raw bytes, so a folder with an odd name can still be opened.
 */
#include "install/cache_lookup.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace kestrune {
namespace fs = std::filesystem;

namespace {

struct Entry {
  std::string text;  // the name with invalid UTF-8 replaced: compared and sorted
  std::string raw;   // the name as the folder holds it: joined onto paths
};

// Entries of `folder` whose name begins with `prefix`, newest first: descending
// byte order of the name, a longer name before its own prefix.
std::vector<Entry> entries_with_prefix(const fs::path& folder, std::string_view prefix) {
  std::vector<Entry> kept;
  for (auto& raw : folder_entry_names(folder)) {
    std::string text = path_text(fs::path(raw));
    // Both strings are moved into the entry, which is why the loop takes the names by non-const
    // reference.
    if (text.starts_with(prefix)) kept.push_back({std::move(text), std::move(raw)});
  }
  std::sort(kept.begin(), kept.end(), [](const Entry& a, const Entry& b) { return a.text > b.text; });
  return kept;
}

// `executable_of` maps a build folder to the file expected in it, the only thing that differs
// between browsers apart from the prefix.
template <class ExecutableOf>
std::optional<std::string> find_installed(const fs::path& cache, std::string_view prefix,
                                          ExecutableOf executable_of) {
  for (const auto& entry : entries_with_prefix(cache, prefix)) {
    fs::path build = cache / entry.raw;
    fs::path exe = executable_of(build);
    // Both must exist. A build whose download did not finish, or whose executable has gone, is
    // passed over and the next name is tried.
    if (path_exists(build / ".downloaded") && path_exists(exe)) return path_text(exe);
  }
  return std::nullopt;
}

// "+"? digits, at most 4294967295.
std::optional<uint32_t> parse_revision(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Checked after each digit, so `v` is at most 4294967295 before it is multiplied and cannot
    // overflow 64 bits. "4294967296" fails on its last digit, "+12" gives 12, and a lone "+" gives
    // nothing.
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

}  // namespace

fs::path browser_cache_dir(const DiscoveryEnv& env) {
  if (auto v = env.var("KESTRUNE_BROWSERS_PATH")) return fs::path(*v);
  if (auto c = env.cache_dir()) return *c / "kestrune";
  // With no user cache folder the path is relative, so it depends on the process's working
  // directory.
  return fs::path(".cache") / "kestrune";
}

std::string_view platform_word() { return "linux64"; }

std::string_view external_headless_shell_folder() { return "chrome-headless-shell-linux64"; }

// Only builds the path and does not check that it exists. A word not listed here falls back to
// "chrome" directly in the build folder.
fs::path chrome_relative_path(const fs::path& build, std::string_view word) {
  if (word == "win64") return build / "chrome-win64/chrome.exe";
  if (word == "win32") return build / "chrome-win32/chrome.exe";
  if (word == "mac-arm64")
    return build / "chrome-mac-arm64/Google Chrome for Testing.app/Contents/MacOS/Google Chrome for Testing";
  if (word == "linux64") return build / "chrome-linux64/chrome";
  if (word == "mac-x64")
    return build / "chrome-mac-x64/Google Chrome for Testing.app/Contents/MacOS/Google Chrome for Testing";
  return build / "chrome";
}

fs::path headless_shell_relative_path(const fs::path& build, std::string_view word) {
  if (word == "win64") return build / "chrome-headless-shell-win64/chrome-headless-shell.exe";
  if (word == "win32") return build / "chrome-headless-shell-win32/chrome-headless-shell.exe";
  if (word == "mac-arm64") return build / "chrome-headless-shell-mac-arm64/chrome-headless-shell";
  if (word == "linux64") return build / "chrome-headless-shell-linux64/chrome-headless-shell";
  if (word == "mac-x64") return build / "chrome-headless-shell-mac-x64/chrome-headless-shell";
  return build / "chrome-headless-shell";
}

// The prefix also matches "chromium-headless-shell-" folders. They drop out because the path of
// the full browser is not found in them.
std::optional<std::string> find_installed_chromium(const fs::path& cache) {
  return find_installed(cache, "chromium-",
                        [](const fs::path& b) { return chrome_relative_path(b, platform_word()); });
}

std::optional<std::string> find_installed_headless_shell(const fs::path& cache) {
  return find_installed(cache, "chromium-headless-shell-",
                        [](const fs::path& b) { return headless_shell_relative_path(b, platform_word()); });
}

std::optional<std::string> find_installed_firefox(const fs::path& cache) {
  return find_installed(cache, "firefox-", [](const fs::path& b) { return b / "firefox/firefox"; });
}

std::optional<std::string> find_external_chromium(const fs::path& folder) {
  for (const auto& entry : entries_with_prefix(folder, "chromium-")) {
    // Both layouts are tried in one folder before moving on to the next, so folder order counts
    // for more than layout.
    for (const char* rel : {"chrome-linux64/chrome", "chrome-mac/Chromium.app/Contents/MacOS/Chromium"}) {
      fs::path exe = folder / entry.raw / rel;
      if (path_exists(exe)) return path_text(exe);
    }
  }
  return std::nullopt;
}

std::optional<std::string> find_external_firefox(const fs::path& folder) {
  for (const auto& entry : entries_with_prefix(folder, "firefox-")) {
    fs::path exe = folder / entry.raw / "firefox/firefox";
    if (path_exists(exe)) return path_text(exe);
  }
  return std::nullopt;
}

std::optional<std::string> find_external_headless_shell(const fs::path& folder, bool allow_second_layout) {
  if (!path_exists(folder)) return std::nullopt;
  constexpr std::string_view prefix = "chromium_headless_shell-";
  std::optional<std::string> picked;
  uint32_t best = 0;
  for (auto& raw : folder_entry_names(folder)) {
    std::string name = path_text(fs::path(raw));
    if (!name.starts_with(prefix)) continue;
    auto rev = parse_revision(std::string_view(name).substr(prefix.size()));
    // Compared as numbers, so 1200 beats 999. As `best` starts at 0, revision 0 is never picked,
    // and names without a valid number are skipped.
    if (rev && *rev > best) {
      best = *rev;
      picked = raw;
    }
  }
  // From here on there is no going back to another revision: if the picked folder holds no
  // executable, the result is empty.
  if (!picked) return std::nullopt;
  fs::path build = folder / *picked;
  fs::path first = build / std::string(external_headless_shell_folder()) / "chrome-headless-shell";
  if (path_exists(first)) return path_text(first);
  if (allow_second_layout) {
    fs::path second = build / "chrome-linux" / "headless_shell";
    if (path_exists(second)) return path_text(second);
  }
  return std::nullopt;
}

}  // namespace kestrune
