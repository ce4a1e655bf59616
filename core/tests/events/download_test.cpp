// Download records: the suggested name kept as one file-name component, the
// removal that can be tried again after a failure, and the end of a download
// whose page went away. Also the one-time action they are built on.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "events/download.hpp"
#include "page/disposable.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime_test_util.hpp"
#include "support/proc_util.hpp"
#include "support/test_file_scope.hpp"
#include "util/retry_once.hpp"

namespace KESTRUNE_TEST_FILE {

namespace fs = std::filesystem;
using namespace kestrune;
using rt::testing::run;

TEST(DownloadName, OneFileNameComponentWithoutControlCharacters) {
  struct Case {
    const char* suggested;
    const char* kept;
  };
  for (const Case& c : {Case{"report.pdf", "report.pdf"}, Case{"../../x.txt", "x.txt"}, Case{"a\\b", "b"},
                        Case{"dir/", ""}, Case{"..", ""}, Case{".", ""}, Case{"", ""}, Case{"a\tb\x7f.txt", "ab.txt"},
                        Case{"..\\..\\evil", "evil"}, Case{"...", "..."}}) {
    SCOPED_TRACE(c.suggested);
    EXPECT_EQ(file_name_component(c.suggested), c.kept);
    auto d = Download::create({}, "guid", "http://x/", c.suggested, "/tmp", nullptr);
    EXPECT_EQ(d->suggested_filename(), c.kept);
    d->set_suggested_filename(std::string("later/") + c.suggested);
    EXPECT_EQ(d->suggested_filename(), c.kept);
  }
}

// An action that fails the first `failures` times, then succeeds; it can be
// held open until released.
struct CountedAction {
  std::atomic<int> runs{0};
  int failures = 0;
  std::shared_ptr<rt::oneshot::Receiver<int>> gate;
  RetryOnce::Action action() {
    return [this]() -> rt::Task<Result<void>> {
      const int n = ++runs;
      if (gate) (void)co_await gate->recv();
      if (n <= failures) co_return std::unexpected(CoreError::backend("failed run " + std::to_string(n)));
      co_return Result<void>{};
    };
  }
};

TEST(RetryOnce, CallsDuringARunShareItsOutcomeAndAFailureIsTriedAgain) {
  RetryOnce once;
  CountedAction counted;
  counted.failures = 1;
  auto [release, gate] = rt::oneshot::channel<int>();
  counted.gate = std::make_shared<rt::oneshot::Receiver<int>>(std::move(gate));

  // Two calls while the first run is held: both get the failure of that one run.
  auto first = rt::spawn(once.run(counted.action()));
  ASSERT_TRUE(test_support::wait_until([&] { return counted.runs.load() == 1; }));
  auto second = rt::spawn(once.run(counted.action()));
  ASSERT_TRUE(test_support::wait_until([&] { return once.waiting() == 1; }));
  (void)release.send(1);
  auto a = first.wait();
  auto b = second.wait();
  ASSERT_TRUE(a && b);
  ASSERT_FALSE(*a);
  ASSERT_FALSE(*b);
  EXPECT_EQ(a->error().text(), "backend error: failed run 1");
  EXPECT_EQ(b->error().text(), "backend error: failed run 1");
  EXPECT_EQ(counted.runs.load(), 1);

  // The next call runs it again; after a success nothing runs any more.
  counted.gate.reset();
  EXPECT_TRUE(run(once.run(counted.action())));
  EXPECT_TRUE(once.succeeded());
  EXPECT_TRUE(run(once.run(counted.action())));
  EXPECT_EQ(counted.runs.load(), 2);
}

TEST(RetryOnce, AWaiterRunsTheActionWhenTheRunnerIsCancelled) {
  RetryOnce once;
  CountedAction counted;
  auto [release, gate] = rt::oneshot::channel<int>();
  counted.gate = std::make_shared<rt::oneshot::Receiver<int>>(std::move(gate));
  auto first = rt::spawn(once.run(counted.action()));
  ASSERT_TRUE(test_support::wait_until([&] { return counted.runs.load() == 1; }));
  auto second = rt::spawn(once.run([&]() -> rt::Task<Result<void>> {
    ++counted.runs;
    co_return Result<void>{};
  }));
  ASSERT_TRUE(test_support::wait_until([&] { return once.waiting() == 1; }));
  first.abort();
  auto b = second.wait();
  ASSERT_TRUE(b);
  EXPECT_TRUE(*b);
  EXPECT_EQ(counted.runs.load(), 2);
  (void)release;
}

TEST(DisposableUndo, AFailedUndoIsTriedAgainAndASucceededOneNever) {
  auto runs = std::make_shared<std::atomic<int>>(0);
  Disposable disposable([runs]() -> rt::Task<Result<void>> {
    if (++*runs == 1) co_return std::unexpected(CoreError::target_closed("page closed"));
    co_return Result<void>{};
  });
  Disposable copy = disposable;
  auto failed = run(disposable.dispose());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "Target page, context or browser has been closed: page closed");
  EXPECT_TRUE(run(copy.dispose()));
  EXPECT_TRUE(run(disposable.dispose()));
  EXPECT_EQ(runs->load(), 2);
}

class DownloadFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kestrune-download-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }
  std::shared_ptr<Download> finished(const std::string& guid) {
    std::ofstream(dir_ / guid) << "data";
    auto d = Download::create({}, guid, "http://x/", "x.txt", dir_.string(), nullptr);
    d->finish(std::nullopt, std::nullopt);
    return d;
  }
  fs::path dir_;
};

TEST_F(DownloadFiles, DeleteRemovesOnceAndIsTriedAgainAfterAFailure) {
  auto d = finished("g1");
  // A folder in the file's place that cannot be removed: the removal fails.
  fs::remove(dir_ / "g1");
  fs::create_directories(dir_ / "g1" / "inner");
  auto failed = run(d->delete_file());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is<CoreError::Io>()) << failed.error().text();
  fs::remove(dir_ / "g1" / "inner");
  EXPECT_TRUE(run(d->delete_file()));
  EXPECT_FALSE(fs::exists(dir_ / "g1"));
  // Removed: a file put there afterwards stays.
  std::ofstream(dir_ / "g1") << "new";
  EXPECT_TRUE(run(d->delete_file()));
  EXPECT_TRUE(fs::exists(dir_ / "g1"));
}

TEST_F(DownloadFiles, SaveAsCopiesIntoNewFoldersAndKeepsTheSource) {
  auto d = finished("g2");
  const fs::path target = dir_ / "new" / "folders" / "copy.txt";
  EXPECT_TRUE(run(d->save_as(target)));
  EXPECT_TRUE(fs::exists(dir_ / "g2"));
  EXPECT_EQ(fs::file_size(target), 4u);
  std::ofstream(dir_ / "g2") << "changed";
  EXPECT_TRUE(run(d->save_as(target)));
  EXPECT_EQ(fs::file_size(target), 7u);
}

TEST(DownloadList, APageThatGoesFailsItsUnfinishedDownloadsOnly) {
  auto page = std::make_shared<int>(0);
  auto other = std::make_shared<int>(0);
  // Owners only matter here: pointers that share the two owners.
  std::weak_ptr<PageState> mine(std::shared_ptr<PageState>(page, nullptr));
  std::weak_ptr<PageState> theirs(std::shared_ptr<PageState>(other, nullptr));
  DownloadList list;
  auto running = Download::create(mine, "a", "http://x/a", "a", "/tmp", nullptr);
  auto done = Download::create(mine, "b", "http://x/b", "b", "/tmp", nullptr);
  auto elsewhere = Download::create(theirs, "c", "http://x/c", "c", "/tmp", nullptr);
  for (const auto& d : {running, done, elsewhere}) list.store(d);
  done->finish(std::nullopt, std::nullopt);
  page.reset();  // the page is gone; its downloads are still found by owner
  list.end_downloads_of(mine);
  EXPECT_EQ(list.size(), 1u);
  EXPECT_EQ(run(running->path()).error().text(), "backend error: Target page, context or browser has been closed");
  EXPECT_TRUE(run(done->path()));
  // Another page's download was left running.
  elsewhere->fail_if_unfinished("still running");
  EXPECT_EQ(run(elsewhere->path()).error().text(), "backend error: still running");
}

}  // namespace KESTRUNE_TEST_FILE
