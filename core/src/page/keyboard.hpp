#pragma once
// The keyboard of one page: key presses and combinations, typing a text key by
// key, and inserting text without key events.
#include <cstdint>
#include <optional>
#include <string>

#include "error.hpp"
#include "page/page.hpp"
#include "runtime/runtime.hpp"

namespace kestrune {

class Keyboard {
 public:
  explicit Keyboard(Page page) : page_(std::move(page)) {}
  const Page& page() const { return page_; }

  rt::Task<Result<void>> down(std::string key) const { return page_.key_down(std::move(key)); }
  rt::Task<Result<void>> up(std::string key) const { return page_.key_up(std::move(key)); }
  // With a delay (0 included) and a single key: key down, pause, key up. A
  // combination ("Control+A") is pressed at once, the delay then unused. A key
  // text of one character ("+" too) is always a single key.
  rt::Task<Result<void>> press(std::string key, std::optional<std::uint64_t> delay_ms = std::nullopt) const;
  // One press per token (`typing_tokens`), the delay before every token but
  // the first; the first failure ends the typing.
  rt::Task<Result<void>> type_text(std::string text, std::optional<std::uint64_t> delay_ms = std::nullopt,
                                   std::optional<bool> named_keys = std::nullopt) const;
  rt::Task<Result<void>> insert_text(std::string text) const { return page_.insert_text(std::move(text)); }

 private:
  Page page_;
};

}  // namespace kestrune
