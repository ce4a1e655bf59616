// The recorder on headless Chromium: the code of trusted user input between
// header and footer, every action of a burst written in order, the stop
// request, and an output file that cannot be made.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "backend/dispatch/dispatch.hpp"
#include "page/frame.hpp"
#include "page/locator.hpp"
#include "page/page.hpp"
#include "recording/codegen.hpp"
#include "recording/recorder.hpp"
#include "support/chromium.hpp"
#include "support/loopback_server.hpp"
#include "support/run_task.hpp"
#include "support/scratch_dir.hpp"
#include "support/test_file_scope.hpp"

namespace KESTRUNE_TEST_FILE {

using namespace kestrune;
using test_support::HttpResponse;
using test_support::run;
namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string and no error, so a recorder that wrote
// nothing shows up in the callers' comparisons of the text.
std::string read_file(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Standard error of this process while it lives, read back afterwards.
class StderrCapture {
 public:
  // The order matters: the flush sends text already buffered to the old destination, dup keeps
  // that destination in saved_, and then dup2 puts the file in its place. The extra descriptor can
  // be closed since STDERR_FILENO now refers to the file itself.
  explicit StderrCapture(const fs::path& file) : file_(file) {
    fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrCapture() { restore(); }
  // Ends the capture before reading, so buffered text reaches the file first and whatever is
  // printed later goes to the real standard error.
  std::string text() {
    restore();
    return read_file(file_);
  }

 private:
  // Runs from text() and again from the destructor; saved_ set to -1 turns the second run into a
  // no-op. The flush comes before dup2, or the last captured text would land on the restored
  // stream.
  void restore() {
    if (saved_ < 0) return;
    fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  fs::path file_;
  int saved_ = -1;
};

class RecorderChromium : public ::testing::Test {
 protected:
  void SetUp() override {
    KESTRUNE_REQUIRE_CHROMIUM();
    server_.route("/form", HttpResponse::text("<!doctype html><input id=name><button id=go>Go</button>"));
  }
  // The callback starts drive as a detached task and returns at once, so the page is driven while
  // the recorder goes on with its own work. Drive takes its Page by value because the task
  // outlives the callback's reference.
  RecorderSetup setup(std::function<rt::Task<void>(Page)> drive) {
    RecorderSetup s;
    s.launch = LaunchOptions{.executable_path = test_support::chromium_executable(),
                             .args = test_support::chromium_test_flags(),
                             .headless = true};
    s.on_page = [drive = std::move(drive)](const Page& page) { rt::spawn(drive(page)).detach(); };
    return s;
  }
  CodegenConfig config(const std::string& language) {
    return CodegenConfig{.url = server_.url("/form"), .language = language, .output_file = output_.string()};
  }

  test_support::ScratchDir scratch_;
  test_support::LoopbackServer server_;
  // Built from scratch_, which must therefore stay declared above it.
  fs::path output_ = scratch_.dir() / "out.txt";
};

rt::Task<void> type_click_and_close(Page page) {
  const Frame main = page.main_frame().value();
  // Each task named first: this compiler mishandles default arguments built
  // inside a co_await expression.
  auto typing = main.locator("#name").type_text("abc");
  (void)co_await std::move(typing);
  // The pending fill is flushed by the click that follows.
  auto clicking = main.locator("#go").click();
  (void)co_await std::move(clicking);
  // The click's code is queued once the page has reported it.
  co_await rt::sleep(std::chrono::milliseconds(300));
  // Closing the page is what ends this recording; the stop flag of the setup is not touched.
  auto closing = page.close(CloseOptions{});
  (void)co_await std::move(closing);
}

TEST_F(RecorderChromium, TrustedInputBetweenHeaderAndFooterUntilThePageCloses) {
  StderrCapture err(scratch_.dir() / "stderr.txt");
  auto done = run(run_recorder(config("javascript"), setup(type_click_and_close)));
  const std::string prompts = err.text();
  ASSERT_TRUE(done) << done.error().text();
  const std::string code = read_file(output_);
  const std::string header = code_generator_for("javascript")->header(server_.url("/form"));
  const std::string footer = code_generator_for("javascript")->footer();
  // Searching backwards from position 0 can match at the start only, which makes this a prefix
  // test.
  ASSERT_EQ(code.rfind(header, 0), 0u) << code;
  // Without this check a shorter text would make the unsigned subtraction below wrap, and substr
  // would throw instead of failing the test.
  ASSERT_GE(code.size(), footer.size());
  EXPECT_EQ(code.substr(code.size() - footer.size()), footer) << code;
  const auto fill = code.find("fill('abc')");
  const auto click = code.find(".click()");
  // Both finds are checked on their own because npos is the largest value: a missing click would
  // still satisfy the order check.
  EXPECT_NE(fill, std::string::npos) << code;
  EXPECT_NE(click, std::string::npos) << code;
  EXPECT_LT(fill, click) << code;
  EXPECT_NE(prompts.find("Recording started. Interact with the browser.\nPress Ctrl+C or close the browser to stop.\n\n"),
            std::string::npos);
  // The closing line belongs to the stop request, and here the page's close ended the run.
  EXPECT_EQ(prompts.find("Recording stopped."), std::string::npos);
}

TEST_F(RecorderChromium, ABurstOfCallsIsWrittenInOrderAndTheStopRequestEndsIt) {
  auto recorder_setup = setup([](Page) -> rt::Task<void> { co_return; });
  // Shares the flag with the callback, which cannot be built until setup() has made it; the empty
  // drive passed above is replaced for that reason.
  auto stop = recorder_setup.stop;
  recorder_setup.on_page = [stop](const Page& page) {
    // The lambda captures nothing and takes page and flag as parameters: a coroutine copies its
    // parameters into its frame, whereas captures would die with this local when the callback
    // returns.
    auto burst = [](Page page, std::shared_ptr<rt::Flag> stop) -> rt::Task<void> {
      // Fifty valid navigations, u0 to u49, are followed by a call without an argument, one with a
      // number and a click lacking its other fields. The expected text has no code for those
      // three, nor for the 'x' sent later, which is not JSON.
      auto sent = co_await page.backend().evaluate(
          "for (let i = 0; i < 50; i++) __zqRecorderAction(JSON.stringify({type: 'navigate', url: 'u' + i}));"
          "__zqRecorderAction(); __zqRecorderAction(7); __zqRecorderAction('{\"type\": \"click\"}'); 1");
      (void)sent;
      // The last call's answer comes after every call's code was queued.
      auto answered = co_await page.backend().evaluate("__zqRecorderAction('x').then(() => 2)");
      (void)answered;
      stop->set();
    };
    rt::spawn(burst(page, stop)).detach();
  };
  StderrCapture err(scratch_.dir() / "stderr.txt");
  auto done = run(run_recorder(config("rust"), std::move(recorder_setup)));
  const std::string prompts = err.text();
  ASSERT_TRUE(done) << done.error().text();
  const std::string code = read_file(output_);
  auto generator = code_generator_for("rust");
  // The same generator builds the expected text, so the comparison covers order, completeness and
  // the absence of extra code, not the wording of the Rust output.
  std::string expected = generator->header(server_.url("/form"));
  for (int i = 0; i < 50; ++i) expected += generator->action(Action{Action::Navigate{"u" + std::to_string(i)}});
  expected += generator->footer();
  EXPECT_EQ(code, expected);
  EXPECT_NE(prompts.find("\nRecording stopped.\n"), std::string::npos) << prompts;
}

TEST_F(RecorderChromium, AnOutputFileInAMissingFolderFailsBeforeAnyBrowserStarts) {
  CodegenConfig c = config("rust");
  // The folder "missing" is not created, so opening the file fails with error 2, no such file or
  // directory. Had the launch come first, the error would speak of the browser path instead.
  c.output_file = (scratch_.dir() / "missing" / "out.rs").string();
  RecorderSetup s;
  s.launch.executable_path = "/nonexistent/browser";  // reached only if the file was made
  auto done = run(run_recorder(std::move(c), std::move(s)));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(), "backend error: cannot create output file " +
                                     (scratch_.dir() / "missing" / "out.rs").string() +
                                     ": No such file or directory (os error 2)");
}

}  // namespace KESTRUNE_TEST_FILE
