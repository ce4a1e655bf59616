#pragma once
// Waits for a page's next dialog, file chooser or download whose entry is put
// into the context's list when the wait is made, not when its task first runs:
// a record that comes before the task runs is not lost.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "page/event_waits.hpp"
#include "page/page.hpp"

namespace kestrune {

// Switches on file-chooser interception or download reporting for those kinds
// (its outcome not used); nothing for dialogs.
rt::Task<void> switch_on_for_wait(AnyPage page, EventWaitKind kind);

// Arms the entry at once and answers the task that waits on it, which first
// switches on what the kind needs when `switch_on`. The lists are the
// context's; `closed` (looked at every 100 ms; may be empty) ends the wait as
// TargetClosed with the kind's reason when it answers true.
rt::Task<Result<HandlerEvent>> arm_handler_event_wait(AnyPage page, const ContextHandlers& handlers,
                                                      std::string_view name, std::uint64_t timeout_ms,
                                                      std::function<bool()> closed, bool switch_on);

// The page-level form: the entry is armed now when the context's lists can be
// reached without waiting (else when the task first runs), and the wait ends
// when the page closes. Timeout "waiting for <kind>"; TargetClosed "page closed
// while waiting for <kind>".
rt::Task<Result<HandlerEvent>> start_page_event_wait(const Page& page, std::string name, std::uint64_t timeout_ms);

}  // namespace kestrune
