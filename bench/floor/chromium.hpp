#pragma once
// Chromium as the floors start it: the library's command line, headless, a
// profile folder of its own, the debugging pipe on descriptors 3 and 4 (one
// socket pair). No library code.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace bench {

// What the library puts on Chromium's command line (its fixed flags and the
// headless ones), followed by the flags the tests add.
inline const std::vector<std::string> kBrowserFlags = {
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
    "RenderDocument,OptimizationHints,msForceBrowserSignIn,msEdgeUpdateLaunchServicesPreferredVersion",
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
    "--headless",
    "--hide-scrollbars",
    "--mute-audio",
    "--blink-settings=primaryHoverType=2,availableHoverTypes=2,primaryPointerType=4,"
    "availablePointerTypes=4,preferredColorScheme=1",
    "--no-sandbox",
    // the tests' flags
    "--headless",
    "--no-sandbox",
    "--disable-gpu",
    "--disable-background-networking",
    "--disable-component-update",
    "--no-first-run",
    "--disable-dev-shm-usage",
};

class Browser {
 public:
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;
  ~Browser() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::error_code ignored;
    if (!profile_.empty()) std::filesystem::remove_all(profile_, ignored);
  }

  // Starts Chromium with the pipe on its 3 and 4; sets this side's socket.
  // Answers null when the profile folder, the socket pair or the fork fails.
  static std::unique_ptr<Browser> start(const std::string& chromium, int& our_end) {
    std::unique_ptr<Browser> b(new Browser());
    char dir[] = "/tmp/kestrune-bench-floor-XXXXXX";
    if (!::mkdtemp(dir)) return nullptr;
    b->profile_ = dir;
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return nullptr;
    std::vector<std::string> args{chromium, "--user-data-dir=" + b->profile_.string(), "--remote-debugging-pipe"};
    args.insert(args.end(), kBrowserFlags.begin(), kBrowserFlags.end());
    args.push_back("--no-startup-window");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
      ::close(sv[0]);
      ::close(sv[1]);
      return nullptr;
    }
    if (pid == 0) {
      ::setsid();
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      if (!std::getenv("KESTRUNE_BENCH_BROWSER_STDERR")) ::dup2(null, 2);
      // The copies on 3 and 4 must survive exec: dup2 clears close-on-exec,
      // except on the descriptor itself when it already is 3 or 4.
      for (int target : {3, 4}) {
        if (sv[1] == target)
          ::fcntl(target, F_SETFD, 0);
        else
          ::dup2(sv[1], target);
      }
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    b->pid_ = pid;
    ::close(sv[1]);
    our_end = sv[0];
    return b;
  }

 private:
  Browser() = default;
  pid_t pid_ = -1;
  std::filesystem::path profile_;
};

}  // namespace bench
