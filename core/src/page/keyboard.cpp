/*
 * Turns key presses and typed text into calls on the page, adding the pauses between them. Without
 * a pause to make, press() hands the key straight to the page.
 */
#include "page/keyboard.hpp"

#include <chrono>

#include "values/keys.hpp"
#include "values/input_plan.hpp"

namespace kestrune {

namespace {

// The key goes up only if it went down; `key` is copied for the first call because the second
// still needs it.
rt::Task<Result<void>> press_with_pause(Page page, std::string key, std::uint64_t delay_ms) {
  auto down = co_await page.key_down(key);
  if (!down) co_return down;
  co_await rt::sleep(std::chrono::milliseconds(delay_ms));
  co_return co_await page.key_up(std::move(key));
}

rt::Task<Result<void>> type_tokens(Page page, std::vector<std::string> tokens, std::optional<std::uint64_t> delay_ms) {
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (delay_ms && i > 0) co_await rt::sleep(std::chrono::milliseconds(*delay_ms));
    auto pressed = co_await page.press_key(std::move(tokens[i]));
    if (!pressed) co_return pressed;
  }
  co_return Result<void>{};
}

}  // namespace

rt::Task<Result<void>> Keyboard::press(std::string key, std::optional<std::uint64_t> delay_ms) const {
  // "+" alone is one character and so counts as single, while "Control+A" does not; "Enter" does,
  // having no plus sign.
  const bool single = is_single_character(key) || key.find('+') == std::string::npos;
  if (!delay_ms || !single) return page_.press_key(std::move(key));
  return press_with_pause(page_, std::move(key), *delay_ms);
}

rt::Task<Result<void>> Keyboard::type_text(std::string text, std::optional<std::uint64_t> delay_ms,
                                           std::optional<bool> named_keys) const {
  return type_tokens(page_, typing_tokens(text, named_keys.value_or(false)), delay_ms);
}

}  // namespace kestrune
