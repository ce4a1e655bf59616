// The downloads folders of a browser's contexts: one per context, shared by
// its pages, removed with the context or the browser.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "backend/download_folders.hpp"
#include "support/run_task.hpp"
#include "support/scratch_dir.hpp"

namespace {

using namespace kestrune;
namespace fs = std::filesystem;
using test_support::run;

TEST(DownloadFolders, OnePerContextRemovedWithIt) {
  test_support::ScratchDir scratch;
  DownloadFolders folders;
  const fs::path default_folder = folders.folder(std::nullopt).value().path();
  const fs::path a = folders.folder(std::string("A")).value().path();
  const fs::path b = folders.folder(std::string("B")).value().path();
  EXPECT_TRUE(default_folder.filename().native().starts_with("kestrune-downloads-")) << default_folder;
  EXPECT_EQ(default_folder.parent_path(), scratch.tmp());
  // Asked again, a context gets its folder back; each context has its own.
  EXPECT_EQ(folders.folder(std::string("A")).value().path(), a);
  EXPECT_EQ(folders.folder(std::nullopt).value().path(), default_folder);
  EXPECT_NE(a, b);
  EXPECT_NE(a, default_folder);

  // A page's copy does not keep a closed context's folder: it goes at once,
  // files and all, and the copy still names where it was.
  AsyncTempDir page_copy = folders.folder(std::string("A")).value();
  std::ofstream(a / "guid-1") << "payload";
  run(folders.remove("A"));
  EXPECT_FALSE(fs::exists(a));
  EXPECT_EQ(page_copy.path(), a);
  EXPECT_TRUE(fs::is_directory(b));
  EXPECT_TRUE(fs::is_directory(default_folder));
  // Removing an unknown or closed context does nothing; a context opened
  // again under the same id gets a new folder.
  run(folders.remove("A"));
  run(folders.remove("nope"));
  const fs::path a_again = folders.folder(std::string("A")).value().path();
  EXPECT_NE(a_again, a);
  EXPECT_TRUE(fs::is_directory(a_again));

  run(folders.remove_all());
  for (const auto& f : {a_again, b, default_folder}) EXPECT_FALSE(fs::exists(f)) << f;
}

TEST(DownloadFolders, RemovedFolderIsNotRemovedAgainByItsLastHolder) {
  test_support::ScratchDir scratch;
  fs::path path;
  {
    auto dir = AsyncTempDir::create("kestrune-test-");
    ASSERT_TRUE(dir) << dir.error().text();
    path = dir->path();
    run(dir->remove());
    EXPECT_FALSE(fs::exists(path));
    // Something else now lives at that path: the dropped holder leaves it alone.
    fs::create_directories(path);
    EXPECT_FALSE(dir->take());
  }
  EXPECT_TRUE(fs::is_directory(path));
}

}  // namespace
