#include "browser/browser_type.hpp"

#include <fmt/format.h>

#include "backend/page_helpers.hpp"
#include "browser/browser.hpp"
#include "browser/browser_context.hpp"
#include "browser/state.hpp"
#include "util/text.hpp"

namespace kestrune {

namespace {

rt::Task<Result<Browser>> start(LaunchMode mode, LaunchConfig config) {
  BrowserState state = BrowserState::create(std::move(mode), std::move(config));
  if (auto r = co_await state.launch_default(); !r) co_return std::unexpected(std::move(r.error()));
  co_return Browser::create(std::move(state));
}

LaunchConfig launch_config(BrowserKind kind, uint8_t transport, LaunchOptions options) {
  LaunchConfig config;
  config.executable_path = std::move(options.executable_path);
  config.args = options.args.value_or(std::vector<std::string>{});
  config.headless = options.headless.value_or(true);
  config.browser = kind;
  switch (kind) {
    case BrowserKind::Webkit: config.backend = BackendKind::WebKit; break;
    case BrowserKind::Firefox: config.backend = BackendKind::Bidi; break;
    case BrowserKind::Chromium:
      config.backend = (transport & 1) ? BackendKind::CdpRaw : BackendKind::CdpPipe;
      break;
  }
  return config;
}

// The pages a persistent profile opened at start get what the context gives
// each page it opens: the viewport (the options', else the launch's), the
// options' emulated settings and, in the first of them, the storage state.
rt::Task<Result<void>> set_up_adopted_pages(BrowserContext context, std::optional<BrowserContextOptions> options) {
  std::vector<AnyPage> pages;
  std::optional<ViewportSpec> viewport;
  {
    auto state = co_await context.state()->read();
    viewport = state->viewport;
    if (auto record = lookup_named_context(*state, context.name())) pages = (*record)->pages;
  }
  if (options && (options->emulation.viewport_disabled || options->emulation.viewport))
    viewport = viewport_of_options(options->emulation);
  for (const AnyPage& page : pages) {
    if (viewport) {
      auto sized = co_await page.set_viewport(*viewport);
      if (!sized) co_return sized;
    }
    if (options) {
      auto applied = co_await page.apply_context_options(options->emulation);
      if (!applied) co_return applied;
    }
  }
  if (options && !pages.empty()) co_return co_await apply_storage_state(pages.front(), context, options->storage_state);
  co_return Result<void>{};
}

// A persistent launch gives the default context, `options` stored as its
// options and its open pages set up with them. A failure after the start
// closes the browser again.
rt::Task<Result<BrowserContext>> start_persistent(LaunchConfig config, std::optional<BrowserContextOptions> options) {
  BrowserState state = BrowserState::create(LaunchMode{LaunchMode::Launch{}}, std::move(config));
  state.persistent = true;
  if (auto r = co_await state.launch_default(); !r) co_return std::unexpected(std::move(r.error()));
  Browser browser = Browser::create(std::move(state));
  BrowserContext context = browser.default_context();
  if (options) {
    auto& registries = *browser.registries();
    save_context_options(*registries.record_video, *registries.options, context.key(), *options);
  }
  auto set_up = co_await set_up_adopted_pages(context, std::move(options));
  if (!set_up) {
    auto closing = browser.close();
    co_await std::move(closing);
    co_return std::unexpected(std::move(set_up.error()));
  }
  co_return context;
}

// A launch within the caller's time-out. When it passes, the launch is
// cancelled and unwound before the failure is given: dropping what it had
// started kills the browser (its whole process group) and removes its
// folders.
template <class Launched>
rt::Task<Result<Launched>> within_launch_timeout(BrowserKind kind, std::optional<std::uint64_t> timeout_ms,
                                                 rt::Task<Result<Launched>> launching) {
  if (!timeout_ms || *timeout_ms == 0) co_return co_await std::move(launching);
  const auto deadline = navigation_deadline(*timeout_ms);
  auto started = co_await rt::with_deadline(deadline, std::move(launching));
  // A step cut short by the deadline may report its cancellation as its own failure.
  if (!started || (!*started && rt::Clock::now() >= deadline))
    co_return std::unexpected(CoreError::timeout(*timeout_ms, fmt::format("launching {}", browser_kind_name(kind))));
  co_return std::move(*started);
}

// A WebKit build is started through its own launcher script, found as the
// launcher lookup says: an executable of the caller's cannot take its place.
Result<void> check_launch_options(BrowserKind kind, const LaunchOptions& options) {
  if (kind == BrowserKind::Webkit && options.executable_path) {
    return std::unexpected(CoreError::invalid_argument(
        "executablePath", "a WebKit launch starts the launcher script of a WebKit build (KESTRUNE_WEBKIT or the "
                          "browsers folder) and cannot start another executable"));
  }
  return {};
}

}  // namespace

rt::Task<Result<Browser>> BrowserType::launch(LaunchOptions options) const {
  if (auto checked = check_launch_options(kind, options); !checked) co_return std::unexpected(std::move(checked.error()));
  LaunchMode mode{LaunchMode::Launch{}};
  const auto timeout = options.timeout;
  auto launching = start(std::move(mode), launch_config(kind, transport, std::move(options)));
  co_return co_await within_launch_timeout(kind, timeout, std::move(launching));
}

rt::Task<Result<BrowserContext>> BrowserType::launch_persistent_context(
    std::string user_data_dir, LaunchOptions launch, std::optional<BrowserContextOptions> options) const {
  if (auto checked = check_launch_options(kind, launch); !checked) co_return std::unexpected(std::move(checked.error()));
  const auto timeout = launch.timeout;
  LaunchConfig config = launch_config(kind, transport, std::move(launch));
  config.user_data_dir = std::move(user_data_dir);
  config.accept_insecure_certs = options && options->emulation.ignore_https_errors.value_or(false);
  auto launching = start_persistent(std::move(config), std::move(options));
  co_return co_await within_launch_timeout(kind, timeout, std::move(launching));
}

rt::Task<Result<Browser>> BrowserType::connect(std::string endpoint, ConnectOptions options) const {
  co_return co_await connect_over_cdp(std::move(endpoint), std::move(options));
}

rt::Task<Result<Browser>> BrowserType::connect_over_cdp(std::string endpoint, ConnectOptions options) const {
  if (kind != BrowserKind::Chromium)
    co_return std::unexpected(CoreError::unsupported(fmt::format(
        "connectOverCDP is only supported for Chromium ({} cannot use the Chrome DevTools Protocol)",
        browser_kind_name(kind))));
  LaunchMode::ConnectEndpoint target;
  target.endpoint = endpoint;
  if (options.headers) {
    for (const auto& [name, value] : *options.headers) {
      constexpr std::string_view kBreaks("\r\n\0", 3);
      if (name.find_first_of(kBreaks) != std::string::npos || value.find_first_of(kBreaks) != std::string::npos)
        co_return std::unexpected(CoreError::invalid_argument(
            "headers", fmt::format("header {} holds a CR, LF or NUL character", text::quoted(name))));
      target.headers.emplace_back(name, value);
    }
  }
  LaunchConfig config;
  config.headless = true;
  config.browser = BrowserKind::Chromium;
  config.backend = BackendKind::CdpRaw;
  LaunchMode mode{std::move(target)};
  // A time-out of 0 (or none) leaves the connection to its own limits.
  const std::uint64_t timeout_ms = options.timeout && *options.timeout >= 1 ? static_cast<std::uint64_t>(*options.timeout) : 0;
  if (timeout_ms == 0) co_return co_await start(std::move(mode), std::move(config));
  const auto deadline = rt::Clock::now() + std::chrono::milliseconds(timeout_ms);
  auto started = co_await rt::with_deadline(deadline, start(std::move(mode), std::move(config)));
  // A step cut short by the deadline may report its cancellation as its own failure.
  if (!started || (!*started && rt::Clock::now() >= deadline))
    co_return std::unexpected(CoreError::timeout(timeout_ms, fmt::format("connecting to {}", endpoint)));
  co_return std::move(*started);
}

}  // namespace kestrune
