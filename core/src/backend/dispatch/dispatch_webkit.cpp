/*
 * Carries out page and element operations on WebKit: evaluation, screenshots, screencasts, exposed
 * functions, document content, settings and input. The coroutines take their page or element by
 * value, build JSON parameters or a script, and turn a failed reply into the core error type. Page
 * commands go to the route that is current when they run, screencasts to the page proxy session,
 * the permission reset to the browser session, and element commands to the session stored in the
 * element. Gestures made of several mouse or key events fetch the route once, send the events in
 * order and stop at the first one that fails.
 */
#include "backend/dispatch/dispatch_webkit.hpp"

#include <algorithm>
#include <cmath>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "backend/cdp/bindings.hpp"
#include "backend/cdp/page_capture.hpp"
#include "backend/cdp/screenshot_style.hpp"
#include "backend/protocol_numbers.hpp"
#include "backend/webkit/connection.hpp"
#include "backend/webkit/element.hpp"
#include "backend/webkit/page_state.hpp"
#include "backend/webkit/input.hpp"
#include "values/input_plan.hpp"
#include "values/keys.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace kestrune {

// A value that is not a string gives an empty optional, which keeps "no title" apart from a failed
// evaluation.
rt::Task<Result<std::optional<std::string>>> webkit_title(WebKitPage page) {
  auto value = co_await page.evaluate_value("document.title");
  if (!value) co_return std::unexpected(std::move(value.error()));
  if (auto text = json::as_str(*value)) co_return std::optional<std::string>(std::string(*text));
  co_return std::optional<std::string>();
}

rt::Task<Result<void>> webkit_ensure_engine(WebKitPage page) { co_return co_await page.ensure_engine(); }

// The handle is script text naming a page global, not a remote object id. The engine is ensured
// first, so that the global is there when a caller's script uses the name.
rt::Task<Result<std::string>> webkit_engine_handle(WebKitPage page) {
  auto engine = co_await page.ensure_engine();
  if (!engine) co_return std::unexpected(std::move(engine.error()));
  co_return std::string("window.__zq");
}

rt::Task<Result<nlohmann::json>> webkit_evaluate(WebKitPage page, std::string expression) {
  co_return co_await page.evaluate_value(std::move(expression));
}

rt::Task<Result<nlohmann::json>> webkit_evaluate_in_frame(WebKitPage page, std::string expression, std::string frame_id) {
  co_return co_await page.evaluate_value_in_frame(std::move(expression), std::move(frame_id));
}

rt::Task<Result<AnyElement>> webkit_evaluate_to_element(WebKitPage page, std::string expression,
                                                        std::optional<std::string> frame_id) {
  auto element = co_await page.evaluate_to_element(std::move(expression), std::move(frame_id));
  if (!element) co_return std::unexpected(std::move(element.error()));
  co_return AnyElement(AnyElement::WebKit{std::move(*element)});
}

rt::Task<Result<UtilityResult>> webkit_call_utility(WebKitPage page, std::optional<std::string> frame_id,
                                                    std::string expression, std::vector<SerializedValue> args,
                                                    std::vector<UtilityHandle> handles,
                                                    std::optional<bool> is_function, bool return_by_value) {
  // The page's method wants the two flags ahead of the arguments and handles, so the order changes
  // here.
  co_return co_await page.call_utility(std::move(frame_id), std::move(expression), is_function, return_by_value,
                                       std::move(args), std::move(handles));
}

// A remote object is kept alive for its handle even when the page's own script no longer refers to
// it; this lets the page collect it.
rt::Task<Result<void>> webkit_release_object(WebKitPage page, std::string object_id) {
  nlohmann::json params = {{"objectId", std::move(object_id)}};
  auto released = co_await page.current_route().send("Runtime.releaseObject", std::move(params));
  if (!released) co_return std::unexpected(released.error().into_core_error());
  co_return Result<void>{};
}

rt::Task<Result<AnyElement>> webkit_element_from_reference(WebKitPage page, std::string object_id) {
  // Nothing to ask the browser: the reference is the object id itself.
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  // The element is bound to the route that is current now, and its later commands use that
  // session. The id is not checked, so a stale one shows up only when the element is first used.
  co_return AnyElement(AnyElement::WebKit{WebKitElement{std::move(object_id), page.current_route()}});
}

rt::Task<Result<void>> webkit_reset_permissions(WebKitPage page) {
  const auto& context = page.state()->browser_context_id;
  // A page without a browser context id has nothing to reset here, which counts as success.
  if (!context) co_return Result<void>{};
  nlohmann::json params = {{"browserContextId", *context}};
  // Permissions belong to the browser context, so the command goes over the browser session and
  // affects the other pages of that context too.
  auto reset = co_await page.state()->browser_session.send("Playwright.resetPermissions", std::move(params));
  if (!reset) co_return std::unexpected(reset.error().into_core_error());
  co_return Result<void>{};
}

rt::Task<Result<std::vector<AxNode>>> webkit_accessibility_tree(WebKitPage page, std::int32_t max_depth) {
  co_return co_await page.accessibility_tree(max_depth);
}

// Runs the function for its effect and drops what it returns; webkit_element_call_value is the
// variant that brings a value back.
rt::Task<Result<void>> webkit_element_call(WebKitElement element, std::string function_declaration) {
  auto called = co_await element.call_function(std::move(function_declaration), false);
  if (!called) co_return std::unexpected(std::move(called.error()));
  co_return Result<void>{};
}

rt::Task<Result<std::optional<nlohmann::json>>> webkit_element_call_value(WebKitElement element,
                                                                          std::string function_declaration) {
  co_return co_await element.call_function_value(std::move(function_declaration));
}

rt::Task<Result<void>> webkit_element_scroll_into_view(WebKitElement element) {
  co_return co_await webkit_element_call(std::move(element),
                                         "(el) => el.scrollIntoView({block: 'center', inline: 'center'})");
}

namespace {

// Takes the larger of the scroll and client size, so a short document still covers the visible
// area: content 500 high in a client area of 720 gives 720. The result travels as JSON text, which
// size_member parses again.
constexpr std::string_view kDocumentSizeScript =
    "JSON.stringify({w: Math.max(document.documentElement.scrollWidth, document.documentElement.clientWidth),"
    "h: Math.max(document.documentElement.scrollHeight, document.documentElement.clientHeight)})";
constexpr std::string_view kViewportSizeScript = "JSON.stringify({w:window.innerWidth,h:window.innerHeight})";
// Scrolling comes before measuring, so the rectangle describes where the element ends up. The
// numbers are copied into a plain object so that they can be returned by value.
constexpr std::string_view kElementRectFunction =
    "function(){this.scrollIntoView({block:'center'});const r=this.getBoundingClientRect();"
    "return {x:r.x,y:r.y,width:r.width,height:r.height};}";

// The image of a "Page.snapshotRect" reply: the base64 after the data URL's first comma.
Result<Bytes> snapshot_bytes(const nlohmann::json& reply, std::string_view what) {
  std::string_view data = json::as_str(json::member(reply, "dataURL")).value_or("");
  // For "data:image/png;base64,iVBO" the comma is at index 21, so 22 characters are dropped and
  // "iVBO" is decoded. Text without a comma is decoded whole, and a missing dataURL is treated as
  // empty text.
  if (auto comma = data.find(','); comma != std::string_view::npos) data.remove_prefix(comma + 1);
  auto bytes = text::base64_decode(data);
  if (!bytes) return std::unexpected(CoreError::backend(fmt::format("{}: {}", what, bytes.error().text())));
  return std::move(*bytes);
}

// A member of a size script's JSON text; `fallback` when it is missing.
double size_member(const nlohmann::json& value, std::string_view key, double fallback) {
  // The value is a string that itself holds JSON: from {"w":1280,"h":720} the key "h" gives 720. A
  // value that is not a string, text that does not parse and a member that is no number all lead
  // to the fallback.
  auto text = json::as_str(value);
  if (!text) return fallback;
  auto parsed = json::parse(*text);
  if (!parsed) return fallback;
  return json::as_f64(json::member(*parsed, key)).value_or(fallback);
}

// Tells webkit_screenshot what has to be undone. It is kept apart from the capture's result
// because the capture can return early with an error after the style went in.
struct ScreenshotInjected {
  bool style = false;
};

// Takes the picture and notes in the record what it put into the page. The record is held by
// reference, so it must outlive this task; webkit_screenshot keeps it in its own frame while it
// awaits.
rt::Task<Result<Bytes>> webkit_capture(WebKitPage page, ScreenshotParams params, ScreenshotInjected& injected) {
  const auto style = screenshot_style_options(params);
  if (auto css = screenshot_style_css(style); !css.empty()) {
    // Set before the script is sent, so the removal also runs when the evaluation reports an error
    // after it may already have changed the page.
    injected.style = true;
    auto added = co_await page.evaluate_value(screenshot_style_script(css));
    if (!added) co_return std::unexpected(std::move(added.error()));
  }
  double x = 0, y = 0, width = 0, height = 0;
  std::string system = "Viewport";
  // A full-page request wins over a clip, and the visible area is used when neither is given.
  // "Page" coordinates start at the document's origin, so the rectangle at 0,0 covers the document
  // wherever it is scrolled to.
  if (params.full_page) {
    auto size = co_await page.evaluate_value(std::string(kDocumentSizeScript));
    if (!size) co_return std::unexpected(std::move(size.error()));
    width = size_member(*size, "w", 0.0);
    height = size_member(*size, "h", 0.0);
    system = "Page";
  } else if (params.clip) {
    // The coordinate system stays "Viewport" for a clip, so its x and y count from the top left of
    // the visible area.
    x = params.clip->x;
    y = params.clip->y;
    width = params.clip->width;
    height = params.clip->height;
  } else {
    auto size = co_await page.evaluate_value(std::string(kViewportSizeScript));
    if (!size) co_return std::unexpected(std::move(size.error()));
    // If the page gives no usable size, 800 by 600 is captured. The full-page branch falls back to
    // 0 instead.
    width = size_member(*size, "w", 800.0);
    height = size_member(*size, "h", 600.0);
  }
  // JSON has no NaN or infinity, so such numbers are sent as null. Any scale other than Device
  // leaves out the device's pixel ratio: at a ratio of 2, an 800 by 600 area gives an 800 by 600
  // image and not 1600 by 1200.
  nlohmann::json rect = {{"x", finite_or_null(x)},
                         {"y", finite_or_null(y)},
                         {"width", finite_or_null(width)},
                         {"height", finite_or_null(height)},
                         {"coordinateSystem", system},
                         {"omitDeviceScaleFactor", params.scale != ScreenshotScale::Device}};
  auto reply = co_await page.current_route().send("Page.snapshotRect", std::move(rect));
  if (!reply) co_return std::unexpected(reply.error().into_core_error());
  co_return snapshot_bytes(*reply, "screenshot base64");
}

}  // namespace

rt::Task<Result<Bytes>> webkit_screenshot(WebKitPage page, ScreenshotParams params) {
  ScreenshotInjected injected;
  auto outcome = co_await webkit_capture(page, std::move(params), injected);
  // What went into the page comes out again, whatever the capture gave.
  if (injected.style) (void)co_await page.evaluate_value(std::string(kRemoveScreenshotStyleScript));
  // An error from removing the style was dropped above, so the caller sees the capture's own
  // result, be it image or error.
  co_return outcome;
}

rt::Task<Result<Bytes>> webkit_element_screenshot(WebKitElement element) {
  auto rect = co_await element.call_function_value(std::string(kElementRectFunction));
  if (!rect) co_return std::unexpected(std::move(rect.error()));
  // Two cases are refused here: the call gave no value at all, or it gave a JSON null.
  if (!*rect || (*rect)->is_null()) co_return std::unexpected(CoreError::backend("webkit: element rect null"));
  auto member = [&](std::string_view key) {
    return finite_or_null(json::as_f64(json::member(**rect, key)).value_or(0.0));
  };
  // getBoundingClientRect measures from the visible area, so the rectangle has to be sent in
  // "Viewport" coordinates; "Page" would be off by the scroll offset.
  nlohmann::json params = {{"x", member("x")},
                           {"y", member("y")},
                           {"width", member("width")},
                           {"height", member("height")},
                           {"coordinateSystem", "Viewport"}};
  auto reply = co_await element.session.send("Page.snapshotRect", std::move(params));
  if (!reply) co_return std::unexpected(reply.error().into_core_error());
  co_return snapshot_bytes(*reply, "element screenshot base64");
}

namespace {

// The frames of the page proxy's events: they end with the page, when the
// stream is dropped or when its stop signal fires.
ScreencastStream webkit_frame_stream(EventReceiver events) {
  // The channel has no bound, so the task never waits for the reader, and frames that are not read
  // pile up in memory.
  auto frames = rt::mpsc::unbounded_channel<ScreencastFrame>();
  auto stop = rt::oneshot::channel<std::monostate>();
  // The task is detached, so nobody joins it. It owns the events, the frame sender and the stop
  // receiver, while the stream returned below holds the opposite ends, and that is how dropping
  // the stream reaches the task.
  rt::spawn(webkit_screencast_task(std::move(events), std::move(frames.first), std::move(stop.second))).detach();
  return ScreencastStream{std::move(frames.second), std::move(stop.first)};
}

}  // namespace

rt::Task<Result<ScreencastStream>> webkit_start_screencast(WebKitPage page, uint8_t quality, uint32_t max_width,
                                                           uint32_t max_height) {
  // Subscribed before the browser is asked, so no frame is missed.
  auto events = page.page_proxy_session().subscribe();
  nlohmann::json params = {{"width", max_width}, {"height", max_height}, {"toolbarHeight", 0}, {"quality", quality}};
  auto started = co_await page.page_proxy_session().send("Screencast.startScreencast", std::move(params));
  if (!started) co_return std::unexpected(started.error().into_core_error());
  co_return webkit_frame_stream(std::move(events));
}

// Only subscribes and sends no start command, so frames arrive only while a screencast is running
// on this page proxy.
rt::Task<Result<ScreencastStream>> webkit_join_screencast(WebKitPage page) {
  co_return webkit_frame_stream(page.page_proxy_session().subscribe());
}

// Stops the cast in the browser and not just one stream; started and joined streams read the same
// page proxy events.
rt::Task<Result<void>> webkit_stop_screencast(WebKitPage page) {
  auto stopped = co_await page.page_proxy_session().send("Screencast.stopScreencast", nlohmann::json::object());
  if (!stopped) co_return std::unexpected(stopped.error().into_core_error());
  co_return Result<void>{};
}

// Makes a C++ function callable from the page under the given name. The shared channel and its
// bootstrap script are installed with the first function; after that, each function needs only a
// table entry and a short script that adds its name.
rt::Task<Result<void>> webkit_expose_binding(WebKitPage page, std::string name, ExposedFunction function) {
  auto st = page.state();
  // The flag is swapped before the first wait, so two functions exposed at the same time do not
  // both install the channel.
  if (!st->bindings_installed.exchange(true)) {
    nlohmann::json binding = {{"name", std::string(kBindingName)}};
    auto added = co_await page.current_route().send("Runtime.addBinding", std::move(binding));
    if (!added) {
      st->bindings_installed.store(false);  // the next function tries again
      co_return std::unexpected(added.error().into_core_error());
    }
    // The init script covers documents loaded later, and the evaluation that follows covers the
    // one already open. Both are needed for the bootstrap object to exist in either.
    auto kept = co_await page.add_init_script(std::string(binding_bootstrap_script()));
    if (!kept) co_return std::unexpected(std::move(kept.error()));
    auto now = co_await page.evaluate(std::string(binding_bootstrap_script()), true);
    if (!now) co_return std::unexpected(std::move(now.error()));
  }
  {
    // The function enters the table before the page learns its name, so a call made right away can
    // find it. The block ends the write lock before the next browser round trip, and exposing a
    // name again replaces its function.
    auto table = co_await st->bindings->write();
    (*table)[name] = std::make_shared<const ExposedFunction>(std::move(function));
  }
  std::string add = fmt::format("globalThis.__zq_bc.add({})", js_string_literal(name));
  // Registered after the bootstrap script, whose __zq_bc object this line of script uses. The text
  // is copied here because it is evaluated once more below for the current document.
  auto kept = co_await page.add_init_script(add);
  if (!kept) co_return std::unexpected(std::move(kept.error()));
  auto now = co_await page.evaluate(std::move(add), true);
  if (!now) co_return std::unexpected(std::move(now.error()));
  co_return Result<void>{};
}

// Removes the function from the table first, then the name from the page. The script tests for the
// bootstrap object, so a document that never received it causes no error.
rt::Task<Result<void>> webkit_remove_binding(WebKitPage page, std::string name) {
  {
    auto table = co_await page.state()->bindings->write();
    table->erase(name);
  }
  std::string del = fmt::format("if(globalThis.__zq_bc)globalThis.__zq_bc.del({})", js_string_literal(name));
  auto now = co_await page.evaluate(std::move(del), true);
  if (!now) co_return std::unexpected(std::move(now.error()));
  co_return Result<void>{};
}

// Appends to the element's value from script and sends no key events: "ab" in the field and "cd"
// as text give "abcd". Assigning a value from script fires no events, so input and change are
// dispatched by hand for the page's listeners.
rt::Task<Result<void>> webkit_type_text(WebKitElement element, std::string text) {
  // The text travels as a string literal: no text can change what the function does.
  std::string declaration = fmt::format(
      "function(){{this.focus();this.value=(this.value||'')+{};this.dispatchEvent(new Event('input',{{bubbles:true}}));"
      "this.dispatchEvent(new Event('change',{{bubbles:true}}));}}",
      json::quote(text));
  auto called = co_await element.call_function(std::move(declaration), true);
  if (!called) co_return std::unexpected(std::move(called.error()));
  co_return Result<void>{};
}

// Only the paths are sent, not the contents, so the files must be readable where the browser runs.
rt::Task<Result<void>> webkit_set_input_files(WebKitElement element, std::vector<std::string> paths) {
  nlohmann::json params = {{"objectId", element.object_id}, {"paths", std::move(paths)}};
  auto sent = co_await element.session.send("DOM.setInputFiles", std::move(params));
  if (!sent) co_return std::unexpected(sent.error().into_core_error());
  co_return Result<void>{};
}

rt::Task<Result<void>> webkit_set_content(WebKitPage page, std::string html, std::optional<std::string> frame_id) {
  // The markup travels as a string literal: no markup can change what the expression does.
  std::string expression =
      fmt::format("(()=>{{document.open();document.write({});document.close();}})()", json::quote(html));
  // A missing id, an empty one and the main frame's own id all write to the main document. While
  // the main frame's id is unknown it compares as empty, so any non-empty id takes the child frame
  // path.
  const bool in_child_frame = frame_id && !frame_id->empty() && *frame_id != page.main_frame_id().value_or("");
  if (in_child_frame) {
    auto written = co_await page.evaluate_value_in_frame(std::move(expression), std::move(*frame_id));
    if (!written) co_return std::unexpected(std::move(written.error()));
    co_return Result<void>{};
  }
  auto written = co_await page.evaluate(std::move(expression), true);
  if (!written) co_return std::unexpected(std::move(written.error()));
  co_return Result<void>{};
}

rt::Task<Result<std::string>> webkit_content(WebKitPage page) {
  auto markup = co_await page.evaluate_value("document.documentElement.outerHTML");
  if (!markup) co_return std::unexpected(std::move(markup.error()));
  // A result that is not a string becomes an empty string and not an error.
  co_return std::string(json::as_str(*markup).value_or(""));
}

// ---- Settings.

rt::Task<Result<void>> webkit_emulate_media(WebKitPage page, MediaRecord media) {
  co_return co_await page.emulate_media(std::move(media));
}

rt::Task<Result<void>> webkit_set_extra_http_headers(WebKitPage page, std::map<std::string, std::string> headers) {
  co_return co_await page.set_extra_http_headers(std::move(headers));
}

rt::Task<Result<std::string>> webkit_add_init_script(WebKitPage page, std::string source) {
  co_return co_await page.add_init_script(std::move(source));
}

rt::Task<Result<void>> webkit_remove_init_script(WebKitPage page, std::string id) {
  co_return co_await page.remove_init_script(std::move(id));
}

// ---- Input.

namespace {

std::string click_button_name(MouseButton button) {
  if (button == MouseButton::Right) return "right";
  if (button == MouseButton::Middle) return "middle";
  return "left";
}

}  // namespace

rt::Task<Result<void>> webkit_click_at(WebKitPage page, double x, double y, std::string button, uint32_t click_count) {
  WebKitClick click;
  // Any name other than "right" or "middle" becomes the left button. Delay and modifiers keep the
  // defaults of WebKitClick.
  click.button = button == "right" || button == "middle" ? button : "left";
  click.click_count = click_count;
  co_return co_await webkit_click(page.current_route(), x, y, std::move(click));
}

rt::Task<Result<void>> webkit_action_click(WebKitPage page, double x, double y, ActionClick action) {
  WebKitClick click;
  click.button = click_button_name(action.button);
  click.click_count = action.click_count;
  click.delay_ms = action.delay_ms;
  click.modifiers = webkit_modifier_bits(action.modifiers);
  co_return co_await webkit_click(page.current_route(), x, y, std::move(click));
}

// A plain hover: no button, an empty button mask and a click count of 0, with only the modifiers
// passed on.
rt::Task<Result<void>> webkit_pointer_move(WebKitPage page, double x, double y, std::vector<Modifier> modifiers) {
  co_return co_await webkit_mouse_event(page.current_route(), "move", "none", x, y, 0, 0,
                                        webkit_modifier_bits(modifiers));
}

// Moves in a straight line of equal steps. The start point itself is not sent: from 0,0 to 100,50
// in 4 steps the events are at 25,12.5, then 50,25, then 75,37.5 and last 100,50. A step count of
// 0 is treated as 1, which is a single jump to the end.
rt::Task<Result<void>> webkit_pointer_move_smooth(WebKitPage page, MovePoint from, MovePoint to, uint32_t steps) {
  const WebKitSession session = page.current_route();
  const uint32_t n = steps <= 1 ? 1 : steps;
  for (uint32_t i = 1; i <= n; ++i) {
    const double t = static_cast<double>(i) / n;
    auto moved = co_await webkit_mouse_event(session, "move", "none", from.x + (to.x - from.x) * t,
                                             from.y + (to.y - from.y) * t, 0, 0, 0);
    if (!moved) co_return moved;
  }
  co_return Result<void>{};
}

rt::Task<Result<void>> webkit_tap(WebKitPage page, double x, double y, std::vector<Modifier> modifiers) {
  nlohmann::json params = {{"x", finite_or_null(x)}, {"y", finite_or_null(y)},
                           {"modifiers", webkit_modifier_bits(modifiers)}};
  auto sent = co_await page.current_route().send("Input.dispatchTapEvent", std::move(params));
  if (!sent) co_return std::unexpected(sent.error().into_core_error());
  co_return Result<void>{};
}

// Moves to the source, presses the left button, travels to the target with the button held and
// releases it there. At least one move is sent between press and release, even for 0 steps.
rt::Task<Result<void>> webkit_drag_and_drop(WebKitPage page, double source_x, double source_y, double target_x,
                                            double target_y, uint32_t steps) {
  const WebKitSession session = page.current_route();
  auto r = co_await webkit_mouse_event(session, "move", "none", source_x, source_y, 0, 0, 0);
  if (!r) co_return r;
  r = co_await webkit_mouse_event(session, "down", "left", source_x, source_y, 1, 1, 0);
  if (!r) co_return r;
  const uint32_t n = steps < 1 ? 1 : steps;
  // The mask stays 1 because the left button is down during the moves. From x 10 to 110 in 5 steps
  // the events are at 30, 50, 70, 90 and 110.
  for (uint32_t i = 1; i <= n; ++i) {
    const double t = static_cast<double>(i) / n;
    r = co_await webkit_mouse_event(session, "move", "left", source_x + (target_x - source_x) * t,
                                    source_y + (target_y - source_y) * t, 1, 0, 0);
    if (!r) co_return r;
  }
  co_return co_await webkit_mouse_event(session, "up", "left", target_x, target_y, 0, 1, 0);
}

rt::Task<Result<void>> webkit_pointer_button(WebKitPage page, PointerButtonEvent event, std::string button, double x,
                                             double y, uint32_t click_count) {
  const bool press = event == PointerButtonEvent::Press;
  // A button of another name is the left one.
  if (button != "right" && button != "middle") button = "left";
  uint32_t mask = 0;
  // The mask gives the buttons held once the event has happened: 1 for left, 2 for right, 4 for
  // middle. A release therefore sends 0.
  if (press) mask = button == "right" ? 2 : button == "middle" ? 4 : 1;
  co_return co_await webkit_mouse_event(page.current_route(), press ? "down" : "up", std::move(button), x, y, mask,
                                        click_count, 0);
}

rt::Task<Result<void>> webkit_mouse_wheel(WebKitPage page, double x, double y, double delta_x, double delta_y) {
  const WebKitSession session = page.current_route();
  // The scrolling tree is brought up to date first; its failure does not stop the wheel.
  auto updated = co_await session.send("Page.updateScrollingState", nlohmann::json::object());
  (void)updated;
  nlohmann::json params = {{"x", finite_or_null(x)}, {"y", finite_or_null(y)}, {"deltaX", finite_or_null(delta_x)},
                           {"deltaY", finite_or_null(delta_y)}, {"modifiers", 0}};
  auto sent = co_await session.send("Input.dispatchWheelEvent", std::move(params));
  if (!sent) co_return std::unexpected(sent.error().into_core_error());
  co_return Result<void>{};
}

// The text goes in as one piece with no keyDown or keyUp, so listeners for key events do not see
// it.
rt::Task<Result<void>> webkit_insert_text(WebKitPage page, std::string text) {
  nlohmann::json params = {{"text", std::move(text)}};
  auto sent = co_await page.current_route().send("Page.insertText", std::move(params));
  if (!sent) co_return std::unexpected(sent.error().into_core_error());
  co_return Result<void>{};
}

rt::Task<Result<void>> webkit_press_modifiers(WebKitPage page, std::vector<Modifier> modifiers, bool press) {
  const WebKitSession session = page.current_route();
  // Keys are released in the opposite order to the press, like nested brackets: Control then Shift
  // going down means Shift then Control coming up.
  if (!press) std::reverse(modifiers.begin(), modifiers.end());
  for (const auto& m : modifiers) {
    const Modifier one[] = {m};
    auto r = co_await webkit_key_event(session, press ? "keyDown" : "keyUp", std::string(m.key()),
                                       press ? webkit_modifier_bits(one) : 0);
    if (!r) co_return r;
  }
  co_return Result<void>{};
}

rt::Task<Result<void>> webkit_send_key(WebKitPage page, std::string type, std::string key) {
  co_return co_await webkit_key_event(page.current_route(), std::move(type), std::move(key), 0);
}

// Presses a chord: the last part is the key, and the parts before it are held around it. For
// Control, Shift and A, the downs carry Control, then both, then both; A comes up with both, Shift
// with Control only and Control with nothing. The split must yield at least one part, since the
// last one is used unconditionally.
rt::Task<Result<void>> webkit_press_key(WebKitPage page, std::string key_text) {
  const std::vector<std::string> parts = key_chord_parts(key_text);
  const WebKitSession session = page.current_route();
  uint32_t held = 0;
  // Written as i + 1 < size because size - 1 would wrap around for an empty list of unsigned size.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    held |= modifier_bit(parts[i]);
    auto r = co_await webkit_key_event(session, "keyDown", parts[i], held);
    if (!r) co_return r;
  }
  auto down = co_await webkit_key_event(session, "keyDown", parts.back(), held);
  if (!down) co_return down;
  auto up = co_await webkit_key_event(session, "keyUp", parts.back(), held);
  if (!up) co_return up;
  // The test lowers the unsigned index before the body uses it, so the loop ends after index 0
  // without wrapping: with 3 parts it visits 1, then 0. Each modifier's bit is cleared before its
  // keyUp is sent, so the event shows the state after the release.
  for (std::size_t i = parts.size() - 1; i-- > 0;) {
    held &= ~modifier_bit(parts[i]);
    auto r = co_await webkit_key_event(session, "keyUp", parts[i], held);
    if (!r) co_return r;
  }
  co_return Result<void>{};
}

}  // namespace kestrune
