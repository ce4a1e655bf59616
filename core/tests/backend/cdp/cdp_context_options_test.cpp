/*
 * Checks how a context's options become CDP commands, without a browser. `context_option_branches`
 * turns the options and some facts about the page into labelled branches, each an ordered list of
 * steps, and `render` writes these as JSON so whole plans can be compared at once.
 * `collect_branch_failures` then takes one outcome per branch, matched by position, and joins the
 * failures under the branch labels. The device metrics and media commands are also tested alone,
 * since branches carry their parameters.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/cdp/context_options.hpp"
#include "support/test_file_scope.hpp"

namespace KESTRUNE_TEST_FILE {

using namespace kestrune;
using nlohmann::json;

namespace {

// Branches as JSON: {label: [steps]}, steps in order.
json render(const std::vector<ContextOptionBranch>& branches) {
  // An array rather than one object keyed by label, because the library's default object sorts its
  // keys and would hide a wrong branch order.
  json out = json::array();
  for (const auto& b : branches) {
    json steps = json::array();
    for (const auto& step : b.steps) {
      if (const auto* s = std::get_if<BranchSend>(&step)) {
        json j = {{"method", s->command.method}, {"params", s->command.params}};
        // The flags are written only when set, so an unexpected one shows up as an extra key and
        // fails the comparison.
        if (s->ignore_outcome) j["ignore"] = true;
        if (s->browser_target) j["browser"] = true;
        steps.push_back(j);
      } else if (const auto* v = std::get_if<BranchSetViewport>(&step)) {
        steps.push_back({{"viewport", v->metrics}, {"touch", v->viewport.touch}});
      } else {
        // The remaining kind of step is shown as a bare word, so these tests check its place but
        // not the user name or password in it.
        steps.push_back("credentials");
      }
    }
    out.push_back({{"label", std::string(b.label)}, {"steps", steps}});
  }
  return out;
}

}  // namespace

// Only mobile viewports turn: 844 wide by 390 high gives landscape at 90 degrees, and a 500 by 500
// square counts as portrait unless the last flag says landscape. A desktop viewport stays
// landscape at angle 0 even when it is taller than wide, as in the last row.
TEST(CdpContextOptions, DeviceMetricsOrientation) {
  struct Row {
    ViewportRecord v;
    int angle;
    const char* type;
  };
  const Row rows[] = {
      {{390, 844, 3, true}, 0, "portraitPrimary"},
      {{844, 390, 3, true}, 90, "landscapePrimary"},
      {{500, 500, 1, true}, 0, "portraitPrimary"},
      {{500, 500, 1, true, false, true}, 90, "landscapePrimary"},
      {{390, 844, 1, false}, 0, "landscapePrimary"},
  };
  for (const auto& r : rows) {
    const json p = device_metrics_params(r.v);
    EXPECT_EQ(p["screenOrientation"], (json{{"angle", r.angle}, {"type", r.type}}));
    // No row gives a screen size of its own, so the screen takes the viewport's.
    EXPECT_EQ(p["screenWidth"], r.v.width);
    EXPECT_EQ(p["screenHeight"], r.v.height);
  }
}

TEST(CdpContextOptions, EmulatedMedia) {
  EXPECT_EQ(emulate_media_command({}).params, json::parse(R"({"media":"","features":[]})"));
  MediaRecord m;
  m.media = "print";
  m.color_scheme = std::optional<std::string>();  // explicit no-override
  m.forced_colors = std::optional<std::string>("active");
  // The color scheme without a value adds no entry; only features that hold a value are listed.
  EXPECT_EQ(emulate_media_command(m).params,
            json::parse(R"({"media":"print","features":[{"name":"forced-colors","value":"active"}]})"));
}

// Options that set nothing still produce one branch, the 1280 by 720 viewport, so a caller who
// wants none has to disable it.
TEST(CdpContextOptions, DefaultsApplyTheDefaultViewportOnly) {
  EXPECT_EQ(render(context_option_branches({}, {})), json::parse(R"J([{"label":"viewport","steps":[
      {"viewport":{"width":1280,"height":720,"deviceScaleFactor":1.0,"mobile":false,
                   "screenWidth":1280,"screenHeight":720,
                   "screenOrientation":{"angle":0,"type":"landscapePrimary"}},"touch":false}]}])J"));
  ContextEmulationOptions disabled;
  disabled.viewport_disabled = true;
  // Being mobile is only a part of the viewport's metrics, so with the viewport disabled it
  // produces no branch of its own.
  disabled.is_mobile = true;
  EXPECT_TRUE(context_option_branches(disabled, {}).empty());
  // A viewport the page set itself is not reset.
  EXPECT_TRUE(context_option_branches({}, {.page_viewport_set = true}).empty());
}

TEST(CdpContextOptions, ViewportAndScreenShareOneMetricsCommand) {
  ContextEmulationOptions o;
  o.viewport = ScreenSize{390, 844};
  o.is_mobile = true;
  o.has_touch = true;
  o.device_scale_factor = 3;
  // The screen size goes into `screenWidth` and `screenHeight` of the viewport's own command, so
  // there is one branch and not a second metrics override after the first.
  o.screen = ScreenSize{400, 900};
  EXPECT_EQ(render(context_option_branches(o, {})), json::parse(R"J([{"label":"viewport","steps":[
      {"viewport":{"width":390,"height":844,"deviceScaleFactor":3.0,"mobile":true,
                   "screenWidth":400,"screenHeight":900,
                   "screenOrientation":{"angle":0,"type":"portraitPrimary"}},"touch":true}]}])J"));

  // With the viewport off, the screen size serves as both view and screen. The mobile, touch and
  // scale settings still in `o` are not used: the scale is 1, `mobile` is false and the
  // orientation is therefore the desktop one.
  o.viewport_disabled = true;
  EXPECT_EQ(render(context_option_branches(o, {})), json::parse(R"J([{"label":"screen","steps":[
      {"method":"Emulation.setDeviceMetricsOverride","params":{"width":400,"height":900,
       "deviceScaleFactor":1,"mobile":false,"screenWidth":400,"screenHeight":900,
       "screenOrientation":{"angle":0,"type":"landscapePrimary"}}}]}])J"));
}

// Sets one option for nearly every branch, to fix their order and the exact parameters. Several
// values are false or empty on purpose: an option that is present gets its branch whatever its
// value, and only an unset one is left out.
TEST(CdpContextOptions, EveryBranchInOrder) {
  ContextEmulationOptions o;
  o.viewport_disabled = true;
  o.user_agent = "UA/1";
  // The locale goes out twice, and its second command repeats "UA/1":
  // `Network.setUserAgentOverride` carries the agent and the language together, so sending the
  // language without the agent would undo the branch before it.
  o.locale = "de-DE";
  o.timezone_id = "Europe/Berlin";
  // The command asks whether scripts are disabled, so true here is sent as `"value":false`.
  o.java_script_enabled = true;
  o.bypass_csp = false;
  o.ignore_https_errors = true;
  o.http_credentials = HttpCredentials{"u", "p", std::nullopt, std::nullopt};
  o.service_workers = "block";
  // No downloads folder is passed in this case, so the behaviour is plain "allow"; the second case
  // below passes one and gets "allowAndName" with that path.
  o.accept_downloads = true;
  o.extra_http_headers = std::map<std::string, std::string>{};
  o.reduced_motion = std::optional<std::string>("reduce");
  // JSON has no infinity, so the accuracy is expected as null.
  o.geolocation = Geolocation{52.5, 13.4, std::numeric_limits<double>::infinity()};
  o.permissions = std::vector<std::string>{};
  o.offline = false;
  EXPECT_EQ(render(context_option_branches(o, {})), json::parse(R"J([
    {"label":"userAgent","steps":[{"method":"Network.setUserAgentOverride","params":{"userAgent":"UA/1"}}]},
    {"label":"locale","steps":[
      {"method":"Emulation.setLocaleOverride","params":{"locale":"de-DE"},"ignore":true},
      {"method":"Network.setUserAgentOverride","params":{"userAgent":"UA/1","acceptLanguage":"de-DE"}}]},
    {"label":"timezoneId","steps":[{"method":"Emulation.setTimezoneOverride","params":{"timezoneId":"Europe/Berlin"}}]},
    {"label":"javaScriptEnabled","steps":[{"method":"Emulation.setScriptExecutionDisabled","params":{"value":false}}]},
    {"label":"bypassCSP","steps":[{"method":"Page.setBypassCSP","params":{"enabled":false}}]},
    {"label":"ignoreHTTPSErrors","steps":[{"method":"Security.setIgnoreCertificateErrors","params":{"ignore":true}}]},
    {"label":"httpCredentials","steps":["credentials"]},
    {"label":"serviceWorkers","steps":[{"method":"Page.addScriptToEvaluateOnNewDocument","params":{"source":
      "if(navigator.serviceWorker){navigator.serviceWorker.register=()=>Promise.reject(new Error('Service workers blocked'))}"}}]},
    {"label":"acceptDownloads","steps":[{"method":"Browser.setDownloadBehavior","params":{"behavior":"allow","downloadPath":"","eventsEnabled":true}}]},
    {"label":"extraHTTPHeaders","steps":[{"method":"Network.setExtraHTTPHeaders","params":{"headers":{}}}]},
    {"label":"media (colorScheme/reducedMotion/forcedColors/contrast)","steps":[
      {"method":"Emulation.setEmulatedMedia","params":{"media":"","features":[{"name":"prefers-reduced-motion","value":"reduce"}]}}]},
    {"label":"geolocation","steps":[{"method":"Emulation.setGeolocationOverride","params":{"latitude":52.5,"longitude":13.4,"accuracy":null}}]},
    {"label":"permissions","steps":[{"method":"Browser.grantPermissions","params":{"permissions":[]},"browser":true}]},
    {"label":"offline","steps":[{"method":"Network.emulateNetworkConditions","params":{"offline":false,"latency":0,"downloadThroughput":-1,"uploadThroughput":-1}}]}
  ])J"));

  // Locale alone, downloads already routed by the page, a context id, service workers allowed.
  ContextEmulationOptions p;
  p.viewport_disabled = true;
  // No user agent is set here, yet the language still needs the user agent command, which then
  // goes out with an empty agent.
  p.locale = "fr";
  p.accept_downloads = true;
  // Allowing service workers keeps the branch but gives it no steps, as there is nothing to send.
  p.service_workers = "allow";
  p.permissions = std::vector<std::string>{"geolocation"};
  // The context id goes into the permissions command, where the first case has no such key. That
  // command is also the only one marked for the browser target.
  EXPECT_EQ(render(context_option_branches(p, {.browser_context_id = "C1", .downloads_folder = "/tmp/d"})),
            json::parse(R"J([
    {"label":"locale","steps":[
      {"method":"Emulation.setLocaleOverride","params":{"locale":"fr"},"ignore":true},
      {"method":"Network.setUserAgentOverride","params":{"userAgent":"","acceptLanguage":"fr"}}]},
    {"label":"serviceWorkers","steps":[]},
    {"label":"acceptDownloads","steps":[{"method":"Browser.setDownloadBehavior","params":{"behavior":"allowAndName","downloadPath":"/tmp/d","eventsEnabled":true}}]},
    {"label":"permissions","steps":[{"method":"Browser.grantPermissions","params":{"permissions":["geolocation"],"browserContextId":"C1"},"browser":true}]}
  ])J"));
}

TEST(CdpContextOptions, FailuresJoinedInBranchOrder) {
  ContextEmulationOptions o;
  o.timezone_id = "Nowhere/Nope";
  o.offline = true;
  const auto branches = context_option_branches(o, {});
  // The default viewport was not disabled, so it comes first, ahead of the time zone and offline.
  // The outcomes below are given in that order, so the count has to be right before they are
  // matched.
  ASSERT_EQ(branches.size(), 3u);
  EXPECT_TRUE(collect_branch_failures(branches, {{}, {}, {}}).has_value());

  auto one = collect_branch_failures(
      branches, {{}, std::unexpected(CoreError::protocol("Emulation.setTimezoneOverride", "Invalid timezone")), {}});
  ASSERT_FALSE(one.has_value());
  // The joined error is a backend error even though its cause was a protocol error; the cause
  // survives only as text behind the label.
  EXPECT_TRUE(one.error().is<CoreError::Backend>());
  const std::string tz = CoreError::protocol("Emulation.setTimezoneOverride", "Invalid timezone").text();
  EXPECT_EQ(one.error().get_if<CoreError::Backend>()->text, "timezoneId: " + tz);

  // The first and third branches fail and the middle one succeeds, so the text goes from
  // "viewport" straight to "offline". A closed target is folded into the same backend error.
  auto two = collect_branch_failures(
      branches, {std::unexpected(CoreError::target_closed()), {}, std::unexpected(CoreError::timeout(30000))});
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(two.error().get_if<CoreError::Backend>()->text,
            "viewport: " + CoreError::target_closed().text() + "; offline: " + CoreError::timeout(30000).text());
}

}  // namespace KESTRUNE_TEST_FILE
