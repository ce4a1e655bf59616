/*
 * Sends keyboard and mouse input to a page as CDP commands. Builders for keys and clicks produce a
 * list of commands, and the helpers here either send it one reply at a time or start all of it and
 * gather the replies. The clicks read state shared through the page first (held modifiers or the
 * last mouse position) and record the new position once the browser has accepted the input. The
 * public functions take the page by reference, so the caller keeps it alive until the returned
 * task ends.
 */
#include "backend/cdp/input.hpp"

#include <chrono>
#include <utility>
#include <vector>

#include "backend/cdp/keyboard.hpp"
#include "backend/cdp/ordered_all.hpp"

namespace kestrune {
namespace {

// Takes page and command by value, so each task in a batch owns what it sends. The reply's content
// is dropped and just success or the error is passed on.
rt::Task<Result<void>> send_one(CdpPage page, CdpCommand command) {
  auto r = co_await page.send(std::move(command.method), std::move(command.params));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return Result<void>{};
}

// Stops at the first failure, so the commands after it are not sent; an empty list succeeds.
rt::Task<Result<void>> send_in_turn(const CdpPage& page, std::vector<CdpCommand> commands) {
  for (auto& c : commands) {
    auto r = co_await send_one(page, std::move(c));
    if (!r) co_return r;
  }
  co_return Result<void>{};
}

// Written back to back, replies awaited together; the first failure in order.
rt::Task<Result<void>> send_together(const CdpPage& page, std::vector<CdpCommand> commands) {
  std::vector<rt::Task<Result<void>>> tasks;
  tasks.reserve(commands.size());
  for (auto& c : commands) tasks.push_back(send_one(page, std::move(c)));
  // The outcomes are checked after all tasks have ended, so a failed command does not stop the
  // others from being sent.
  auto outcomes = co_await run_all_in_order(std::move(tasks));
  for (auto& o : outcomes) {
    if (!o) co_return o;
  }
  co_return Result<void>{};
}

// The lock covers one plain assignment and is gone before the caller suspends again.
void record_position(const CdpPage& page, double x, double y) {
  std::lock_guard lk(page.mouse_position->mutex);
  page.mouse_position->point = MousePoint{x, y};
}

}  // namespace

rt::Task<Result<void>> key_down(const CdpPage& page, std::string key, std::uint32_t modifiers) {
  CdpCommand c{std::string(kDispatchKeyEvent), key_down_params(key, modifiers)};
  co_return co_await send_one(page, std::move(c));
}

rt::Task<Result<void>> press_key_up(const CdpPage& page, std::string key, std::uint32_t modifiers) {
  CdpCommand c{std::string(kDispatchKeyEvent), press_key_up_params(key, modifiers)};
  co_return co_await send_one(page, std::move(c));
}

rt::Task<Result<void>> key_up(const CdpPage& page, std::string key, std::uint32_t held) {
  CdpCommand c{std::string(kDispatchKeyEvent), key_up_params(key, held)};
  co_return co_await send_one(page, std::move(c));
}

rt::Task<Result<void>> press_key(const CdpPage& page, std::string key_text, std::uint32_t held) {
  co_return co_await send_in_turn(page, press_key_commands(key_text, held));
}

rt::Task<Result<void>> press_modifiers(const CdpPage& page, std::vector<Modifier> modifiers) {
  co_return co_await send_in_turn(page, press_modifiers_commands(modifiers));
}

rt::Task<Result<void>> release_modifiers(const CdpPage& page, std::vector<Modifier> modifiers) {
  co_return co_await send_in_turn(page, release_modifiers_commands(modifiers));
}

rt::Task<Result<void>> click(const CdpPage& page, std::string button, double x, double y,
                             std::uint32_t click_count) {
  // Read once, so press and release are built from the same modifier bits; zero becomes nullopt.
  const std::uint32_t held = page.held_modifiers->load();
  auto commands = click_commands(button, x, y, click_count, held != 0 ? std::optional<std::uint32_t>(held) : std::nullopt);
  auto r = co_await send_together(page, std::move(commands));
  if (!r) co_return r;
  record_position(page, x, y);
  co_return Result<void>{};
}

rt::Task<Result<void>> click_at(const CdpPage& page, double x, double y, CdpClickSettings settings) {
  std::optional<MousePoint> recorded;
  {
    // The point is copied out in its own block: the mutex must not stay locked across the awaits
    // below.
    std::lock_guard lk(page.mouse_position->mutex);
    recorded = page.mouse_position->point;
  }
  auto plan = click_at_plan(x, y, settings, recorded);
  if (plan.quick) {
    // One flat list keeps the order moves, press, release, press, release for a double click.
    std::vector<CdpCommand> all = std::move(plan.moves);
    for (auto& c : plan.clicks) {
      all.push_back(std::move(c.press));
      all.push_back(std::move(c.release));
    }
    auto r = co_await send_together(page, std::move(all));
    if (!r) co_return r;
  } else {
    auto moved = co_await send_in_turn(page, std::move(plan.moves));
    if (!moved) co_return moved;
    for (auto& c : plan.clicks) {
      auto pressed = co_await send_one(page, std::move(c.press));
      if (!pressed) co_return pressed;
      // The pause starts after the press is acknowledged, so the button is down for at least this
      // long.
      if (plan.delay_ms > 0) co_await rt::sleep(std::chrono::milliseconds(plan.delay_ms));
      auto released = co_await send_one(page, std::move(c.release));
      if (!released) co_return released;
    }
  }
  // Reached after every command succeeded; a failure above leaves the old position in place.
  record_position(page, x, y);
  co_return Result<void>{};
}

}  // namespace kestrune
