#pragma once
// The command line every Chromium-family browser is started with.
#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

// Flags for automation: no first-run dialogs or background work, no
// throttling of hidden pages, predictable rendering, and cross-site frames kept
// in their page's process (no site isolation) so that one page session reaches
// every frame. Chromium honours only the last --disable-features switch, so
// the isolation features join the one list here.
inline constexpr std::array<std::string_view, 36> kChromiumFixedFlags = {
    "--disable-field-trial-config",
    "--disable-background-networking",
    "--disable-background-timer-throttling",
    "--disable-backgrounding-occluded-windows",
    "--disable-back-forward-cache",
    "--disable-breakpad",
    "--disable-client-side-phishing-detection",
    "--disable-component-extensions-with-background-pages",
    "--disable-component-update",
    "--no-default-browser-check",
    "--disable-default-apps",
    "--disable-dev-shm-usage",
    "--disable-edgeupdater",
    "--disable-extensions",
    "--disable-features=AvoidUnnecessaryBeforeUnloadCheckSync,BlockInsecurePrivateNetworkRequests,"
    "BoundaryEventDispatchTracksNodeRemoval,DestroyProfileOnBrowserClose,DialMediaRouteProvider,"
    "GlobalMediaControls,HttpsUpgrades,LensOverlay,MediaRouter,PaintHolding,"
    "PrivateNetworkAccessSendPreflights,ThirdPartyStoragePartitioning,Translate,AutoDeElevate,"
    "RenderDocument,OptimizationHints,msForceBrowserSignIn,msEdgeUpdateLaunchServicesPreferredVersion,IsolateOrigins,"
    "site-per-process",
    "--disable-site-isolation-trials",
    "--enable-features=CDPScreenshotNewSurface",
    "--allow-pre-commit-input",
    "--disable-hang-monitor",
    "--disable-ipc-flooding-protection",
    "--disable-popup-blocking",
    "--disable-prompt-on-repost",
    "--disable-renderer-backgrounding",
    "--force-color-profile=srgb",
    "--metrics-recording-only",
    "--no-first-run",
    "--password-store=basic",
    "--use-mock-keychain",
    "--no-service-autorun",
    "--export-tagged-pdf",
    "--disable-search-engine-choice-screen",
    "--unsafely-disable-devtools-self-xss-warnings",
    "--edge-skip-compat-layer-relaunch",
    "--enable-automation",
    "--disable-infobars",
    "--disable-sync",
};

// The fixed flags, "--enable-unsafe-swiftshader", the four headless flags when
// `headless`, "--no-sandbox", then the caller's arguments unchanged and in
// their order (nothing is merged or removed, so a caller can repeat or counter
// a fixed flag). The transports add their connection and profile flags.
std::vector<std::string> chromium_launch_args(bool headless, const std::vector<std::string>& args);

}  // namespace kestrune
