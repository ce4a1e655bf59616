// Cookies, init scripts, exposed functions, routes and context options of the
// backend-neutral page. Each public member copies the backend record into its
// task, so the task never depends on the caller's AnyPage staying alive.
#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "backend/bidi/bindings.hpp"
#include "backend/bidi/page.hpp"
#include "backend/cdp/bindings.hpp"
#include "backend/cdp/cookies.hpp"
#include "backend/cdp/emulation.hpp"
#include "backend/cdp/interception.hpp"
#include "backend/bidi/cookies.hpp"
#include "backend/dispatch/dispatch.hpp"
#include "backend/dispatch/dispatch_arms.hpp"
#include "backend/dispatch/dispatch_webkit.hpp"
#include "backend/webkit/page_state.hpp"

namespace kestrune {

namespace {

// ---- Cookies ----------------------------------------------------------------------------

rt::Task<Result<std::vector<CookieData>>> cdp_cookies(CdpPage page) { co_return co_await cookies(page); }

rt::Task<Result<void>> cdp_set_cookie(CdpPage page, CookieData cookie) {
  co_return co_await set_cookie(page, std::move(cookie));
}

// Called from inside `AnyPage::delete_cookies`, the bare name `delete_cookies` would find the
// member first and hide the CDP function. In this free function it resolves to the one that takes
// a CdpPage.
rt::Task<Result<void>> cdp_delete_cookies(CdpPage page) { co_return co_await delete_cookies(page); }

// ---- Init scripts -----------------------------------------------------------------------

rt::Task<Result<std::string>> cdp_add_init_script(CdpPage page, std::string source) {
  co_return co_await add_init_script(page, std::move(source));
}

// Stops the script for documents created after this call; whatever it already did in the loaded
// document stays. The identifier has to be the one the browser gave out when the script was added.
rt::Task<Result<void>> cdp_remove_init_script(CdpPage page, std::string identifier) {
  nlohmann::json params{{"identifier", std::move(identifier)}};
  auto r = co_await page.send("Page.removeScriptToEvaluateOnNewDocument", std::move(params));
  if (!r) co_return std::unexpected(std::move(r.error()));
  // The reply carries nothing the caller needs, so success becomes an empty result and just the
  // error path passes anything on.
  co_return Result<void>{};
}

// ---- Exposed functions ------------------------------------------------------------------

rt::Task<Result<void>> cdp_expose_binding(CdpPage page, std::string name, ExposedFunction function) {
  co_return co_await expose_binding(page, std::move(name), std::move(function));
}

rt::Task<Result<void>> cdp_remove_binding(CdpPage page, std::string name) {
  co_return co_await remove_binding(page, std::move(name));
}

// ---- Routes -----------------------------------------------------------------------------

rt::Task<Result<void>> cdp_enable_interception(CdpPage page, RouteEntry entry) {
  co_return co_await add_route(page, std::move(entry));
}

// Removes the routes the removal takes.
rt::Task<void> cdp_disable_interception(CdpPage page, RouteRemoval removal) {
  // The table stays locked until Fetch.disable is written, so a route added
  // meanwhile finds interception off and turns it on again.
  auto table = co_await page.routes->write();
  // Edits the table in place under the write lock, so the emptiness test below sees the result of
  // this removal and of no other change.
  remove_routes(*table, removal);
  // Nothing is sent while a route is left or when interception is already off. With two routes and
  // a removal that takes one, the table still holds an entry and interception stays on.
  if (!table->empty() || !page.interception_enabled->load()) co_return;
  bool answers_logins = false;
  {
    // The block ends the read lock on the credentials before the send below, while the lock on the
    // route table is kept throughout.
    auto credentials = co_await page.http_credentials->read();
    answers_logins = credentials->has_value();
  }
  // Paused requests also carry the page's login challenges: with credentials
  // set, interception stays on and unmatched requests simply continue.
  if (answers_logins) co_return;
  page.interception_enabled->store(false);
  // The reply is dropped: the task returns void and has nowhere to put an error, and the flag was
  // already cleared before the command went out.
  auto r = co_await page.send("Fetch.disable", nlohmann::json::object());
  (void)r;
}

// ---- Context options --------------------------------------------------------------------

rt::Task<Result<void>> cdp_apply_context_options(CdpPage page, ContextEmulationOptions options) {
  co_return co_await apply_context_options(page, std::move(options));
}

rt::Task<Result<std::vector<CookieData>>> webkit_cookies(WebKitPage page) { co_return co_await page.get_cookies(); }

rt::Task<Result<void>> webkit_set_cookie(WebKitPage page, CookieData cookie) {
  co_return co_await page.set_cookie(std::move(cookie));
}

rt::Task<Result<void>> webkit_delete_cookies(WebKitPage page) { co_return co_await page.delete_cookies(); }

rt::Task<Result<void>> webkit_delete_cookie(WebKitPage page, CookieData cookie) {
  co_return co_await page.delete_cookie(std::move(cookie));
}

// The first route turns interception on for the page's target (and, through
// the page's record, for every target it moves to). A failed start leaves it
// off and the route out, so the next route tries again.
rt::Task<Result<void>> webkit_enable_interception(WebKitPage page, RouteEntry entry) {
  auto st = page.state();
  // The exchange picks one starter. The first route reads false and sends the enable command; a
  // later one reads true and goes straight to the table.
  if (!st->interception_enabled.exchange(true)) {
    auto enabled = co_await enable_webkit_interception(page.current_route());
    if (!enabled) {
      st->interception_enabled.store(false);
      // The WebKit call has its own error type, which is converted here so that callers see the
      // same CoreError from each backend.
      co_return std::unexpected(enabled.error().into_core_error());
    }
  }
  auto table = co_await st->routes->write();
  table->push_back(std::move(entry));
  co_return Result<void>{};
}

// Removes the routes the removal takes; the browser keeps intercepting, and
// unmatched requests simply continue.
rt::Task<void> webkit_disable_interception(WebKitPage page, RouteRemoval removal) {
  auto table = co_await page.state()->routes->write();
  // Unlike the CDP arm, this leaves `interception_enabled` at true even when the table ends up
  // empty, so the next route skips the enable call and is just added.
  remove_routes(*table, removal);
}

rt::Task<Result<void>> webkit_apply_context_options(WebKitPage page, ContextEmulationOptions options) {
  co_return co_await page.apply_context_options(std::move(options));
}

rt::Task<Result<void>> cdp_delete_cookie(CdpPage page, CookieData cookie) {
  // The cookie is passed on without a move: it is a parameter of this coroutine, so it stays alive
  // until the awaited call is done.
  co_return co_await delete_cookie(page, cookie);
}

rt::Task<Result<void>> cdp_reset_permissions(CdpPage page) {
  nlohmann::json params = nlohmann::json::object();
  // The outer dereference reaches the optional, the inner one the id. Without an id the parameter
  // is left out, and CDP then takes the default browser context.
  if (*page.browser_context_id) params["browserContextId"] = **page.browser_context_id;
  // This is a command of the Browser domain, so it goes out on the transport itself and not
  // through `page.send`. It acts on the whole browser context, so other pages of that context lose
  // their permission overrides too.
  auto r = co_await page.transport.send_command("Browser.resetPermissions", std::move(params));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return Result<void>{};
}

// Stores the credentials before asking for interception, so a login challenge that arrives as soon
// as requests pause already finds them. An empty optional clears the cell. The block releases the
// write lock before the second await, so `cdp_disable_interception`, which reads the same cell,
// does not wait for the browser's reply.
rt::Task<Result<void>> cdp_set_http_credentials(CdpPage page, std::optional<HttpCredentials> credentials) {
  {
    auto cell = co_await page.http_credentials->write();
    *cell = std::move(credentials);
  }
  // Runs for an empty optional as well: clearing the credentials does not turn interception off.
  // That is left to a later `cdp_disable_interception` that finds neither routes nor credentials.
  co_return co_await enable_interception(page);
}

}  // namespace

// The pattern of the dispatching members below: each accessor gives a pointer when the page
// belongs to that backend and null otherwise, so one arm at most is taken. The member is no
// coroutine itself; it picks the arm when called and returns that arm's task. An unmatched backend
// also gets a task, one that reports the operation as unsupported.
rt::Task<Result<std::vector<CookieData>>> AnyPage::cookies() const {
  if (const CdpPage* p = cdp()) return cdp_cookies(*p);
  if (const BidiPage* p = bidi()) return bidi_cookies(*p);
  if (const WebKitPage* p = webkit()) return webkit_cookies(*p);
  return refused<std::vector<CookieData>>(unsupported_on("cookies", kind()));
}

// Takes a single cookie in spite of the plural name; several cookies need several calls.
rt::Task<Result<void>> AnyPage::set_cookies(CookieData cookie) const {
  if (const CdpPage* p = cdp()) return cdp_set_cookie(*p, std::move(cookie));
  if (const BidiPage* p = bidi()) return bidi_set_cookie(*p, std::move(cookie));
  if (const WebKitPage* p = webkit()) return webkit_set_cookie(*p, std::move(cookie));
  return refused<void>(unsupported_on("set_cookies", kind()));
}

rt::Task<Result<void>> AnyPage::delete_cookies() const {
  if (const CdpPage* p = cdp()) return cdp_delete_cookies(*p);
  if (const BidiPage* p = bidi()) return bidi_delete_cookies(*p);
  if (const WebKitPage* p = webkit()) return webkit_delete_cookies(*p);
  return refused<void>(unsupported_on("delete_cookies", kind()));
}

rt::Task<Result<std::string>> AnyPage::add_init_script(std::string source) const {
  if (const CdpPage* p = cdp()) return cdp_add_init_script(*p, std::move(source));
  if (const WebKitPage* p = webkit()) return webkit_add_init_script(*p, std::move(source));
  if (const BidiPage* p = bidi()) return p->add_init_script(std::move(source));
  return refused<std::string>(unsupported_on("add_init_script", kind()));
}

// An identifier has meaning only for the backend that issued it, so it must come from
// `add_init_script` on a page of the same kind.
rt::Task<Result<void>> AnyPage::remove_init_script(std::string identifier) const {
  if (const CdpPage* p = cdp()) return cdp_remove_init_script(*p, std::move(identifier));
  if (const WebKitPage* p = webkit()) return webkit_remove_init_script(*p, std::move(identifier));
  if (const BidiPage* p = bidi()) return p->remove_init_script(std::move(identifier));
  return refused<void>(unsupported_on("remove_init_script", kind()));
}

// Each arm that moves the arguments also returns, so a moved-from name or function is never read
// by a later arm.
rt::Task<Result<void>> AnyPage::expose_binding(std::string name, ExposedFunction function) const {
  if (const CdpPage* p = cdp()) return cdp_expose_binding(*p, std::move(name), std::move(function));
  if (const WebKitPage* p = webkit()) return webkit_expose_binding(*p, std::move(name), std::move(function));
  if (const BidiPage* p = bidi()) return bidi_expose_binding(*p, std::move(name), std::move(function));
  return refused<void>(unsupported_on("expose_binding", kind()));
}

rt::Task<Result<void>> AnyPage::remove_binding(std::string name) const {
  if (const CdpPage* p = cdp()) return cdp_remove_binding(*p, std::move(name));
  if (const WebKitPage* p = webkit()) return webkit_remove_binding(*p, std::move(name));
  if (const BidiPage* p = bidi()) return bidi_remove_binding(*p, std::move(name));
  return refused<void>(unsupported_on("remove_binding", kind()));
}

rt::Task<Result<void>> AnyPage::enable_interception(UrlMatcher matcher, RouteHandler handler,
                                                    std::optional<uint32_t> times,
                                                    std::uint64_t context_route) const {
  // Support is checked before anything is built, and this check is what allows the last line to
  // dereference `cdp()` without a test of its own.
  if (!cdp() && !webkit() && !bidi()) return refused<void>(unsupported_on("enable_interception", kind()));
  // Tested when the member is called, not when its task runs, so a page known to be closed is
  // refused without any message to the browser.
  if (is_closed()) return refused<void>(CoreError::target_closed());
  // The handler sits behind a shared pointer to const, so copies of the entry share one callable.
  // The null pointer is the use counter, which stays null when no limit was given.
  RouteEntry entry{std::move(matcher), std::make_shared<const RouteHandler>(std::move(handler)), nullptr,
                   context_route};
  // The counter is shared as well, so copies of the entry draw on the same budget: `times` of 3
  // starts one counter at 3 for all of them. The signed 64-bit type holds every 32-bit count and
  // leaves room below zero.
  if (times) entry.remaining_uses = std::make_shared<std::atomic<std::int64_t>>(*times);
  if (const BidiPage* p = bidi()) return p->add_route(std::move(entry));
  if (const WebKitPage* p = webkit()) return webkit_enable_interception(*p, std::move(entry));
  return cdp_enable_interception(*cdp(), std::move(entry));
}

rt::Task<void> AnyPage::disable_interception(UrlMatcher matcher) const {
  return remove_routes(RouteRemoval::page_routes(std::move(matcher)));
}

// Passing no matcher means the removal is not narrowed to one pattern. Apart from that argument it
// takes the same path as `disable_interception`.
rt::Task<void> AnyPage::remove_all_routes() const { return remove_routes(RouteRemoval::page_routes(std::nullopt)); }

rt::Task<void> AnyPage::remove_routes(RouteRemoval removal) const {
  if (const CdpPage* p = cdp()) return cdp_disable_interception(*p, std::move(removal));
  if (const WebKitPage* p = webkit()) return webkit_disable_interception(*p, std::move(removal));
  if (const BidiPage* p = bidi()) return p->remove_routes(std::move(removal));
  // Removal has no error channel, so a page without a matching backend gets an empty task here
  // where the other members report a refusal.
  return nothing_to_do();
}

rt::Task<Result<void>> AnyPage::apply_context_options(ContextEmulationOptions options) const {
  if (const CdpPage* p = cdp()) return cdp_apply_context_options(*p, std::move(options));
  if (const BidiPage* p = bidi()) return p->apply_context_options(std::move(options));
  if (const WebKitPage* p = webkit()) return webkit_apply_context_options(*p, std::move(options));
  return refused<void>(unsupported_on("apply_context_options", kind()));
}

rt::Task<Result<void>> AnyPage::delete_cookie(CookieData cookie) const {
  if (const CdpPage* p = cdp()) return cdp_delete_cookie(*p, std::move(cookie));
  if (const BidiPage* p = bidi()) return bidi_delete_cookie(*p, std::move(cookie));
  if (const WebKitPage* p = webkit()) return webkit_delete_cookie(*p, std::move(cookie));
  return refused<void>(unsupported_on("delete_cookie", kind()));
}

rt::Task<Result<void>> AnyPage::reset_permissions() const {
  if (const CdpPage* p = cdp()) return cdp_reset_permissions(*p);
  if (const WebKitPage* p = webkit()) return webkit_reset_permissions(*p);
  if (const BidiPage* p = bidi()) return p->reset_permissions();
  return refused<void>(unsupported_on("reset_permissions", kind()));
}

rt::Task<Result<void>> AnyPage::set_http_credentials(std::optional<HttpCredentials> credentials) const {
  if (const CdpPage* p = cdp()) return cdp_set_http_credentials(*p, std::move(credentials));
  // Only the kind matters here, as nothing is read from the record. The refusal gives the reason
  // in the protocol instead of the generic unsupported text used at the end.
  if (webkit())
    return refused<void>(CoreError::unsupported(
        "BrowserContext.setHTTPCredentials is not supported on the webkit backend: the WebKit inspector protocol "
        "exposes no auth-challenge hook"));
  if (const BidiPage* p = bidi()) return p->set_http_credentials(std::move(credentials));
  return refused<void>(unsupported_on("set_http_credentials", kind()));
}

}  // namespace kestrune
