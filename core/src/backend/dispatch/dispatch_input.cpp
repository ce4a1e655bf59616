// Pointer and keyboard input of the backend-neutral page, and file inputs.
// Each public member copies the backend record into its task, so the task
// never depends on the caller's AnyPage staying alive.
#include <chrono>
#include <cmath>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "backend/bidi/input.hpp"
#include "backend/bidi/page.hpp"
#include "backend/cdp/handles.hpp"
#include "backend/cdp/input.hpp"
#include "backend/cdp/mouse.hpp"
#include "backend/cdp/reply.hpp"
#include "backend/dispatch/dispatch.hpp"
#include "backend/dispatch/dispatch_arms.hpp"
#include "backend/dispatch/dispatch_webkit.hpp"
#include "backend/protocol_numbers.hpp"
#include "util/json.hpp"

namespace kestrune {

namespace {

// ---- Mouse ------------------------------------------------------------------------------

rt::Task<Result<void>> cdp_click_at(CdpPage page, double x, double y, std::string button, uint32_t click_count) {
  // Awaited inside this task, so that the page copy lives until the click is done. Note that
  // `click` takes the button before the coordinates.
  co_return co_await click(page, std::move(button), x, y, click_count);
}

// The modifier bits the page's keyboard holds down.
std::uint32_t held_bits(const CdpPage& page) { return page.held_modifiers->load(); }

// `params` with the held modifiers, when any are held (a mouse event without
// them goes out as before).
nlohmann::json with_held(const CdpPage& page, nlohmann::json params) {
  // This replaces a `modifiers` value already in `params`. Callers with bits of their own, such as
  // cdp_hover_move, therefore join them with the held ones themselves and do not come through
  // here.
  if (const std::uint32_t held = held_bits(page); held != 0) params["modifiers"] = held;
  return params;
}

// The points a drag passes between press and release: eased (slow start and
// end), the last one exactly the target.
std::vector<MousePoint> eased_drag_path(MousePoint from, MousePoint to, uint32_t steps) {
  // Zero steps count as one, which leaves only the target in the path.
  const uint32_t n = steps == 0 ? 1 : steps;
  std::vector<MousePoint> points;
  points.reserve(n);
  // From x 0 to x 100 in 4 steps, t is 0.25, 0.5 and 0.75, which eases to 0.15625, 0.5 and
  // 0.84375: the points are at about 15.6, 50 and 84.4, and the push after the loop adds 100. The
  // start itself is left out, because the press has already put the pointer there.
  for (uint32_t i = 1; i < n; ++i) {
    const double t = static_cast<double>(i) / n;
    const double e = t * t * (3 - 2 * t);
    points.push_back({from.x + (to.x - from.x) * e, from.y + (to.y - from.y) * e});
  }
  points.push_back(to);
  return points;
}

// Settles once the page has drawn one more frame.
constexpr std::string_view kOneFrameExpression = "new Promise((resolve) => requestAnimationFrame(() => resolve(0)))";

// The press and the release of a drag differ only in type and point; the button is the left one
// for both.
nlohmann::json drag_button_params(std::string_view type, MousePoint p) {
  return {
      {"type", type}, {"x", finite_or_null(p.x)}, {"y", finite_or_null(p.y)}, {"button", "left"}, {"clickCount", 1}};
}

// Presses at `from`, moves along the eased path, waits for one frame of the page and releases at
// `to`. A failed press, move or release ends the drag at once with its error, and the stored
// pointer position changes only after the release went through.
rt::Task<Result<void>> cdp_drag_and_drop(CdpPage page, MousePoint from, MousePoint to, uint32_t steps) {
  const std::string method(kDispatchMouseEvent);
  auto pressed = co_await send_discarding(page, method, with_held(page, drag_button_params("mousePressed", from)));
  if (!pressed) co_return pressed;
  const auto path = eased_drag_path(from, to, steps);
  for (const MousePoint& p : path) {
    // The moves name the left button too, since a drag is a move made while it is down.
    nlohmann::json params{
        {"type", "mouseMoved"}, {"x", finite_or_null(p.x)}, {"y", finite_or_null(p.y)}, {"button", "left"}};
    auto moved = co_await send_discarding(page, method, with_held(page, std::move(params)));
    if (!moved) co_return moved;
  }
  // Chromium acknowledges a move before the page has handled it; a drag the
  // move starts reaches the browser after that, and a release sent in between
  // goes to the page as a plain mouse-up, leaving the drag without its drop.
  // One animation frame of the page lets the drag start first. Its failure
  // (a page between documents) does not stop the release.
  nlohmann::json frame{{"expression", std::string(kOneFrameExpression)}, {"awaitPromise", true}};
  (void)co_await send_discarding(page, "Runtime.evaluate", std::move(frame));
  auto released = co_await send_discarding(page, method, with_held(page, drag_button_params("mouseReleased", to)));
  if (!released) co_return released;
  // Locked after the last wait, so the mutex is not held while the coroutine is suspended.
  std::lock_guard lk(page.mouse_position->mutex);
  page.mouse_position->point = to;
  co_return Result<void>{};
}

// Notes where the pointer is, which cdp_hover_move reads to leave out a needless move. The
// position sits behind a pointer with its own mutex, so it can be written through a const page.
void remember_pointer(const CdpPage& page, double x, double y) {
  std::lock_guard lk(page.mouse_position->mutex);
  page.mouse_position->point = MousePoint{x, y};
}

nlohmann::json moved_params(double x, double y) { return nlohmann::json{{"type", "mouseMoved"}, {"x", x}, {"y", y}}; }

// The position is remembered only once the browser has accepted the move; after an error the old
// one stands.
rt::Task<Result<void>> cdp_pointer_move(CdpPage page, double x, double y) {
  auto r = co_await send_discarding(page, std::string(kDispatchMouseEvent), with_held(page, moved_params(x, y)));
  if (!r) co_return r;
  remember_pointer(page, x, y);
  co_return Result<void>{};
}

// Each move is awaited before the next is sent, which keeps the points in order, and the first
// failure ends the walk. The held modifiers are read anew for each point, so a key that goes down
// midway shows in the remaining moves.
rt::Task<Result<void>> cdp_pointer_move_smooth(CdpPage page, MovePoint from, MovePoint to, uint32_t steps) {
  for (const MovePoint& p : smooth_move_points(from, to, steps)) {
    auto r = co_await send_discarding(page, std::string(kDispatchMouseEvent), with_held(page, moved_params(p.x, p.y)));
    if (!r) co_return r;
  }
  co_return Result<void>{};
}

std::string_view button_event_type(PointerButtonEvent event) {
  return event == PointerButtonEvent::Press ? "mousePressed" : "mouseReleased";
}

// Reads the held modifiers once and hands them to the command builder as an optional: zero bits
// become an empty one. The pointer position is stored only after the event succeeded.
rt::Task<Result<void>> cdp_pointer_button(CdpPage page, PointerButtonEvent event, std::string button, double x,
                                          double y, uint32_t click_count) {
  const std::uint32_t held = held_bits(page);
  auto command = mouse_button_command(button_event_type(event), x, y, button, click_count,
                                      held != 0 ? std::optional<std::uint32_t>(held) : std::nullopt);
  auto r = co_await send_discarding(page, std::move(command.method), std::move(command.params));
  if (!r) co_return r;
  remember_pointer(page, x, y);
  co_return Result<void>{};
}

// The point decides what gets scrolled, and the deltas say how far, in CSS pixels. The stored
// pointer position is left as it was.
rt::Task<Result<void>> cdp_mouse_wheel(CdpPage page, double x, double y, double delta_x, double delta_y) {
  nlohmann::json params{{"type", "mouseWheel"},
                        {"x", finite_or_null(x)},
                        {"y", finite_or_null(y)},
                        {"deltaX", delta_x},
                        {"deltaY", delta_y}};
  co_return co_await send_discarding(page, std::string(kDispatchMouseEvent), with_held(page, std::move(params)));
}

// The text arrives without key events, so the held modifiers play no part and are not added.
rt::Task<Result<void>> cdp_insert_text(CdpPage page, std::string text) {
  nlohmann::json params{{"text", std::move(text)}};
  co_return co_await send_discarding(page, "Input.insertText", std::move(params));
}

// Each event of a click sequence sent in turn, with the pauses slept here.
rt::Task<Result<void>> stepwise_click_sequence(AnyPage page, double x, double y, std::string button, uint32_t count,
                                               std::uint64_t pause_in_click, std::uint64_t pause_between) {
  // `n` is the click count sent with both events: a count of 2 sends press 1, release 1, press 2,
  // release 2, which a page sees as a double click. A count of 0 sends nothing and succeeds.
  for (uint32_t n = 1; n <= count; ++n) {
    // The pause comes before each click except the first, so none trails after the last. A pause
    // of zero skips the sleep altogether.
    if (n > 1 && pause_between != 0) co_await rt::sleep(std::chrono::milliseconds(pause_between));
    // Goes through the neutral member, so one loop serves any backend that gets here. `button` is
    // copied, because the release and the later rounds need it again.
    auto pressed = co_await page.pointer_button(PointerButtonEvent::Press, button, x, y, n);
    if (!pressed) co_return pressed;
    if (pause_in_click != 0) co_await rt::sleep(std::chrono::milliseconds(pause_in_click));
    auto released = co_await page.pointer_button(PointerButtonEvent::Release, button, x, y, n);
    if (!released) co_return released;
  }
  co_return Result<void>{};
}

// ---- Keyboard ---------------------------------------------------------------------------

rt::Task<Result<void>> cdp_press_modifiers(CdpPage page, std::vector<Modifier> modifiers) {
  // Nothing to press, so this succeeds without calling press_modifiers.
  if (modifiers.empty()) co_return Result<void>{};
  co_return co_await press_modifiers(page, std::move(modifiers));
}

rt::Task<Result<void>> cdp_release_modifiers(CdpPage page, std::vector<Modifier> modifiers) {
  if (modifiers.empty()) co_return Result<void>{};
  co_return co_await release_modifiers(page, std::move(modifiers));
}

// A modifier key pressed or released here stays in the page's held
// modifiers until its release. Every key, pointer and touch event carries
// them, as a real keyboard's do: a modifier's own key down has its bit set,
// its key up no longer.
rt::Task<Result<void>> cdp_key_down(CdpPage page, std::string key) {
  // Looked up first, because `key` is moved away when the event is sent. A key that is no modifier
  // adds no bit.
  const auto modifier = Modifier::from_name(key);
  // With Ctrl held (2), pressing Shift (8) sends the event with 10.
  const std::uint32_t bits = held_bits(page) | (modifier ? modifier->cdp_bit() : 0);
  auto r = co_await key_down(page, std::move(key), bits);
  // The page's set changes only after success, so a failed key down leaves no modifier stuck. An
  // atomic or keeps whatever another task changed during the wait.
  if (r && modifier) page.held_modifiers->fetch_or(modifier->cdp_bit());
  co_return r;
}

rt::Task<Result<void>> cdp_key_up(CdpPage page, std::string key) {
  const auto modifier = Modifier::from_name(key);
  // With Ctrl and Shift held (10), releasing Shift (8) sends the event with 2. The bit is made 32
  // bits wide and unsigned before it is inverted, so that all the other bits stay set in the mask.
  const std::uint32_t bits = held_bits(page) & ~(modifier ? static_cast<std::uint32_t>(modifier->cdp_bit()) : 0u);
  auto r = co_await key_up(page, std::move(key), bits);
  // After a failed key up the bit stays set: the key still counts as held.
  if (r && modifier) page.held_modifiers->fetch_and(~static_cast<std::uint32_t>(modifier->cdp_bit()));
  co_return r;
}

// The key goes out with the modifiers held at this moment; the page's held set is not changed
// here.
rt::Task<Result<void>> cdp_press_key(CdpPage page, std::string key_text) {
  const std::uint32_t bits = held_bits(page);
  co_return co_await press_key(page, std::move(key_text), bits);
}

// ---- Element actions --------------------------------------------------------------------

std::uint32_t cdp_modifier_bits(const std::vector<Modifier>& modifiers) {
  std::uint32_t bits = 0;
  // Joined with an or, not a sum, so a modifier listed twice still sets its bit once.
  for (Modifier m : modifiers) bits |= m.cdp_bit();
  return bits;
}

// These names also serve the BiDi arm of action_click, which passes them through bidi_button.
std::string_view cdp_button_name(MouseButton button) {
  switch (button) {
    case MouseButton::Right: return "right";
    case MouseButton::Middle: return "middle";
    // Left leaves the switch for the final return, which also answers for a value outside the
    // enum.
    case MouseButton::Left: break;
  }
  return "left";
}

// Copies the neutral click into the settings of the CDP click and leaves the events to the free
// function click_at. The member AnyPage::click_at is a different path, through `click`.
rt::Task<Result<void>> cdp_action_click(CdpPage page, double x, double y, ActionClick click) {
  CdpClickSettings settings;
  settings.button = cdp_button_name(click.button);
  settings.click_count = click.click_count;
  // The click's own modifiers are pressed for it; those the keyboard holds stay held.
  settings.modifiers = cdp_modifier_bits(click.modifiers) | held_bits(page);
  settings.steps = click.steps;
  settings.delay_ms = click.delay_ms;
  co_return co_await kestrune::click_at(page, x, y, settings);
}

// Moves the pointer for a hover, but succeeds without sending anything when pointer_at_target
// finds the stored position on the target already. In that case the given modifiers do not reach
// the page either.
rt::Task<Result<void>> cdp_hover_move(CdpPage page, double x, double y, std::vector<Modifier> modifiers) {
  bool at_target = false;
  {
    // The lock lives only in this block, so it is gone before the wait below.
    std::lock_guard lk(page.mouse_position->mutex);
    at_target = pointer_at_target(page.mouse_position->point, x, y, 1);
  }
  if (at_target) co_return Result<void>{};
  // Unlike with_held, this writes `modifiers` even when the bits are zero.
  nlohmann::json params{{"type", "mouseMoved"},
                        {"x", finite_or_null(x)},
                        {"y", finite_or_null(y)},
                        {"modifiers", cdp_modifier_bits(modifiers) | held_bits(page)}};
  auto moved = co_await send_discarding(page, std::string(kDispatchMouseEvent), std::move(params));
  if (!moved) co_return moved;
  remember_pointer(page, x, y);
  co_return Result<void>{};
}

// A tap is a touch start with one point and a touch end with none, sent after two emulation
// settings are in place. If either setting fails, no touch is sent. Both settings stay on when the
// tap is over.
rt::Task<Result<void>> cdp_tap(CdpPage page, double x, double y, std::vector<Modifier> modifiers) {
  // Read once, so that the start and the end carry the same bits even if a key changes during the
  // waits.
  const std::uint32_t bits = cdp_modifier_bits(modifiers) | held_bits(page);
  nlohmann::json touch{{"enabled", true}, {"maxTouchPoints", 1}};
  auto enabled = co_await send_discarding(page, std::string("Emulation.setTouchEmulationEnabled"), std::move(touch));
  if (!enabled) co_return enabled;
  // Chromium answers a touch only once the page's compositor has handled it,
  // and the compositor of a page in the background (any page of a context but
  // the one opened last) stands still: the touch would never be answered.
  // Focus emulation keeps the page rendering as if it were in front.
  nlohmann::json focus{{"enabled", true}};
  auto focused = co_await send_discarding(page, std::string("Emulation.setFocusEmulationEnabled"), std::move(focus));
  if (!focused) co_return focused;
  nlohmann::json start{
      {"type", "touchStart"},
      {"modifiers", bits},
      {"touchPoints", nlohmann::json::array({nlohmann::json{{"x", finite_or_null(x)}, {"y", finite_or_null(y)}}})}};
  const std::string method = "Input.dispatchTouchEvent";
  auto started = co_await send_discarding(page, method, std::move(start));
  if (!started) co_return started;
  // The list is empty because a touch end may not contain any points: the only finger has been
  // lifted.
  nlohmann::json end{{"type", "touchEnd"}, {"modifiers", bits}, {"touchPoints", nlohmann::json::array()}};
  co_return co_await send_discarding(page, method, std::move(end));
}

}  // namespace

rt::Task<Result<void>> AnyPage::click_at(double x, double y, std::string button, uint32_t click_count) const {
  if (const CdpPage* p = cdp()) return cdp_click_at(*p, x, y, std::move(button), click_count);
  if (const WebKitPage* p = webkit()) return webkit_click_at(*p, x, y, std::move(button), click_count);
  if (const BidiPage* p = bidi()) return bidi_click_at(*p, x, y, std::move(button), click_count);
  return refused<void>(unsupported_on("click_at", kind()));
}

// CDP and WebKit get the whole ActionClick. BiDi is handed single fields, and the click's
// modifiers are not among them.
rt::Task<Result<void>> AnyPage::action_click(double x, double y, ActionClick click) const {
  if (const CdpPage* p = cdp()) return cdp_action_click(*p, x, y, std::move(click));
  if (const WebKitPage* p = webkit()) return webkit_action_click(*p, x, y, std::move(click));
  if (const BidiPage* p = bidi())
    return bidi_action_click(*p, x, y, bidi_button(cdp_button_name(click.button)), click.click_count, click.delay_ms,
                             click.steps);
  return refused<void>(unsupported_on("action_click", kind()));
}

// The modifiers reach CDP and WebKit; the BiDi arm makes the same plain move as pointer_move.
rt::Task<Result<void>> AnyPage::hover_move(double x, double y, std::vector<Modifier> modifiers) const {
  if (const CdpPage* p = cdp()) return cdp_hover_move(*p, x, y, std::move(modifiers));
  if (const WebKitPage* p = webkit()) return webkit_pointer_move(*p, x, y, std::move(modifiers));
  if (const BidiPage* p = bidi()) return bidi_pointer_move(*p, x, y);
  return refused<void>(unsupported_on("hover_move", kind()));
}

// As with hover_move, the BiDi arm is not given the modifiers.
rt::Task<Result<void>> AnyPage::tap(double x, double y, std::vector<Modifier> modifiers) const {
  if (const CdpPage* p = cdp()) return cdp_tap(*p, x, y, std::move(modifiers));
  if (const WebKitPage* p = webkit()) return webkit_tap(*p, x, y, std::move(modifiers));
  if (const BidiPage* p = bidi()) return bidi_tap(*p, x, y);
  return refused<void>(unsupported_on("tap", kind()));
}

rt::Task<Result<void>> AnyPage::drag_and_drop(double source_x, double source_y, double target_x, double target_y,
                                              uint32_t steps) const {
  if (const WebKitPage* p = webkit())
    return webkit_drag_and_drop(*p, source_x, source_y, target_x, target_y, steps);
  if (const CdpPage* p = cdp())
    return cdp_drag_and_drop(*p, MousePoint{source_x, source_y}, MousePoint{target_x, target_y}, steps);
  if (const BidiPage* p = bidi())
    return bidi_drag_and_drop(*p, MovePoint{source_x, source_y}, MovePoint{target_x, target_y}, steps);
  return refused<void>(unsupported_on("drag_and_drop", kind()));
}

// On CDP this sends the move even when the pointer is already at the point, unlike hover_move. On
// WebKit the two share one function, here with no modifiers.
rt::Task<Result<void>> AnyPage::pointer_move(double x, double y) const {
  if (const CdpPage* p = cdp()) return cdp_pointer_move(*p, x, y);
  if (const WebKitPage* p = webkit()) return webkit_pointer_move(*p, x, y, {});
  if (const BidiPage* p = bidi()) return bidi_pointer_move(*p, x, y);
  return refused<void>(unsupported_on("pointer_move", kind()));
}

// The start comes from the caller, not from the position stored in the page.
rt::Task<Result<void>> AnyPage::pointer_move_smooth(MovePoint from, MovePoint to, uint32_t steps) const {
  if (const CdpPage* p = cdp()) return cdp_pointer_move_smooth(*p, from, to, steps);
  if (const BidiPage* p = bidi()) return bidi_pointer_move_smooth(*p, from, to, steps);
  if (const WebKitPage* p = webkit()) return webkit_pointer_move_smooth(*p, from, to, steps);
  return refused<void>(unsupported_on("pointer_move_smooth", kind()));
}

// Tries to send a pointer button event at once, without a task. The outcome then reaches the
// CallDone that make_done builds; an answer of false leaves the event to the task made by
// AnyPage::pointer_button, which is what happens for WebKit pages.
bool start_pointer_button(const AnyPage& page, PointerButtonEvent event, const std::string& button, double x, double y,
                          uint32_t click_count, const std::function<CallDone()>& make_done) {
  if (const BidiPage* b = page.bidi()) return bidi_start_pointer_button(*b, event == PointerButtonEvent::Press, button, x, y, make_done);
  const CdpPage* p = page.cdp();
  // The text written here has no `modifiers`: with modifiers held the task sends it.
  if (!p || held_bits(*p) != 0) return false;
  const auto params = mouse_button_params_text(button_event_type(event), x, y, button, click_count);
  // The outer lambda captures by reference and so must run during this call. The callback it
  // returns runs when the reply comes, after this function has ended, so it holds its own copies
  // of the position pointer and the coordinates.
  return p->try_send_now(kDispatchMouseEvent, params, [&] {
    return CdpTransport::ReplyCallback([position = p->mouse_position, x, y,
                                        done = make_done()](Result<nlohmann::json> reply) mutable {
      // On an error the stored position stays as it was, just as in cdp_pointer_button.
      if (!reply) {
        done(std::unexpected(std::move(reply.error())));
        return;
      }
      {
        // The block ends the lock before `done` runs, so whatever `done` goes on to do may take
        // the same mutex.
        std::lock_guard lk(position->mutex);
        position->point = MousePoint{x, y};
      }
      done(Result<void>{});
    });
  });
}

// The BiDi arm is told press or release as a flag and gets no click_count.
rt::Task<Result<void>> AnyPage::pointer_button(PointerButtonEvent event, std::string button, double x, double y,
                                               uint32_t click_count) const {
  if (const CdpPage* p = cdp()) return cdp_pointer_button(*p, event, std::move(button), x, y, click_count);
  if (const WebKitPage* p = webkit()) return webkit_pointer_button(*p, event, std::move(button), x, y, click_count);
  if (const BidiPage* p = bidi())
    return bidi_pointer_button(*p, event == PointerButtonEvent::Press, std::move(button), x, y);
  return refused<void>(unsupported_on("pointer_button", kind()));
}

// BiDi takes the whole sequence, pauses included, in one call. The other kinds go event by event
// through pointer_button, which also refuses a kind it does not know; that is why no
// unsupported_on line stands here.
rt::Task<Result<void>> AnyPage::click_sequence(double x, double y, std::string button, uint32_t count,
                                               std::uint64_t pause_in_click, std::uint64_t pause_between) const {
  if (const BidiPage* p = bidi())
    return bidi_click_sequence(*p, x, y, std::move(button), count, pause_in_click, pause_between);
  return stepwise_click_sequence(*this, x, y, std::move(button), count, pause_in_click, pause_between);
}

rt::Task<Result<void>> AnyPage::mouse_wheel(double x, double y, double delta_x, double delta_y) const {
  if (const CdpPage* p = cdp()) return cdp_mouse_wheel(*p, x, y, delta_x, delta_y);
  if (const WebKitPage* p = webkit()) return webkit_mouse_wheel(*p, x, y, delta_x, delta_y);
  if (const BidiPage* p = bidi()) return bidi_mouse_wheel(*p, x, y, delta_x, delta_y);
  return refused<void>(unsupported_on("mouse_wheel", kind()));
}

rt::Task<Result<void>> AnyPage::insert_text(std::string text) const {
  if (const CdpPage* p = cdp()) return cdp_insert_text(*p, std::move(text));
  if (const WebKitPage* p = webkit()) return webkit_insert_text(*p, std::move(text));
  if (const BidiPage* p = bidi()) return bidi_insert_text(*p, std::move(text));
  return refused<void>(unsupported_on("insert_text", kind()));
}

// WebKit and BiDi each have one function for both directions: true presses, and release_modifiers
// passes false.
rt::Task<Result<void>> AnyPage::press_modifiers(std::vector<Modifier> modifiers) const {
  if (const CdpPage* p = cdp()) return cdp_press_modifiers(*p, std::move(modifiers));
  if (const WebKitPage* p = webkit()) return webkit_press_modifiers(*p, std::move(modifiers), true);
  if (const BidiPage* p = bidi()) return bidi_hold_modifiers(*p, std::move(modifiers), true);
  return refused<void>(unsupported_on("press_modifiers", kind()));
}

rt::Task<Result<void>> AnyPage::release_modifiers(std::vector<Modifier> modifiers) const {
  if (const CdpPage* p = cdp()) return cdp_release_modifiers(*p, std::move(modifiers));
  if (const WebKitPage* p = webkit()) return webkit_press_modifiers(*p, std::move(modifiers), false);
  if (const BidiPage* p = bidi()) return bidi_hold_modifiers(*p, std::move(modifiers), false);
  return refused<void>(unsupported_on("release_modifiers", kind()));
}

// On CDP a modifier pressed here stays in the page's held set and colours later events until
// key_up is called for it.
rt::Task<Result<void>> AnyPage::key_down(std::string key) const {
  if (const CdpPage* p = cdp()) return cdp_key_down(*p, std::move(key));
  if (const WebKitPage* p = webkit()) return webkit_send_key(*p, "keyDown", std::move(key));
  if (const BidiPage* p = bidi()) return bidi_key(*p, true, std::move(key));
  return refused<void>(unsupported_on("key_down", kind()));
}

rt::Task<Result<void>> AnyPage::key_up(std::string key) const {
  if (const CdpPage* p = cdp()) return cdp_key_up(*p, std::move(key));
  if (const WebKitPage* p = webkit()) return webkit_send_key(*p, "keyUp", std::move(key));
  if (const BidiPage* p = bidi()) return bidi_key(*p, false, std::move(key));
  return refused<void>(unsupported_on("key_up", kind()));
}

// On CDP a modifier held by an earlier key_down applies to this key as well, since cdp_press_key
// reads the page's held set.
rt::Task<Result<void>> AnyPage::press_key(std::string key_text) const {
  if (const CdpPage* p = cdp()) return cdp_press_key(*p, std::move(key_text));
  if (const WebKitPage* p = webkit()) return webkit_press_key(*p, std::move(key_text));
  if (const BidiPage* p = bidi()) return bidi_press_key(*p, std::move(key_text));
  return refused<void>(unsupported_on("press_key", kind()));
}


}  // namespace kestrune
