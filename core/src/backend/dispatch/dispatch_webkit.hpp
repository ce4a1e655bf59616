#pragma once
// The WebKit arms of the backend-neutral operations that need more than one
// call: each takes the page or element by value, so its task owns what it uses.
// Included by the dispatch files only.
#include "backend/dispatch/dispatch.hpp"

namespace kestrune {

rt::Task<Result<std::optional<std::string>>> webkit_title(WebKitPage page);
rt::Task<Result<void>> webkit_ensure_engine(WebKitPage page);
rt::Task<Result<std::string>> webkit_engine_handle(WebKitPage page);
rt::Task<Result<nlohmann::json>> webkit_evaluate(WebKitPage page, std::string expression);
rt::Task<Result<nlohmann::json>> webkit_evaluate_in_frame(WebKitPage page, std::string expression, std::string frame_id);
rt::Task<Result<AnyElement>> webkit_evaluate_to_element(WebKitPage page, std::string expression,
                                                        std::optional<std::string> frame_id);
rt::Task<Result<UtilityResult>> webkit_call_utility(WebKitPage page, std::optional<std::string> frame_id,
                                                    std::string expression, std::vector<SerializedValue> args,
                                                    std::vector<UtilityHandle> handles,
                                                    std::optional<bool> is_function, bool return_by_value);
// Lets the browser free a page object.
rt::Task<Result<void>> webkit_release_object(WebKitPage page, std::string object_id);
// An element the page reported by its remote object id, on the page's current target.
rt::Task<Result<AnyElement>> webkit_element_from_reference(WebKitPage page, std::string object_id);
// Makes the browser forget the permissions granted to the page's context.
rt::Task<Result<void>> webkit_reset_permissions(WebKitPage page);
rt::Task<Result<std::vector<AxNode>>> webkit_accessibility_tree(WebKitPage page, std::int32_t max_depth);

rt::Task<Result<void>> webkit_element_call(WebKitElement element, std::string function_declaration);
rt::Task<Result<std::optional<nlohmann::json>>> webkit_element_call_value(WebKitElement element,
                                                                          std::string function_declaration);
rt::Task<Result<void>> webkit_element_scroll_into_view(WebKitElement element);
// Focuses the element, appends the text to its value and fires one "input" and one "change".
rt::Task<Result<void>> webkit_type_text(WebKitElement element, std::string text);
// The files a file input element holds, on the session the element came from.
rt::Task<Result<void>> webkit_set_input_files(WebKitElement element, std::vector<std::string> paths);
// The same for the first element the selector matches in the page's current document.
// Writes a document into the main frame (or the named frame), and reads the main frame's markup.
rt::Task<Result<void>> webkit_set_content(WebKitPage page, std::string html, std::optional<std::string> frame_id);
rt::Task<Result<std::string>> webkit_content(WebKitPage page);

// ---- Captures.
// Prepares the page as a screenshot's options ask, captures the region with
// "Page.snapshotRect" and takes the preparation out again, also on failure.
rt::Task<Result<Bytes>> webkit_screenshot(WebKitPage page, ScreenshotParams params);
// The element's box, scrolled into the middle of the viewport.
rt::Task<Result<Bytes>> webkit_element_screenshot(WebKitElement element);

// Screencast frames of the page proxy, so they keep coming across target changes.
rt::Task<Result<ScreencastStream>> webkit_start_screencast(WebKitPage page, uint8_t quality, uint32_t max_width,
                                                           uint32_t max_height);
rt::Task<Result<ScreencastStream>> webkit_join_screencast(WebKitPage page);
rt::Task<Result<void>> webkit_stop_screencast(WebKitPage page);

// ---- Exposed functions: one binding for all of them and the page-side
// registry, set up with the first; each call is answered by its own task.
rt::Task<Result<void>> webkit_expose_binding(WebKitPage page, std::string name, ExposedFunction function);
rt::Task<Result<void>> webkit_remove_binding(WebKitPage page, std::string name);

// ---- Settings.
rt::Task<Result<void>> webkit_emulate_media(WebKitPage page, MediaRecord media);
rt::Task<Result<void>> webkit_set_extra_http_headers(WebKitPage page, std::map<std::string, std::string> headers);
rt::Task<Result<std::string>> webkit_add_init_script(WebKitPage page, std::string source);
rt::Task<Result<void>> webkit_remove_init_script(WebKitPage page, std::string id);

// ---- Input.
rt::Task<Result<void>> webkit_click_at(WebKitPage page, double x, double y, std::string button, uint32_t click_count);
rt::Task<Result<void>> webkit_action_click(WebKitPage page, double x, double y, ActionClick click);
rt::Task<Result<void>> webkit_pointer_move(WebKitPage page, double x, double y, std::vector<Modifier> modifiers);
// `steps` moves (at least one) along the line from `from` to `to`, the last at `to`.
rt::Task<Result<void>> webkit_pointer_move_smooth(WebKitPage page, MovePoint from, MovePoint to, uint32_t steps);
rt::Task<Result<void>> webkit_tap(WebKitPage page, double x, double y, std::vector<Modifier> modifiers);
rt::Task<Result<void>> webkit_drag_and_drop(WebKitPage page, double source_x, double source_y, double target_x,
                                            double target_y, uint32_t steps);
rt::Task<Result<void>> webkit_pointer_button(WebKitPage page, PointerButtonEvent event, std::string button, double x,
                                             double y, uint32_t click_count);
rt::Task<Result<void>> webkit_mouse_wheel(WebKitPage page, double x, double y, double delta_x, double delta_y);
rt::Task<Result<void>> webkit_insert_text(WebKitPage page, std::string text);
rt::Task<Result<void>> webkit_press_modifiers(WebKitPage page, std::vector<Modifier> modifiers, bool press);
rt::Task<Result<void>> webkit_send_key(WebKitPage page, std::string type, std::string key);
rt::Task<Result<void>> webkit_press_key(WebKitPage page, std::string key_text);

}  // namespace kestrune
