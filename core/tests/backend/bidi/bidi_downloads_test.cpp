// Downloads of Firefox pages through the core page: each browser context's
// files land in its own folder, acceptDownloads false stops one context only,
// a suggested name cannot leave the folder, a download outlived by its page
// fails with the closed text, and no folder is left once the contexts close,
// against headless Firefox and pages served on 127.0.0.1.
#include <gtest/gtest.h>


#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "backend/bidi/dialogs.hpp"
#include "support/firefox_browser.hpp"
#include "support/handler_events.hpp"
#include "support/holding_server.hpp"
#include "support/loopback_server.hpp"
#include "support/run_task.hpp"
#include "support/scratch_dir.hpp"
#include "support/test_file_scope.hpp"

namespace KESTRUNE_TEST_FILE {

using namespace kestrune;
using test_support::HttpResponse;
using test_support::LoopbackServer;
using test_support::run;

// Blocks on a wait that was armed before the click and unwraps it in two steps. A wait that failed
// throws with its message, and an event that holds no download throws with a description of what
// came instead. Callers can therefore use the returned pointer without a null check.
std::shared_ptr<Download> download_of(rt::JoinHandle<Result<HandlerEvent>>& wait) {
  auto got = wait.wait();
  if (!got) throw std::runtime_error("download wait: " + got.error().message);
  auto download = test_support::event_of<Download>(*got);
  if (!download) throw std::runtime_error("download wait: " + test_support::describe(*got));
  return download;
}

// A file that cannot be opened gives an empty string instead of an error, so a missing download
// shows up as a text mismatch against the non-empty body expected by the tests.
std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The name goes between the quotes unescaped, so path steps such as "../" reach the browser
// exactly as given. The attachment disposition makes Firefox save the body instead of showing it.
HttpResponse attachment(std::string name, std::string body) {
  return HttpResponse{200,
                      {{"Content-Type", "application/octet-stream"},
                       {"Content-Disposition", "attachment; filename=\"" + name + "\""}},
                      std::move(body)};
}

class FirefoxDownloads : public test_support::FirefoxBrowserSuite {
 protected:
  void SetUp() override {
    FirefoxBrowserSuite::SetUp();
    // A fatal failure or a skip inside the base SetUp only returns from that function, so it has
    // to be checked here before going on.
    if (HasFatalFailure() || IsSkipped()) return;
    server_.route("/one", attachment("one.txt", "first file"));
    server_.route("/two", attachment("two.txt", "second file"));
    server_.route("/escape", attachment("../x.txt", "escaping"));
  }
  void TearDown() override {
    // Runs while server_ and scratch_ still exist, since members are destroyed after TearDown. A
    // test that closes its contexts itself must clear pages_ first, or they would be closed a
    // second time here.
    for (auto& page : pages_)
      if (page.context()) run(page.context()->close());
  }
  // A page of a new context showing one link to `href` over its top left corner.
  Page page_with_link(const std::string& href, std::optional<BrowserContextOptions> options = std::nullopt) {
    Page page = context_page(std::move(options));
    // Recorded before the navigation, which may throw, so that TearDown still closes the context
    // of a page that failed to load.
    pages_.push_back(page);
    // The size is taken after the push, so the first page gets /link1 and the second /link2, and
    // no page replaces the route of another.
    const std::string path = "/link" + std::to_string(pages_.size());
    server_.route(path, HttpResponse::text("<a href='" + href +
                                           "' style='position:absolute;left:0;top:0;width:200px;height:50px;"
                                           "display:block'>get</a>"));
    auto loaded = run(page.goto_url(server_.url(path)));
    if (!loaded) throw std::runtime_error("goto: " + loaded.error().text());
    return page;
  }
  static void click_link(const Page& page) {
    // The point (20, 20) lies inside the link's box, which spans 200 by 50 pixels from the top
    // left corner.
    auto clicked = run(page.click_at(20, 20));
    if (!clicked) throw std::runtime_error("click: " + clicked.error().text());
  }

  // Made first: the downloads folders of the pages below are made in its folder.
  test_support::ScratchDir scratch_;
  LoopbackServer server_;
  std::vector<Page> pages_;
};

TEST_F(FirefoxDownloads, TwoContextsAtOnceEachSaveIntoTheirOwnFolder) {
  struct Row {
    std::string path, name, body;
  };
  const std::vector<Row> rows = {{"/one", "one.txt", "first file"}, {"/two", "two.txt", "second file"}};
  std::vector<Page> pages;
  std::vector<rt::JoinHandle<Result<HandlerEvent>>> waits;
  for (const Row& row : rows) {
    pages.push_back(page_with_link(server_.url(row.path)));
    // Armed before any click, so a download that starts at once is not missed. The clicks follow
    // in a loop of their own, which lets both downloads run at the same time.
    waits.push_back(test_support::arm_event_wait(pages.back(), "download"));
  }
  for (const Page& page : pages) click_link(page);
  std::set<std::string> folders;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    auto download = download_of(waits[i]);
    EXPECT_EQ(download->suggested_filename(), rows[i].name);
    auto path = run(download->path());
    ASSERT_TRUE(path) << path.error().text();
    EXPECT_TRUE(bidi_path_inside(*path, download->downloads_folder())) << *path;
    EXPECT_EQ(file_text(*path), rows[i].body);
    // A set, so two contexts sharing one folder would leave a single entry and fail the size check
    // against the two rows.
    folders.insert(download->downloads_folder());

    const auto copy = scratch_.dir() / ("saved-" + rows[i].name);
    auto saved = run(download->save_as(copy));
    ASSERT_TRUE(saved) << saved.error().text();
    EXPECT_EQ(file_text(copy), rows[i].body);

    // cancel() hands back a callable, and calling that gives the task to run. The download has
    // already been saved here, and the call must still report Unsupported.
    auto cancel = run(download->cancel()());
    ASSERT_FALSE(cancel);
    EXPECT_EQ(cancel.error().kind(), ErrorKind::Unsupported) << cancel.error().text();
  }
  EXPECT_EQ(folders.size(), rows.size());

  for (const Page& page : pages) run(page.context()->close());
  // The contexts were closed just above so that the folders can be checked, and an empty list
  // keeps TearDown from closing them again.
  pages_.clear();
  for (const auto& folder : folders) EXPECT_FALSE(std::filesystem::exists(folder)) << folder;
  EXPECT_TRUE(scratch_.tmp_empty());
}

TEST_F(FirefoxDownloads, AcceptDownloadsFalseStopsItsOwnContextOnly) {
  BrowserContextOptions refusing;
  refusing.emulation.accept_downloads = false;
  Page refused = page_with_link(server_.url("/one"), refusing);
  Page allowed = page_with_link(server_.url("/two"));
  auto refused_wait = test_support::arm_event_wait(refused, "download");
  auto allowed_wait = test_support::arm_event_wait(allowed, "download");
  click_link(refused);
  click_link(allowed);

  // A refusing context still announces the download, so the event wait succeeds and the refusal
  // appears as the error of path().
  auto failed = run(download_of(refused_wait)->path());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "backend error: canceled");
  auto saved = run(download_of(allowed_wait)->path());
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(file_text(*saved), "second file");
}

TEST_F(FirefoxDownloads, ASuggestedNameWithParentStepsStaysInTheFolder) {
  Page page = page_with_link(server_.url("/escape"));
  auto wait = test_support::arm_event_wait(page, "download");
  click_link(page);
  auto download = download_of(wait);
  auto path = run(download->path());
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_TRUE(bidi_path_inside(*path, download->downloads_folder())) << *path;
  EXPECT_EQ(file_text(*path), "escaping");
  // Joined naively, "../x.txt" in a folder /t/d would land at /t/x.txt, so the parent of the
  // downloads folder is where an escaped file would be.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(download->downloads_folder()).parent_path() / "x.txt"));
}

TEST_F(FirefoxDownloads, ADownloadOutlivedByItsPageFailsWithTheClosedText) {
  // The head of an attachment and a little of its body, then nothing more.
  test_support::HoldingServer stalled(std::map<std::string, std::string>{{"/slow",
                                        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                                        "Content-Disposition: attachment; filename=\"slow.bin\"\r\n"
                                        "Content-Length: 1000000\r\n\r\npartial"}});
  Page page = page_with_link(stalled.url("/slow"));
  auto wait = test_support::arm_event_wait(page, "download");
  click_link(page);
  // The event has to arrive while the transfer is unfinished: the server sent the 7 bytes of
  // "partial" out of a promised 1000000. Closing the page next therefore hits a download in
  // progress, and path() must end with an error instead of waiting for the rest.
  auto download = download_of(wait);
  ASSERT_TRUE(run(page.close()));
  auto path = run(download->path());
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().text(), "backend error: Target page, context or browser has been closed");
}

TEST(BidiDownloadPaths, OnlyAFileInsideTheFolderCounts) {
  struct Row {
    std::string file;
    bool inside;
  };
  // The check works on normalised path components, not on text prefixes: /tmp/dlx/a.txt starts
  // with "/tmp/dl" but is outside, and /tmp/dl/./b/../a comes down to /tmp/dl/a, which is inside.
  // The folder itself, relative names and the empty string do not count.
  const std::vector<Row> rows = {
      {"/tmp/dl/a.txt", true},     {"/tmp/dl/sub/a.txt", true}, {"/tmp/dl/../a.txt", false},
      {"/tmp/dl", false},          {"/tmp/dlx/a.txt", false},   {"a.txt", false},
      {"/tmp/dl/./b/../a", true},  {"", false},
  };
  for (const Row& row : rows) EXPECT_EQ(bidi_path_inside(row.file, "/tmp/dl"), row.inside) << row.file;
}

}  // namespace KESTRUNE_TEST_FILE
