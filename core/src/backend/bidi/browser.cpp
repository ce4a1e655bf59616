/*
 * Drives a launched Firefox through one shared BiDi session: it lists and opens pages, creates and
 * removes user contexts, and shuts the process down. The BidiBrowser methods pass a copy of the
 * handle to free coroutines, so a running task keeps the session and folders alive by itself.
 * Listed and newly opened pages alike get the downloads folder of their user context and go
 * through set_up_page before the caller receives them. Where a command causes an event that is
 * waited for, the subscription comes before the command. Shutdown stops the process first, then
 * removes the downloads folders, then the profile.
 */
#include "backend/bidi/browser.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/engine_startup.hpp"
#include "runtime/runtime.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace kestrune {

namespace {

// Running out of this time is not an error: new_bidi_page goes on to set the page up anyway.
constexpr auto kCreatedWait = std::chrono::milliseconds(2000);
constexpr auto kReadyWait = std::chrono::milliseconds(2000);
// With instant replies, kReadyWait leaves room for about 2000 / 25 = 80 attempts. The same pause
// separates the exit checks in quit_firefox.
constexpr auto kReadyRetry = std::chrono::milliseconds(25);
constexpr std::uint64_t kNavigationTimeoutMs = 30000;
// Spent up to twice in quit_firefox, once on the reply and once on the exit, so quitting can take
// about 10 seconds.
constexpr auto kQuitWait = std::chrono::milliseconds(5000);

// Waits for the event `method` of browsing context `context`.
rt::Task<void> context_event(BidiEventReceiver& events, std::string method, std::string context) {
  for (;;) {
    auto event = co_await next_bidi_event(events);
    // The end of the event stream also ends the wait, and the caller can't tell it from a match.
    if (!event) co_return;
    if (event->method == method && json::as_str(json::member(*event->params, "context")) == context) co_return;
  }
}

// Waits until every context of `contexts` is reported destroyed, or the
// events end.
rt::Task<void> all_destroyed(BidiEventReceiver& events, std::set<std::string> contexts) {
  // An empty set returns without reading an event. Erasing an id that isn't in the set does
  // nothing, so other contexts' events pass through harmlessly.
  while (!contexts.empty()) {
    auto event = co_await next_bidi_event(events);
    if (!event) co_return;
    if (event->method != "browsingContext.contextDestroyed") continue;
    if (auto context = json::as_str(json::member(*event->params, "context"))) contexts.erase(std::string(*context));
  }
}

// Tells errors worth retrying by their rendered text, so rewording what CoreError::text() gives
// for BiDi errors would turn a retry in wait_ready into a failure.
bool not_ready_yet(const CoreError& e) {
  const std::string text = e.text();
  for (std::string_view mark : {"DiscardedBrowsingContextError", "BrowsingContext does no longer exist",
                                "BiDi error 'no such frame'", "BiDi error 'no such window'"}) {
    if (text.find(mark) != std::string::npos) return true;
  }
  return false;
}

// Script can run in the context once an evaluation succeeds.
rt::Task<Result<void>> wait_ready(BidiPage page) {
  const auto deadline = rt::Clock::now() + kReadyWait;
  for (;;) {
    Json params = {{"expression", "document.readyState"},
                   {"target", {{"context", *page.context_id}}},
                   {"awaitPromise", true},
                   {"resultOwnership", "none"}};
    auto reply = co_await page.send_command("script.evaluate", std::move(params));
    // The readyState value is not looked at: a document that is still loading passes, as long as
    // the command itself succeeded.
    if (reply) co_return Result<void>{};
    // Other errors fail at once. A retryable one is returned only when the deadline has passed, so
    // the caller sees the last error, not a timeout.
    if (!not_ready_yet(reply.error()) || rt::Clock::now() >= deadline) co_return std::unexpected(std::move(reply.error()));
    co_await rt::sleep(kReadyRetry);
  }
}

// The engine runs in each document of the page before the document's own
// scripts, so it keeps the built-ins as the browser made them.
rt::Task<Result<void>> preload_engine(BidiPage page) {
  // Line breaks around the script: one that ends in a line comment keeps the brace.
  Json params = {{"functionDeclaration", fmt::format("() => {{\n{}\n}}", engine_startup_script())},
                 {"contexts", Json::array({*page.context_id})}};
  // A preload script runs in documents created after it is registered, not in the one already
  // loaded, so new_bidi_page must get here before it navigates.
  auto added = co_await page.send_command("script.addPreloadScript", std::move(params));
  if (!added) co_return std::unexpected(std::move(added.error()));
  co_return Result<void>{};
}

rt::Task<Result<void>> navigate(BidiPage page, std::string url) {
  Json params = {{"context", *page.context_id}, {"url", std::move(url)}, {"wait", "complete"}};
  // Dropped before the command goes out, so the entry is gone by the time the new document loads.
  // It stays dropped when the navigation fails or times out.
  page.injected_contexts->erase(*page.context_id);
  auto send = page.send_command("browsingContext.navigate", std::move(params));
  // The result has two layers: no value means the time ran out, while a value may still hold the
  // browser's error. With wait set to "complete" the reply comes after loading, so the limit
  // covers the whole load.
  auto reply = co_await rt::with_timeout(std::chrono::milliseconds(kNavigationTimeoutMs), std::move(send));
  if (!reply) co_return std::unexpected(CoreError::timeout(kNavigationTimeoutMs, std::string("navigating")));
  if (!*reply) co_return std::unexpected(std::move(reply->error()));
  co_return Result<void>{};
}

// What every page of the core gets before its caller has it, whether it was
// opened here or found open: script runs in it, its downloads are allowed,
// its logins reach the core, and the engine comes with each document.
rt::Task<Result<void>> set_up_page(BidiPage page) {
  // The first step that fails ends the set-up with its error, and the later steps are not tried.
  if (auto ready = co_await wait_ready(page); !ready) co_return ready;
  // Downloads of the user context go to its own folder from the start; the
  // context's options may deny them afterwards.
  if (auto allowed = co_await page.set_download_behavior(true); !allowed) co_return allowed;
  if (auto watched = co_await page.watch_auth_challenges(); !watched) co_return watched;
  co_return co_await preload_engine(page);
}

rt::Task<Result<std::vector<BidiPage>>> list_bidi_pages(BidiBrowser b) {
  auto tree = co_await b.session->transport.send("browsingContext.getTree", Json::object());
  if (!tree) co_return std::unexpected(std::move(tree.error()));
  const Json& contexts = json::member(*tree, "contexts");
  if (!contexts.is_array())
    co_return std::unexpected(CoreError::protocol("browsingContext.getTree", "missing contexts array"));
  std::vector<BidiPage> pages;
  for (const Json& entry : contexts) {
    auto context = json::as_str(json::member(entry, "context"));
    if (!context)
      co_return std::unexpected(CoreError::protocol("browsingContext.getTree", "context missing 'context' field"));
    // The id is copied out as a string because it serves twice, as the key of the folder and in
    // the page record.
    std::string user_context(json::as_str(json::member(entry, "userContext")).value_or("default"));
    // Records already in the list hold their folders, so two pages of "default" get the same one.
    auto folder = b.download_folders->folder(user_context);
    if (!folder) co_return std::unexpected(std::move(folder.error()));
    pages.push_back(BidiPage::create(b.session, std::string(*context), std::move(user_context), std::move(*folder)));
  }
  // A second pass, so a malformed tree entry ends the call before any page has been changed. One
  // page that can't be set up fails the whole list.
  for (const BidiPage& page : pages) {
    if (auto set_up = co_await set_up_page(page); !set_up) co_return std::unexpected(std::move(set_up.error()));
  }
  co_return pages;
}

rt::Task<Result<BidiPage>> new_bidi_page(BidiBrowser b, std::string url, std::optional<std::string> user_context,
                                         std::optional<ViewportSpec> viewport) {
  const BidiTransport& transport = b.session->transport;
  // Subscribed before the context exists, so its creation is not missed.
  auto events = transport.subscribe();
  Json params = {{"type", "window"}};
  if (user_context) params["userContext"] = *user_context;
  // Creations in one session take turns: the lock is held from before the command until its reply,
  // and is released before the reply is checked, so a refused creation frees it too.
  auto creation = b.session->context_creation->lock();
  auto turn = co_await std::move(creation);
  auto created = co_await transport.send("browsingContext.create", std::move(params));
  turn.unlock();
  if (!created) co_return std::unexpected(std::move(created.error()));
  auto context = json::as_str(json::member(*created, "context"));
  if (!context) co_return std::unexpected(CoreError::protocol("browsingContext.create", "missing context id"));
  std::string context_id(*context);
  // The id is known only from the reply, by which time the event may already be waiting in the
  // subscription.
  auto announced = context_event(events, "browsingContext.contextCreated", context_id);
  (void)co_await rt::with_timeout(kCreatedWait, std::move(announced));
  std::string owner = user_context.value_or("default");
  auto folder = b.download_folders->folder(owner);
  if (!folder) co_return std::unexpected(std::move(folder.error()));
  BidiPage page = BidiPage::create(b.session, std::move(context_id), std::move(owner), std::move(*folder));
  if (auto set_up = co_await set_up_page(page); !set_up) co_return std::unexpected(std::move(set_up.error()));
  // Sized before navigating, so the requested document is laid out at this viewport from its
  // start.
  if (viewport) {
    if (auto sized = co_await page.set_viewport(*viewport); !sized) co_return std::unexpected(std::move(sized.error()));
  }
  // A new window already shows about:blank, so neither case needs a navigation.
  if (!url.empty() && url != "about:blank") {
    if (auto loaded = co_await navigate(page, std::move(url)); !loaded) co_return std::unexpected(std::move(loaded.error()));
  }
  co_return page;
}

// The certificate setting is sent when either side accepts: a session that accepts with an
// argument of false sends false explicitly, while false on both sides leaves the key out.
rt::Task<Result<std::string>> create_bidi_user_context(BidiBrowser b, std::optional<std::string> proxy_server,
                                                       std::optional<std::string> proxy_bypass,
                                                       bool accept_insecure_certs) {
  // An explicit object, because a default Json is null and would be sent as such when no option is
  // set.
  Json params = Json::object();
  if (proxy_server) params["proxy"] = bidi_proxy_config(*proxy_server, proxy_bypass);
  // A session that accepts insecure certificates would pass that on to a
  // user context that does not say.
  if (accept_insecure_certs || b.session->accepts_insecure_certs) params["acceptInsecureCerts"] = accept_insecure_certs;
  auto created = co_await b.session->transport.send("browser.createUserContext", std::move(params));
  if (!created) co_return std::unexpected(std::move(created.error()));
  auto id = json::as_str(json::member(*created, "userContext"));
  if (!id) co_return std::unexpected(CoreError::protocol("browser.createUserContext", "missing userContext id"));
  co_return std::string(*id);
}

rt::Task<Result<void>> close_bidi_user_context(BidiBrowser b, std::string user_context) {
  const BidiTransport& transport = b.session->transport;
  std::set<std::string> contexts;
  // A failed listing does not stop the removal. The set stays empty, and the wait at the end
  // returns at once.
  if (auto tree = co_await transport.send("browsingContext.getTree", Json::object())) {
    const Json& list = json::member(*tree, "contexts");
    // Carries the search position from one call to the next, so each call continues after the
    // previous hit.
    std::size_t pos = 0;
    while (auto context = find_context_for_user_context(list, pos, user_context)) contexts.insert(std::move(*context));
  }
  // Firefox reports the contexts destroyed with or before its reply: listen first.
  auto events = transport.subscribe();
  Json params = {{"userContext", user_context}};
  auto removed = co_await transport.send("browser.removeUserContext", std::move(params));
  co_await b.download_folders->remove(user_context);
  if (!removed) co_return std::unexpected(std::move(removed.error()));
  // Scales with the pages: three contexts at 2000 ms each give 6000 ms. It must be computed before
  // the set is moved into the wait below. Running out of time still counts as success.
  const auto limit = std::chrono::milliseconds(b.context_close_wait_ms->load() * std::max<std::size_t>(contexts.size(), 1));
  auto gone = all_destroyed(events, std::move(contexts));
  (void)co_await rt::with_timeout(limit, std::move(gone));
  co_return Result<void>{};
}

// Asks Firefox to quit, so it writes what the profile keeps to disk, and
// waits for it to exit for a little while.
rt::Task<void> quit_firefox(BidiBrowser b) {
  // A closed transport can't carry the request, so stopping the process is left to stop_bidi.
  if (b.session->transport.is_closed()) co_return;
  auto close = b.session->transport.send("browser.close", Json::object());
  (void)co_await rt::with_timeout(kQuitWait, std::move(close));
  // The reply, or its absence, doesn't show that the process has ended, so the exit is polled for
  // separately.
  const auto deadline = rt::Clock::now() + kQuitWait;
  while (rt::Clock::now() < deadline) {
    {
      // Locked anew for each check and released before the sleep, so other users of the process
      // slot are not held up for the whole wait.
      auto held = co_await b.process->lock();
      if (!*held) co_return;
      auto exited = (*held)->child.has_exited();
      // A failed check ends the wait just as an exit does, since polling on would tell nothing
      // more.
      if (!exited || *exited) co_return;
    }
    co_await rt::sleep(kReadyRetry);
  }
}

rt::Task<void> stop_bidi(BidiBrowser b) {
  // A profile of the caller's keeps what the session stored.
  if (!b.own_profile && b.process) co_await quit_firefox(b);
  // After Firefox has stopped: a download it ends while stopping would make
  // its folder again.
  if (b.process) (void)co_await stop_child_in(*b.process);
  co_await b.download_folders->remove_all();
  // The pointer is null when Firefox ran on the caller's own folder, which is how that folder
  // survives.
  if (b.profile) co_await b.profile->remove();
}

}  // namespace

// ---- Downloads folders of the user contexts ------------------------------------------------

Result<std::shared_ptr<AsyncTempDir>> UserContextFolders::folder(const std::string& user_context) {
  // Held through the creation as well, so two callers asking for the same new user context can't
  // each make a folder.
  std::lock_guard lk(mutex_);
  if (auto it = folders_.find(user_context); it != folders_.end()) {
    // The map holds weak pointers: once the last holder is gone the lock fails, and a fresh folder
    // replaces the entry below.
    if (auto held = it->second.lock()) return held;
  }
  auto made = AsyncTempDir::create("kestrune-downloads-");
  if (!made) {
    const auto* io = made.error().get_if<CoreError::Io>();
    return std::unexpected(
        CoreError::backend(fmt::format("downloads tempdir: {}", io ? io->text : made.error().text())));
  }
  auto shared = std::make_shared<AsyncTempDir>(std::move(*made));
  // The path is kept apart from the weak pointer, which can't give it back once the folder object
  // is gone. remove_all needs it then.
  made_.push_back(shared->path());
  folders_[user_context] = shared;
  return shared;
}

rt::Task<void> UserContextFolders::remove(std::string user_context) {
  std::shared_ptr<AsyncTempDir> held;
  {
    std::lock_guard lk(mutex_);
    if (auto it = folders_.find(user_context); it != folders_.end()) {
      // Only the strong pointer is taken under the mutex. The removal is awaited after the block,
      // because a std::mutex must not stay locked across a suspension that may resume on another
      // thread.
      held = it->second.lock();
      folders_.erase(it);
    }
  }
  // Null when the user context never had a folder or its last holder has already let go.
  if (held) co_await held->remove();
}

rt::Task<void> UserContextFolders::remove_all() {
  std::vector<std::shared_ptr<AsyncTempDir>> held;
  std::vector<std::filesystem::path> made;
  {
    std::lock_guard lk(mutex_);
    for (auto& [name, folder] : folders_) {
      if (auto f = folder.lock()) held.push_back(std::move(f));
    }
    folders_.clear();
    // The swap leaves the member empty, so a second call has nothing to remove.
    made.swap(made_);
  }
  for (auto& folder : held) co_await folder->remove();
  // The task owns the list of paths, since it runs outside this coroutine. It goes over every
  // recorded path, including those whose folder objects were removed just above.
  auto again = [made = std::move(made)] {
    for (const auto& path : made) remove_tree_quietly(path);
  };
  co_await rt::spawn_blocking(std::move(again));
}

// ---- The browser ---------------------------------------------------------------------------

BidiBrowser BidiBrowser::from_launch(BidiLaunch launch) {
  BidiBrowser b;
  b.session = std::move(launch.session);
  b.process = std::make_shared<ChildSlot>(std::optional<ChildProcessRecord>(std::move(launch.child)));
  if (launch.profile) b.profile = std::make_shared<AsyncTempDir>(std::move(*launch.profile));
  // Moving the value out leaves the optional engaged, so this still tells whether the launch made
  // a profile.
  b.own_profile = launch.profile.has_value();
  return b;
}

std::string BidiBrowser::version() const {
  return fmt::format("{}/{}", session->browser_name, session->browser_version);
}

rt::Task<Result<std::vector<BidiPage>>> BidiBrowser::list_pages() const { return list_bidi_pages(*this); }

rt::Task<Result<BidiPage>> BidiBrowser::new_page(std::string url, std::optional<std::string> user_context,
                                                 std::optional<ViewportSpec> viewport) const {
  return new_bidi_page(*this, std::move(url), std::move(user_context), viewport);
}

rt::Task<Result<std::string>> BidiBrowser::create_user_context(std::optional<std::string> proxy_server,
                                                               std::optional<std::string> proxy_bypass,
                                                               bool accept_insecure_certs) const {
  return create_bidi_user_context(*this, std::move(proxy_server), std::move(proxy_bypass), accept_insecure_certs);
}

rt::Task<Result<void>> BidiBrowser::close_user_context(std::string user_context) const {
  return close_bidi_user_context(*this, std::move(user_context));
}

rt::Task<void> BidiBrowser::stop() const { return stop_bidi(*this); }

Json bidi_proxy_config(std::string_view server, const std::optional<std::string>& bypass) {
  Json out = {{"proxyType", "manual"}};
  std::string_view host = server;
  std::optional<int> socks_version;
  if (auto scheme = server.find("://"); scheme != std::string_view::npos) {
    std::string_view name = server.substr(0, scheme);
    host = server.substr(scheme + 3);
    if (name == "socks5") socks_version = 5;
    if (name == "socks4") socks_version = 4;
  }
  if (socks_version) {
    out["socksProxy"] = std::string(host);
    out["socksVersion"] = *socks_version;
  } else {
    // One server takes both plain and TLS traffic.
    out["httpProxy"] = std::string(host);
    out["sslProxy"] = std::string(host);
  }
  if (bypass) {
    Json list = Json::array();
    std::string_view rest = *bypass;
    // "a.test, b.test," yields "a.test", "b.test" and an empty last part, which is left out. The
    // loop ends at the part with no comma after it.
    while (true) {
      auto comma = rest.find(',');
      std::string_view part = text::trim(rest.substr(0, comma));
      if (!part.empty()) list.push_back(std::string(part));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    // An empty bypass string still sets the key, to an empty array; an absent one leaves it out.
    out["noProxy"] = std::move(list);
  }
  return out;
}

}  // namespace kestrune
