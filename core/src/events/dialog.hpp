#pragma once
// JavaScript dialogs: the record, the page's handler list and the automatic answer.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "events/events.hpp"
#include "runtime/types.hpp"

namespace kestrune {

enum class DialogType : std::uint8_t { Alert = 0, BeforeUnload = 1, Confirm = 2, Prompt = 3 };
std::string_view dialog_type_name(DialogType type);
// "beforeunload", "confirm" and "prompt" give their kinds, every other text alert.
DialogType dialog_type_from_text(std::string_view text);

struct DialogAction {
  bool accept = false;
  std::optional<std::string> prompt_text;  // only with accept
  static DialogAction dismiss() { return {}; }
  static DialogAction accept_with(std::optional<std::string> text = std::nullopt) { return {true, std::move(text)}; }
  bool operator==(const DialogAction&) const = default;
};

using DialogResponder = std::function<rt::Task<Result<void>>(DialogAction)>;

class DialogList;

struct Dialog {
  std::string message;
  std::string default_value;
  DialogResponder responder;
  std::weak_ptr<PageState> page;
  std::shared_ptr<DialogList> list;
  DialogType type = DialogType::Alert;
  std::atomic<bool> handled{false};
  // Set when a wait for the page's next dialog took this one: its answer is the waiter's.
  std::atomic<bool> awaited{false};
  // Listener calls handed this dialog and not yet returned; the last to return
  // answers a dialog that nobody answered or awaits with its default.
  std::atomic<std::uint32_t> listener_calls{0};

  Dialog(std::string message, std::string default_value, DialogResponder responder, std::weak_ptr<PageState> page,
         std::shared_ptr<DialogList> list, DialogType type)
      : message(std::move(message)),
        default_value(std::move(default_value)),
        responder(std::move(responder)),
        page(std::move(page)),
        list(std::move(list)),
        type(type) {}

  // The first answer of any kind wins; later accept/dismiss calls fail and send nothing.
  static rt::Task<Result<void>> accept(std::shared_ptr<Dialog> dialog, std::optional<std::string> text);
  static rt::Task<Result<void>> dismiss(std::shared_ptr<Dialog> dialog);
  // Accepts a beforeunload dialog, dismisses every other; nothing when already answered.
  static rt::Task<void> auto_handle(std::shared_ptr<Dialog> dialog);
};

class DialogList {
 public:
  WaiterList<Dialog> handlers;

  std::uint64_t add_handler(WaiterList<Dialog>::Handler handler) { return handlers.push(std::move(handler)); }
  // Once the last handler is gone, every pending dialog is answered automatically.
  void remove_handler(std::uint64_t id);
  std::vector<std::shared_ptr<Dialog>> pending() const;
  // Takes this very dialog (not an equal one) out of the pending list.
  void forget(const Dialog* dialog);

 private:
  friend struct Dialog;
  friend void dispatch_dialog(const std::shared_ptr<DialogList>& list, const std::shared_ptr<Dialog>& dialog);
  mutable std::mutex pending_mutex_;
  std::vector<std::shared_ptr<Dialog>> pending_;
};

// Offers the dialog to every handler; kept pending when one took it, else answered
// automatically in a task of its own.
void dispatch_dialog(const std::shared_ptr<DialogList>& list, const std::shared_ptr<Dialog>& dialog);

}  // namespace kestrune
