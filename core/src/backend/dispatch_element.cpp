// Element operations of the backend-neutral layer: a function's value, scroll
// into view, and typing. Each arm copies the element into its task.
#include <cmath>

#include "backend/dispatch.hpp"
#include "util/json.hpp"

namespace kestrune {

namespace {

// The element's centre in top-level page coordinates (frame offsets added),
// after scrolling it into view when needed.
constexpr std::string_view kCentreFunction = R"(function() {
          this.scrollIntoViewIfNeeded();
          var r = this.getBoundingClientRect();
          var x = r.x + r.width / 2;
          var y = r.y + r.height / 2;
          var win = this.ownerDocument.defaultView;
          while (win && win !== win.parent && win.frameElement) {
            var fr = win.frameElement.getBoundingClientRect();
            x += fr.x;
            y += fr.y;
            win = win.parent;
          }
          return { x: x, y: y };
        })";
// Used by cdp_type_text when it has no usable point to aim the mouse at.
constexpr std::string_view kClickFallback = "function() { this.click(); }";

// JSON has no NaN or infinity, so a non-finite coordinate is turned into null explicitly.
nlohmann::json number(double v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr); }

// Resolves the element to an object id first, since the command addresses it by `objectId`. A
// failure of either step becomes the task's error, and the command's reply is otherwise dropped.
rt::Task<Result<void>> cdp_scroll_into_view(CdpElement element) {
  auto object_id = co_await element.object_id();
  if (!object_id) co_return std::unexpected(std::move(object_id.error()));
  nlohmann::json params{{"objectId", **object_id}};
  auto sent = co_await element.transport().send_command("DOM.scrollIntoViewIfNeeded", std::move(params),
                                                        *element.session_id());
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return Result<void>();
}

// Types in two stages: a click at the element's centre to give it focus, then one insertion of the
// whole text. The first step that fails ends the task with its error, so no text is sent after a
// failed click.
rt::Task<Result<void>> cdp_type_text(CdpElement element, std::string text) {
  const auto& transport = element.transport();
  const auto& session = *element.session_id();
  // The script adds the offset of each enclosing frame it can reach, because mouse events take
  // top-level coordinates. A 40 by 10 box at (10, 20) has its centre at (30, 25); inside a frame
  // at (100, 50) that becomes (130, 75).
  auto centre = co_await element.call_function_value(std::string(kCentreFunction));
  if (!centre) co_return std::unexpected(std::move(centre.error()));
  double x = 0;
  double y = 0;
  if (*centre) {
    x = json::as_f64(json::member(**centre, "x")).value_or(0.0);
    y = json::as_f64(json::member(**centre, "y")).value_or(0.0);
  }
  // Both values are zero when the script gave no value or no numeric coordinates, and also when
  // the centre really is at the origin. A single zero, such as (0, 40), still takes the mouse
  // path.
  if (x == 0 && y == 0) {
    auto clicked = co_await element.call_function(std::string(kClickFallback));
    if (!clicked) co_return std::unexpected(std::move(clicked.error()));
  } else {
    for (const char* type : {"mousePressed", "mouseReleased"}) {
      nlohmann::json event{{"type", type}, {"x", number(x)}, {"y", number(y)}, {"button", "left"}, {"clickCount", 1}};
      auto sent = co_await transport.send_command("Input.dispatchMouseEvent", std::move(event), session);
      if (!sent) co_return std::unexpected(std::move(sent.error()));
    }
  }
  nlohmann::json insert{{"text", std::move(text)}};
  // The command names no element and inserts at whatever has focus in the session, which is why
  // the click has to come first.
  auto inserted = co_await transport.send_command("Input.insertText", std::move(insert), session);
  if (!inserted) co_return std::unexpected(std::move(inserted.error()));
  co_return Result<void>();
}

}  // namespace

rt::Task<Result<std::optional<nlohmann::json>>> AnyElement::call_js_fn_value(std::string function_declaration) const {
  return cdp()->call_function_value(std::move(function_declaration));
}

rt::Task<Result<void>> AnyElement::scroll_into_view() const { return cdp_scroll_into_view(*cdp()); }

rt::Task<Result<void>> AnyElement::type_text(std::string text) const { return cdp_type_text(*cdp(), std::move(text)); }

}  // namespace kestrune
