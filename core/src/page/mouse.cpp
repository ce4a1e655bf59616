/*
 * Turns mouse actions into calls on the page, choosing the route by which optional arguments are
 * present. Simple cases go straight to a page method, while those that need the remembered
 * position or several steps go through the coroutines at the top. Those take the Page by value, so
 * a suspended task holds its own Page and does not depend on the Mouse that started it.
 */
#include "page/mouse.hpp"

#include <chrono>

namespace kestrune {

namespace {

rt::Task<Result<void>> smooth_move_from_position(Page page, double x, double y, std::uint32_t steps) {
  // Copied once, so the start point stays fixed while the move runs.
  const auto from = page.mouse_position();
  co_return co_await page.move_mouse_smooth(from.x, from.y, x, y, steps);
}

rt::Task<Result<void>> button_at_position(Page page, bool press, std::string button) {
  // Read when the body runs, so the button acts where the page then has the pointer.
  const auto at = page.mouse_position();
  if (press) co_return co_await page.mouse_down(std::move(button), at.x, at.y);
  co_return co_await page.mouse_up(std::move(button), at.x, at.y);
}

// A move, then `count` presses and releases, the n-th press counted as the
// n-th click; `pause_in_click` between each press and its release,
// `pause_between` between one release and the next press.
rt::Task<Result<void>> composed_click(Page page, double x, double y, std::string button, std::uint32_t count,
                                      std::optional<std::uint64_t> pause_in_click,
                                      std::optional<std::uint64_t> pause_between) {
  auto moved = co_await page.move_mouse(x, y);
  // A failed move ends the click before any button is pressed.
  if (!moved) co_return moved;
  co_return co_await page.backend().click_sequence(x, y, std::move(button), count, pause_in_click.value_or(0),
                                                   pause_between.value_or(0));
}

}  // namespace

rt::Task<Result<void>> Mouse::move_to(double x, double y, std::optional<std::uint32_t> steps) const {
  // Tests presence, not value: a given 0 still takes the smooth path.
  if (!steps) return page_.move_mouse(x, y);
  return smooth_move_from_position(page_, x, y, *steps);
}

rt::Task<Result<void>> Mouse::down(std::optional<std::string> button) const {
  return button_at_position(page_, true, button.value_or("left"));
}

rt::Task<Result<void>> Mouse::up(std::optional<std::string> button) const {
  return button_at_position(page_, false, button.value_or("left"));
}

bool Mouse::start_button(bool press, const std::optional<std::string>& button,
                         const std::function<CallDone()>& make_done) const {
  // Uses the same "left" default as down() and up(), so both ways act on the same button.
  return page_.start_mouse_button(press ? PointerButtonEvent::Press : PointerButtonEvent::Release,
                                  button.value_or("left"), make_done);
}

rt::Task<Result<void>> Mouse::click(double x, double y, std::optional<std::string> button,
                                    std::optional<std::uint32_t> click_count,
                                    std::optional<std::uint64_t> delay_ms) const {
  std::string name = button.value_or("left");
  const std::uint32_t count = click_count.value_or(1);
  // A delay of 0 is still a delay and takes the composed path below.
  if (!delay_ms) return page_.click_at_opts(x, y, std::move(name), count);
  // The delay fills the pause inside each click: count 2 and 50 ms hold each press for 50 ms, with
  // 0 between the clicks.
  return composed_click(page_, x, y, std::move(name), count, delay_ms, std::nullopt);
}

rt::Task<Result<void>> Mouse::dblclick(double x, double y, std::optional<std::string> button,
                                       std::optional<std::uint64_t> delay_ms) const {
  // Here the delay fills the last slot instead: 50 ms gives presses with no hold and 50 ms between
  // the first release and the second press.
  return composed_click(page_, x, y, button.value_or("left"), 2, std::nullopt, delay_ms);
}

rt::Task<Result<void>> Mouse::wheel(double delta_x, double delta_y) const {
  return page_.mouse_wheel(delta_x, delta_y);
}

}  // namespace kestrune
