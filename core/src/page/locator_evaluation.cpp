// Locator focus and evaluation (through the action loop) and the element
// handles of every current match.
#include <atomic>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "page/action_loop.hpp"
#include "page/aria_snapshot.hpp"
#include "page/frame.hpp"
#include "page/element_handle.hpp"
#include "page/js_handle.hpp"
#include "page/locator.hpp"
#include "page/matched_elements.hpp"
#include "page/resolution.hpp"
#include "values/selectors.hpp"

namespace kestrune {

namespace {

// Carries the callback's value out of the action loop. The loop itself reports only success or an
// error, so with_element_handle writes the value here and evaluate_in_loop reads it afterwards. It
// stays empty until a pass succeeds.
template <class R>
struct Evaluated {
  std::optional<R> value;
};

// The pass's element as a handle of its frame.
rt::Task<Result<ElementHandle>> pass_element_handle(const ActionTarget& t) {
  // Without a frame id the handle is tied to the page itself. With one, a Frame is built around
  // its own shared copy of the id.
  if (!t.frame_id) return ElementHandle::create(t.element, t.page);
  return ElementHandle::create(t.element, Frame(t.page, std::make_shared<const std::string>(*t.frame_id)));
}

// Wraps the pass's element as a handle, runs `run` on it and disposes of it.
template <class R, class Run>
rt::Task<ActResult> with_element_handle(ActionTarget t, std::shared_ptr<Evaluated<R>> out, Run run) {
  auto made = pass_element_handle(t);
  auto handle = co_await std::move(made);
  // A failure to make the handle goes through by_rule, unlike the callback's own failure further
  // down, which goes through not_retried.
  if (!handle) co_return std::unexpected(by_rule(std::move(handle.error())));
  // The result is kept unchecked until the handle has been disposed of, so the success path and
  // the failure path both release it. How the disposal itself ends is ignored.
  auto value = co_await run(handle->handle());
  (void)co_await handle->dispose();
  // The evaluation's failure is the answer, whatever its text: an exception
  // the caller's function throws is never taken for a not-ready element.
  if (!value) co_return std::unexpected(not_retried(std::move(value.error())));
  // Filled before success is reported, which is what lets evaluate_in_loop read the value without
  // checking it.
  out->value = std::move(*value);
  co_return ActResult();
}

// Runs `run` on the element through the action loop; its value is the answer.
template <class R, class Run>
rt::Task<Result<R>> evaluate_in_loop(Locator locator, std::optional<std::uint64_t> timeout, std::string context,
                                     Run run) {
  // The slot is shared because the callback and each task it starts hold their own pointer to it,
  // while this coroutine keeps one to read after the loop has ended.
  auto out = std::make_shared<Evaluated<R>>();
  // Copies `out` and `run` into every pass instead of moving them, so the callback can be called
  // again for another pass.
  auto act = [out, run](ActionTarget t) { return with_element_handle<R>(std::move(t), out, run); };
  auto loop = run_action_loop(locator, timeout, std::move(context), std::move(act));
  auto done = co_await std::move(loop);
  if (!done) co_return std::unexpected(std::move(done.error()));
  // Reading the optional without a check relies on a successful loop having completed a pass that
  // filled it.
  co_return std::move(*out->value);
}

// Calls the DOM focus() with the element as `this`, and lets act_result turn the reply into the
// outcome a pass must give.
rt::Task<ActResult> focus_act(ActionTarget t) {
  co_return act_result(co_await t.element.call_js_fn("function() { this.focus(); }"));
}

// Works in two phases, without the action loop: one call finds the matches and yields a token with
// an index for each, then every match is fetched by token and index and wrapped as a handle. The
// marks belonging to the token are removed at the end.
rt::Task<Result<std::vector<ElementHandle>>> element_handles_task(Locator locator) {
  std::vector<ElementHandle> out;
  auto target = co_await locator.resolve_frame();
  if (!target) {
    // A frame host that matches nothing: nothing matches inside it either.
    if (const auto* invalid = target.error().get_if<CoreError::InvalidSelector>();
        invalid && invalid->reason == "no element found")
      co_return out;
    co_return std::unexpected(std::move(target.error()));
  }
  const Page& page = target->frame.page();
  const AnyPage& backend = page.backend();
  auto installed = co_await backend.ensure_engine();
  if (!installed) co_return std::unexpected(std::move(installed.error()));
  std::optional<std::string> frame_id;
  // Stays empty for the main frame. The same value goes to the search, the fetches and the removal
  // of the marks, because the marks can only be found again in the frame where they were set.
  if (!target->frame.is_main_frame()) frame_id = target->frame.frame_id();
  auto matches = co_await parse_matched_elements(backend, frame_id, target->selector);
  if (!matches) {
    // When lasting_failure recognizes the error, its version, given the locator's whole selector,
    // is returned instead of the raw one.
    if (auto lasting = lasting_failure(matches.error(), backend, locator.selector()))
      co_return std::unexpected(std::move(*lasting));
    co_return std::unexpected(std::move(matches.error()));
  }
  // A failure is remembered rather than returned at once, so that the marks are still removed. If
  // the second of three fetches fails, the third is not tried, the marks go, and the caller gets
  // the error instead of the one handle already made.
  std::optional<CoreError> failure;
  for (const auto& match : matches->elements) {
    auto element = co_await backend.evaluate_to_element(marked_match_expression(matches->token, match.index), frame_id);
    if (!element) {
      failure = std::move(element.error());
      break;
    }
    // Tied to the frame the selector led to, which can differ from the frame the locator starts
    // in.
    auto handle = co_await ElementHandle::create(std::move(*element), target->frame);
    if (!handle) {
      failure = std::move(handle.error());
      break;
    }
    out.push_back(std::move(*handle));
  }
  (void)co_await run_in_frame(backend, remove_marks_expression(matches->token), frame_id);
  if (failure) co_return std::unexpected(std::move(*failure));
  co_return out;
}

// The CSS declarations of a highlight style: the text as given, or each pair
// "name: value" joined by "; ", camelCase names dashed ("--" names kept).
std::string style_text(const HighlightStyle& style) {
  if (const auto* text = std::get_if<std::string>(&style)) return *text;
  std::string out;
  for (const auto& [name, value] : std::get<1>(style)) {
    if (!out.empty()) out += "; ";
    // Custom property names are case-sensitive in CSS, so dashing their capitals would name a
    // different property.
    if (name.rfind("--", 0) == 0) {
      out += name;
    } else {
      for (char c : name) {
        // Each ASCII capital becomes a dash and its small letter: "backgroundColor" gives
        // "background-color", and "WebkitTransform" gives "-webkit-transform" with its leading
        // dash.
        if (c >= 'A' && c <= 'Z') {
          out += '-';
          out += static_cast<char>(c - 'A' + 'a');
        } else {
          out += c;
        }
      }
    }
    out += ": ";
    out += value;
  }
  return out;
}

// The frame the locator leads to, its remaining selector's parts and the
// frame argument, with the engine installed there.
struct EngineTarget {
  FrameSelector target;
  // Serialized form of the remaining selector, ready to be pasted into a script as an argument.
  std::string parts;
  std::optional<std::string> frame_id;
};

// Shared first step of highlighting, hiding and normalizing. The selector is parsed before the
// engine is installed, so a malformed one fails without that call.
rt::Task<Result<EngineTarget>> engine_target(Locator locator) {
  auto target = co_await locator.resolve_frame();
  if (!target) co_return std::unexpected(std::move(target.error()));
  auto parts = parse_selector(target->selector);
  if (!parts) co_return std::unexpected(std::move(parts.error()));
  auto installed = co_await target->frame.page().backend().ensure_engine();
  if (!installed) co_return std::unexpected(std::move(installed.error()));
  // Must be taken before the return statement, which moves the target and its frame away.
  auto frame_id = frame_argument(target->frame);
  co_return EngineTarget{std::move(*target), serialize_selector_parts(*parts), std::move(frame_id)};
}

// The script call passes no selector, so the locator only decides in which frame it runs. The
// selector must still parse, since engine_target checks it.
rt::Task<Result<void>> hide_highlight_task(Locator locator) {
  auto target = co_await engine_target(locator);
  if (!target) co_return std::unexpected(std::move(target.error()));
  co_return co_await run_in_frame(target->target.frame.page().backend(), "window.__zq.hideHighlight()",
                                  target->frame_id);
}

rt::Task<Result<Disposable>> highlight_task(Locator locator, std::optional<HighlightStyle> style) {
  auto target = co_await engine_target(locator);
  if (!target) co_return std::unexpected(std::move(target.error()));
  // dump() gives a quoted and escaped string literal that can stand in the script as it is.
  // Without a style the argument is the bare word undefined.
  const std::string style_arg = style ? nlohmann::json(style_text(*style)).dump() : std::string("undefined");
  auto drawn = co_await run_in_frame(target->target.frame.page().backend(),
                                     fmt::format("window.__zq.addHighlight({},{})", target->parts, style_arg),
                                     target->frame_id);
  if (!drawn) co_return std::unexpected(std::move(drawn.error()));
  // Holds its own copy of the locator, because the Disposable outlives this coroutine. The undo
  // follows the frame path anew when it runs.
  Disposable::Action undo = [locator]() -> rt::Task<Result<void>> {
    auto hidden = co_await hide_highlight_task(locator);
    // Once the target is closed there is no highlight left to remove, so the undo counts as done.
    // Other failures are passed on.
    if (!hidden && hidden.error().is_target_closed()) co_return Result<void>();
    co_return hidden;
  };
  co_return Disposable(std::move(undo));
}

// Only the part after the last frame entry is normalized in the page; the path leading to that
// frame is put back in front of the answer.
rt::Task<Result<Locator>> normalize_task(Locator locator) {
  auto target = co_await engine_target(locator);
  if (!target) co_return std::unexpected(std::move(target.error()));
  const std::string& inner = target->target.selector;
  auto value = co_await evaluate_with_frame_id(target->target.frame.page().backend(),
                                               fmt::format("window.__zq.normalizeSelector({})", target->parts),
                                               target->frame_id);
  if (!value) {
    if (auto count = strict_mode_violation(value.error()))
      co_return std::unexpected(CoreError::strict_mode_violation(inner, *count));
    co_return std::unexpected(std::move(value.error()));
  }
  // An answer that is not a string is taken as no match, and the error names the inner selector
  // only.
  if (!value->is_string()) co_return std::unexpected(no_element_found_error(inner));
  std::string normalized = value->get<std::string>();
  const std::string& whole = locator.selector();
  // Everything before the last separator is kept as written. With S as the separator, "a S b"
  // whose inner part normalizes to "c" becomes "a S c". The search runs from the end because the
  // inner part belongs to the deepest frame.
  if (auto at = whole.rfind(kEnterFrameSeparator); at != std::string::npos)
    normalized = whole.substr(0, at) + std::string(kEnterFrameSeparator) + " " + normalized;
  co_return Locator(std::move(normalized), locator.frame(), true);
}

// One pass of an aria snapshot: the element's own snapshot, then its frames'.
rt::Task<ActResult> aria_snapshot_act(ActionTarget t, Frame frame, std::string function, std::string mode,
                                      std::optional<std::int32_t> depth, std::shared_ptr<std::string> out) {
  auto value = co_await t.element.call_js_fn_value(std::move(function));
  if (!value) co_return std::unexpected(by_rule(std::move(value.error())));
  // A missing or non-string reply becomes empty text, and parse_aria_raw decides what that means.
  std::string reply = (*value && (*value)->is_string()) ? (*value)->get<std::string>() : std::string();
  auto raw = parse_aria_raw(reply);
  if (!raw) co_return std::unexpected(by_rule(std::move(raw.error())));
  // Each pass numbers its frames afresh.
  auto counter = std::make_shared<std::atomic<std::uint32_t>>(0);
  auto lines = co_await expand_iframe_snapshots(std::move(*raw), std::move(frame), std::move(mode), depth, counter);
  if (!lines) co_return std::unexpected(by_rule(std::move(lines.error())));
  std::string joined;
  // Newlines go between the lines only, so the snapshot has none added at its end.
  for (std::size_t i = 0; i < lines->size(); ++i) {
    if (i > 0) joined += '\n';
    joined += (*lines)[i];
  }
  *out = std::move(joined);
  co_return ActResult();
}

rt::Task<Result<std::string>> aria_snapshot_task(Locator locator, AriaSnapshotOptions options) {
  // The frame is resolved once up front because expanding the iframes needs it; the loop below is
  // still given the locator itself.
  auto target = co_await locator.resolve_frame();
  if (!target) co_return std::unexpected(std::move(target.error()));
  // Only the exact text "ai" selects that mode. No mode, or any other text, gives "default".
  std::string mode = options.mode == std::optional<std::string>("ai") ? "ai" : "default";
  // The doubled braces are fmt escapes for the function's own braces; the single pair takes the
  // options. The element arrives as `this`.
  std::string function =
      fmt::format("function() {{ return window.__zq.json(window.__zq.incrementalAriaSnapshot(this, {})); }}",
                  aria_snapshot_options_json(mode, options.depth, ""));
  auto out = std::make_shared<std::string>();
  Frame frame = target->frame;
  // Everything is captured by value and copied again for each pass, so a repeated pass starts from
  // unchanged inputs.
  auto act = [frame, function, mode, depth = options.depth, out](const ActionTarget& t) {
    return aria_snapshot_act(t, frame, function, mode, depth, out);
  };
  auto loop = run_action_loop(locator, options.timeout, "ariaSnapshot", std::move(act));
  auto done = co_await std::move(loop);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return std::move(*out);
}

}  // namespace

// The task takes the locator by value, so it does not depend on this object staying alive while it
// runs. The other wrappers here that start a task from *this do the same.
rt::Task<Result<std::string>> Locator::aria_snapshot(AriaSnapshotOptions options) const {
  return aria_snapshot_task(*this, std::move(options));
}

rt::Task<Result<Disposable>> Locator::highlight(std::optional<HighlightStyle> style) const {
  return highlight_task(*this, std::move(style));
}
rt::Task<Result<void>> Locator::hide_highlight() const { return hide_highlight_task(*this); }
rt::Task<Result<Locator>> Locator::normalize() const { return normalize_task(*this); }

rt::Task<Result<void>> Locator::focus() const {
  return run_action_loop(*this, std::nullopt, "focus", [](const ActionTarget& t) { return focus_act(t); });
}

// The text and argument are moved into the callback once and only read by each pass, so another
// pass finds them intact.
rt::Task<Result<SerializedValue>> Locator::evaluate(std::string text, bool is_function, SerializedArgument arg,
                                                    std::optional<std::uint64_t> timeout) const {
  auto run = [text = std::move(text), is_function, arg = std::move(arg)](const JSHandle& h) {
    return h.evaluate(text, is_function, arg);
  };
  return evaluate_in_loop<SerializedValue>(*this, timeout, "evaluate", std::move(run));
}

// Only the temporary element handle is disposed of by the pass. The returned handle is a separate
// one and is left to the caller.
rt::Task<Result<JSHandle>> Locator::evaluate_handle(std::string text, bool is_function, SerializedArgument arg,
                                                    std::optional<std::uint64_t> timeout) const {
  auto run = [text = std::move(text), is_function, arg = std::move(arg)](const JSHandle& h) {
    return h.evaluate_handle(text, is_function, arg);
  };
  return evaluate_in_loop<JSHandle>(*this, timeout, "evaluateHandle", std::move(run));
}

rt::Task<Result<std::vector<ElementHandle>>> Locator::element_handles() const { return element_handles_task(*this); }

}  // namespace kestrune
