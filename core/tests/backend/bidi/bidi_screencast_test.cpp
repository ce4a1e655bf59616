// Screencasts and videos of Firefox pages, and the operations Firefox refuses,
// against headless Firefox and pages served on 127.0.0.1: the frames at each
// quality, their end with the page, the stop signal or the browser, and the
// video a recorded context writes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "backend/dispatch/dispatch.hpp"
#include "browser/browser.hpp"
#include "browser/browser_context.hpp"
#include "browser/browser_type.hpp"
#include "page/page.hpp"
#include "recording/video.hpp"
#include "support/firefox.hpp"
#include "support/loopback_server.hpp"
#include "support/run_task.hpp"
#include "support/scratch_dir.hpp"
#include "support/test_file_scope.hpp"

namespace KESTRUNE_TEST_FILE {

using namespace kestrune;
using test_support::HttpResponse;
using test_support::LoopbackServer;
using test_support::run;
namespace fs = std::filesystem;

// A still page whose pixels all differ, so a JPEG's size follows its quality.
constexpr const char* kNoisePage =
    "<!doctype html><body style='margin:0'><canvas id=c width=600 height=400></canvas><script>"
    "const x=c.getContext('2d');let s=7;for(let i=0;i<600;i+=4)for(let j=0;j<400;j+=4){"
    "s=(s*1103515245+12345)%2147483648;x.fillStyle='#'+(s%16777216).toString(16).padStart(6,'0');"
    "x.fillRect(i,j,4,4)}</script>";
constexpr const char* kRedPage = "<!doctype html><body style='margin:0;background:#f00'></body>";

// The next frame; none once the stream has ended. Throws when neither comes
// within 30 s.
std::optional<ScreencastFrame> next_frame(rt::mpsc::Receiver<ScreencastFrame>& frames) {
  auto got = run(rt::with_timeout(std::chrono::seconds(30), frames.recv()));
  if (!got) throw std::runtime_error("no frame and no end of the stream within 30 s");
  return std::move(*got);
}

// Reads frames until the stream ends; false when it keeps going past `limit`.
bool ends(rt::mpsc::Receiver<ScreencastFrame>& frames, int limit = 200) {
  for (int i = 0; i < limit; ++i)
    if (!next_frame(frames)) return true;
  return false;
}

bool is_jpeg(const Bytes& data) {
  return data.size() > 4 && data[0] == 0xFF && data[1] == 0xD8 && data[data.size() - 2] == 0xFF &&
         data[data.size() - 1] == 0xD9;
}

class FirefoxScreencast : public test_support::FirefoxSuite {
 protected:
  void SetUp() override {
    FirefoxSuite::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    server_.route("/noise", HttpResponse::text(kNoisePage));
  }
  AnyPage noise_page() {
    AnyPage page = this->page();
    auto loaded = run(page.goto_url(server_.url("/noise"), std::nullopt, WaitUntil::Load, 10000));
    if (!loaded) throw std::runtime_error(loaded.error().text());
    return page;
  }

  LoopbackServer server_;
};

TEST_F(FirefoxScreencast, FramesFollowTheQualityAndEndWithTheirPage) {
  // Quality above 100 counts as 100: Firefox refuses a fraction above 1.
  std::vector<std::size_t> sizes;
  for (std::uint8_t quality : {0, 80, 150}) {
    SCOPED_TRACE(static_cast<int>(quality));
    AnyPage page = noise_page();
    const double before = unix_time_seconds();
    auto stream = run(page.start_screencast(quality, 800, 600));
    ASSERT_TRUE(stream) << stream.error().text();
    auto frame = next_frame(stream->frames);
    ASSERT_TRUE(frame);
    EXPECT_TRUE(is_jpeg(frame->data));
    EXPECT_GE(frame->timestamp, before);
    EXPECT_LE(frame->timestamp, unix_time_seconds());
    sizes.push_back(frame->data.size());
    ASSERT_TRUE(run(page.close(false)));
    EXPECT_TRUE(ends(stream->frames));
  }
  ASSERT_EQ(sizes.size(), 3u);
  EXPECT_LT(sizes[0], sizes[1]);
  EXPECT_LT(sizes[1], sizes[2]);
}

TEST_F(FirefoxScreencast, EachStreamEndsByItsStopSignalWhileThePageStaysOpen) {
  AnyPage page = noise_page();
  auto started = run(page.start_screencast(50, 800, 600));
  ASSERT_TRUE(started) << started.error().text();
  auto joined = run(page.join_screencast());
  ASSERT_TRUE(joined) << joined.error().text();
  ASSERT_TRUE(next_frame(started->frames));
  ASSERT_TRUE(next_frame(joined->frames));

  // Fired: the started stream ends; the joined one goes on.
  started->stop.send(std::monostate{});
  EXPECT_TRUE(ends(started->frames));
  ASSERT_TRUE(next_frame(joined->frames));
  // Dropped: the joined stream ends too.
  { auto dropped = std::move(joined->stop); }
  EXPECT_TRUE(ends(joined->frames));

  // Stopping sends nothing and the page is unharmed.
  EXPECT_TRUE(run(page.stop_screencast()));
  EXPECT_FALSE(page.is_closed());
  EXPECT_EQ(test_support::firefox_value(page, "document.querySelector('canvas').width"), 600);
  EXPECT_TRUE(run(page.close(false)));
}

TEST_F(FirefoxScreencast, RefusalsNameWhatFirefoxLacks) {
  AnyPage page = this->page();
  struct Case {
    const char* what;
    std::function<rt::Task<Result<void>>()> call;
    std::string text;
  };
  const std::string tracing_text =
      "unsupported operation: Tracing is not available on the BiDi backend: Firefox's WebDriver BiDi has no tracing "
      "command";
  const std::vector<Case> cases = {
      {"start_tracing", [&] { return page.start_tracing(); }, tracing_text},
      {"stop_tracing", [&] { return page.stop_tracing(); }, tracing_text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto refused = run(c.call());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), c.text);
  }
  auto metrics = run(page.metrics());
  ASSERT_FALSE(metrics);
  EXPECT_EQ(metrics.error().text(),
            "unsupported operation: Performance metrics are not available on the BiDi backend: Firefox's WebDriver BiDi "
            "has no command that reads a page's performance metrics");
  EXPECT_TRUE(run(page.close(false)));
}

// ---- Videos of a Firefox context made with recordVideo ---------------------------------

// The colour of the video's last picture scaled to one pixel, as "r,g,b";
// empty when ffmpeg cannot read the file.
std::string last_picture_colour(const std::string& file) {
  const std::string command = "ffmpeg -v error -sseof -0.5 -i '" + file +
                              "' -vf scale=1:1 -frames:v 1 -f rawvideo -pix_fmt rgb24 - 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return "";
  unsigned char rgb[3] = {0, 0, 0};
  const std::size_t n = fread(rgb, 1, 3, pipe);
  pclose(pipe);
  if (n != 3) return "";
  // Colours come back slightly off after encoding: round to the nearest 64.
  auto level = [](unsigned char v) { return std::to_string((v + 32) / 64 * 64); };
  return level(rgb[0]) + "," + level(rgb[1]) + "," + level(rgb[2]);
}

class FirefoxVideo : public ::testing::Test {
 protected:
  void SetUp() override {
    NEED_FIREFOX();
    server_.route("/red", HttpResponse::text(kRedPage));
    LaunchOptions options;
    options.executable_path = test_support::firefox_path();
    options.headless = true;
    auto launched = run(BrowserType{BrowserKind::Firefox}.launch(std::move(options)));
    ASSERT_TRUE(launched) << launched.error().text();
    browser_.emplace(std::move(*launched));
  }
  void TearDown() override {
    if (browser_) run(browser_->close());
  }
  // A recorded page showing the red page, once a frame of it has been captured.
  Page open_red() {
    BrowserContextOptions options;
    options.record_video = RecordVideoOptions{scratch_.dir().string(), std::nullopt};
    BrowserContext context = browser_->new_context(std::move(options));
    auto page = run(context.new_page());
    if (!page) throw std::runtime_error("new_page: " + page.error().text());
    auto went = run(page->goto_url(server_.url("/red")));
    if (!went) throw std::runtime_error("goto: " + went.error().text());
    // A stream of the page's own: its frame comes after the recording's capture
    // of the loaded page, which the load started.
    auto stream = run(page->start_screencast(150, 800, 450));
    if (!stream) throw std::runtime_error("start_screencast: " + stream.error().text());
    if (!next_frame(stream->frames)) throw std::runtime_error("the screencast ended at once");
    if (auto stopped = run(page->stop_screencast()); !stopped) throw std::runtime_error(stopped.error().text());
    return std::move(*page);
  }
  // The finished video's file; throws when it is not settled within 60 s.
  static Result<std::string> settled_path(const Page& page) {
    auto video = page.video();
    if (!video) throw std::runtime_error("the page has no video");
    auto path = run(rt::with_timeout(std::chrono::seconds(60), video->path()));
    if (!path) throw std::runtime_error("the video did not settle within 60 s");
    return std::move(*path);
  }

  test_support::ScratchDir scratch_;
  LoopbackServer server_;
  std::optional<Browser> browser_;
};

TEST_F(FirefoxVideo, RecordingsShowThePageAndEndWithThePageOrTheBrowser) {
  struct Case {
    const char* ending;
    bool close_browser;
  };
  for (const Case& c : {Case{"page closed", false}, Case{"browser closed", true}}) {
    SCOPED_TRACE(c.ending);
    Page page = open_red();
    if (c.close_browser) {
      run(browser_->close());
    } else {
      ASSERT_TRUE(run(page.close({})));
    }
    auto file = settled_path(page);
    ASSERT_TRUE(file) << file.error().text();
    EXPECT_EQ(fs::path(*file).parent_path(), scratch_.dir());
    EXPECT_EQ(last_picture_colour(*file), "256,0,0") << *file;
  }
}

}  // namespace KESTRUNE_TEST_FILE
