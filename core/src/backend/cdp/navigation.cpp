#include "backend/cdp/navigation.hpp"

namespace kestrune {

namespace {

enum class Awaited { SameLoader, NewLoader };

rt::Task<Result<void>> wait_lifecycle(std::shared_ptr<LockedNavigationState> state,
                                      std::shared_ptr<rt::Notify> notify, Awaited awaited, std::string loader_id,
                                      std::string word, rt::Clock::time_point deadline) {
  for (;;) {
    // Armed before the check, so a change between the check and the wait is seen.
    auto notified = notify->notified();
    {
      auto lock = state->lock();
      const NavigationState& s = state->state;
      if (s.crashed) co_return std::unexpected(CoreError::target_closed("target crashed"));
      const std::uint8_t bit = lifecycle_bit(word);
      const bool document = awaited == Awaited::SameLoader
                                ? s.loader_id == loader_id
                                : !s.loader_id.empty() && s.loader_id != loader_id;
      if (document && bit != 0 && (s.lifecycle & bit) != 0) co_return Result<void>();
    }
    if (rt::Clock::now() >= deadline) co_return Result<void>();
    auto woken = co_await rt::with_deadline(deadline, notified.wait());
    if (!woken) co_return Result<void>();
  }
}

}  // namespace

std::uint8_t lifecycle_bit(std::string_view word) {
  if (word == "commit") return NavigationState::kCommitted;
  if (word == "domcontentloaded") return NavigationState::kDomContentLoaded;
  if (word == "load") return NavigationState::kLoad;
  return 0;
}

rt::Task<Result<void>> wait_for_loader(std::shared_ptr<LockedNavigationState> state,
                                       std::shared_ptr<rt::Notify> notify, std::string loader_id,
                                       std::string word, rt::Clock::time_point deadline) {
  return wait_lifecycle(std::move(state), std::move(notify), Awaited::SameLoader, std::move(loader_id),
                        std::move(word), deadline);
}

rt::Task<Result<void>> wait_for_new_loader(std::shared_ptr<LockedNavigationState> state,
                                           std::shared_ptr<rt::Notify> notify, std::string previous_loader_id,
                                           std::string word, rt::Clock::time_point deadline) {
  return wait_lifecycle(std::move(state), std::move(notify), Awaited::NewLoader, std::move(previous_loader_id),
                        std::move(word), deadline);
}

}  // namespace kestrune
