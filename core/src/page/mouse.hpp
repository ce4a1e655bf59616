#pragma once
// The mouse of one page: pointer moves, presses and clicks at the page's
// remembered position or at given points, and the wheel. Every state it uses
// lives in the page.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "error.hpp"
#include "page/page.hpp"
#include "runtime/runtime.hpp"

namespace kestrune {

class Mouse {
 public:
  explicit Mouse(Page page) : page_(std::move(page)) {}
  const Page& page() const { return page_; }

  // One move without steps; with steps an eased move from the page's position.
  rt::Task<Result<void>> move_to(double x, double y, std::optional<std::uint32_t> steps = std::nullopt) const;
  // Press / release of `button` ("left" when absent) at the page's position.
  rt::Task<Result<void>> down(std::optional<std::string> button = std::nullopt) const;
  rt::Task<Result<void>> up(std::optional<std::string> button = std::nullopt) const;
  // Starts down() (`press`) or up() at once from the calling thread when the
  // backend can send it now: the callback `make_done` makes hears, exactly
  // once and on whichever thread has it, what down() or up() would answer.
  // False, with nothing started and `make_done` not called, otherwise.
  bool start_button(bool press, const std::optional<std::string>& button,
                    const std::function<CallDone()>& make_done) const;
  // Without a delay the backend's click with the count (default 1). With a
  // delay (0 included): a move, then `click_count` press-pause-release pairs,
  // the n-th press counted as the n-th click, so the page sees a double or
  // triple click.
  rt::Task<Result<void>> click(double x, double y, std::optional<std::string> button = std::nullopt,
                               std::optional<std::uint32_t> click_count = std::nullopt,
                               std::optional<std::uint64_t> delay_ms = std::nullopt) const;
  // A move, then two press-release pairs (the second counted as the second
  // click, so the page sees a double click), the delay between the pairs.
  rt::Task<Result<void>> dblclick(double x, double y, std::optional<std::string> button = std::nullopt,
                                  std::optional<std::uint64_t> delay_ms = std::nullopt) const;
  // One wheel event at the remembered position, which stays.
  rt::Task<Result<void>> wheel(double delta_x, double delta_y) const;

 private:
  Page page_;
};

}  // namespace kestrune
