// The Firefox install from a loopback version list and release archive.
#include <gtest/gtest.h>

#include "install/cache_lookup.hpp"
#include "install/firefox_install.hpp"
#include "install/install_support.hpp"
#include "support/loopback_server.hpp"
#include "support/run_task.hpp"
#include "support/scratch_dir.hpp"
#include "support/test_file_scope.hpp"

namespace KESTRUNE_TEST_FILE {

using namespace kestrune::install;
using namespace install_support;
using test_support::HttpResponse;
using test_support::LoopbackServer;
namespace fs = std::filesystem;
namespace ts = test_support;

// Used both as the server route and in the expected error text, which joins it to the origin.
constexpr const char* kVersions = "/1.0/firefox_versions.json";

// browsers is only a path here. The fixture does not create the folder, so the first install
// starts without one.
struct FirefoxInstall : ::testing::Test {
  ts::ScratchDir scratch;
  fs::path browsers = scratch.dir() / "browsers";
  LoopbackServer server;

  // Publishes one release: the version list naming it and the archive at its download path. format
  // has to match the suffix that firefox_archive_name picks for the version, for example TarXz for
  // 135.0.
  void serve(const std::string& version, Format format) {
    server.route(kVersions, HttpResponse::json(R"({"FIREFOX_NIGHTLY":"140.0a1","LATEST_FIREFOX_VERSION":")" + version + "\"}"));
    auto name = firefox_archive_name(version);
    // The browser binary is packed with mode 0700, so that the test can tell the installed mode
    // from the archived one.
    server.route("/pub/firefox/releases/" + version + "/linux-x86_64/en-US/" + name.file_name,
                 HttpResponse{200, {}, write_archive(format, {entry_folder("firefox/"), entry_file("firefox/firefox", "ff", 0100700),
                                                              entry_file("firefox/libxul.so", "x")})});
  }
};

TEST_F(FirefoxInstall, InstallsXzAndBzip2ReleasesAndFindsThem) {
  struct Case {
    std::string version;
    Format format;
  };
  // Both passes install into the same browsers folder, the newer release first, so two versions
  // lie side by side afterwards.
  for (const Case& c : {Case{"135.0", Format::TarXz}, Case{"134.0.2", Format::TarBz2}}) {
    serve(c.version, c.format);
    auto path = ts::run(install_firefox(installer_for(browsers, server.origin())));
    ASSERT_TRUE(path) << path.error().text();
    fs::path folder = browsers / ("firefox-" + c.version);
    EXPECT_EQ(*path, (folder / "firefox/firefox").string());
    EXPECT_EQ(read_file(*path), "ff");
    // The mask drops the file type bits. The archive said 0700, so 0755 was set during the
    // install.
    EXPECT_EQ(mode_of(*path) & 07777, 0755u);
    EXPECT_EQ(read_file(folder / ".downloaded"), c.version);
    EXPECT_EQ(read_file(folder / "firefox/libxul.so"), "x");
  }
  // 134.0.2 was installed last, yet 135.0 is found: the version decides, not the order of
  // installation.
  EXPECT_EQ(kestrune::find_installed_firefox(browsers), (browsers / "firefox-135.0/firefox/firefox").string());

  // Installed: the list only.
  std::size_t before = server.requests().size();
  ASSERT_TRUE(ts::run(install_firefox(installer_for(browsers, server.origin()))));
  // The list still names 134.0.2 from the last pass, and its folder is in place, so the single new
  // request is for the list and no archive is fetched.
  EXPECT_EQ(server.requests().size(), before + 1);
}

TEST_F(FirefoxInstall, VersionListFaults) {
  struct Case {
    std::string body;
    std::string error;
  };
  // A missing key has its own error, while null counts as a decoding failure. The numeric
  // FIREFOX_ESR fails the whole list even though LATEST_FIREFOX_VERSION is good, so the other
  // values must be strings too.
  const Case cases[] = {
      {R"({"FIREFOX_NIGHTLY":"140.0a1"})", "backend error: Firefox versions response missing LATEST_FIREFOX_VERSION"},
      {R"({"LATEST_FIREFOX_VERSION":"135.0","FIREFOX_ESR":128})",
       "backend error: failed to parse Firefox versions: error decoding response body"},
      {R"({"LATEST_FIREFOX_VERSION":null})", "backend error: failed to parse Firefox versions: error decoding response body"},
      {"<html>", "backend error: failed to parse Firefox versions: error decoding response body"},
      {R"({"LATEST_FIREFOX_VERSION":"../../x"})", "backend error: invalid browser version: \"../../x\""},
  };
  for (const auto& c : cases) {
    server.route(kVersions, HttpResponse::json(c.body));
    auto r = ts::run(install_firefox(installer_for(browsers, server.origin())));
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().text(), c.error);
  }
  EXPECT_FALSE(fs::exists(scratch.dir() / "x"));
  // An error page names the address and the status.
  server.route(kVersions, HttpResponse{503, {{"Content-Type", "text/html"}}, "<html>busy</html>"});
  auto refused = ts::run(install_firefox(installer_for(browsers, server.origin())));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), fmt::format("backend error: failed to fetch Firefox versions: {}{} answered with HTTP status 503",
                                          server.origin(), kVersions));

  // Every download attempt fails: the Firefox final text, no install folder.
  server.route(kVersions, HttpResponse::json(R"({"LATEST_FIREFOX_VERSION":"136.0"})"));
  // No archive is routed for 136.0, so the list succeeds and each download attempt gets a 404.
  auto r = ts::run(install_firefox(installer_for(browsers, server.origin())));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with(
      "backend error: Firefox download failed after 5 attempts: attempt 5/5: backend error: HTTP 404 Not Found: "))
      << r.error().text();
  EXPECT_FALSE(fs::exists(browsers / "firefox-136.0"));
  // Nothing of the failed install stays (its lock file and scratch folder included).
  EXPECT_FALSE(fs::exists(browsers / ".tmp"));
}

TEST(FirefoxArchiveName, CompressionFollowsTheMajorVersion) {
  struct Case {
    const char* version;
    const char* suffix;
  };
  // The number before the first dot decides: 135 and up means xz, anything lower bzip2. "+200" is
  // read as 200. A major that is no number, or too large like 99999999999, falls back to bzip2.
  const Case cases[] = {{"134.0", ".tar.bz2"}, {"135.0", ".tar.xz"}, {"+200", ".tar.xz"},
                        {"beta.1", ".tar.bz2"}, {"99999999999.0", ".tar.bz2"}};
  for (const auto& c : cases) {
    auto a = firefox_archive_name(c.version);
    EXPECT_EQ(a.suffix, c.suffix) << c.version;
    EXPECT_EQ(a.file_name, std::string("firefox-") + c.version + c.suffix);
    EXPECT_EQ(a.platform, "linux-x86_64");
  }
  // The format is judged from the file name before the archive is opened: the path does not exist,
  // yet the error is about the format.
  auto r = unpack_firefox_archive("/nowhere/firefox.zip", "/nowhere");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "unsupported operation: unsupported Firefox archive format: /nowhere/firefox.zip");
}

}  // namespace KESTRUNE_TEST_FILE
