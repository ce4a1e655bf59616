// A WebKit page's settings: viewport, media, headers, init scripts and their
// replay on a target the page moves to.
#include <gtest/gtest.h>

#include "backend/dispatch.hpp"
#include "backend/webkit/page_state.hpp"
#include "backend/webkit/webkit_peer_harness.hpp"
#include "support/live_page.hpp"
#include "support/test_file_scope.hpp"

namespace KESTRUNE_TEST_FILE {

using namespace kestrune;
using nlohmann::json;
using test_support::run;
using webkit_test::PeerBrowser;

AnyPage any(const WebKitPage& page) { return AnyPage(AnyPage::WebKit{page}); }

std::vector<json> sent(const webkit_test::Peer& peer, std::string_view method) {
  std::vector<json> out;
  for (const auto& e : peer.commands(method)) out.push_back(e["command"]["params"]);
  return out;
}

TEST(WebKitSettings, ScaleFactorsMediaWordsAndSortedHeaders) {
  PeerBrowser b;
  auto page = any(b.new_page());
  const double factors[] = {0, -2, std::numeric_limits<double>::infinity(), 2.5};
  for (double f : factors) ASSERT_TRUE(run(page.set_viewport(ViewportSpec{.width = 300, .height = 200, .device_scale_factor = f})));
  std::vector<json> sent_factors;
  for (const auto& p : sent(b.peer, "Emulation.setDeviceMetricsOverride")) sent_factors.push_back(p["deviceScaleFactor"]);
  EXPECT_EQ(sent_factors, (std::vector<json>{1.0, 1.0, nullptr, 2.5}));

  MediaRecord none;
  ASSERT_TRUE(run(page.emulate_media(none)));
  EXPECT_TRUE(sent(b.peer, "Page.overrideUserPreference").empty());
  MediaRecord media{.media = "print",
                    .color_scheme = MediaFeature(std::optional<std::string>("dark")),
                    .reduced_motion = MediaFeature(std::optional<std::string>("reduce")),
                    .forced_colors = MediaFeature(std::optional<std::string>()),
                    .contrast = MediaFeature(std::optional<std::string>("less"))};
  ASSERT_TRUE(run(page.emulate_media(media)));
  MediaRecord words{.color_scheme = MediaFeature(std::optional<std::string>("no-preference")),
                    .contrast = MediaFeature(std::optional<std::string>("more"))};
  ASSERT_TRUE(run(page.emulate_media(words)));
  EXPECT_EQ(sent(b.peer, "Page.overrideUserPreference"),
            (std::vector<json>{{{"name", "PrefersColorScheme"}, {"value", "Dark"}},
                               {{"name", "PrefersReducedMotion"}, {"value", "Reduce"}},
                               {{"name", "PrefersContrast"}, {"value", "less"}},
                               {{"name", "PrefersColorScheme"}, {"value", "no-preference"}},
                               {{"name", "PrefersContrast"}, {"value", "More"}}}));
  EXPECT_EQ(sent(b.peer, "Page.setForcedColors"), (std::vector<json>{{{"forcedColors", nullptr}}}));
  EXPECT_EQ(sent(b.peer, "Page.setEmulatedMedia"), (std::vector<json>{{{"media", "print"}}}));

  ASSERT_TRUE(run(page.set_extra_http_headers({{"b-x", "2"}, {"A-y", "1"}, {"a-z", "3"}})));
  const auto headers = b.peer.commands("Network.setExtraHTTPHeaders");
  ASSERT_EQ(headers.size(), 1u);
  // Ascending byte order of the names, as written on the wire.
  const std::string wire = kestrune::json::write(headers[0]["command"]["params"]["headers"]);
  EXPECT_LT(wire.find("\"A-y\""), wire.find("\"a-z\""));
  EXPECT_LT(wire.find("\"a-z\""), wire.find("\"b-x\""));
}

TEST(WebKitSettings, InitScriptIdsAndTheirReplayAfterACommit) {
  PeerBrowser b;
  auto wk = b.new_page();
  auto page = any(wk);
  auto first = run(page.add_init_script("window.a = 1"));
  auto second = run(page.add_init_script("window.b = 2"));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, "0");
  EXPECT_EQ(*second, "1");
  ASSERT_TRUE(run(page.remove_init_script("0")));
  ASSERT_TRUE(run(page.remove_init_script("no-such-id")));
  auto third = run(page.add_init_script("window.c = 3"));
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, "2");
  const std::string expected = std::string(kWebKitBootstrapBase) + ";\ntry { (0, eval)(\"window.b = 2\"); } catch (e) {}" +
                               ";\ntry { (0, eval)(\"window.c = 3\"); } catch (e) {}";
  auto bootstraps = b.peer.commands("Page.setBootstrapScript");
  EXPECT_EQ(bootstraps.back()["command"]["params"]["source"], expected);
  ASSERT_TRUE(run(page.set_extra_http_headers({{"X-Kept", "1"}})));
  ASSERT_TRUE(run(page.set_viewport(ViewportSpec{.width = 640, .height = 480, .device_scale_factor = 1})));
  // The next target gets the scripts and the settings before it runs.
  ASSERT_TRUE(run(page.goto_url("http://crossprocess.peer.test/", std::nullopt, WaitUntil::Load, 10000)));
  const std::string target = wk.target_id();
  auto on_target = [&](std::string_view method) {
    std::vector<json> out;
    for (const auto& e : b.peer.commands(method)) {
      if (e.value("target", "") == target) out.push_back(e["command"]["params"]);
    }
    return out;
  };
  ASSERT_FALSE(on_target("Page.setBootstrapScript").empty());
  EXPECT_EQ(on_target("Page.setBootstrapScript").back()["source"], expected);
  EXPECT_EQ(on_target("Network.setExtraHTTPHeaders"), (std::vector<json>{{{"headers", {{"X-Kept", "1"}}}}}));
  EXPECT_EQ(on_target("Page.setScreenSizeOverride"), (std::vector<json>{{{"width", 640}, {"height", 480}}}));
}

// The bootstrap text runs in a real page: a throwing script and one that does
// not parse skip only themselves.
TEST(WebKitSettings, BootstrapTextRunsInChromium) {
  const std::vector<WebKitPageState::InitScript> scripts = {
      {"0", "throw new Error('first')"}, {"1", "this is not javascript ("}, {"2", "window.ok=1"}};
  const std::string source = webkit_bootstrap_source(scripts);
  test_support::LivePage live;
  live.eval(source);
  EXPECT_EQ(live.eval("window.ok"), 1);
  EXPECT_EQ(live.eval("(() => { const e = new MouseEvent('contextmenu', {bubbles: true, cancelable: true}); "
                      "return !document.body.dispatchEvent(e); })()"),
            true);
}

}  // namespace KESTRUNE_TEST_FILE
