// What a context does through its registered pages: cookies, option setters,
// registration undo actions and closing.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "browser/browser_context.hpp"

namespace kestrune {

namespace context_ops {

// The record of the context, none before its first page (or while its
// instance is not there yet).
const ContextRecord* find_record(const BrowserState& state, const BrowserContext& context) {
  // The pointer returned leads into the state's own maps, so a caller keeps what read() gave it
  // for as long as it uses the record.
  auto it = state.browsers.find(context.instance());
  if (it == state.browsers.end()) return nullptr;
  auto c = it->second.contexts.find(context.context());
  return c == it->second.contexts.end() ? nullptr : &c->second;
}

// The context's current page, as far as there is a record and a page.
struct CurrentPage {
  // Tells two page-less cases apart: without a record, cookies are kept as pending for the first
  // page; with a record but no page, reads and clears find nothing and adding fails.
  bool has_record = false;
  std::optional<AnyPage> page;
};

// Hands out a copy of the page, so the state is released again before the caller starts talking to
// the browser through it.
rt::Task<CurrentPage> current_page(BrowserContext context) {
  auto state = co_await context.state()->read();
  CurrentPage out;
  const ContextRecord* record = find_record(*state, context);
  if (!record) co_return out;
  out.has_record = true;
  // The index is checked because it can point past the list: index 0 with no pages, or 2 with two
  // pages, leaves `page` empty.
  if (record->current_page < record->pages.size()) out.page = record->pages[record->current_page];
  co_return out;
}

// Gives a copy of the list as it is now; a page opened later is not in it. Setters that must not
// miss one hold the key's lock around this call. A context without a record gives an empty list
// rather than an error, so a setter used before the first page has nothing to apply and goes
// straight on to storing.
rt::Task<Result<std::vector<AnyPage>>> backend_pages_task(BrowserContext context) {
  auto state = co_await context.state()->read();
  const ContextRecord* record = find_record(*state, context);
  if (!record) co_return std::vector<AnyPage>{};
  co_return record->pages;
}

rt::Task<Result<std::vector<CookieData>>> cookies_task(BrowserContext context) {
  if (auto closed = co_await context.closed_error()) co_return std::unexpected(std::move(*closed));
  auto current = co_await current_page(context);
  if (!current.has_record) {
    auto registries = co_await context.registries();
    // Held to the end of this block, which has no co_await in it: a mutex must be unlocked by the
    // thread that locked it, and a suspended task may resume on another.
    std::lock_guard lock(registries->registrations->mutex);
    auto it = registries->registrations->pending_cookies.find(context.key());
    if (it == registries->registrations->pending_cookies.end()) co_return std::vector<CookieData>{};
    co_return it->second;
  }
  // With a record but no page there is nobody to ask, and the answer is an empty list, not an
  // error.
  if (!current.page) co_return std::vector<CookieData>{};
  co_return co_await current.page->cookies();
}

rt::Task<Result<void>> clear_cookies_task(BrowserContext context) {
  if (auto closed = co_await context.closed_error()) co_return std::unexpected(std::move(*closed));
  auto current = co_await current_page(context);
  if (!current.has_record) {
    auto registries = co_await context.registries();
    std::lock_guard lock(registries->registrations->mutex);
    // Drops the whole pending list of the key; erasing a key that has none does nothing, so
    // clearing twice is fine.
    registries->registrations->pending_cookies.erase(context.key());
    co_return Result<void>{};
  }
  if (!current.page) co_return Result<void>{};
  co_return co_await current.page->delete_cookies();
}

rt::Task<Result<void>> add_cookies_task(BrowserContext context, std::vector<CookieData> cookies) {
  if (auto closed = co_await context.closed_error()) co_return std::unexpected(std::move(*closed));
  auto registries = co_await context.registries();
  // Held so that a first page cannot register between the look-up and the
  // cookies being kept for it.
  auto key_lock = context_key_lock(*registries->key_locks, context.key());
  auto held = co_await key_lock->lock();
  auto current = co_await current_page(context);
  if (!current.has_record) {
    std::lock_guard lock(registries->registrations->mutex);
    // The first call for a key creates its list here. Later calls append in order and nothing is
    // merged, so adding the same cookie twice keeps two entries.
    auto& pending = registries->registrations->pending_cookies[context.key()];
    pending.insert(pending.end(), std::make_move_iterator(cookies.begin()), std::make_move_iterator(cookies.end()));
    co_return Result<void>{};
  }
  // Reading and clearing succeed in this state, but a cookie to be added would be lost: it can
  // neither be set nor kept as pending, so the caller gets an error.
  if (!current.page) co_return std::unexpected(CoreError::not_connected());
  // Cookies are set one by one and the first failure ends the loop: of three with the second
  // refused, the first stays set and the third is never sent.
  for (auto& cookie : cookies) {
    auto set = co_await current.page->set_cookies(std::move(cookie));
    if (!set) co_return set;
  }
  co_return Result<void>{};
}

// A field the filter leaves out matches anything; one it gives must be equal as text, so the
// domain "example.com" does not match a cookie stored under ".example.com".
bool matches(const CookieData& cookie, const CookieFilter& filter) {
  return (!filter.name || *filter.name == cookie.name) && (!filter.domain || *filter.domain == cookie.domain) &&
         (!filter.path || *filter.path == cookie.path);
}

// Deletes the cookies the filter matches, each by its own name, domain and
// path; the others are never touched.
rt::Task<Result<void>> delete_matching(BrowserContext context, CookieFilter filter) {
  if (auto closed = co_await context.closed_error()) co_return std::unexpected(std::move(*closed));
  auto current = co_await current_page(context);
  if (!current.has_record) {
    auto registries = co_await context.registries();
    std::lock_guard lock(registries->registrations->mutex);
    auto it = registries->registrations->pending_cookies.find(context.key());
    if (it != registries->registrations->pending_cookies.end())
      std::erase_if(it->second, [&](const CookieData& c) { return matches(c, filter); });
    co_return Result<void>{};
  }
  if (!current.page) co_return Result<void>{};
  // The backend is asked for its cookies first and the filter is applied here, so a failed read
  // returns before anything is deleted.
  auto all = co_await current.page->cookies();
  if (!all) co_return std::unexpected(std::move(all.error()));
  for (auto& cookie : *all) {
    if (!matches(cookie, filter)) continue;
    auto deleted = co_await current.page->delete_cookie(std::move(cookie));
    if (!deleted) co_return deleted;
  }
  co_return Result<void>{};
}

rt::Task<Result<void>> clear_filtered_task(BrowserContext context, std::optional<CookieFilter> filter) {
  if (auto closed = co_await context.closed_error()) co_return std::unexpected(std::move(*closed));
  // A filter with no field set would match every cookie, so it is treated like no filter and takes
  // the single clearing call instead of one deletion per cookie.
  if (!filter || (!filter->name && !filter->domain && !filter->path)) co_return co_await context.clear_cookies();
  co_return co_await delete_matching(std::move(context), std::move(*filter));
}

// Applies the changed record to every open page and stores it once every page
// took it: a setting a backend refuses is not kept, so the context's later
// pages and setters go on from the record as it was. All of it runs under the
// key's lock, so no setter loses another's field or reaches a page out of turn.
rt::Task<Result<void>> store_and_apply(BrowserContext context, std::function<void(BrowserContextOptions&)> change,
                                       bool reset_permissions_first) {
  if (auto closed = co_await context.closed_error()) co_return std::unexpected(std::move(*closed));
  auto registries = co_await context.registries();
  auto key_lock = context_key_lock(*registries->key_locks, context.key());
  auto held = co_await key_lock->lock();
  // Used by clear_permissions: the grants are withdrawn page by page before the record without
  // them is applied. A failure here returns with the stored options unchanged.
  if (reset_permissions_first) {
    auto pages = co_await backend_pages_task(context);
    if (!pages) co_return std::unexpected(std::move(pages.error()));
    for (const auto& page : *pages) {
      auto reset = co_await page.reset_permissions();
      if (!reset) co_return reset;
    }
  }
  // A working copy, starting from defaults when the key has nothing stored. `change` runs on it
  // here and again on the stored record below, so it must give the same result twice: it assigns
  // from its captures and must not move out of them.
  BrowserContextOptions changed = load_context_options(*registries->options, context.key()).value_or(BrowserContextOptions{});
  change(changed);
  auto pages = co_await backend_pages_task(context);
  if (!pages) co_return std::unexpected(std::move(pages.error()));
  // The first refusal returns before the record is updated: with three pages and a refusal from
  // the second, the third is not called and the stored options keep their old value. Pages already
  // changed are not rolled back.
  for (const auto& page : *pages) {
    auto applied = co_await page.apply_context_options(changed.emulation);
    if (!applied) co_return applied;
  }
  // Repeats the change on the stored record instead of writing the copy back, so a field written
  // meanwhile without the key's lock, as set_record_video does, is not overwritten with an older
  // value.
  update_context_options(*registries->options, context.key(), change);
  co_return Result<void>{};
}

// Same order as store_and_apply (lock, pages, record), but the pages take credentials through a
// call of their own. No credentials is a value like any other here: it is passed to the pages and
// stored, which removes earlier ones.
rt::Task<Result<void>> credentials_task(BrowserContext context, std::optional<HttpCredentials> credentials) {
  if (auto closed = co_await context.closed_error()) co_return std::unexpected(std::move(*closed));
  auto registries = co_await context.registries();
  auto key_lock = context_key_lock(*registries->key_locks, context.key());
  auto held = co_await key_lock->lock();
  auto pages = co_await backend_pages_task(context);
  if (!pages) co_return std::unexpected(std::move(pages.error()));
  for (const auto& page : *pages) {
    auto set = co_await page.set_http_credentials(credentials);
    if (!set) co_return set;
  }
  // Stored once every page took them, as with the other settings.
  update_context_options(*registries->options, context.key(),
                         [&](BrowserContextOptions& record) { record.emulation.http_credentials = credentials; });
  co_return Result<void>{};
}

rt::Task<void> close_task(BrowserContext context) {
  // Comes first, so that operations started while the closing is under way fail at their
  // closed_error check instead of reaching a context that is going away.
  context.mark_closed();
  // Whoever waits for the context's events learns that none will come.
  context.hub()->sender.close();
  // Write access is kept until the end, so look-ups such as current_page wait and see the state
  // after the closing, not halfway through it.
  auto state = co_await context.state()->write();
  const bool persistent = state->persistent;
  co_await state->close_context(context.name());
  // A persistent state is closed together with its context; otherwise the browser state stays open
  // for other contexts.
  if (persistent) co_await state->close();
}

}  // namespace context_ops


rt::Task<Result<std::vector<AnyPage>>> BrowserContext::backend_pages() const { return context_ops::backend_pages_task(*this); }

rt::Task<Result<std::vector<CookieData>>> BrowserContext::cookies() const { return context_ops::cookies_task(*this); }

rt::Task<Result<void>> BrowserContext::clear_cookies() const { return context_ops::clear_cookies_task(*this); }

rt::Task<Result<void>> BrowserContext::add_cookies(std::vector<CookieData> cookies) const {
  return context_ops::add_cookies_task(*this, std::move(cookies));
}

rt::Task<Result<void>> BrowserContext::clear_cookies_filtered(std::optional<CookieFilter> filter) const {
  return context_ops::clear_filtered_task(*this, std::move(filter));
}

// The path is left open, so the name is deleted under every path, and without a domain under every
// domain too.
rt::Task<Result<void>> BrowserContext::delete_cookie(std::string name, std::optional<std::string> domain) const {
  return context_ops::delete_matching(*this, CookieFilter{std::move(name), std::move(domain), std::nullopt});
}

// This setter and those below that pass a lambda are not coroutines: they return the task and may
// be gone before the change runs. Their lambdas therefore capture by value; a reference to a
// parameter would dangle.
rt::Task<Result<void>> BrowserContext::set_offline(bool offline) const {
  return context_ops::store_and_apply(*this, [offline](BrowserContextOptions& o) { o.emulation.offline = offline; }, false);
}

rt::Task<Result<void>> BrowserContext::set_geolocation(double latitude, double longitude,
                                                       std::optional<double> accuracy) const {
  // An accuracy that is not given becomes 1.0, so the record holds a complete position.
  Geolocation at{latitude, longitude, accuracy.value_or(1.0)};
  return context_ops::store_and_apply(*this, [at](BrowserContextOptions& o) { o.emulation.geolocation = at; }, false);
}

rt::Task<Result<void>> BrowserContext::grant_permissions(std::vector<std::string> permissions,
                                                         std::optional<std::string> origin) const {
  return context_ops::store_and_apply(
      *this,
      [permissions = std::move(permissions), origin = std::move(origin)](BrowserContextOptions& o) {
        // Replaces the earlier grant instead of adding to it: after "geolocation" and then
        // "notifications", the record holds just the second. The origin is written along with it,
        // so a call without one also drops the previous origin. Both are copied, since the change
        // runs twice.
        o.emulation.permissions = permissions;
        o.emulation.permissions_origin = origin;
      },
      false);
}

rt::Task<Result<void>> BrowserContext::clear_permissions() const {
  return context_ops::store_and_apply(
      *this,
      [](BrowserContextOptions& o) {
        // Unset rather than made an empty list, so the record reads as if nothing had been
        // granted.
        o.emulation.permissions.reset();
        o.emulation.permissions_origin.reset();
      },
      true);
}

// The map replaces the previous one as a whole: a header set earlier and absent from this call is
// gone from the record.
rt::Task<Result<void>> BrowserContext::set_extra_http_headers(std::map<std::string, std::string> headers) const {
  return context_ops::store_and_apply(
      *this, [headers = std::move(headers)](BrowserContextOptions& o) { o.emulation.extra_http_headers = headers; },
      false);
}

rt::Task<Result<void>> BrowserContext::set_http_credentials(std::optional<HttpCredentials> credentials) const {
  return context_ops::credentials_task(*this, std::move(credentials));
}

// Stores the options without calling any open page. Being a coroutine that works on this object
// and not on a copy, it needs the context to outlive the task.
rt::Task<Result<void>> BrowserContext::set_record_video(RecordVideoOptions options) const {
  if (auto closed = co_await closed_error()) co_return std::unexpected(std::move(*closed));
  auto registries = co_await this->registries();
  const std::string key = this->key();
  // Kept in two places, the separate video registry and the general options record, so both must
  // be written together.
  store_context_options(*registries->record_video, key, options);
  update_context_options(*registries->options, key,
                         [&](BrowserContextOptions& record) { record.record_video = options; });
  co_return Result<void>{};
}

rt::Task<void> BrowserContext::close() const { return context_ops::close_task(*this); }

rt::Task<Result<std::shared_ptr<WebError>>> BrowserContext::wait_for_event(std::string name,
                                                                           std::uint64_t timeout_ms) const {
  // Once the context is closed its sender is closed as well, so a late caller gets the error at
  // once and does not start waiting.
  if (auto closed = co_await closed_error()) co_return std::unexpected(std::move(*closed));
  co_return co_await hub_->wait_for_event(std::move(name), timeout_ms);
}

// ---- undo actions --------------------------------------------------------------------

rt::Task<Result<void>> undo_context_binding(BrowserContext context, std::string name) {
  auto registries = co_await context.registries();
  {
    // The inner block ends the write access to the bindings before the pages are called, so slow
    // pages do not hold up others who need the registry.
    auto bindings = co_await registries->bindings->write();
    if (auto it = bindings->find(context.key()); it != bindings->end()) it->second.erase(name);
  }
  auto pages = co_await context_ops::backend_pages_task(context);
  // The binding has left the registry by now, so the undo reports success even when the pages
  // cannot be listed or one of them refuses the removal.
  if (!pages) co_return Result<void>{};
  for (const auto& page : *pages) {
    auto removed = co_await page.remove_binding(name);
    if (!removed) break;
  }
  co_return Result<void>{};
}

namespace context_ops {

// Takes registration `id` out of a per-key list; its installed pages, or none
// when it is gone already.
template <class Entry>
std::shared_ptr<InstalledPages> take_registration(ContextRegistrations& registrations,
                                                  std::map<std::string, std::vector<Entry>>& lists,
                                                  const std::string& key, std::uint64_t id) {
  // Search and removal happen under one lock, so when two undos race for the same id, one gets the
  // pages and the other gets null.
  std::lock_guard lock(registrations.mutex);
  auto it = lists.find(key);
  if (it == lists.end()) return nullptr;
  auto entry = std::find_if(it->second.begin(), it->second.end(), [&](const Entry& e) { return e.id == id; });
  if (entry == it->second.end()) return nullptr;
  // Copied out before the erase, which destroys the entry; the shared pointer keeps the installed
  // pages alive for the caller.
  auto installed = entry->installed;
  it->second.erase(entry);
  return installed;
}

}  // namespace context_ops

rt::Task<Result<void>> undo_context_init_script(BrowserContext context, std::uint64_t id) {
  auto registries = co_await context.registries();
  auto key_lock = context_key_lock(*registries->key_locks, context.key());
  // Holding the key's lock keeps a first page from registering while the script is taken out of
  // the list and off the pages.
  auto held = co_await key_lock->lock();
  auto& registrations = *registries->registrations;
  auto installed = context_ops::take_registration(registrations, registrations.init_scripts, context.key(), id);
  // Undoing a second time finds no entry and counts as success.
  if (!installed) co_return Result<void>{};
  // Each page comes with its own identifier for the script, so the removal has to use the pair and
  // not the registration id. The entry is already off the list: after a failure here, a repeated
  // undo finds nothing to do.
  for (auto& [page, identifier] : installed->take()) {
    auto removed = co_await page.remove_init_script(identifier);
    if (!removed) co_return removed;
  }
  co_return Result<void>{};
}

rt::Task<Result<void>> undo_context_route(BrowserContext context, std::uint64_t id) {
  auto registries = co_await context.registries();
  auto key_lock = context_key_lock(*registries->key_locks, context.key());
  auto held = co_await key_lock->lock();
  auto& registrations = *registries->registrations;
  auto installed = context_ops::take_registration(registrations, registrations.routes, context.key(), id);
  if (!installed) co_return Result<void>{};
  // Unlike init scripts, routes are removed by the registration id, which is the same for all
  // pages, so just the page half of each pair is used.
  for (auto& entry : installed->take()) co_await entry.first.remove_routes(RouteRemoval::context_registration(id));
  co_return Result<void>{};
}

}  // namespace kestrune
