/*
 * Routes each JavaScript dialog to the page's handlers or to an automatic answer. A dialog that a
 * handler takes sits in the pending list until accept or dismiss forgets it, or until handler
 * removal hands what is left to automatic answering; a dialog nobody takes is answered at once in
 * a detached task. Whichever path sets the handled flag first calls the responder, and the others
 * send nothing.
 */
#include "events/dialog.hpp"

#include "runtime/runtime.hpp"

namespace kestrune {

namespace {
void spawn_auto_handle(std::shared_ptr<Dialog> dialog) { rt::spawn(Dialog::auto_handle(std::move(dialog))).detach(); }
}  // namespace

std::string_view dialog_type_name(DialogType type) {
  switch (type) {
    case DialogType::Alert: return "alert";
    case DialogType::BeforeUnload: return "beforeunload";
    case DialogType::Confirm: return "confirm";
    case DialogType::Prompt: return "prompt";
  }
  return "alert";
}

DialogType dialog_type_from_text(std::string_view text) {
  if (text == "beforeunload") return DialogType::BeforeUnload;
  if (text == "confirm") return DialogType::Confirm;
  if (text == "prompt") return DialogType::Prompt;
  return DialogType::Alert;
}

namespace {
rt::Task<Result<void>> answer(std::shared_ptr<Dialog> dialog, DialogAction action) {
  // The exchange tests and sets the flag in one step, so of two racing answers just one sees false
  // and goes on. The flag stays set even if the responder then fails, so an answer cannot be
  // retried.
  if (dialog->handled.exchange(true)) {
    co_return std::unexpected(CoreError::backend("Cannot accept dialog which is already handled!"));
  }
  // Leaving the list before the responder is awaited keeps the dialog from showing as pending
  // while its answer is under way.
  if (dialog->list) dialog->list->forget(dialog.get());
  co_return co_await dialog->responder(std::move(action));
}
}  // namespace

rt::Task<Result<void>> Dialog::accept(std::shared_ptr<Dialog> dialog, std::optional<std::string> text) {
  return answer(std::move(dialog), DialogAction::accept_with(std::move(text)));
}

rt::Task<Result<void>> Dialog::dismiss(std::shared_ptr<Dialog> dialog) {
  return answer(std::move(dialog), DialogAction::dismiss());
}

rt::Task<void> Dialog::auto_handle(std::shared_ptr<Dialog> dialog) {
  if (dialog->handled.exchange(true)) co_return;
  // Accepting a beforeunload dialog lets the page go; dismissing it would hold up the navigation
  // or close.
  auto action = dialog->type == DialogType::BeforeUnload ? DialogAction::accept_with() : DialogAction::dismiss();
  auto r = co_await dialog->responder(std::move(action));
  (void)r;
}

void DialogList::remove_handler(std::uint64_t id) {
  if (!handlers.remove(id)) return;
  std::vector<std::shared_ptr<Dialog>> taken;
  {
    std::lock_guard lk(pending_mutex_);
    // Emptying the list under the lock and spawning afterwards means the mutex is not held while
    // the answering tasks are started.
    taken.swap(pending_);
  }
  for (auto& d : taken) spawn_auto_handle(std::move(d));
}

void DialogList::forget(const Dialog* dialog) {
  std::lock_guard lk(pending_mutex_);
  std::erase_if(pending_, [&](const auto& d) { return d.get() == dialog; });
}

std::vector<std::shared_ptr<Dialog>> DialogList::pending() const {
  std::lock_guard lk(pending_mutex_);
  return pending_;
}

void dispatch_dialog(const std::shared_ptr<DialogList>& list, const std::shared_ptr<Dialog>& dialog) {
  if (list->handlers.notify(dialog)) {
    std::lock_guard lk(list->pending_mutex_);
    list->pending_.push_back(dialog);
    return;
  }
  spawn_auto_handle(dialog);
}

}  // namespace kestrune
