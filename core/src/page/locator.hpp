#pragma once
// Locators: a selector text, the frame it is evaluated in and a strict flag.
// Building one never contacts the page; every operation resolves the selector
// again, following the frame-entering parts that frame locators add.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "backend/dispatch/dispatch.hpp"
#include "error.hpp"
#include "page/disposable.hpp"
#include "page/frame.hpp"
#include "page/page.hpp"
#include "runtime/runtime.hpp"
#include "values/action_options.hpp"
#include "values/capture.hpp"
#include "values/input_files.hpp"
#include "values/serialized_argument.hpp"
#include "values/serialized_value.hpp"
#include "values/selector_builders.hpp"

namespace kestrune {

class ElementHandle;
class JSHandle;
struct FilterOptions;

// The part that makes the parts after it run in the content frame of the
// element matched so far, and the separator the builders write around it.
inline constexpr std::string_view kEnterFrameMarker = "internal:control=enter-frame";
inline constexpr std::string_view kEnterFrameSeparator = ">> internal:control=enter-frame >>";

// The style of a highlight: CSS text, or property name and value pairs.
using HighlightStyle = std::variant<std::string, std::vector<std::pair<std::string, std::string>>>;

// The options of `Locator::wait_for`.
struct WaitForOptions {
  std::optional<std::string> state;        // "attached", "detached", "visible" (default), "hidden"
  std::optional<std::uint64_t> timeout;    // milliseconds, default 30000; 0 waits without limit
};

// A frame and the selector that remains to be evaluated there.
// The options of an aria snapshot: mode "ai" or else "default", a depth limit
// (none or ≤ 0: all levels), the time-out (none: the page's default; 0: none).
struct AriaSnapshotOptions {
  std::optional<std::string> mode;
  std::optional<std::int32_t> depth;
  std::optional<std::uint64_t> timeout;
};

// An element's box in CSS pixels, relative to its frame's viewport.
struct BoundingBox {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

struct FrameSelector {
  Frame frame;
  std::string selector;
};

class Locator {
 public:
  Locator(std::string selector, Frame frame, bool strict = true)
      : selector_(std::move(selector)), frame_(std::move(frame)), strict_(strict) {}

  const std::string& selector() const { return selector_; }
  const Frame& frame() const { return frame_; }
  const Page& page() const { return frame_.page(); }
  bool strict() const { return strict_; }
  void set_strict(bool strict) { strict_ = strict; }

  // ---- builders (no page traffic) -----------------------------------------------
  // The receiver's selector, " >> " and `selector` (the text alone when the
  // receiver's selector is empty); frame and strict flag kept.
  Locator locator(std::string_view selector) const;
  // has-text, has-not-text, has, has-not and visible pieces, in that order.
  Locator filter(const FilterOptions& options) const;
  // "internal:or=" / "internal:and=" with the other locator's selector; the
  // other's frame and strict flag are not consulted.
  Locator or_(const Locator& other) const;
  Locator and_(const Locator& other) const;
  Locator get_by_role(std::string_view role, const RoleOptions& options = {}) const;
  Locator get_by_text(const TextMatcher& text, bool exact = false) const;
  Locator get_by_label(const TextMatcher& text, bool exact = false) const;
  Locator get_by_title(const TextMatcher& text, bool exact = false) const;
  Locator get_by_alt_text(const TextMatcher& text, bool exact = false) const;
  Locator get_by_placeholder(const TextMatcher& text, bool exact = false) const;

  // ---- resolution (no waiting) ---------------------------------------------------
  // Follows the frame-entering parts: each piece before a boundary finds its
  // host element (the first match, whatever the strict flag) in the current
  // frame, whose content frame becomes current. Without a boundary: the
  // locator's own frame and selector, unchanged.
  rt::Task<Result<FrameSelector>> resolve_frame() const;
  // The one element (the first when not strict) in the frame of the last part.
  // A strict locator matching several fails with the engine's report, which
  // `strict_mode_violation` reads.
  rt::Task<Result<AnyElement>> resolve_element() const;
  // The element as a handle; several matches of a strict locator fail with
  // StrictModeViolation.
  rt::Task<Result<ElementHandle>> element_handle() const;

  // ---- waits ---------------------------------------------------------------------
  // Polls every 50 ms until the first match is attached, detached, visible or
  // hidden. Timeout "waiting for '<selector>' to be <state>"; an unknown state
  // fails with InvalidArgument "state" at once.
  rt::Task<Result<void>> wait_for(WaitForOptions options = {}) const;

  // ---- queries -------------------------------------------------------------------
  rt::Task<Result<std::uint64_t>> count() const;
  // Every match's trimmed text content, in document order.
  rt::Task<Result<std::vector<std::string>>> all_text_contents() const;
  // None for a missing element or attribute.
  rt::Task<Result<std::optional<std::string>>> get_attribute(std::string name) const;
  // Runs a script body that uses `el` on the first match, once; null when
  // nothing matches, none when the body gave undefined.
  rt::Task<Result<std::optional<nlohmann::json>>> eval_on_element_now(std::string body) const;
  // The same, tried up to seven times (pauses 0, 0, 20, 50, 100, 100, 500 ms)
  // until the answer is neither null nor missing nor an error.
  rt::Task<Result<std::optional<nlohmann::json>>> eval_on_element(std::string body) const;
  // `predicate` called with the first match as `this`; false unless it gives true.
  rt::Task<Result<bool>> eval_predicate(std::string predicate) const;
  // The property's value as text; none for null or undefined.
  rt::Task<Result<std::optional<std::string>>> eval_property(std::string name) const;
  // Element states as the page-side engine defines them; a missing element,
  // and an element without the state, answer false (hidden: true).
  rt::Task<Result<bool>> is_visible() const;
  rt::Task<Result<bool>> is_hidden() const;
  rt::Task<Result<bool>> is_enabled() const;
  rt::Task<Result<bool>> is_disabled() const;
  rt::Task<Result<bool>> is_checked() const;
  rt::Task<Result<bool>> is_editable() const;
  // The element's box as an image (strict, no waiting).
  rt::Task<Result<Bytes>> screenshot(ImageFormat format = ImageFormat::Png) const;
  // The first current match's box; none when nothing matches (a missing or
  // non-numeric field reads 0).
  rt::Task<Result<std::optional<BoundingBox>>> bounding_box() const;
  // Whether the locator resolves to its element now; every failure gives false.
  rt::Task<Result<bool>> is_attached() const;
  // One strict locator per current match: the selector with " >> nth=<i>"
  // appended (an index above 2^31 - 1 written as 2^31 - 1).
  rt::Task<Result<std::vector<Locator>>> all() const;
  // Runs a page function (or expression) with the array of every current
  // match in the frame the locator leads to (empty when none), then `arg`.
  rt::Task<Result<SerializedValue>> evaluate_all(std::string text, bool is_function, SerializedArgument arg) const;

  // ---- actions (locator_actions.cpp) ---------------------------------------------
  // Each waits for its element through the action loop: a time-out of none
  // takes the page's default, 0 waits without limit.
  rt::Task<Result<void>> click(ClickActionOptions options = {}) const;
  rt::Task<Result<void>> dblclick(DblClickActionOptions options = {}) const;
  rt::Task<Result<void>> fill(std::string value, FillOptions options = {}) const;
  // Without a delay the text is inserted at once; with one, key by key.
  rt::Task<Result<void>> type_text(std::string text, TypeOptions options = {}) const;
  // One key, or modifiers and a key joined by "+".
  rt::Task<Result<void>> press(std::string key, PressOptions options = {}) const;
  rt::Task<Result<void>> hover(ActionOptions options = {}) const;
  rt::Task<Result<void>> tap(ActionOptions options = {}) const;
  // Checks (true) or unchecks a checkbox, radio button or ARIA-checkable element.
  rt::Task<Result<void>> set_checked(bool checked, CheckOptions options = {}) const;
  // The values of the options selected afterwards.
  rt::Task<Result<std::vector<std::string>>> select_option(std::vector<SelectOptionValue> values,
                                                           SelectOptionOptions options = {}) const;
  // Dispatches a DOM event of `type` (its class chosen by the type) with the
  // init merged over bubbles, cancelable and composed.
  rt::Task<Result<void>> dispatch_event(std::string type, std::optional<nlohmann::json> init = std::nullopt,
                                        DispatchEventOptions options = {}) const;
  // Drags this element onto `target`'s with the mouse; both resolved once. Ends
  // by the options' time-out, else the page's default (Timeout "dragTo"); no
  // input is sent once that has passed.
  rt::Task<Result<void>> drag_to(Locator target, DragAndDropOptions options = {}) const;
  // Gives a file input these files; payloads are written to the page's
  // private upload folder first.
  rt::Task<Result<void>> set_input_files(InputFiles files, SetInputFilesOptions options = {}) const;
  // Drops files and typed data on the element through HTML drag events;
  // resolved once, no waiting.
  rt::Task<Result<void>> drop(std::optional<InputFiles> files, std::map<std::string, std::string> data,
                              DropOptions options = {}) const;
  rt::Task<Result<void>> clear() const;
  rt::Task<Result<void>> right_click() const;
  // Resolved once (no waiting); the page call's own outcome is ignored.
  rt::Task<Result<void>> blur() const;
  // Focuses the element and selects its text; resolved once.
  rt::Task<Result<void>> select_text() const;
  // Scrolls the element into view when it is not; resolved once.
  rt::Task<Result<void>> scroll_into_view_if_needed() const;

  // ---- evaluation and element handles (locator_evaluation.cpp) ---------------------
  // Focuses the element, waiting as actions do (the page's default time-out).
  rt::Task<Result<void>> focus() const;
  // Runs a page function (or expression) with the element as its first
  // argument, waiting for the element; an exception the function throws is the
  // answer at once.
  rt::Task<Result<SerializedValue>> evaluate(std::string text, bool is_function, SerializedArgument arg,
                                             std::optional<std::uint64_t> timeout = std::nullopt) const;
  rt::Task<Result<JSHandle>> evaluate_handle(std::string text, bool is_function, SerializedArgument arg,
                                             std::optional<std::uint64_t> timeout = std::nullopt) const;
  // The accessibility snapshot of the one match as indented lines, with the
  // snapshots of the frames inside it spliced in below their iframe lines.
  rt::Task<Result<std::string>> aria_snapshot(AriaSnapshotOptions options = {}) const;
  // Draws the engine's highlight over the current matches with the CSS
  // declarations (a text, or name/value pairs; camelCase names become
  // dashed); the answer removes it again (a closed page counts as done).
  rt::Task<Result<Disposable>> highlight(std::optional<HighlightStyle> style = std::nullopt) const;
  // Removes the highlight of the document the locator leads to.
  rt::Task<Result<void>> hide_highlight() const;
  // A strict locator whose last part is the selector the engine generates for
  // the one current match; a frame-entering prefix stays as written.
  rt::Task<Result<Locator>> normalize() const;

  // Every current match as a handle, in document order (no waiting).
  rt::Task<Result<std::vector<ElementHandle>>> element_handles() const;

  bool operator==(const Locator& o) const {
    return selector_ == o.selector_ && strict_ == o.strict_ && frame_.page() == o.frame_.page() &&
           frame_.frame_id() == o.frame_.frame_id();
  }

 private:
  std::string selector_;
  Frame frame_;
  bool strict_ = true;
};

// The inner selector of a `has` / `has_not` filter: a locator or a selector text.
using FilterInner = std::variant<Locator, std::string>;

struct FilterOptions {
  std::optional<std::string> has_text;
  std::optional<std::string> has_not_text;
  std::optional<FilterInner> has;
  std::optional<FilterInner> has_not;
  std::optional<bool> visible;
};

// A selector that ends in an iframe; locators built from it run inside that
// iframe's document.
class FrameLocator {
 public:
  FrameLocator(std::string selector, Frame frame) : selector_(std::move(selector)), frame_(std::move(frame)) {}
  const std::string& selector() const { return selector_; }
  const Frame& frame() const { return frame_; }

  // "<frame selector> >> internal:control=enter-frame >> <selector>", strict.
  Locator locator(std::string_view selector) const;
  Locator locator(std::string_view selector, const FilterOptions& options) const;
  Locator get_by_role(std::string_view role, const RoleOptions& options = {}) const;
  Locator get_by_text(const TextMatcher& text, bool exact = false) const;
  Locator get_by_label(const TextMatcher& text, bool exact = false) const;
  Locator get_by_title(const TextMatcher& text, bool exact = false) const;
  Locator get_by_alt_text(const TextMatcher& text, bool exact = false) const;
  Locator get_by_placeholder(const TextMatcher& text, bool exact = false) const;

 private:
  std::string selector_;
  Frame frame_;
};

}  // namespace kestrune
