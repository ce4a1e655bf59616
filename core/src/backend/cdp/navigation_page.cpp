// The navigations of a CDP page: Page.navigate, history moves and their waits.
#include <algorithm>
#include <chrono>
#include <climits>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "backend/cdp/navigation.hpp"
#include "backend/cdp/page.hpp"
#include "backend/cdp/router.hpp"
#include "network/network.hpp"
#include "network/page_gone.hpp"
#include "util/json.hpp"

namespace kestrune {

namespace {

// The answer of a page session whose page is between two documents: a failed
// navigation's error page, or a move off it, is being committed in another
// renderer. The command did not reach the page.
bool refused_between_documents(const CoreError& e) {
  const auto* protocol = e.get_if<CoreError::Protocol>();
  return protocol && protocol->message == "Not attached to an active page";
}

// How long a failed navigation waits for its error page to commit.
constexpr std::uint64_t kErrorPageWaitMs = 5000;

// The intervals at which a command the page refused between two documents is
// sent again.
constexpr int kRefusedRetryFirstMs = 10;
constexpr int kRefusedRetryMaxMs = 200;

// One command of a navigation, bounded by its deadline: still unanswered
// then, it fails with the deadline's Timeout and its late reply is dropped.
rt::Task<Result<nlohmann::json>> send_within(CdpPage page, std::string method, nlohmann::json params,
                                            NavigationDeadline deadline) {
  auto sent = page.send(std::move(method), std::move(params));
  auto reply = co_await rt::with_deadline(deadline.at, std::move(sent));
  if (!reply) co_return std::unexpected(deadline.error());
  co_return std::move(*reply);
}

// How long the stop of a navigation that outlasted its time-out may take.
constexpr auto kStopWait = std::chrono::seconds(2);

// A navigation that outlasted its time-out before its document committed is
// stopped: until then Chromium holds back the page's other commands (an
// evaluation would wait for the navigation's end), and the page goes on
// showing the document it had.
rt::Task<void> stop_uncommitted(CdpPage page, std::optional<std::string> committed_loader) {
  if (committed_loader) {
    auto lock = page.navigation_state->lock();
    if (page.navigation_state->state.loader_id == *committed_loader) co_return;
  }
  auto stop = page.send("Page.stopLoading", nlohmann::json::object());
  (void)co_await rt::with_timeout(kStopWait, std::move(stop));
}

// The same for a history move or a reload, whose document is uncommitted
// while the page still shows `previous_loader`.
rt::Task<void> stop_unless_moved(CdpPage page, std::string previous_loader) {
  {
    auto lock = page.navigation_state->lock();
    if (page.navigation_state->state.loader_id != previous_loader) co_return;
  }
  // Named first: an optional built inside a co_await expression is not safe with this compiler.
  const std::optional<std::string> any_document;
  co_await stop_uncommitted(page, any_document);
}

// A navigation's wait, ended by the page's end too: TargetClosed once the
// page has closed (or its browser gone) while it waited.
rt::Task<Result<void>> unless_gone(CdpPage page, rt::Task<Result<void>> wait) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto gone = page.gone->wait();
  auto first = co_await (std::move(wait) || std::move(gone));
  if (first.index() == 1) co_return std::unexpected(CoreError::target_closed());
  co_return std::move(std::get<0>(first));
}

}  // namespace

rt::Task<Result<nlohmann::json>> send_when_attached(CdpPage page, std::string method, nlohmann::json params,
                                                    NavigationDeadline deadline) {
  // The session can go on refusing for a moment after the main frame's commit
  // has been reported (the committed document's frame is not yet the page's
  // current one, as after a move onto an error page), with no further event
  // to announce the end of it: between commits the command is sent again on
  // a short, growing interval.
  auto retry_after = std::chrono::milliseconds(kRefusedRetryFirstMs);
  for (;;) {
    std::uint64_t navigated = 0;
    {
      auto lock = page.navigation_state->lock();
      navigated = page.navigation_state->state.navigated_count;
    }
    auto reply = co_await send_within(page, method, params, deadline);
    if (reply || !refused_between_documents(reply.error())) co_return reply;
    for (;;) {
      // Armed before the look, so a change between the look and the wait still wakes it.
      auto notified = page.navigation_notify->notified();
      {
        auto lock = page.navigation_state->lock();
        if (page.navigation_state->state.crashed) co_return reply;
        if (page.navigation_state->state.navigated_count != navigated) break;
      }
      const auto now = rt::Clock::now();
      if (now >= deadline.at) co_return std::unexpected(deadline.error());
      const auto retry_at = std::min(deadline.at, now + retry_after);
      retry_after = std::min(retry_after * 2, std::chrono::milliseconds(kRefusedRetryMaxMs));
      auto woken = co_await rt::with_deadline(retry_at, notified.wait());
      if (!woken) break;
    }
  }
}

namespace {

rt::Task<Result<std::shared_ptr<Response>>> goto_task(CdpPage page, std::string url,
                                                      std::optional<std::string> referrer, WaitUntil wait_until,
                                                      std::uint64_t timeout_ms) {
  std::string word(wait_until_word(wait_until));
  // The command that starts the navigation counts against its time-out too.
  auto deadline = NavigationDeadline::after(timeout_ms, fmt::format("navigating to {}", url));
  // Only a request of this navigation can be found afterwards.
  clear_navigation_request(*page.navigation_request);
  nlohmann::json params{{"url", std::move(url)}};
  if (referrer) params["referrer"] = std::move(*referrer);
  auto reply = co_await send_within(page, "Page.navigate", std::move(params), deadline);
  if (!reply) {
    const std::optional<std::string> not_started;
    if (reply.error().is_timeout()) co_await stop_uncommitted(page, not_started);
    co_return std::unexpected(std::move(reply.error()));
  }
  std::string loader_id(json::as_str(json::member(*reply, "loaderId")).value_or(""));
  if (auto error_text = json::as_str(json::member(*reply, "errorText")); error_text && !error_text->empty()) {
    auto failure = CoreError::backend(fmt::format("Navigation failed: {}", *error_text));
    // Unless the navigation was only aborted (a download, a 204), the browser
    // commits its error page in the navigation's place, and until then the
    // page refuses commands such as a history move. The failure is reported
    // once the error page is there, so the caller's next step finds the page
    // settled.
    const bool aborted = *error_text == "net::ERR_ABORTED" || json::member(*reply, "isDownload") == true;
    if (!aborted && !loader_id.empty()) {
      NavigationDeadline error_page = deadline;
      error_page.at = std::min(deadline.at, navigation_deadline(kErrorPageWaitMs));
      (void)co_await wait_for_loader(page.navigation_state, page.navigation_notify, std::move(loader_id), "commit",
                                     std::move(error_page));
    }
    co_return std::unexpected(std::move(failure));
  }
  if (auto frame_id = json::as_str(json::member(*reply, "frameId"))) page.main_frame_id->set(std::string(*frame_id));
  // No new document (a move to a fragment of this one): the document the
  // page shows is the navigation's, and no request carried it.
  if (loader_id.empty()) co_return std::shared_ptr<Response>();
  const NavigationDeadline response_deadline = deadline;
  auto loaded = wait_for_loader(page.navigation_state, page.navigation_notify, loader_id, std::move(word),
                                std::move(deadline));
  auto waited = co_await unless_gone(page, std::move(loaded));
  if (!waited) {
    const std::optional<std::string> awaited_loader = loader_id;
    if (waited.error().is_timeout()) co_await stop_uncommitted(page, awaited_loader);
    co_return std::unexpected(std::move(waited.error()));
  }
  co_return co_await navigation_response(page, response_deadline);
}

rt::Task<Result<std::shared_ptr<Response>>> go_history_task(CdpPage page, std::int32_t delta, WaitUntil wait_until,
                                                            std::uint64_t timeout_ms) {
  const auto deadline = NavigationDeadline::after(timeout_ms, "navigating history");
  auto history = co_await send_when_attached(page, "Page.getNavigationHistory", nlohmann::json::object(), deadline);
  if (!history) co_return std::unexpected(std::move(history.error()));
  const std::int64_t current64 = json::as_i64(json::member(*history, "currentIndex")).value_or(0);
  const std::int32_t current =
      current64 < INT32_MIN || current64 > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(current64);
  // 32-bit arithmetic that wraps instead of overflowing.
  const auto target = static_cast<std::int32_t>(static_cast<std::uint32_t>(current) + static_cast<std::uint32_t>(delta));
  const auto& entries = json::member(*history, "entries");
  if (!entries.is_array() || target < 0 || static_cast<std::size_t>(target) >= entries.size()) {
    co_return std::shared_ptr<Response>();
  }
  const std::int64_t entry_id =
      json::as_i64(json::member(entries[static_cast<std::size_t>(target)], "id")).value_or(0);
  std::string word(wait_until_word(wait_until));
  clear_navigation_request(*page.navigation_request);
  std::string previous;
  std::optional<std::uint64_t> within_before;
  {
    auto lock = page.navigation_state->lock();
    previous = page.navigation_state->state.loader_id;
    within_before = page.navigation_state->state.within_document_count;
  }
  nlohmann::json params{{"entryId", entry_id}};
  auto moved = co_await send_when_attached(page, "Page.navigateToHistoryEntry", std::move(params), deadline);
  if (!moved) {
    if (moved.error().is_timeout()) co_await stop_unless_moved(page, previous);
    co_return std::unexpected(std::move(moved.error()));
  }
  auto loaded = wait_for_new_loader(page.navigation_state, page.navigation_notify, previous, std::move(word),
                                    deadline, within_before);
  auto waited = co_await unless_gone(page, std::move(loaded));
  if (!waited) {
    if (waited.error().is_timeout()) co_await stop_unless_moved(page, std::move(previous));
    co_return std::unexpected(std::move(waited.error()));
  }
  co_return co_await navigation_response(page, deadline);
}

// The request of the committed document. The router records document requests
// as they arrive, the page's network task (which makes the Request) may still be
// behind: when the committed document's request has arrived but is not recorded
// yet, this waits for it while that task runs, and fails with the deadline's
// Timeout when the deadline passes first.
rt::Task<Result<std::shared_ptr<Request>>> committed_request(const CdpPage& page, NavigationDeadline deadline) {
  NavigationRequestSlot& slot = *page.navigation_request;
  for (;;) {
    // Armed before the look-up, so a request set in between is seen.
    auto changed = slot.changed.notified();
    std::string loader_id;
    bool from_network = false;
    {
      auto lock = page.navigation_state->lock();
      loader_id = page.navigation_state->state.loader_id;
      from_network = page.navigation_state->state.document_from_network;
    }
    // Nothing committed that this page saw: the latest navigation request.
    if (loader_id.empty()) co_return current_navigation_request(slot);
    // A document that did not come over the network (about:blank, a page
    // restored from the back-forward cache) has none.
    if (!from_network) co_return nullptr;
    if (auto request = find_navigation_request(slot, loader_id)) co_return request;
    // Without the page's event tasks nothing will record it.
    if (!page.event_tasks->running()) co_return nullptr;
    if (rt::Clock::now() >= deadline.at) co_return std::unexpected(deadline.error());
    auto woken = co_await rt::with_deadline(deadline.at, changed.wait());
    if (!woken) co_return std::unexpected(deadline.error());
  }
}

rt::Task<Result<std::shared_ptr<Response>>> navigation_response_task(CdpPage page, NavigationDeadline deadline) {
  auto request = co_await committed_request(page, deadline);
  if (!request) co_return std::unexpected(std::move(request.error()));
  if (!*request) co_return std::shared_ptr<Response>();
  if (auto recorded = (*request)->current_response()) co_return recorded;
  // A request that never gets a response or a failure would hold the caller:
  // the navigation's own deadline bounds the wait.
  auto response = co_await rt::with_deadline(deadline.at, (*request)->response());
  if (!response) co_return std::unexpected(deadline.error());
  co_return std::move(*response);
}

}  // namespace

rt::Task<Result<std::shared_ptr<Response>>> goto_url(const CdpPage& page, std::string url,
                                                     std::optional<std::string> referrer, WaitUntil wait_until,
                                                     std::uint64_t timeout_ms) {
  return goto_task(page, std::move(url), std::move(referrer), wait_until, timeout_ms);
}

rt::Task<Result<std::shared_ptr<Response>>> go_history(const CdpPage& page, std::int32_t delta,
                                                       WaitUntil wait_until, std::uint64_t timeout_ms) {
  return go_history_task(page, delta, wait_until, timeout_ms);
}

namespace {

rt::Task<Result<std::shared_ptr<Response>>> cdp_reload_task(CdpPage page, WaitUntil wait_until, std::uint64_t timeout_ms) {
  clear_navigation_request(*page.navigation_request);
  std::string previous;
  {
    auto lock = page.navigation_state->lock();
    previous = page.navigation_state->state.loader_id;
  }
  const auto deadline = NavigationDeadline::after(timeout_ms, "reloading");
  auto sent = co_await send_when_attached(page, "Page.reload", nlohmann::json::object(), deadline);
  if (!sent) {
    if (sent.error().is_timeout()) co_await stop_unless_moved(page, previous);
    co_return std::unexpected(std::move(sent.error()));
  }
  auto waited =
      co_await wait_for_navigation(page, std::move(previous), std::string(wait_until_word(wait_until)), deadline);
  if (!waited) co_return std::unexpected(std::move(waited.error()));
  co_return co_await navigation_response(page, deadline);
}

rt::Task<Result<void>> new_document_task(CdpPage page, std::string previous, std::string word,
                                         NavigationDeadline deadline) {
  auto loaded = wait_for_new_loader(page.navigation_state, page.navigation_notify, previous, std::move(word),
                                    std::move(deadline));
  auto waited = co_await unless_gone(page, std::move(loaded));
  if (!waited && waited.error().is_timeout()) co_await stop_unless_moved(page, std::move(previous));
  co_return waited;
}

}  // namespace

rt::Task<Result<std::shared_ptr<Response>>> reload_page(const CdpPage& page, WaitUntil wait_until,
                                                        std::uint64_t timeout_ms) {
  return cdp_reload_task(page, wait_until, timeout_ms);
}

rt::Task<Result<void>> wait_for_navigation(const CdpPage& page, std::string previous_loader_id, std::string word,
                                           NavigationDeadline deadline) {
  return new_document_task(page, std::move(previous_loader_id), std::move(word), std::move(deadline));
}

rt::Task<Result<std::shared_ptr<Response>>> navigation_response(const CdpPage& page, NavigationDeadline deadline) {
  return navigation_response_task(page, std::move(deadline));
}

}  // namespace kestrune
