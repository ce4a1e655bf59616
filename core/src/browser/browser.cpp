/*
 * Builds a Browser handle by copying the version, flags and registries out of a BrowserState, then
 * moving the state behind a read-write lock; closing runs under that lock's write side.
 */
#include "browser/browser.hpp"

namespace kestrune {

Browser Browser::create(BrowserState state) {
  Browser b;
  std::string version = "Unknown";
  if (auto it = state.browsers.find("default"); it != state.browsers.end()) {
    if (auto product = it->second.browser.version()) version = std::move(*product);
  }
  b.version_ = std::make_shared<const std::string>(std::move(version));
  b.connected_ = state.connected;
  b.backend_ = state.backend;
  b.headless_ = state.headless;
  b.contexts_ = std::make_shared<ContextNames>();
  b.registries_ = state.registries;
  // The move comes last because the lines above still read `state`.
  b.state_ = std::make_shared<rt::RwLock<BrowserState>>(std::move(state));
  return b;
}

rt::Task<void> Browser::close(std::optional<std::string> reason) const {
  auto state = co_await state_->write();
  if (reason) state->close_reason = std::move(reason);
  co_await state->close();
}

}  // namespace kestrune
