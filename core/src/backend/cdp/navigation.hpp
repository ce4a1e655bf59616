#pragma once
// Navigation of a Chromium page and the waits for its load states. The waits
// follow the session's NavigationState, which the connection's reader keeps
// current and whose notification it fires on every change; nothing polls.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "backend/cdp/message.hpp"
#include "error.hpp"
#include "runtime/notify.hpp"
#include "runtime/runtime.hpp"
#include "wait_until.hpp"

namespace kestrune {

// The lifecycle bit of a wait-until word ("commit" 1, "domcontentloaded" 2,
// "load" 4); 0 for any other word, which no state satisfies.
std::uint8_t lifecycle_bit(std::string_view word);

// Now plus the time-out (far in the future for time-outs too large to add).
rt::Clock::time_point navigation_deadline(std::uint64_t timeout_ms);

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

}  // namespace kestrune
