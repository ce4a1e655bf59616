#pragma once
// Waits for the three page events that must be handed to someone (dialogs,
// file choosers, downloads), and the lazy switching-on of file-chooser
// interception and download reporting that those waits and listeners need.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "backend/dispatch/dispatch.hpp"
#include "events/dialog.hpp"
#include "events/download.hpp"
#include "error.hpp"
#include "events/file_chooser.hpp"
#include "runtime/runtime.hpp"

namespace kestrune {

enum class EventWaitKind : std::uint8_t { Dialog, FileChooser, Download };

// "dialog" and "filechooser" (exact) give their kinds; every other name the download.
EventWaitKind event_wait_kind(std::string_view name);
// "waiting for dialog" / "waiting for filechooser" / "waiting for download".
std::string_view event_wait_timeout_context(EventWaitKind kind);
// "page closed while waiting for dialog" and the like.
std::string_view event_wait_closed_reason(EventWaitKind kind);

// Which records a wait may take (for example those of one page); empty takes all.
template <class T>
using EventFilter = std::function<bool(const T&)>;

// Puts a one-time entry into the list and waits for the first record it is
// offered, at most `timeout_ms` (0: one look). The entry is removed on every
// outcome; a record delivered while the wait was giving up is still returned.
// An entry whose wait has ended refuses records, so a dialog nobody waits for
// any more gets its default handling. Timeout with the kind's context;
// TargetClosed with the kind's reason when the list goes away.
rt::Task<Result<std::shared_ptr<Dialog>>> wait_for_dialog(std::shared_ptr<DialogList> list,
                                                          EventFilter<Dialog> filter, std::uint64_t timeout_ms);
rt::Task<Result<std::shared_ptr<FileChooser>>> wait_for_file_chooser(std::shared_ptr<FileChooserList> list,
                                                                     EventFilter<FileChooser> filter,
                                                                     std::uint64_t timeout_ms);
rt::Task<Result<std::shared_ptr<Download>>> wait_for_download(std::shared_ptr<DownloadList> list,
                                                              EventFilter<Download> filter, std::uint64_t timeout_ms);

using HandlerEvent = std::variant<std::shared_ptr<Dialog>, std::shared_ptr<FileChooser>, std::shared_ptr<Download>>;

// The page-level wait: the kind chosen by `name`, its enabling step run first
// (its outcome is not used), then the wait on the matching list of `handlers`.
// Dialogs and downloads of other pages sharing the lists are not taken.
rt::Task<Result<HandlerEvent>> wait_for_handler_event(AnyPage page, ContextHandlers handlers, std::string name,
                                                      std::uint64_t timeout_ms);

// For "filechooser" and "download" (exact), starts the enabling in a detached
// task and returns at once; every other name does nothing.
void ensure_event_enabled(const AnyPage& page, std::string_view name);

}  // namespace kestrune
