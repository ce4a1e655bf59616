// Navigation of the core page: goto with base URLs, load-state waits, history,
// reload, document content and URL waits.
#include <algorithm>
#include <cctype>
#include <limits>

#include <nlohmann/json.hpp>

#include "backend/page_helpers.hpp"
#include "network/network.hpp"
#include "page/page.hpp"
#include "util/text.hpp"

namespace kestrune {

namespace {

// Starts with a scheme: a letter, then letters, digits, '+', '-' or '.', then ':'.
bool starts_with_scheme(std::string_view url) {
  if (url.empty() || !std::isalpha(static_cast<unsigned char>(url[0]))) return false;
  for (std::size_t i = 1; i < url.size(); ++i) {
    const auto c = static_cast<unsigned char>(url[i]);
    if (c == ':') return true;
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

// After a navigation, whatever its outcome: the cache gets a main frame id from
// the backend, else from the frame tree.
rt::Task<void> ensure_main_frame_known(Page page) {
  FrameCache& cache = *page.frame_cache();
  if (cache.main_frame_shared_id()) co_return;
  if (auto id = page.backend().main_frame_id(); id && !id->empty()) {
    std::lock_guard lock(cache.mutex);
    if (!cache.main_frame) cache.attach(FrameInfo{*id, std::nullopt, "", ""});
    co_return;
  }
  auto frames = co_await page.backend().frame_tree();
  if (frames) cache.attach_all(*frames);
}

rt::Task<Result<std::shared_ptr<Response>>> goto_task(Page page, std::string url, GotoOptions options) {
  if (page.is_closed()) co_return std::unexpected(CoreError::target_closed());
  if (const auto& context = page.context()) {
    auto stored = co_await context->options();
    if (stored && stored->base_url) url = resolve_url_against_base(url, *stored->base_url);
  }
  const std::uint64_t timeout = page.navigation_timeout(options.timeout);
  const WaitUntil wait_until = wait_until_from_word(options.wait_until);
  auto outcome = co_await page.backend().goto_url(std::move(url), std::move(options.referer), wait_until, timeout);
  co_await ensure_main_frame_known(page);
  if (!page.backend().frame_events_complete()) {
    // Frame events do not name everything these backends know of a frame: the tree is read again.
    auto frames = co_await page.backend().frame_tree();
    if (frames) page.frame_cache()->attach_all(*frames);
  }
  co_return outcome;
}

constexpr std::string_view kNetworkActivity =
    "(function(){var p=performance.getEntriesByType('resource');var now=performance.now();return "
    "p.some(function(e){return e.responseEnd===0 || (now - e.responseEnd) < 100})})()";

// A wait's deadline: 0 is no limit.
rt::Clock::time_point wait_deadline(std::uint64_t timeout_ms) {
  return navigation_deadline(timeout_ms == 0 ? std::numeric_limits<std::uint64_t>::max() : timeout_ms);
}

// Polls until the state is reached or `deadline` passes; each poll's evaluation is cut off at
// the deadline too (a page whose script never yields answers no evaluation). The time-out
// error carries `timeout_ms`.
rt::Task<Result<void>> load_state_task(Page page, std::optional<std::string> state, rt::Clock::time_point deadline,
                                       std::uint64_t timeout_ms) {
  const auto start = rt::Clock::now();
  const bool network_idle = state == "networkidle";
  const bool dom_content = state == "domcontentloaded";
  const auto interval = std::chrono::milliseconds(network_idle ? 100 : dom_content ? 16 : 50);
  const char* context = network_idle  ? "waiting for networkidle"
                        : dom_content ? "waiting for domcontentloaded"
                                      : "waiting for load state";
  auto last_busy = start;
  for (;;) {
    if (page.is_closed()) co_return std::unexpected(CoreError::target_closed());
    if (rt::Clock::now() >= deadline) co_return std::unexpected(CoreError::timeout(timeout_ms, context));
    if (network_idle) {
      // Resource timing lists a request only once it has finished, so a
      // request still waiting for its server is counted from the network
      // events instead.
      auto look = page.backend().evaluate(std::string(kNetworkActivity));
      auto busy = co_await rt::with_deadline(deadline, std::move(look));
      if (!busy) continue;
      if ((*busy && **busy == true) || page.backend().requests_in_flight() > 0) {
        last_busy = rt::Clock::now();
      } else if (rt::Clock::now() - last_busy >= std::chrono::milliseconds(500)) {
        co_return Result<void>{};
      }
    } else {
      auto look = page.backend().evaluate("document.readyState");
      auto ready = co_await rt::with_deadline(deadline, std::move(look));
      if (!ready) continue;
      if (*ready && (*ready)->is_string()) {
        const auto& word = (*ready)->get_ref<const std::string&>();
        if (word == "complete" || (dom_content && word == "interactive")) co_return Result<void>{};
      }
    }
    co_await rt::sleep_until(std::min(rt::Clock::now() + interval, deadline));
  }
}

// After a reload or a history step the frame cache is brought up to the browser's frame
// tree, so that the page's URL is the new document's once the step has returned: the frame
// events that say so may still be on their way.
rt::Task<void> refresh_frames(Page page) {
  auto frames = co_await page.backend().frame_tree();
  if (frames) page.frame_cache()->attach_all(*frames);
}

rt::Task<Result<std::shared_ptr<Response>>> reload_task(Page page, GotoOptions options) {
  const std::uint64_t timeout = page.navigation_timeout(options.timeout);
  const WaitUntil wait_until = wait_until_from_word(options.wait_until);
  auto outcome = co_await page.backend().reload(wait_until, timeout);
  if (outcome) co_await refresh_frames(page);
  co_return outcome;
}

rt::Task<Result<std::shared_ptr<Response>>> history_task(Page page, std::int32_t delta, GotoOptions options) {
  const std::uint64_t timeout = page.navigation_timeout(options.timeout);
  const WaitUntil wait_until = wait_until_from_word(options.wait_until);
  Result<std::shared_ptr<Response>> outcome;
  if (delta < 0) {
    outcome = co_await page.backend().go_back(wait_until, timeout);
  } else {
    outcome = co_await page.backend().go_forward(wait_until, timeout);
  }
  if (outcome && *outcome) co_await refresh_frames(page);
  co_return outcome;
}

// The document is written and loaded within the page's default time-out: a document whose
// load never comes fails with the load-state wait's time-out, not as written.
rt::Task<Result<void>> set_content_task(Page page, std::string html) {
  const std::uint64_t timeout = page.default_timeout();
  const auto deadline = wait_deadline(timeout);
  auto write = page.backend().set_content(std::move(html));
  auto written = co_await rt::with_deadline(deadline, std::move(write));
  if (!written) co_return std::unexpected(CoreError::timeout(timeout, "setting content"));
  if (!*written) co_return std::unexpected(std::move(written->error()));
  std::optional<std::string> load;
  auto loaded = co_await load_state_task(page, std::move(load), deadline, timeout);
  auto frames = co_await page.backend().frame_tree();
  if (frames) page.frame_cache()->attach_all(*frames);
  co_return loaded;
}

rt::Task<Result<void>> wait_for_url_task(Page page, UrlMatcher matcher) {
  const std::uint64_t timeout = page.navigation_timeout(std::nullopt);
  const auto deadline = wait_deadline(timeout);
  for (;;) {
    if (page.is_closed()) co_return std::unexpected(CoreError::target_closed());
    if (rt::Clock::now() >= deadline) {
      co_return std::unexpected(
          CoreError::timeout(timeout, fmt::format("waiting for URL matching {}", text::quoted(matcher.description()))));
    }
    if (matcher.matches(page.url())) co_return Result<void>{};
    co_await rt::sleep(std::chrono::milliseconds(100));
  }
}

}  // namespace

std::string resolve_url_against_base(std::string_view url, std::string_view base) {
  if (starts_with_scheme(url)) return std::string(url);
  std::string_view origin;
  std::string_view path;
  if (auto sep = base.find("://"); sep != std::string_view::npos) {
    auto slash = base.find('/', sep + 3);
    if (slash == std::string_view::npos) {
      origin = base;
      path = "/";
    } else {
      origin = base.substr(0, slash);
      path = base.substr(slash);
    }
  } else {
    path = base;
  }
  std::string out(origin);
  if (!url.empty() && url.front() == '/') {
    out += url;
    return out;
  }
  if (auto last = path.rfind('/'); last != std::string_view::npos) out += path.substr(0, last + 1);
  out += url;
  return out;
}

rt::Task<Result<std::shared_ptr<Response>>> Page::goto_url(std::string url, GotoOptions options) const {
  return goto_task(*this, std::move(url), std::move(options));
}

rt::Task<Result<void>> Page::wait_for_load_state(std::optional<std::string> state) const {
  const std::uint64_t timeout = default_timeout();
  return load_state_task(*this, std::move(state), wait_deadline(timeout), timeout);
}

rt::Task<Result<void>> Page::wait_for_load_state_until(std::optional<std::string> state,
                                                       rt::Clock::time_point deadline,
                                                       std::uint64_t timeout_ms) const {
  return load_state_task(*this, std::move(state), deadline, timeout_ms);
}

rt::Task<Result<std::shared_ptr<Response>>> Page::reload(GotoOptions options) const {
  return reload_task(*this, std::move(options));
}

rt::Task<Result<std::shared_ptr<Response>>> Page::go_back(GotoOptions options) const {
  return history_task(*this, -1, std::move(options));
}

rt::Task<Result<std::shared_ptr<Response>>> Page::go_forward(GotoOptions options) const {
  return history_task(*this, 1, std::move(options));
}

rt::Task<Result<void>> Page::set_content(std::string html) const { return set_content_task(*this, std::move(html)); }

rt::Task<Result<void>> Page::wait_for_url(UrlMatcher matcher) const {
  return wait_for_url_task(*this, std::move(matcher));
}

}  // namespace kestrune
