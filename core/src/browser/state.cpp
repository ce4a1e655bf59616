#include "browser/state.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "backend/async_tempdir.hpp"
#include "browser/browser_context.hpp"
#include "browser/cdp_endpoint.hpp"
#include "browser/chromium_args.hpp"
#include "util/text.hpp"

namespace kestrune {
namespace fs = std::filesystem;

ContextRecord& BrowserEntry::context_entry(const std::string& name) {
  auto it = contexts.find(name);
  if (it == contexts.end()) it = contexts.emplace(name, ContextRecord{.name = name}).first;
  return it->second;
}

std::string resolve_executable(const LaunchConfig& config, const DiscoveryEnv& env) {
  if (config.executable_path) return *config.executable_path;
  if (config.browser == BrowserKind::Firefox) {
    if (auto v = env.var("FIREFOX_PATH")) return *v;
    if (auto found = find_firefox(env)) return *found;
  }
  return find_chromium(config.headless, env);
}

BrowserState BrowserState::create(LaunchMode mode, LaunchConfig config, const DiscoveryEnv& env) {
  BrowserState state;
  state.executable = resolve_executable(config, env);
  state.args = std::move(config.args);
  state.user_data_dir = std::move(config.user_data_dir);
  state.mode = std::move(mode);
  state.viewport = config.viewport;
  state.headless = config.headless;
  state.backend = config.backend;
  state.accept_insecure_certs = config.accept_insecure_certs;
  return state;
}

namespace {

// The argument list of one context's browser.
std::vector<std::string> context_args(const BrowserState& s, const std::string& name) {
  std::vector<std::string> args = s.args;
  if (s.args_hook) {
    auto more = s.args_hook(name);
    args.insert(args.end(), more.begin(), more.end());
  }
  if (s.viewport) {
    bool has_size = false;
    for (const auto& a : args) has_size = has_size || a.starts_with("--window-size");
    if (!has_size) args.push_back(fmt::format("--window-size={},{}", s.viewport->width, s.viewport->height));
  }
  return args;
}

// A profile folder of the launch: the caller's, or a new temporary one.
Result<std::pair<std::string, std::optional<AsyncTempDir>>> profile_folder(const BrowserState& s,
                                                                          std::string_view prefix) {
  if (s.user_data_dir) return std::pair{*s.user_data_dir, std::optional<AsyncTempDir>()};
  auto dir = AsyncTempDir::create(prefix);
  if (!dir) return std::unexpected(CoreError::backend(fmt::format("create user-data-dir: {}", bare_error_text(dir.error()))));
  std::string path = dir->path().native();
  return std::pair{std::move(path), std::optional<AsyncTempDir>(std::move(*dir))};
}

rt::Task<Result<AnyBrowser>> launch_cdp(const BrowserState& s, const std::vector<std::string>& args) {
  const bool pipe = s.backend == BackendKind::CdpPipe;
  auto full = chromium_launch_args(s.headless, args);
  auto profile = profile_folder(s, pipe ? "kestrune-pipe-" : "kestrune-raw-");
  if (!profile) co_return std::unexpected(std::move(profile.error()));
  auto& [folder, temp_dir] = *profile;
  co_return co_await AnyBrowser::launch_chromium(s.backend, s.executable, std::move(folder), std::move(temp_dir),
                                                 std::move(full));
}

rt::Task<Result<AnyBrowser>> launch_bidi(const BrowserState& s, std::vector<std::string> args) {
  if (s.headless) args.push_back("--headless");
  std::string lower = text::ascii_lowercase(s.executable);
  if (lower.find("firefox") == std::string::npos)
    co_return std::unexpected(CoreError::unsupported(fmt::format(
        "BiDi backend requires Firefox (found: {}). Chrome does not have built-in BiDi support -- use the CDP "
        "backend for Chrome. Set FIREFOX_PATH or install Firefox.",
        s.executable)));
  const bool headless = std::find(args.begin(), args.end(), "--headless") != args.end();
  auto launch = BidiSession::launch(s.executable, std::move(args), headless, s.user_data_dir,
                                    s.accept_insecure_certs);
  auto launched = co_await std::move(launch);
  if (!launched) co_return std::unexpected(std::move(launched.error()));
  co_return AnyBrowser(AnyBrowser::Bidi{BidiBrowser::from_launch(std::move(*launched))});
}

// Once the connection ends by itself (the browser exited or was killed), the state
// reads disconnected and its contexts' event waits end, as after a close.
void watch_connection(const AnyBrowser& browser, std::shared_ptr<std::atomic<bool>> connected,
                      std::shared_ptr<ContextHubRegistry> hubs) {
  browser.when_disconnected([connected = std::move(connected), hubs = std::move(hubs)] {
    connected->store(false);
    std::lock_guard lock(hubs->mutex);
    for (auto& [key, hub] : hubs->hubs) hub->sender.close();
  });
}

rt::Task<Result<AnyBrowser>> connect(const LaunchMode& mode) {
  Result<std::string> url;
  WsHeaders headers;
  if (auto e = std::get_if<LaunchMode::ConnectEndpoint>(&mode.value)) {
    headers = e->headers;
    url = co_await resolve_endpoint(e->endpoint, headers);
  } else {
    const auto& r = std::get<LaunchMode::ConnectRunning>(mode.value);
    // The browser's port file is read on the blocking pool, away from the caller's thread.
    auto resolving = rt::spawn_blocking([r] { return resolve_running(r.channel, r.user_data_dir); });
    url = co_await std::move(resolving);
  }
  if (!url) co_return std::unexpected(std::move(url.error()));
  co_return co_await AnyBrowser::connect_chromium(std::move(*url), std::move(headers));
}

}  // namespace

rt::Task<Result<void>> BrowserState::launch(std::string name) {
  if (closed) co_return std::unexpected(CoreError::target_closed(close_reason));
  if (browsers.contains(name)) co_return Result<void>{};
  LaunchMode chosen = mode;
  if (mode_hook) {
    if (auto m = mode_hook(name)) chosen = std::move(*m);
  }
  auto args = context_args(*this, name);
  const bool connecting = !std::holds_alternative<LaunchMode::Launch>(chosen.value);
  Result<AnyBrowser> browser = std::unexpected(CoreError::not_connected());
  if (connecting) {
    browser = co_await connect(chosen);
  } else {
    switch (backend) {
      case BackendKind::CdpPipe:
      case BackendKind::CdpRaw:
        browser = co_await launch_cdp(*this, args);
        break;
      case BackendKind::Bidi:
        browser = co_await launch_bidi(*this, std::move(args));
        break;
      case BackendKind::WebKit: {
        // The launcher finds the build itself; it gets the caller's own
        // arguments (none of the Chromium command line) and profile folder.
        WebKitLaunchOptions options{.args = this->args, .user_data_dir = {}, .proxy_server = {},
                                    .proxy_bypass_list = {}, .headless = headless};
        if (user_data_dir) options.user_data_dir = fs::path(*user_data_dir);
        browser = co_await AnyBrowser::launch_webkit(std::move(options));
        break;
      }
    }
  }
  if (!browser) co_return std::unexpected(std::move(browser.error()));
  BrowserEntry entry{.browser = std::move(*browser), .contexts = {}, .sequence = 0};
  if (connecting || persistent) {
    // Adopt the pages the browser already shows (a running browser's, or what
    // a persistent profile opens at start). A failed listing adopts none from
    // a running browser, and fails a persistent launch, whose context would
    // otherwise miss its pages. A persistent launch that finds none keeps no
    // record, so the context goes on as before its first page.
    auto pages = co_await entry.browser.list_pages();
    if (!pages && !connecting) {
      std::optional<fs::path> caller_profile;
      if (user_data_dir) caller_profile = fs::path(*user_data_dir);
      co_await entry.browser.stop(std::move(caller_profile));
      co_return std::unexpected(std::move(pages.error()));
    }
    if (pages && (connecting || !pages->empty())) {
      auto& record = entry.context_entry("default");
      auto hub = context_hub_entry(*registries->hubs, context_key(name, "default"));
      for (auto& page : *pages) {
        spawn_page_event_tasks(page, record.handlers);
        forward_page_errors(page.event_hub()->sender.subscribe(), hub->sender).detach();
        record.pages.push_back(std::move(page));
      }
    }
  }
  entry.sequence = ++launch_count;
  connected->store(true);
  watch_connection(entry.browser, connected, registries->hubs);
  browsers.insert_or_assign(std::move(name), std::move(entry));
  co_return Result<void>{};
}

rt::Task<void> BrowserState::close_context(std::string full_name) {
  auto [instance, context] = split_context_name(full_name);
  auto entry = browsers.find(instance);
  if (entry == browsers.end()) co_return;
  auto record = entry->second.contexts.find(context);
  if (record == entry->second.contexts.end()) co_return;
  if (auto id = record->second.browser_context_id) {
    auto closed = co_await entry->second.browser.close_context(std::move(*id));
    (void)closed;  // the context is forgotten whatever the browser answered
  }
  entry->second.contexts.erase(context);
}

rt::Task<void> BrowserState::close() {
  connected->store(false);
  closed = true;
  {
    // The contexts' event waits end: no context of this browser reports anything more.
    std::lock_guard lock(registries->hubs->mutex);
    for (auto& [key, hub] : registries->hubs->hubs) hub->sender.close();
  }
  auto taken = std::move(browsers);
  browsers.clear();
  // The pages go with their browser: each reads closed (with the reason given),
  // what is asked of it fails at once, and whatever waits on it ends now rather
  // than at its own time-out.
  for (auto& [name, entry] : taken)
    for (auto& [context, record] : entry.contexts)
      for (const auto& page : record.pages) page.end(close_reason);
  while (!taken.empty()) {
    // Each entry is dropped once its browser is stopped: its profile folder
    // goes and its connection closes.
    auto node = taken.extract(taken.begin());
    BrowserEntry& entry = node.mapped();
    std::optional<fs::path> caller_profile;
    if (user_data_dir) caller_profile = fs::path(*user_data_dir);
    co_await entry.browser.stop(std::move(caller_profile));
  }
}

}  // namespace kestrune
