/*
 * Checks the whole command line built for a Chromium launch, flag by flag and in order. Expected
 * lists are put together from a fixed block, a headless block and --no-sandbox, followed by the
 * caller's arguments, and compared with what chromium_launch_args returns. The comparison is
 * exact, so adding, dropping or moving a flag in the launcher needs the same change here, and a
 * change in number also needs new counts.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "browser/chromium_args.hpp"

using kestrune::chromium_launch_args;

namespace {

const std::vector<std::string> kFixed = {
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
    "GlobalMediaControls,HttpsUpgrades,LensOverlay,MediaRouter,PaintHolding,PrivateNetworkAccessSendPreflights,"
    "ThirdPartyStoragePartitioning,Translate,AutoDeElevate,RenderDocument,OptimizationHints,"
    "msForceBrowserSignIn,msEdgeUpdateLaunchServicesPreferredVersion,IsolateOrigins,site-per-process",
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
    "--enable-unsafe-swiftshader",
};

// Expected between the fixed block and --no-sandbox, and just when the headless parameter is true.
// The last two literals join into one flag, so this block holds four entries.
const std::vector<std::string> kHeadless = {
    "--headless",
    "--hide-scrollbars",
    "--mute-audio",
    "--blink-settings=primaryHoverType=2,availableHoverTypes=2,primaryPointerType=4,availablePointerTypes=4,"
    "preferredColorScheme=1",
};

std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace

TEST(ChromiumLaunchArgs, ExactListAndOrder) {
  // Guards the list above against a lost comma: adjacent literals would silently merge two flags
  // into one and the size would drop to 36. The long --disable-features value relies on that same
  // joining and counts as one entry.
  ASSERT_EQ(kFixed.size(), 37u);
  struct Case {
    bool headless;
    std::vector<std::string> caller;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {false, {}, concat({kFixed, {"--no-sandbox"}})},
      {true, {}, concat({kFixed, kHeadless, {"--no-sandbox"}})},
      // Caller arguments come last, unchanged, even when they repeat or counter a fixed flag.
      {true,
       {"--window-size=800,600", "--no-sandbox", "--disable-sync"},
       concat({kFixed, kHeadless, {"--no-sandbox", "--window-size=800,600", "--no-sandbox", "--disable-sync"}})},
      // A caller's --headless in a headed launch stays at its place and brings no other headless flag.
      {false, {"--headless"}, concat({kFixed, {"--no-sandbox", "--headless"}})},
  };
  for (const auto& c : cases) {
    auto got = chromium_launch_args(c.headless, c.caller);
    EXPECT_EQ(got, c.expected);
    // Without the caller's part, 37 fixed flags and --no-sandbox make 38, and the four headless
    // flags bring it to 42.
    EXPECT_EQ(got.size() - c.caller.size(), c.headless ? 42u : 38u);
  }
}
