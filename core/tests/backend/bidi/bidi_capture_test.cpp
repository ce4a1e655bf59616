// Captures of Firefox pages through the backend-neutral page and element:
// screenshots with their sizes and the preparation put into the page and taken
// out again, element screenshots, PDF paper sizes and page ranges, and the
// page-side accessibility tree, against headless Firefox and pages served on
// 127.0.0.1.
#include <gtest/gtest.h>

#include <stdexcept>
#include <utility>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/dispatch/dispatch.hpp"
#include "support/firefox.hpp"
#include "support/images.hpp"
#include "support/loopback_server.hpp"
#include "support/run_task.hpp"
#include "support/test_file_scope.hpp"
#include "util/text.hpp"

namespace KESTRUNE_TEST_FILE {

using namespace kestrune;
using test_support::firefox_value;
using test_support::HttpResponse;
using test_support::ImageSize;
using test_support::is_rgb;
using test_support::LoopbackServer;
using test_support::png_pixel;
using test_support::run;

// Four printed pages, one per block.
constexpr std::string_view kPagesDocument = R"HTML(<!doctype html><html><body>
<div style="break-after: page">one</div><div style="break-after: page">two</div>
<div style="break-after: page">three</div><div>four</div></body></html>)HTML";

// Records every element added to or removed from the document, by id.
constexpr std::string_view kWatchChanges =
    "window.__changes = []; new MutationObserver((records) => { for (const r of records) {"
    " for (const n of r.addedNodes) if (n.id) window.__changes.push('+' + n.id);"
    " for (const n of r.removedNodes) if (n.id) window.__changes.push('-' + n.id); } })"
    ".observe(document.documentElement, {childList: true, subtree: true}); true";
constexpr std::string_view kChanges = "new Promise((done) => setTimeout(() => done(window.__changes.join(' ')), 0))";
constexpr std::string_view kLeftInPage =
    "document.getElementById('__zq_screenshot_style__') === null";

class FirefoxCapture : public test_support::FirefoxSuite {
 protected:
  void SetUp() override {
    FirefoxSuite::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    server_.route("/capture", HttpResponse::text(std::string(test_support::kCapturePage)));
    server_.route("/ax", HttpResponse::text(std::string(test_support::kAxPage)));
    server_.route("/pages", HttpResponse::text(std::string(kPagesDocument)));
  }
  void TearDown() override {
    if (page_) { EXPECT_TRUE(run(page_->close(false))); }
  }
  // Opens `path` in a new page with a 400x300 viewport.
  AnyPage& open(std::string_view path) {
    page_.emplace(page());
    ViewportSpec viewport{.width = 400, .height = 300};
    auto sized = run(page_->set_viewport(viewport));
    EXPECT_TRUE(sized) << sized.error().text();
    auto loaded = run(page_->goto_url(server_.url(path), std::nullopt, WaitUntil::Load, 10000));
    EXPECT_TRUE(loaded) << loaded.error().text();
    return *page_;
  }
  // The element an expression gives, evaluated in the main frame or in the
  // first frame below it.
  AnyElement element(std::string expression, bool in_child_frame = false) {
    std::optional<std::string> frame;
    if (in_child_frame) {
      auto frames = run(page_->frame_tree());
      if (!frames) throw std::runtime_error("frame_tree: " + frames.error().text());
      for (const auto& f : *frames)
        if (f.parent_frame_id) frame = f.frame_id;
      if (!frame) throw std::runtime_error("no child frame");
    }
    auto found = run(page_->evaluate_to_element(std::move(expression), std::move(frame)));
    if (!found) throw std::runtime_error("evaluate_to_element: " + found.error().text());
    return std::move(*found);
  }

  LoopbackServer server_;
  std::optional<AnyPage> page_;
};

// The page boxes of a PDF (in points), one per page, found by a page script
// called with the PDF in base64: Firefox keeps its page objects in compressed
// object streams, which the script inflates.
constexpr std::string_view kMediaBoxes = R"JS(async (data) => {
  const bytes = Uint8Array.from(atob(data), (c) => c.charCodeAt(0));
  const raw = new TextDecoder('latin1').decode(bytes);
  let all = raw;
  const starts = /stream\r?\n/g;
  for (let m; (m = starts.exec(raw));) {
    const from = m.index + m[0].length;
    const end = raw.indexOf('endstream', from);
    if (end < 0) break;
    starts.lastIndex = end + 9;
    let to = end;
    while (to > from && (raw[to - 1] === '\n' || raw[to - 1] === '\r')) to--;
    try {
      const inflated = new Blob([bytes.slice(from, to)]).stream().pipeThrough(new DecompressionStream('deflate'));
      all += await new Response(inflated).text();
    } catch (e) {}
  }
  const box = /\/MediaBox\s*\[\s*([-\d.]+)\s+([-\d.]+)\s+([-\d.]+)\s+([-\d.]+)/g;
  return [...all.matchAll(box)].map((b) => [b[3] - b[1], b[4] - b[2]]);
})JS";

std::vector<std::pair<double, double>> media_boxes(const AnyPage& page, const Bytes& pdf) {
  std::string script = "(" + std::string(kMediaBoxes) + ")('" + text::base64_encode(pdf) + "')";
  auto boxes = run(page.evaluate(std::move(script)));
  if (!boxes) throw std::runtime_error("media boxes: " + boxes.error().text());
  return boxes->get<std::vector<std::pair<double, double>>>();
}

TEST_F(FirefoxCapture, PageScreenshotSizesFormatsAndQuality) {
  auto& page = open("/capture");
  // The document is as wide as the viewport less its scroll bar.
  const ImageSize document{firefox_value(page, "document.documentElement.scrollWidth").get<std::uint32_t>(),
                           firefox_value(page, "document.documentElement.scrollHeight").get<std::uint32_t>()};
  ASSERT_EQ(document.height, 1000u);
  struct Case {
    const char* label;
    ScreenshotParams params;
    ImageSize size;
  };
  ScreenshotParams full;
  full.full_page = true;
  ScreenshotParams clip;
  clip.clip = ClipRect{30, 40, 100, 50};
  // A clip of the whole document reaches below the viewport.
  ScreenshotParams full_clip;
  full_clip.full_page = true;
  full_clip.clip = ClipRect{0, 900, 50, 60};
  // Firefox takes the quality as a fraction of at most 1.
  ScreenshotParams jpeg_over;
  jpeg_over.format = ImageFormat::Jpeg;
  jpeg_over.quality = 150;
  ScreenshotParams jpeg_under = jpeg_over;
  jpeg_under.quality = -5;
  const Case cases[] = {
      {"viewport", ScreenshotParams{}, {400, 300}}, {"full page", full, document},
      {"clip", clip, {100, 50}},                    {"full page clip", full_clip, {50, 60}},
      {"jpeg 150", jpeg_over, {400, 300}},          {"jpeg -5", jpeg_under, {400, 300}},
  };
  for (const auto& c : cases) {
    auto bytes = run(page.screenshot(c.params));
    ASSERT_TRUE(bytes) << c.label << ": " << bytes.error().text();
    auto size = c.params.format == ImageFormat::Jpeg ? test_support::jpeg_size(*bytes) : test_support::png_size(*bytes);
    EXPECT_EQ(size, c.size) << c.label;
  }
}

TEST_F(FirefoxCapture, PreparationIsInTheImageAndGoneAfterwards) {
  auto& page = open("/capture");
  ASSERT_EQ(firefox_value(page, std::string(kWatchChanges)), true);

  // The caller's style is in the image, not in the page after it.
  ScreenshotParams prepared;
  prepared.clip = ClipRect{30, 40, 100, 50};
  prepared.style = "#box { background: rgb(0, 255, 0) !important; } #dot { background: rgb(255, 255, 0) !important; }";
  auto shot = run(page.screenshot(prepared));
  ASSERT_TRUE(shot) << shot.error().text();
  EXPECT_TRUE(is_rgb(png_pixel(page, *shot, 5, 5), 0, 255, 0));
  EXPECT_TRUE(is_rgb(png_pixel(page, *shot, 40, 25), 255, 255, 0));
  EXPECT_EQ(firefox_value(page, std::string(kLeftInPage)), true);
  EXPECT_EQ(firefox_value(page, "getComputedStyle(document.getElementById('box')).backgroundColor"),
            "rgb(255, 0, 0)");
  EXPECT_EQ(firefox_value(page, std::string(kChanges)), "+__zq_screenshot_style__ -__zq_screenshot_style__");

  // A capture Firefox refuses still takes the style out before its error.
  ASSERT_EQ(firefox_value(page, "window.__changes = []; true"), true);
  ScreenshotParams empty;
  empty.clip = ClipRect{0, 0, 0, 0};
  auto refused = run(page.screenshot(empty));
  ASSERT_FALSE(refused);
  EXPECT_EQ(firefox_value(page, std::string(kLeftInPage)), true);
  EXPECT_EQ(firefox_value(page, std::string(kChanges)), "+__zq_screenshot_style__ -__zq_screenshot_style__");

  // A transparent background is refused before the page is touched.
  ASSERT_EQ(firefox_value(page, "window.__changes = []; true"), true);
  ScreenshotParams transparent;
  transparent.omit_background = true;
  auto omitted = run(page.screenshot(transparent));
  ASSERT_FALSE(omitted);
  EXPECT_EQ(omitted.error().kind(), ErrorKind::Unsupported);
  EXPECT_NE(omitted.error().text().find(
                "BiDi/Firefox does not support `omitBackground` screenshots: Firefox's "
                "browsingContext.captureScreenshot draws the page over an opaque background and has no option to "
                "leave it out"),
            std::string::npos)
      << omitted.error().text();
  EXPECT_EQ(firefox_value(page, std::string(kChanges)), "");
}

TEST_F(FirefoxCapture, ElementScreenshot) {
  auto& page = open("/capture");
  auto box = element("document.getElementById('box')");
  auto png = run(box.screenshot(ImageFormat::Png));
  ASSERT_TRUE(png) << png.error().text();
  EXPECT_EQ(test_support::png_size(*png), (ImageSize{100, 50}));
  EXPECT_TRUE(is_rgb(png_pixel(page, *png, 2, 2), 255, 0, 0));
  EXPECT_TRUE(is_rgb(png_pixel(page, *png, 40, 25), 0, 0, 255));
  auto jpeg = run(box.screenshot(ImageFormat::Jpeg));
  ASSERT_TRUE(jpeg) << jpeg.error().text();
  EXPECT_EQ(test_support::jpeg_size(*jpeg), (ImageSize{100, 50}));
}

// A blue box with a red 10 px border, 90 px wide: far below the viewport, in a
// document with and without a doctype (a quirks-mode root ends at its in-flow
// content), taller than the viewport, inside a frame, and in view.
TEST_F(FirefoxCapture, ElementScreenshotWhereverTheElementIs) {
  constexpr std::string_view kBox = "width: 60px; background: rgb(0, 0, 255); border: 10px solid rgb(255, 0, 0); "
                                    "padding: 5px";
  auto page_with = [&](std::string_view doctype, std::string_view style, std::string_view extra = "") {
    return fmt::format("{}<style>body {{ margin: 0 }} #b {{ {}; {} }}</style>{}<div id=\"b\"></div>", doctype, kBox,
                       style, extra);
  };
  server_.route("/far", HttpResponse::text(page_with("<!doctype html>", "position: absolute; top: 3000px; "
                                                                        "left: 20px; height: 40px")));
  server_.route("/far-quirks", HttpResponse::text(page_with("", "position: absolute; top: 3000px; left: 20px; "
                                                                "height: 40px")));
  server_.route("/tall", HttpResponse::text(page_with("<!doctype html>", "margin: 1000px 0 1000px 20px; height: "
                                                                         "600px")));
  server_.route("/near", HttpResponse::text(page_with("<!doctype html>", "margin: 20px; height: 40px")));
  server_.route("/inner", HttpResponse::text(page_with("<!doctype html>", "margin: 1200px 0 0 20px; height: 40px")));
  server_.route("/frame", HttpResponse::text("<!doctype html><style>body { margin: 0 } iframe { border: 0; width: "
                                             "300px; height: 200px; margin-top: 50px }</style>"
                                             "<iframe src=\"/inner\"></iframe>"));
  struct Case {
    const char* path;
    bool in_frame;
    ImageSize size;
  };
  const Case cases[] = {
      {"/far", false, {90, 70}},  {"/far-quirks", false, {90, 70}}, {"/tall", false, {90, 630}},
      {"/near", false, {90, 70}}, {"/frame", true, {90, 70}},
  };
  for (const auto& c : cases) {
    auto& page = open(c.path);
    auto box = element("document.getElementById('b')", c.in_frame);
    auto png = run(box.screenshot(ImageFormat::Png));
    ASSERT_TRUE(png) << c.path << ": " << png.error().text();
    const auto size = test_support::png_size(*png);
    EXPECT_EQ(size, c.size) << c.path;
    const int w = static_cast<int>(size.width), h = static_cast<int>(size.height);
    EXPECT_TRUE(is_rgb(png_pixel(page, *png, 2, 2), 255, 0, 0)) << c.path << " top border";
    EXPECT_TRUE(is_rgb(png_pixel(page, *png, w - 3, h - 3), 255, 0, 0)) << c.path << " bottom border";
    EXPECT_TRUE(is_rgb(png_pixel(page, *png, w / 2, h / 2), 0, 0, 255)) << c.path << " inside";
    ASSERT_TRUE(run(page.close(false)));
    page_.reset();
  }
}

TEST_F(FirefoxCapture, PdfPaperSizesAndPageRanges) {
  auto& page = open("/pages");
  struct Case {
    const char* label;
    PdfParams params;
    std::size_t pages;
    double width_pt, height_pt;
  };
  PdfParams a4;
  a4.format = "A4";
  PdfParams sized;
  sized.width = CssLength{CssLength::Unit::Px, 480};
  sized.height = CssLength{CssLength::Unit::In, 6};
  sized.margin = PdfMargins{.top = CssLength{CssLength::Unit::Cm, 1}};
  PdfParams landscape;
  landscape.landscape = true;
  PdfParams ranges;
  ranges.page_ranges = "1-2, 4";
  // Firefox prints every page for an empty range: a trailing comma sends none.
  PdfParams trailing;
  trailing.page_ranges = "3,";
  const Case cases[] = {
      {"letter", PdfParams{}, 4, 612, 792},    {"a4", a4, 4, 595.44, 842.4},
      {"sized", sized, 4, 360, 432},           {"landscape", landscape, 4, 792, 612},
      {"ranges", ranges, 3, 612, 792},         {"trailing comma", trailing, 1, 612, 792},
  };
  for (const auto& c : cases) {
    auto pdf = run(page.pdf(c.params));
    ASSERT_TRUE(pdf) << c.label << ": " << pdf.error().text();
    EXPECT_TRUE(std::string(pdf->begin(), pdf->end()).starts_with("%PDF-")) << c.label;
    auto boxes = media_boxes(page, *pdf);
    ASSERT_EQ(boxes.size(), c.pages) << c.label;
    // Firefox rounds the paper to its own units: within a point.
    EXPECT_NEAR(boxes[0].first, c.width_pt, 1.0) << c.label;
    EXPECT_NEAR(boxes[0].second, c.height_pt, 1.0) << c.label;
  }
  PdfParams unknown;
  unknown.format = "A9";
  auto refused = run(page.pdf(unknown));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), CoreError::invalid_argument("format", "unknown paper format: A9").text());
}

TEST_F(FirefoxCapture, AccessibilityTreeOfAFixture) {
  auto& page = open("/ax");
  auto nodes = run(page.accessibility_tree(-1));
  ASSERT_TRUE(nodes) << nodes.error().text();
  ASSERT_FALSE(nodes->empty());
  EXPECT_EQ((*nodes)[0].role, "RootWebArea");
  EXPECT_EQ((*nodes)[0].parent_id, std::nullopt);
  auto find = [&](std::string_view role, std::string_view name) -> const AxNode* {
    for (const auto& n : *nodes)
      if (n.role == role && n.name == name) return &n;
    return nullptr;
  };
  auto properties = [](const AxNode* node) {
    nlohmann::json out = nlohmann::json::object();
    if (node)
      for (const auto& p : node->properties) out[p.name] = p.value.value_or(nullptr);
    return out;
  };
  ASSERT_NE(find("heading", "Title"), nullptr);
  EXPECT_EQ(properties(find("heading", "Sub")), (nlohmann::json{{"level", 3}}));
  EXPECT_EQ(properties(find("checkbox", "Agree")), (nlohmann::json{{"checked", "true"}}));
  EXPECT_EQ(properties(find("link", "Next page")), (nlohmann::json{{"url", server_.url("/next")}}));
  // The presentational wrapper (and the body) yield no node: the button hangs
  // off the document.
  const AxNode* go = find("button", "Go");
  ASSERT_NE(go, nullptr);
  EXPECT_EQ(go->parent_id, (*nodes)[0].node_id);
  const auto wrapper = firefox_value(page, "document.getElementById('go').parentElement.getAttribute('data-zqref')");
  for (const auto& n : *nodes) EXPECT_NE(n.node_id, wrapper);
  // Node ids are the elements' marks; every parent is a node of the list.
  EXPECT_EQ(firefox_value(page, "document.getElementById('go').getAttribute('data-zqref')"), go->node_id);
  EXPECT_EQ(go->backend_node_id, std::stoll(go->node_id));
  for (const auto& n : *nodes) {
    if (!n.parent_id) continue;
    bool found = false;
    for (const auto& m : *nodes) found = found || m.node_id == *n.parent_id;
    EXPECT_TRUE(found) << "parent " << *n.parent_id << " of " << n.node_id;
  }

  // A depth of 0 is the web area alone.
  auto top = run(page.accessibility_tree(0));
  ASSERT_TRUE(top) << top.error().text();
  ASSERT_EQ(top->size(), 1u);
  EXPECT_EQ((*top)[0].role, "RootWebArea");
}

}  // namespace KESTRUNE_TEST_FILE
