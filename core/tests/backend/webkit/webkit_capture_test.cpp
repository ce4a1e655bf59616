// Screenshots and screencast frames of WebKit pages, against the scripted
// peer. The peer's "Page.snapshotRect" answers with an image whose bytes are
// the JSON of the rectangle it was asked for.
#include <gtest/gtest.h>

#include "backend/dispatch/dispatch.hpp"
#include "backend/webkit/webkit_peer_harness.hpp"
#include "util/text.hpp"
#include "support/test_file_scope.hpp"

namespace KESTRUNE_TEST_FILE {

using namespace kestrune;
using nlohmann::json;
using test_support::run;
using webkit_test::any;
using webkit_test::PeerBrowser;

json rect_of(const Bytes& image) { return json::parse(std::string(image.begin(), image.end())); }

std::vector<std::string> expressions(const webkit_test::Peer& peer, std::size_t from) {
  std::vector<std::string> out;
  const auto all = peer.sent("Runtime.evaluate");
  for (std::size_t i = from; i < all.size(); ++i) out.push_back(all[i]["expression"].get<std::string>().substr(0, 24));
  return out;
}

TEST(WebKitCapture, PageScreenshotRegionsAndPreparation) {
  PeerBrowser b;
  auto page = any(b.new_page());
  // A document taller and wider than the 800 by 600 viewport.
  b.peer.script("document.documentElement.scrollWidth = 1000; document.documentElement.scrollHeight = 3000;");
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string name;
    ScreenshotParams params;
    json rect;
    std::vector<std::string> evaluated;  // the start of each expression, in order
  };
  const std::string style = "(() => { const style = d";
  const std::string unstyle = "document.getElementById(";
  const std::string viewport = "JSON.stringify({w:window";
  const Case cases[] = {
      {"viewport",
       {},
       {{"x", 0.0}, {"y", 0.0}, {"width", 800.0}, {"height", 600.0}, {"coordinateSystem", "Viewport"}, {"omitDeviceScaleFactor", true}},
       {style, viewport, unstyle}},
      {"full page over clip",
       {.clip = ClipRect{1, 2, 3, 4}, .full_page = true, .caret = ScreenshotCaret::Initial},
       {{"x", 0.0}, {"y", 0.0}, {"width", 1000.0}, {"height", 3000.0}, {"coordinateSystem", "Page"}, {"omitDeviceScaleFactor", true}},
       {"JSON.stringify({w: Math."}},
      {"clip in device pixels",
       {.clip = ClipRect{inf, 2, 3, 4}, .scale = ScreenshotScale::Device, .caret = ScreenshotCaret::Initial},
       {{"x", nullptr}, {"y", 2.0}, {"width", 3.0}, {"height", 4.0}, {"coordinateSystem", "Viewport"}, {"omitDeviceScaleFactor", false}},
       {}},
  };
  for (const auto& c : cases) {
    const std::size_t before = b.peer.sent("Runtime.evaluate").size();
    auto image = run(page.screenshot(c.params));
    ASSERT_TRUE(image) << c.name << ": " << image.error().text();
    EXPECT_EQ(rect_of(*image), c.rect) << c.name;
    EXPECT_EQ(expressions(b.peer, before), c.evaluated) << c.name;
  }
  ASSERT_TRUE(kestrune::json::write(b.peer.sent("Runtime.evaluate")[0]["expression"]).find("caret-color") != std::string::npos);

  // Spoilt replies: no data URL gives no bytes; a data URL that is not base64 fails.
  b.peer.damage("Page.snapshotRect", "\"x\":7", {"dataURL"}, "drop");
  b.peer.damage("Page.snapshotRect", "\"x\":8", {"dataURL"}, "garble");
  auto empty = run(page.screenshot({.clip = ClipRect{7, 0, 1, 1}}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto bad = run(page.screenshot({.clip = ClipRect{8, 0, 1, 1}}));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("backend error: screenshot base64: ")) << bad.error().text();

  // A failed capture still takes the style out of the page.
  b.peer.fail("Page.snapshotRect");
  const std::size_t before = b.peer.sent("Runtime.evaluate").size();
  auto failed = run(page.screenshot({}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "backend error: webkit: protocol error: Page.snapshotRect failed");
  EXPECT_EQ(expressions(b.peer, before), (std::vector<std::string>{style, viewport, unstyle}));
}

TEST(WebKitCapture, ElementScreenshotAndPdfRefusal) {
  PeerBrowser b;
  auto wk = b.new_page();
  auto found = run(wk.query_selector("#x"));
  ASSERT_TRUE(found);
  AnyElement el(AnyElement::WebKit{*found});
  b.peer.script("document.getElementById('x').rect = {x: 1, y: 2.5, width: 3, height: 0};");
  auto image = run(el.screenshot(ImageFormat::Jpeg));
  ASSERT_TRUE(image) << image.error().text();
  EXPECT_EQ(rect_of(*image), (json{{"x", 1}, {"y", 2.5}, {"width", 3}, {"height", 0.0}, {"coordinateSystem", "Viewport"}}));
  EXPECT_EQ(b.peer.sent("Runtime.callFunctionOn").back()["functionDeclaration"],
            "function(){this.scrollIntoView({block:'center'});const r=this.getBoundingClientRect();"
            "return {x:r.x,y:r.y,width:r.width,height:r.height};}");
  // A browser that answers the box with nothing.
  b.peer.damage("Runtime.callFunctionOn", "getBoundingClientRect", {"result", "value"}, "null");
  auto nothing = run(el.screenshot(ImageFormat::Png));
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().text(), "backend error: webkit: element rect null");

  const std::size_t sent = b.peer.log().size();
  auto pdf = run(any(wk).pdf({}));
  ASSERT_FALSE(pdf);
  EXPECT_EQ(pdf.error().kind(), ErrorKind::Unsupported);
  EXPECT_EQ(b.peer.log().size(), sent);
}

// Frames come from the page proxy: they are decoded, a frame that is not
// base64 is skipped, they keep coming after the page moved to another
// process's target, and they end at the stream's stop signal.
TEST(WebKitCapture, ScreencastFramesAcrossACommit) {
  PeerBrowser b;
  auto wk = b.new_page();
  auto page = any(wk);
  auto stream = run(page.start_screencast(70, 640, 480));
  ASSERT_TRUE(stream) << stream.error().text();
  EXPECT_EQ(b.peer.commands("Screencast.startScreencast").at(0)["command"]["params"],
            (json{{"width", 640}, {"height", 480}, {"toolbarHeight", 0}, {"quality", 70}}));
  auto next = [&]() -> std::pair<std::string, double> {
    auto frame = run(rt::with_timeout(std::chrono::seconds(10), stream->frames.recv()));
    if (!frame || !*frame) throw std::runtime_error("no frame");
    return {std::string((*frame)->data.begin(), (*frame)->data.end()), (*frame)->timestamp};
  };
  b.peer.emit("proxy", "Screencast.screencastFrame", {{"data", text::base64_encode("one")}, {"timestamp", 5}});
  b.peer.emit("proxy", "Screencast.screencastFrame", {{"data", "@@not base64"}, {"timestamp", 6}});
  b.peer.emit("proxy", "Screencast.screencastFrame", {{"data", text::base64_encode("two")}});
  EXPECT_EQ(next(), (std::pair<std::string, double>{"one", 5}));
  EXPECT_EQ(next(), (std::pair<std::string, double>{"two", 0}));
  ASSERT_TRUE(run(page.goto_url("http://crossprocess.peer.test/", std::nullopt, WaitUntil::Load, 10000)));
  b.peer.emit("proxy", "Screencast.screencastFrame", {{"data", text::base64_encode("three")}, {"timestamp", 7.5}});
  EXPECT_EQ(next(), (std::pair<std::string, double>{"three", 7.5}));
  ASSERT_TRUE(run(page.stop_screencast()));
  EXPECT_EQ(b.peer.commands("Screencast.stopScreencast").size(), 1u);
  // The stream's stop signal ends it: its channel closes.
  stream->stop.send(std::monostate{});
  auto end = run(rt::with_timeout(std::chrono::seconds(10), stream->frames.recv()));
  ASSERT_TRUE(end) << "the stream did not end at its stop signal";
  EXPECT_FALSE(*end);
}

}  // namespace KESTRUNE_TEST_FILE
