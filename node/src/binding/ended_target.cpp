/*
 * Answers two questions for a failed call: has the page behind its target ended, and which error
 * should the caller then see. The ended_error overloads reduce their record to its page, reached
 * directly or through a weak reference, and give nothing while that page lives. The header's
 * tell_end gets the end through a probe and passes it, with the call's own error, to as_end, which
 * picks one of the two.
 */
#include "binding/ended_target.hpp"

#include "events/dialog.hpp"
#include "events/file_chooser.hpp"
#include "page/element_handle.hpp"
#include "page/frame.hpp"
#include "page/js_handle.hpp"
#include "page/keyboard.hpp"
#include "page/locator.hpp"
#include "page/mouse.hpp"
#include "page/page.hpp"
#include "page/touchscreen.hpp"

namespace kestrune {

namespace {

std::optional<CoreError> ended_page(const AnyPage& page) {
  if (!page.has_ended()) return std::nullopt;
  return page.cells().closed_error();
}

// A record that holds its page weakly: a page no one holds any more has ended.
std::optional<CoreError> ended_weak_page(const std::weak_ptr<PageState>& weak) {
  // The locked pointer keeps the state alive while its backend is read. Once it has expired there
  // is no state to take a reason from, so a plain closed-target error is given.
  auto state = weak.lock();
  if (!state) return CoreError::target_closed();
  return ended_page(state->backend);
}

}  // namespace

std::optional<CoreError> ended_error(const Page& page) { return ended_page(page.backend()); }
std::optional<CoreError> ended_error(const Frame& frame) { return ended_error(frame.page()); }
std::optional<CoreError> ended_error(const Locator& locator) { return ended_error(locator.page()); }
std::optional<CoreError> ended_error(const ElementHandle& handle) { return ended_error(handle.page()); }
std::optional<CoreError> ended_error(const JSHandle& handle) { return ended_error(handle.page()); }
std::optional<CoreError> ended_error(const Mouse& mouse) { return ended_error(mouse.page()); }
std::optional<CoreError> ended_error(const Keyboard& keyboard) { return ended_error(keyboard.page()); }
std::optional<CoreError> ended_error(const Touchscreen& touchscreen) { return ended_error(touchscreen.page()); }
std::optional<CoreError> ended_error(const Dialog& dialog) { return ended_weak_page(dialog.page); }
std::optional<CoreError> ended_error(const FileChooser& chooser) { return ended_weak_page(chooser.page); }

}  // namespace kestrune

namespace kestrune::binding {

CoreError as_end(CoreError error, const CoreError& end) {
  using E = CoreError;
  // `end` must hold TargetClosed; with any other kind std::get throws std::bad_variant_access.
  const auto given = std::get<E::TargetClosed>(end.value()).reason;
  return std::visit(
      [&](const auto& kind) -> CoreError {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, E::TargetClosed>) {
          // Without a reason `end` has nothing to add, so the call's own closed-target error is
          // kept.
          return given ? end : error;
        } else if constexpr (std::is_same_v<K, E::InvalidArgument> || std::is_same_v<K, E::InvalidSelector> ||
                             std::is_same_v<K, E::StrictModeViolation> || std::is_same_v<K, E::Unsupported> ||
                             std::is_same_v<K, E::Io> || std::is_same_v<K, E::Json>) {
          return error;
        } else {
          // A kind newly added to CoreError lands here and is replaced by the end unless it is
          // listed above.
          return end;
        }
      },
      error.value());
}

}  // namespace kestrune::binding
