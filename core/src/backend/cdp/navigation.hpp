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

// Waits until the main frame's document is the one of `loader_id` and has the
// word's lifecycle bit. Reaching the deadline ends the wait without an error;
// a crashed target fails with TargetClosed "target crashed".
rt::Task<Result<void>> wait_for_loader(std::shared_ptr<LockedNavigationState> state,
                                       std::shared_ptr<rt::Notify> notify, std::string loader_id,
                                       std::string word, rt::Clock::time_point deadline);

// The same for a document other than `previous_loader_id` (and not none).
rt::Task<Result<void>> wait_for_new_loader(std::shared_ptr<LockedNavigationState> state,
                                           std::shared_ptr<rt::Notify> notify, std::string previous_loader_id,
                                           std::string word, rt::Clock::time_point deadline);

// Page.navigate, then waits until the navigation's own document reaches the
// load state or the time-out passes (not an error). Backend "Navigation failed:
// …" when the browser refuses the navigation; TargetClosed "target crashed"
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
// `deadline`; a crashed target or the deadline leaves the refusal as the
// answer.
rt::Task<Result<nlohmann::json>> send_when_attached(CdpPage page, std::string method, nlohmann::json params,
                                                    rt::Clock::time_point deadline);

// Moves `delta` entries in the session history (-1 back, +1 forward) and waits
// for the new document as goto_url does. At either end of the history nothing
// happens and the result is null.
rt::Task<Result<std::shared_ptr<Response>>> go_history(const CdpPage& page, std::int32_t delta,
                                                       WaitUntil wait_until, std::uint64_t timeout_ms);

// Waits until the main frame has committed a document other than
// `previous_loader_id` and it has the word's lifecycle bit; the time-out ends
// the wait without an error.
rt::Task<Result<void>> wait_for_navigation(const CdpPage& page, std::string previous_loader_id, std::string word,
                                           std::uint64_t timeout_ms);

// The response of the page's current navigation request: null when there is
// none or it failed. Waits for the response at most until `deadline`.
rt::Task<std::shared_ptr<Response>> navigation_response(const CdpPage& page, rt::Clock::time_point deadline);

}  // namespace kestrune
