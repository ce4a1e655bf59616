#pragma once
// Browser types (which engine, which CDP transport) and the search for their
// executables.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "install/discovery_env.hpp"
#include "runtime/runtime.hpp"

namespace kestrune {

enum class BrowserKind : uint8_t { Chromium = 0, Firefox = 1, Webkit = 2 };

// "chromium", "firefox" or "webkit".
std::string_view browser_kind_name(BrowserKind kind);

// CDP transport choice of a browser type: 0 "pipe", 1 "ws", 2 absent or any
// other text. Only the lowest bit matters to a launch, so the pipe is the
// default.
enum : uint8_t { TransportPipe = 0, TransportWs = 1, TransportDefault = 2 };

class Browser;
class BrowserContext;
struct BrowserContextOptions;

// The launch options of BrowserType::launch that reach the core.
struct LaunchOptions {
  std::optional<std::string> executable_path;
  std::optional<std::vector<std::string>> args;
  std::optional<bool> headless;
  // Bounds the whole launch (start, first command, set-up): when it passes,
  // the browser is killed, its folders go and the launch fails with Timeout
  // "… while launching <browser>". None or 0: no bound of its own.
  std::optional<std::uint64_t> timeout;
};

// Options of a connection to a running browser: `headers` join its handshake (and the
// /json/version request), `timeout` bounds it (0 or none: no bound of its own),
// `slow_mo` has no effect.
struct ConnectOptions {
  std::optional<std::map<std::string, std::string>> headers;
  std::optional<double> slow_mo;
  std::optional<double> timeout;
};

struct BrowserType {
  BrowserKind kind = BrowserKind::Chromium;
  uint8_t transport = TransportDefault;

  // Starts the browser of the context "default" with the caller's options.
  rt::Task<Result<Browser>> launch(LaunchOptions options) const;
  // Reaches a running Chromium through `endpoint` (ws:// or http://).
  rt::Task<Result<Browser>> connect_over_cdp(std::string endpoint, ConnectOptions options = {}) const;
  // The same connection for every engine's `connect` (only Chromium can be reached).
  rt::Task<Result<Browser>> connect(std::string endpoint, ConnectOptions options = {}) const;
  // Launches with `user_data_dir` as the profile and gives the default context,
  // `options` stored as its options. The pages the browser opened at start are
  // the context's from then on, set up with the launch's viewport and the
  // options as a page the context opens is; a setting such a page refuses
  // fails the launch, the browser closed again. Closing that context closes
  // the browser.
  rt::Task<Result<BrowserContext>> launch_persistent_context(std::string user_data_dir, LaunchOptions launch,
                                                             std::optional<BrowserContextOptions> options) const;
};

// Searches the machine for a Chromium-family executable, favouring the headless
// shell for headless launches. Never fails: the bare name "chromium" when
// nothing is found.
std::string find_chromium(bool headless, const DiscoveryEnv& env = DiscoveryEnv::system());

// Searches for a Firefox executable; a Backend error naming FIREFOX_PATH when
// there is none.
Result<std::string> find_firefox(const DiscoveryEnv& env = DiscoveryEnv::system());

}  // namespace kestrune
