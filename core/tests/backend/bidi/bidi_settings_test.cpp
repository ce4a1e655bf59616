// Settings of Firefox pages through the backend-neutral page: a context's
// options seen by the page and its server, the options Firefox refuses and
// how they are reported, and init scripts, against headless Firefox and pages
// served on 127.0.0.1.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "backend/bidi/browser.hpp"
#include "backend/dispatch/dispatch.hpp"
#include "support/firefox.hpp"
#include "support/loopback_server.hpp"
#include "support/run_task.hpp"
#include "support/test_file_scope.hpp"

namespace KESTRUNE_TEST_FILE {

using namespace kestrune;
using test_support::firefox_value;
using test_support::HttpResponse;
using test_support::LoopbackServer;
using test_support::run;

// Each test gets its own server and page on top of what the Firefox suite sets up. Tests apply
// their settings first and call `open` afterwards, because init scripts and request headers show
// only in a document loaded after they were set.
class FirefoxSettings : public test_support::FirefoxSuite {
 protected:
  void SetUp() override {
    FirefoxSuite::SetUp();
    // A fatal failure or skip in the base `SetUp` returns only from that function, so it has to be
    // checked here before a page is asked for.
    if (HasFatalFailure() || IsSkipped()) return;
    server_.route("/", HttpResponse::text("<title>settings</title>"));
    page_.emplace(page());
  }
  // GoogleTest runs `TearDown` even when `SetUp` failed or skipped; `page_` is then still empty
  // and there is nothing to close.
  void TearDown() override {
    if (page_) { EXPECT_TRUE(run(page_->close(false))); }
  }
  // Returns void because `ASSERT_TRUE` needs it. A failed load ends only this helper and is
  // recorded as a fatal failure; the calling test runs on.
  void open() {
    auto loaded = run(page_->goto_url(server_.url("/"), std::nullopt, WaitUntil::Load, 10000));
    ASSERT_TRUE(loaded) << loaded.error().text();
  }
  // The error text of applying `options`, or "ok".
  std::string apply(ContextEmulationOptions options) {
    // The options come in by value and are moved on, so a test can change one field of its own
    // object and apply it again, as the offline check does.
    auto applied = run(page_->apply_context_options(std::move(options)));
    return applied ? std::string("ok") : applied.error().text();
  }

  LoopbackServer server_;
  std::optional<AnyPage> page_;
};

// Needs no browser, hence the plain `TEST`. The bypass list is split at commas, trimmed and
// stripped of blank entries: " a.test, ,b.test " gives two hosts. A server without a SOCKS version
// in its scheme, or with no scheme at all, fills both `httpProxy` and `sslProxy`.
TEST(BidiProxy, ServerAndBypassAsTheUserContextTakesThem) {
  using nlohmann::json;
  const struct {
    const char* server;
    // Without a bypass the expected object has no `noProxy` key at all; the comparison is exact,
    // so an empty list there would fail.
    std::optional<std::string> bypass;
    json expected;
  } cases[] = {
      {"socks5://h:1080", " a.test, ,b.test ",
       {{"proxyType", "manual"},
        {"socksProxy", "h:1080"},
        {"socksVersion", 5},
        {"noProxy", json::array({"a.test", "b.test"})}}},
      {"socks4://h:9", std::nullopt, {{"proxyType", "manual"}, {"socksProxy", "h:9"}, {"socksVersion", 4}}},
      {"proxy:3128", std::nullopt, {{"proxyType", "manual"}, {"httpProxy", "proxy:3128"}, {"sslProxy", "proxy:3128"}}},
      {"http://p:1", std::nullopt, {{"proxyType", "manual"}, {"httpProxy", "p:1"}, {"sslProxy", "p:1"}}},
      {"socks://h:1", std::nullopt, {{"proxyType", "manual"}, {"httpProxy", "h:1"}, {"sslProxy", "h:1"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(bidi_proxy_config(c.server, c.bypass), c.expected) << c.server;
}

TEST_F(FirefoxSettings, ContextOptionsReachThePageAndItsServer) {
  ContextEmulationOptions options;
  options.viewport = ScreenSize{800, 600};
  options.device_scale_factor = 2;
  options.user_agent = "kestrune-agent/1";
  options.locale = "de-DE";
  options.timezone_id = "Asia/Tokyo";
  options.extra_http_headers = std::map<std::string, std::string>{{"x-extra", "yes"}};
  ASSERT_EQ(apply(options), "ok");
  open();
  // One string carries all six values, so a failure shows every setting side by side. The viewport
  // and scale are read as the page's own script sees them, not as they were sent.
  EXPECT_EQ(firefox_value(*page_,
                          "JSON.stringify([innerWidth, innerHeight, devicePixelRatio, navigator.userAgent,"
                          " navigator.language, Intl.DateTimeFormat().resolvedOptions().timeZone])"),
            R"([800,600,2,"kestrune-agent/1","de-DE","Asia/Tokyo"])");
  // `back()` on an empty list would be undefined, so the test stops here if no request came in.
  ASSERT_FALSE(server_.requests().empty());
  EXPECT_EQ(server_.requests().back().header("x-extra"), "yes");

  ContextEmulationOptions offline;
  offline.viewport_disabled = true;
  offline.offline = true;
  ASSERT_EQ(apply(offline), "ok");
  // Both outcomes become plain strings, so a refused fetch is a value to compare rather than a
  // failed evaluation. The relative address works only because `open` has already loaded a page
  // from the server.
  EXPECT_EQ(firefox_value(*page_, "fetch('/').then(() => 'fetched', () => 'failed')"), "failed");
  // An explicit false has to bring the network back: the same document fetches again without a
  // reload.
  offline.offline = false;
  ASSERT_EQ(apply(offline), "ok");
  EXPECT_EQ(firefox_value(*page_, "fetch('/').then(() => 'fetched', () => 'failed')"), "fetched");
}

// Covers a refusal from a direct call, one refused option among accepted ones, and several
// refusals joined into one error.
TEST_F(FirefoxSettings, RefusedOptionsAreNamedAfterTheRestApplied) {
  // Media features have no command: the page's own call says which.
  MediaRecord media;
  media.reduced_motion = std::optional<std::string>("reduce");
  // Both features are set but the error names `reducedMotion` alone; the color scheme is named
  // further down, where it is the only one set.
  media.color_scheme = std::optional<std::string>("dark");
  auto emulated = run(page_->emulate_media(media));
  ASSERT_FALSE(emulated);
  EXPECT_EQ(emulated.error().text(),
            "unsupported operation: BiDi/Firefox does not support `reducedMotion` emulation: Firefox's WebDriver "
            "BiDi has no command for it");

  ContextEmulationOptions options;
  options.viewport_disabled = true;
  // The user agent is read back after the refusal, which proves that an option that cannot be
  // honoured does not hold back the others.
  options.user_agent = "applied-anyway/1";
  options.bypass_csp = true;
  EXPECT_EQ(apply(options),
            "backend error: bypassCSP: Firefox's WebDriver BiDi has no command that bypasses a page's Content "
            "Security Policy");
  open();
  EXPECT_EQ(firefox_value(*page_, "navigator.userAgent"), "applied-anyway/1");

  // Failures first, in their order, then what is never sent; one error.
  ContextEmulationOptions several;
  several.viewport_disabled = true;
  several.java_script_enabled = false;
  several.color_scheme = std::optional<std::string>("dark");
  several.bypass_csp = true;
  const std::string text = apply(several);
  // Start, middle and end are matched separately: this fixes the order of the three parts and
  // their "; " separators while leaving the wording of the JavaScript failure open.
  EXPECT_TRUE(text.starts_with("backend error: javaScriptEnabled: ")) << text;
  EXPECT_NE(text.find("; media (colorScheme/reducedMotion/forcedColors/contrast): unsupported operation: BiDi/Firefox "
                      "does not support `colorScheme` emulation"),
            std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with("; bypassCSP: Firefox's WebDriver BiDi has no command that bypasses a page's Content "
                             "Security Policy"))
      << text;

  // Turning scripts on is what Firefox does anyway: nothing to refuse.
  ContextEmulationOptions scripts_on;
  scripts_on.viewport_disabled = true;
  scripts_on.java_script_enabled = true;
  EXPECT_EQ(apply(scripts_on), "ok");
  // Nor keeping the page's own security policy and certificate checks.
  ContextEmulationOptions defaults;
  // An explicit false counts as a request that is already met, unlike the `bypass_csp = true`
  // above, which is reported.
  defaults.viewport_disabled = true;
  defaults.bypass_csp = false;
  defaults.ignore_https_errors = false;
  EXPECT_EQ(apply(defaults), "ok");
}

TEST_F(FirefoxSettings, InitScriptsAndTheirIdentifiers) {
  // An error comes back in angle brackets, so it can never equal an expected identifier and its
  // text shows in the failed comparison.
  auto add = [&](std::string source) {
    auto added = run(page_->add_init_script(std::move(source)));
    return added ? *added : "<" + added.error().text() + ">";
  };
  EXPECT_EQ(add("window.first = 1"), "init-0");
  // A source ending in a line comment still closes.
  EXPECT_EQ(add("window.second = 2 // note"), "init-1");
  open();
  EXPECT_EQ(firefox_value(*page_, "JSON.stringify([window.first, window.second])"), "[1,2]");

  // Removal is checked on a fresh load, since the open document has already run the script. The
  // number is not handed out again: with init-0 gone, the next script is init-2.
  ASSERT_TRUE(run(page_->remove_init_script("init-0")));
  EXPECT_EQ(add("window.third = 3"), "init-2");
  open();
  EXPECT_EQ(firefox_value(*page_, "JSON.stringify([window.first ?? null, window.second, window.third])"), "[null,2,3]");
  auto missing = run(page_->remove_init_script("init-9"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "invalid argument \"identifier\": init script 'init-9' not found");

  // Blocking service workers takes the next identifier for its own script.
  ContextEmulationOptions blocked;
  blocked.viewport_disabled = true;
  blocked.service_workers = "block";
  ASSERT_EQ(apply(blocked), "ok");
  // The blocking script took init-3, so this one is init-4.
  EXPECT_EQ(add("window.fourth = 4"), "init-4");
  open();
  // The message is the one set by the blocking script, which tells its rejection apart from a
  // registration that failed because `/sw.js` has no route.
  EXPECT_EQ(firefox_value(*page_, "navigator.serviceWorker.register('/sw.js').then(() => 'registered', (e) => e.message)"),
            "Service workers blocked");
}

}  // namespace KESTRUNE_TEST_FILE
