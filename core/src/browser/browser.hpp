#pragma once
// The Browser handle over a launched or connected browser state.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime/lock.hpp"
#include "browser/state.hpp"

namespace kestrune {

class BrowserContext;
struct BrowserContextOptions;

class Browser {
 public:
  // Wraps the state after a successful launch.
  static Browser create(BrowserState state);

  // The version text of the "default" browser ("Chrome/…"), "Unknown" without one.
  const std::string& version() const { return *version_; }
  bool is_connected() const { return connected_->load(); }
  BackendKind backend() const { return backend_; }
  bool headless() const { return headless_; }
  const std::shared_ptr<rt::RwLock<BrowserState>>& state() const { return state_; }

  struct ContextNames {
    std::mutex mutex;
    std::vector<std::string> names{"default"};
  };
  const std::shared_ptr<ContextNames>& contexts() const { return contexts_; }

  const std::shared_ptr<ContextRegistries>& registries() const { return registries_; }

  // A new context named "context-<n>" (n from a process-wide counter), its
  // options stored when given. Nothing is sent to the browser.
  BrowserContext new_context(std::optional<BrowserContextOptions> options) const;
  // The handle of the context named "default".
  BrowserContext default_context() const;

  // Stops every browser of the state. A given reason replaces the one recorded
  // before; the TargetClosed errors of later calls carry it.
  rt::Task<void> close(std::optional<std::string> reason = std::nullopt) const;

 private:
  std::shared_ptr<const std::string> version_;
  std::shared_ptr<rt::RwLock<BrowserState>> state_;
  std::shared_ptr<ContextNames> contexts_;
  std::shared_ptr<ContextRegistries> registries_;
  std::shared_ptr<std::atomic<bool>> connected_;
  BackendKind backend_ = BackendKind::CdpPipe;
  bool headless_ = true;
};

}  // namespace kestrune
