// Page videos of a Chromium context made with `recordVideo`: the files ffmpeg
// writes, their ends (page close, a target closed outside, a dead browser),
// the operations on a finished video and the screencast a recording shares.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/dispatch/dispatch.hpp"
#include "browser/browser.hpp"
#include "browser/browser_context.hpp"
#include "browser/browser_type.hpp"
#include "page/page.hpp"
#include "recording/video.hpp"
#include "support/chromium.hpp"
#include "support/context_page.hpp"
#include "support/loopback_server.hpp"
#include "support/proc_util.hpp"
#include "support/run_task.hpp"
#include "support/scratch_dir.hpp"
#include "support/test_file_scope.hpp"
#include "util/json.hpp"

namespace KESTRUNE_TEST_FILE {

using namespace kestrune;
using nlohmann::json;
using test_support::HttpResponse;
using test_support::run;
namespace fs = std::filesystem;

// The first video stream of a file as ffprobe reads it; null when it cannot.
json probe(const std::string& file) {
  // Asks for one JSON object in which the stream's fields sit in the "streams" array and the
  // duration sits apart under "format". Error output is dropped, as a failure shows in the missing
  // JSON.
  const std::string command = "ffprobe -v error -select_streams v:0 -show_entries "
                              "stream=codec_name,pix_fmt,width,height,r_frame_rate:format=duration -of json '" +
                              file + "' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return nullptr;
  std::string out;
  char buffer[4096];
  while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  // The exit status is not looked at; an ffprobe that failed or is not installed leaves output
  // that the checks below turn into null.
  pclose(pipe);
  // With exceptions turned off, empty or broken output gives a discarded value rather than a
  // throw.
  auto parsed = json::parse(out, nullptr, false);
  if (parsed.is_discarded() || !parsed.contains("streams") || parsed["streams"].empty()) return nullptr;
  json stream = parsed["streams"][0];
  // The duration arrives as text, so "1.64" becomes 1.64 and is stored beside the stream's own
  // fields. A file without one counts as 0 and fails the callers' lower bound.
  stream["duration"] = std::stod(parsed["format"].value("duration", "0"));
  return stream;
}

// Looks at this process's own children by their name in /proc, so an ffmpeg started by another
// program does not disturb the tests. A child that ends between the listing and the read gives an
// empty name and is left out.
std::vector<pid_t> ffmpeg_children() {
  std::vector<pid_t> out;
  for (pid_t pid : test_support::children_of(getpid())) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name == "ffmpeg") out.push_back(pid);
  }
  return out;
}

// Each test gets its own browser, server and scratch folder. The helpers that return a value throw
// on failure, since ASSERT macros work only in functions returning void; GoogleTest reports the
// exception as a failed test.
class VideoChromium : public ::testing::Test {
 protected:
  void SetUp() override {
    KESTRUNE_REQUIRE_CHROMIUM();
    // A page that keeps painting, so the screencast keeps sending frames.
    server_.route("/moving", HttpResponse::text("<!doctype html><body style='margin:0'><div id=box "
                                                "style='width:100px;height:100px;background:red'></div><script>"
                                                "let n=0;setInterval(()=>{box.style.marginLeft=(n++%200)+'px'},20)"
                                                "</script>"));
    auto launched = test_support::launch_test_chromium();
    ASSERT_TRUE(launched) << launched.error().text();
    browser_.emplace(std::move(*launched));
  }
  void TearDown() override {
    // TearDown also runs when SetUp stopped early, hence the test for a browser. The result of the
    // close is ignored because one test has crashed the browser by then.
    if (browser_) run(browser_->close());
  }

  // Pages opened from the returned context are recorded into dir; without a size the recorder's
  // default applies.
  BrowserContext recording_context(const std::string& dir,
                                   std::optional<std::pair<std::uint32_t, std::uint32_t>> size = std::nullopt) {
    BrowserContextOptions options;
    options.record_video = RecordVideoOptions{dir, size};
    return browser_->new_context(std::move(options));
  }
  // Returns once the moving page is loaded, so frames are on their way when the caller goes on.
  Page open_moving(const BrowserContext& context) {
    auto page = run(context.new_page());
    if (!page) throw std::runtime_error("new_page: " + page.error().text());
    auto went = run(page->goto_url(server_.url("/moving")));
    if (!went) throw std::runtime_error("goto: " + went.error().text());
    return std::move(*page);
  }
  static Video video_of(const Page& page) {
    auto video = page.video();
    if (!video) throw std::runtime_error("the page has no video");
    return *video;
  }
  // Blocks until the video has finished or failed. Calling it on a healthy recording whose page is
  // still open would hang the test, so callers end the page first.
  static Result<std::string> path_of(const Video& video) { return run(video.path()); }

  test_support::ScratchDir scratch_;
  test_support::LoopbackServer server_;
  // Declared last and so destroyed first, before the server its pages load from and the folder its
  // videos go to.
  std::optional<Browser> browser_;
};

TEST_F(VideoChromium, FilesHaveTheEvenSizeCodecAndRateAndSettleAfterClose) {
  struct Case {
    std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
    const char* folder;
  };
  // Both cases must end at 800x450. The odd 801x451 is rounded down to even sides, which yuv420p
  // needs because it stores colour at half the width and height; the case without a size shows the
  // default.
  for (const Case& c : {Case{std::pair<std::uint32_t, std::uint32_t>{801, 451}, "sized"}, Case{std::nullopt, "unsized"}}) {
    SCOPED_TRACE(c.folder);
    // Neither of the two folder levels exists yet, so the recording has to create the whole path.
    const std::string dir = (scratch_.dir() / c.folder / "deeper").string();
    auto context = recording_context(dir, c.size);
    Page page = open_moving(context);
    Video video = video_of(page);
    // Asked while the page is open: answered only once the file is finished.
    auto early = rt::spawn(video.path());
    // Gives the recording time to receive frames, and gives a path() that answers too soon the
    // chance to be caught by the next line.
    run(rt::sleep(std::chrono::milliseconds(600)));
    EXPECT_FALSE(early.is_finished());
    ASSERT_TRUE(run(page.close({})));
    // Two results are nested here: the outer one tells whether the task was joined, the inner one
    // whether the video has a path. That is why the file name below takes two dereferences.
    auto joined = run(early.join());
    ASSERT_TRUE(joined);
    ASSERT_TRUE(*joined) << joined->error().text();
    const std::string file = **joined;
    EXPECT_EQ(fs::path(file).parent_path(), fs::path(dir));
    // The name is thirteen digits, a dash, a further number and the extension, as in
    // 1234567890123-1.webm.
    EXPECT_TRUE(std::regex_match(fs::path(file).filename().string(), std::regex(R"([0-9]{13}-[0-9]+\.webm)"))) << file;
    const json stream = probe(file);
    ASSERT_FALSE(stream.is_null()) << file;
    EXPECT_EQ(stream["codec_name"], "vp8");
    EXPECT_EQ(stream["pix_fmt"], "yuv420p");
    EXPECT_EQ(stream["width"], 800);
    EXPECT_EQ(stream["height"], 450);
    EXPECT_EQ(stream["r_frame_rate"], "25/1");
    // The last picture is held one more second after the frames of the page's
    // life (how many the browser sent depends on the machine's load).
    EXPECT_GE(stream["duration"].get<double>(), 1.0);
    EXPECT_LT(stream["duration"].get<double>(), 30.0);
    // Polled rather than checked once, so an ffmpeg that lingers briefly after the path was
    // answered does not fail the case.
    EXPECT_TRUE(test_support::wait_until([] { return ffmpeg_children().empty(); }));
  }
}

TEST_F(VideoChromium, SaveAsAndDelete) {
  // The folder name begins with a dash and contains a colon, both of which carry meaning in
  // ffmpeg's arguments; the file must still land in exactly this folder.
  auto context = recording_context((scratch_.dir() / "-v:x").string());
  Page page = open_moving(context);
  Video video = video_of(page);
  ASSERT_TRUE(run(page.close({})));
  auto file = path_of(video);
  ASSERT_TRUE(file) << file.error().text();
  EXPECT_EQ(fs::path(*file).parent_path().filename(), "-v:x");
  ASSERT_FALSE(probe(*file).is_null());

  // The folders "new" and "folders" do not exist, so save_as has to create them.
  const fs::path copy = scratch_.dir() / "new" / "folders" / "copy.webm";
  auto saved = run(video.save_as(copy.string()));
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(fs::file_size(copy), fs::file_size(*file));
  EXPECT_EQ(fs::status(copy).permissions(), fs::status(*file).permissions());
  // Saving again replaces the copy.
  ASSERT_TRUE(run(video.save_as(copy.string())));

  ASSERT_TRUE(run(video.delete_file()));
  EXPECT_FALSE(fs::exists(*file));
  EXPECT_TRUE(run(video.delete_file()));  // a second delete succeeds too
  // The saved file is a copy of its own and survives the deletion of the original.
  EXPECT_TRUE(fs::exists(copy));
  // The scratch folder exists, so the "No such file" error concerns the deleted source and not the
  // destination.
  auto after = run(video.save_as((scratch_.dir() / "late.webm").string()));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().text(), "backend error: video.saveAs copy: No such file or directory (os error 2)");
  // The status still names the removed file.
  EXPECT_EQ(path_of(video), *file);
}

TEST_F(VideoChromium, AFolderThatCannotBeMadeFailsTheVideoAndKeepsThePage) {
  // A regular file stands where a parent folder is needed, so creating the folder below it fails
  // with error 20, not a directory.
  const fs::path blocker = scratch_.dir() / "file";
  std::ofstream(blocker) << "x";
  auto context = recording_context((blocker / "videos").string());
  // open_moving throws if the page cannot be made or loaded, so getting past this line already
  // shows that the failed video left the page usable.
  Page page = open_moving(context);
  // The page is still open, yet this answers, because a recording that failed at its start has no
  // end to wait for.
  auto file = path_of(video_of(page));
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().text(), "backend error: failed to create recordVideo.dir " + (blocker / "videos").string() +
                                     ": Not a directory (os error 20)");
  EXPECT_TRUE(ffmpeg_children().empty());
}

TEST_F(VideoChromium, ATargetClosedOutsideOrADeadBrowserEndsTheRecording) {
  auto context = recording_context((scratch_.dir() / "ends").string());
  Page closed_outside = open_moving(context);
  Page crashed = open_moving(context);
  // Goes straight to the protocol connection, because page.close() would end the recording by the
  // ordinary route that this test means to avoid.
  const CdpPage& raw = *closed_outside.backend().cdp();
  ASSERT_TRUE(run(raw.transport.send_command("Target.closeTarget", json{{"targetId", *raw.target_id}})));
  auto first = path_of(video_of(closed_outside));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_FALSE(probe(*first).is_null());

  (void)run(crashed.backend().cdp()->transport.send_command("Browser.crash", json::object()));
  // The answer to the crash command is discarded, as the connection may die before it arrives. The
  // video must still settle, and with a file ffprobe can read.
  auto second = path_of(video_of(crashed));
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_FALSE(probe(*second).is_null());
  EXPECT_TRUE(test_support::wait_until([] { return ffmpeg_children().empty(); }));
}

TEST_F(VideoChromium, SixRecordingsAtOnceAndASaveMeanwhile) {
  auto context = recording_context((scratch_.dir() / "six").string(), std::pair<std::uint32_t, std::uint32_t>{320, 240});
  std::vector<Page> pages;
  for (int i = 0; i < 6; ++i) pages.push_back(open_moving(context));
  // One finished video is saved while five recordings still run.
  ASSERT_TRUE(run(pages[0].close({})));
  const fs::path copy = scratch_.dir() / "saved.webm";
  // Asked right after the close without waiting through path() first, while the other five pages
  // keep feeding their own recordings.
  ASSERT_TRUE(run(video_of(pages[0]).save_as(copy.string())));
  EXPECT_FALSE(probe(copy.string()).is_null());
  // Starts at 1 because page 0 is closed already.
  for (std::size_t i = 1; i < pages.size(); ++i) ASSERT_TRUE(run(pages[i].close({})));
  // Page 0 is included again: its video still gives its path after the close and the save.
  for (const Page& page : pages) {
    auto file = path_of(video_of(page));
    ASSERT_TRUE(file) << file.error().text();
    const json stream = probe(*file);
    ASSERT_FALSE(stream.is_null()) << *file;
    EXPECT_EQ(stream["width"], 320);
  }
}

TEST_F(VideoChromium, ACallersScreencastAndTheRecordingShareThePagesFrames) {
  // The context records too, so the page's frames have three takers: the context's own video, the
  // Recording user started below and the plain caller.
  auto context = recording_context((scratch_.dir() / "shared").string());
  Page page = open_moving(context);
  auto recording = run(page.start_screencast(50, 320, 240, Page::ScreencastUser::Recording));
  ASSERT_TRUE(recording) << recording.error().text();
  auto caller = run(page.start_screencast(50, 320, 240));
  ASSERT_TRUE(caller) << caller.error().text();
  // One frame received shows that the caller is served alongside the recordings.
  ASSERT_TRUE(run(caller->frames.recv()));
  // The caller's stop leaves the page's screencast running for the recordings.
  ASSERT_TRUE(run(page.stop_screencast()));
  caller->stop.send(std::monostate{});
  // Empties the queue of frames sent before the stop; otherwise an old frame could satisfy the
  // check below even if the screencast had ended.
  while (recording->frames.try_recv()) {
  }
  // The time limit turns a screencast that went silent into a failure instead of a hang. The outer
  // result tells whether the wait ended in time, the inner one whether a frame came.
  auto later = run(rt::with_timeout(std::chrono::seconds(10), recording->frames.recv()));
  ASSERT_TRUE(later) << "no frame after the caller's stop";
  EXPECT_TRUE(*later);
  recording->stop.send(std::monostate{});
  ASSERT_TRUE(run(page.close({})));
  // The context's video must also finish normally after the sharing.
  EXPECT_TRUE(path_of(video_of(page)));
}

// Without ffmpeg on the search path the recording fails with the install
// hints. The search is made once per process, so this case runs in a process of
// its own (CTest starts it apart; it is disabled among the others).
TEST(VideoWithoutFfmpeg, DISABLED_InAChildProcess) {
  KESTRUNE_REQUIRE_CHROMIUM();
  test_support::ScratchDir scratch;
  test_support::LoopbackServer server;
  server.route("/a", HttpResponse::text("<title>a</title>a"));
  LaunchOptions options{.executable_path = test_support::chromium_executable(),
                        .args = test_support::chromium_test_flags()};
  auto browser = run(BrowserType{}.launch(std::move(options)));
  ASSERT_TRUE(browser) << browser.error().text();
  // The browser's start script needs the search path; ffmpeg is looked up
  // first when the page is made.
  setenv("PATH", "/nonexistent", 1);
  BrowserContextOptions context_options;
  context_options.record_video = RecordVideoOptions{(scratch.dir() / "v").string(), std::nullopt};
  auto context = browser->new_context(std::move(context_options));
  auto page = run(context.new_page());
  // A missing ffmpeg must not stop the page from being made, loaded or closed; the error waits in
  // the video until its path is asked for.
  ASSERT_TRUE(page) << page.error().text();
  ASSERT_TRUE(run(page->goto_url(server.url("/a"))));
  ASSERT_TRUE(run(page->close({})));
  auto file = run(page->video()->path());
  // The message dereferences the result only when the assertion fails, which is when it holds a
  // path.
  ASSERT_FALSE(file) << *file;
  EXPECT_EQ(file.error().text(),
            "backend error: stop recording: unsupported operation: ffmpeg not found. Install ffmpeg to enable video "
            "recording:\n  macOS:  brew install ffmpeg\n  Linux:  apt install ffmpeg\n  Windows: winget install ffmpeg");
  EXPECT_TRUE(ffmpeg_children().empty());
  // This test has no fixture, so it closes its browser itself.
  run(browser->close());
}

}  // namespace KESTRUNE_TEST_FILE
