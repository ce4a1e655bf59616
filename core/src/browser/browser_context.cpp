/*
 * Turns a context name into an "instance:context" key and uses it to reach what handles of one
 * context share: event hub, closed flag, options and key lock. Creating a handle splits the name,
 * builds the key and fetches or makes the hub and flag, so separate handles for one key see the
 * same events and closing. Each registry map has its own mutex, held briefly and not nested with
 * another registry's here. The lookups instead walk the browser state's records and rely on the
 * caller holding that state's lock.
 */
#include "browser/browser_context.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace kestrune {

std::shared_ptr<ContextRegistries> make_context_registries() { return std::make_shared<ContextRegistries>(); }

std::pair<std::string, std::string> split_context_name(std::string_view full_name) {
  // Only a missing colon selects "default": ":x" gives an empty instance and "x:" an empty
  // context.
  auto colon = full_name.find(':');
  if (colon == std::string_view::npos) return {"default", std::string(full_name)};
  return {std::string(full_name.substr(0, colon)), std::string(full_name.substr(colon + 1))};
}

std::string context_key(std::string_view instance, std::string_view context) {
  // Together with split_context_name this makes "login" and "default:login" the same key,
  // "default:login".
  return fmt::format("{}:{}", instance, context);
}

std::shared_ptr<ContextEventHub> context_hub_entry(ContextHubRegistry& registry, const std::string& key) {
  std::lock_guard lock(registry.mutex);
  // For a new key operator[] inserts a null pointer, which the next line fills while the mutex is
  // still held; two concurrent callers therefore cannot end up with different hubs.
  auto& slot = registry.hubs[key];
  if (!slot) slot = std::make_shared<ContextEventHub>();
  return slot;
}

std::optional<BrowserContextOptions> load_context_options(ContextOptionStore& store, const std::string& key) {
  std::lock_guard lock(store.mutex);
  auto it = store.options.find(key);
  if (it == store.options.end()) return std::nullopt;
  return it->second;
}

void store_context_options(RecordVideoStore& store, const std::string& key, RecordVideoOptions options) {
  std::lock_guard lock(store.mutex);
  store.options.insert_or_assign(key, std::move(options));
}

void save_context_options(RecordVideoStore& record_video, ContextOptionStore& store, const std::string& key,
                          BrowserContextOptions options) {
  // The video options are copied here, before the whole record is moved below. The inner call
  // releases its own mutex on return, so the two store locks are never held together.
  if (options.record_video) store_context_options(record_video, key, *options.record_video);
  std::lock_guard lock(store.mutex);
  store.options.insert_or_assign(key, std::move(options));
}

void update_context_options(ContextOptionStore& store, const std::string& key,
                            const std::function<void(BrowserContextOptions&)>& change) {
  std::lock_guard lock(store.mutex);
  auto it = store.options.find(key);
  BrowserContextOptions record = it == store.options.end() ? BrowserContextOptions{} : it->second;
  // Runs with the store's mutex held, and that mutex is not recursive: `change` must not load,
  // save or update through the same store, or it would deadlock. It edits a copy, so if it throws,
  // the stored record stays as it was.
  change(record);
  store.options.insert_or_assign(key, std::move(record));
}

Result<BrowserEntry*> lookup_instance(BrowserState& state, const std::string& name) {
  auto it = state.browsers.find(name);
  if (it == state.browsers.end()) {
    return std::unexpected(CoreError::invalid_argument("instance", fmt::format("'{}' not found", name)));
  }
  // The pointer leads into `state` itself, so it may be used only while the caller keeps the lock
  // on that state and the entry is not removed.
  return &it->second;
}

Result<ContextRecord*> lookup_named_context(BrowserState& state, std::string_view full_name) {
  auto [instance, context] = split_context_name(full_name);
  auto it = state.browsers.find(instance);
  if (it == state.browsers.end()) {
    return std::unexpected(CoreError::invalid_argument(
        "instance", fmt::format("'{}' not found. It will be created on first use.", instance)));
  }
  auto c = it->second.contexts.find(context);
  if (c == it->second.contexts.end()) {
    return std::unexpected(
        CoreError::invalid_argument("context", fmt::format("'{}' not found in this instance", context)));
  }
  return &c->second;
}

Result<const ContextRecord*> lookup_named_context(const BrowserState& state, std::string_view full_name) {
  // The look-up itself changes nothing.
  auto found = lookup_named_context(const_cast<BrowserState&>(state), full_name);
  if (!found) return std::unexpected(std::move(found.error()));
  return *found;
}

std::optional<ViewportEmulation> viewport_from_options(const BrowserContextOptions& options) {
  const auto& e = options.emulation;
  // The disabled flag wins even when a size is present. A size of 800 by 600 with nothing else set
  // yields scale 1.0, not mobile, no touch.
  if (e.viewport_disabled || !e.viewport) return std::nullopt;
  return ViewportEmulation{static_cast<std::uint64_t>(e.viewport->width),
                           static_cast<std::uint64_t>(e.viewport->height), e.device_scale_factor.value_or(1.0),
                           e.is_mobile.value_or(false), e.has_touch.value_or(false)};
}

std::shared_ptr<rt::Mutex<std::monostate>> context_key_lock(ContextKeyLocks& locks, const std::string& key) {
  // This mutex covers just the map. The caller acquires the returned lock after it is released, so
  // a long wait on one key does not hold up look-ups of other keys.
  std::lock_guard lock(locks.mutex);
  auto& slot = locks.locks[key];
  if (!slot) slot = std::make_shared<rt::Mutex<std::monostate>>();
  return slot;
}

namespace {

// The registered hub and closed flag of a key, made first when missing.
void share_key_entries(const ContextRegistries& registries, const std::string& key,
                       std::shared_ptr<ContextEventHub>& hub, std::shared_ptr<std::atomic<bool>>& closed) {
  hub = context_hub_entry(*registries.hubs, key);
  std::lock_guard lock(registries.closed->mutex);
  auto& flag = registries.closed->flags[key];
  // An existing flag keeps its value, so a new handle for a key whose registered flag is already
  // true starts out closed.
  if (!flag) flag = std::make_shared<std::atomic<bool>>(false);
  closed = flag;
}

}  // namespace

BrowserContext BrowserContext::create(std::shared_ptr<rt::RwLock<BrowserState>> state, std::string name) {
  std::shared_ptr<ContextRegistries> registries;
  // This is a plain function and cannot await the lock, hence the single try. The guard ends with
  // this statement, before `state` is moved on the next line.
  if (auto guard = state->try_read()) registries = (*guard)->registries;
  return create(std::move(state), std::move(registries), std::move(name));
}

BrowserContext BrowserContext::create(std::shared_ptr<rt::RwLock<BrowserState>> state,
                                      std::shared_ptr<ContextRegistries> registries, std::string name) {
  BrowserContext c;
  auto [instance, context] = split_context_name(name);
  // Built before `instance` and `context` are moved into the handle below.
  const std::string key = context_key(instance, context);
  if (registries) {
    share_key_entries(*registries, key, c.hub_, c.closed_);
  } else {
    c.hub_ = std::make_shared<ContextEventHub>();
    c.closed_ = std::make_shared<std::atomic<bool>>(false);
  }
  c.instance_ = std::make_shared<const std::string>(std::move(instance));
  c.context_ = std::make_shared<const std::string>(std::move(context));
  c.name_ = std::make_shared<const std::string>(std::move(name));
  c.state_ = std::move(state);
  c.registries_ = std::move(registries);
  // Unlike the hub and closed flag, the timeouts are made anew for each created handle: copies of
  // a handle share them, but a second handle created for the same key does not.
  c.default_timeout_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  c.default_navigation_timeout_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  return c;
}

// Reads plain fields of `state`, so the caller must hold its lock at least for reading;
// closed_error takes that lock and then calls this.
std::optional<CoreError> context_closed_error(const BrowserState& state, const BrowserContext& context) {
  // A closed browser's reason outlives its contexts: each of them reports it.
  if (state.closed) return CoreError::target_closed(state.close_reason);
  if (context.is_closed()) return CoreError::target_closed();
  // The connection ended by itself once the browser was there (a state that
  // has launched nothing yet is not disconnected, only not started).
  if (state.launch_count > 0 && !state.connected->load()) return CoreError::target_closed();
  return std::nullopt;
}

rt::Task<std::optional<CoreError>> BrowserContext::closed_error() const {
  auto state = co_await state_->read();
  co_return context_closed_error(*state, *this);
}

rt::Task<std::shared_ptr<ContextRegistries>> BrowserContext::registries() const {
  // Handles that got their registries at creation skip the state lock; one created while the state
  // was write-locked has none and waits for the lock here.
  if (registries_) co_return registries_;
  auto guard = co_await state_->read();
  co_return guard->registries;
}

rt::Task<std::optional<BrowserContextOptions>> BrowserContext::options() const {
  std::shared_ptr<ContextRegistries> registries;
  {
    // The inner block drops the state lock before the option store's mutex is taken; the copied
    // shared pointer keeps the registries alive afterwards.
    auto guard = co_await state_->read();
    registries = guard->registries;
  }
  co_return load_context_options(*registries->options, key());
}

namespace {
std::atomic<std::uint64_t> g_context_counter{0};
}

BrowserContext Browser::new_context(std::optional<BrowserContextOptions> options) const {
  // fetch_add returns the value before the increment, so the first name is "context-0". The
  // counter spans all browsers of the process, and the atomic step keeps concurrent callers from
  // getting the same number.
  std::string name = fmt::format("context-{}", g_context_counter.fetch_add(1));
  {
    std::lock_guard lock(contexts_->mutex);
    contexts_->names.push_back(name);
  }
  BrowserContext context = BrowserContext::create(state_, registries_, name);
  context.set_browser(*this);
  if (options) {
    // Must equal the key of the handle made above. The generated name has no colon, so "context-0"
    // becomes "default:context-0" on both paths. Storing before the return lets the first
    // options() call on the handle find the record.
    const std::string key = context_key("default", name);
    if (options->record_video) store_context_options(*registries_->record_video, key, *options->record_video);
    std::lock_guard lock(registries_->options->mutex);
    registries_->options->options.insert_or_assign(key, std::move(*options));
  }
  return context;
}

BrowserContext Browser::default_context() const {
  // The name is not added to `contexts_`, whose list already starts with "default". Repeated calls
  // give handles that share the hub and closed flag.
  BrowserContext context = BrowserContext::create(state_, registries_, "default");
  context.set_browser(*this);
  return context;
}

}  // namespace kestrune
