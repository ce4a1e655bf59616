// Element operations of the backend-neutral layer: a function's value, scroll
// into view, and typing. Each arm copies the element into its task.
#include <cmath>

#include "backend/bidi/input.hpp"
#include "backend/dispatch/dispatch.hpp"
#include "backend/dispatch/dispatch_arms.hpp"
#include "backend/dispatch/dispatch_bidi.hpp"
#include "backend/dispatch/dispatch_webkit.hpp"
#include "backend/protocol_numbers.hpp"
#include "util/json.hpp"
#include "values/script_text.hpp"

namespace kestrune {

namespace {

// The element's centre in top-level page coordinates (through every enclosing
// frame), after scrolling it into view when needed; `cut` when a frame of
// another site encloses it, whose place its own document cannot read.
std::string centre_function() {
  // The scroll must come before the rectangle is read, since it moves the element. A box at x 100,
  // y 40 that is 60 wide and 20 high gives the centre 130, 50, which the text from
  // to_top_level_script then carries out of the frames. That text works on the script variables
  // named here and must also declare `__cut`, which the return reads.
  return "function() { this.scrollIntoViewIfNeeded(); var r = " + element_rect_script("this") +
         "; var x = r.x + r.width / 2; var y = r.y + r.height / 2; " +
         to_top_level_script("x", "y") + " return { x: x, y: y, cut: __cut }; }";
}
// Used when no position is known: the click is made by script and needs no point.
constexpr std::string_view kClickFallback = "function() { this.click(); }";
constexpr std::string_view kFocusFallback = "function() { this.focus(); }";

// The command names the element by its protocol object id, so that id is fetched first, and a
// failure there ends the call before anything is sent.
rt::Task<Result<void>> cdp_scroll_into_view(CdpElement element) {
  auto object_id = co_await element.object_id();
  if (!object_id) co_return std::unexpected(std::move(object_id.error()));
  nlohmann::json params{{"objectId", **object_id}};
  auto sent = co_await element.transport().send_command("DOM.scrollIntoViewIfNeeded", std::move(params),
                                                        *element.session_id());
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return Result<void>();
}

// Gives the element the focus, then inserts the whole text with one command. What centre_function
// reports picks the way to the focus: a script focus when the frame is cut off, a script click
// when there is no position, and otherwise a real left click at the centre. An error in any step
// returns before the text is sent.
rt::Task<Result<void>> cdp_type_text(CdpElement element, std::string text) {
  // Taken from the coroutine's own copy of the element, not from the caller's.
  const auto& transport = element.transport();
  const auto& session = *element.session_id();
  auto centre = co_await element.call_function_value(centre_function());
  if (!centre) co_return std::unexpected(std::move(centre.error()));
  // These values stand when the script returned nothing, or something without numbers in it; the
  // two zeros then lead to the script click below.
  double x = 0;
  double y = 0;
  bool cut = false;
  if (*centre) {
    x = json::as_f64(json::member(**centre, "x")).value_or(0.0);
    y = json::as_f64(json::member(**centre, "y")).value_or(0.0);
    // Compared with true, not converted, so a missing `cut` counts as not cut.
    cut = json::member(**centre, "cut") == true;
  }
  if (cut) {
    // A press at a point of the frame's own viewport would land elsewhere in
    // the page: the element takes the focus itself.
    auto focused = co_await element.call_function(std::string(kFocusFallback));
    if (!focused) co_return std::unexpected(std::move(focused.error()));
  } else if (x == 0 && y == 0) {
    // Only both coordinates at exactly zero mean that there is no position: a centre at x 0, y 12
    // still gets the mouse click.
    auto clicked = co_await element.call_function(std::string(kClickFallback));
    if (!clicked) co_return std::unexpected(std::move(clicked.error()));
  } else {
    // Press and release go to the same point, each awaited before the next, and so make one single
    // click. JSON has no way to write NaN or infinity, hence finite_or_null.
    for (const char* type : {"mousePressed", "mouseReleased"}) {
      nlohmann::json event{
          {"type", type}, {"x", finite_or_null(x)}, {"y", finite_or_null(y)}, {"button", "left"}, {"clickCount", 1}};
      auto sent = co_await transport.send_command("Input.dispatchMouseEvent", std::move(event), session);
      if (!sent) co_return std::unexpected(std::move(sent.error()));
    }
  }
  // Input.insertText names no element and writes to whatever has the focus, so it has to follow
  // the focusing step. An empty text is not treated apart: the element is still focused and the
  // command still sent.
  nlohmann::json insert{{"text", std::move(text)}};
  auto inserted = co_await transport.send_command("Input.insertText", std::move(insert), session);
  if (!inserted) co_return std::unexpected(std::move(inserted.error()));
  co_return Result<void>();
}

// Keeps the element alive in this frame during the call. A failure is in the outer Result; an
// empty optional inside it is a success without a value.
rt::Task<Result<std::optional<nlohmann::json>>> cdp_call_function_value(CdpElement element,
                                                                        std::string function_declaration) {
  co_return co_await element.call_function_value(std::move(function_declaration));
}

rt::Task<Result<RemoteHandle>> cdp_remote_handle(CdpElement element) { co_return co_await element.remote_handle(); }

// Hands the paths to the browser under the element's object id. An empty list takes a second step,
// a script that clears the input and fires its events.
rt::Task<Result<void>> cdp_set_input_files(CdpElement element, std::vector<std::string> paths) {
  auto object_id = co_await element.object_id();
  if (!object_id) co_return std::unexpected(std::move(object_id.error()));
  // Noted now, because the next statement moves `paths` away.
  const bool none = paths.empty();
  nlohmann::json params{{"files", std::move(paths)}, {"objectId", **object_id}};
  auto sent = co_await element.transport().send_command("DOM.setFileInputFiles", std::move(params),
                                                        *element.session_id());
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  if (none) {
    // Chromium keeps an input's earlier files when given none: empty it as a
    // cancelled choice would, telling the page as a change does.
    auto cleared = co_await element.call_function(
        "function() { if (!this.files || this.files.length === 0) return; this.value = '';"
        " this.dispatchEvent(new Event('input', {bubbles: true, composed: true}));"
        " this.dispatchEvent(new Event('change', {bubbles: true})); }");
    if (!cleared) co_return std::unexpected(std::move(cleared.error()));
  }
  co_return Result<void>();
}

// Asks the browser nothing, since the WebKit record already carries the object id; it is a task
// only to match the other arms.
rt::Task<Result<RemoteHandle>> webkit_remote_handle(WebKitElement element) {
  co_return RemoteHandle(RemoteHandle::WebKit{element.object_id});
}

}  // namespace

rt::Task<Result<std::optional<nlohmann::json>>> AnyElement::call_js_fn_value(std::string function_declaration) const {
  // The text is moved only in the branch that returns, so it is still whole when an earlier test
  // fails.
  if (const CdpElement* e = cdp()) return cdp_call_function_value(*e, std::move(function_declaration));
  if (const BidiElement* e = bidi()) return bidi_element_call(*e, std::move(function_declaration));
  if (const WebKitElement* e = webkit()) return webkit_element_call_value(*e, std::move(function_declaration));
  return refused<std::optional<nlohmann::json>>(unsupported_on("call_js_fn_value", kind()));
}

rt::Task<Result<void>> AnyElement::scroll_into_view() const {
  if (const CdpElement* e = cdp()) return cdp_scroll_into_view(*e);
  if (const BidiElement* e = bidi()) return bidi_scroll_into_view(*e);
  if (const WebKitElement* e = webkit()) return webkit_element_scroll_into_view(*e);
  return refused<void>(unsupported_on("scroll_into_view", kind()));
}

rt::Task<Result<void>> AnyElement::type_text(std::string text) const {
  if (const CdpElement* e = cdp()) return cdp_type_text(*e, std::move(text));
  if (const BidiElement* e = bidi()) return bidi_type_text(*e, std::move(text));
  if (const WebKitElement* e = webkit()) return webkit_type_text(*e, std::move(text));
  return refused<void>(unsupported_on("type_text", kind()));
}

// The handle holds a record of this element's own backend. AnyPage::release_handle accepts it only
// on a page of the same backend and answers a mismatch error elsewhere.
rt::Task<Result<RemoteHandle>> AnyElement::remote_handle() const {
  if (const CdpElement* e = cdp()) return cdp_remote_handle(*e);
  if (const BidiElement* e = bidi()) return bidi_remote_handle(*e);
  if (const WebKitElement* e = webkit()) return webkit_remote_handle(*e);
  return refused<RemoteHandle>(unsupported_on("remote_handle", kind()));
}

rt::Task<Result<void>> AnyElement::set_input_files(std::vector<std::string> paths) const {
  if (const CdpElement* e = cdp()) return cdp_set_input_files(*e, std::move(paths));
  if (const WebKitElement* e = webkit()) return webkit_set_input_files(*e, std::move(paths));
  if (const BidiElement* e = bidi()) return bidi_set_input_files(*e, std::move(paths));
  return refused<void>(unsupported_on("set_input_files", kind()));
}

}  // namespace kestrune
