// Page and element captures and element operations of the backend-neutral
// layer: paper geometry and accessibility-node conversion on their own, then
// screenshots, PDF, the accessibility tree and element operations in Debian
// Chromium.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <sstream>
#include <thread>

#include "backend/dispatch/dispatch.hpp"
#include "browser/browser.hpp"
#include "browser/browser_type.hpp"
#include "values/capture.hpp"
#include "engine/engine_source.hpp"
#include "browser/state.hpp"
#include "support/chromium.hpp"
#include "support/images.hpp"
#include "support/loopback_server.hpp"
#include "support/run_task.hpp"
#include "support/scratch_dir.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "support/test_file_scope.hpp"

namespace KESTRUNE_TEST_FILE {

using namespace kestrune;
using test_support::HttpResponse;
using test_support::is_rgb;
using test_support::jpeg_size;
using test_support::kAxPage;
using test_support::kCapturePage;
using test_support::png_size;
using Size = test_support::ImageSize;
using test_support::LoopbackServer;
using test_support::run;
using Clock = std::chrono::steady_clock;

namespace {

CssLength len(CssLength::Unit unit, double value) { return CssLength{unit, value}; }

// Checks the condition every 20 ms and once more after the deadline, so a change during the last
// sleep still counts. Even with a limit of zero the condition is evaluated once.
bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

// A page whose positions the typing test relies on. The corner box is 20 by 10 at (-10, -5), which
// puts its centre at exactly (0, 0), and its click handler moves the focus to input b. The input
// in the frame sits at (40, 30) inside a frame at (200, 100), so its page coordinates differ from
// its frame coordinates. The far element at 3000 px makes the page scroll.
constexpr std::string_view kTypingPage = R"HTML(<!doctype html><html><body style="margin:0">
<input id="a" style="position:absolute; left: 20px; top: 20px; width: 120px">
<input id="b" style="position:absolute; left: 20px; top: 60px; width: 120px">
<div id="corner" style="position:fixed; left:-10px; top:-5px; width:20px; height:10px"
     onclick="window.log.push('corner ' + event.isTrusted); document.getElementById('b').focus()"></div>
<iframe id="frame" style="position:absolute; left: 200px; top: 100px; width: 300px; height: 200px; border: 0"
        srcdoc="<body style='margin:0'><input id=inner style='position:absolute; left: 40px; top: 30px'></body>"></iframe>
<div id="far" style="position:absolute; top: 3000px">far</div>
<script>
  window.log = [];
  document.getElementById('a').addEventListener('mousedown', (e) => window.log.push('a down ' + e.isTrusted));
</script></body></html>)HTML";

// Gives each test its own browser and a server with the three fixture pages. The value-returning
// helpers throw on failure, because gtest's ASSERT macros work only in functions that return void;
// gtest reports the exception as a failure of the test.
class CaptureChromium : public ::testing::Test {
 protected:
  void SetUp() override {
    KESTRUNE_REQUIRE_CHROMIUM();
    server_.route("/capture", HttpResponse::text(std::string(kCapturePage)));
    server_.route("/ax", HttpResponse::text(std::string(kAxPage)));
    server_.route("/typing", HttpResponse::text(std::string(kTypingPage)));
    LaunchOptions options{.executable_path = test_support::chromium_executable(),
                          .args = test_support::chromium_test_flags()};
    auto launched = run(BrowserType{BrowserKind::Chromium, TransportPipe}.launch(std::move(options)));
    ASSERT_TRUE(launched) << launched.error().text();
    browser_.emplace(std::move(*launched));
  }
  void TearDown() override {
    // gtest calls TearDown even after a fatal failure in SetUp, when there may be no browser to
    // close.
    if (browser_) run(browser_->close());
    browser_.reset();
  }

  // Goes through the browser's state to the backend-neutral AnyBrowser registered as "default",
  // because the tests exercise that layer and not the public Browser. at() throws if there is no
  // such entry.
  AnyPage new_page(std::string_view path, std::optional<ViewportSpec> viewport = std::nullopt) {
    auto state = run(browser_->state()->read());
    AnyBrowser browser = state->browsers.at("default").browser;
    auto page = run(browser.new_page(server_.url(path), std::nullopt, std::move(viewport)));
    if (!page) throw std::runtime_error("new_page: " + page.error().text());
    return std::move(*page);
  }
  static Json eval(const AnyPage& page, std::string expression) {
    auto v = run(page.evaluate(std::move(expression)));
    if (!v) throw std::runtime_error("evaluate: " + v.error().text());
    return std::move(*v);
  }
  static AnyElement element(const AnyPage& page, std::string expression) {
    auto e = run(page.evaluate_to_element(std::move(expression), std::nullopt));
    if (!e) throw std::runtime_error("evaluate_to_element: " + e.error().text());
    return std::move(*e);
  }
  static Bytes shot(const AnyPage& page, ScreenshotParams params) {
    auto bytes = run(page.screenshot(std::move(params)));
    if (!bytes) throw std::runtime_error("screenshot: " + bytes.error().text());
    return std::move(*bytes);
  }
  // Tells whether the style element that a screenshot adds for its duration has been removed
  // again. The comparison is with the JSON value true, so any other result counts as not gone.
  static bool injected_gone(const AnyPage& page) {
    return eval(page,
                "document.getElementById('__zq_screenshot_style__') === null") == Json(true);
  }

  test_support::ScratchDir scratch_;
  LoopbackServer server_;
  // Declared after server_, so it is destroyed first and the browser never outlives the server its
  // pages came from.
  std::optional<Browser> browser_;
};

}  // namespace

// ---- Pure conversions ------------------------------------------------------------------

TEST(CaptureGeometry, PaperSizeFormatsUnitsAndMargins) {
  using U = CssLength::Unit;
  struct Case {
    const char* label;
    PdfParams params;
    // The expected paper sizes and margins are all in inches.
    double width, height, top, right, bottom, left;
  };
  PdfParams a4_upper;
  a4_upper.format = "A4";
  PdfParams a4_lower;
  a4_lower.format = "a4";
  // When a format and a width are both given the format decides: the result is Ledger's 17 by 11,
  // and the 5 inches are ignored.
  PdfParams format_wins;
  format_wins.format = "Ledger";
  format_wins.width = len(U::In, 5);
  PdfParams pixels;
  // Lengths go through CSS pixels at 96 to the inch, so 960 px is 10 in. A millimetre counts as
  // 3.78 px, which makes 100 mm equal to 378 / 96 = 3.9375 in.
  pixels.width = len(U::Px, 960);
  pixels.height = len(U::Mm, 100);
  PdfParams margins;
  // 1 cm is 37.8 px, and 37.8 / 96 = 0.39375 in; 48 px is 0.5 in. The side left unset becomes 0.
  margins.margin = PdfMargins{.top = len(U::Cm, 1), .right = len(U::In, 0.5), .bottom = std::nullopt,
                              .left = len(U::Px, 48)};
  const Case cases[] = {
      {"defaults", PdfParams{}, 8.5, 11, 0, 0, 0, 0},
      {"A4", a4_upper, 8.27, 11.7, 0, 0, 0, 0},
      {"a4", a4_lower, 8.27, 11.7, 0, 0, 0, 0},
      {"format over width", format_wins, 17, 11, 0, 0, 0, 0},
      {"px and mm", pixels, 10, 100 * 3.78 / 96, 0, 0, 0, 0},
      {"margins", margins, 8.5, 11, 0.39375, 0.5, 0, 0.5},
  };
  for (const auto& c : cases) {
    auto g = pdf_paper_geometry(c.params);
    ASSERT_TRUE(g) << c.label << ": " << g.error().text();
    EXPECT_DOUBLE_EQ(g->width, c.width) << c.label;
    EXPECT_DOUBLE_EQ(g->height, c.height) << c.label;
    EXPECT_DOUBLE_EQ(g->margin_top, c.top) << c.label;
    EXPECT_DOUBLE_EQ(g->margin_right, c.right) << c.label;
    EXPECT_DOUBLE_EQ(g->margin_bottom, c.bottom) << c.label;
    EXPECT_DOUBLE_EQ(g->margin_left, c.left) << c.label;
  }

  // An unknown format is refused instead of falling back to the default paper. The error keeps the
  // option's name and the reason apart, so both are checked.
  PdfParams unknown;
  unknown.format = "A9";
  auto refused = pdf_paper_geometry(unknown);
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().is<CoreError::InvalidArgument>());
  EXPECT_EQ(refused.error().get_if<CoreError::InvalidArgument>()->name, "format");
  EXPECT_EQ(refused.error().get_if<CoreError::InvalidArgument>()->reason, "unknown paper format: A9");

  // The eleven formats, by name in any letter case.
  EXPECT_EQ(paper_format_size("TABLOID"), std::make_pair(11.0, 17.0));
  // Ledger is Tabloid turned on its side: 17 by 11 against 11 by 17.
  EXPECT_EQ(paper_format_size("ledger"), std::make_pair(17.0, 11.0));
  EXPECT_EQ(paper_format_size("Legal"), std::make_pair(8.5, 14.0));
  EXPECT_EQ(paper_format_size("a0"), std::make_pair(33.1, 46.8));
  EXPECT_EQ(paper_format_size("a6"), std::make_pair(4.13, 5.83));
  // Letter case is ignored but spaces are not trimmed, so a trailing space makes the name unknown.
  EXPECT_EQ(paper_format_size("a4 "), std::nullopt);
  EXPECT_EQ(paper_format_size(""), std::nullopt);
}

// Unlike paper formats, these words must match in exact lower case, and an unknown word is not an
// error. The image format then falls back to Png, while scale, animations and caret become Unset.
TEST(CaptureGeometry, OptionWords) {
  EXPECT_EQ(image_format_from_word("jpg"), ImageFormat::Jpeg);
  EXPECT_EQ(image_format_from_word("jpeg"), ImageFormat::Jpeg);
  EXPECT_EQ(image_format_from_word("webp"), ImageFormat::Webp);
  // Upper case is not recognised, so this gives the fallback and not Jpeg.
  EXPECT_EQ(image_format_from_word("JPEG"), ImageFormat::Png);
  EXPECT_EQ(image_format_from_word(std::nullopt), ImageFormat::Png);
  EXPECT_EQ(screenshot_scale_from_word("css"), ScreenshotScale::Css);
  EXPECT_EQ(screenshot_scale_from_word("device"), ScreenshotScale::Device);
  EXPECT_EQ(screenshot_scale_from_word("Css"), ScreenshotScale::Unset);
  EXPECT_EQ(screenshot_animations_from_word("disabled"), ScreenshotAnimations::Disabled);
  EXPECT_EQ(screenshot_animations_from_word("allow"), ScreenshotAnimations::Allow);
  EXPECT_EQ(screenshot_animations_from_word("none"), ScreenshotAnimations::Unset);
  EXPECT_EQ(screenshot_caret_from_word("hide"), ScreenshotCaret::Hide);
  EXPECT_EQ(screenshot_caret_from_word("initial"), ScreenshotCaret::Initial);
  EXPECT_EQ(screenshot_caret_from_word(std::nullopt), ScreenshotCaret::Unset);
  EXPECT_EQ(cdp_image_format_name(ImageFormat::Jpeg), "jpeg");
  EXPECT_EQ(image_mime_type(ImageFormat::Webp), "image/webp");
}

// Both converters are fed well-formed and malformed entries. A field of the wrong type becomes
// empty or absent, and an entry is never dropped, so the result has as many nodes as the input.
TEST(CaptureGeometry, AxNodesFromCdpReplyAndPageTree) {
  auto cdp = ax_nodes_from_cdp(Json::parse(R"([
    {"nodeId": "1", "ignored": false, "role": {"type": "role", "value": "RootWebArea"},
     "name": {"type": "computedString", "value": "Doc"}, "backendDOMNodeId": 7,
     "properties": [{"name": "focusable", "value": {"type": "booleanOrUndefined", "value": true}}, {"name": 3}]},
    {"nodeId": "2", "parentId": "1", "ignored": true, "role": {"value": 5}, "backendDOMNodeId": 1.5,
     "description": {"value": "not the value"}, "value": {"type": "string", "value": "d"}},
    {},
    {"nodeId": "4", "role": {"type": "role", "value": "image"}}
  ])"));
  // The empty object in third place still yields a node.
  ASSERT_EQ(cdp.size(), 4u);
  EXPECT_EQ(cdp[3].role, "img");  // Chromium's name for the ARIA role img
  EXPECT_EQ(cdp[0].node_id, "1");
  EXPECT_EQ(cdp[0].parent_id, std::nullopt);
  EXPECT_EQ(cdp[0].backend_node_id, 7);
  EXPECT_EQ(cdp[0].role, "RootWebArea");
  EXPECT_EQ(cdp[0].name, "Doc");
  ASSERT_EQ(cdp[0].properties.size(), 2u);
  EXPECT_EQ(cdp[0].properties[0].name, "focusable");
  EXPECT_EQ(cdp[0].properties[0].value, Json(true));
  // The property whose name is the number 3 is kept, with an empty name and no value.
  EXPECT_EQ(cdp[0].properties[1].name, "");
  EXPECT_EQ(cdp[0].properties[1].value, std::nullopt);
  EXPECT_EQ(cdp[1].parent_id, "1");
  EXPECT_TRUE(cdp[1].ignored);
  // A role value that is a number and not text counts as no role.
  EXPECT_EQ(cdp[1].role, std::nullopt);
  // 1.5 is not an integer, so there is no backend id; it is not rounded.
  EXPECT_EQ(cdp[1].backend_node_id, std::nullopt);
  // The text comes from the value field, although the description has a value of its own.
  EXPECT_EQ(cdp[1].value, "d");
  EXPECT_EQ(cdp[2].node_id, "");

  // The page-side tree has a flatter shape: plain fields instead of typed value objects, and empty
  // text, false or 0 where an attribute does not apply.
  auto page = ax_nodes_from_page_tree(Json::parse(R"([
    {"nodeId": "0", "parentId": null, "backendId": 0, "role": "document", "name": "", "ignored": false,
     "description": "", "checked": "", "disabled": false, "readonly": false, "level": 0, "expanded": "",
     "required": false, "url": ""},
    {"nodeId": "4", "parentId": "0", "backendId": 4, "role": "checkbox", "name": "Agree", "checked": "true",
     "disabled": true, "readonly": true, "level": 2, "expanded": "false", "required": true, "url": "http://x/",
     "selected": true, "value": "v", "description": "d"},
    "not an object"
  ])"));
  // Even the entry that is not an object gives a node, with an empty id and no role.
  ASSERT_EQ(page.size(), 3u);
  EXPECT_EQ(page[0].node_id, "0");
  EXPECT_EQ(page[0].parent_id, std::nullopt);
  // A backend id of 0 is a real value here and must not be confused with an absent one.
  EXPECT_EQ(page[0].backend_node_id, 0);
  EXPECT_EQ(page[0].role, "document");
  EXPECT_EQ(page[0].value, std::nullopt);  // no text value; the description is none
  // Fields at their defaults, such as false, level 0 and empty text, produce no properties.
  EXPECT_TRUE(page[0].properties.empty());
  std::vector<std::string> names;
  for (const auto& p : page[1].properties) names.push_back(p.name);
  // The converter fixes this order whatever the order in the input, where checked comes first. The
  // indexes used below depend on it.
  EXPECT_EQ(names, (std::vector<std::string>{"disabled", "level", "readonly", "required", "checked", "expanded",
                                             "selected", "url"}));
  EXPECT_EQ(page[1].properties[1].value, Json(2));
  // checked stays text, since ARIA also allows "mixed", while expanded is turned from the text
  // "false" into a boolean.
  EXPECT_EQ(page[1].properties[4].value, Json("true"));
  EXPECT_EQ(page[1].properties[5].value, Json(false));
  EXPECT_EQ(page[1].value, "v");
  EXPECT_EQ(page[1].parent_id, "0");
  EXPECT_EQ(page[2].node_id, "");
  EXPECT_EQ(page[2].role, std::nullopt);
}

// ---- Chromium ----------------------------------------------------------------------------

TEST_F(CaptureChromium, PageScreenshotSizesFormatsAndStyle) {
  // No scale factor is given and the expected sizes below equal the CSS sizes, so one CSS pixel is
  // one image pixel in this test.
  ViewportSpec viewport{.width = 400, .height = 300};
  auto page = new_page("/capture", viewport);

  EXPECT_EQ(png_size(shot(page, {})), (Size{400, 300}));
  ScreenshotParams full;
  full.full_page = true;
  // The full-page image keeps the viewport's width and takes the document's height, 1000, in place
  // of 300.
  EXPECT_EQ(png_size(shot(page, full)), (Size{400, 1000}));
  ScreenshotParams clip;
  clip.clip = ClipRect{30, 40, 100, 50};
  auto clipped = shot(page, clip);
  EXPECT_EQ(png_size(clipped), (Size{100, 50}));
  // Pixel positions count from the corner of the clip, so (5, 5) in this image is (35, 45) on the
  // page.
  EXPECT_TRUE(is_rgb(test_support::png_pixel(page, clipped, 5, 5), 255, 0, 0));
  ScreenshotParams jpeg;
  jpeg.format = ImageFormat::Jpeg;
  jpeg.quality = 80;
  EXPECT_EQ(jpeg_size(shot(page, jpeg)), (Size{400, 300}));

  // The caller's style is in the image and goes afterwards (masks are painted by the page layer).
  ScreenshotParams styled;
  styled.style = "#dot { background: #00FF00 !important; }";
  styled.animations = ScreenshotAnimations::Disabled;
  auto with_style = shot(page, styled);
  // The style has to reach #dot and nothing else. Its pixel at (70, 65) turns green, while (35,
  // 45), the spot that was red in the clipped image, stays red.
  EXPECT_TRUE(is_rgb(test_support::png_pixel(page, with_style, 70, 65), 0, 255, 0));
  EXPECT_TRUE(is_rgb(test_support::png_pixel(page, with_style, 35, 45), 255, 0, 0));
  EXPECT_TRUE(injected_gone(page));

  // A capture the browser refuses (a clip with a non-finite place) still
  // removes what was injected, and says why it failed.
  ScreenshotParams refused = styled;
  // The copy keeps the style, so there is something injected to clean up when the capture fails.
  // JSON has no way to write NaN, so the browser never receives a usable x.
  refused.clip = ClipRect{std::nan(""), 0, 10, 10};
  auto failed = run(page.screenshot(refused));
  ASSERT_FALSE(failed);
  // The failure has to arrive as a protocol error, not as a rejected argument.
  EXPECT_TRUE(failed.error().is<CoreError::Protocol>()) << failed.error().text();
  EXPECT_TRUE(injected_gone(page));

  // A caller that stops waiting at any point still gets the page restored.
  for (int ms : {0, 1, 3, 10, 30}) {
    // The growing limits cut the capture off at different stages. Whether it finished in time does
    // not matter, so the result is ignored.
    auto bounded = run(rt::with_timeout(std::chrono::milliseconds(ms), page.screenshot(styled)));
    (void)bounded;
    // The cleanup may still be running when the timeout returns, hence the polling instead of a
    // single check.
    EXPECT_TRUE(wait_for([&] { return injected_gone(page); })) << "stopped after " << ms << " ms";
  }
}

TEST_F(CaptureChromium, ScreenshotsAtDeviceScaleTwo) {
  // With a factor of 2 each CSS pixel becomes 2 by 2 image pixels, so the 400 by 300 viewport
  // gives an image of 800 by 600.
  ViewportSpec viewport{.width = 400, .height = 300, .device_scale_factor = 2};
  auto page = new_page("/capture", viewport);
  EXPECT_EQ(png_size(shot(page, {})), (Size{800, 600}));
  ScreenshotParams full;
  full.full_page = true;
  EXPECT_EQ(png_size(shot(page, full)), (Size{800, 2000}));
  full.scale = ScreenshotScale::Css;
  // Css scale brings the full page back to one image pixel per CSS pixel: 400 by 1000 instead of
  // 800 by 2000.
  EXPECT_EQ(png_size(shot(page, full)), (Size{400, 1000}));
  ScreenshotParams clip;
  clip.clip = ClipRect{30, 40, 100, 50};
  // The clip is given in CSS pixels, so 100 by 50 comes out as 200 by 100 at device scale.
  EXPECT_EQ(png_size(shot(page, clip)), (Size{200, 100}));
  clip.scale = ScreenshotScale::Css;
  EXPECT_EQ(png_size(shot(page, clip)), (Size{100, 50}));
  // The viewport capture ignores the scale option.
  ScreenshotParams css_viewport;
  css_viewport.scale = ScreenshotScale::Css;
  EXPECT_EQ(png_size(shot(page, css_viewport)), (Size{800, 600}));
}

TEST_F(CaptureChromium, ElementScreenshotAndPdf) {
  ViewportSpec viewport{.width = 400, .height = 300};
  auto page = new_page("/capture", viewport);
  auto box = element(page, "document.getElementById('box')");
  auto png = run(box.screenshot(ImageFormat::Png));
  ASSERT_TRUE(png) << png.error().text();
  // The image is cut to the element's own box, and the pixel positions below count from the
  // element's corner.
  EXPECT_EQ(png_size(*png), (Size{100, 50}));
  EXPECT_TRUE(is_rgb(test_support::png_pixel(page, *png, 2, 2), 255, 0, 0));
  EXPECT_TRUE(is_rgb(test_support::png_pixel(page, *png, 40, 25), 0, 0, 255));
  auto jpeg = run(box.screenshot(ImageFormat::Jpeg));
  ASSERT_TRUE(jpeg) << jpeg.error().text();
  EXPECT_EQ(jpeg_size(*jpeg), (Size{100, 50}));

  // The paper size in points (72 per inch) is the page's MediaBox.
  struct Case {
    const char* label;
    PdfParams params;
    // Points are inches times 72: A4 is 8.27 * 72 = 595.44 by 11.7 * 72 = 842.4.
    double width_pt, height_pt;
  };
  PdfParams a4;
  a4.format = "a4";
  PdfParams sized;
  // 480 px is 5 in or 360 pt, and 4 in is 288 pt. The margin is there to show that it leaves the
  // paper size alone.
  sized.width = CssLength{CssLength::Unit::Px, 480};
  sized.height = CssLength{CssLength::Unit::In, 4};
  sized.margin = PdfMargins{.top = CssLength{CssLength::Unit::Cm, 1}};
  const Case cases[] = {
      {"letter", PdfParams{}, 612, 792},
      {"a4", a4, 595.44, 842.4},
      {"sized", sized, 360, 288},
  };
  for (const auto& c : cases) {
    auto pdf = run(page.pdf(c.params));
    ASSERT_TRUE(pdf) << c.label << ": " << pdf.error().text();
    std::string text(pdf->begin(), pdf->end());
    EXPECT_TRUE(text.starts_with("%PDF-")) << c.label;
    // Chromium rounds the paper to its own units: within a point.
    auto at = text.find("/MediaBox [");
    ASSERT_NE(at, std::string::npos) << c.label;
    // Skips the 11 characters of the search text to reach the first number; the next 64 characters
    // leave ample room for four numbers.
    std::istringstream box(text.substr(at + 11, 64));
    // The start values differ from what is expected below, so a box that cannot be read fails the
    // checks instead of passing unnoticed.
    double x0 = -1, y0 = -1, x1 = 0, y1 = 0;
    box >> x0 >> y0 >> x1 >> y1;
    EXPECT_EQ(x0, 0) << c.label;
    EXPECT_EQ(y0, 0) << c.label;
    EXPECT_NEAR(x1, c.width_pt, 1.0) << c.label;
    EXPECT_NEAR(y1, c.height_pt, 1.0) << c.label;
  }
  PdfParams unknown;
  unknown.format = "A9";
  // The refusal from the geometry conversion must reach the caller of pdf() unchanged.
  auto refused = run(page.pdf(unknown));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), CoreError::invalid_argument("format", "unknown paper format: A9").text());
}

TEST_F(CaptureChromium, AccessibilityTreeOfAFixturePage) {
  auto page = new_page("/ax");
  // A depth of -1 reaches below the root to the nested nodes; the end of this test shows that 0
  // returns the root alone.
  auto nodes = run(page.accessibility_tree(-1));
  ASSERT_TRUE(nodes) << nodes.error().text();
  // Returns the first match or null. The pointer leads into the list, which must stay alive and
  // unchanged while it is used. A node without a role or name never matches, because an empty
  // optional does not equal any text.
  auto find = [&](const std::vector<AxNode>& list, std::string_view role, std::string_view name) -> const AxNode* {
    for (const auto& n : list)
      if (n.role == role && n.name == name) return &n;
    return nullptr;
  };
  ASSERT_FALSE(nodes->empty());
  EXPECT_EQ((*nodes)[0].role, "RootWebArea");
  EXPECT_EQ((*nodes)[0].parent_id, std::nullopt);
  EXPECT_NE(find(*nodes, "heading", "Title"), nullptr);
  EXPECT_NE(find(*nodes, "button", "Go"), nullptr);
  EXPECT_NE(find(*nodes, "link", "Next page"), nullptr);
  const AxNode* box = find(*nodes, "checkbox", "Agree");
  ASSERT_NE(box, nullptr);
  ASSERT_TRUE(box->backend_node_id);
  bool checked = false;
  // The state is looked up by name, since the order of properties in the browser's reply is not
  // fixed. Its value is the text "true", not a boolean.
  for (const auto& p : box->properties)
    if (p.name == "checked") checked = p.value == Json("true");
  EXPECT_TRUE(checked);
  // Every parent is a node of the list.
  for (const auto& n : *nodes) {
    if (!n.parent_id) continue;
    bool found = false;
    for (const auto& m : *nodes) found = found || m.node_id == *n.parent_id;
    EXPECT_TRUE(found) << "parent " << *n.parent_id << " of " << n.node_id;
  }

  // The page-side tree of the same document, as the other backends read it.
  ASSERT_TRUE(run(page.ensure_engine()));
  // The call below needs window.__zq.accessibilityTree, so the engine and then this script have to
  // be in the page first.
  eval(page, std::string(accessibility_script()));
  // Stringified in the page, so the tree comes back as a single string and is parsed here.
  auto json_text = eval(page, "JSON.stringify(window.__zq.accessibilityTree(-1))");
  auto side = ax_nodes_from_page_tree(Json::parse(json_text.get<std::string>()));
  ASSERT_FALSE(side.empty());
  EXPECT_EQ(side[0].role, "RootWebArea");
  EXPECT_EQ(side[0].parent_id, std::nullopt);
  const AxNode* go = find(side, "button", "Go");
  ASSERT_NE(go, nullptr);
  // The presentational wrapper is left out: the button hangs off the body's parent chain.
  for (const auto& n : side) EXPECT_NE(n.node_id, std::string()) << "empty id";
  const AxNode* sub = find(side, "heading", "Sub");
  ASSERT_NE(sub, nullptr);
  // A heading has nothing but its level to report; the other fields are at their defaults and give
  // no properties.
  ASSERT_EQ(sub->properties.size(), 1u);
  EXPECT_EQ(sub->properties[0].name, "level");
  EXPECT_EQ(sub->properties[0].value, Json(3));
  const AxNode* agree = find(side, "checkbox", "Agree");
  ASSERT_NE(agree, nullptr);
  ASSERT_FALSE(agree->properties.empty());
  // checked comes last because only expanded, selected and url could follow it, and this box has
  // none of them.
  EXPECT_EQ(agree->properties.back().name, "checked");
  // The numbers are the elements' data-zqref marks.
  auto mark = eval(page, "document.getElementById('go').getAttribute('data-zqref')");
  EXPECT_EQ(go->node_id, mark.get<std::string>());
  // The node id and the backend id are the same number, once as text and once as an integer.
  EXPECT_EQ(go->backend_node_id, std::stoll(go->node_id));
  auto depth0 = eval(page, "JSON.stringify(window.__zq.accessibilityTree(0))");
  auto top = ax_nodes_from_page_tree(Json::parse(depth0.get<std::string>()));
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top[0].role, "RootWebArea");
}

TEST_F(CaptureChromium, ElementOperations) {
  ViewportSpec viewport{.width = 800, .height = 600};
  auto page = new_page("/typing", viewport);

  auto a = element(page, "document.getElementById('a')");
  // The function is called with the element as this, so it has to be a plain function; an arrow
  // function would not see the element.
  auto tag = run(a.call_js_fn_value("function() { return { tag: this.tagName, id: this.id }; }"));
  ASSERT_TRUE(tag) << tag.error().text();
  EXPECT_EQ(*tag, (Json{{"id", "a"}, {"tag", "INPUT"}}));
  auto nothing = run(a.call_js_fn_value("function() {}"));
  ASSERT_TRUE(nothing);
  // A function that returns nothing succeeds with an empty optional, which keeps it apart from a
  // failed call.
  EXPECT_EQ(*nothing, std::nullopt);
  auto thrown = run(a.call_js_fn_value("function() { throw new Error('boom'); }"));
  ASSERT_FALSE(thrown);
  // The message of the page's exception has to survive into the error text.
  EXPECT_NE(thrown.error().text().find("boom"), std::string::npos) << thrown.error().text();

  // Typing clicks the element for real, then inserts the text as one piece.
  ASSERT_TRUE(run(a.type_text("hello \"w\" \\ é")));
  // Quotes, a backslash and a non-ASCII letter must arrive as they are, which shows that the text
  // is not mangled by quoting on its way.
  EXPECT_EQ(eval(page, "document.getElementById('a').value"), Json("hello \"w\" \\ é"));
  // isTrusted is true only for events the browser itself produces, so a click made by script would
  // be logged as false. The single entry also shows that the element was pressed just once.
  EXPECT_EQ(eval(page, "window.log"), Json::array({"a down true"}));

  // An element whose centre is (0, 0) is clicked through its own click().
  auto corner = element(page, "document.getElementById('corner')");
  ASSERT_TRUE(run(corner.type_text("x")));
  // A scripted click is not trusted, hence "corner false". This is the second entry, after the
  // press on a.
  EXPECT_EQ(eval(page, "window.log[1]"), Json("corner false"));
  // The text goes to whatever has the focus. The corner's click handler moved it to b, so the x
  // ends up there and not in the corner element.
  EXPECT_EQ(eval(page, "document.getElementById('b').value"), Json("x"));

  // Inside a frame the press lands at the centre in page coordinates; an
  // empty text still focuses.
  auto inner = element(page, "document.getElementById('frame').contentDocument.getElementById('inner')");
  ASSERT_TRUE(run(inner.type_text("")));
  // Seen from the outer document the focused element is the frame itself; the input shows up as
  // active only in the frame's own document.
  EXPECT_EQ(eval(page, "document.activeElement.id"), Json("frame"));
  EXPECT_EQ(eval(page, "document.getElementById('frame').contentDocument.activeElement.id"), Json("inner"));
  // Types into the same element again, now with text, after the empty text above left its value
  // untouched.
  ASSERT_TRUE(run(inner.type_text("in frame")));
  EXPECT_EQ(eval(page, "document.getElementById('frame').contentDocument.getElementById('inner').value"),
            Json("in frame"));

  auto far = element(page, "document.getElementById('far')");
  // The steps before must not have scrolled the page, or the check after scroll_into_view() would
  // prove nothing.
  EXPECT_EQ(eval(page, "window.scrollY"), Json(0));
  ASSERT_TRUE(run(far.scroll_into_view()));
  // The element's top is at 3000 px and the viewport is 600 px high, so it comes into view once
  // scrollY passes 2400.
  EXPECT_GT(eval(page, "window.scrollY").get<double>(), 2000);
  auto rect_top = eval(page, "document.getElementById('far').getBoundingClientRect().top");
  // The top edge has to lie inside the viewport, from 0 up to but not including its height of 600.
  EXPECT_GE(rect_top.get<double>(), 0);
  EXPECT_LT(rect_top.get<double>(), 600);
}

}  // namespace KESTRUNE_TEST_FILE
