#pragma once
// A page's JavaScript value held by the library: a remote object the browser
// keeps alive under its own id, or a value reported inline. Copies share the
// page and one disposed flag.
#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "error.hpp"
#include "page/page.hpp"
#include "runtime/runtime.hpp"
#include "values/remote_handle.hpp"
#include "values/serialized_argument.hpp"
#include "values/serialized_value.hpp"

namespace kestrune {

struct ConsoleArgument;

// Adds `by` to every Handle reference inside `value` (array items and object
// values at any depth).
void shift_handle_refs(SerializedValue& value, std::uint32_t by);

class JSHandle {
 public:
  using Target = std::variant<SerializedValue, RemoteHandle>;

  // A new handle with a fresh disposed flag; `frame_id` names the frame whose
  // document the value comes from, when known.
  JSHandle(Target target, Page page, bool is_node, std::shared_ptr<const std::string> frame_id = nullptr)
      : target_(std::move(target)),
        page_(std::move(page)),
        disposed_(std::make_shared<std::atomic<bool>>(false)),
        is_node_(is_node),
        frame_id_(std::move(frame_id)) {}

  const Target& target() const { return target_; }
  const RemoteHandle* remote() const { return std::get_if<RemoteHandle>(&target_); }
  const Page& page() const { return page_; }
  bool is_node() const { return is_node_; }
  // The frame the value comes from; null when not known (the main frame's, or
  // a value the page reported by itself). Handles made from this one keep it.
  const std::shared_ptr<const std::string>& frame_id() const { return frame_id_; }
  // Whether that frame is detached: every call on the handle then fails with
  // frame_detached_error().
  bool in_detached_frame() const;
  bool is_disposed() const { return disposed_->load(std::memory_order_acquire); }
  const std::shared_ptr<std::atomic<bool>>& disposed_flag() const { return disposed_; }

  // The two values a call passes (this handle first, the argument second) and
  // the handle list; a remote handle goes first in the list and every Handle
  // reference of the argument moves one place up.
  std::pair<std::vector<SerializedValue>, std::vector<UtilityHandle>> utility_arguments(SerializedArgument arg) const;

  // Runs a function (or expression; none: a function when the text gives one)
  // with this handle as its first argument.
  // TargetClosed "JSHandle is disposed" before any traffic once disposed, and
  // the detached-frame error once its frame is detached.
  rt::Task<Result<SerializedValue>> evaluate(std::string text, std::optional<bool> is_function, SerializedArgument arg) const;
  // The same, answering the result as a new handle (inline for a primitive).
  rt::Task<Result<JSHandle>> evaluate_handle(std::string text, std::optional<bool> is_function, SerializedArgument arg) const;
  rt::Task<Result<JSHandle>> get_property(std::string name) const;
  // Own enumerable properties, in key order, each as a new handle.
  rt::Task<Result<std::vector<std::pair<std::string, JSHandle>>>> get_properties() const;
  // The value as data: an inline value is copied (also once disposed, no
  // traffic); a remote object is read by value.
  rt::Task<Result<SerializedValue>> json_value() const;
  // Marks the handle disposed and frees its remote object, once for all copies;
  // a failed release leaves it usable (and disposable) again.
  rt::Task<Result<void>> dispose() const;

  // The undefined argument with no handles.
  static SerializedArgument undefined_argument();

 private:
  Target target_;
  Page page_;
  std::shared_ptr<std::atomic<bool>> disposed_;
  bool is_node_ = false;
  std::shared_ptr<const std::string> frame_id_;
};

// The text of a console message made of handles: inline values as JSON (texts
// unquoted), remote objects as "JSHandle@object", values without a JSON form as
// "JSHandle@primitive", joined by blanks.
std::string handles_text(std::span<const JSHandle> handles);

// TargetClosed "JSHandle is disposed".
CoreError disposed_handle_error();

// The page object of that id on `page`, named as the page's backend names it (CDP or WebKit).
RemoteHandle remote_for_object_id(const Page& page, std::string object_id);

// A console call's arguments as handles on `page`: page objects under their
// backend's names (elements marked as nodes), every other value inline.
std::vector<JSHandle> console_argument_handles(const std::vector<ConsoleArgument>& args, const Page& page);

}  // namespace kestrune
