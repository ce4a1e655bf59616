// Installs whose archive is damaged, cut short or claims to be finished itself:
// each fails, and nothing under the browsers folder passes for an installed build.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "install/cache_lookup.hpp"
#include "install/chrome_install.hpp"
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

// A stored zip whose last entry's bytes are changed after its checksum was written.
std::string zip_with_damaged_last_entry(std::vector<Entry> entries) {
  // One repeated byte over 4096 bytes makes a run that find can locate in the archive and that no
  // name or header resembles.
  const std::string payload(4096, 'Q');
  entries.push_back(entry_file("chrome-linux64/resources.pak", payload));
  std::string zip = write_archive(Format::ZipStored, entries);
  auto at = zip.find(payload);
  // Stops with a clear reason if the writer ever compresses this entry, since the payload would no
  // longer appear as plain bytes.
  if (at == std::string::npos) throw std::runtime_error("stored payload not found in the zip");
  // Changes one byte, 2048 into the data, and keeps the length. The headers still parse and the
  // earlier entries still unpack, so the fault shows only at the last checksum.
  zip[at + payload.size() / 2] = 'R';
  return zip;
}

// A tar.xz cut in the middle of its last, large entry.
std::string truncated_tar_xz(std::vector<Entry> entries) {
  std::string noise;
  // A shift-and-xor generator with a fixed seed gives the same bytes on each run. The seed must
  // not be zero, because a zero state stays zero. Noise hardly compresses, so this entry makes up
  // nearly the whole archive.
  std::uint32_t x = 2463534242u;
  for (int i = 0; i < 256 * 1024; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    noise.push_back(static_cast<char>(x));
  }
  entries.push_back(entry_file("firefox/libxul.so", noise));
  std::string archive = write_archive(Format::TarXz, entries);
  // With about 256 KiB of noise behind a few tiny entries, a cut at three quarters falls inside
  // the noise. The marker and the executable come before it and can still be unpacked.
  archive.resize(archive.size() * 3 / 4);
  return archive;
}

// Every name in the browsers folder: a failed install leaves none (not even
// its lock file or scratch folder).
std::vector<std::string> left_behind(const fs::path& browsers) {
  std::vector<std::string> out;
  // A browsers folder that was never made counts as nothing left behind; the iterator below would
  // throw on a missing path.
  if (!fs::exists(browsers)) return out;
  for (const auto& e : fs::recursive_directory_iterator(browsers))
    out.push_back(fs::relative(e.path(), browsers).string());
  return out;
}

TEST(BrokenInstall, ADamagedOrSelfMarkedArchiveLeavesNoInstalledBuild) {
  const std::string chrome_version = "131.0.6778.85";
  const std::string firefox_version = "135.0";
  struct Case {
    const char* name;
    bool firefox;
    std::string archive;
    std::string error_part;
  };
  // In the first two rows the marker and executable come before the fault. Unpacking straight into
  // the build folder would therefore leave exactly what the cache lookup takes for a finished
  // build. The third archive has no damage, so only its own marker can be the reason for refusal.
  const std::vector<Case> cases = {
      {"zip: marker, executable, then a damaged entry", false,
       zip_with_damaged_last_entry({entry_file(".downloaded", "131"), entry_file("chrome-linux64/chrome", "c", 0100755)}),
       ""},
      {"tar.xz: marker, executable, then a cut stream", true,
       truncated_tar_xz({entry_file(".downloaded", "135"), entry_folder("firefox/"),
                         entry_file("firefox/firefox", "ff", 0100755)}),
       ""},
      {"zip: sound, but carrying the marker", false,
       write_archive(Format::Zip, {entry_file(".downloaded", "131"), entry_file("chrome-linux64/chrome", "c", 0100755)}),
       "unsafe archive entry: .downloaded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The scratch folder and server are new for each case, so one case's leftovers cannot show up
    // in another's listing.
    ts::ScratchDir scratch;
    const fs::path browsers = scratch.dir() / "browsers";
    LoopbackServer server;
    kestrune::Result<std::string> result = std::unexpected(kestrune::CoreError::io("not run"));
    if (c.firefox) {
      server.route("/1.0/firefox_versions.json",
                   HttpResponse::json(R"({"LATEST_FIREFOX_VERSION":")" + firefox_version + "\"}"));
      // Taking the file name from firefox_archive_name keeps this route equal to the path the
      // installer asks for.
      auto name = firefox_archive_name(firefox_version);
      server.route("/pub/firefox/releases/" + firefox_version + "/linux-x86_64/en-US/" + name.file_name,
                   HttpResponse{200, {}, c.archive});
      result = ts::run(install_firefox(installer_for(browsers, server.origin())));
    } else {
      // Doubled braces are how fmt writes a literal brace. The list names a headless-shell
      // download although no route serves it, because a list without that key is refused as
      // unparsable before the archive is ever fetched.
      server.route("/chrome-for-testing/last-known-good-versions-with-downloads.json",
                   HttpResponse::json(fmt::format(
                       R"({{"channels":{{"Stable":{{"version":"{}","downloads":{{"chrome":[{{"platform":"linux64","url":"{}"}}],)"
                       R"("chrome-headless-shell":[{{"platform":"linux64","url":"{}"}}]}}}}}}}})",
                       chrome_version, server.url("/chrome.zip"), server.url("/shell.zip"))));
      server.route("/chrome.zip", HttpResponse{200, {}, c.archive});
      result = ts::run(install_chromium(installer_for(browsers, server.origin())));
    }
    // *result is read only when the check fails, which is when a path exists.
    ASSERT_FALSE(result) << "installed at " << *result;
    // An empty error_part leaves the wording open; failing is enough for that case.
    if (!c.error_part.empty()) { EXPECT_NE(result.error().text().find(c.error_part), std::string::npos) << result.error().text(); }
    EXPECT_FALSE(kestrune::find_installed_chromium(browsers));
    EXPECT_FALSE(kestrune::find_installed_firefox(browsers));
    // Stricter than the lookups above, which would overlook a half-unpacked folder that has no
    // marker.
    EXPECT_EQ(left_behind(browsers), std::vector<std::string>{});
  }
}

}  // namespace KESTRUNE_TEST_FILE
