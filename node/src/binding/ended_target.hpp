#pragma once
// A call on a page, or on something of a page (a frame, a locator, a handle, an input
// device, a dialog), that fails once that page has ended fails as the page's end: with
// the closed-target error and the reason its closer gave, never with whatever the browser
// happened to answer for the dying page.
//
// A class takes part by an overload `ended_error(const Record&)` in its record's namespace,
// visible before its methods: the end of what the record stands on, or none while it lives.
// The asynchronous method frames look it up for `this` and consult it when a call fails.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

#include "binding/js_error.hpp"
#include "error.hpp"

namespace kestrune {

class Page;
class Frame;
class Locator;
class ElementHandle;
class JSHandle;
class Mouse;
class Keyboard;
class Touchscreen;
struct Dialog;
struct FileChooser;

std::optional<CoreError> ended_error(const Page& page);
std::optional<CoreError> ended_error(const Frame& frame);
std::optional<CoreError> ended_error(const Locator& locator);
std::optional<CoreError> ended_error(const ElementHandle& handle);
std::optional<CoreError> ended_error(const JSHandle& handle);
std::optional<CoreError> ended_error(const Mouse& mouse);
std::optional<CoreError> ended_error(const Keyboard& keyboard);
std::optional<CoreError> ended_error(const Touchscreen& touchscreen);
std::optional<CoreError> ended_error(const Dialog& dialog);
std::optional<CoreError> ended_error(const FileChooser& chooser);

}  // namespace kestrune

namespace kestrune::binding {

// What a failed call reports once its target has ended (`end`): a closed-target error
// takes the reason the closer gave, when one was given; a failure that names the caller's
// own mistake (arguments, selectors, strictness, what the browser cannot do, files) stays
// as it is; any other failure (a time-out, the browser's answer for the dying page) is the
// end itself.
CoreError as_end(CoreError error, const CoreError& end);

// The end of the target of one call; empty for targets that never end this way.
using EndProbe = std::function<std::optional<CoreError>()>;

template <class T>
EndProbe end_probe(const std::shared_ptr<T>& self) {
  if constexpr (requires { ended_error(*self); }) {
    return [self] { return ended_error(*self); };
  } else {
    return {};
  }
}

// A failed result told as its target's end, when the target has ended.
template <class R, class E>
void tell_end(std::expected<R, E>& result, const EndProbe& probe) {
  if (result || !probe) return;
  if constexpr (std::is_same_v<E, CoreError>) {
    if (auto end = probe()) result = std::unexpected(as_end(std::move(result.error()), *end));
  } else if constexpr (std::is_same_v<E, BindingError>) {
    // A core error already told as the binding's is told again from the core's.
    if (!result.error().core) return;
    if (auto end = probe()) result = std::unexpected(js_error_from_core(as_end(*result.error().core, *end)));
  }
}

}  // namespace kestrune::binding
