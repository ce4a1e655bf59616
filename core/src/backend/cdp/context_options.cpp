/*
 * Turns a context's emulation options into CDP command lists for one page, and the results of
 * running them into a single outcome. context_option_branches reads the options and the page's own
 * state and builds one labelled branch per option, or per group of options that share a command.
 * It uses device_metrics_params and emulate_media_command for the larger parameter sets. Once the
 * branches have run, collect_branch_failures pairs them with their results by position, so the
 * caller must keep both lists in the same order. Nothing here keeps state between calls.
 */
#include "backend/cdp/context_options.hpp"
#include "backend/protocol_numbers.hpp"

#include <cmath>
#include <utility>

namespace kestrune {
namespace {

// Builds the ordinary step: its failure counts and it goes through the page's session. Callers
// that need otherwise change the flags on the returned value.
BranchSend send(std::string method, nlohmann::json params) {
  return BranchSend{CdpCommand{std::move(method), std::move(params)}, false, false};
}

}  // namespace

nlohmann::json device_metrics_params(const ViewportRecord& viewport) {
  nlohmann::json orientation = nlohmann::json::object();
  // Only a mobile viewport can be portrait or turned: 844x390 gives angle 90 landscape, 390x844
  // gives angle 0 portrait, and so does a square one unless its landscape flag is set. A desktop
  // viewport is landscape at angle 0 whatever its shape.
  if (viewport.mobile && (viewport.landscape || viewport.width > viewport.height)) {
    orientation["angle"] = 90;
    orientation["type"] = "landscapePrimary";
  } else if (viewport.mobile) {
    orientation["angle"] = 0;
    orientation["type"] = "portraitPrimary";
  } else {
    orientation["angle"] = 0;
    orientation["type"] = "landscapePrimary";
  }
  nlohmann::json p = nlohmann::json::object();
  p["width"] = viewport.width;
  p["height"] = viewport.height;
  // JSON cannot express NaN or infinity, so the factor goes through finite_or_null.
  p["deviceScaleFactor"] = finite_or_null(viewport.device_scale_factor);
  p["mobile"] = viewport.mobile;
  p["screenWidth"] = viewport.width;
  p["screenHeight"] = viewport.height;
  p["screenOrientation"] = std::move(orientation);
  return p;
}

CdpCommand emulate_media_command(const MediaRecord& media) {
  nlohmann::json features = nlohmann::json::array();
  const std::pair<std::string_view, const MediaFeature*> rows[] = {
      {"prefers-color-scheme", &media.color_scheme},
      {"prefers-reduced-motion", &media.reduced_motion},
      {"forced-colors", &media.forced_colors},
      {"prefers-contrast", &media.contrast},
  };
  for (const auto& [name, value] : rows) {
    // The pointer leads to a feature with two levels of optional. A feature that is unset and one
    // that is set but holds no value are both left out of the list.
    if (*value && **value) features.push_back({{"name", name}, {"value", ***value}});
  }
  nlohmann::json p = nlohmann::json::object();
  p["media"] = media.media && *media.media ? **media.media : std::string();
  p["features"] = std::move(features);
  return CdpCommand{"Emulation.setEmulatedMedia", std::move(p)};
}

CdpCommand touch_emulation_command() {
  return CdpCommand{"Emulation.setTouchEmulationEnabled", {{"enabled", true}, {"maxTouchPoints", 5}}};
}

std::vector<ContextOptionBranch> context_option_branches(const ContextEmulationOptions& o,
                                                         const ContextPageState& page) {
  std::vector<ContextOptionBranch> branches;
  // The label is stored as a view, so it must outlive the branch; the string literals passed below
  // do.
  auto add = [&](std::string_view label, std::vector<BranchStep> steps) {
    branches.push_back(ContextOptionBranch{label, std::move(steps)});
  };

  // Viewport and screen share one metrics command so neither overwrites the
  // other's size; a viewport the page set itself is left alone.
  const bool viewport_runs = !o.viewport_disabled && !page.page_viewport_set;
  // This branch runs even when no viewport option is given: the record's defaults then apply,
  // 1280x720 at scale 1.
  if (viewport_runs) {
    ViewportRecord v;
    if (o.viewport) {
      v.width = o.viewport->width;
      v.height = o.viewport->height;
    }
    v.device_scale_factor = o.device_scale_factor.value_or(1.0);
    v.mobile = o.is_mobile.value_or(false);
    v.touch = o.has_touch.value_or(false);
    nlohmann::json metrics = device_metrics_params(v);
    // Must follow device_metrics_params, which fills the screen size with the viewport's. A
    // viewport of 800x600 with a screen of 1920x1080 keeps width 800 and reports screenWidth 1920;
    // the orientation still comes from the viewport.
    if (o.screen) {
      metrics["screenWidth"] = o.screen->width;
      metrics["screenHeight"] = o.screen->height;
    }
    add("viewport", {BranchSetViewport{v, std::move(metrics)}});
  }
  // Reached only when the viewport is disabled and the page has set none. The command cannot carry
  // a screen size alone, so the screen's size also serves as the viewport's.
  if (o.screen && !viewport_runs && !page.page_viewport_set) {
    nlohmann::json p = nlohmann::json::object();
    p["width"] = o.screen->width;
    p["height"] = o.screen->height;
    p["deviceScaleFactor"] = 1;
    p["mobile"] = false;
    p["screenWidth"] = o.screen->width;
    p["screenHeight"] = o.screen->height;
    p["screenOrientation"] = {{"angle", 0}, {"type", "landscapePrimary"}};
    add("screen", {send("Emulation.setDeviceMetricsOverride", std::move(p))});
  }
  if (o.user_agent) {
    add("userAgent", {send("Network.setUserAgentOverride", {{"userAgent", *o.user_agent}})});
  }
  if (o.locale) {
    BranchSend locale = send("Emulation.setLocaleOverride", {{"locale", *o.locale}});
    // With the outcome ignored, a refused locale override does not stop the next step from setting
    // the accepted language.
    locale.ignore_outcome = true;
    // Carries the configured user agent: an empty one would reset it.
    add("locale", {std::move(locale),
                   send("Network.setUserAgentOverride",
                        {{"userAgent", o.user_agent.value_or("")}, {"acceptLanguage", *o.locale}})});
  }
  if (o.timezone_id) {
    add("timezoneId",
        {send("Emulation.setTimezoneOverride", {{"timezoneId", *o.timezone_id}})});
  }
  if (o.java_script_enabled) {
    // The command takes the opposite sense: enabled true sends value false.
    add("javaScriptEnabled",
        {send("Emulation.setScriptExecutionDisabled", {{"value", !*o.java_script_enabled}})});
  }
  if (o.bypass_csp) {
    add("bypassCSP", {send("Page.setBypassCSP", {{"enabled", *o.bypass_csp}})});
  }
  if (o.ignore_https_errors) {
    add("ignoreHTTPSErrors",
        {send("Security.setIgnoreCertificateErrors", {{"ignore", *o.ignore_https_errors}})});
  }
  if (o.http_credentials) add("httpCredentials", {BranchHttpCredentials{*o.http_credentials}});
  if (o.service_workers) {
    std::vector<BranchStep> steps;
    // Any value other than "block" still adds the branch, but with no steps.
    if (*o.service_workers == "block") {
      steps.push_back(send("Page.addScriptToEvaluateOnNewDocument",
                           {{"source", std::string(kBlockServiceWorkersScript)}}));
    }
    add("serviceWorkers", std::move(steps));
  }
  if (o.accept_downloads) {
    nlohmann::json p = nlohmann::json::object();
    // A false option denies downloads even when the page has a folder.
    if (*o.accept_downloads && page.downloads_folder) {
      // Downloads the page already routes to its own folder stay there.
      p["behavior"] = "allowAndName";
      p["downloadPath"] = *page.downloads_folder;
    } else {
      p["behavior"] = *o.accept_downloads ? "allow" : "deny";
      p["downloadPath"] = "";
    }
    p["eventsEnabled"] = true;
    add("acceptDownloads", {send("Browser.setDownloadBehavior", std::move(p))});
  }
  if (o.extra_http_headers) {
    nlohmann::json headers = nlohmann::json::object();
    for (const auto& [name, value] : *o.extra_http_headers) headers[name] = value;
    add("extraHTTPHeaders", {send("Network.setExtraHTTPHeaders", {{"headers", std::move(headers)}})});
  }
  // One command carries all four features. Separate branches run concurrently, so each would
  // replace the features set by another.
  if (o.color_scheme || o.reduced_motion || o.forced_colors || o.contrast) {
    MediaRecord media{std::nullopt, o.color_scheme, o.reduced_motion, o.forced_colors, o.contrast};
    add("media (colorScheme/reducedMotion/forcedColors/contrast)",
        {BranchSend{emulate_media_command(media), false, false}});
  }
  if (o.geolocation) {
    add("geolocation", {send("Emulation.setGeolocationOverride",
                             {{"latitude", finite_or_null(o.geolocation->latitude)},
                              {"longitude", finite_or_null(o.geolocation->longitude)},
                              {"accuracy", finite_or_null(o.geolocation->accuracy)}})});
  }
  if (o.permissions) {
    nlohmann::json p = nlohmann::json::object();
    p["permissions"] = *o.permissions;
    if (o.permissions_origin) p["origin"] = *o.permissions_origin;
    if (page.browser_context_id) p["browserContextId"] = *page.browser_context_id;
    BranchSend grant = send("Browser.grantPermissions", std::move(p));
    // Grants belong to the browser context rather than to a page, so the command goes without the
    // page's session.
    grant.browser_target = true;
    add("permissions", {std::move(grant)});
  }
  if (o.offline) {
    // Offline false is sent too, which lifts an earlier offline state. Throughput -1 means no
    // throttling.
    add("offline", {send("Network.emulateNetworkConditions", {{"offline", *o.offline},
                                                              {"latency", 0},
                                                              {"downloadThroughput", -1},
                                                              {"uploadThroughput", -1}})});
  }
  return branches;
}

Result<void> collect_branch_failures(const std::vector<ContextOptionBranch>& branches,
                                     const std::vector<Result<void>>& outcomes) {
  std::string joined;
  // Stops at the shorter list, so a branch without an outcome is not reported.
  for (std::size_t i = 0; i < branches.size() && i < outcomes.size(); ++i) {
    if (outcomes[i]) continue;
    if (!joined.empty()) joined += "; ";
    joined += branches[i].label;
    joined += ": ";
    joined += outcomes[i].error().text();
  }
  // Each failure adds at least its ": " separator, so an empty text proves that none was found,
  // even if an error's own message is empty.
  if (joined.empty()) return {};
  return std::unexpected(CoreError::backend(std::move(joined)));
}

}  // namespace kestrune
