// Context options, emulation, init scripts and cookies on a live Chromium page.
#include <gtest/gtest.h>

#include <limits>
#include <map>

#include "backend/cdp/cookies.hpp"
#include "backend/cdp/emulation.hpp"
#include "support/chromium.hpp"
#include "support/live_page.hpp"
#include "support/loopback_server.hpp"
#include "support/test_file_scope.hpp"

namespace KESTRUNE_TEST_FILE {

using namespace kestrune;
using test_support::LivePage;
using test_support::run;

namespace {

// The viewport meta tag ties the layout width to the device width. Without it a mobile page is
// laid out at a wider fallback width, and innerWidth would not report the emulated 390.
const char* kBlank =
    "<!doctype html><meta name=viewport content=\"width=device-width\"><title>t</title><p>page</p>";

}  // namespace

TEST(CdpEmulation, ContextOptionsReachThePage) {
  KESTRUNE_REQUIRE_CHROMIUM();
  test_support::LoopbackServer server;
  server.route("/", test_support::HttpResponse::text(kBlank));
  LivePage live;
  live.go(server.url("/"));

  ContextEmulationOptions o;
  // No screen size is given, so the screen is expected to follow the viewport: 390 x 844 for both.
  // As the width is the smaller side, the orientation must read portrait.
  o.viewport = ScreenSize{390, 844};
  o.is_mobile = true;
  o.device_scale_factor = 2;
  o.user_agent = "KestruneAgent/1.0";
  o.locale = "de-DE";
  o.timezone_id = "Asia/Tokyo";
  o.geolocation = Geolocation{48.85, 2.35, 10};
  // Without this grant the page could not read the position set above, and the getCurrentPosition
  // check below would get an error text.
  o.permissions = std::vector<std::string>{"geolocation"};
  // The page is already loaded at this point. The checks below only evaluate script in it, as a
  // navigation would fail while the network is emulated as offline.
  o.offline = true;
  o.color_scheme = std::optional<std::string>("dark");
  auto applied = run(apply_context_options(live.page(), o));
  ASSERT_TRUE(applied) << applied.error().text();

  EXPECT_EQ(live.eval("[innerWidth, innerHeight, screen.width, screen.height]"), Json::parse("[390,844,390,844]"));
  EXPECT_EQ(live.eval("screen.orientation.type"), "portrait-primary");
  EXPECT_EQ(live.eval("navigator.userAgent"), "KestruneAgent/1.0");
  EXPECT_EQ(live.eval("navigator.language"), "de-DE");
  EXPECT_EQ(live.eval("Intl.DateTimeFormat().resolvedOptions().timeZone"), "Asia/Tokyo");
  EXPECT_EQ(live.eval("navigator.permissions.query({name: 'geolocation'}).then(p => p.state)"), "granted");
  // The error callback resolves the promise with its message, so a refused position shows up as a
  // readable mismatch and not as a failed evaluation.
  EXPECT_EQ(live.eval("new Promise(r => navigator.geolocation.getCurrentPosition("
                      "p => r([p.coords.latitude, p.coords.longitude]), e => r(e.message)))"),
            Json::parse("[48.85,2.35]"));
  EXPECT_EQ(live.eval("navigator.onLine"), false);
  EXPECT_EQ(live.eval("matchMedia('(prefers-color-scheme: dark)').matches"), true);
  auto ratio = run(device_pixel_ratio(live.page()));
  ASSERT_TRUE(ratio);
  EXPECT_EQ(*ratio, 2.0);

  // A page's own viewport, landscape, survives the context's options applied again.
  ASSERT_TRUE(run(set_page_viewport(live.page(), ViewportSpec{844, 390, 1.0, true, false, false})));
  ContextEmulationOptions again;
  // Set to false explicitly, to undo the offline state of the first call. No viewport is named
  // here, so 844 x 390 from set_page_viewport has to stay, and with it the landscape orientation.
  again.offline = false;
  ASSERT_TRUE(run(apply_context_options(live.page(), again)));
  EXPECT_EQ(live.eval("[innerWidth, screen.orientation.type, navigator.onLine]"),
            Json::parse(R"([844, "landscape-primary", true])"));

  // Media follows emulate_media.
  MediaRecord media;
  media.media = "print";
  media.color_scheme = std::optional<std::string>("light");
  ASSERT_TRUE(run(emulate_media(live.page(), media)));
  EXPECT_EQ(live.eval("[matchMedia('print').matches, matchMedia('(prefers-color-scheme: dark)').matches]"),
            Json::parse("[true,false]"));
  // An empty record resets the media type, so the page no longer matches print.
  ASSERT_TRUE(run(emulate_media(live.page(), MediaRecord{})));
  EXPECT_EQ(live.eval("matchMedia('print').matches"), false);
}

// Sizes chosen with care: this Chromium build dies on some metrics overrides
// with a screen (for instance 500 x 900, not mobile).
TEST(CdpEmulation, PageViewportKeepsTheContextScreen) {
  KESTRUNE_REQUIRE_CHROMIUM();
  test_support::LoopbackServer server;
  server.route("/", test_support::HttpResponse::text(kBlank));
  LivePage live;
  live.go(server.url("/"));
  const std::string seen = "[innerWidth, innerHeight, screen.width, screen.height]";

  ContextEmulationOptions o;
  o.viewport = ScreenSize{800, 600};
  // Screen and viewport differ on purpose: with equal sizes the checks could not tell which of the
  // two a later call had changed.
  o.screen = ScreenSize{1024, 768};
  ASSERT_TRUE(run(apply_context_options(live.page(), o)));
  EXPECT_EQ(live.eval(seen), Json::parse("[800,600,1024,768]"));

  // The page's viewport carries no screen size. The 1024 x 768 seen afterwards therefore comes
  // from the context options applied before, which must be remembered across calls.
  ASSERT_TRUE(run(set_page_viewport(live.page(), ViewportSpec{640, 480, 1.0, false, false, false})));
  EXPECT_EQ(live.eval(seen), Json::parse("[640,480,1024,768]"));
  // Applied again, the context's options keep the page's own viewport.
  ASSERT_TRUE(run(apply_context_options(live.page(), o)));
  EXPECT_EQ(live.eval(seen), Json::parse("[640,480,1024,768]"));
}

TEST(CdpEmulation, FailedOptionIsNamedWhileTheOthersApply) {
  KESTRUNE_REQUIRE_CHROMIUM();
  test_support::LoopbackServer server;
  server.route("/", test_support::HttpResponse::text(kBlank));
  LivePage live;
  live.go(server.url("/"));

  ContextEmulationOptions o;
  // The only option here that the browser rejects. The others are valid, so the result shows that
  // one failure neither stops nor undoes them.
  o.timezone_id = "Mars/Olympus_Mons";
  o.user_agent = "KestruneAgent/2.0";
  o.locale = "fr-FR";
  o.viewport_disabled = true;
  auto applied = run(apply_context_options(live.page(), o));
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().kind(), ErrorKind::Backend);
  const std::string text = applied.error().text();
  EXPECT_TRUE(text.starts_with("backend error: timezoneId: ")) << text;
  // The text names the failed option as a prefix, and the missing "; " shows that a single failure
  // is reported.
  EXPECT_EQ(text.find("; "), std::string::npos) << text;
  EXPECT_NE(text.find("Invalid timezone"), std::string::npos) << text;
  // The user agent is kept although the locale came after it.
  EXPECT_EQ(live.eval("[navigator.userAgent, navigator.language]"), Json::parse(R"(["KestruneAgent/2.0","fr-FR"])"));
}

TEST(CdpEmulation, InitScriptRunsBeforePageScripts) {
  KESTRUNE_REQUIRE_CHROMIUM();
  test_support::LoopbackServer server;
  server.route("/", test_support::HttpResponse::text(
                        "<!doctype html><script>window.order = (window.order || []).concat('page')</script>"));
  LivePage live;
  // Added before the navigation, because an init script takes effect in documents created after it
  // is registered.
  auto id = run(add_init_script(live.page(), "window.order = ['init']"));
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_FALSE(id->empty());
  live.go(server.url("/"));
  // The order is visible in the array: without the init script it would be ["page"], and an init
  // script running last would overwrite it with ["init"].
  EXPECT_EQ(live.eval("window.order"), Json::parse(R"(["init","page"])"));
}

TEST(CdpCookies, SetReadAndDeleteOnTheLoopbackOrigin) {
  KESTRUNE_REQUIRE_CHROMIUM();
  test_support::LoopbackServer server;
  server.route("/", test_support::HttpResponse::text(kBlank));
  LivePage live;
  live.go(server.url("/"));
  const CdpPage& page = live.page();

  CookieData plain{.name = "plain", .value = "1", .url = server.url("/")};
  // The expiry is in seconds since the epoch. A time already past would make the browser discard
  // the cookie instead of storing it.
  CookieData strict{.name = "strict", .value = "two", .path = "/", .http_only = true, .expires = 1800000000.0,
                    .same_site = SameSite::Strict, .url = server.url("/")};
  ASSERT_TRUE(run(set_cookie(page, plain)));
  ASSERT_TRUE(run(set_cookie(page, strict)));

  auto read = run(cookies(page));
  ASSERT_TRUE(read) << read.error().text();
  ASSERT_EQ(read->size(), 2u);
  // Keyed by name so that the checks do not depend on the order in which the browser lists the
  // cookies.
  std::map<std::string, CookieData> by_name;
  for (auto& c : *read) by_name[c.name] = c;
  EXPECT_EQ(by_name["plain"].value, "1");
  EXPECT_EQ(by_name["plain"].domain, "127.0.0.1");
  EXPECT_EQ(by_name["plain"].path, "/");
  EXPECT_EQ(by_name["plain"].expires, -1.0);  // a session cookie
  EXPECT_TRUE(by_name["strict"].http_only);
  EXPECT_EQ(by_name["strict"].same_site, SameSite::Strict);
  EXPECT_EQ(by_name["strict"].expires, 1800000000.0);
  // The url is an input for setting a cookie only; a cookie that is read back has none.
  EXPECT_FALSE(by_name["strict"].url);
  // The strict cookie is stored too, but http_only hides it from page scripts, so document.cookie
  // shows the plain one alone.
  EXPECT_EQ(live.eval("document.cookie"), "plain=1");

  ASSERT_TRUE(run(delete_cookies(page)));
  auto after = run(cookies(page));
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->empty());
  EXPECT_EQ(live.eval("document.cookie"), "");
}

}  // namespace KESTRUNE_TEST_FILE
