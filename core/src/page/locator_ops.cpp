// Locator resolution, queries and waits. Every operation first follows the
// selector's frame-entering parts and then evaluates the rest in the frame
// they lead to.
#include <algorithm>
#include <array>
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "events/frame_cache.hpp"
#include "page/element_handle.hpp"
#include "page/js_handle.hpp"
#include "page/element_states.hpp"
#include "page/locator.hpp"
#include "page/resolution.hpp"
#include "util/text.hpp"
#include "values/script_text.hpp"
#include "values/selectors.hpp"

namespace kestrune {

namespace {

using Json = nlohmann::json;

// The page-side object that the scripts below call into, so ensure_engine() has to succeed before
// any of them runs. count_task instead uses the expression that engine_handle() returns.
constexpr std::string_view kEngine = "window.__zq";
// Used by wait_for when the caller gives no time-out. An explicit 0 is different: it waits without
// a deadline.
constexpr std::uint64_t kDefaultWaitTimeoutMs = 30000;
constexpr std::chrono::milliseconds kWaitPoll{50};
// One entry per attempt, slept before that attempt. The first two attempts run back to back, and
// all seven together pause for 770 ms, not counting the evaluations.
constexpr std::array<std::chrono::milliseconds, 7> kEvalPauses{
    std::chrono::milliseconds(0),   std::chrono::milliseconds(0),   std::chrono::milliseconds(20),
    std::chrono::milliseconds(50),  std::chrono::milliseconds(100), std::chrono::milliseconds(100),
    std::chrono::milliseconds(500)};

std::string state_body_of(ElementState state) { return std::string(element_state_body(state)); }

// A failed evaluation: a closed page or a rejected selector as such, every
// other failure as it came.
CoreError settled_failure(CoreError error, const AnyPage& page, const std::string& selector) {
  if (auto lasting = lasting_failure(error, page, selector)) return std::move(*lasting);
  return error;
}

// Where the frame-entering parts lead: the frame and the rest of the selector,
// or none when a host piece matched nothing (the page's own answer).
struct Entered {
  // Empty only when a frame host matched nothing; missing_host then holds that piece.
  std::optional<FrameSelector> target;
  std::string missing_host;  // the piece that matched nothing
};

// Walks the selector frame by frame. For pieces A, B and C it finds A in the locator's frame, B in
// A's content frame, and returns B's content frame together with C. The last piece is never
// evaluated here. A host that matches nothing is a successful result without a target, so each
// caller can choose what that means.
rt::Task<Result<Entered>> enter_frames(Locator locator) {
  // A closed page answers nothing more: no command is sent to it.
  if (locator.page().is_closed()) co_return std::unexpected(CoreError::target_closed());
  // Nor to a detached frame.
  if (locator.frame().is_detached()) co_return std::unexpected(frame_detached_error());
  const std::string& selector = locator.selector();
  // Without a frame entry the selector is handed on untouched, with no call to the page.
  if (selector.find(kEnterFrameMarker) == std::string::npos)
    co_return Entered{FrameSelector{locator.frame(), selector}, ""};
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    auto at = selector.find(kEnterFrameSeparator, start);
    // The text after the last separator is the final piece, so there is always at least one piece
    // and back() below is valid.
    if (at == std::string::npos) {
      pieces.emplace_back(text::trim(std::string_view(selector).substr(start)));
      break;
    }
    pieces.emplace_back(text::trim(std::string_view(selector).substr(start, at - start)));
    start = at + kEnterFrameSeparator.size();
  }
  Frame current = locator.frame();
  // Stops before the last piece, which is the selector to be used inside the final frame. With
  // three pieces the loop handles indexes 0 and 1.
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    // Bound again in every round because `current` is replaced at the end of each.
    const Page& page = current.page();
    auto host = co_await first_match(page.backend(), frame_argument(current), pieces[i]);
    if (!host) {
      // Returned as it came, so the error keeps describing the single piece that was rejected.
      if (host.error().is<CoreError::InvalidSelector>()) co_return std::unexpected(std::move(host.error()));
      if (auto lasting = lasting_failure(host.error(), page.backend(), pieces[i]))
        co_return std::unexpected(std::move(*lasting));
      // A failure that is neither a rejected selector nor a lasting one is reported as no element
      // found for this piece. That is an error, unlike the empty answer handled next.
      co_return std::unexpected(no_element_found_error(pieces[i]));
    }
    // The page answered and found no host. count_task turns this into 0, eval_now_task into null,
    // and resolve_frame_task into an error.
    if (!*host) co_return Entered{std::nullopt, pieces[i]};
    auto handle = co_await ElementHandle::create(std::move(**host), current);
    if (!handle) co_return std::unexpected(std::move(handle.error()));
    auto frame = co_await handle->content_frame();
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    // The host exists but is not a frame, which is an error of its own and not a missing host.
    if (!*frame) co_return std::unexpected(CoreError::protocol("frameLocator", "<iframe> has no content frame"));
    current = std::move(**frame);
  }
  co_return Entered{FrameSelector{std::move(current), std::move(pieces.back())}, ""};
}

// For callers that cannot go on without a frame: the missing-host outcome of enter_frames becomes
// an error naming the piece that matched nothing.
rt::Task<Result<FrameSelector>> resolve_frame_task(Locator locator) {
  auto entered = co_await enter_frames(locator);
  if (!entered) co_return std::unexpected(std::move(entered.error()));
  if (!entered->target) co_return std::unexpected(no_element_found_error(std::move(entered->missing_host)));
  co_return std::move(*entered->target);
}

// Names the locator's whole selector in a failure about the part evaluated last.
CoreError with_locator_selector(CoreError error, const std::string& selector) {
  // Only the selector text is exchanged; the reason here and the count below are kept. Errors of
  // other kinds pass through unchanged.
  if (const auto* invalid = error.get_if<CoreError::InvalidSelector>())
    return CoreError::invalid_selector(selector, invalid->reason);
  if (auto* strict = error.get_if<CoreError::StrictModeViolation>())
    return CoreError::strict_mode_violation(selector, strict->count);
  return error;
}

// Evaluates only the remaining selector inside the resolved frame, while errors are given the
// locator's whole selector, frame path included, so the caller recognizes it.
rt::Task<Result<AnyElement>> resolve_element_task(Locator locator) {
  auto target = co_await resolve_frame_task(locator);
  if (!target) co_return std::unexpected(std::move(target.error()));
  const AnyPage& page = target->frame.page().backend();
  auto installed = co_await page.ensure_engine();
  if (!installed) co_return std::unexpected(std::move(installed.error()));
  // Whether several matches are an error depends on the locator's strict flag, which is built into
  // the expression.
  auto expression = sel_one_expression(target->selector, kEngine, locator.strict());
  if (!expression) co_return std::unexpected(with_locator_selector(std::move(expression.error()), locator.selector()));
  auto element = co_await resolve_strict(page, std::move(*expression), locator.selector(), frame_argument(target->frame));
  if (!element) {
    // The page reports only the count; the error names the locator's selector.
    if (auto count = strict_mode_violation(element.error()))
      co_return std::unexpected(CoreError::strict_mode_violation(locator.selector(), *count));
    co_return std::unexpected(std::move(element.error()));
  }
  co_return std::move(*element);
}

// Takes the same path as resolve_element_task but finds the element through
// resolve_marked_element, and ties the handle to the frame the selector led to.
rt::Task<Result<ElementHandle>> element_handle_task(Locator locator) {
  auto target = co_await resolve_frame_task(locator);
  if (!target) co_return std::unexpected(std::move(target.error()));
  const Page& page = target->frame.page();
  auto installed = co_await page.backend().ensure_engine();
  if (!installed) co_return std::unexpected(std::move(installed.error()));
  auto element =
      co_await resolve_marked_element(page.backend(), frame_argument(target->frame), target->selector, locator.strict());
  if (!element) co_return std::unexpected(with_locator_selector(std::move(element.error()), locator.selector()));
  co_return co_await ElementHandle::create(std::move(*element), target->frame);
}

// The body run on the first match in the frame the locator leads to; null when
// nothing matches (a missing frame host included).
rt::Task<Result<std::optional<Json>>> eval_now_task(Locator locator, std::string body) {
  auto entered = co_await enter_frames(locator);
  if (!entered) co_return std::unexpected(std::move(entered.error()));
  // The same null that the script returns when nothing matches, so callers treat a missing host
  // and a missing element alike.
  if (!entered->target) co_return std::optional<Json>(Json(nullptr));
  auto parts = parse_selector(entered->target->selector);
  if (!parts) co_return std::unexpected(std::move(parts.error()));
  const AnyPage& page = entered->target->frame.page().backend();
  auto installed = co_await page.ensure_engine();
  if (!installed) co_return std::unexpected(std::move(installed.error()));
  // The body is pasted in as function-body text with `el` in scope, so it has to use `return` to
  // give an answer. The body "return el.id;" runs only when selOne found an element; otherwise the
  // script has already returned null.
  std::string script = fmt::format("(function() {{ var el = {}.selOne({}); if (!el) return null; {} }})()", kEngine,
                                   serialize_selector_parts(*parts), body);
  auto value = co_await evaluate_with_frame_id(page, std::move(script), frame_argument(entered->target->frame));
  if (!value) co_return std::unexpected(settled_failure(std::move(value.error()), page, locator.selector()));
  co_return std::optional<Json>(std::move(*value));
}

// Repeats eval_now_task until it gives a non-null answer. Null means no match, or a body that
// returned null itself, and is tried again, as are errors other than a closed page. After the
// seventh attempt the last outcome is returned, be it null or an error.
rt::Task<Result<std::optional<Json>>> eval_retried_task(Locator locator, std::string body) {
  Result<std::optional<Json>> last = std::optional<Json>();
  for (const auto pause : kEvalPauses) {
    if (pause.count() > 0) co_await rt::sleep(pause);
    last = co_await eval_now_task(locator, body);
    // False is an answer too: a predicate that says no ends the attempts at once, and only null
    // leads to another one.
    if (last && *last && !(*last)->is_null()) co_return last;
    // A closed page does not come back.
    if (!last && (last.error().is_target_closed() || locator.page().is_closed())) co_return last;
  }
  co_return last;
}

// Only a JSON true counts. Null, which stands for no match, and values of other types give false,
// while a failed evaluation stays an error.
rt::Task<Result<bool>> answered_true(rt::Task<Result<std::optional<Json>>> evaluation) {
  auto value = co_await std::move(evaluation);
  if (!value) co_return std::unexpected(std::move(value.error()));
  co_return *value && (*value)->is_boolean() && (*value)->get<bool>();
}

// Negates the visible check after errors have been returned, so a failure is never read as hidden.
// An element that does not exist is not visible and therefore counts as hidden.
rt::Task<Result<bool>> is_hidden_task(Locator locator) {
  auto visible = co_await answered_true(eval_now_task(locator, state_body_of(ElementState::Visible)));
  if (!visible) co_return std::unexpected(std::move(visible.error()));
  co_return !*visible;
}

rt::Task<Result<std::uint64_t>> count_task(Locator locator) {
  auto entered = co_await enter_frames(locator);
  if (!entered) co_return std::unexpected(std::move(entered.error()));
  // A frame that is not there holds no matches, so this is a count of zero and not an error.
  if (!entered->target) co_return std::uint64_t{0};
  auto parts = parse_selector(entered->target->selector);
  if (!parts) co_return std::unexpected(std::move(parts.error()));
  const AnyPage& page = entered->target->frame.page().backend();
  auto engine = co_await page.engine_handle();
  if (!engine) co_return std::unexpected(std::move(engine.error()));
  auto value = co_await evaluate_with_frame_id(
      page, fmt::format("{}.selCount({})", *engine, serialize_selector_parts(*parts)), frame_argument(entered->target->frame));
  if (!value) co_return std::unexpected(settled_failure(std::move(value.error()), page, locator.selector()));
  // The JSON library stores signed and unsigned integers as different kinds, so both are accepted.
  // A negative number, a fraction or any other type falls through to 0.
  if (value->is_number_unsigned()) co_return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
    co_return static_cast<std::uint64_t>(value->get<std::int64_t>());
  co_return std::uint64_t{0};
}

// Gives one entry per match in the order the engine lists them; a match without text yields an
// empty string rather than being left out. There is no retry, and a missing frame host gives an
// empty list.
rt::Task<Result<std::vector<std::string>>> all_text_contents_task(Locator locator) {
  std::vector<std::string> out;
  auto entered = co_await enter_frames(locator);
  if (!entered) co_return std::unexpected(std::move(entered.error()));
  if (!entered->target) co_return out;
  auto parts = parse_selector(entered->target->selector);
  if (!parts) co_return std::unexpected(std::move(parts.error()));
  const AnyPage& page = entered->target->frame.page().backend();
  auto installed = co_await page.ensure_engine();
  if (!installed) co_return std::unexpected(std::move(installed.error()));
  // The array is filled by index from the engine's result, which is only required to have a length
  // and indexes. The doubled braces are fmt escapes.
  std::string script = fmt::format(
      "(function() {{ var r = {}._exec({}, document); var out = []; "
      "for (var i = 0; i < r.length; i++) out[i] = (r[i].textContent || '').trim(); return out; }})()",
      kEngine, serialize_selector_parts(*parts));
  auto value = co_await evaluate_with_frame_id(page, std::move(script), frame_argument(entered->target->frame));
  if (!value) co_return std::unexpected(settled_failure(std::move(value.error()), page, locator.selector()));
  if (!value->is_array()) co_return out;
  for (const auto& item : *value)
    if (item.is_string()) out.push_back(item.get<std::string>());
  co_return out;
}

rt::Task<Result<std::optional<std::string>>> get_attribute_task(Locator locator, std::string name) {
  // The name sits inside a single-quoted script literal, so it is escaped for that.
  auto value = co_await eval_now_task(locator, fmt::format("return el.getAttribute('{}');", escape_js_string(name)));
  if (!value) co_return std::unexpected(std::move(value.error()));
  // No match and a missing attribute both arrive as null and both end as an empty optional. An
  // attribute that is present but empty gives an empty string.
  if (*value && (*value)->is_string()) co_return std::optional<std::string>((*value)->get<std::string>());
  co_return std::optional<std::string>();
}

// Uses the retried evaluation, where null means try again. A property that is null or undefined on
// an existing element therefore goes through all the attempts before the result is empty.
rt::Task<Result<std::optional<std::string>>> eval_property_task(Locator locator, std::string name) {
  // The loose comparison catches both null and undefined. Everything else becomes text, so false
  // gives "false" and 0 gives "0" instead of being lost.
  auto value =
      co_await eval_retried_task(locator, fmt::format("var v = el.{}; return v == null ? null : String(v);", name));
  if (!value) co_return std::unexpected(std::move(value.error()));
  if (!*value || (*value)->is_null()) co_return std::optional<std::string>();
  if ((*value)->is_string()) co_return std::optional<std::string>((*value)->get<std::string>());
  co_return std::optional<std::string>((*value)->dump());
}

rt::Task<Result<Bytes>> screenshot_task(Locator locator, ImageFormat format) {
  auto element = co_await resolve_element_task(locator);
  if (!element) co_return std::unexpected(std::move(element.error()));
  co_return co_await element->screenshot(format);
}

rt::Task<Result<std::optional<BoundingBox>>> bounding_box_task(Locator locator) {
  // The four numbers are copied into a plain object, so the reply carries just these fields
  // whatever rect() returns.
  auto value = co_await eval_now_task(
      locator, fmt::format("var r = {}.rect(el); return {{x:r.x,y:r.y,width:r.width,height:r.height}};", kEngine));
  if (!value) co_return std::unexpected(std::move(value.error()));
  // No match gives an empty optional, which keeps it apart from an element whose box is all zeros.
  if (!*value || (*value)->is_null()) co_return std::optional<BoundingBox>();
  const Json& box = **value;
  // A field that is missing or not a number reads as 0, as does every field when the reply is not
  // an object.
  auto number = [&box](const char* name) {
    if (!box.is_object()) return 0.0;
    auto it = box.find(name);
    return it != box.end() && it->is_number() ? it->get<double>() : 0.0;
  };
  co_return std::optional<BoundingBox>(BoundingBox{number("x"), number("y"), number("width"), number("height")});
}

// Every failure to resolve reads as false, including a closed page, a rejected selector and a
// strict locator with several matches. The caller never gets an error from here.
rt::Task<Result<bool>> is_attached_task(Locator locator) {
  auto element = co_await resolve_element_task(locator);
  co_return element.has_value();
}

// Counts once and makes a locator per position. They are not bound to elements: each one searches
// again when used, so a page that changes in between can make an index point elsewhere or at
// nothing.
rt::Task<Result<std::vector<Locator>>> all_task(Locator locator) {
  auto count = co_await count_task(locator);
  if (!count) co_return std::unexpected(std::move(count.error()));
  std::vector<Locator> out;
  // The count comes from the page, so the memory set aside in advance is capped at 1048576
  // entries. A longer list still works, as the vector grows.
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*count, 1u << 20)));
  for (std::uint64_t i = 0; i < *count; ++i) {
    // Keeps the index within the range of a signed 32-bit integer.
    const std::uint64_t index = std::min<std::uint64_t>(i, 2147483647u);
    // For "li" with two matches this gives "li >> nth=0" and "li >> nth=1". An empty selector has
    // nothing to chain to, so the index stands alone.
    std::string selector = locator.selector().empty() ? fmt::format("nth={}", index)
                                                      : fmt::format("{} >> nth={}", locator.selector(), index);
    out.emplace_back(std::move(selector), locator.frame(), true);
  }
  co_return out;
}

// Builds an array of the matches in the page, runs the caller's function on that array through a
// handle, and disposes of the handle before returning the value or the error.
rt::Task<Result<SerializedValue>> evaluate_all_task(Locator locator, std::string text, bool is_function,
                                                    SerializedArgument arg) {
  auto entered = co_await enter_frames(locator);
  if (!entered) co_return std::unexpected(std::move(entered.error()));
  // A frame host that matched nothing: no element, an empty array.
  Frame frame = entered->target ? entered->target->frame : locator.frame();
  // Stays in place when a frame host is missing: the caller's function still runs, on an empty
  // array in the locator's own frame. This expression does not use the engine, so nothing is
  // installed for it.
  std::string matches = "() => []";
  if (entered->target) {
    auto parts = parse_selector(entered->target->selector);
    if (!parts) co_return std::unexpected(with_locator_selector(std::move(parts.error()), locator.selector()));
    auto installed = co_await frame.page().backend().ensure_engine();
    if (!installed) co_return std::unexpected(std::move(installed.error()));
    matches = fmt::format("() => {}.selAll({})", kEngine, serialize_selector_parts(*parts));
  }
  auto array = co_await frame.evaluate_handle(std::move(matches), JSHandle::undefined_argument(), true);
  if (!array) co_return std::unexpected(std::move(array.error()));
  auto value = co_await array->evaluate(std::move(text), is_function, std::move(arg));
  (void)co_await array->dispose();
  co_return value;
}

// ---- waits ----------------------------------------------------------------------------

enum class Seen { Absent, Visible, Hidden, Unknown };

// One look at the first match: one by-value evaluation in the frame the
// locator leads to. Unknown when the page gave no answer of its own.
rt::Task<Result<Seen>> look_at_first_match(const Locator& locator) {
  auto entered = co_await enter_frames(locator);
  if (!entered) {
    // A lasting failure ends the wait, with one exception: an InvalidSelector whose reason is "no
    // element found" only says that a host could not be found this time, so it counts as Unknown
    // and the wait goes on.
    if (auto lasting = lasting_failure(entered.error(), locator.page().backend(), locator.selector());
        lasting && !(entered.error().is<CoreError::InvalidSelector>() &&
                     entered.error().get_if<CoreError::InvalidSelector>()->reason == "no element found"))
      co_return std::unexpected(std::move(*lasting));
    co_return Seen::Unknown;
  }
  // A missing host means the element is absent too, which satisfies waits for "detached" and
  // "hidden".
  if (!entered->target) co_return Seen::Absent;
  auto parts = parse_selector(entered->target->selector);
  // A selector that does not parse will not parse on the next look either, so the wait fails at
  // once.
  if (!parts) co_return std::unexpected(with_locator_selector(std::move(parts.error()), locator.selector()));
  const AnyPage& page = entered->target->frame.page().backend();
  auto installed = co_await page.ensure_engine();
  if (!installed) {
    if (auto lasting = lasting_failure(installed.error(), page, locator.selector()))
      co_return std::unexpected(std::move(*lasting));
    co_return Seen::Unknown;
  }
  // The visibility body contains its own `return`, so it is wrapped in an inner function;
  // otherwise it would end the whole script before the result is turned into one of the words.
  // Looking up the element and testing it in one script leaves no gap between the two.
  std::string script = fmt::format(
      "(function() {{ var el = {}.selOne({}); if (!el) return 'absent'; "
      "return (function() {{ {} }})() ? 'visible' : 'hidden'; }})()",
      kEngine, serialize_selector_parts(*parts), element_state_body(ElementState::Visible));
  auto value = co_await evaluate_with_frame_id(page, std::move(script), frame_argument(entered->target->frame));
  if (!value) {
    if (auto lasting = lasting_failure(value.error(), page, locator.selector()))
      co_return std::unexpected(std::move(*lasting));
    co_return Seen::Unknown;
  }
  if (*value == "absent") co_return Seen::Absent;
  if (*value == "visible") co_return Seen::Visible;
  if (*value == "hidden") co_return Seen::Hidden;
  // Any other reply tells nothing about the element, so the caller looks again.
  co_return Seen::Unknown;
}

// Looks at the first match again and again until the wanted state holds, the deadline passes or a
// failure is lasting. Each look follows the frame path anew, so an iframe that appears or is
// replaced during the wait is picked up.
rt::Task<Result<void>> wait_for_task(Locator locator, WaitForOptions options) {
  const std::string state = options.state.value_or("visible");
  // Chosen once before the loop. None of the four conditions accepts Unknown, so a look without an
  // answer can never end the wait with success, not even for "hidden" or "detached".
  bool (*holds)(Seen) = nullptr;
  if (state == "attached") {
    // Being in the document is enough here, whether visible or not.
    holds = [](Seen s) { return s == Seen::Visible || s == Seen::Hidden; };
  } else if (state == "detached") {
    holds = [](Seen s) { return s == Seen::Absent; };
  } else if (state == "visible") {
    holds = [](Seen s) { return s == Seen::Visible; };
  } else if (state == "hidden") {
    // An element that is gone counts as hidden, so this also holds when nothing matches from the
    // start.
    holds = [](Seen s) { return s == Seen::Absent || s == Seen::Hidden; };
  } else {
    co_return std::unexpected(CoreError::invalid_argument("state", fmt::format("unknown wait state: {}", state)));
  }
  const std::uint64_t timeout = options.timeout.value_or(kDefaultWaitTimeoutMs);
  const auto start = std::chrono::steady_clock::now();
  // A time-out beyond what the clock can hold waits as long as it can.
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::time_point::max() - start);
  // Comparing first avoids an overflow when adding to start. A time-out of 100 gives start plus
  // 100 ms, while the largest 64-bit value gives the clock's maximum.
  const auto deadline = timeout >= static_cast<std::uint64_t>(room.count())
                            ? std::chrono::steady_clock::time_point::max()
                            : start + std::chrono::milliseconds(timeout);
  // Reports the time-out the caller asked for, not the time that has really passed.
  const auto late = [&] {
    return CoreError::timeout(timeout, fmt::format("waiting for '{}' to be {}", locator.selector(), state));
  };
  for (;;) {
    auto look = look_at_first_match(locator);
    Result<Seen> seen = Seen::Unknown;
    // Zero means no deadline: the look is awaited for as long as it takes, and the clock checks
    // further down are skipped.
    if (timeout == 0) {
      seen = co_await std::move(look);
    } else {
      // A look still unanswered at the deadline (a page too busy to answer)
      // ends the wait at once.
      auto bounded = co_await rt::with_deadline(deadline, std::move(look));
      if (!bounded) co_return std::unexpected(late());
      seen = std::move(*bounded);
    }
    if (!seen) co_return std::unexpected(std::move(seen.error()));
    // Tested before the clock is read again, so a look that finds the state just in time still
    // counts.
    if (holds(*seen)) co_return Result<void>();
    auto pause = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kWaitPoll);
    if (timeout != 0) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) co_return std::unexpected(late());
      // Shortens the last pause to the time left: with 20 ms remaining it is 20 ms instead of 50.
      pause = std::min(pause, deadline - now);
    }
    // The cast drops fractions of a millisecond, so one is added to keep the sleep from being zero
    // or ending just short of the deadline. With 20.6 ms left it sleeps 21 ms, and an ordinary
    // round sleeps 51 ms.
    co_await rt::sleep(std::chrono::duration_cast<std::chrono::milliseconds>(pause) + std::chrono::milliseconds(1));
  }
}

}  // namespace

rt::Task<Result<FrameSelector>> Locator::resolve_frame() const { return resolve_frame_task(*this); }
rt::Task<Result<AnyElement>> Locator::resolve_element() const { return resolve_element_task(*this); }
rt::Task<Result<ElementHandle>> Locator::element_handle() const { return element_handle_task(*this); }

rt::Task<Result<void>> Locator::wait_for(WaitForOptions options) const { return wait_for_task(*this, options); }

rt::Task<Result<std::uint64_t>> Locator::count() const { return count_task(*this); }
rt::Task<Result<std::vector<std::string>>> Locator::all_text_contents() const { return all_text_contents_task(*this); }
rt::Task<Result<std::optional<std::string>>> Locator::get_attribute(std::string name) const {
  return get_attribute_task(*this, std::move(name));
}
// A single attempt, where null means that nothing matched or that the body returned null.
// eval_on_element takes the same body but tries again on null.
rt::Task<Result<std::optional<Json>>> Locator::eval_on_element_now(std::string body) const {
  return eval_now_task(*this, std::move(body));
}
rt::Task<Result<std::optional<Json>>> Locator::eval_on_element(std::string body) const {
  return eval_retried_task(*this, std::move(body));
}
// The predicate has to be a function expression and receives the element as `this`. The double
// negation turns its result into a real boolean, which answered_true requires; a truthy string
// would otherwise read as false.
rt::Task<Result<bool>> Locator::eval_predicate(std::string predicate) const {
  return answered_true(eval_retried_task(*this, fmt::format("return !!({}).call(el);", predicate)));
}
rt::Task<Result<std::optional<std::string>>> Locator::eval_property(std::string name) const {
  return eval_property_task(*this, std::move(name));
}
// One look without retry, so an element that is not there is reported as not visible straight
// away.
rt::Task<Result<bool>> Locator::is_visible() const {
  return answered_true(eval_now_task(*this, state_body_of(ElementState::Visible)));
}
rt::Task<Result<bool>> Locator::is_hidden() const { return is_hidden_task(*this); }
// This and the other state checks below retry while nothing matches, unlike the visibility checks.
// A false answer ends the attempts, and an element that never appears reads as false after the
// last one.
rt::Task<Result<bool>> Locator::is_enabled() const {
  return answered_true(eval_retried_task(*this, state_body_of(ElementState::Enabled)));
}
// Asks its own question instead of negating is_enabled, so for an element that does not exist both
// of them are false.
rt::Task<Result<bool>> Locator::is_disabled() const {
  return answered_true(eval_retried_task(*this, state_body_of(ElementState::Disabled)));
}
rt::Task<Result<bool>> Locator::is_checked() const {
  return answered_true(eval_retried_task(*this, state_body_of(ElementState::Checked)));
}
rt::Task<Result<bool>> Locator::is_editable() const {
  return answered_true(eval_retried_task(*this, state_body_of(ElementState::Editable)));
}
rt::Task<Result<Bytes>> Locator::screenshot(ImageFormat format) const { return screenshot_task(*this, format); }
rt::Task<Result<std::optional<BoundingBox>>> Locator::bounding_box() const { return bounding_box_task(*this); }
rt::Task<Result<bool>> Locator::is_attached() const { return is_attached_task(*this); }
rt::Task<Result<std::vector<Locator>>> Locator::all() const { return all_task(*this); }
rt::Task<Result<SerializedValue>> Locator::evaluate_all(std::string text, bool is_function,
                                                        SerializedArgument arg) const {
  return evaluate_all_task(*this, std::move(text), is_function, std::move(arg));
}

}  // namespace kestrune
