#pragma once
// What a launch is asked to do and what it holds: the launch options, the way
// the browser is obtained, and one browser per named context.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "backend/dispatch/dispatch.hpp"
#include "backend/page_helpers.hpp"
#include "browser/browser_type.hpp"
#include "error.hpp"
#include "install/discovery_env.hpp"
#include "runtime/runtime.hpp"

namespace kestrune {

struct ContextRegistries;  // browser_context.hpp
class PageState;          // page/page.hpp
// A new, empty set of per-context registries.
std::shared_ptr<ContextRegistries> make_context_registries();

// How the browser of a state is obtained.
struct LaunchMode {
  // Start a browser process.
  struct Launch {
    bool operator==(const Launch&) const = default;
  };
  // An endpoint of a running browser: a ws:// URL or an http:// address.
  struct ConnectEndpoint {
    std::string endpoint;
    // Sent with the endpoint's requests (checked: no CR, LF or NUL).
    std::vector<std::pair<std::string, std::string>> headers;
    bool operator==(const ConnectEndpoint&) const = default;
  };
  // A running Chrome of a channel, found through its DevToolsActivePort file.
  struct ConnectRunning {
    std::string channel;
    std::optional<std::string> user_data_dir;
    bool operator==(const ConnectRunning&) const = default;
  };
  std::variant<Launch, ConnectEndpoint, ConnectRunning> value;
  bool operator==(const LaunchMode&) const = default;
};

// The core launch options the launch path reads.
struct LaunchConfig {
  std::optional<std::string> executable_path;
  std::vector<std::string> args;
  std::optional<std::string> user_data_dir;
  std::optional<ViewportSpec> viewport = ViewportSpec{};
  bool headless = true;
  BrowserKind browser = BrowserKind::Chromium;
  BackendKind backend = BackendKind::CdpPipe;
  // Firefox: the session accepts insecure certificates from its start, the
  // only way its default user context does (a persistent context that
  // ignores HTTPS errors).
  bool accept_insecure_certs = false;
};

// One named context inside a launched or connected browser.
struct ContextRecord {
  std::vector<AnyPage> pages;
  // The one core page state of each listed page that has been given one: held
  // here while the page is listed, so every handle, event and listing of the
  // page finds the same state whoever else lets go of it.
  std::vector<std::shared_ptr<PageState>> page_states;
  std::string name;
  std::optional<std::string> browser_context_id;
  // Index into `pages` of the page used for cookie operations.
  std::size_t current_page = 0;
  // The dialog, file-chooser and download handlers and the logs that the
  // context's pages share with their event tasks.
  ContextHandlers handlers;
};

// One launched or connected browser.
struct BrowserEntry {
  AnyBrowser browser;
  std::map<std::string, ContextRecord> contexts;
  uint64_t sequence = 0;

  // The record of a context name, created empty on first use.
  ContextRecord& context_entry(const std::string& name);
};

// Everything one Browser owns: the resolved options and one browser per named
// context, each launched with the same options the first time its name is used.
struct BrowserState {
  std::string executable;
  std::vector<std::string> args;
  std::optional<std::string> user_data_dir;
  LaunchMode mode;
  std::optional<ViewportSpec> viewport;
  std::map<std::string, BrowserEntry> browsers;
  std::shared_ptr<std::atomic<bool>> connected = std::make_shared<std::atomic<bool>>(false);
  // Set by `close`: the state launches and connects nothing more.
  bool closed = false;
  // The reason the caller gave for closing, carried by the errors of later calls.
  std::optional<std::string> close_reason;
  uint64_t launch_count = 0;
  // Extra arguments, and another way of obtaining the browser, per context name.
  std::function<std::vector<std::string>(const std::string&)> args_hook;
  std::function<std::optional<LaunchMode>(const std::string&)> mode_hook;
  bool headless = true;
  BackendKind backend = BackendKind::CdpPipe;
  bool accept_insecure_certs = false;
  // Launched for one persistent context: closing that context closes the browser.
  bool persistent = false;
  // The contexts' event hubs, closed flags, stored options, bindings and
  // storage-state marks, by context key (browser_context.hpp).
  std::shared_ptr<ContextRegistries> registries = make_context_registries();

  // Resolves the executable and builds the state. Never fails: a missing
  // executable shows when the process is started.
  static BrowserState create(LaunchMode mode, LaunchConfig config, const DiscoveryEnv& env = DiscoveryEnv::system());

  // Makes sure the browser of context `name` exists. The caller gives the
  // state exclusive access for the whole run. On failure nothing is stored and
  // whatever the attempt made (process, profile folder, connection) is gone.
  // A closed state fails with TargetClosed (with the close reason when one was
  // given) and starts nothing. A browser connected to, or launched for a
  // persistent context, has the pages it already shows adopted into the
  // record of its context "default".
  rt::Task<Result<void>> launch(std::string name);
  rt::Task<Result<void>> launch_default() { return launch("default"); }

  // Ends the backend context of a full context name (its answer discarded)
  // and forgets the context's record. The caller holds the state exclusively.
  rt::Task<void> close_context(std::string full_name);

  // Stops every browser (its child and process group killed at once, no
  // protocol command), drops them and marks the state disconnected and closed;
  // every page of it reads closed from then on. Never fails.
  rt::Task<void> close();
};

// The executable a launch with `config` would start.
std::string resolve_executable(const LaunchConfig& config, const DiscoveryEnv& env = DiscoveryEnv::system());

}  // namespace kestrune
