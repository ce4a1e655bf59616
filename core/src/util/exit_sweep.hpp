#pragma once
// What this process still owns when it exits: children it would kill on drop
// and temporary folders it would remove. A program that ends without closing
// its browsers (an uncaught exception, process.exit(), a script that forgets
// close()) runs no destructor for them, so an exit handler does their work:
// it kills each child (its whole group when it leads one), waits a moment for
// them to end, then removes the folders.
//
// The handler is installed with the first entry. The entries are guarded by
// one lock that is never held across a wait on the runtime.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <mutex>

namespace kestrune::exit_sweep {

// Entry handles; 0 stands for none.
using EntryId = std::uint64_t;

// A child to kill at exit. `pidfd` (-1: none) is duplicated, so the entry
// signals exactly this child. 0 when it cannot be recorded.
EntryId add_child(pid_t pid, int pidfd, bool leads_group);
// A folder to remove at exit.
EntryId add_folder(std::filesystem::path path);
// Forgets an entry (0 and unknown ids are ignored).
void remove(EntryId id);

// The entries' lock. A recorded child is reaped only while it is held, and its
// entry forgotten in the same hold (`remove_held`), so the exit handler never
// signals a process or group id that was already given back.
std::unique_lock<std::mutex> lock();
void remove_held(EntryId id, const std::unique_lock<std::mutex>& held);

// The exit handler's work, for tests: kills the recorded children, removes the
// recorded folders and forgets both.
void run_now();

}  // namespace kestrune::exit_sweep
