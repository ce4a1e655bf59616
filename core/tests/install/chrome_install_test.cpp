// Chrome for Testing and headless-shell installs from a loopback list and archive.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "install/cache_lookup.hpp"
#include "install/chrome_install.hpp"
#include "install/install_support.hpp"
#include "support/loopback_server.hpp"
#include "support/run_task.hpp"
#include "support/scratch_dir.hpp"
#include "support/test_file_scope.hpp"

namespace KESTRUNE_TEST_FILE {

using namespace kestrune::install;
using namespace install_support;
using test_support::HttpRequest;
using test_support::HttpResponse;
using test_support::LoopbackServer;
namespace fs = std::filesystem;
namespace ts = test_support;

// Runs the Chrome and headless-shell installers against a loopback server that plays both the
// version list and the download host. The list's URLs point back at that server, so its request
// log shows what an install fetched. Tests swap a route to stage a fault, then check the returned
// path or error text, the build folder and its .downloaded marker. One test holds the archive's
// answer back to line up installs running at once, and the last feeds the list parser directly,
// without a server.
constexpr const char* kListPath = "/chrome-for-testing/last-known-good-versions-with-downloads.json";

std::string list_json(const std::string& version, const std::string& chrome_url, const std::string& shell_url) {
  // The list is untidy on purpose: a Beta channel without downloads, unknown keys, a platform to
  // pass over before linux64, and the shell download as a ["linux64", url] pair instead of an
  // object. An install from it shows that these are tolerated. Doubled braces come out as single
  // ones.
  return fmt::format(R"({{"timestamp":"x","channels":{{"Beta":{{"version":"0"}},"Stable":{{"channel":"Stable",
    "version":"{}","revision":"1","downloads":{{
      "chrome":[{{"platform":"mac-arm64","url":"https://x/y.zip"}},{{"platform":"linux64","url":"{}","extra":1}}],
      "chrome-headless-shell":[["linux64","{}"]],
      "chromedriver":[]}}}}}}}})",
                     version, chrome_url, shell_url);
}

// Members are built top to bottom and destroyed in reverse, so browsers can use scratch, and the
// server is gone before the folder is removed. Nothing creates browsers itself; the first install
// has to.
struct ChromeInstall : ::testing::Test {
  ts::ScratchDir scratch;
  fs::path browsers = scratch.dir() / "browsers";
  LoopbackServer server;
  std::string version = "131.0.6778.85";

  // The list needs the server's address, which is known only once the server member exists, hence
  // the routes are set here. A test can route the same path again to replace an answer.
  void SetUp() override {
    server.route(kListPath, HttpResponse::json(list_json(version, server.url("/chrome.zip"), server.url("/shell.zip"))));
    server.route("/chrome.zip", HttpResponse{200, {}, write_archive(Format::Zip, {entry_file("chrome-linux64/chrome", "c"),
                                                                                  entry_file("chrome-linux64/icudtl.dat", "i")})});
    server.route("/shell.zip",
                 HttpResponse{200, {}, write_archive(Format::Zip, {entry_file("chrome-headless-shell-linux64/chrome-headless-shell", "h")})});
  }
  BrowserInstaller installer() { return installer_for(browsers, server.origin()); }
  // Request paths in the order they arrived, so back() is the latest.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.path());
    return out;
  }
};

TEST_F(ChromeInstall, InstallsBothProductsAndFindsThemAgain) {
  EXPECT_FALSE(kestrune::find_installed_chromium(browsers));
  auto chrome = ts::run(install_chromium(installer()));
  ASSERT_TRUE(chrome) << chrome.error().text();
  fs::path folder = browsers / ("chromium-" + version);
  EXPECT_EQ(*chrome, (folder / "chrome-linux64/chrome").string());
  // The archive entry was added without a mode argument, yet the installed browser must be
  // runnable.
  EXPECT_EQ(mode_of(*chrome) & 07777, 0755u);
  EXPECT_EQ(read_file(folder / ".downloaded"), version);
  EXPECT_EQ(read_file(folder / "chrome-linux64/icudtl.dat"), "i");
  // The lookup must return the very string the install returned, so the two have to agree on
  // folder name, marker and executable path.
  EXPECT_EQ(kestrune::find_installed_chromium(browsers), *chrome);
  // What the install made for itself (archive, lock file, scratch folder) is gone.
  EXPECT_FALSE(fs::exists(browsers / ".tmp"));

  auto shell = ts::run(install_headless_shell(installer()));
  ASSERT_TRUE(shell) << shell.error().text();
  EXPECT_EQ(*shell,
            (browsers / ("chromium-headless-shell-" + version) / "chrome-headless-shell-linux64/chrome-headless-shell").string());
  EXPECT_EQ(kestrune::find_installed_headless_shell(browsers), *shell);

  // Installed: only the list is asked for.
  std::size_t before = server.requests().size();
  // The list is still needed for an installed build, because it names the version whose folder is
  // checked.
  auto again = ts::run(install_chromium(installer()));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *chrome);
  auto after = paths();
  ASSERT_EQ(after.size(), before + 1);
  EXPECT_EQ(after.back(), kListPath);
}

TEST_F(ChromeInstall, AFolderWithoutMarkerIsRedoneAndAMissingExecutableNamesItsPath) {
  fs::path folder = browsers / ("chromium-" + version);
  // Looks like an interrupted install: the executable is there but the marker is not.
  fs::create_directories(folder / "chrome-linux64");
  write_file(folder / "chrome-linux64/chrome", "stale");
  write_file(folder / "leftover", "x");
  auto chrome = ts::run(install_chromium(installer()));
  ASSERT_TRUE(chrome);
  EXPECT_EQ(read_file(*chrome), "c");
  // Shows that the old folder was removed as a whole. Unpacking over it would have replaced the
  // executable but kept this file.
  EXPECT_FALSE(fs::exists(folder / "leftover"));

  // An archive without the executable: the full expected path, no marker.
  server.route("/shell.zip", HttpResponse{200, {}, write_archive(Format::Zip, {entry_file("other/file", "x")})});
  auto shell = ts::run(install_headless_shell(installer()));
  ASSERT_FALSE(shell);
  fs::path expected = browsers / ("chromium-headless-shell-" + version) / "chrome-headless-shell-linux64/chrome-headless-shell";
  EXPECT_EQ(shell.error().text(),
            "backend error: extraction completed but chrome-headless-shell executable not found at: " + expected.string());
  // Two parent_path calls go from the executable up to the build folder. A marker there would make
  // a later install trust a build that has no executable.
  EXPECT_FALSE(fs::exists(expected.parent_path().parent_path() / ".downloaded"));
}

// Installs of one build at once, more of them than the runtime has threads for
// blocking work: one downloads and unpacks while the others wait for it, and
// all answer the same path.
TEST_F(ChromeInstall, InstallsOfOneBuildAtOnceDownloadItOnce) {
  constexpr int kInstalls = 6;
  // State shared by the test and the server's hook. The mutex guards the fields below it, and
  // changed is signalled whenever one of them moves.
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    int lists = 0;
    bool archive_asked = false;
    bool open = false;
  };
  // Shared ownership, because the hook keeps its own copy: the gate stays alive for a waiting
  // request even if an ASSERT leaves the test early.
  auto gate = std::make_shared<Gate>();
  // The archive's answer waits until every install has read the list.
  server.set_hook([gate](const HttpRequest& r) -> std::optional<HttpResponse> {
    std::unique_lock lock(gate->mutex);
    if (r.path() == kListPath) ++gate->lists;
    if (r.path() == "/chrome.zip") {
      // Reported before waiting, so the test can see that a download has begun. wait_for gives up
      // the mutex while it sleeps, which lets the other installs' list requests be counted. The 60
      // seconds bound the wait if the test fails and never opens the gate.
      gate->archive_asked = true;
      gate->changed.notify_all();
      gate->changed.wait_for(lock, std::chrono::seconds(60), [&] { return gate->open; });
    }
    gate->changed.notify_all();
    // No answer from the hook means the normal route serves the request.
    return std::nullopt;
  });
  std::vector<kestrune::rt::JoinHandle<kestrune::Result<std::string>>> installs;
  // All the tasks are started before any is joined; joining inside this loop would run them one
  // after another.
  for (int i = 0; i < kInstalls; ++i) installs.push_back(kestrune::rt::spawn(install_chromium(installer())));
  {
    std::unique_lock lock(gate->mutex);
    // Both conditions matter. Six list requests show that each install is past the list, and the
    // held archive shows that none can have found a finished build by starting late.
    ASSERT_TRUE(gate->changed.wait_for(lock, std::chrono::seconds(60),
                                       [&] { return gate->lists == kInstalls && gate->archive_asked; }));
    // Set under the mutex, so the hook cannot miss the change between its check and its wait. The
    // block then ends and frees the mutex, which the hook needs to go on.
    gate->open = true;
    gate->changed.notify_all();
  }
  const std::string expected = (browsers / ("chromium-" + version) / "chrome-linux64/chrome").string();
  for (auto& install : installs) {
    // Three results are nested: joined tells whether the wait beat the timeout, *joined whether
    // the task ended normally, and **joined is the install's own result, with the path inside.
    auto joined = ts::run(kestrune::rt::with_timeout(std::chrono::seconds(60), install.join()));
    ASSERT_TRUE(joined) << "an install still waits";
    ASSERT_TRUE(*joined);
    ASSERT_TRUE(**joined) << (**joined).error().text();
    EXPECT_EQ(***joined, expected);
  }
  const auto asked = paths();
  // One request for six installs: those that waited must have looked for the build again instead
  // of downloading it.
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "/chrome.zip"), 1);
  EXPECT_EQ(read_file(browsers / ("chromium-" + version) / ".downloaded"), version);
  EXPECT_FALSE(fs::exists(browsers / ".tmp"));
}

TEST_F(ChromeInstall, ListFaults) {
  const std::string url = server.url("/chrome.zip");
  const std::string parse_failure =
      "backend error: failed to parse Chrome for Testing response: error decoding response body";
  struct Case {
    const char* what;
    int status;
    std::string body;
    std::string error;  // empty: success
  };
  // The rows built with fmt::format double their braces and the plain raw strings do not. The
  // "repeated version" row has nothing to insert and is formatted only to halve its braces.
  // "Linux64" and "linux64 " with a trailing space show that the platform is compared exactly,
  // without folding case or trimming.
  const std::vector<Case> cases = {
      {"extra keys, channels, array-form download", 200, list_json(version, url, url), ""},
      {"no headless-shell list", 200,
       fmt::format(R"({{"channels":{{"Stable":{{"version":"1","downloads":{{"chrome":[["linux64","{}"]]}}}}}}}})", url),
       parse_failure},
      {"repeated version", 200,
       fmt::format(R"({{"channels":{{"Stable":{{"version":"1","version":"2","downloads":{{"chrome":[],"chrome-headless-shell":[]}}}}}}}})"),
       parse_failure},
      {"404 with HTML", 404, "<html><body>Not Found</body></html>",
       fmt::format("backend error: failed to fetch Chrome for Testing versions: {} answered with HTTP status 404",
                   server.url(kListPath))},
      {"download of the wrong type", 200,
       R"({"channels":{"Stable":{"version":"1","downloads":{"chrome":["linux64"],"chrome-headless-shell":[]}}}})",
       parse_failure},
      {"array of the wrong length", 200,
       R"({"channels":{"Stable":{"version":"1","downloads":{"chrome":[["linux64"]],"chrome-headless-shell":[]}}}})",
       parse_failure},
      {"only a Linux64 entry", 200,
       fmt::format(R"({{"channels":{{"Stable":{{"version":"1","downloads":{{"chrome":[{{"platform":"Linux64","url":"{}"}},{{"platform":"linux64 ","url":"{}"}}],"chrome-headless-shell":[]}}}}}}}})",
                   url, url),
       "unsupported operation: no Chrome for Testing build for platform: linux64"},
      {"a version naming another folder", 200,
       fmt::format(R"({{"channels":{{"Stable":{{"version":"../../x","downloads":{{"chrome":[["linux64","{}"]],"chrome-headless-shell":[]}}}}}}}})", url),
       "backend error: invalid browser version: \"../../x\""},
  };
  // The first row really installs a build, which stays in browsers for the rest. The later rows
  // must still fail, so a bad list is not covered up by an older build.
  for (const auto& c : cases) {
    // The HTML page is sent as JSON too, so the status alone has to decide the 404 row.
    server.route(kListPath, HttpResponse{c.status, {{"Content-Type", "application/json"}}, c.body});
    auto r = ts::run(install_chromium(installer()));
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.what << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.what;
      // The whole text is compared, so a change of wording in the installer has to be made here as
      // well.
      EXPECT_EQ(r.error().text(), c.error) << c.what;
    }
  }
  EXPECT_FALSE(fs::exists(browsers.parent_path() / "x"));

  // No service at all: the fetch failure, also with the build installed.
  auto offline = installer_for(browsers, "http://127.0.0.1:1");
  auto r = ts::run(install_chromium(offline));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("backend error: failed to fetch Chrome for Testing versions: "))
      << r.error().text();
}

// Two entries match linux64, one as an object and one as a pair. The order in the list decides,
// not the form.
TEST(CftList, FirstExactPlatformEntryWins) {
  auto parsed = parse_cft_response(
      R"({"channels":{"Stable":{"version":"9","downloads":{"chrome":[{"platform":"linux64","url":"first"},["linux64","second"]],"chrome-headless-shell":[]}}}})");
  ASSERT_TRUE(parsed) << parsed.error();
  auto chosen = select_cft_download(*parsed, CftProduct::Chrome, "linux64");
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->version, "9");
  EXPECT_EQ(chosen->download.url, "first");
  // An empty download list is valid to the parser, so the missing build is reported only when a
  // download is selected, with the product's own name in the text.
  auto none = select_cft_download(*parsed, CftProduct::HeadlessShell, "linux64");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "unsupported operation: no Chrome Headless Shell build for platform: linux64");
}

}  // namespace KESTRUNE_TEST_FILE
