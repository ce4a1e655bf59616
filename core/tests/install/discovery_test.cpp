// Browser discovery on fake folder trees and environments.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "browser/browser_type.hpp"
#include "install/cache_lookup.hpp"
#include "browser/webkit_launcher.hpp"

namespace fs = std::filesystem;
using namespace kestrune;

namespace {

// A temporary folder tree removed with the fixture.
struct Tree {
  fs::path root;
  Tree() {
    // mkdtemp writes the chosen name over the X characters, so it needs a writable string of its
    // own.
    std::string tmpl = (fs::temp_directory_path() / "kestrune-test-XXXXXX").native();
    root = ::mkdtemp(tmpl.data());
  }
  ~Tree() {
    // With an error code, remove_all reports failure instead of throwing, which a destructor must
    // not do.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // Creates the parent folders and a one-byte file without execute permission. The lookups that
  // find such files therefore go by presence, not by whether they can be run.
  fs::path file(const std::string& rel) const {
    fs::path p = root / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
    return p;
  }
  fs::path dir(const std::string& rel) const {
    fs::create_directories(root / rel);
    return root / rel;
  }
  // Gives a string, for comparison with lookups that return strings; t.root / rel gives a path for
  // those that return paths.
  std::string operator/(const std::string& rel) const { return (root / rel).native(); }
};

// An environment made of a variable map; fixed locations live under the tree.
struct FakeEnv {
  std::map<std::string, std::string> vars;
  std::optional<std::string> which_output;
  // The callbacks hold a pointer to this object and read vars and which_output when called.
  // Changes made after env() are therefore seen by an existing environment, and the FakeEnv must
  // outlive it. The tree's root is copied in, which puts fixed places such as /usr/bin inside the
  // tree.
  DiscoveryEnv env(const Tree& t) const {
    return DiscoveryEnv{
        .raw_var = [this](const std::string& n) -> std::optional<std::string> {
          auto it = vars.find(n);
          if (it == vars.end()) return std::nullopt;
          return it->second;
        },
        .cache_dir = [this]() -> std::optional<fs::path> {
          // XDG_CACHE_HOME counts only as an absolute path; a relative one falls through to HOME.
          // With HOME=/home/u the answer is /home/u/.cache, and with neither set there is none.
          if (auto it = vars.find("XDG_CACHE_HOME"); it != vars.end() && it->second.starts_with('/'))
            return fs::path(it->second);
          if (auto it = vars.find("HOME"); it != vars.end() && !it->second.empty())
            return fs::path(it->second) / ".cache";
          return std::nullopt;
        },
        .home_dir = [this]() -> std::optional<fs::path> {
          if (auto it = vars.find("HOME"); it != vars.end() && !it->second.empty()) return fs::path(it->second);
          return std::nullopt;
        },
        .which_firefox = [this] { return which_output; },
        .root = t.root.native(),
    };
  }
};

// Makes the pair that counts as an installed build: the executable and the marker at the top of
// the build folder.
void complete_build(const Tree& t, const std::string& build, const std::string& exe) {
  t.file(build + "/" + exe);
  t.file(build + "/.downloaded");
}

}  // namespace

TEST(CacheLookup, InstalledBuildsNeedMarkerAndExecutableAndSortDescending) {
  Tree t;
  // Descending byte order: "99" sorts above "131", so the 99 build wins.
  complete_build(t, "cache/chromium-131.0.6778.85", "chrome-linux64/chrome");
  complete_build(t, "cache/chromium-99.0.4844.51", "chrome-linux64/chrome");
  // "999" sorts above "99." because '9' comes after '.', so this folder is met first and must be
  // passed over for its missing marker, not for its place in the order.
  t.file("cache/chromium-999.0.0.0/chrome-linux64/chrome");  // unfinished download: no marker
  // This name also begins with "chromium-", and 'h' sorts after the digits. The Chrome lookup
  // below must still not take it for a Chrome build.
  complete_build(t, "cache/chromium-headless-shell-99.1", "chrome-headless-shell-linux64/chrome-headless-shell");
  EXPECT_EQ(find_installed_chromium(t.root / "cache"), t / "cache/chromium-99.0.4844.51/chrome-linux64/chrome");
  EXPECT_EQ(find_installed_headless_shell(t.root / "cache"),
            t / "cache/chromium-headless-shell-99.1/chrome-headless-shell-linux64/chrome-headless-shell");
  EXPECT_EQ(find_installed_firefox(t.root / "cache"), std::nullopt);
  complete_build(t, "cache/firefox-120.0", "firefox/firefox");
  // 121.0 sorts before 120.0 in descending order, so the next check shows that the search goes on
  // after a build without its executable.
  t.file("cache/firefox-121.0/.downloaded");  // marker without executable
  EXPECT_EQ(find_installed_firefox(t.root / "cache"), t / "cache/firefox-120.0/firefox/firefox");
  // A cache folder that does not exist means no build, not an error.
  EXPECT_EQ(find_installed_chromium(t.root / "missing"), std::nullopt);
}

TEST(CacheLookup, RelativeExecutablePaths) {
  fs::path b = "b";
  // Only paths are put together here; no folder "b" exists. A platform without a known layout
  // gives the bare executable name directly in the build folder.
  EXPECT_EQ(chrome_relative_path(b, "linux64"), "b/chrome-linux64/chrome");
  EXPECT_EQ(chrome_relative_path(b, "win32"), "b/chrome-win32/chrome.exe");
  EXPECT_EQ(chrome_relative_path(b, "mac-arm64"),
            "b/chrome-mac-arm64/Google Chrome for Testing.app/Contents/MacOS/Google Chrome for Testing");
  EXPECT_EQ(chrome_relative_path(b, "other"), "b/chrome");
  EXPECT_EQ(headless_shell_relative_path(b, "win64"), "b/chrome-headless-shell-win64/chrome-headless-shell.exe");
  // The headless shell is a plain file on macOS, unlike Chrome above, which sits inside an app
  // bundle.
  EXPECT_EQ(headless_shell_relative_path(b, "mac-x64"), "b/chrome-headless-shell-mac-x64/chrome-headless-shell");
  EXPECT_EQ(headless_shell_relative_path(b, "other"), "b/chrome-headless-shell");
}

TEST(CacheLookup, OutsideCache) {
  Tree t;
  // Only the highest revision is tried, even when it is incomplete.
  t.file("pw/chromium_headless_shell-1150/chrome-headless-shell-linux64/chrome-headless-shell");
  // Revision 1155 is an empty folder and 1150 is complete. The empty one is chosen and the lookup
  // ends there, without falling back.
  t.dir("pw/chromium_headless_shell-1155");
  EXPECT_EQ(find_external_headless_shell(t.root / "pw", true), std::nullopt);
  // "+7" reads as revision 7; 0 and non-numbers are never picked.
  t.file("pw2/chromium_headless_shell-+7/chrome-linux/headless_shell");
  t.file("pw2/chromium_headless_shell-0/chrome-linux/headless_shell");
  t.file("pw2/chromium_headless_shell-x/chrome-linux/headless_shell");
  // 99999999999 is larger than 4294967295, the highest 32-bit value. Were it accepted it would
  // beat revision 7, so the result below shows that it is dropped.
  t.file("pw2/chromium_headless_shell-99999999999/chrome-linux/headless_shell");  // above u32
  // The flag decides whether the old chrome-linux/headless_shell layout counts. The same tree
  // gives nothing without it and revision 7 with it.
  EXPECT_EQ(find_external_headless_shell(t.root / "pw2", false), std::nullopt);
  EXPECT_EQ(find_external_headless_shell(t.root / "pw2", true), t / "pw2/chromium_headless_shell-+7/chrome-linux/headless_shell");
  EXPECT_EQ(find_external_headless_shell(t.root / "nothing", true), std::nullopt);

  t.file("pw3/chromium-1100/chrome-linux/chrome");  // old layout: not a candidate
  EXPECT_EQ(find_external_chromium(t.root / "pw3"), std::nullopt);
  // Revision 1000 is found although 1100 is higher. For Chrome, a folder without the right layout
  // is dropped before revisions are compared, while for the headless shell the highest revision is
  // picked first.
  t.file("pw3/chromium-1000/chrome-linux64/chrome");
  EXPECT_EQ(find_external_chromium(t.root / "pw3"), t / "pw3/chromium-1000/chrome-linux64/chrome");
  t.file("pw3/firefox-1400/firefox/firefox");
  EXPECT_EQ(find_external_firefox(t.root / "pw3"), t / "pw3/firefox-1400/firefox/firefox");
}

TEST(CacheLookup, BrowserCacheDir) {
  Tree t;
  FakeEnv f;
  // With neither variable set there is no cache folder to build on, so the path is relative to the
  // working folder.
  EXPECT_EQ(browser_cache_dir(f.env(t)), ".cache/kestrune");
  f.vars["HOME"] = "/home/u";
  EXPECT_EQ(browser_cache_dir(f.env(t)), "/home/u/.cache/kestrune");
  // Taken as it stands: it may be relative, and no "kestrune" folder is added.
  f.vars["KESTRUNE_BROWSERS_PATH"] = "rel/browsers";
  EXPECT_EQ(browser_cache_dir(f.env(t)), "rel/browsers");
  // The byte 0xff cannot occur in UTF-8. The search falls back to HOME instead of using a damaged
  // path.
  f.vars["KESTRUNE_BROWSERS_PATH"] = "bad\xff";  // not Unicode: treated as unset
  EXPECT_EQ(browser_cache_dir(f.env(t)), "/home/u/.cache/kestrune");
}

TEST(FindChromium, SearchOrder) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;  // "@" stands for the tree root
    std::vector<std::string> files;
    bool headless;
    std::string expected;  // "@" prefix: inside the tree
  };
  // Most rows hold two candidates, so the expected path shows which source is asked first. The
  // bare name "chromium" is the answer when nothing was found, which leaves the search to whoever
  // starts it.
  const std::vector<Case> cases = {
      {"nothing at all", {}, {}, true, "chromium"},
      {"headless shell variable first when headless",
       {{"CHROMIUM_HEADLESS_SHELL_PATH", "@/hs"}, {"CHROMIUM_PATH", "@/c"}}, {"hs", "c"}, true, "@/hs"},
      {"headed ignores the headless shell variable",
       {{"CHROMIUM_HEADLESS_SHELL_PATH", "@/hs"}, {"CHROMIUM_PATH", "@/c"}}, {"hs", "c"}, false, "@/c"},
      {"a variable naming nothing is passed over", {{"CHROMIUM_PATH", "@/missing"}}, {"usr/bin/chromium"}, false,
       "@/usr/bin/chromium"},
      {"outside headless shell for headless",
       {{"HOME", "@/home"}},
       {"home/.cache/ms-playwright/chromium_headless_shell-1155/chrome-headless-shell-linux64/chrome-headless-shell",
        "usr/bin/chromium"},
       true,
       "@/home/.cache/ms-playwright/chromium_headless_shell-1155/chrome-headless-shell-linux64/chrome-headless-shell"},
      {"own cache headless shell",
       {{"KESTRUNE_BROWSERS_PATH", "@/own"}},
       {"own/chromium-headless-shell-1/.downloaded", "own/chromium-headless-shell-1/chrome-headless-shell-linux64/chrome-headless-shell"},
       true,
       "@/own/chromium-headless-shell-1/chrome-headless-shell-linux64/chrome-headless-shell"},
      {"outside cache before PATH",
       {{"PLAYWRIGHT_BROWSERS_PATH", "@/pw"}, {"PATH", "@/a"}}, {"pw/chromium-1/chrome-linux64/chrome", "a/chromium"}, false,
       "@/pw/chromium-1/chrome-linux64/chrome"},
      {"PLAYWRIGHT_BROWSERS_PATH as a file disables the outside cache",
       {{"PLAYWRIGHT_BROWSERS_PATH", "@/file"}, {"XDG_CACHE_HOME", "@/xdg"}},
       {"file", "xdg/ms-playwright/chromium-1/chrome-linux64/chrome"}, false, "chromium"},
      {"XDG cache holds the outside cache",
       {{"XDG_CACHE_HOME", "@/xdg"}}, {"xdg/ms-playwright/chromium-1/chrome-linux64/chrome"}, false,
       "@/xdg/ms-playwright/chromium-1/chrome-linux64/chrome"},
      {"PATH: an earlier name in a later folder wins",
       {{"PATH", "@/a:@/b"}}, {"a/google-chrome", "b/google-chrome-stable"}, false, "@/b/google-chrome-stable"},
      {"PATH: folders in order for one name",
       {{"PATH", "@/a:@/b"}}, {"a/chromium", "b/chromium"}, false, "@/a/chromium"},
      {"PATH before the fixed locations",
       {{"PATH", "@/a"}}, {"a/chrome", "usr/bin/google-chrome"}, false, "@/a/chrome"},
      {"fixed locations in order", {}, {"usr/bin/chromium", "usr/bin/microsoft-edge"}, false, "@/usr/bin/chromium"},
      {"own cache Chrome for Testing after the fixed locations",
       {{"KESTRUNE_BROWSERS_PATH", "@/own"}}, {"own/chromium-1/.downloaded", "own/chromium-1/chrome-linux64/chrome"},
       false, "@/own/chromium-1/chrome-linux64/chrome"},
      {"outside headless shell, old layout, last",
       {{"HOME", "@/home"}}, {"home/.cache/ms-playwright/chromium_headless_shell-9/chrome-linux/headless_shell"}, false,
       "@/home/.cache/ms-playwright/chromium_headless_shell-9/chrome-linux/headless_shell"},
  };
  for (const auto& c : cases) {
    // A new tree for each row keeps one row's files from satisfying the next row's search.
    Tree t;
    FakeEnv f;
    // Replaces each '@', as in the two folders of "@/a:@/b". The search restarts from the front
    // after a replacement, so the tree's own path must not contain '@' or the loop would not end.
    auto at = [&](std::string s) {
      for (size_t p; (p = s.find('@')) != std::string::npos;) s.replace(p, 1, t.root.native());
      return s;
    };
    for (const auto& [k, v] : c.vars) f.vars[k] = at(v);
    for (const auto& file : c.files) t.file(file);
    // "chromium" has no '@' and passes through at() unchanged.
    EXPECT_EQ(find_chromium(c.headless, f.env(t)), at(c.expected)) << c.name;
  }
}

TEST(FindChromium, EmptyAndRelativePathEntriesAreSkipped) {
  Tree t;
  t.file("work/chromium");
  t.file("work/rel/chromium");
  fs::path old = fs::current_path();
  // An empty or relative entry would resolve against the working folder, so the test moves to one
  // where such a lookup would succeed.
  fs::current_path(t.root / "work");
  FakeEnv f;
  // Splits into "", ".", "rel" and "". The first, second and last would find work/chromium, and
  // the third work/rel/chromium.
  f.vars["PATH"] = ":.:rel:";
  std::string found = find_chromium(false, f.env(t));
  // The working folder belongs to the whole process. It is put back before the check, so later
  // tests start from the old one.
  fs::current_path(old);
  EXPECT_EQ(found, "chromium");
}

TEST(FindFirefox, SearchOrder) {
  Tree t;
  FakeEnv f;
  // Made once and used to the end, since it reads f afresh on each call. The steps build on each
  // other: files and variables stay in place, and most steps add a source that ranks above the
  // last winner.
  auto env = f.env(t);
  auto err = find_firefox(env);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().text(),
            "backend error: Firefox not found. Install with `kestrune install firefox` or set FIREFOX_PATH.");

  // `which` output: first line, trimmed, must exist.
  t.file("opt/ff/firefox");
  // The spaces around the path must be trimmed and the second line ignored for this to match the
  // file.
  f.which_output = "  " + (t / "opt/ff/firefox") + " \n/other\n";
  EXPECT_EQ(find_firefox(env), t / "opt/ff/firefox");
  // From here on which_output names a missing file, so the checks that follow fall through to the
  // other places.
  f.which_output = t / "opt/ff/missing";
  EXPECT_FALSE(find_firefox(env).has_value());

  // A wrapper that resolves into a Snap mount is skipped.
  t.file("snap/firefox/current/firefox");
  fs::create_directories(t.root / "usr/bin");
  // The link's target exists, so it is refused for where it leads and not because it is broken.
  fs::create_symlink(t.root / "snap/firefox/current/firefox", t.root / "usr/bin/firefox");
  EXPECT_FALSE(find_firefox(env).has_value());
  // A regular file in the same place is accepted, which shows that the path itself is not what was
  // refused.
  fs::remove(t.root / "usr/bin/firefox");
  t.file("usr/bin/firefox");
  EXPECT_EQ(find_firefox(env), t / "usr/bin/firefox");
  // firefox-esr is preferred over the /usr/bin/firefox wrapper.
  t.file("usr/bin/firefox-esr");
  EXPECT_EQ(find_firefox(env), t / "usr/bin/firefox-esr");

  // Outside cache under XDG_CACHE_HOME, consulted only when HOME is set.
  t.file("xdg/ms-playwright/firefox-1/firefox/firefox");
  f.vars["XDG_CACHE_HOME"] = t / "xdg";
  // The outside build is already there, yet the answer does not change, because HOME is not set.
  EXPECT_EQ(find_firefox(env), t / "usr/bin/firefox-esr");
  // No such folder exists in the tree. Having the variable set is enough, since the cache path
  // still comes from XDG_CACHE_HOME.
  f.vars["HOME"] = t / "home";
  EXPECT_EQ(find_firefox(env), t / "xdg/ms-playwright/firefox-1/firefox/firefox");

  // Own cache before the outside cache; FIREFOX_PATH first, when it exists.
  complete_build(t, "own/firefox-2", "firefox/firefox");
  f.vars["KESTRUNE_BROWSERS_PATH"] = t / "own";
  EXPECT_EQ(find_firefox(env), t / "own/firefox-2/firefox/firefox");
  // A FIREFOX_PATH that names nothing is passed over without an error, and the own cache still
  // answers.
  f.vars["FIREFOX_PATH"] = t / "nowhere";
  EXPECT_EQ(find_firefox(env), t / "own/firefox-2/firefox/firefox");
  f.vars["FIREFOX_PATH"] = t / "opt/ff/firefox";
  EXPECT_EQ(find_firefox(env), t / "opt/ff/firefox");
}

// Runs the real command through DiscoveryEnv::system(), where the other tests use a fixed string.
TEST(FindFirefox, SystemWhichRuns) {
  // This machine has /usr/bin/firefox, so `which firefox` succeeds.
  auto out = DiscoveryEnv::system().which_firefox();
  ASSERT_TRUE(out.has_value());
  EXPECT_NE(out->find("firefox"), std::string::npos);
}

TEST(WebKitLauncher, Lookup) {
  Tree t;
  FakeEnv f;
  f.vars["HOME"] = t / "home";
  f.vars["KESTRUNE_BROWSERS_PATH"] = t / "own";
  auto env = f.env(t);
  EXPECT_EQ(find_webkit_launcher(env), std::nullopt);
  // Without a launcher there is no folder name to read a revision from.
  EXPECT_EQ(webkit_build_revision(env), "unknown");

  // The own cache keeps its builds one level deeper, under a webkit folder, than the outside cache
  // below.
  t.file("own/webkit/webkit-2000/pw_run.sh");
  EXPECT_EQ(find_webkit_launcher(env), t.root / "own/webkit/webkit-2000/pw_run.sh");

  // The outside cache wins whenever it has a usable build; there the newest
  // modification time wins, whatever the revision.
  const std::string pw = "home/.cache/ms-playwright/";
  t.file(pw + "webkit-2140/pw_run.sh");
  t.file(pw + "webkit-2100/pw_run.sh");
  t.dir(pw + "webkit-2200");                  // no launcher
  t.dir(pw + "webkit-2300/pw_run.sh");        // launcher is a folder
  t.file(pw + "other-2400/pw_run.sh");        // not a webkit build
  // Sets the access and modification times of the entry itself, in seconds since 1970. The path is
  // absolute, so AT_FDCWD plays no part.
  auto set_mtime = [&](const std::string& rel, int64_t sec) {
    struct timespec ts[2] = {{sec, 0}, {sec, 0}};
    ::utimensat(AT_FDCWD, (t.root / rel).c_str(), ts, AT_SYMLINK_NOFOLLOW);
  };
  // Set after the files exist, because adding an entry to a folder updates its time. Revision 2140
  // is made older than 2100, so time and revision disagree and only one rule can give the answer
  // below.
  set_mtime(pw + "webkit-2140", 1000);
  set_mtime(pw + "webkit-2100", 2000);
  // The three unusable folders get the newest time. They would win if candidates were not filtered
  // before their times are compared.
  set_mtime(pw + "webkit-2200", 3000);
  set_mtime(pw + "webkit-2300", 3000);
  set_mtime(pw + "other-2400", 3000);
  EXPECT_EQ(find_webkit_launcher(env), t.root / (pw + "webkit-2100/pw_run.sh"));
  // The revision is read from the name of the chosen build folder, webkit-2100.
  EXPECT_EQ(webkit_build_revision(env), "2100");

  // KESTRUNE_WEBKIT: only a regular file counts.
  f.vars["KESTRUNE_WEBKIT"] = t / "home";
  EXPECT_EQ(find_webkit_launcher(env), t.root / (pw + "webkit-2100/pw_run.sh"));
  t.file("custom/run.sh");
  f.vars["KESTRUNE_WEBKIT"] = t / "custom/run.sh";
  EXPECT_EQ(find_webkit_launcher(env), t.root / "custom/run.sh");
  // The launcher in use lies in "custom", whose name holds no revision, so the 2100 of the cached
  // build must not be reported.
  EXPECT_EQ(webkit_build_revision(env), "unknown");
}
