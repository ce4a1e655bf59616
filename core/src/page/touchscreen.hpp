#pragma once
// The touchscreen of one page: taps sent as the browser's own touch input.
#include "error.hpp"
#include "page/page.hpp"
#include "runtime/runtime.hpp"

namespace kestrune {

class Touchscreen {
 public:
  explicit Touchscreen(Page page) : page_(std::move(page)) {}
  const Page& page() const { return page_; }

  // One touch point goes down and up at the viewport point, through the
  // browser's input: the page sees what a finger gives (pointer events of type
  // "touch", touchstart and touchend, then the compatibility mouse events and
  // the click), as a locator's tap does.
  rt::Task<Result<void>> tap(double x, double y) const;

 private:
  Page page_;
};

}  // namespace kestrune
