#pragma once
// The input a Firefox page takes: each operation is one input.performActions
// command of one input source, whose reply is not read; nothing is released
// afterwards. The builders give the params (or the source's actions) alone.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "error.hpp"
#include "runtime/runtime.hpp"
#include "values/input_plan.hpp"
#include "values/keys.hpp"

namespace kestrune {

struct BidiPage;
struct BidiElement;

// A left click at a viewport point (rounded to whole pixels).
nlohmann::json bidi_click_actions(std::string_view context, double x, double y);
// A key down and up per character of `text`, each character as itself.
nlohmann::json bidi_type_actions(std::string_view context, std::string_view text);
// The params around one input source.
nlohmann::json bidi_actions(std::string_view context, nlohmann::json source);
// The mouse pointer source with these actions.
nlohmann::json bidi_pointer_source(nlohmann::json actions);
// The touch pointer source with these actions.
nlohmann::json bidi_touch_source(nlohmann::json actions);
// The keyboard source with these actions.
nlohmann::json bidi_key_source(nlohmann::json actions);
// {"type": "keyDown"|"keyUp", "value": the key's WebDriver value}.
nlohmann::json bidi_key_action(bool down, std::string_view key_name);
// The pointer button of a button name: 2 "right", 1 "middle", 0 otherwise.
int bidi_button(std::string_view name);

// ---- Pointer actions (coordinates rounded to whole pixels).
// A move to the point, then a press and a release of `button` per click.
nlohmann::json bidi_click_pointer_actions(double x, double y, int button, std::uint32_t click_count);
// A move to `from`, the left button pressed, eased moves to `to` in `steps`
// (at least one) taking about 250 ms together, the button released.
nlohmann::json bidi_drag_pointer_actions(MovePoint from, MovePoint to, std::uint32_t steps);
// A move to `from`, then `steps` (at least one) even moves to `to` taking
// about 100 ms together.
nlohmann::json bidi_smooth_move_pointer_actions(MovePoint from, MovePoint to, std::uint32_t steps);
// The click of an element action: `steps` (at least one) moves to the point,
// the moves before the last at i/steps of its coordinates, then per click a
// press, a pause of `delay_ms` when not 0, and a release.
nlohmann::json bidi_action_click_pointer_actions(double x, double y, int button, std::uint32_t click_count,
                                                 std::uint64_t delay_ms, std::uint32_t steps);
// The key actions of a key or chord: a key down per key in written order (the
// main key last), then a key up per key in reverse order; an empty piece is
// left out.
nlohmann::json bidi_chord_key_actions(std::string_view key_text);
// The wheel source of one scroll at (x, y) of the viewport.
nlohmann::json bidi_wheel_source(double x, double y, double delta_x, double delta_y);

// ---- The page's input operations.
rt::Task<Result<void>> bidi_click_at(BidiPage page, double x, double y, std::string button, std::uint32_t click_count);
rt::Task<Result<void>> bidi_drag_and_drop(BidiPage page, MovePoint from, MovePoint to, std::uint32_t steps);
rt::Task<Result<void>> bidi_pointer_move(BidiPage page, double x, double y);
rt::Task<Result<void>> bidi_pointer_move_smooth(BidiPage page, MovePoint from, MovePoint to, std::uint32_t steps);
// A move to the point, then a press (or a release) of the button.
rt::Task<Result<void>> bidi_pointer_button(BidiPage page, bool press, std::string button, double x, double y);
// The same sent at once from this thread when the page's connection can take
// it: the callback `make_done` makes hears, exactly once and on whichever
// thread has it, what bidi_pointer_button would answer. False, with nothing
// sent and `make_done` not called, otherwise (a point or button the task
// refuses included).
bool bidi_start_pointer_button(const BidiPage& page, bool press, const std::string& button, double x, double y,
                               const std::function<std::move_only_function<void(Result<void>)>()>& make_done);
rt::Task<Result<void>> bidi_mouse_wheel(BidiPage page, double x, double y, double delta_x, double delta_y);
rt::Task<Result<void>> bidi_insert_text(BidiPage page, std::string text);
// Key downs of the modifiers in list order, or key ups from last to first;
// nothing is sent for an empty list.
rt::Task<Result<void>> bidi_hold_modifiers(BidiPage page, std::vector<Modifier> modifiers, bool press);
rt::Task<Result<void>> bidi_key(BidiPage page, bool down, std::string key);
rt::Task<Result<void>> bidi_press_key(BidiPage page, std::string key_text);
// The click of an element action; `button` as bidi_button numbers it.
rt::Task<Result<void>> bidi_action_click(BidiPage page, double x, double y, int button, std::uint32_t click_count,
                                         std::uint64_t delay_ms, std::uint32_t steps);
// Files of a file input element.
rt::Task<Result<void>> bidi_set_input_files(BidiElement element, std::vector<std::string> paths);

// Why a drag from or into a child frame fails on Firefox.
inline constexpr std::string_view kBidiFrameDragRefusal =
    "Firefox does not carry an HTML drag made by input actions into or out of a child frame: the frame's element "
    "gets the dragenter and dragover, the frame's document none, so there is no drop target in it";

// A touch at a viewport point: a touch pointer ("touch") goes down and up there.
rt::Task<Result<void>> bidi_tap(BidiPage page, double x, double y);
// A move to the point and `count` presses and releases of `button` in one
// action list, so the page counts them as one multiple click; a pause of
// `pause_in_click` ms inside each click and of `pause_between` ms between two.
rt::Task<Result<void>> bidi_click_sequence(BidiPage page, double x, double y, std::string button, std::uint32_t count,
                                           std::uint64_t pause_in_click, std::uint64_t pause_between);

}  // namespace kestrune
