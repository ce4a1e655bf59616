#include "backend/bidi/input.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/bidi/page.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "values/keys.hpp"

namespace kestrune {

using Json = nlohmann::json;

namespace {

Json pointer_move(double x, double y, std::uint64_t duration_ms) {
  return Json{{"type", "pointerMove"}, {"x", rounded_json_number(x)}, {"y", rounded_json_number(y)}, {"duration", duration_ms}};
}

Json pointer_press(bool down, int button) { return Json{{"type", down ? "pointerDown" : "pointerUp"}, {"button", button}}; }

// Firefox would read a coordinate that is no number as 0: refused, as
// Chromium refuses it.
Result<void> finite_point(double x, double y) {
  if (std::isfinite(x) && std::isfinite(y)) return {};
  return std::unexpected(CoreError::protocol(
      "input.performActions", fmt::format("Invalid parameters: the point ({}, {}) is not a finite number", x, y)));
}

rt::Task<Result<void>> perform(BidiPage page, Json source) {
  Json params = bidi_actions(*page.context_id, std::move(source));
  auto sent = co_await page.send_command("input.performActions", std::move(params));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return Result<void>{};
}

// Notes in the page the HTML drag the input starts: its dragstart (the source
// and the DataTransfer the page fills), its last dragover (the target under the
// pointer and whether the page accepted the drop there), and whether the
// browser ends it itself (drop or dragend). Firefox hands a drag made by input
// actions to dragenter and dragover with the drop effect "none" whatever the
// source allows; the watch gives them the effect a browser starts them with
// (move where the source allows move and not copy, link where it allows link
// alone, else copy) before the page's own handlers see them. A watch left by a
// drag cut off by its deadline is stopped by the next one.
constexpr std::string_view kDragWatch =
    "(() => { if (window.__zq_drag) window.__zq_drag.stop(); "
    "const seen = { start: null, over: null, ended: false, moved: false, overFrame: false }; "
    "const initial = (allowed) => allowed === 'none' ? 'none' : allowed === 'link' ? 'link' : "
    "['move', 'copyMove', 'linkMove'].includes(allowed) ? 'move' : 'copy'; "
    "const note = (e) => { "
    "if (e.type === 'dragstart') { seen.start = e; return; } "
    "if (e.type === 'drop' || e.type === 'dragend') { seen.ended = true; return; } "
    "seen.moved = true; seen.overFrame = e.target instanceof Element && ['iframe', 'frame'].includes(e.target.localName); "
    "const data = e.dataTransfer; "
    "if (data && data.dropEffect === 'none') data.dropEffect = initial(String(data.effectAllowed)); "
    "if (e.type === 'dragover') seen.over = e; }; "
    "const types = ['dragstart', 'dragenter', 'dragover', 'drop', 'dragend']; "
    "for (const type of types) window.addEventListener(type, note, true); "
    "seen.stop = () => { for (const type of types) window.removeEventListener(type, note, true); }; "
    "window.__zq_drag = seen; })()";

// Firefox starts an HTML drag from pointer actions but, after the release,
// sends neither the drop nor the dragend. Given the release point, this waits
// half a second for the browser to end the drag and otherwise ends it as a
// browser does, with the DataTransfer the source filled at dragstart: where the
// last dragover was cancelled with an effect the source allows, a drop at that
// target (a dragleave where it was not), then a dragend at the source carrying
// the effect the drop settled on ("none" when nothing took it). Answers
// "finished" when it ended the drag, "done" when there was none to end (no
// drag started, the page cancelled its dragstart, or the browser ended it),
// "framed" when the drag went from or into a child frame: Firefox then sends
// the frame's element in this document dragenter and dragover, and the
// frame's own document gets none, so no target there can be given the drop.
// Rejects with the error when the page cannot build or send the events.
std::string drag_outcome_script(double x, double y) {
  return fmt::format(
      "new Promise((resolve, reject) => {{ const seen = window.__zq_drag; delete window.__zq_drag; "
      "if (!seen) {{ resolve('done'); return; }} "
      "const pending = () => seen.start && !seen.start.defaultPrevented && !seen.ended; "
      "const finish = () => {{ "
      "const x = {}, y = {}; const start = seen.start, over = seen.over, data = start.dataTransfer; "
      "const allowed = (effect) => {{ const all = String(data.effectAllowed); "
      "return effect !== 'none' && (all === 'all' || all === 'uninitialized' || all.toLowerCase().includes(effect)) "
      "? effect : 'none'; }}; "
      "const from = over || start; "
      "const init = (cancelable) => ({{ bubbles: true, cancelable, composed: true, clientX: x, clientY: y, "
      "screenX: x + from.screenX - from.clientX, screenY: y + from.screenY - from.clientY, altKey: from.altKey, "
      "ctrlKey: from.ctrlKey, metaKey: from.metaKey, shiftKey: from.shiftKey, dataTransfer: data }}); "
      "let effect = over && over.defaultPrevented ? allowed(over.dataTransfer.dropEffect) : 'none'; "
      "if (over && effect === 'none') over.target.dispatchEvent(new DragEvent('dragleave', init(false))); "
      "else if (over) {{ data.dropEffect = effect; "
      "effect = over.target.dispatchEvent(new DragEvent('drop', init(true))) ? 'none' : allowed(data.dropEffect); }} "
      "data.dropEffect = effect; start.target.dispatchEvent(new DragEvent('dragend', init(false))); "
      "return 'finished'; }}; "
      "const framed = () => !seen.ended && (seen.overFrame || (!seen.start && seen.moved)); "
      "const settle = () => {{ seen.stop(); "
      "try {{ resolve(framed() ? 'framed' : pending() ? finish() : 'done'); }} catch (e) {{ reject(e); }} }}; "
      "if (framed() || !pending()) {{ settle(); return; }} setTimeout(settle, 500); }})",
      rounded_json_number(x).dump(), rounded_json_number(y).dump());
}

}  // namespace

Json bidi_actions(std::string_view context, Json source) {
  return Json{{"context", std::string(context)}, {"actions", Json::array({std::move(source)})}};
}

Json bidi_pointer_source(Json actions) {
  return Json{{"type", "pointer"},
              {"id", "mouse"},
              {"parameters", {{"pointerType", "mouse"}}},
              {"actions", std::move(actions)}};
}

Json bidi_touch_source(Json actions) {
  return Json{{"type", "pointer"},
              {"id", "touch"},
              {"parameters", {{"pointerType", "touch"}}},
              {"actions", std::move(actions)}};
}

Json bidi_key_source(Json actions) {
  return Json{{"type", "key"}, {"id", "keyboard"}, {"actions", std::move(actions)}};
}

Json bidi_key_action(bool down, std::string_view key_name) {
  return Json{{"type", down ? "keyDown" : "keyUp"}, {"value", bidi_key_value(key_name)}};
}

int bidi_button(std::string_view name) {
  if (name == "right") return 2;
  if (name == "middle") return 1;
  return 0;
}

Json bidi_click_actions(std::string_view context, double x, double y) {
  return bidi_actions(context, bidi_pointer_source(bidi_click_pointer_actions(x, y, 0, 1)));
}

Json bidi_type_actions(std::string_view context, std::string_view text) {
  Json actions = Json::array();
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = std::min(text::utf8_sequence_length(static_cast<unsigned char>(text[at])), text.size() - at);
    std::string character(text.substr(at, length));
    actions.push_back({{"type", "keyDown"}, {"value", character}});
    actions.push_back({{"type", "keyUp"}, {"value", std::move(character)}});
    at += length;
  }
  return bidi_actions(context, bidi_key_source(std::move(actions)));
}

Json bidi_click_pointer_actions(double x, double y, int button, std::uint32_t click_count) {
  Json actions = Json::array({pointer_move(x, y, 0)});
  for (std::uint32_t i = 0; i < click_count; ++i) {
    actions.push_back(pointer_press(true, button));
    actions.push_back(pointer_press(false, button));
  }
  return actions;
}

Json bidi_drag_pointer_actions(MovePoint from, MovePoint to, std::uint32_t steps) {
  const std::uint32_t n = std::max<std::uint32_t>(steps, 1);
  Json actions = Json::array({pointer_move(from.x, from.y, 0), pointer_press(true, 0)});
  // The eased points after the start: the last is the target.
  const auto points = smooth_move_points(from, to, n);
  for (std::size_t i = 1; i < points.size(); ++i) actions.push_back(pointer_move(points[i].x, points[i].y, 250 / n));
  actions.push_back(pointer_press(false, 0));
  return actions;
}

Json bidi_smooth_move_pointer_actions(MovePoint from, MovePoint to, std::uint32_t steps) {
  const std::uint32_t n = std::max<std::uint32_t>(steps, 1);
  const std::uint64_t duration = n >= 2 ? 100 / n : 0;
  Json actions = Json::array({pointer_move(from.x, from.y, 0)});
  for (std::uint32_t k = 1; k <= n; ++k) {
    const double f = static_cast<double>(k) / n;
    actions.push_back(pointer_move(from.x + (to.x - from.x) * f, from.y + (to.y - from.y) * f, duration));
  }
  return actions;
}

Json bidi_action_click_pointer_actions(double x, double y, int button, std::uint32_t click_count,
                                       std::uint64_t delay_ms, std::uint32_t steps) {
  const std::uint32_t n = std::max<std::uint32_t>(steps, 1);
  const std::uint64_t duration = n == 1 ? 0 : 100 / n;
  Json actions = Json::array();
  for (std::uint32_t i = 1; i < n; ++i) {
    const double f = static_cast<double>(i) / n;
    actions.push_back(pointer_move(x * f, y * f, duration));
  }
  actions.push_back(pointer_move(x, y, duration));
  for (std::uint32_t i = 0; i < click_count; ++i) {
    actions.push_back(pointer_press(true, button));
    if (delay_ms != 0) actions.push_back(Json{{"type", "pause"}, {"duration", delay_ms}});
    actions.push_back(pointer_press(false, button));
  }
  return actions;
}

Json bidi_chord_key_actions(std::string_view key_text) {
  // The pieces as the other backends read them: the main key after the last
  // "+" (a "+" itself when the text ends in "++"), the held keys before it.
  std::vector<std::string> keys;
  if (is_single_character(key_text) || key_text.find('+') == std::string_view::npos) {
    keys.emplace_back(key_text);
  } else {
    const bool plus_key = key_text.size() >= 2 && key_text.ends_with("++");
    const std::size_t cut = plus_key ? key_text.size() - 2 : key_text.rfind('+');
    const std::string_view main_key = plus_key ? std::string_view("+") : key_text.substr(cut + 1);
    const std::string_view held = key_text.substr(0, cut);
    for (std::size_t start = 0;;) {
      const auto plus = held.find('+', start);
      keys.emplace_back(held.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
      if (plus == std::string_view::npos) break;
      start = plus + 1;
    }
    keys.emplace_back(main_key);
  }
  // An empty piece ("" itself, or after a trailing "+") names no key Firefox
  // has: the keys around it are pressed without it.
  std::erase_if(keys, [](const std::string& key) { return key.empty(); });
  Json actions = Json::array();
  for (const auto& key : keys) actions.push_back(bidi_key_action(true, key));
  for (auto key = keys.rbegin(); key != keys.rend(); ++key) actions.push_back(bidi_key_action(false, *key));
  return actions;
}

Json bidi_wheel_source(double x, double y, double delta_x, double delta_y) {
  Json scroll = {{"type", "scroll"},
                 {"x", rounded_json_number(x)},
                 {"y", rounded_json_number(y)},
                 {"deltaX", rounded_json_number(delta_x)},
                 {"deltaY", rounded_json_number(delta_y)},
                 {"duration", 0}};
  return Json{{"type", "wheel"}, {"id", "wheel"}, {"actions", Json::array({std::move(scroll)})}};
}

// The number of a button the caller names; a name Firefox has no button for
// fails rather than pressing the left one.
static Result<int> bidi_named_button(std::string_view name) {
  if (name == "left" || name == "middle" || name == "right") return bidi_button(name);
  if (name == "back") return 3;
  if (name == "forward") return 4;
  return std::unexpected(CoreError::invalid_argument("button", fmt::format("Unknown mouse button: {}", name)));
}

rt::Task<Result<void>> bidi_click_at(BidiPage page, double x, double y, std::string button, std::uint32_t click_count) {
  if (auto ok = finite_point(x, y); !ok) co_return ok;
  auto number = bidi_named_button(button);
  if (!number) co_return std::unexpected(std::move(number.error()));
  Json source = bidi_pointer_source(bidi_click_pointer_actions(x, y, *number, click_count));
  co_return co_await perform(std::move(page), std::move(source));
}

rt::Task<Result<void>> bidi_tap(BidiPage page, double x, double y) {
  if (auto ok = finite_point(x, y); !ok) co_return ok;
  Json source = bidi_touch_source(Json::array({pointer_move(x, y, 0), pointer_press(true, 0), pointer_press(false, 0)}));
  co_return co_await perform(std::move(page), std::move(source));
}

rt::Task<Result<void>> bidi_click_sequence(BidiPage page, double x, double y, std::string button, std::uint32_t count,
                                           std::uint64_t pause_in_click, std::uint64_t pause_between) {
  if (auto ok = finite_point(x, y); !ok) co_return ok;
  auto number = bidi_named_button(button);
  if (!number) co_return std::unexpected(std::move(number.error()));
  Json actions = Json::array({pointer_move(x, y, 0)});
  for (std::uint32_t n = 1; n <= count; ++n) {
    if (n > 1 && pause_between != 0) actions.push_back(Json{{"type", "pause"}, {"duration", pause_between}});
    actions.push_back(pointer_press(true, *number));
    if (pause_in_click != 0) actions.push_back(Json{{"type", "pause"}, {"duration", pause_in_click}});
    actions.push_back(pointer_press(false, *number));
  }
  co_return co_await perform(std::move(page), bidi_pointer_source(std::move(actions)));
}

rt::Task<Result<void>> bidi_drag_and_drop(BidiPage page, MovePoint from, MovePoint to, std::uint32_t steps) {
  if (auto ok = finite_point(from.x, from.y); !ok) co_return ok;
  if (auto ok = finite_point(to.x, to.y); !ok) co_return ok;
  // The page is watched so that a drag Firefox leaves unfinished is finished
  // in the page (drag_outcome_script).
  auto watching = co_await page.evaluate(std::string(kDragWatch), *page.context_id);
  if (!watching) co_return std::unexpected(std::move(watching.error()));
  Json source = bidi_pointer_source(bidi_drag_pointer_actions(from, to, steps));
  auto performed = co_await perform(page, std::move(source));
  if (!performed) co_return performed;
  auto outcome = co_await page.evaluate(drag_outcome_script(to.x, to.y), *page.context_id);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  const auto answer = *outcome ? json::as_str(**outcome) : std::nullopt;
  const bool framed = answer == std::optional<std::string_view>("framed");
  if (framed || answer == std::optional<std::string_view>("finished")) {
    // The browser's own drag, which it never ends, is let go of before the next input.
    Json params = {{"context", *page.context_id}};
    (void)co_await page.send_command("input.releaseActions", std::move(params));
  }
  if (framed) co_return std::unexpected(CoreError::unsupported(std::string(kBidiFrameDragRefusal)));
  co_return Result<void>{};
}

rt::Task<Result<void>> bidi_pointer_move(BidiPage page, double x, double y) {
  if (auto ok = finite_point(x, y); !ok) co_return ok;
  Json source = bidi_pointer_source(Json::array({pointer_move(x, y, 0)}));
  co_return co_await perform(std::move(page), std::move(source));
}

rt::Task<Result<void>> bidi_pointer_move_smooth(BidiPage page, MovePoint from, MovePoint to, std::uint32_t steps) {
  if (auto ok = finite_point(from.x, from.y); !ok) co_return ok;
  if (auto ok = finite_point(to.x, to.y); !ok) co_return ok;
  Json source = bidi_pointer_source(bidi_smooth_move_pointer_actions(from, to, steps));
  co_return co_await perform(std::move(page), std::move(source));
}

rt::Task<Result<void>> bidi_pointer_button(BidiPage page, bool press, std::string button, double x, double y) {
  if (auto ok = finite_point(x, y); !ok) co_return ok;
  auto number = bidi_named_button(button);
  if (!number) co_return std::unexpected(std::move(number.error()));
  Json source = bidi_pointer_source(Json::array({pointer_move(x, y, 0), pointer_press(press, *number)}));
  co_return co_await perform(std::move(page), std::move(source));
}

bool bidi_start_pointer_button(const BidiPage& page, bool press, const std::string& button, double x, double y,
                               const std::function<std::move_only_function<void(Result<void>)>()>& make_done) {
  auto number = bidi_named_button(button);
  if (!finite_point(x, y) || !number) return false;
  const std::string params = json::write(
      bidi_actions(*page.context_id, bidi_pointer_source(Json::array({pointer_move(x, y, 0), pointer_press(press, *number)}))));
  return page.try_send_now("input.performActions", params, [&] {
    return BidiTransport::ReplyCallback([done = make_done()](Result<Json> reply) mutable {
      if (!reply) {
        done(std::unexpected(std::move(reply.error())));
        return;
      }
      done(Result<void>{});
    });
  });
}

rt::Task<Result<void>> bidi_mouse_wheel(BidiPage page, double x, double y, double delta_x, double delta_y) {
  co_return co_await perform(std::move(page), bidi_wheel_source(x, y, delta_x, delta_y));
}

rt::Task<Result<void>> bidi_insert_text(BidiPage page, std::string text) {
  Json params = bidi_type_actions(*page.context_id, text);
  auto sent = co_await page.send_command("input.performActions", std::move(params));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return Result<void>{};
}

rt::Task<Result<void>> bidi_hold_modifiers(BidiPage page, std::vector<Modifier> modifiers, bool press) {
  if (modifiers.empty()) co_return Result<void>{};
  if (!press) std::reverse(modifiers.begin(), modifiers.end());
  Json actions = Json::array();
  for (Modifier m : modifiers) actions.push_back(bidi_key_action(press, m.key()));
  co_return co_await perform(std::move(page), bidi_key_source(std::move(actions)));
}

rt::Task<Result<void>> bidi_key(BidiPage page, bool down, std::string key) {
  Json source = bidi_key_source(Json::array({bidi_key_action(down, key)}));
  co_return co_await perform(std::move(page), std::move(source));
}

rt::Task<Result<void>> bidi_press_key(BidiPage page, std::string key_text) {
  co_return co_await perform(std::move(page), bidi_key_source(bidi_chord_key_actions(key_text)));
}

rt::Task<Result<void>> bidi_action_click(BidiPage page, double x, double y, int button, std::uint32_t click_count,
                                         std::uint64_t delay_ms, std::uint32_t steps) {
  if (auto ok = finite_point(x, y); !ok) co_return ok;
  Json source = bidi_pointer_source(bidi_action_click_pointer_actions(x, y, button, click_count, delay_ms, steps));
  co_return co_await perform(std::move(page), std::move(source));
}

rt::Task<Result<void>> bidi_set_input_files(BidiElement element, std::vector<std::string> paths) {
  Json params = {{"context", *element.context_id},
                 {"element", {{"sharedId", *element.shared_id}}},
                 {"files", std::move(paths)}};
  auto sent = co_await element.session->transport.send("input.setFiles", std::move(params));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return Result<void>{};
}

}  // namespace kestrune
