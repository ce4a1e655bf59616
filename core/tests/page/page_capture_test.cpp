// Page screenshots and PDF documents over an in-process peer that records every
// command: option words, time-outs, lengths and the files written.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "backend/cdp/page.hpp"
#include "page/page.hpp"
#include "support/recording_cdp.hpp"
#include "support/run_task.hpp"
#include "support/scratch_dir.hpp"
#include "util/json.hpp"

namespace {

using namespace kestrune;
using nlohmann::json;
using test_support::run;
namespace fs = std::filesystem;

// "PNG" and "PDF" as the peer's base64 capture data.
constexpr const char* kImage = "UE5H";
constexpr const char* kDocument = "UERG";

// The member order matters: backend is built from peer.transport(), so peer must be declared, and
// therefore constructed, before it. The page is emplaced last, from a copy of backend.
struct CapturePeer {
  explicit CapturePeer(std::chrono::milliseconds capture_delay = {})
      : peer([capture_delay](const json& cmd) -> json {
          if (cmd["method"] == "Page.captureScreenshot") {
            // The delay applies to the capture command alone, so a test can let the screenshot
            // overrun its time-out without a delay on the commands around it.
            std::this_thread::sleep_for(capture_delay);
            return {{"result", {{"data", kImage}}}};
          }
          if (cmd["method"] == "Page.printToPDF") return {{"result", {{"data", kDocument}}}};
          if (cmd["method"] == "Runtime.evaluate") return {{"result", {{"result", {{"type", "undefined"}}}}}};
          // Every other command succeeds with an empty result, so set-up commands need no case of
          // their own here.
          return {{"result", json::object()}};
        }),
        backend(AnyPage::CdpPipe{CdpPage::create({.transport = peer.transport(),
                                                  .target_id = "T",
                                                  .session_id = std::string("S"),
                                                  .engine_installed = true})
                                     .value()}) {
    // The lambda is a coroutine, so Page::create is called from inside a task that run() drives.
    // It takes the backend by value, which puts the copy in the coroutine's own frame.
    auto make = [](AnyPage b) -> rt::Task<Page> { co_return Page::create(std::move(b), std::nullopt); };
    page.emplace(run(make(backend)));
  }
  std::vector<json> sent(std::string_view method) const { return peer.commands(method); }
  test_support::RecordingCdp peer;
  AnyPage backend;
  std::optional<Page> page;
};

// A file that is missing or cannot be opened reads as an empty string, so a comparison with the
// expected content fails instead of throwing.
std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(PageScreenshotOptions, WordsAreExactAndOthersCountAsAbsent) {
  struct Case {
    std::optional<std::string> type, scale, animations, caret;
    ImageFormat format;
    ScreenshotScale scale_value;
    ScreenshotAnimations animations_value;
    ScreenshotCaret caret_value;
  };
  // Matching is case-sensitive: "JPEG" and "CSS" count as unknown words. An unknown type falls
  // back to Png, while an unknown scale, animations or caret word becomes Unset.
  const std::vector<Case> cases = {
      {"jpg", "css", "disabled", "hide", ImageFormat::Jpeg, ScreenshotScale::Css, ScreenshotAnimations::Disabled,
       ScreenshotCaret::Hide},
      {"jpeg", "device", "allow", "initial", ImageFormat::Jpeg, ScreenshotScale::Device, ScreenshotAnimations::Allow,
       ScreenshotCaret::Initial},
      {"webp", std::nullopt, std::nullopt, std::nullopt, ImageFormat::Webp, ScreenshotScale::Unset,
       ScreenshotAnimations::Unset, ScreenshotCaret::Unset},
      {"JPEG", "CSS", "paused", "none", ImageFormat::Png, ScreenshotScale::Unset, ScreenshotAnimations::Unset,
       ScreenshotCaret::Unset},
      {"gif", std::nullopt, std::nullopt, std::nullopt, ImageFormat::Png, ScreenshotScale::Unset,
       ScreenshotAnimations::Unset, ScreenshotCaret::Unset},
  };
  for (const auto& c : cases) {
    PageScreenshotOptions o;
    o.type = c.type;
    o.scale = c.scale;
    o.animations = c.animations;
    o.caret = c.caret;
    o.path = "shot.jpg";  // the format comes from `type` alone
    const ScreenshotParams p = screenshot_params(o);
    SCOPED_TRACE(c.type.value_or("(none)"));
    EXPECT_EQ(p.format, c.format);
    EXPECT_EQ(p.scale, c.scale_value);
    EXPECT_EQ(p.animations, c.animations_value);
    EXPECT_EQ(p.caret, c.caret_value);
    EXPECT_FALSE(p.full_page);
    EXPECT_FALSE(p.omit_background);
  }
}

TEST(PageScreenshot, WrittenToNewFoldersAndReturned) {
  test_support::ScratchDir scratch;
  CapturePeer p;
  // Neither "a" nor "b" exists in the scratch folder yet, so the screenshot call has to create
  // both levels before it can write.
  const fs::path target = scratch.tmp() / "a" / "b" / "shot.png";
  PageScreenshotOptions options;
  options.path = target.native();
  options.timeout = 0;  // no limit
  auto bytes = run(p.page->screenshot(options));
  ASSERT_TRUE(bytes) << bytes.error().text();
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "PNG");
  EXPECT_EQ(file_text(target), "PNG");
  // An existing file is replaced.
  { std::ofstream(target) << "a much longer earlier content"; }
  ASSERT_TRUE(run(p.page->screenshot(options)));
  // The earlier content is longer than three bytes, so a write that did not truncate the file
  // would leave its tail behind and show up here.
  EXPECT_EQ(file_text(target), "PNG");

  // A folder that cannot be made: the write fails and names the path.
  { std::ofstream(scratch.tmp() / "plain") << "x"; }
  // "plain" is a regular file, so no folder can be created below it and the write fails whatever
  // the user's permissions are.
  const fs::path blocked = scratch.tmp() / "plain" / "sub" / "shot.png";
  options.path = blocked.native();
  auto failed = run(p.page->screenshot(options));
  ASSERT_FALSE(failed);
  // rfind with position 0 tests for a prefix. The reason after the path is left open because its
  // wording comes from elsewhere.
  EXPECT_EQ(failed.error().text().rfind("backend error: screenshot write " + blocked.native() + ": ", 0), 0u)
      << failed.error().text();
}

TEST(PageScreenshot, TimeoutFailsAndThePageIsLeftClean) {
  // The capture answers after 600 ms against a time-out of 100 ms, so the deadline passes while
  // the reply is still outstanding.
  CapturePeer p(std::chrono::milliseconds(600));
  PageScreenshotOptions options;
  options.timeout = 100;
  options.omit_background = true;
  auto outcome = run(p.page->screenshot(options));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), CoreError::timeout(100, "screenshot"));
  EXPECT_EQ(CoreError::timeout(3000, "screenshot").text(), "Timeout 3000ms exceeded while screenshot");
  // The capture finishes in the background and undoes the transparent background.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The first override makes the background transparent and the second undoes it. The second is
  // sent after the call has already failed, so it has to be polled for, for at most ten seconds.
  while (p.sent("Emulation.setDefaultBackgroundColorOverride").size() < 2 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto background = p.sent("Emulation.setDefaultBackgroundColorOverride");
  ASSERT_EQ(background.size(), 2u);
  // An override command without a colour clears the earlier one, so empty parameters are the proof
  // that the page got its own background back.
  EXPECT_EQ(background[1]["params"], json::object());
}

TEST(PagePdf, LengthsParseOrFailBeforeAnythingIsSent) {
  const std::vector<std::pair<std::string, CssLength>> widths = {
      {"8.5in", {CssLength::Unit::In, 8.5}},
      {"210mm", {CssLength::Unit::Mm, 210}},
      {"21CM", {CssLength::Unit::Cm, 21}},
      {"800", {CssLength::Unit::Px, 800}}};
  // Each text is used both as a width and as a left margin, so both fields must parse alike. Units
  // may be upper case ("21CM"), and a bare number such as "800" means pixels.
  for (const auto& [text, expected] : widths) {
    PagePdfOptions o;
    o.width = text;
    o.margin_left = text;
    auto params = pdf_params(o);
    ASSERT_TRUE(params) << text;
    EXPECT_EQ(params->width, expected) << text;
    ASSERT_TRUE(params->margin);
    EXPECT_EQ(params->margin->left, expected) << text;
    // One given side is enough to create the margin, and the sides not given stay empty. With no
    // side at all there is no margin, as the check after the loop shows.
    EXPECT_FALSE(params->margin->top);
  }
  EXPECT_FALSE(pdf_params(PagePdfOptions{}).value().margin);

  test_support::ScratchDir scratch;
  CapturePeer p;
  PagePdfOptions bad;
  // "inches" is not an accepted unit. The whole call is refused as an invalid argument and the
  // peer must not see a print command.
  bad.width = "8.5 inches";
  auto refused = run(p.page->pdf(bad));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidArgument);
  EXPECT_TRUE(p.sent("Page.printToPDF").empty());

  PagePdfOptions good;
  good.width = "210mm";
  good.path = (scratch.tmp() / "x" / "doc.pdf").native();
  auto bytes = run(p.page->pdf(good));
  ASSERT_TRUE(bytes) << bytes.error().text();
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "PDF");
  EXPECT_EQ(file_text(*good.path), "PDF");
  // One command in total: the refused call above added nothing to the record.
  EXPECT_EQ(p.sent("Page.printToPDF").size(), 1u);

  { std::ofstream(scratch.tmp() / "plain") << "x"; }
  good.path = (scratch.tmp() / "plain" / "sub" / "doc.pdf").native();
  auto failed = run(p.page->pdf(good));
  ASSERT_FALSE(failed);
  // A failed PDF write is reported as an "io error", unlike a failed screenshot write, which is a
  // "backend error" naming the path.
  EXPECT_EQ(failed.error().text().rfind("io error: ", 0), 0u) << failed.error().text();
  EXPECT_FALSE(fs::exists(*good.path));
}

}  // namespace
