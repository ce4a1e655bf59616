#include "page/touchscreen.hpp"

#include <cmath>
#include <string>

#include <fmt/format.h>

namespace kestrune {

namespace {

// "NaN" and the infinities as page script writes them; finite numbers in their
// shortest form ("10", not "10.0").
std::string number_literal(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  return fmt::format("{}", value);
}

rt::Task<Result<void>> tap_task(Page page, std::string script) {
  auto ran = co_await page.backend().evaluate(std::move(script));
  if (!ran) co_return std::unexpected(std::move(ran.error()));
  co_return Result<void>{};
}

}  // namespace

std::string touch_tap_script(double x, double y) {
  // Both touch events are built before either is dispatched, so a page whose
  // constructors refuse gets the pointer form alone.
  return fmt::format(
      "(function(){{ var x = {}, y = {}; "
      "var target = document.elementFromPoint(x, y) || document.body; if (!target) return; "
      "var events = null; "
      "try {{ if (typeof Touch === 'function' && typeof TouchEvent === 'function') {{ "
      "var touch = new Touch({{ identifier: 1, target: target, clientX: x, clientY: y }}); "
      "events = [new TouchEvent('touchstart', {{ bubbles: true, cancelable: true, touches: [touch], "
      "targetTouches: [touch], changedTouches: [touch] }}), "
      "new TouchEvent('touchend', {{ bubbles: true, cancelable: true, touches: [], targetTouches: [], "
      "changedTouches: [touch] }})]; }} }} catch (e) {{ events = null; }} "
      "if (events) {{ target.dispatchEvent(events[0]); target.dispatchEvent(events[1]); return; }} "
      "var init = {{ bubbles: true, cancelable: true, pointerId: 1, pointerType: 'touch', isPrimary: true, "
      "clientX: x, clientY: y }}; "
      "target.dispatchEvent(new PointerEvent('pointerdown', init)); "
      "target.dispatchEvent(new PointerEvent('pointerup', init)); "
      "if (typeof target.click === 'function') target.click(); "
      "else target.dispatchEvent(new MouseEvent('click', {{ bubbles: true, cancelable: true, clientX: x, clientY: y }})); "
      "}})()",
      number_literal(x), number_literal(y));
}

rt::Task<Result<void>> Touchscreen::tap(double x, double y) const { return tap_task(page_, touch_tap_script(x, y)); }

}  // namespace kestrune
