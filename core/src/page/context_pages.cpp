// A context's pages: opening one (the browser context made with the first),
// listing them, and the registrations every page of the context receives.
#include <algorithm>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "browser/browser_context.hpp"
#include "page/disposable.hpp"
#include "page/page.hpp"
#include "recording/video.hpp"

namespace kestrune {

namespace context_pages {

// Opens and lists the pages of a browser context and brings the context's bindings, init scripts
// and routes to open and later pages alike. new_page_task makes the browser context when one is
// needed, enters the page in the shared record and replays the stored registrations on it. The
// registering tasks store their entry first and then install it in the pages already open. Both
// sides hold the same lock per context key, so a registration reaches a new page through the
// replay or through the pass over the open pages.
rt::Task<BindingAnswer> call_context_binding(std::shared_ptr<const ContextBindingFn> function, BindingSource source,
                                              std::vector<nlohmann::json> args) {
  co_return co_await (*function)(std::move(source), std::move(args));
}

// The source is fixed when the binding is made: later calls report the context key and the main
// frame id the page had at that moment, or an empty id if it had none.
ExposedFunction page_binding(std::shared_ptr<const ContextBindingFn> function, std::string key,
                             const AnyPage& page) {
  BindingSource source{std::move(key), page.main_frame_id().value_or("")};
  return [function = std::move(function), source = std::move(source)](std::vector<nlohmann::json> args) {
    // The work is done in a separate coroutine that takes function and source by value. Were the
    // lambda itself the coroutine, a call still waiting would lose its captures once the lambda
    // was destroyed.
    return call_context_binding(function, source, std::move(args));
  };
}

// The context's options win over the browser-wide default as soon as they set a viewport or
// disable it. If they then come out as no viewport, the answer is none and not the default.
std::optional<ViewportSpec> page_viewport(const std::optional<BrowserContextOptions>& options,
                                          const std::optional<ViewportSpec>& browser_default) {
  if (options && (options->emulation.viewport_disabled || options->emulation.viewport)) {
    auto v = viewport_from_options(*options);
    if (!v) return std::nullopt;
    return ViewportSpec{static_cast<std::int64_t>(v->width), static_cast<std::int64_t>(v->height),
                        v->device_scale_factor, v->is_mobile, v->has_touch, false};
  }
  return browser_default;
}

// What the context gives a page it opens: cookies kept for the first page,
// the storage state, bindings, init scripts and routes.
rt::Task<Result<void>> replay_registrations(const Page& page, const BrowserContext& context,
                                            const std::shared_ptr<ContextRegistries>& registries,
                                            const std::optional<BrowserContextOptions>& options) {
  const AnyPage& backend = page.backend();
  const std::string key = context.key();
  std::vector<CookieData> pending;
  {
    // The cookies are moved out and their entry erased in one step, so only one page receives
    // them. The block ends before the first co_await, because a std::mutex must be unlocked by the
    // thread that locked it and a coroutine may resume on another.
    std::lock_guard lock(registries->registrations->mutex);
    auto it = registries->registrations->pending_cookies.find(key);
    if (it != registries->registrations->pending_cookies.end()) {
      pending = std::move(it->second);
      registries->registrations->pending_cookies.erase(it);
    }
  }
  for (auto& cookie : pending) {
    auto set = co_await backend.set_cookies(std::move(cookie));
    if (!set) co_return set;
  }
  if (options) {
    auto applied = co_await apply_storage_state(backend, context, options->storage_state);
    if (!applied) co_return applied;
  }
  // Copied out under the read lock, which is released before the pages are touched: exposing a
  // binding waits for the browser, and holding the registry meanwhile would block its writers.
  ContextBindings bindings;
  {
    auto registry = co_await registries->bindings->read();
    if (auto it = registry->find(key); it != registry->end()) bindings = it->second;
  }
  for (const auto& [name, function] : bindings) {
    auto exposed = co_await backend.expose_binding(name, page_binding(function, key, backend));
    if (!exposed) co_return exposed;
  }
  // Both lists are copied for the same reason as the cookies are taken out: the mutex may not be
  // held across the waits below.
  std::vector<ContextInitScript> scripts;
  std::vector<ContextRoute> routes;
  {
    std::lock_guard lock(registries->registrations->mutex);
    if (auto it = registries->registrations->init_scripts.find(key); it != registries->registrations->init_scripts.end())
      scripts = it->second;
    if (auto it = registries->registrations->routes.find(key); it != registries->registrations->routes.end())
      routes = it->second;
  }
  for (const auto& script : scripts) {
    auto identifier = co_await backend.add_init_script(script.source);
    if (!identifier) co_return std::unexpected(std::move(identifier.error()));
    // Kept together with its page, since each page answers an identifier of its own.
    script.installed->add(backend, std::move(*identifier));
  }
  for (const auto& route : routes) {
    // The route goes in under the id of its record, the same on each page, so there is no
    // identifier from the page to keep.
    auto routed = co_await backend.enable_interception(route.matcher, *route.handler, route.times, route.id);
    if (!routed) co_return routed;
    route.installed->add(backend, "");
  }
  co_return Result<void>{};
}

// Does nothing without an id, so callers can pass what they made, if anything, without asking
// first. The browser's answer is dropped because the caller already has an error to return.
rt::Task<void> dispose_context(AnyBrowser browser, std::optional<std::string> context_id) {
  if (!context_id) co_return;
  auto disposed = co_await browser.close_context(std::move(*context_id));
  (void)disposed;
}

// Closes a page its caller will not get and drops it from the context's
// record, whatever the browser answered to the close.
rt::Task<void> discard_page(Page page, BrowserContext context) {
  auto closed = co_await page.backend().close(false);
  (void)closed;
  // Taken only after the close has been answered, so the shared state is not locked while the
  // browser works. The instance or the context may have gone in that time, and then there is
  // nothing to take out.
  auto state = co_await context.state()->write();
  auto entry = lookup_instance(*state, context.instance());
  if (!entry) co_return;
  auto it = (*entry)->contexts.find(context.context());
  if (it == (*entry)->contexts.end()) co_return;
  ContextRecord& record = it->second;
  // The page is recognised in the list by its closed cell, not by comparing whole handles.
  const auto& flag = page.backend().cells().closed;
  std::erase_if(record.pages, [&](const AnyPage& p) { return p.cells().closed == flag; });
  std::erase(record.page_states, page.shared_state());
  // Keeps the index inside the list: with three pages and index 2, removing one leaves two pages
  // and index 1. An empty list is left out because size() - 1 would wrap around.
  if (!record.pages.empty() && record.current_page >= record.pages.size()) record.current_page = record.pages.size() - 1;
}

// Runs in a fixed order: launch, key lock, look up the record, make the browser context if there
// is none, open a blank page, enter it in the record, set it up. From the moment the page exists,
// each failure closes it again before the error is returned.
rt::Task<Result<Page>> new_page_task(BrowserContext context) {
  // Asked before the launch, so that a context already closed does not start a browser.
  if (auto closed = co_await context.closed_error()) co_return std::unexpected(std::move(*closed));
  {
    // The state lock ends with this block, before the key lock is awaited. Further down the state
    // is locked while the key lock is held; taking them here the other way round could leave two
    // tasks waiting for each other.
    auto state = co_await context.state()->write();
    auto launched = co_await state->launch(context.instance());
    if (!launched) co_return std::unexpected(std::move(launched.error()));
  }
  auto registries = co_await context.registries();
  const std::string key = context.key();
  // Held until the page has everything of its context: concurrent first pages
  // share one browser context, and no setter falls between the stored record
  // and this page.
  auto key_lock = context_key_lock(*registries->key_locks, key);
  auto held = co_await key_lock->lock();
  // Asked again because the context may have been closed while this task waited for the lock.
  if (auto closed = co_await context.closed_error()) co_return std::unexpected(std::move(*closed));
  auto options = load_context_options(*registries->options, key);

  std::optional<AnyBrowser> browser;
  std::optional<std::string> context_id;
  std::optional<ViewportSpec> browser_viewport;
  {
    auto state = co_await context.state()->read();
    auto entry = state->browsers.find(context.instance());
    // The state was unlocked since the launch, so the instance can be missing again.
    if (entry == state->browsers.end()) {
      co_return std::unexpected(CoreError::invalid_argument(
          "instance", fmt::format("'{}' not found. It will be created on first use.", context.instance())));
    }
    // The default context has no id of its own: its pages open with none, and no browser context
    // is made for it below.
    if (context.context() != "default") {
      auto record = entry->second.contexts.find(context.context());
      if (record != entry->second.contexts.end()) context_id = record->second.browser_context_id;
    }
    // Copied out so that the calls to the browser below run without the state lock.
    browser = entry->second.browser;
    browser_viewport = state->viewport;
  }

  bool created = false;
  if (context.context() != "default" && !context_id) {
    std::optional<std::string> proxy_server, proxy_bypass;
    if (options && options->proxy) {
      proxy_server = options->proxy->server;
      proxy_bypass = options->proxy->bypass;
    }
    const bool insecure = options && options->emulation.ignore_https_errors.value_or(false);
    std::optional<ContextEmulationOptions> emulation;
    if (options) emulation = options->emulation;
    auto made = co_await browser->create_context(std::move(proxy_server), std::move(proxy_bypass), insecure,
                                                 std::move(emulation));
    if (!made) co_return std::unexpected(std::move(made.error()));
    context_id = std::move(*made);
    // Remembers that the browser context is this call's own, which decides whether its id is
    // recorded and whether it is disposed of on failure.
    created = true;
  }
  // Whatever was made for this page goes again when it cannot be used.
  std::optional<std::string> made_context = created ? context_id : std::nullopt;
  auto made = co_await browser->new_page("about:blank", context_id, page_viewport(options, browser_viewport));
  if (!made) {
    // made_context is empty when the browser context was there before, so a failed page does not
    // take the context away from the other pages.
    co_await dispose_context(*browser, made_context);
    co_return std::unexpected(std::move(made.error()));
  }
  AnyPage backend = std::move(*made);

  // An error is noted under the state lock and acted on after it, since closing the page and its
  // context waits for the browser.
  std::optional<CoreError> unregistered;
  std::optional<Page> page;
  {
    auto state = co_await context.state()->write();
    auto hub = context_hub_entry(*registries->hubs, key);
    auto entry = lookup_instance(*state, context.instance());
    // Checked under the same write lock that enters the page, so no close can come between the
    // check and the entry.
    if (auto closed = context_closed_error(*state, context)) {
      // Closed meanwhile: its close found no record to end, so this page and
      // the browser context made for it go here.
      unregistered = std::move(*closed);
    } else if (!entry) {
      unregistered = std::move(entry.error());
    } else {
      ContextRecord& record = (*entry)->context_entry(context.context());
      // Later pages of this context find the id here and do not make a second browser context.
      if (created) record.browser_context_id = context_id;
      spawn_page_event_tasks(backend, record.handlers);
      // The errors of each page flow into one sender per context key. The task is detached, so it
      // runs on without anyone here waiting for it.
      forward_page_errors(backend.event_hub()->sender.subscribe(), hub->sender).detach();
      record.pages.push_back(backend);
      // The page opened last becomes the current one.
      record.current_page = record.pages.size() - 1;
      page = Page::create(backend, context);
      record.page_states.push_back(page->shared_state());
    }
  }
  if (unregistered) {
    // The page is closed first, then the browser context it lives in, if this call made it.
    auto closed = co_await backend.close(false);
    (void)closed;
    co_await dispose_context(*browser, made_context);
    co_return std::unexpected(std::move(*unregistered));
  }

  // The recording starts before the page is set up, so its first frames are in it.
  if (options && options->record_video) co_await start_page_video(*page, *options->record_video);
  Result<void> set_up{};
  // The options come before the registrations, and a failure here skips the replay; both outcomes
  // meet in the one check below.
  if (options) set_up = co_await page->apply_context_options(*options);
  if (set_up) set_up = co_await replay_registrations(*page, context, registries, options);
  if (!set_up) {
    // The caller gets no page, so the context keeps none.
    co_await discard_page(*page, context);
    co_return std::unexpected(std::move(set_up.error()));
  }
  co_return std::move(*page);
}

// Takes the write lock although it lists, because it may add page states to the record. The lock
// is held to the end, so the list cannot change during the loop.
rt::Task<Result<std::vector<Page>>> pages_task(BrowserContext context) {
  auto state = co_await context.state()->write();
  if (auto closed = context_closed_error(*state, context)) co_return std::unexpected(std::move(*closed));
  auto record = lookup_named_context(*state, context.name());
  if (!record) {
    // A persistent launch's context is there from the start: until it has a
    // page it lists none.
    if (state->persistent && context.context() == "default" && state->browsers.contains(context.instance())) {
      std::vector<Page> none;
      co_return none;
    }
    co_return std::unexpected(std::move(record.error()));
  }
  std::vector<Page> pages;
  pages.reserve((*record)->pages.size());
  for (const auto& backend : (*record)->pages) {
    pages.push_back(Page::create(backend, context));
    // A page the context adopted gets its state here, kept as long as the page is listed.
    auto& kept = (*record)->page_states;
    // A state already in the list is not added again, so asking for the pages repeatedly does not
    // make it grow.
    if (std::ranges::find(kept, pages.back().shared_state()) == kept.end()) kept.push_back(pages.back().shared_state());
  }
  co_return pages;
}

// Takes its arguments by value so that the undo lambda merely starts it: the running task does not
// depend on the lambda's captures.
rt::Task<Result<void>> undo_binding_action(BrowserContext context, std::string name) {
  co_return co_await undo_context_binding(std::move(context), std::move(name));
}

// Stores the function and then exposes it in the open pages, all under the key lock. A page being
// opened at the same time is therefore either listed already or will find the binding in its
// replay.
rt::Task<Result<Disposable>> expose_binding_task(BrowserContext context, std::string name, ContextBindingFn function) {
  if (auto closed = co_await context.closed_error()) co_return std::unexpected(std::move(*closed));
  auto registries = co_await context.registries();
  const std::string key = context.key();
  auto key_lock = context_key_lock(*registries->key_locks, key);
  auto held = co_await key_lock->lock();
  auto shared = std::make_shared<const ContextBindingFn>(std::move(function));
  {
    // A second binding of the same name replaces the first in the registry, and pages opened from
    // then on get the new function.
    auto registry = co_await registries->bindings->write();
    (*registry)[key].insert_or_assign(name, shared);
  }
  Disposable::Action undo = [context, name] { return undo_binding_action(context, name); };
  auto pages = co_await context.backend_pages();
  if (!pages) co_return std::unexpected(std::move(pages.error()));
  for (const auto& page : *pages) {
    auto exposed = co_await page.expose_binding(name, page_binding(shared, key, page));
    if (!exposed) co_return std::unexpected(std::move(exposed.error()));
  }
  co_return Disposable(std::move(undo));
}

rt::Task<Result<void>> undo_init_script_action(BrowserContext context, std::uint64_t id) {
  co_return co_await undo_context_init_script(std::move(context), id);
}

rt::Task<Result<void>> undo_route_action(BrowserContext context, std::uint64_t id) {
  co_return co_await undo_context_route(std::move(context), id);
}

// Registers an init script or a route for the context and installs it in the
// open pages; a failure undoes what it did.
rt::Task<Result<Disposable>> add_init_script_task(BrowserContext context, std::string source) {
  if (auto closed = co_await context.closed_error()) co_return std::unexpected(std::move(*closed));
  auto registries = co_await context.registries();
  const std::string key = context.key();
  ContextInitScript script;
  script.source = std::move(source);
  {
    auto key_lock = context_key_lock(*registries->key_locks, key);
    auto held = co_await key_lock->lock();
    {
      std::lock_guard lock(registries->registrations->mutex);
      // Scripts and routes draw from the same counter, so an id belongs to one registration only.
      script.id = registries->registrations->next_id++;
      registries->registrations->init_scripts[key].push_back(script);
    }
    auto pages = co_await context.backend_pages();
    // The script is already stored at this point, so a failure to list the pages is kept and takes
    // the same way out as a failed install, through the undo.
    Result<void> installed = pages ? Result<void>{} : Result<void>(std::unexpected(pages.error()));
    if (pages) {
      for (const auto& page : *pages) {
        auto identifier = co_await page.add_init_script(script.source);
        if (!identifier) {
          installed = std::unexpected(std::move(identifier.error()));
          // Stops at the first page that refuses; the pages done so far have been noted in
          // `installed`.
          break;
        }
        script.installed->add(page, std::move(*identifier));
      }
    }
    if (!installed) {
      // Released first because the undo is the same task the Disposable would run, and that one
      // starts without this lock being held.
      held.unlock();
      auto undo = undo_init_script_action(context, script.id);
      // Its outcome is dropped so that the caller sees why the install failed.
      auto undone = co_await std::move(undo);
      (void)undone;
      co_return std::unexpected(std::move(installed.error()));
    }
  }
  Disposable::Action undo = [context, id = script.id] { return undo_init_script_action(context, id); };
  co_return Disposable(std::move(undo));
}

// Follows the same course as add_init_script_task: store, install in the open pages, undo on
// failure.
rt::Task<Result<Disposable>> route_task(BrowserContext context, UrlMatcher matcher, RouteHandler handler,
                                        std::optional<std::uint32_t> times) {
  if (auto closed = co_await context.closed_error()) co_return std::unexpected(std::move(*closed));
  auto registries = co_await context.registries();
  const std::string key = context.key();
  ContextRoute route;
  route.matcher = std::move(matcher);
  route.handler = std::make_shared<const RouteHandler>(std::move(handler));
  // Stored as given, so a page opened later is handed the same count as the pages open now.
  route.times = times;
  {
    auto key_lock = context_key_lock(*registries->key_locks, key);
    auto held = co_await key_lock->lock();
    {
      std::lock_guard lock(registries->registrations->mutex);
      route.id = registries->registrations->next_id++;
      registries->registrations->routes[key].push_back(route);
    }
    auto pages = co_await context.backend_pages();
    // As with scripts, the route is already stored, so this failure has to reach the undo as well.
    Result<void> installed = pages ? Result<void>{} : Result<void>(std::unexpected(pages.error()));
    if (pages) {
      for (const auto& page : *pages) {
        auto routed = co_await page.enable_interception(route.matcher, *route.handler, route.times, route.id);
        if (!routed) {
          installed = std::move(routed);
          break;
        }
        route.installed->add(page, "");
      }
    }
    if (!installed) {
      // The lock is given up before the undo, for the same reason as with init scripts.
      held.unlock();
      auto undo = undo_route_action(context, route.id);
      auto undone = co_await std::move(undo);
      (void)undone;
      co_return std::unexpected(std::move(installed.error()));
    }
  }
  Disposable::Action undo = [context, id = route.id] { return undo_route_action(context, id); };
  co_return Disposable(std::move(undo));
}

// Removes the records before it turns to the open pages, and holds the key lock throughout. A page
// in the middle of opening has finished its replay by then, or will replay the shortened list.
rt::Task<Result<void>> unroute_task(BrowserContext context, UrlMatcher matcher) {
  if (auto closed = co_await context.closed_error()) co_return std::unexpected(std::move(*closed));
  auto registries = co_await context.registries();
  const std::string key = context.key();
  auto key_lock = context_key_lock(*registries->key_locks, key);
  auto held = co_await key_lock->lock();
  {
    std::lock_guard lock(registries->registrations->mutex);
    auto& routes = registries->registrations->routes[key];
    // Takes out every route whose matcher is equal, whichever call added it; without a match the
    // list stays as it is.
    std::erase_if(routes, [&](const ContextRoute& r) { return r.matcher == matcher; });
  }
  auto pages = co_await context.backend_pages();
  // The records are gone by now, so later pages do not get the routes even when the open pages
  // cannot be listed.
  if (!pages) co_return std::unexpected(std::move(pages.error()));
  for (const auto& page : *pages) co_await page.remove_routes(RouteRemoval::context_matching(matcher));
  co_return Result<void>{};
}

}  // namespace context_pages

// As in the methods below, the task receives its own copy of the context handle, so the object it
// was called on may go before the task ends.
rt::Task<Result<void>> BrowserContext::unroute(UrlMatcher matcher) const {
  return context_pages::unroute_task(*this, std::move(matcher));
}

rt::Task<Result<Page>> BrowserContext::new_page() const { return context_pages::new_page_task(*this); }

rt::Task<Result<std::vector<Page>>> BrowserContext::pages() const { return context_pages::pages_task(*this); }

rt::Task<Result<Disposable>> BrowserContext::expose_binding(std::string name, ContextBindingFn function) const {
  return context_pages::expose_binding_task(*this, std::move(name), std::move(function));
}

rt::Task<Result<Disposable>> BrowserContext::add_init_script(std::string source) const {
  return context_pages::add_init_script_task(*this, std::move(source));
}

rt::Task<Result<Disposable>> BrowserContext::route(UrlMatcher matcher, RouteHandler handler,
                                                   std::optional<std::uint32_t> times) const {
  return context_pages::route_task(*this, std::move(matcher), std::move(handler), times);
}

}  // namespace kestrune
