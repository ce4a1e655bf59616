#include "browser/browser_type.hpp"

#include <fmt/format.h>

#include "browser/browser.hpp"
#include "browser/browser_context.hpp"
#include "browser/state.hpp"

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

}  // namespace

rt::Task<Result<Browser>> BrowserType::launch(LaunchOptions options) const {
  LaunchMode mode{LaunchMode::Launch{}};
  co_return co_await start(std::move(mode), launch_config(kind, transport, std::move(options)));
}

rt::Task<Result<BrowserContext>> BrowserType::launch_persistent_context(
    std::string user_data_dir, LaunchOptions launch, std::optional<BrowserContextOptions> options) const {
  LaunchConfig config = launch_config(kind, transport, std::move(launch));
  config.user_data_dir = std::move(user_data_dir);
  BrowserState state = BrowserState::create(LaunchMode{LaunchMode::Launch{}}, std::move(config));
  state.persistent = true;
  if (auto r = co_await state.launch_default(); !r) co_return std::unexpected(std::move(r.error()));
  Browser browser = Browser::create(std::move(state));
  BrowserContext context = browser.default_context();
  if (options) {
    auto& registries = *browser.registries();
    save_context_options(*registries.record_video, *registries.options, context.key(), std::move(*options));
  }
  co_return context;
}

rt::Task<Result<Browser>> BrowserType::connect(std::string endpoint, ConnectOptions options) const {
  co_return co_await connect_over_cdp(std::move(endpoint), std::move(options));
}

rt::Task<Result<Browser>> BrowserType::connect_over_cdp(std::string endpoint, ConnectOptions) const {
  if (kind != BrowserKind::Chromium)
    co_return std::unexpected(CoreError::unsupported(fmt::format(
        "connectOverCDP is only supported for Chromium ({} cannot use the Chrome DevTools Protocol)",
        browser_kind_name(kind))));
  LaunchConfig config;
  config.headless = true;
  config.browser = BrowserKind::Chromium;
  config.backend = BackendKind::CdpRaw;
  LaunchMode mode{LaunchMode::ConnectEndpoint{std::move(endpoint)}};
  co_return co_await start(std::move(mode), std::move(config));
}

}  // namespace kestrune
