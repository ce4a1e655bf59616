#pragma once
// Navigation of a Chromium page and the waits for its load states. The waits
// follow the session's NavigationState, which the connection's reader keeps
// current and whose notification it fires on every change; nothing polls.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backend/cdp/message.hpp"
#include "backend/page_helpers.hpp"
#include "error.hpp"
#include "runtime/notify.hpp"
#include "runtime/runtime.hpp"
#include "values/wait_until.hpp"

namespace kestrune {

struct CdpPage;
class Response;

// The lifecycle bit of a wait-until word ("commit" 1, "domcontentloaded" 2,
// "load" 4); 0 for any other word, which no state satisfies.
std::uint8_t lifecycle_bit(std::string_view word);

// One navigation's deadline, which bounds every command and wait of it, and
// what its passing reports: Timeout {timeout_ms, doing}. A time-out of 0 has
// no deadline.
struct NavigationDeadline {
  rt::Clock::time_point at;
  std::uint64_t timeout_ms = 0;
  std::string doing;

  static NavigationDeadline after(std::uint64_t timeout_ms, std::string doing);
  CoreError error() const { return CoreError::timeout(timeout_ms, doing); }
};

// Waits until the main frame's document is the one of `loader_id` and has the
// word's lifecycle bit. Reaching the deadline fails with the deadline's
// Timeout; a crashed target fails with TargetClosed "target crashed".
rt::Task<Result<void>> wait_for_loader(std::shared_ptr<LockedNavigationState> state,
                                       std::shared_ptr<rt::Notify> notify, std::string loader_id,
                                       std::string word, NavigationDeadline deadline);

// The same for a document other than `previous_loader_id` (and not none), or,
// when `within_document_before` is given (the state's within-document count
// before the navigation's command), a move within the document of
// `previous_loader_id` once that document has the bit.
rt::Task<Result<void>> wait_for_new_loader(std::shared_ptr<LockedNavigationState> state,
                                           std::shared_ptr<rt::Notify> notify, std::string previous_loader_id,
                                           std::string word, NavigationDeadline deadline,
                                           std::optional<std::uint64_t> within_document_before = std::nullopt);

// Page.navigate, then waits until the navigation's own document reaches the
// load state. The time-out bounds the command and the wait: Timeout "…
// while navigating to <url>" when it passes. Backend "Navigation failed: …"
// when the browser refuses the navigation; TargetClosed "target crashed"
// when the target crashes meanwhile. The result is the response of the
// navigation's request, null when none is known.
rt::Task<Result<std::shared_ptr<Response>>> goto_url(const CdpPage& page, std::string url,
                                                     std::optional<std::string> referrer, WaitUntil wait_until,
                                                     std::uint64_t timeout_ms);

// A command of the page's own session. When the browser refuses it because
// the page is between two documents ("Not attached to an active page": an
// error page, or a move off one, is being committed in another renderer), it
// is sent again once the main frame has committed, and on a short growing
// interval meanwhile (the refusals can outlast the commit's report), until
// the deadline; a crashed target leaves the refusal as the answer. A command
// still unanswered at the deadline fails with the deadline's Timeout (a late
// reply is dropped).
rt::Task<Result<nlohmann::json>> send_when_attached(CdpPage page, std::string method, nlohmann::json params,
                                                    NavigationDeadline deadline);

// Moves `delta` entries in the session history (-1 back, +1 forward) and waits
// for the new document as goto_url does (Timeout "… while navigating
// history"). At either end of the history nothing happens and the result is
// null.
rt::Task<Result<std::shared_ptr<Response>>> go_history(const CdpPage& page, std::int32_t delta,
                                                       WaitUntil wait_until, std::uint64_t timeout_ms);

// Page.reload, then waits for the new document as goto_url does (Timeout "…
// while reloading").
rt::Task<Result<std::shared_ptr<Response>>> reload_page(const CdpPage& page, WaitUntil wait_until,
                                                        std::uint64_t timeout_ms);

// Waits until the main frame has committed a document other than
// `previous_loader_id` and it has the word's lifecycle bit; the deadline's
// Timeout when it passes first (a navigation still uncommitted then is
// stopped, so that the page answers again). TargetClosed when the page goes.
rt::Task<Result<void>> wait_for_navigation(const CdpPage& page, std::string previous_loader_id, std::string word,
                                           NavigationDeadline deadline);

// The response of the page's current navigation request: null when there is
// none or it failed. Waits for the request's record and its response at most
// until the deadline, and fails with the deadline's Timeout when that passes
// first: a navigation that did not get its response in time is no success.
rt::Task<Result<std::shared_ptr<Response>>> navigation_response(const CdpPage& page, NavigationDeadline deadline);

}  // namespace kestrune
