/*
 * Waits for a document to reach a load state by checking the shared NavigationState again after
 * each notification. Both public waits run the same loop and differ in whether the loader id names
 * the document to wait for or the one to leave. For the latter, the id and the within-document
 * count must be read before the navigation's command is sent, or a quick commit would be mistaken
 * for the old document.
 */
#include "backend/cdp/navigation.hpp"

namespace kestrune {

namespace {

enum class Awaited { SameLoader, NewLoader };

// Everything is taken by value, so the coroutine owns it across its suspensions.
rt::Task<Result<void>> wait_lifecycle(std::shared_ptr<LockedNavigationState> state,
                                      std::shared_ptr<rt::Notify> notify, Awaited awaited, std::string loader_id,
                                      std::string word, NavigationDeadline deadline,
                                      std::optional<std::uint64_t> within_before) {
  for (;;) {
    // Armed before the check, so a change between the check and the wait is seen.
    auto notified = notify->notified();
    {
      auto lock = state->lock();
      const NavigationState& s = state->state;
      // Tested first because a crash leaves the loader id and lifecycle bits as they were, and a
      // loaded document would still pass.
      if (s.crashed) co_return std::unexpected(CoreError::target_closed("target crashed"));
      const std::uint8_t bit = lifecycle_bit(word);
      // A move within the current document (a history entry of the same
      // document) keeps its loader: once it is made, the document is there.
      const bool moved_within =
          within_before && s.within_document_count != *within_before && s.loader_id == loader_id;
      // With previous loader A, a state of B passes, while A or an empty id keeps waiting. A also
      // passes once the within-document count has moved, say from 3 to 4.
      const bool document = awaited == Awaited::SameLoader
                                ? s.loader_id == loader_id
                                : (!s.loader_id.empty() && s.loader_id != loader_id) || moved_within;
      // The state is checked before the clock, so a document already there succeeds even at a
      // passed deadline.
      if (document && bit != 0 && (s.lifecycle & bit) != 0) co_return Result<void>();
    }
    if (rt::Clock::now() >= deadline.at) co_return std::unexpected(deadline.error());
    auto woken = co_await rt::with_deadline(deadline.at, notified.wait());
    if (!woken) co_return std::unexpected(deadline.error());
  }
}

}  // namespace

NavigationDeadline NavigationDeadline::after(std::uint64_t timeout_ms, std::string doing) {
  return NavigationDeadline{navigation_deadline(timeout_ms), timeout_ms, std::move(doing)};
}

// The match is exact, with case. Each word stands for one bit, so "load" does not also test for
// DOMContentLoaded.
std::uint8_t lifecycle_bit(std::string_view word) {
  if (word == "commit") return NavigationState::kCommitted;
  if (word == "domcontentloaded") return NavigationState::kDomContentLoaded;
  if (word == "load") return NavigationState::kLoad;
  return 0;
}

rt::Task<Result<void>> wait_for_loader(std::shared_ptr<LockedNavigationState> state,
                                       std::shared_ptr<rt::Notify> notify, std::string loader_id,
                                       std::string word, NavigationDeadline deadline) {
  // Without a count, moves within a document play no part in this wait.
  return wait_lifecycle(std::move(state), std::move(notify), Awaited::SameLoader, std::move(loader_id),
                        std::move(word), std::move(deadline), std::nullopt);
}

rt::Task<Result<void>> wait_for_new_loader(std::shared_ptr<LockedNavigationState> state,
                                           std::shared_ptr<rt::Notify> notify, std::string previous_loader_id,
                                           std::string word, NavigationDeadline deadline,
                                           std::optional<std::uint64_t> within_document_before) {
  return wait_lifecycle(std::move(state), std::move(notify), Awaited::NewLoader, std::move(previous_loader_id),
                        std::move(word), std::move(deadline), within_document_before);
}

}  // namespace kestrune
