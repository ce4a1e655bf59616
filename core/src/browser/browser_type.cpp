#include "browser/browser_type.hpp"

#include <fmt/format.h>

#include "browser/browser.hpp"
#include "browser/state.hpp"

namespace kestrune {

namespace {

rt::Task<Result<Browser>> start(LaunchMode mode, LaunchConfig config) {
  BrowserState state = BrowserState::create(std::move(mode), std::move(config));
  if (auto r = co_await state.launch_default(); !r) co_return std::unexpected(std::move(r.error()));
  co_return Browser::create(std::move(state));
}

}  // namespace

rt::Task<Result<Browser>> BrowserType::launch(LaunchOptions options) const {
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
  LaunchMode mode{LaunchMode::Launch{}};
  co_return co_await start(std::move(mode), std::move(config));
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
