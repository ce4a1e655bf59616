#pragma once
// The resolve-and-retry frame of every waiting locator action: each pass runs
// the page's locator handlers, backs off, follows the frame-entering parts,
// resolves the one element and acts on it, until the act succeeds, fails for
// good, or the deadline passes.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "backend/dispatch/dispatch.hpp"
#include "error.hpp"
#include "page/page.hpp"
#include "runtime/runtime.hpp"

namespace kestrune {

class Locator;

// What one pass acts on.
struct ActionTarget {
  AnyElement element;
  Page page;                              // the page of the element's frame
  std::optional<std::string> frame_id;    // none: the page's main frame
  // When the action gives up; none: never. Waits inside an act end by then.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Set by an act once what it does to the page is done and only its
  // after-wait is left: the deadline passing then is no failure.
  std::shared_ptr<std::atomic<bool>> performed;
  void mark_performed() const {
    if (performed) performed->store(true);
  }
};

// An act's failure and whether another pass may mend it.
struct ActFailure {
  CoreError error;
  bool retry = false;
};
using ActResult = std::expected<void, ActFailure>;

// The retry rule: the library's own not-ready answers ("not connected", "not
// found", "detached", "error:not" in the text), never an exception thrown by
// page or caller code (Evaluation) nor a closed target (a closed page, a
// detached frame: no later pass finds it again).
bool loop_retries(const CoreError& error);
inline ActFailure by_rule(CoreError error) {
  const bool retry = loop_retries(error);
  return ActFailure{std::move(error), retry};
}
inline ActFailure not_retried(CoreError error) { return ActFailure{std::move(error), false}; }
// A plain result's failure under the retry rule.
inline ActResult act_result(Result<void> result) {
  if (!result) return std::unexpected(by_rule(std::move(result.error())));
  return {};
}

using ActFn = std::function<rt::Task<ActResult>(const ActionTarget&)>;

// The back-off before pass `attempt` (counted from 0): 0, 0, 20, 50, 100, 100,
// then 500 ms.
std::chrono::milliseconds action_backoff(unsigned attempt);

// Runs `act` in passes. `timeout_ms`: none takes the page's default time-out;
// 0 never times out. Timeout {timeout, `context`} at the deadline;
// StrictModeViolation {selector, count} at once for several matches of a
// strict locator; a closed page and a rejected selector at once.
rt::Task<Result<void>> run_action_loop(Locator locator, std::optional<std::uint64_t> timeout_ms, std::string context,
                                       ActFn act);

// Runs the page's locator handlers whose element is visible, each before the
// action; never fails.
rt::Task<void> run_locator_handlers(Page page);

}  // namespace kestrune
