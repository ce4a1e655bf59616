#pragma once
// The touchscreen of one page: a tap as the page's own script sees it.
#include "error.hpp"
#include "page/page.hpp"
#include "runtime/runtime.hpp"

namespace kestrune {

class Touchscreen {
 public:
  explicit Touchscreen(Page page) : page_(std::move(page)) {}
  const Page& page() const { return page_; }

  // Dispatches, in the main frame, a touchstart and a touchend (touch 1 at the
  // viewport point) on the element there, or on the body where there is none.
  // A page without touch events gets a pointerdown and a pointerup of pointer
  // type "touch" and a click instead.
  rt::Task<Result<void>> tap(double x, double y) const;

 private:
  Page page_;
};

// The tap script for the point; numbers appear as JavaScript number literals.
std::string touch_tap_script(double x, double y);

}  // namespace kestrune
