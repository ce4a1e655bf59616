// The files of file-input and drop actions on disk: payloads written into an
// upload folder, paths checked and made absolute, dropped files read.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "page/upload_files.hpp"
#include "support/scratch_dir.hpp"
#include "support/test_file_scope.hpp"

namespace KESTRUNE_TEST_FILE {

namespace {

using namespace kestrune;
using nlohmann::json;
namespace fs = std::filesystem;

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// lstat reports on a symbolic link itself and not its target. The mask keeps the permission bits
// and drops the file type; a failed call gives 0, which matches neither mode expected below.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Built from strerror so that the expected text follows the platform's wording, with the error
// number added in parentheses.
std::string no_such_file() { return fmt::format("{} (os error {})", std::strerror(ENOENT), ENOENT); }

TEST(UploadFiles, PayloadsGetAPrivateFolderEachAndNeverReplaceAFile) {
  test_support::ScratchDir scratch;
  const fs::path folder = scratch.tmp() / "uploads";
  fs::create_directory(folder);
  // Names that would change the path: a slash and a backslash each become "_", so the first two
  // payloads collide on "a_b", and ".." is replaced by "file".
  const std::vector<FilePayload> payloads = {
      {"a/b", "text/plain", bytes("first")},
      {"a\\b", "", bytes("second")},
      {"..", "", bytes("")},
  };
  auto paths = write_upload_payloads(folder, payloads);
  ASSERT_TRUE(paths) << paths.error().text();
  ASSERT_EQ(paths->size(), 3u);
  const std::vector<std::string> names = {"a_b", "a_b", "file"};
  std::set<fs::path> subfolders;
  for (std::size_t i = 0; i < paths->size(); ++i) {
    const fs::path path = (*paths)[i];
    EXPECT_EQ(path.filename(), names[i]);
    // The upload folder is exactly two levels up, so no payload name has added a directory or
    // climbed out of its own subfolder.
    EXPECT_EQ(path.parent_path().parent_path(), folder);
    EXPECT_EQ(mode_of(path.parent_path()), 0700u) << path;
    EXPECT_EQ(mode_of(path), 0600u) << path;
    EXPECT_EQ(contents(path), std::string(payloads[i].buffer.begin(), payloads[i].buffer.end()));
    subfolders.insert(path.parent_path());
  }
  // Three distinct parents for three files: the two "a_b" files are kept apart by their folders,
  // not by a changed file name.
  EXPECT_EQ(subfolders.size(), 3u);

  // The same names again: new files in new folders, the first ones unchanged
  // (a page may still read them).
  auto again = write_upload_payloads(folder, {{"a/b", "", bytes("third")}});
  ASSERT_TRUE(again) << again.error().text();
  ASSERT_EQ(again->size(), 1u);
  EXPECT_NE((*again)[0], (*paths)[0]);
  EXPECT_EQ(contents((*again)[0]), "third");
  EXPECT_EQ(contents((*paths)[0]), "first");

  // No folder to write into: the system's reason, nothing written.
  auto missing = write_upload_payloads(folder / "gone", {{"x", "", bytes("x")}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), CoreError::backend("failed to create payload subdir: " + no_such_file()));
  // The missing parent is reported and not created on the way.
  EXPECT_FALSE(fs::exists(folder / "gone"));
}

TEST(UploadFiles, CheckedPathsAreAbsoluteAndReadable) {
  test_support::ScratchDir scratch;
  const fs::path file = scratch.tmp() / "a.txt";
  std::ofstream(file) << "a";
  // Taken relative to the current directory, so the test works wherever it is started. The
  // assertion below guards the premise, as an absolute path here would leave the conversion
  // untested.
  const fs::path relative = fs::relative(file);
  ASSERT_TRUE(relative.is_relative()) << relative;

  auto checked = checked_upload_paths({relative.string(), file.string()});
  ASSERT_TRUE(checked) << checked.error().text();
  // The relative path comes back resolved, the absolute one exactly as it was given, and the order
  // of the input is kept.
  EXPECT_EQ(*checked, (std::vector<std::string>{fs::weakly_canonical(file).string(), file.string()}));

  // The first path that cannot be uploaded fails, named as it was given.
  struct Row {
    std::string path;
    std::string reason;
  };
  // A missing file and a directory: the second exists, but cannot be read as a file and fails with
  // EISDIR.
  const std::vector<Row> rows = {
      {"no-such-file.txt", no_such_file()},
      {scratch.tmp().string(), fmt::format("{} (os error {})", std::strerror(EISDIR), EISDIR)},
  };
  for (const Row& row : rows) {
    // A good file goes first, so the error has to name the second path and one bad entry fails the
    // whole list.
    auto failed = checked_upload_paths({file.string(), row.path});
    ASSERT_FALSE(failed) << row.path;
    EXPECT_EQ(failed.error(), CoreError::backend(fmt::format("failed to read upload file {}: {}", row.path, row.reason)));
  }
}

TEST(UploadFiles, DropPayloadsCarryNameTypeAndBase64) {
  test_support::ScratchDir scratch;
  // The upper-case extension must still map to the PDF type, and a file called just "json" gets
  // its type from the bare name.
  const fs::path pdf = scratch.tmp() / "report.PDF";
  const fs::path bare = scratch.tmp() / "json";
  std::ofstream(pdf) << "%PDF";
  std::ofstream(bare) << "{}";

  auto read = drop_payloads({InputFiles::Paths{{pdf.string(), bare.string()}}});
  ASSERT_TRUE(read) << read.error().text();
  // Four bytes of "%PDF" encode to eight base64 characters with two for padding, and the two bytes
  // of "{}" to four with one. Comparing parsed JSON leaves key order out of the check.
  EXPECT_EQ(*read, json::parse(R"([
      {"name": "report.PDF", "mimeType": "application/pdf", "buffer": "JVBERg=="},
      {"name": "json", "mimeType": "application/json", "buffer": "e30="}])"));

  // Unlike the names written to disk, a dropped payload's name keeps its slash, since no file is
  // made from it. An empty type falls back to application/octet-stream, and empty content stays an
  // empty string.
  auto given = drop_payloads({InputFiles::Payloads{{{"a/b.bin", "", bytes("hi")}, {"c", "text/x-c", bytes("")}}}});
  ASSERT_TRUE(given) << given.error().text();
  EXPECT_EQ(*given, json::parse(R"([
      {"name": "a/b.bin", "mimeType": "application/octet-stream", "buffer": "aGk="},
      {"name": "c", "mimeType": "text/x-c", "buffer": ""}])"));

  const std::string missing = (scratch.tmp() / "missing.txt").string();
  // The readable file before the missing one does not yield a partial result.
  auto failed = drop_payloads({InputFiles::Paths{{pdf.string(), missing}}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), CoreError::backend(fmt::format("failed to read drop file {}: {}", missing, no_such_file())));
}

}  // namespace

}  // namespace KESTRUNE_TEST_FILE
