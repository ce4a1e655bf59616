// The core page's pointer, keys, queries, init scripts, exposed functions and
// locator handlers. The members hand a copy of the page (or of its backend
// page) to the task, so the task does not depend on the caller's handle.
#include <nlohmann/json.hpp>

#include "page/element_handle.hpp"
#include "page/locator.hpp"
#include "page/page.hpp"
#include "page/query_selector.hpp"
#include "page/script_files.hpp"

namespace kestrune {

namespace {

// Both coordinates are written under one lock, so mouse_position cannot return the x of one move
// with the y of another.
void store_mouse_position(const Page& page, double x, double y) {
  std::lock_guard lk(page.state().mouse_mutex);
  page.state().mouse_position = PageState::Point{x, y};
}

// The position is stored after the backend has answered. While the move is under way,
// mouse_position still gives the earlier point.
rt::Task<Result<void>> move_task(Page page, double x, double y) {
  auto r = co_await page.backend().pointer_move(x, y);
  if (!r) co_return r;
  store_mouse_position(page, x, y);
  co_return Result<void>{};
}

// The start point is the caller's and is not compared with the stored position. Points between the
// two ends are not stored either: going from (0, 0) to (100, 50) records just (100, 50), once the
// whole move has succeeded.
rt::Task<Result<void>> smooth_move_task(Page page, MovePoint from, MovePoint to, std::uint32_t steps) {
  auto r = co_await page.backend().pointer_move_smooth(from, to, steps);
  if (!r) co_return r;
  store_mouse_position(page, to.x, to.y);
  co_return Result<void>{};
}

// Serves both press and release. A successful button event also moves the stored position to its
// own point, so a later wheel event starts from there.
rt::Task<Result<void>> button_task(Page page, PointerButtonEvent event, std::string button, double x, double y,
                                   std::uint32_t click_count) {
  auto r = co_await page.backend().pointer_button(event, std::move(button), x, y, click_count);
  if (!r) co_return r;
  store_mouse_position(page, x, y);
  co_return Result<void>{};
}

rt::Task<Result<void>> click_task(Page page, double x, double y, std::string button, std::uint32_t click_count) {
  auto r = co_await page.backend().click_at(x, y, std::move(button), click_count);
  if (!r) co_return r;
  store_mouse_position(page, x, y);
  co_return Result<void>{};
}

// The point comes in by value and is not written back, so scrolling leaves the stored position
// unchanged.
rt::Task<Result<void>> wheel_task(AnyPage page, PageState::Point at, double delta_x, double delta_y) {
  co_return co_await page.mouse_wheel(at.x, at.y, delta_x, delta_y);
}

rt::Task<Result<void>> insert_text_task(AnyPage page, std::string text) {
  co_return co_await page.insert_text(std::move(text));
}

// Gives three outcomes: an error when the look-up or the making of the handle fails, a successful
// empty optional when nothing matches, and otherwise the handle.
rt::Task<Result<std::optional<ElementHandle>>> query_task(Page page, std::string selector) {
  auto element = co_await query_selector_element(page.backend(), std::move(selector));
  if (!element) co_return std::unexpected(std::move(element.error()));
  // The outer Result has been checked above; this tests the optional inside it, so no match is a
  // success and not an error.
  if (!*element) co_return std::optional<ElementHandle>();
  auto handle = co_await ElementHandle::create(std::move(**element), page);
  if (!handle) co_return std::unexpected(std::move(handle.error()));
  co_return std::optional<ElementHandle>(std::move(*handle));
}

// Handles are made one after another, which keeps the order of the elements. The first that fails
// ends the call with its error, and the handles already made are dropped instead of being returned
// as a partial list.
rt::Task<Result<std::vector<ElementHandle>>> query_all_task(Page page, std::string selector) {
  auto elements = co_await query_selector_all_elements(page.backend(), std::move(selector));
  if (!elements) co_return std::unexpected(std::move(elements.error()));
  std::vector<ElementHandle> out;
  out.reserve(elements->size());
  for (auto& element : *elements) {
    auto handle = co_await ElementHandle::create(std::move(element), page);
    if (!handle) co_return std::unexpected(std::move(handle.error()));
    out.push_back(std::move(*handle));
  }
  co_return out;
}

// The script is read in full before the backend hears of it, so a source that cannot be read
// registers nothing.
rt::Task<Result<Disposable>> init_script_task(AnyPage page, InitScriptSource source,
                                              std::optional<nlohmann::json> arg) {
  auto read = read_evaluation_script(std::move(source), std::move(arg));
  auto script = co_await std::move(read);
  if (!script) co_return std::unexpected(std::move(script.error()));
  auto identifier = co_await page.add_init_script(std::move(*script));
  if (!identifier) co_return std::unexpected(std::move(identifier.error()));
  // The undo action owns a copy of the backend page and the identifier, so it can run after this
  // task and the caller's page handle are gone.
  Disposable::Action undo = [page, id = std::move(*identifier)] { return page.remove_init_script(id); };
  co_return Disposable(std::move(undo));
}

}  // namespace

// ---- pointer ----------------------------------------------------------------------------

PageState::Point Page::mouse_position() const {
  std::lock_guard lk(state().mouse_mutex);
  return state().mouse_position;
}

// The task-returning input members from here on do not ask for an input turn themselves. A caller
// that needs them in order runs them through in_input_order, which holds the turn while the work
// runs.
rt::Task<Result<void>> Page::move_mouse(double x, double y) const { return move_task(*this, x, y); }

rt::Task<Result<void>> Page::move_mouse_smooth(double from_x, double from_y, double to_x, double to_y,
                                               std::uint32_t steps) const {
  return smooth_move_task(*this, MovePoint{from_x, from_y}, MovePoint{to_x, to_y}, steps);
}

rt::Task<Result<void>> Page::mouse_down(std::string button, double x, double y, std::uint32_t click_count) const {
  return button_task(*this, PointerButtonEvent::Press, std::move(button), x, y, click_count);
}

rt::Task<Result<void>> Page::mouse_up(std::string button, double x, double y, std::uint32_t click_count) const {
  return button_task(*this, PointerButtonEvent::Release, std::move(button), x, y, click_count);
}

bool Page::start_mouse_button(PointerButtonEvent event, const std::string& button,
                              const std::function<CallDone()>& make_done) const {
  // Only while no input call of the page holds or waits for its turn: one
  // sent now could overtake it. The turn is held until the reply.
  auto turn = try_input_turn();
  if (!turn) return false;
  // Read while the turn is held, so an input call that waits for its turn cannot move the mouse
  // between this read and the reply.
  const auto at = mouse_position();
  // The inner function captures by reference and moves the turn out, so it may run once at most,
  // and only before this call returns. If it is not run, the turn is still in the local variable
  // and is released on return. The click count is fixed at 1.
  return start_pointer_button(backend(), event, button, at.x, at.y, 1, [&] {
    // The callback owns a page copy, the point and the turn, since the reply can come after this
    // function has returned. It is mutable because unlocking changes the captured turn.
    return CallDone([page = *this, at, turn = std::move(*turn), done = make_done()](Result<void> result) mutable {
      if (result) store_mouse_position(page, at.x, at.y);
      // The settling is queued before the next input call may go on.
      done(std::move(result));
      turn.unlock();
    });
  });
}

rt::Task<Result<void>> Page::click_at(double x, double y) const { return click_task(*this, x, y, "left", 1); }

rt::Task<Result<void>> Page::click_at_opts(double x, double y, std::string button, std::uint32_t click_count) const {
  return click_task(*this, x, y, std::move(button), click_count);
}

// The position is read when the call is made, not when the task runs: a move that finishes in
// between does not change where the wheel event goes.
rt::Task<Result<void>> Page::mouse_wheel(double delta_x, double delta_y) const {
  return wheel_task(backend(), mouse_position(), delta_x, delta_y);
}

// ---- keys -------------------------------------------------------------------------------

rt::Task<Result<void>> Page::key_down(std::string key) const { return backend().key_down(std::move(key)); }

rt::Task<Result<void>> Page::key_up(std::string key) const { return backend().key_up(std::move(key)); }

// The backend's own task is returned with the text passed on as given; splitting a combination is
// left to the backend.
rt::Task<Result<void>> Page::press_key(std::string key_text) const {
  return backend().press_key(std::move(key_text));
}

rt::Task<Result<void>> Page::insert_text(std::string text) const {
  return insert_text_task(backend(), std::move(text));
}

// ---- queries ----------------------------------------------------------------------------

rt::Task<Result<std::optional<ElementHandle>>> Page::query_selector(std::string selector) const {
  return query_task(*this, std::move(selector));
}

rt::Task<Result<std::vector<ElementHandle>>> Page::query_selector_all(std::string selector) const {
  return query_all_task(*this, std::move(selector));
}

// ---- init scripts, exposed functions, locator handlers ----------------------------------

rt::Task<Result<Disposable>> Page::add_init_script(InitScriptSource source, std::optional<nlohmann::json> arg) const {
  return init_script_task(backend(), std::move(source), std::move(arg));
}

rt::Task<Result<void>> Page::expose_function(std::string name, ExposedFunction function) const {
  return backend().expose_binding(std::move(name), std::move(function));
}

Result<void> Page::add_locator_handler(const Locator& locator, LocatorHandlerFn handler,
                                       std::optional<std::uint32_t> times, bool no_wait_after) const {
  // A main-frame locator of another page is refused as well: its handler
  // would never see this page's elements.
  const Frame& frame = locator.frame();
  // Pages compare by their shared state, so a locator made through another handle of the same page
  // is accepted.
  if (!(frame.page() == *this) || !frame.is_main_frame())
    return std::unexpected(
        CoreError::protocol("addLocatorHandler", "Locator must belong to the main frame of this page"));
  // This comes after the frame check, so a locator of another page fails even with times 0. No id
  // is used up here.
  if (times && *times == 0) return {};
  auto entry = std::make_shared<LocatorHandler>();
  entry->selector = locator.selector();
  entry->times = times;
  entry->handler = std::make_shared<const LocatorHandlerFn>(std::move(handler));
  entry->no_wait_after = no_wait_after;
  // The entry is filled before the lock is taken. The id and the append share one lock, so the
  // list stays in rising id order.
  std::lock_guard lk(state().locator_handlers_mutex);
  // The counter is raised first and then used: from 0 the first handler gets 1. Removing handlers
  // does not lower it, so an id is not given out again.
  entry->id = ++state().next_locator_handler_id;
  state().locator_handlers.push_back(std::move(entry));
  return {};
}

void Page::remove_locator_handler(std::string_view selector) const {
  // Declared before the lock guard, so it is destroyed after it. Dropping the last reference can
  // destroy the caller's handler function, and whatever that destructor does then runs without the
  // mutex held.
  std::vector<std::shared_ptr<LocatorHandler>> removed;  // released after the lock
  std::lock_guard lk(state().locator_handlers_mutex);
  auto& list = state().locator_handlers;
  // The iterator steps forward only past entries that stay, because erase already returns the next
  // one. Removing "a" from a, a, b takes both: after the first erase the iterator stands on the
  // second a, which an extra step would skip. A selector with no handler leaves the list as it is.
  for (auto it = list.begin(); it != list.end();) {
    if ((*it)->selector == selector) {
      removed.push_back(std::move(*it));
      it = list.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace kestrune
