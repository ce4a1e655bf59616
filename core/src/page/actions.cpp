// Click preparation and the element-state waits of the pointer and key actions.
#include "page/actions.hpp"

#include <array>
#include <chrono>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "page/frame_geometry.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "values/script_text.hpp"

namespace kestrune {

namespace {

using Json = nlohmann::json;
using std::chrono::milliseconds;

// Waits before attempts 1, 2, ... of a click preparation (the last entry
// repeats); attempt 0 starts at once.
constexpr std::array<milliseconds, 5> kPrepBackoff{milliseconds(0), milliseconds(20), milliseconds(100),
                                                   milliseconds(100), milliseconds(500)};
// Counts attempts 0 to 6. Not-ready answers and intercepted clicks raise the same counter in
// click_prep, so after three not-ready answers at most four clicks can be tried.
constexpr unsigned kPrepAttempts = 7;
// Attempt n scrolls with entry n % 4: attempt 0 passes null, 1 aligns to the end, 2 to the centre,
// 3 to the start, and 4 begins again with null. Varying the alignment gives an element that is
// covered at one scroll position a chance to be reachable at another.
constexpr std::array<std::string_view, 4> kScrollAlignments{
    "null", "{block:'end',inline:'end'}", "{block:'center',inline:'center'}", "{block:'start',inline:'start'}"};

// Upper bound of await_states and wait_for_actionable; state_wait_deadline can only shorten it.
constexpr std::uint64_t kStateWaitMs = 5000;
constexpr milliseconds kStatePoll{50};
constexpr std::string_view kNotActionable = "element not actionable";

// The result is spliced into script source, so a value that is not finite becomes the literal NaN,
// which JavaScript can still parse.
std::string number_text(double v) { return std::isfinite(v) ? text::plain_decimal(v) : std::string("NaN"); }

// What one preparation attempt found.
struct PrepOutcome {
  // Tells which other field counts: `point` is set only for Point and `not_ready` only for
  // NotReady. Select and FileInput carry nothing more, as click_prep refuses both.
  enum class Kind { Point, Select, FileInput, NotReady } kind = Kind::NotReady;
  FramePoint point;
  std::string not_ready;  // "error:not…"
};

// Turns the helper's JSON text into an outcome. The guard is read before `actionable`, so a select
// or file input is refused whatever its state. An empty or unparsable reply is a backend error,
// while an actionable reply without a usable point is an Evaluation error, a kind that
// loop_retries never retries.
Result<PrepOutcome> read_prep_reply(const std::optional<Json>& reply) {
  if (!reply || !reply->is_string() || reply->get_ref<const std::string&>().empty())
    return std::unexpected(CoreError::backend("click_prep: empty response from page-side helper"));
  Json parsed;
  try {
    parsed = Json::parse(reply->get_ref<const std::string&>());
  } catch (const std::exception& e) {
    // The reader's own message names where the text went wrong.
    return std::unexpected(CoreError::backend(fmt::format("click_prep: parse: {}", e.what())));
  }
  PrepOutcome out;
  const Json& guard = json::member(parsed, "guard");
  if (guard == "file") {
    out.kind = PrepOutcome::Kind::FileInput;
    return out;
  }
  if (guard == "select") {
    out.kind = PrepOutcome::Kind::Select;
    return out;
  }
  const Json& actionable = json::member(parsed, "actionable");
  if (actionable.is_boolean() && actionable.get<bool>()) {
    const Json& point = json::member(parsed, "point");
    if (!point.is_object()) return std::unexpected(CoreError::evaluation("click_prep: missing point"));
    auto x = json::as_f64(json::member(point, "x"));
    if (!x) return std::unexpected(CoreError::evaluation("click_prep: bad x"));
    auto y = json::as_f64(json::member(point, "y"));
    if (!y) return std::unexpected(CoreError::evaluation("click_prep: bad y"));
    out.kind = PrepOutcome::Kind::Point;
    // Anything but a boolean true, a missing member included, counts as not cut.
    const Json& cut = json::member(point, "cut");
    out.point = FramePoint{Point{*x, *y}, cut.is_boolean() && cut.get<bool>()};
    return out;
  }
  // A reason of "stable" would give "error:notstable". A reply without a text reason becomes
  // "error:notconnected", which click_prep treats as final instead of trying again.
  const Json& reason = json::member(parsed, "reason");
  out.not_ready = fmt::format("error:not{}", reason.is_string() ? reason.get<std::string>() : std::string("connected"));
  return out;
}

// Indexed by the attempt itself and clamped to the last entry: attempts 1 to 6 wait 20, 100, 100,
// 500, 500 and 500 ms.
milliseconds prep_backoff(unsigned attempt) {
  return kPrepBackoff[std::min<std::size_t>(attempt, kPrepBackoff.size() - 1)];
}

ActionClick action_click_of(const ClickActionOptions& options) {
  ActionClick click;
  click.button = options.button.value_or(MouseButton::Left);
  click.click_count = options.click_count.value_or(1);
  click.delay_ms = options.delay.value_or(0);
  // At least one step, even when the caller asks for 0.
  click.steps = std::max<std::uint32_t>(options.steps.value_or(1), 1);
  click.modifiers = options.modifiers;
  return click;
}

}  // namespace

// Gives a JavaScript expression, not JSON: the literal null stands for "no position", which the
// scripts test before falling back to the element's centre.
std::string position_text(const std::optional<Point>& position) {
  if (!position) return "null";
  return fmt::format("{{x:{},y:{}}}", number_text(position->x), number_text(position->y));
}

// Appends to `out` and leaves what is already there.
void click_guard_message(bool file_input, std::string& out) {
  out += file_input ? "Cannot click file input directly. Use evaluate() to set files programmatically."
                    : "Cannot click <select> directly. Use select_option or get_dropdown_options instead.";
}

// A position is an offset from the box's top left corner; without one the centre is taken. A box
// at 10,20 of size 100 by 40 gives 60,40, and position 5,5 gives 15,25. Members that are missing
// or not numbers count as 0.
Point box_point(const Json& box, const std::optional<Point>& position) {
  auto member = [&](std::string_view name) { return json::as_f64(json::member(box, name)).value_or(0.0); };
  const double x = member("x");
  const double y = member("y");
  if (position) return Point{x + position->x, y + position->y};
  return Point{x + member("width") / 2, y + member("height") / 2};
}

// Scrolls and measures in a single page call, so the rectangle is read after the scroll and no
// other round trip falls between them. The script returns `__cut`, which the text from
// to_top_level_script has to define. No actionability is checked here, which is why click_prep
// uses it for forced clicks.
rt::Task<Result<Point>> click_point(AnyElement element, AnyPage page, std::optional<Point> position) {
  std::string script = fmt::format(
      "function() {{ if (typeof this.scrollIntoViewIfNeeded === 'function') {{ this.scrollIntoViewIfNeeded(); }} else "
      "{{ this.scrollIntoView({{ block: 'center', inline: 'center' }}); }} var r = {}; var "
      "pos = {}; var x = pos ? (r.x + pos.x) : (r.x + r.width / 2); var y = pos ? (r.y + pos.y) : (r.y + r.height / "
      "2); {} return {{ x: x, y: y, cut: __cut }}; }}",
      element_rect_script("this"), position_text(position), to_top_level_script("x", "y"));
  auto reply = co_await element.call_js_fn_value(std::move(script));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto point = *reply ? frame_point_of(**reply) : std::nullopt;
  if (!point) co_return std::unexpected(CoreError::backend("could not compute click point"));
  co_return co_await to_page_point(std::move(page), std::move(element), *point);
}

// Ends the hit check and returns the description of what took the click instead, or none. A reply
// that is not text, is empty or has no description also gives none, so only a positive report
// counts as an interception.
rt::Task<Result<std::optional<std::string>>> finalize_hit_interceptor(AnyElement element) {
  auto reply = co_await element.call_js_fn_value(
      "function() { return window.__zq.json(window.__zq.finalizeHitInterceptor()); }");
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (!*reply || !(*reply)->is_string()) co_return std::optional<std::string>();
  const auto& text = (*reply)->get_ref<const std::string&>();
  // The helper's answer passes through `__zq.json`, so a plain string arrives with its quotes.
  if (text.empty() || text == "\"done\"") co_return std::optional<std::string>();
  // Parsing with exceptions off gives a discarded value for malformed text instead of throwing out
  // of the coroutine.
  Json parsed = Json::parse(text, nullptr, false);
  const Json& description = json::member(parsed, "hitTargetDescription");
  if (!description.is_string()) co_return std::optional<std::string>();
  co_return std::optional<std::string>(description.get<std::string>());
}

// Each round finds a point, arms the hit check, clicks, then asks whether the click landed. A
// forced or trial run arms no check and so never repeats a click. `on_dispatched` runs after each
// click that was sent and before its check, so it can run again when an intercepted click is
// retried.
rt::Task<Result<void>> click_prep(AnyElement element, AnyPage page, ClickActionOptions options,
                                  std::function<void()> on_dispatched) {
  const bool force = options.force.value_or(false);
  const bool trial = options.trial.value_or(false);
  const ActionClick click = action_click_of(options);
  unsigned attempt = 0;
  for (;;) {
    if (attempt > 0) {
      if (auto pause = prep_backoff(attempt); pause.count() > 0) co_await rt::sleep(pause);
    }
    Point point;
    if (force) {
      auto computed = co_await click_point(element, page, options.position);
      if (!computed) co_return std::unexpected(std::move(computed.error()));
      point = *computed;
    } else {
      (void)co_await page.ensure_engine();
      std::string script = fmt::format(
          "async function() {{ return window.__zq.json(await window.__zq.clickPrep(this, {}, "
          "['visible','enabled','stable'], {})); }}",
          position_text(options.position), kScrollAlignments[attempt % kScrollAlignments.size()]);
      auto reply = co_await element.call_js_fn_value(std::move(script));
      if (!reply) co_return std::unexpected(std::move(reply.error()));
      auto outcome = read_prep_reply(*reply);
      if (!outcome) co_return std::unexpected(std::move(outcome.error()));
      switch (outcome->kind) {
        case PrepOutcome::Kind::Select:
        case PrepOutcome::Kind::FileInput: {
          std::string message;
          click_guard_message(outcome->kind == PrepOutcome::Kind::FileInput, message);
          co_return std::unexpected(CoreError::backend(std::move(message)));
        }
        case PrepOutcome::Kind::NotReady:
          // A detached element ends the preparation at once without using up an attempt, since
          // waiting cannot bring it back. Other reasons raise the counter, and the seventh failure
          // returns the last reason.
          if (outcome->not_ready.find("notconnected") != std::string::npos || ++attempt >= kPrepAttempts)
            co_return std::unexpected(CoreError::backend(std::move(outcome->not_ready)));
          // Goes on with the outer loop, so the next round pauses and measures afresh.
          continue;
        case PrepOutcome::Kind::Point: {
          auto placed = co_await to_page_point(page, element, outcome->point);
          if (!placed) co_return std::unexpected(std::move(placed.error()));
          point = *placed;
          break;
        }
      }
    }

    // Set only when the page answers "ok". If arming fails the click still goes ahead, just
    // without a check afterwards.
    bool intercepting = false;
    if (!force && !trial) {
      auto installed = co_await element.call_js_fn_value(
          fmt::format("function() {{ return window.__zq.installHitInterceptor(this, {{x: {}, y: {}}}, 'mouse'); }}",
                      number_text(point.x), number_text(point.y)));
      intercepting = installed && *installed && **installed == "ok";
    }

    auto pressed = co_await page.press_modifiers(options.modifiers);
    if (!pressed) {
      // An armed interceptor is finalized on the failure paths too, so that it does not outlive
      // this click; its answer no longer matters.
      if (intercepting) (void)co_await finalize_hit_interceptor(element);
      co_return pressed;
    }
    // Starts as success, which is what a trial run keeps. The result is looked at only after the
    // modifiers are released, so a failed click does not leave them held down.
    Result<void> clicked;
    if (!trial) clicked = co_await page.action_click(point.x, point.y, click);
    (void)co_await page.release_modifiers(options.modifiers);
    if (!clicked) {
      if (intercepting) (void)co_await finalize_hit_interceptor(element);
      co_return clicked;
    }
    if (!trial && on_dispatched) on_dispatched();
    if (!intercepting) co_return Result<void>();
    // Unanswered by the bound, the check counts as passed: the page is between documents.
    auto check = finalize_hit_interceptor(element);
    auto checked = co_await rt::with_timeout(std::chrono::milliseconds(kHitCheckAfterClickMs), std::move(check));
    if (!checked) co_return Result<void>();
    auto& intercepted = *checked;
    // A check that itself failed counts as passed as well: the click was already sent, and
    // repeating it could act twice.
    if (!intercepted || !*intercepted) co_return Result<void>();
    if (++attempt >= kPrepAttempts)
      co_return std::unexpected(CoreError::backend(
          fmt::format("{} intercepts pointer events after {} attempts", **intercepted, kPrepAttempts)));
  }
}

// The earlier of the two limits wins: a cut 2 s away gives 2 s, one 30 s away still gives 5 s.
std::chrono::steady_clock::time_point state_wait_deadline(std::optional<std::chrono::steady_clock::time_point> cut) {
  const auto own = std::chrono::steady_clock::now() + milliseconds(kStateWaitMs);
  return cut ? std::min(own, *cut) : own;
}

// Asks the page to await all the states, then repeats the call every 50 ms until it reports
// success. Failed calls and unmet states are treated alike, and only a closed page or the deadline
// ends the wait early.
rt::Task<Result<void>> await_states(AnyElement element, AnyPage page, std::vector<std::string> states,
                                    std::optional<std::chrono::steady_clock::time_point> cut) {
  const auto deadline = state_wait_deadline(cut);
  (void)co_await page.ensure_engine();
  std::string list;
  for (const auto& state : states) {
    if (!list.empty()) list += ",";
    // Names are quoted but not escaped, so a state must contain no quote or backslash.
    list += fmt::format("'{}'", state);
  }
  const std::string script = fmt::format(
      "async function() {{ return window.__zq.json((await window.__zq.awaitStates(this, [{}])) ?? 'ok'); }}", list);
  for (;;) {
    // Tested before each call, so a cut that has already passed fails without asking the page. A
    // call in flight is not interrupted here.
    if (std::chrono::steady_clock::now() >= deadline)
      co_return std::unexpected(CoreError::timeout(kStateWaitMs, std::string(kNotActionable)));
    auto reply = co_await element.call_js_fn_value(script);
    // The script turns a null answer from awaitStates into 'ok', and the JSON encoding adds the
    // inner quotes compared here.
    if (reply && *reply && **reply == "\"ok\"") co_return Result<void>();
    if (page.is_closed()) co_return std::unexpected(CoreError::target_closed());
    co_await rt::sleep(kStatePoll);
  }
}

// Unlike await_states, the page-side test answers at once, so the waiting happens entirely in this
// loop.
rt::Task<Result<void>> wait_for_actionable(AnyElement element, AnyPage page,
                                           std::optional<std::chrono::steady_clock::time_point> cut) {
  const auto deadline = state_wait_deadline(cut);
  (void)co_await page.ensure_engine();
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline)
      co_return std::unexpected(CoreError::timeout(kStateWaitMs, std::string(kNotActionable)));
    auto reply =
        co_await element.call_js_fn_value("function() { return window.__zq.json(window.__zq.isActionable(this)); }");
    if (reply && *reply && (*reply)->is_string()) {
      // A malformed reply does not throw; it simply leads to another poll.
      Json parsed = Json::parse((*reply)->get_ref<const std::string&>(), nullptr, false);
      if (json::member(parsed, "actionable") == true) co_return Result<void>();
    }
    if (page.is_closed()) co_return std::unexpected(CoreError::target_closed());
    co_await rt::sleep(kStatePoll);
  }
}

}  // namespace kestrune
