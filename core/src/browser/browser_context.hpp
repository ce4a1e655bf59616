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
#include "backend/dispatch/dispatch.hpp"
#include "backend/page_input_state.hpp"
#include "network/route.hpp"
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
// Where a context binding was called from: the context key and the id of the
// page's main frame when the binding was installed ("" when it had none).
struct BindingSource {
  std::string context_key;
  std::string frame_id;
};
using ContextBindingFn =
    std::function<rt::Task<BindingAnswer>(BindingSource source, std::vector<nlohmann::json> args)>;
using ContextBindings = std::map<std::string, std::shared_ptr<const ContextBindingFn>>;
using BindingRegistry = rt::RwLock<std::map<std::string, ContextBindings>>;
struct StorageStateApplied {
  std::mutex mutex;
  std::set<std::string> keys;
};

// One lock per context key: page creation, its option and registration
// replay, and each setter from its store through its last page hold it, so
// no setting is lost between two of them and a context is created once.
struct ContextKeyLocks {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<rt::Mutex<std::monostate>>> locks;
};
// Init scripts and routes a context installs in every page it opens, and the
// cookies added before its first page, by context key.
// The pages a registration reached, with what each page answered (the init
// script's identifier; nothing for a route), for its undo action.
struct InstalledPages {
  std::mutex mutex;
  std::vector<std::pair<AnyPage, std::string>> pages;
  void add(AnyPage page, std::string answer) {
    std::lock_guard lock(mutex);
    pages.emplace_back(std::move(page), std::move(answer));
  }
  std::vector<std::pair<AnyPage, std::string>> take() {
    std::lock_guard lock(mutex);
    return std::exchange(pages, {});
  }
};
struct ContextInitScript {
  std::uint64_t id = 0;
  std::string source;
  std::shared_ptr<InstalledPages> installed = std::make_shared<InstalledPages>();
};
struct ContextRoute {
  std::uint64_t id = 0;
  UrlMatcher matcher;
  std::shared_ptr<const RouteHandler> handler;
  std::optional<std::uint32_t> times;
  std::shared_ptr<InstalledPages> installed = std::make_shared<InstalledPages>();
};
struct ContextRegistrations {
  std::mutex mutex;
  std::uint64_t next_id = 1;
  std::map<std::string, std::vector<ContextInitScript>> init_scripts;
  std::map<std::string, std::vector<ContextRoute>> routes;
  std::map<std::string, std::vector<CookieData>> pending_cookies;
};

struct ContextRegistries {
  std::shared_ptr<ContextHubRegistry> hubs = std::make_shared<ContextHubRegistry>();
  std::shared_ptr<ContextClosedRegistry> closed = std::make_shared<ContextClosedRegistry>();
  std::shared_ptr<ContextOptionStore> options = std::make_shared<ContextOptionStore>();
  std::shared_ptr<RecordVideoStore> record_video = std::make_shared<RecordVideoStore>();
  std::shared_ptr<BindingRegistry> bindings = std::make_shared<BindingRegistry>();
  std::shared_ptr<StorageStateApplied> storage_state_applied = std::make_shared<StorageStateApplied>();
  std::shared_ptr<ContextKeyLocks> key_locks = std::make_shared<ContextKeyLocks>();
  std::shared_ptr<ContextRegistrations> registrations = std::make_shared<ContextRegistrations>();
};

// The lock of one context key, made on first use.
std::shared_ptr<rt::Mutex<std::monostate>> context_key_lock(ContextKeyLocks& locks, const std::string& key);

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
Result<const ContextRecord*> lookup_named_context(const BrowserState& state, std::string_view full_name);

// The same answer as BrowserContext::closed_error, for a caller that holds the
// context's browser state already.
std::optional<CoreError> context_closed_error(const BrowserState& state, const BrowserContext& context);

// The viewport of options that give a size; none when the viewport is disabled
// or no size is given.
std::optional<ViewportEmulation> viewport_from_options(const BrowserContextOptions& options);

// A handle naming one context of a browser state. Copies share everything;
// handles made for the same key share the event hub and the closed flag.
class Page;
class Disposable;

// The fields a filtered cookie clear compares (exact texts); absent fields
// match every cookie.
struct CookieFilter {
  std::optional<std::string> name;
  std::optional<std::string> domain;
  std::optional<std::string> path;
};

// A context's cookies and, per origin its pages show, the local storage entries.
struct OriginState {
  std::string origin;
  std::vector<std::pair<std::string, std::string>> local_storage;  // name, value
};
struct StorageState {
  std::vector<CookieData> cookies;
  std::vector<OriginState> origins;
};

class BrowserContext {
 public:
  // A handle for `name`, no browser attached. When the state is write-locked at
  // that moment the handle gets an unregistered hub and closed flag of its own.
  static BrowserContext create(std::shared_ptr<rt::RwLock<BrowserState>> state, std::string name);
  // The same, reaching the state's registries directly: the handle always
  // shares hub and closed flag with the other handles of its key.
  static BrowserContext create(std::shared_ptr<rt::RwLock<BrowserState>> state,
                               std::shared_ptr<ContextRegistries> registries, std::string name);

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

  // What every operation of the context answers first: TargetClosed once the
  // context is closed, its browser closed (carrying the reason given to that
  // close) or its browser's connection ended; nothing while it is open. Reads
  // the shared browser state (its read lock is taken), so a handle without a
  // browser copy answers the same.
  rt::Task<std::optional<CoreError>> closed_error() const;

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
  // The next page error when `name` is exactly "weberror", as
  // ContextEventHub::wait_for_event; a closed context answers TargetClosed at once.
  rt::Task<Result<std::shared_ptr<WebError>>> wait_for_event(std::string name, std::uint64_t timeout_ms) const;

  // The stored options of this context (the state's read lock is taken for the
  // look-up); none when nothing is stored.
  rt::Task<std::optional<BrowserContextOptions>> options() const;
  // The registries of the context's browser state.
  rt::Task<std::shared_ptr<ContextRegistries>> registries() const;

  // ---- pages (page/context_pages.cpp) --------------------------------------------
  // Opens about:blank in the context. The first page of a named context makes
  // the browser context (with the options' proxy); each page gets the stored
  // options, the context's init scripts, routes, bindings and pending cookies,
  // and the first page the storage state. A failure leaves nothing behind: a
  // page opened for the call is closed and not listed. A closed context, or
  // one of a closed browser, fails with TargetClosed.
  rt::Task<Result<Page>> new_page() const;
  // The registered pages in the order they were opened, each with its one page
  // state (the same every call gives, and every event's page). A context that
  // has no record yet answers the look-up's InvalidArgument, except the
  // context of a persistent launch, which lists none.
  rt::Task<Result<std::vector<Page>>> pages() const;
  // Makes `function` callable as `name` in every page of the context, now and
  // later; disposing undoes it.
  rt::Task<Result<Disposable>> expose_binding(std::string name, ContextBindingFn function) const;
  // A script run at the start of every later document of every page of the
  // context, now and later; disposing removes it.
  rt::Task<Result<Disposable>> add_init_script(std::string source) const;
  // A route of every page of the context, now and later.
  rt::Task<Result<Disposable>> route(UrlMatcher matcher, RouteHandler handler,
                                     std::optional<std::uint32_t> times) const;
  // Forgets the context's routes with an equal matcher for later pages and removes
  // every route with an equal matcher from the open pages (the pages' own routes
  // too). Before the first page only the context's list changes.
  rt::Task<Result<void>> unroute(UrlMatcher matcher) const;

  // ---- cookies, settings, close (browser/context_ops.cpp) ------------------------
  // The backend pages of the context's record; an empty list before the first
  // page. Lookup errors other than "no page yet" are returned.
  rt::Task<Result<std::vector<AnyPage>>> backend_pages() const;
  // Through the current page; before the first page what add_cookies stored.
  rt::Task<Result<std::vector<CookieData>>> cookies() const;
  rt::Task<Result<void>> clear_cookies() const;
  // Before the first page the cookies are kept for it; with a record but no
  // open page NotConnected.
  rt::Task<Result<void>> add_cookies(std::vector<CookieData> cookies) const;
  // Deletes exactly the cookies the filter matches; no filter clears all.
  rt::Task<Result<void>> clear_cookies_filtered(std::optional<CookieFilter> filter) const;
  // Deletes the cookies of this name (and exact domain, when given).
  rt::Task<Result<void>> delete_cookie(std::string name, std::optional<std::string> domain) const;
  // The cookies, then the local storage of each page's origin (the first page of an
  // origin decides; "about:blank" and empty storages add nothing). A page that cannot
  // be read is left out.
  rt::Task<Result<StorageState>> storage_state() const;

  // Each stores the changed option record, then brings every open page in
  // line with it; before the first page storing is all.
  rt::Task<Result<void>> set_offline(bool offline) const;
  rt::Task<Result<void>> set_geolocation(double latitude, double longitude, std::optional<double> accuracy) const;
  rt::Task<Result<void>> grant_permissions(std::vector<std::string> permissions,
                                           std::optional<std::string> origin) const;
  rt::Task<Result<void>> clear_permissions() const;
  rt::Task<Result<void>> set_extra_http_headers(std::map<std::string, std::string> headers) const;
  rt::Task<Result<void>> set_http_credentials(std::optional<HttpCredentials> credentials) const;
  // Stored for the pages opened later; open pages keep recording as they do.
  rt::Task<Result<void>> set_record_video(RecordVideoOptions options) const;

  // Marks the context closed for every handle, ends its browser context and
  // forgets its record; a persistent launch's browser closes with it. Never fails.
  rt::Task<void> close() const;

 private:
  std::shared_ptr<const std::string> instance_;
  std::shared_ptr<const std::string> context_;
  std::shared_ptr<const std::string> name_;
  std::shared_ptr<ContextEventHub> hub_;
  std::shared_ptr<rt::RwLock<BrowserState>> state_;
  std::shared_ptr<std::atomic<std::uint64_t>> default_timeout_;
  std::shared_ptr<std::atomic<std::uint64_t>> default_navigation_timeout_;
  std::shared_ptr<std::atomic<bool>> closed_;
  std::shared_ptr<ContextRegistries> registries_;
  std::optional<Browser> browser_;
};

// The undo actions of context registrations. Removing a binding never fails:
// it leaves the registry at once and the pages as far as they allow.
rt::Task<Result<void>> undo_context_binding(BrowserContext context, std::string name);
// Forgets the registration for later pages, then removes it from the pages
// that got it; the first failure is returned.
rt::Task<Result<void>> undo_context_init_script(BrowserContext context, std::uint64_t id);
rt::Task<Result<void>> undo_context_route(BrowserContext context, std::uint64_t id);

// The storage-state document: two-blank indented JSON, cookies and origins in list
// order, "expires" null when a cookie has none. Backend "storageState: serialize JSON: …"
// when a text is not UTF-8.
Result<std::string> storage_state_json(const StorageState& state);
// Writes the document to `path` (its missing folders made) so that only the owner can
// read it: a temporary file of mode 0600 beside it, renamed over it. Backend errors
// "storageState: mkdir {folder}: …" and "storageState: write {path}: …".
Result<void> write_storage_state_file(const std::string& path, std::string_view text);

// Applies a storage-state document to the first page of a context key (later
// pages of the key are left alone).
rt::Task<Result<void>> apply_storage_state(AnyPage page, BrowserContext context, StorageStateSource source);

}  // namespace kestrune
