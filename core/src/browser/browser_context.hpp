#pragma once
// Browser contexts: the cheap handle that names one context of a browser, the
// per-context registries the browser state keeps under the context key
// ("instance:context"), the option store and the lookups from a context name
// to the state's records.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "values/context_options.hpp"
#include "backend/page_input_state.hpp"
#include "browser/browser.hpp"
#include "error.hpp"
#include "events/events.hpp"
#include "runtime/lock.hpp"
#include "browser/state.hpp"

namespace kestrune {

struct ProxyOptions {
  std::string server;
  std::optional<std::string> bypass;  // comma-separated
  std::optional<std::string> username;
  std::optional<std::string> password;
  bool operator==(const ProxyOptions&) const = default;
};

struct RecordVideoOptions {
  std::string dir;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size;  // width, height
  bool operator==(const RecordVideoOptions&) const = default;
};

// Where a context's initial storage state comes from: nowhere, a file, or a
// JSON value given inline.
struct StorageStateSource {
  struct File {
    std::string path;
    bool operator==(const File&) const = default;
  };
  struct Inline {
    std::shared_ptr<const nlohmann::json> value;
    bool operator==(const Inline& o) const { return value == o.value; }
  };
  std::variant<std::monostate, File, Inline> value;
  bool operator==(const StorageStateSource&) const = default;
};

// The options of one context, stored whole under its key. What reaches the
// pages' emulation is `emulation`; the rest is the context's own.
struct BrowserContextOptions {
  ContextEmulationOptions emulation;
  std::optional<std::string> base_url;
  std::optional<ProxyOptions> proxy;
  StorageStateSource storage_state;
  std::optional<RecordVideoOptions> record_video;
  std::optional<bool> strict_selectors;
};

// The viewport a new page is made with.
struct ViewportEmulation {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  double device_scale_factor = 1.0;
  bool is_mobile = false;
  bool has_touch = false;
  bool operator==(const ViewportEmulation&) const = default;
};

// The proxy description the BiDi protocol takes.
struct BidiProxyConfig {
  std::string host;
  std::string proxy_type = "manual";
  bool socks = false;
  std::optional<int> socks_version;
  bool operator==(const BidiProxyConfig&) const = default;
};

// Per-context registries of one browser state, each under its own lock and
// keyed by the context key.
struct ContextOptionStore {
  std::mutex mutex;
  std::map<std::string, BrowserContextOptions> options;
};
struct RecordVideoStore {
  std::mutex mutex;
  std::map<std::string, RecordVideoOptions> options;
};
struct ContextHubRegistry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<ContextEventHub>> hubs;
};
struct ContextClosedRegistry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> flags;
};
using ContextBindings = std::map<std::string, std::shared_ptr<const ExposedFunction>>;
using BindingRegistry = rt::RwLock<std::map<std::string, ContextBindings>>;
struct StorageStateApplied {
  std::mutex mutex;
  std::set<std::string> keys;
};

struct ContextRegistries {
  std::shared_ptr<ContextHubRegistry> hubs = std::make_shared<ContextHubRegistry>();
  std::shared_ptr<ContextClosedRegistry> closed = std::make_shared<ContextClosedRegistry>();
  std::shared_ptr<ContextOptionStore> options = std::make_shared<ContextOptionStore>();
  std::shared_ptr<RecordVideoStore> record_video = std::make_shared<RecordVideoStore>();
  std::shared_ptr<BindingRegistry> bindings = std::make_shared<BindingRegistry>();
  std::shared_ptr<StorageStateApplied> storage_state_applied = std::make_shared<StorageStateApplied>();
};

// "a:b:c" -> ("a", "b:c"); a name without ':' belongs to the instance "default".
std::pair<std::string, std::string> split_context_name(std::string_view full_name);
// "{instance}:{context}".
std::string context_key(std::string_view instance, std::string_view context);

// The hub registered under `key`, made and registered first when missing.
std::shared_ptr<ContextEventHub> context_hub_entry(ContextHubRegistry& registry, const std::string& key);
// A copy of the stored options, or none.
std::optional<BrowserContextOptions> load_context_options(ContextOptionStore& store, const std::string& key);
void store_context_options(RecordVideoStore& store, const std::string& key, RecordVideoOptions options);
// Stores the whole record (and its record-video options, when it has them).
void save_context_options(RecordVideoStore& record_video, ContextOptionStore& store, const std::string& key,
                          BrowserContextOptions options);
// Loads the stored record (an empty one when nothing is stored), lets `change`
// alter it and stores it back, all under the store's lock, so concurrent
// updates do not lose each other.
void update_context_options(ContextOptionStore& store, const std::string& key,
                            const std::function<void(BrowserContextOptions&)>& change);

// The instance named `name`; InvalidArgument "instance" "'{}' not found".
Result<BrowserEntry*> lookup_instance(BrowserState& state, const std::string& name);
// The record of a full context name; InvalidArgument "instance" ("'{}' not
// found. It will be created on first use.") or "context" ("'{}' not found in
// this instance").
Result<ContextRecord*> lookup_named_context(BrowserState& state, std::string_view full_name);

// The viewport of options that give a size; none when the viewport is disabled
// or no size is given.
std::optional<ViewportEmulation> viewport_from_options(const BrowserContextOptions& options);
BidiProxyConfig bidi_proxy_config(std::string_view server);

// A handle naming one context of a browser state. Copies share everything;
// handles made for the same key share the event hub and the closed flag.
class BrowserContext {
 public:
  // A handle for `name`, no browser attached. When the state is write-locked at
  // that moment the handle gets an unregistered hub and closed flag of its own.
  static BrowserContext create(std::shared_ptr<rt::RwLock<BrowserState>> state, std::string name);

  const std::string& instance() const { return *instance_; }
  const std::string& context() const { return *context_; }
  const std::string& name() const { return *name_; }
  std::string key() const { return context_key(*instance_, *context_); }
  const std::shared_ptr<ContextEventHub>& hub() const { return hub_; }
  const std::shared_ptr<rt::RwLock<BrowserState>>& state() const { return state_; }
  const std::optional<Browser>& browser() const { return browser_; }
  void set_browser(Browser browser) { browser_ = std::move(browser); }

  // 0 = unset.
  std::uint64_t default_timeout() const { return default_timeout_->load(); }
  void set_default_timeout(std::uint64_t ms) const { default_timeout_->store(ms); }
  std::uint64_t default_navigation_timeout() const { return default_navigation_timeout_->load(); }
  void set_default_navigation_timeout(std::uint64_t ms) const { default_navigation_timeout_->store(ms); }
  bool is_closed() const { return closed_->load(std::memory_order_acquire); }
  void mark_closed() const { closed_->store(true, std::memory_order_release); }

  // Calls `listener` with every later page error of the context's pages when
  // `name` is exactly "weberror" (any other name is never called); returns the
  // listener's id (1, 2, 3, ... per context). Runs as a page listener does.
  std::uint64_t on(std::string name, ContextListener listener) const {
    return hub_->on(std::move(name), std::move(listener));
  }
  // The same for the next page error only.
  std::uint64_t once(std::string name, ContextListener listener) const {
    return hub_->once(std::move(name), std::move(listener));
  }
  // Removes the listener with `id`; false when the context has none with it.
  bool off(std::uint64_t id) const { return hub_->remove_listener(id); }

  // The stored options of this context (the state's read lock is taken for the
  // look-up); none when nothing is stored.
  rt::Task<std::optional<BrowserContextOptions>> options() const;

 private:
  std::shared_ptr<const std::string> instance_;
  std::shared_ptr<const std::string> context_;
  std::shared_ptr<const std::string> name_;
  std::shared_ptr<ContextEventHub> hub_;
  std::shared_ptr<rt::RwLock<BrowserState>> state_;
  std::shared_ptr<std::atomic<std::uint64_t>> default_timeout_;
  std::shared_ptr<std::atomic<std::uint64_t>> default_navigation_timeout_;
  std::shared_ptr<std::atomic<bool>> closed_;
  std::optional<Browser> browser_;
};

}  // namespace kestrune
