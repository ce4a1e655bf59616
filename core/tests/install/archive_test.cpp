// Zip and tar unpacking: entries, permission bits, links, faults and hostile archives.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "install/archive.hpp"
#include "install/install_support.hpp"
#include "support/scratch_dir.hpp"
#include "support/test_file_scope.hpp"

namespace KESTRUNE_TEST_FILE {

using namespace kestrune::install;
using namespace install_support;
namespace fs = std::filesystem;
namespace ts = test_support;

// Builds zip and tar archives in memory with write_archive, unpacks them with extract_zip or
// extract_tar, and checks what landed on disk. The destination sits one level down, at
// root/install, and the archive lies beside root, so an entry that climbs out lands in root where
// a test can list it, and root can be deleted between cases without losing the archive. The
// fixture does not create dest; a test that needs it empty or already filled prepares it first.
struct Unpack : ::testing::Test {
  ts::ScratchDir scratch;
  fs::path root = scratch.dir() / "root";
  fs::path dest = root / "install";
  fs::path archive = scratch.dir() / "a.zip";

  // Overwrites the one archive file but leaves dest alone, so a second call in a test unpacks over
  // what the first one left there.
  kestrune::Result<void> zip(const std::string& bytes) {
    write_file(archive, bytes);
    return extract_zip(archive, dest);
  }
};

TEST_F(Unpack, ZipEntriesFoldersAndModes) {
  // The umask can only be read by setting it, so the next call puts the old value back at once. It
  // belongs to the whole process, and the value read here goes into the mode expected for "plain".
  mode_t mask = ::umask(022);
  ::umask(mask);
  std::string bytes = write_archive(Format::Zip, {
                                                     entry_file("a/b/deep.txt", "deep"),
                                                     entry_file("exe", "#!", 0104755),  // setuid dropped
                                                     entry_file("plain", "p"),
                                                     entry_file("unix-zero", "z"),
                                                     entry_file("dos", "d"),
                                                     entry_file("dos-ro", "r"),
                                                     entry_folder("win\\"),
                                                     entry_link("a/up", "../exe"),
                                                 });
  // Patches the finished zip bytes, giving an entry's host system and its attribute word. For a
  // Unix host the mode sits in the upper 16 bits of that word, which is why 0x20 carries no
  // permissions at all.
  set_zip_attributes(bytes, "plain", 3, 0);             // no attributes: the default mode
  set_zip_attributes(bytes, "unix-zero", 3, 0x20);      // Unix, nothing in the upper bits: mode 0
  set_zip_attributes(bytes, "dos", 0, 0x20);            // DOS archive bit: 0664
  set_zip_attributes(bytes, "dos-ro", 0, 0x21);         // DOS read-only: 0444
  ASSERT_TRUE(zip(bytes));

  EXPECT_EQ(read_file(dest / "a/b/deep.txt"), "deep");
  struct Mode {
    const char* path;
    unsigned perm;
  };
  // Only "plain" depends on the umask: with 022 it comes out as 0644. "dos" must be exactly 0664,
  // which that same umask would have cut to 0644 if the file had merely been created with it.
  const Mode modes[] = {
      {"exe", 0755}, {"plain", 0666 & ~mask}, {"unix-zero", 0}, {"dos", 0664}, {"dos-ro", 0444},
  };
  // Masking with 07777 drops the file type but keeps the setuid bit, so "exe" fails here if 04755
  // survives.
  for (const auto& m : modes) EXPECT_EQ(mode_of(dest / m.path) & 07777, m.perm) << m.path;
  // Either reading of the backslash is accepted, as a separator or as part of the name, as long as
  // a folder results.
  EXPECT_TRUE(fs::is_directory(dest / "win\\") || fs::is_directory(dest / "win"));
  EXPECT_EQ(fs::read_symlink(dest / "a/up"), "../exe");
  // Reading through the link resolves "../exe" from dest/a, which gives dest/exe and its content
  // "#!".
  EXPECT_EQ(read_file(dest / "a/up"), "#!");
}

TEST_F(Unpack, ZipLinkReplacesAFileButNotAFolder) {
  fs::create_directories(dest / "dir");
  write_file(dest / "was-file", "old");
  ASSERT_TRUE(zip(write_archive(Format::Zip, {entry_file("target", "t"), entry_link("was-file", "target")})));
  EXPECT_EQ(fs::read_symlink(dest / "was-file"), "target");

  // Runs on the same dest, where "dir" is still a folder. The link must fail with an Io error
  // rather than remove the folder and what it may hold.
  auto r = zip(write_archive(Format::Zip, {entry_link("dir", "target")}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), kestrune::ErrorKind::Io);
  EXPECT_TRUE(fs::is_directory(dest / "dir"));
}

TEST_F(Unpack, ZipFaults) {
  // A stored entry's data changed after its checksum was written.
  std::string bytes = write_archive(Format::ZipStored, {entry_file("first", "kept"), entry_file("second", "checksummed data")});
  // A stored entry keeps its data as plain bytes, so the text can be found in the zip. Four bytes
  // replace four, which keeps sizes and offsets valid and leaves the checksum as the one thing
  // that disagrees.
  bytes.replace(bytes.find("checksummed data"), 4, "CHEC");
  auto bad_crc = zip(bytes);
  ASSERT_FALSE(bad_crc);
  EXPECT_EQ(bad_crc.error().text(), "io error: Invalid checksum");
  // Entries are written as they are read, so the one before the fault stays on disk; extract_zip
  // does not roll back.
  EXPECT_EQ(read_file(dest / "first"), "kept");

  auto not_zip = zip("this is not a zip archive at all, just some text");
  ASSERT_FALSE(not_zip);
  EXPECT_TRUE(not_zip.error().text().starts_with("backend error: failed to read zip archive: ")) << not_zip.error().text();

  auto missing = extract_zip(scratch.dir() / "none.zip", dest);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "io error: No such file or directory (os error 2)");

  auto empty = zip(write_archive(Format::Zip, {}));
  // An archive with no entries is a success. The text after << is evaluated only when the check
  // fails, so error() is not called on a good result.
  EXPECT_TRUE(empty) << empty.error().text();
}

// Each archive is refused (or made harmless); nothing appears outside the install folder.
TEST_F(Unpack, HostileArchivesStayInside) {
  struct Case {
    const char* what;
    std::vector<Entry> entries;
  };
  // Targets count from the folder holding the link: "up" to "a/../.." goes into a and then up
  // twice, ending in root, although the path starts with a plain name. The last row never leaves
  // dest, yet writing through a link is refused there too.
  const std::vector<Case> cases = {
      {"climbing name", {entry_file("../x", "escaped")}},
      {"nested climbing name", {entry_file("a/../../x", "escaped")}},
      {"absolute name", {entry_file((root / "abs").string(), "escaped")}},
      {"absolute link", {entry_link("link", "/etc"), entry_file("link/passwd", "escaped")}},
      {"link leaving the folder", {entry_link("out", "../../out"), entry_file("out/x", "escaped")}},
      {"climb after a name", {entry_link("up", "a/../.."), entry_file("up/x", "escaped")}},
      {"write through an inside link", {entry_folder("real/"), entry_link("l", "real"), entry_file("l/x", "through")}},
  };
  // Lists what lies in root beside the install folder. The prefix test relies on tree giving paths
  // relative to root.
  auto outside = [&] {
    std::vector<std::string> found;
    for (const auto& p : tree(root))
      if (!p.starts_with("install")) found.push_back(p);
    return found;
  };
  for (Format format : {Format::Zip, Format::TarXz}) {
    for (const auto& c : cases) {
      // Links and files from the previous case would change how the next one resolves, so each
      // starts with an empty dest.
      fs::remove_all(root);
      fs::create_directories(dest);
      write_file(archive, write_archive(format, c.entries));
      auto r = format == Format::Zip ? extract_zip(archive, dest) : extract_tar(archive, dest, TarCompression::Xz);
      // Stops the test when an archive is accepted, because the next line reads error(), which a
      // success does not have.
      ASSERT_FALSE(r) << c.what;
      EXPECT_TRUE(r.error().text().starts_with("backend error: unsafe archive entry: ")) << r.error().text();
      EXPECT_TRUE(outside().empty()) << c.what;
      EXPECT_FALSE(fs::exists(dest / "real/x")) << c.what;
    }
  }
}

TEST_F(Unpack, TarLinksModesAndRefusals) {
  fs::path tar = scratch.dir() / "a.tar.bz2";
  // The hard link names its target from the top of the archive, "bin/app", while the symbolic
  // link's "../bin/app" counts from lib.
  write_file(tar, write_archive(Format::TarBz2, {
                                                    entry_file("bin/app", "app", 0104755),  // setuid dropped
                                                    entry_file("bin/data", "d", 0100640),
                                                    entry_hard("bin/same", "bin/app"),
                                                    entry_link("lib/up", "../bin/app"),
                                                }));
  ASSERT_TRUE(extract_tar(tar, dest, TarCompression::Bzip2));
  EXPECT_EQ(mode_of(dest / "bin/app") & 07777, 0755u);
  EXPECT_EQ(mode_of(dest / "bin/data") & 07777, 0640u);
  EXPECT_EQ(read_file(dest / "bin/same"), "app");
  // Two names for one file, bin/app and bin/same. A copy would pass the content check above but
  // leave the count at 1.
  EXPECT_EQ(fs::hard_link_count(dest / "bin/app"), 2u);
  EXPECT_EQ(fs::read_symlink(dest / "lib/up"), "../bin/app");
  // The file must carry a fixed time from the archive, not the moment of unpacking. from_sys
  // converts it because the file clock may count from another epoch.
  EXPECT_EQ(fs::last_write_time(dest / "bin/data").time_since_epoch(),
            fs::file_time_type::clock::from_sys(std::chrono::system_clock::from_time_t(1'700'000'000)).time_since_epoch());

  struct Case {
    const char* what;
    std::vector<Entry> entries;
  };
  // The upper octal digits of the mode are the file type: 010000 is a fifo and 020000 a character
  // device, both with 0644 permissions.
  Entry fifo{"pipe", "", 010644, {}, false};
  Entry device{"dev", "", 020644, {}, false};
  const std::vector<Case> refused = {
      {"hard link outside", {entry_hard("passwd", "/etc/passwd")}},
      {"hard link climbing", {entry_hard("passwd", "../x")}},
      {"fifo", {fifo}},
      {"device", {device}},
  };
  for (const auto& c : refused) {
    fs::remove_all(root);
    write_file(tar, write_archive(Format::TarBz2, c.entries));
    auto r = extract_tar(tar, dest, TarCompression::Bzip2);
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().text().starts_with("backend error: unsafe archive entry: ")) << r.error().text();
    EXPECT_FALSE(fs::exists(dest / "passwd")) << c.what;
  }
}

}  // namespace KESTRUNE_TEST_FILE
