// Executable discovery for the browser types.
#include <filesystem>

#include "browser/browser_type.hpp"
#include "install/cache_lookup.hpp"
#include "util/text.hpp"

namespace kestrune {
namespace fs = std::filesystem;

namespace {

// A variable that is set but names a missing path counts as not set, so a stale setting lets the
// search go on to its next source instead of ending it.
std::optional<std::string> existing_var(const DiscoveryEnv& env, const char* name) {
  auto v = env.var(name);
  if (v && path_exists(*v)) return v;
  return std::nullopt;
}

// The outside cache as the Chromium search sees it.
std::optional<fs::path> outside_cache_for_chromium(const DiscoveryEnv& env) {
  // The first variable that is set decides, whether or not its folder exists.
  // PLAYWRIGHT_BROWSERS_PATH is taken as the cache folder itself, while the other two get
  // "ms-playwright" added below them.
  if (auto p = env.var("PLAYWRIGHT_BROWSERS_PATH")) return fs::path(*p);
  if (auto x = env.var("XDG_CACHE_HOME")) return fs::path(*x) / "ms-playwright";
  if (auto h = env.var("HOME")) return fs::path(*h + "/.cache") / "ms-playwright";
  return std::nullopt;
}

// Follows symbolic links to the real file. A path that cannot be resolved comes back unchanged, so
// the caller always has text to test.
std::string canonical_or_self(const std::string& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p : c.native();
}

}  // namespace

std::string_view browser_kind_name(BrowserKind kind) {
  switch (kind) {
    case BrowserKind::Chromium: return "chromium";
    case BrowserKind::Firefox: return "firefox";
    case BrowserKind::Webkit: return "webkit";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "chromium";
}

std::string find_chromium(bool headless, const DiscoveryEnv& env) {
  const auto home = env.var("HOME");
  if (headless) {
    if (auto v = existing_var(env, "CHROMIUM_HEADLESS_SHELL_PATH")) return *v;
    // Comes before the cache lookups, so an executable the user named wins over a headless shell
    // that merely happens to be installed.
    if (auto v = existing_var(env, "CHROMIUM_PATH")) return *v;
    if (home) {
      if (auto v = find_external_headless_shell(fs::path(*home) / ".cache/ms-playwright", false)) return *v;
    }
    if (auto v = find_installed_headless_shell(browser_cache_dir(env))) return *v;
  }
  // A headless launch that found no shell continues here and may end up with a full browser.
  if (auto v = existing_var(env, "CHROMIUM_PATH")) return *v;
  if (auto outside = outside_cache_for_chromium(env); outside && is_folder(*outside)) {
    if (auto v = find_external_chromium(*outside)) return *v;
  }
  if (auto path = env.var("PATH")) {
    static constexpr const char* kNames[] = {"google-chrome-stable", "google-chrome", "chromium-browser",
                                             "chromium", "microsoft-edge", "chrome"};
    // Names form the outer loop, so a better name wins over an earlier folder: with PATH "/a:/b",
    // /b/google-chrome is chosen before /a/chromium.
    for (const char* name : kNames) {
      std::string_view rest = *path;
      for (;;) {
        size_t colon = rest.find(':');
        std::string_view entry = rest.substr(0, colon);
        // Empty and relative entries would resolve against the working folder,
        // where anyone could have planted a "chromium": they are skipped.
        if (entry.starts_with('/')) {
          fs::path candidate = fs::path(std::string(entry)) / name;
          if (path_exists(candidate)) return candidate.native();
        }
        // Without a colon left, the entry just tested was the last one. The test has to come
        // before the cut, because npos + 1 wraps to 0 and would remove nothing.
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
      }
    }
  }
  for (const char* fixed : {"/usr/bin/google-chrome-stable", "/usr/bin/google-chrome", "/usr/bin/chromium-browser",
                            "/usr/bin/chromium", "/snap/bin/chromium", "/usr/bin/microsoft-edge"}) {
    std::string p = env.fixed(fixed);
    if (path_exists(p)) return p;
  }
  if (auto v = find_installed_chromium(browser_cache_dir(env))) return *v;
  if (home) {
    if (auto v = find_external_headless_shell(fs::path(*home) / ".cache/ms-playwright", true)) return *v;
  }
  // This name was not checked to exist, so a missing browser shows up only when something tries to
  // start it.
  return "chromium";
}

Result<std::string> find_firefox(const DiscoveryEnv& env) {
  if (auto v = existing_var(env, "FIREFOX_PATH")) return *v;
  if (auto v = find_installed_firefox(browser_cache_dir(env))) return *v;
  if (auto home = env.var("HOME")) {
    fs::path cache;
    if (auto x = env.var("XDG_CACHE_HOME"))
      cache = *x;
    else
      cache = fs::path(*home) / ".cache";
    if (auto v = find_external_firefox(cache / "ms-playwright")) return *v;
  }
  // On Debian /usr/bin/firefox is a shell wrapper around firefox-esr: the real
  // executable is preferred when both exist.
  for (const char* fixed : {"/usr/bin/firefox-esr", "/usr/bin/firefox", "/snap/bin/firefox", "/usr/lib/firefox/firefox",
                            "/usr/lib64/firefox/firefox"}) {
    std::string p = env.fixed(fixed);
    // The test looks at the path after its links are followed, so a /usr/bin entry that leads into
    // a folder below /snap/ is passed over as well.
    if (path_exists(p) && canonical_or_self(p).find("/snap/") == std::string::npos) return p;
  }
  if (auto out = env.which_firefox()) {
    std::string output = text::lossy_utf8(*out);
    std::string_view first = output;
    // Only the first line of the output counts, and it must still name an existing path after
    // trimming.
    first = first.substr(0, first.find('\n'));
    std::string line(text::trim(first));
    if (!line.empty() && path_exists(line)) return line;
  }
  return std::unexpected(CoreError::backend(
      "Firefox not found. Install with `kestrune install firefox` or set FIREFOX_PATH."));
}

}  // namespace kestrune
