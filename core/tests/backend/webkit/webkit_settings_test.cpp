// A WebKit page's settings: viewport, media, headers, init scripts and their
// replay on a target the page moves to.
#include <gtest/gtest.h>

#include "backend/dispatch/dispatch.hpp"
#include "backend/webkit/page_state.hpp"
#include "backend/webkit/webkit_peer_harness.hpp"
#include "support/live_page.hpp"
#include "support/test_file_scope.hpp"

namespace KESTRUNE_TEST_FILE {

using namespace kestrune;
using nlohmann::json;
using test_support::run;
using webkit_test::any;
using webkit_test::PeerBrowser;

// Each check reads all commands of a method since the page began, so the expected lists grow from
// one call to the next and also prove what a call did not send.
TEST(WebKitSettings, ScaleFactorsMediaWordsAndSortedHeaders) {
  PeerBrowser b;
  auto page = any(b.new_page());
  // Zero and negative factors fall back to 1, and 2.5 passes unchanged. Infinity has no JSON
  // number and reaches the peer as null.
  const double factors[] = {0, -2, std::numeric_limits<double>::infinity(), 2.5};
  for (double f : factors) ASSERT_TRUE(run(page.set_viewport(ViewportSpec{.width = 300, .height = 200, .device_scale_factor = f})));
  std::vector<json> sent_factors;
  for (const auto& p : b.peer.sent("Emulation.setDeviceMetricsOverride")) sent_factors.push_back(p["deviceScaleFactor"]);
  EXPECT_EQ(sent_factors, (std::vector<json>{1.0, 1.0, nullptr, 2.5}));

  // A record with no field set means no change, which differs from a field set to an empty value:
  // that one is a reset and is sent.
  MediaRecord none;
  ASSERT_TRUE(run(page.emulate_media(none)));
  EXPECT_TRUE(b.peer.sent("Page.overrideUserPreference").empty());
  // forced_colors is present but holds no value, so it goes out as a null. The other fields hold
  // words that may need the browser's spelling.
  MediaRecord media{.media = "print",
                    .color_scheme = MediaFeature(std::optional<std::string>("dark")),
                    .reduced_motion = MediaFeature(std::optional<std::string>("reduce")),
                    .forced_colors = MediaFeature(std::optional<std::string>()),
                    .contrast = MediaFeature(std::optional<std::string>("less"))};
  ASSERT_TRUE(run(page.emulate_media(media)));
  // Only two fields are set here. Motion, forced colors and the media type must not be sent again
  // or reset by this call.
  MediaRecord words{.color_scheme = MediaFeature(std::optional<std::string>("no-preference")),
                    .contrast = MediaFeature(std::optional<std::string>("more"))};
  ASSERT_TRUE(run(page.emulate_media(words)));
  // The first three entries come from `media`, the last two from `words`. "dark", "reduce" and
  // "more" are sent capitalised, while "less" and "no-preference" go through as they were given.
  EXPECT_EQ(b.peer.sent("Page.overrideUserPreference"),
            (std::vector<json>{{{"name", "PrefersColorScheme"}, {"value", "Dark"}},
                               {{"name", "PrefersReducedMotion"}, {"value", "Reduce"}},
                               {{"name", "PrefersContrast"}, {"value", "less"}},
                               {{"name", "PrefersColorScheme"}, {"value", "no-preference"}},
                               {{"name", "PrefersContrast"}, {"value", "More"}}}));
  EXPECT_EQ(b.peer.sent("Page.setForcedColors"), (std::vector<json>{{{"forcedColors", nullptr}}}));
  EXPECT_EQ(b.peer.sent("Page.setEmulatedMedia"), (std::vector<json>{{{"media", "print"}}}));
  // A reset of the media type is the empty type.
  MediaRecord reset{.media = MediaFeature(std::optional<std::string>())};
  ASSERT_TRUE(run(page.emulate_media(reset)));
  EXPECT_EQ(b.peer.sent("Page.setEmulatedMedia"), (std::vector<json>{{{"media", "print"}}, {{"media", ""}}}));

  ASSERT_TRUE(run(page.set_extra_http_headers({{"b-x", "2"}, {"A-y", "1"}, {"a-z", "3"}})));
  // All three headers travel in a single command, not one command for each name.
  const auto headers = b.peer.commands("Network.setExtraHTTPHeaders");
  ASSERT_EQ(headers.size(), 1u);
  // Ascending byte order of the names, as written on the wire.
  const std::string wire = kestrune::json::write(headers[0]["command"]["params"]["headers"]);
  EXPECT_LT(wire.find("\"A-y\""), wire.find("\"a-z\""));
  EXPECT_LT(wire.find("\"a-z\""), wire.find("\"b-x\""));
}

// Follows the full bootstrap text through adding and removing scripts, then checks that a
// cross-process navigation hands the same text and settings to the new target.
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
  // Removing an id that was never given out is a success, not an error.
  ASSERT_TRUE(run(page.remove_init_script("no-such-id")));
  auto third = run(page.add_init_script("window.c = 3"));
  ASSERT_TRUE(third);
  // Ids are not reused: "0" is free again by now, but the third script still gets "2".
  EXPECT_EQ(*third, "2");
  // The text is the base followed by the remaining scripts in the order they were added. Each sits
  // as a quoted string in its own eval and try block, and nothing of the removed "window.a = 1" is
  // left.
  const std::string expected = std::string(kWebKitBootstrapBase) + ";\ntry { (0, eval)(\"window.b = 2\"); } catch (e) {}" +
                               ";\ntry { (0, eval)(\"window.c = 3\"); } catch (e) {}";
  auto bootstraps = b.peer.commands("Page.setBootstrapScript");
  // The last command holds both remaining scripts, so an update sends the whole text again and not
  // just the script that was added.
  EXPECT_EQ(bootstraps.back()["command"]["params"]["source"], expected);
  ASSERT_TRUE(run(page.set_extra_http_headers({{"X-Kept", "1"}})));
  ASSERT_TRUE(run(page.set_viewport(ViewportSpec{.width = 640, .height = 480, .device_scale_factor = 1})));
  // The next target gets the scripts and the settings before it runs.
  ASSERT_TRUE(run(page.goto_url("http://crossprocess.peer.test/", std::nullopt, WaitUntil::Load, 10000)));
  // Read only after the navigation, because the page's target id changes with it; an id taken
  // earlier would select the old target's commands.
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
  // Exactly one command on the new target: the headers are replayed once, with the value set
  // before the navigation.
  EXPECT_EQ(on_target("Network.setExtraHTTPHeaders"), (std::vector<json>{{{"headers", {{"X-Kept", "1"}}}}}));
  // No separate screen size was given, so the screen takes the viewport's 640 by 480.
  EXPECT_EQ(on_target("Page.setScreenSizeOverride"), (std::vector<json>{{{"width", 640}, {"height", 480}}}));
}

// A context's options, one command at a time in a fixed order: the
// viewport, media and headers steps end the call at their failure; the other
// commands' failures are not read.
TEST(WebKitSettings, ContextOptionsOrderAndFailures) {
  // Sets an option for each expected command. ignore_https_errors, service_workers and
  // accept_downloads are set as well, but the expected list has no command for them.
  ContextEmulationOptions all;
  all.viewport = ScreenSize{.width = 640, .height = 480};
  all.device_scale_factor = 2;
  // Differs from the viewport, so the screen size is sent a second time, later in the order.
  all.screen = ScreenSize{.width = 800, .height = 600};
  all.user_agent = "UA/1";
  all.locale = "de-DE";
  all.timezone_id = "Europe/Berlin";
  all.java_script_enabled = false;
  all.bypass_csp = true;
  all.ignore_https_errors = true;
  all.service_workers = "block";
  all.accept_downloads = false;
  all.extra_http_headers = std::map<std::string, std::string>{{"X-A", "1"}};
  all.color_scheme = MediaFeature(std::optional<std::string>("dark"));
  all.geolocation = Geolocation{.latitude = 1, .longitude = 2, .accuracy = std::numeric_limits<double>::infinity()};
  all.permissions = std::vector<std::string>{"geolocation"};
  all.offline = true;
  // Page.setScreenSizeOverride stands here twice: next to the metrics as part of the viewport
  // step, and again after the time zone for the `screen` option. The default viewport case, which
  // sets no screen, expects only the first.
  const std::vector<std::string> every = {
      "Emulation.setDeviceMetricsOverride", "Page.setScreenSizeOverride", "Page.overrideUserPreference",
      "Network.setExtraHTTPHeaders",        "Emulation.setJavaScriptEnabled", "Emulation.grantPermissions",
      "Playwright.setLanguages",            "Playwright.setGeolocationOverride", "Page.overrideUserAgent",
      "Page.setTimeZone",                   "Page.setScreenSizeOverride",        "Network.setEmulateOfflineState",
      "Page.setBypassCSP"};
  ContextEmulationOptions quiet;  // JavaScript on, CSP kept, no viewport: nothing to send
  // Leaving the viewport unset is not enough to send nothing: untouched options still apply a
  // default viewport, as the last case shows. This flag is what turns the step off.
  quiet.viewport_disabled = true;
  quiet.java_script_enabled = true;
  quiet.bypass_csp = false;
  struct Case {
    std::string name;
    ContextEmulationOptions options;
    std::string failing;   // the method the peer refuses
    std::string error;     // "" for success
    std::vector<std::string> methods;
  };
  // A refused command still counts as received, so the list for refused headers ends with the
  // headers command itself, the fourth of `every`. A refused time zone changes neither the result
  // nor the commands after it.
  const Case cases[] = {
      {"all", all, "", "", every},
      {"time zone refused", all, "Page.setTimeZone", "", every},
      {"viewport refused", all, "Emulation.setDeviceMetricsOverride",
       "backend error: webkit: protocol error: Emulation.setDeviceMetricsOverride failed", {"Emulation.setDeviceMetricsOverride"}},
      {"headers refused", all, "Network.setExtraHTTPHeaders", "backend error: webkit: protocol error: Network.setExtraHTTPHeaders failed",
       {every.begin(), every.begin() + 4}},
      {"nothing set", quiet, "", "", {}},
      {"default viewport", ContextEmulationOptions{}, "", "", {"Emulation.setDeviceMetricsOverride", "Page.setScreenSizeOverride"}},
  };
  for (const auto& c : cases) {
    // Each case launches its own browser, since a method made to fail stays refused and would
    // spoil the cases that follow.
    PeerBrowser b;
    auto page = any(b.new_page());
    if (!c.failing.empty()) b.peer.fail(c.failing);
    // Launching and opening the page send commands of their own; only those logged after this
    // point belong to the call under test.
    const std::size_t before = b.peer.methods().size();
    auto applied = run(page.apply_context_options(c.options));
    EXPECT_EQ(applied ? "" : applied.error().text(), c.error) << c.name;
    const auto methods = b.peer.methods();
    EXPECT_EQ(std::vector<std::string>(methods.begin() + before, methods.end()), c.methods) << c.name;
    if (c.name == "all") {
      EXPECT_EQ(b.peer.sent("Emulation.setDeviceMetricsOverride").back(),
                (json{{"width", 640}, {"height", 480}, {"fixedLayout", false}, {"deviceScaleFactor", 2.0}}));
      // The single locale becomes a list of one language, addressed to the browser context and not
      // to the page's target.
      EXPECT_EQ(b.peer.sent("Playwright.setLanguages").back(),
                (json{{"browserContextId", b.browser.browser_context_id}, {"languages", {"de-DE"}}}));
      const json where = b.peer.sent("Playwright.setGeolocationOverride").back()["geolocation"];
      EXPECT_EQ(where["latitude"], 1.0);
      // An infinite accuracy becomes null, as an infinite scale factor does.
      EXPECT_EQ(where["accuracy"], nullptr);
      // The options carry no time, so the timestamp is filled in when the command is built. It
      // differs from run to run and is only held to a lower bound.
      EXPECT_GT(where["timestamp"].get<double>(), 1.7e12);
      // The permissions option names no origin, and the grant goes out for "*".
      EXPECT_EQ(b.peer.sent("Emulation.grantPermissions").back(),
                (json{{"origin", "*"}, {"permissions", {"geolocation"}}}));
    }
    if (c.name == "default viewport") {
      // With no viewport given the page gets 1280 by 720 at a scale factor of 1.
      EXPECT_EQ(b.peer.sent("Emulation.setDeviceMetricsOverride").back(),
                (json{{"width", 1280}, {"height", 720}, {"fixedLayout", false}, {"deviceScaleFactor", 1.0}}));
    }
  }
}

// Cookies set, read back and deleted through the page's target. The peer's
// jar finds a cookie for deletion as a browser would: a secure cookie only
// over https, a domain cookie at its bare host, a path cookie at its path.
TEST(WebKitSettings, CookiesSetReadAndDeleted) {
  PeerBrowser b;
  auto page = any(b.new_page());
  // Only a name and a value, to show what is filled in for the rest.
  const CookieData bare{.name = "a", .value = "1"};
  const CookieData deep{.name = "s", .value = "2", .domain = ".example.test", .path = "/deep", .secure = true,
                        .http_only = true, .expires = 1.5, .same_site = SameSite::Lax};
  const CookieData endless{.name = "e", .value = "3", .domain = "plain.test", .path = "/",
                           .expires = std::numeric_limits<double>::infinity(), .same_site = SameSite::Strict};
  for (const auto& c : {bare, deep, endless}) ASSERT_TRUE(run(page.set_cookies(c))) << c.name;
  const auto set = b.peer.sent("Page.setCookie");
  ASSERT_EQ(set.size(), 3u);
  // A cookie without an expiry is marked as a session cookie and has no "expires" key. The missing
  // path becomes "/", the missing sameSite becomes "None", and the URL is the bare scheme because
  // there is no domain to follow it.
  EXPECT_EQ(set[0]["cookie"], (json{{"name", "a"}, {"value", "1"}, {"domain", ""}, {"path", "/"}, {"secure", false},
                                    {"httpOnly", false}, {"session", true}, {"sameSite", "None"}, {"url", "http://"}}));
  // `secure` selects https for the URL. The URL is the scheme and the domain as given, with its
  // leading dot and without the path.
  EXPECT_EQ(set[1]["cookie"], (json{{"name", "s"}, {"value", "2"}, {"domain", ".example.test"}, {"path", "/deep"},
                                    {"secure", true}, {"httpOnly", true}, {"session", false}, {"expires", 1.5},
                                    {"sameSite", "Lax"}, {"url", "https://.example.test"}}));
  EXPECT_EQ(set[2]["cookie"]["expires"], nullptr);

  auto read = run(page.cookies());
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 3u);
  // What is read back is not quite what was set: the filled-in path and sameSite are now present,
  // and the session cookie reports an expiry of -1.
  EXPECT_EQ((*read)[0], (CookieData{.name = "a", .value = "1", .domain = "", .path = "/", .expires = -1.0,
                                      .same_site = SameSite::None}));
  CookieData deep_read = deep;
  // A cookie with every field given comes back equal, leading dot included.
  EXPECT_EQ((*read)[1], deep_read);

  // What the browser's cookie objects may hold.
  struct Case {
    json cookie;
    CookieData expected;
  };
  // The sameSite words are matched by case, so "lax" leaves the field unset. Values of the wrong
  // type (a number as name, text as flag or expiry) fall back to the defaults without losing the
  // valid field beside them, and a value that is no object gives an empty cookie.
  const Case conversions[] = {
      {{{"name", "n"}, {"sameSite", "lax"}, {"expires", -1}}, {.name = "n", .expires = -1.0}},
      {{{"name", 5}, {"secure", "yes"}, {"expires", "soon"}, {"sameSite", "None"}}, {.same_site = SameSite::None}},
      {json::array({1}), {}},
  };
  for (const auto& c : conversions) EXPECT_EQ(cookie_from_webkit(c.cookie), c.expected) << c.cookie.dump();

  ASSERT_TRUE(run(page.delete_cookies()));
  std::vector<std::string> urls;
  for (const auto& d : b.peer.sent("Page.deleteCookie")) urls.push_back(d["url"].get<std::string>());
  EXPECT_EQ(urls, (std::vector<std::string>{"http:///", "https://example.test/deep", "http://plain.test/"}));
  auto left = run(page.cookies());
  ASSERT_TRUE(left);
  EXPECT_EQ(left->size(), 1u);  // the cookie without a domain has no host to be found at
}

TEST(WebKitSettings, CookieFailuresNameTheirStep) {
  PeerBrowser b;
  auto page = any(b.new_page());
  const CookieData one{.name = "x", .value = "1", .domain = "x.test", .path = "/"};
  ASSERT_TRUE(run(page.set_cookies(one)));
  // A second cookie is needed so that stopping at the first failed deletion can be told from
  // trying them all.
  ASSERT_TRUE(run(page.set_cookies(CookieData{.name = "y", .value = "2", .domain = "x.test", .path = "/"})));
  b.peer.fail("Page.deleteCookie");
  auto deleted = run(page.delete_cookies());
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().text(), "backend error: webkit: protocol error: Page.deleteCookie failed");
  EXPECT_EQ(b.peer.sent("Page.deleteCookie").size(), 1u);  // the first failure ends the walk
  b.peer.fail("Page.setCookie");
  auto set = run(page.set_cookies(one));
  ASSERT_FALSE(set);
  // The prefix differs from that of a failed deletion: setting a cookie puts its step,
  // "set_cookie", into the message.
  EXPECT_EQ(set.error().text(), "backend error: webkit set_cookie: protocol error: Page.setCookie failed");
}

// The bootstrap text runs in a real page: a throwing script and one that does
// not parse skip only themselves.
TEST(WebKitSettings, BootstrapTextRunsInChromium) {
  // The two bad scripts come first, so the third can only run if both failures stay contained.
  const std::vector<WebKitPageState::InitScript> scripts = {
      {"0", "throw new Error('first')"}, {"1", "this is not javascript ("}, {"2", "window.ok=1"}};
  const std::string source = webkit_bootstrap_source(scripts);
  test_support::LivePage live;
  // Since each script is a string handed to eval, the one that does not parse throws inside its
  // own try when it is run. Written out directly, it would keep the whole text from parsing.
  live.eval(source);
  EXPECT_EQ(live.eval("window.ok"), 1);
  // dispatchEvent returns false when a listener cancels the event, so true after the negation
  // means the default context menu is suppressed. None of the three scripts does that, so it comes
  // from the base text. The event has to be cancelable, or preventDefault would have no effect.
  EXPECT_EQ(live.eval("(() => { const e = new MouseEvent('contextmenu', {bubbles: true, cancelable: true}); "
                      "return !document.body.dispatchEvent(e); })()"),
            true);
}

// Operations that need nothing of the browser beyond what they send: the
// permissions reset of the page's context, the metrics (none on WebKit), and
// an element the page reported by its object id.
TEST(WebKitSettings, PermissionsResetMetricsAndReportedElements) {
  PeerBrowser b;
  auto wk = b.new_page();
  auto page = any(wk);
  ASSERT_TRUE(run(page.reset_permissions()));
  // The reset names the browser context, so it is not limited to this one page.
  EXPECT_EQ(b.peer.sent("Playwright.resetPermissions"),
            (std::vector<json>{{{"browserContextId", b.browser.browser_context_id}}}));

  // The whole log is counted, not one method, so any command sent by the two calls below would
  // show.
  std::size_t sent = b.peer.log().size();
  auto metrics = run(page.metrics());
  ASSERT_TRUE(metrics) << metrics.error().text();
  EXPECT_TRUE(metrics->empty());
  // The object id is itself JSON text. It is kept as an opaque string and must come back
  // unchanged.
  const std::string id = R"({"injectedScriptId":1,"id":7})";
  auto element = run(page.element_from_backend_node(id, 42));
  ASSERT_TRUE(element) << element.error().text();
  EXPECT_EQ(b.peer.log().size(), sent);  // nothing asked
  ASSERT_NE(element->webkit(), nullptr);
  EXPECT_EQ(element->webkit()->object_id, id);
  // The element is tied to the route the page is on now, the one its object id was reported under.
  EXPECT_EQ(element->webkit()->session.route, wk.current_route().route);
}

}  // namespace KESTRUNE_TEST_FILE
