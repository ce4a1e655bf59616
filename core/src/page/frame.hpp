#pragma once
// One frame of a page: the page and the frame's id, script evaluation in the
// frame, and the element operations of a selector in it (each one the locator
// operation of the same meaning on a strict locator of this frame).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "error.hpp"
#include "page/page.hpp"
#include "runtime/runtime.hpp"
#include "values/action_options.hpp"
#include "values/input_files.hpp"
#include "values/serialized_argument.hpp"
#include "values/serialized_value.hpp"

namespace kestrune {

class JSHandle;
class Locator;
struct FilterOptions;
struct RoleOptions;
struct TextMatcher;

class Frame {
 public:
  Frame(Page page, std::shared_ptr<const std::string> frame_id)
      : page_(std::move(page)), frame_id_(std::move(frame_id)) {}
  const Page& page() const { return page_; }
  const std::string& frame_id() const { return *frame_id_; }
  const std::shared_ptr<const std::string>& shared_frame_id() const { return frame_id_; }
  bool is_main_frame() const;
  // Whether the page's frame events reported the frame detached (its iframe
  // removed); every call on it then fails with frame_detached_error(). The
  // main frame never is while its page lives.
  bool is_detached() const;

  // Strict locators evaluated in this frame (locator.cpp).
  Locator locator(std::string_view selector) const;
  Locator locator(std::string_view selector, const FilterOptions& options) const;
  Locator get_by_role(std::string_view role, const RoleOptions& options) const;
  Locator get_by_text(const TextMatcher& text, bool exact) const;
  Locator get_by_label(const TextMatcher& text, bool exact) const;
  Locator get_by_title(const TextMatcher& text, bool exact) const;
  Locator get_by_alt_text(const TextMatcher& text, bool exact) const;
  Locator get_by_placeholder(const TextMatcher& text, bool exact) const;
  Locator get_by_test_id(const TextMatcher& id) const;

  // ---- evaluation (frame.cpp) ----------------------------------------------------
  // Runs an expression or function (`is_function`; none: the page decides) in
  // this frame; an undefined argument without handles passes no argument.
  rt::Task<Result<SerializedValue>> evaluate(std::string expression, SerializedArgument arg,
                                             std::optional<bool> is_function = std::nullopt) const;
  // What hears an evaluation started without a task.
  using EvaluateDone = std::move_only_function<void(Result<SerializedValue>)>;
  // Starts evaluate() at once from the calling thread when the backend can
  // send it now (the main frame, no page objects in the argument): the
  // callback `make_done` makes hears, exactly once and on whichever thread
  // has it, what evaluate() would answer. False, with nothing started and
  // `make_done` not called, otherwise.
  bool start_evaluate(const std::string& expression, const SerializedArgument& arg, std::optional<bool> is_function,
                      const std::function<EvaluateDone()>& make_done) const;
  // The same, answering a handle (a primitive is held inline).
  rt::Task<Result<JSHandle>> evaluate_handle(std::string expression, SerializedArgument arg,
                                             std::optional<bool> is_function = std::nullopt) const;
  // An expression's JSON value in this frame's document.
  rt::Task<Result<nlohmann::json>> evaluate_expression(std::string expression) const;

  // ---- document (frame.cpp) --------------------------------------------------------
  // Polls the frame's document every 50 ms until its ready state is "complete";
  // Timeout "waiting for frame load state" after the page's default time-out.
  // Failed evaluations count as not ready, except a closed target's: a closed
  // page, or the frame detached (frame_detached_error()), ends the wait at once.
  rt::Task<Result<void>> wait_for_frame_load() const;
  // Writes the frame's whole document as the page's own content is written
  // (doctype, root attributes and inline scripts included) and waits for its
  // load, both within the page's default time-out. The main frame goes through
  // the page.
  rt::Task<Result<void>> set_content(std::string html) const;

  // ---- element operations of a selector (frame.cpp) ------------------------------
  rt::Task<Result<void>> click(std::string selector, ClickActionOptions options = {}) const;
  rt::Task<Result<void>> dblclick(std::string selector, DblClickActionOptions options = {}) const;
  rt::Task<Result<void>> hover(std::string selector, ActionOptions options = {}) const;
  rt::Task<Result<void>> tap(std::string selector, ActionOptions options = {}) const;
  rt::Task<Result<void>> fill(std::string selector, std::string value, FillOptions options = {}) const;
  rt::Task<Result<void>> type_text(std::string selector, std::string text, TypeOptions options = {}) const;
  rt::Task<Result<void>> press(std::string selector, std::string key, PressOptions options = {}) const;
  rt::Task<Result<void>> check(std::string selector, CheckOptions options = {}) const;
  rt::Task<Result<void>> uncheck(std::string selector, CheckOptions options = {}) const;
  rt::Task<Result<void>> set_checked(std::string selector, bool checked, CheckOptions options = {}) const;
  rt::Task<Result<std::vector<std::string>>> select_option(std::string selector, std::vector<SelectOptionValue> values,
                                                           SelectOptionOptions options = {}) const;
  rt::Task<Result<void>> set_input_files(std::string selector, InputFiles files,
                                         SetInputFilesOptions options = {}) const;
  rt::Task<Result<std::optional<std::string>>> get_attribute(std::string selector, std::string name) const;
  // None when the property is null or undefined, or nothing matches.
  rt::Task<Result<std::optional<std::string>>> text_content(std::string selector) const;
  // The empty text in those cases.
  rt::Task<Result<std::string>> inner_text(std::string selector) const;
  rt::Task<Result<std::string>> inner_html(std::string selector) const;
  rt::Task<Result<std::string>> input_value(std::string selector) const;
  rt::Task<Result<bool>> is_checked(std::string selector) const;
  rt::Task<Result<bool>> is_enabled(std::string selector) const;
  rt::Task<Result<bool>> is_disabled(std::string selector) const;
  rt::Task<Result<bool>> is_visible(std::string selector) const;
  rt::Task<Result<bool>> is_hidden(std::string selector) const;

 private:
  Page page_;
  std::shared_ptr<const std::string> frame_id_;
};

// The frame id an evaluation in `frame` names: none for the page's main
// frame (its current main document), else the frame's own id.
std::optional<std::string> frame_argument(const Frame& frame);

}  // namespace kestrune
