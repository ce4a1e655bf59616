// Closing the core page, its context options, content, storage state and
// emulation.
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "backend/protocol_numbers.hpp"
#include "page/page.hpp"
#include "util/json.hpp"

namespace kestrune {

namespace {

// Drops closed pages from the page's context record, with the registry's write guard held until
// the coroutine ends. An instance or context that is already gone is no error. The current index
// is only clamped: with three pages, current 2 and one of them closed, it becomes 1. When no page
// is left the index stays as it is, because size() - 1 on an empty list would wrap to the largest
// unsigned value.
rt::Task<void> prune_closed_pages(BrowserContext context) {
  auto state = co_await context.state()->write();
  auto entry = lookup_instance(*state, context.instance());
  if (!entry) co_return;
  auto it = (*entry)->contexts.find(context.context());
  if (it == (*entry)->contexts.end()) co_return;
  ContextRecord& record = it->second;
  std::erase_if(record.pages, [](const AnyPage& p) { return p.is_closed(); });
  std::erase_if(record.page_states, [](const std::shared_ptr<PageState>& p) { return p->backend.is_closed(); });
  if (!record.pages.empty() && record.current_page >= record.pages.size()) record.current_page = record.pages.size() - 1;
}

rt::Task<Result<void>> close_task(Page page, CloseOptions options) {
  // The reason goes in before the close is requested, so that it is already there when work on
  // this page starts to fail because of the closing.
  if (options.reason) page.backend().cells().close_reason->give(std::move(*options.reason));
  auto closed = co_await page.backend().close(options.run_before_unload.value_or(false));
  // A failed close returns here, and the context's page list is not touched.
  if (!closed) co_return closed;
  if (const auto& context = page.context()) co_await prune_closed_pages(*context);
  co_return Result<void>{};
}

// The backend takes the settings first. The context's stored options change only after it accepted
// them, so a refused request leaves no trace in the store.
rt::Task<Result<void>> apply_options_task(Page page, BrowserContextOptions options) {
  auto applied = co_await page.backend().apply_context_options(options.emulation);
  if (!applied) co_return std::unexpected(std::move(applied.error()));
  const auto& context = page.context();
  if (!context) co_return Result<void>{};
  // The shared pointer is copied out in a short block, so the state's read guard is gone before
  // the option store takes its own lock, and the registries stay alive without it.
  std::shared_ptr<ContextRegistries> registries;
  {
    auto state = co_await context->state()->read();
    registries = state->registries;
  }
  // Load, merge and store under the store's one lock, so that concurrent
  // updates of one context do not lose each other.
  update_context_options(*registries->options, context->key(), [&](BrowserContextOptions& stored) {
    // An unset field leaves the stored value alone: a request holding just a locale keeps the time
    // zone of an earlier one.
    if (options.base_url) stored.base_url = options.base_url;
    if (options.emulation.user_agent) stored.emulation.user_agent = options.emulation.user_agent;
    if (options.emulation.locale) stored.emulation.locale = options.emulation.locale;
    if (options.emulation.timezone_id) stored.emulation.timezone_id = options.emulation.timezone_id;
    if (options.emulation.geolocation) stored.emulation.geolocation = options.emulation.geolocation;
  });
  co_return Result<void>{};
}

rt::Task<Result<std::string>> content_task(Page page) { co_return co_await page.backend().content(); }

// Keys by index: Firefox leaves a key such as "__proto__" out of Object.keys.
// Written through the engine's JSON writer where the engine is present, so a
// page's replaced JSON or Array methods do not change the reply.
constexpr std::string_view kLocalStorageExpression =
    "(function () { var list = []; for (var i = 0; i < localStorage.length; i++) { var k = localStorage.key(i); "
    "list[i] = { name: k, value: localStorage.getItem(k) }; } var zq = window.__zq; "
    "return zq && zq.json ? zq.json(list) : JSON.stringify(list); })()";

nlohmann::json cookie_json(const CookieData& c) {
  nlohmann::json out{{"name", c.name},     {"value", c.value},       {"domain", c.domain},
                     {"path", c.path},     {"secure", c.secure},     {"httpOnly", c.http_only}};
  // An unset expiry or sameSite leaves its key out altogether. JSON has no number for infinity or
  // NaN, so the expiry passes through finite_or_null.
  if (c.expires) out["expires"] = finite_or_null(*c.expires);
  if (c.same_site) {
    switch (*c.same_site) {
      case SameSite::Strict: out["sameSite"] = "Strict"; break;
      case SameSite::Lax: out["sameSite"] = "Lax"; break;
      case SameSite::None: out["sameSite"] = "None"; break;
    }
  }
  return out;
}

// Failing to read the cookies fails the whole call, while failing to read the origin or the local
// storage only leaves "origins" empty. The list holds one entry at most, for the origin the page
// shows now.
rt::Task<Result<nlohmann::json>> storage_state_task(Page page) {
  auto read = co_await page.backend().cookies();
  if (!read) co_return std::unexpected(std::move(read.error()));
  nlohmann::json cookie_list = nlohmann::json::array();
  for (const auto& c : *read) cookie_list.push_back(cookie_json(c));
  std::string origin;
  if (auto o = co_await page.backend().evaluate("location.origin"); o && o->is_string()) origin = o->get<std::string>();
  nlohmann::json entries = nlohmann::json::array();
  // The expression answers with JSON text, not an array, so it is parsed here. Anything that does
  // not parse to an array leaves the entries empty.
  if (auto s = co_await page.backend().evaluate(std::string(kLocalStorageExpression)); s && s->is_string()) {
    auto parsed = json::parse(s->get_ref<const std::string&>());
    if (parsed && parsed->is_array()) entries = std::move(*parsed);
  }
  nlohmann::json origins = nlohmann::json::array();
  // Both parts are needed: a page with no stored items gives "origins": [] even when its origin is
  // known.
  if (!entries.empty() && !origin.empty()) {
    origins.push_back({{"origin", std::move(origin)}, {"localStorage", std::move(entries)}});
  }
  co_return nlohmann::json{{"cookies", std::move(cookie_list)}, {"origins", std::move(origins)}};
}

// A request field that tests false means "not asked for" and keeps the earlier value, so merging
// never clears a setting by omission.
void merge_setting(MediaFeature& stored, const MediaFeature& request) {
  if (request) stored = request;
}

void merge_media(EmulatedMedia& stored, const EmulatedMedia& request) {
  merge_setting(stored.media, request.media);
  merge_setting(stored.color_scheme, request.color_scheme);
  merge_setting(stored.reduced_motion, request.reduced_motion);
  merge_setting(stored.forced_colors, request.forced_colors);
  merge_setting(stored.contrast, request.contrast);
}

// The page keeps the request's settings only once its backend took them: a
// refused setting does not come back with every later call.
rt::Task<Result<void>> emulate_media_task(Page page, EmulatedMedia request) {
  EmulatedMedia merged;
  {
    // The block ends the lock before the first co_await. A std::mutex must be released by the
    // thread that took it, and a coroutine may resume on another one.
    PageState& s = page.state();
    std::lock_guard lock(s.emulated_media_mutex);
    merged = s.emulated_media;
  }
  merge_media(merged, request);
  // The backend gets the full merged set, not just the request: after a dark color scheme, a later
  // call with only media "print" sends both.
  MediaRecord record{merged.media, merged.color_scheme, merged.reduced_motion, merged.forced_colors, merged.contrast};
  auto emulated = co_await page.backend().emulate_media(std::move(record));
  if (!emulated) co_return emulated;
  PageState& s = page.state();
  std::lock_guard lock(s.emulated_media_mutex);
  // The request is merged again into the current state instead of storing `merged`. If another
  // call saved a color scheme while this one waited for the backend, that value survives.
  merge_media(s.emulated_media, request);
  co_return Result<void>{};
}

rt::Task<Result<void>> viewport_task(Page page, double width, double height) {
  ViewportSpec spec{viewport_dimension(width), viewport_dimension(height), 1.0, false, false, false};
  co_return co_await page.backend().set_viewport(spec);
}

rt::Task<Result<void>> headers_task(Page page, std::map<std::string, std::string> headers) {
  co_return co_await page.backend().set_extra_http_headers(std::move(headers));
}

}  // namespace

// Converts without the undefined behavior of casting an out-of-range double. NaN and negative
// values give 0, and fractions are cut: 800.7 becomes 800. The limit written here rounds to 2^63
// as a double, so `>=` also catches infinity and that first value which no longer fits.
std::int64_t viewport_dimension(double value) {
  if (std::isnan(value) || value < 0) return 0;
  if (value >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(value);
}

// The public methods hand a copy of the page to a free coroutine. A member coroutine would keep
// only the `this` pointer, which dangles if the caller's Page is destroyed before the task ends.
rt::Task<Result<void>> Page::close(CloseOptions options) const { return close_task(*this, std::move(options)); }

rt::Task<Result<void>> Page::apply_context_options(BrowserContextOptions options) const {
  return apply_options_task(*this, std::move(options));
}

rt::Task<Result<std::string>> Page::content() const { return content_task(*this); }

rt::Task<Result<nlohmann::json>> Page::storage_state() const { return storage_state_task(*this); }

rt::Task<Result<void>> Page::emulate_media(EmulatedMedia request) const {
  return emulate_media_task(*this, std::move(request));
}

rt::Task<Result<void>> Page::set_viewport_size(double width, double height) const {
  return viewport_task(*this, width, height);
}

rt::Task<Result<void>> Page::set_extra_http_headers(std::map<std::string, std::string> headers) const {
  return headers_task(*this, std::move(headers));
}

}  // namespace kestrune
