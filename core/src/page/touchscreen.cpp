#include "page/touchscreen.hpp"

#include <vector>

namespace kestrune {

rt::Task<Result<void>> Touchscreen::tap(double x, double y) const {
  // The keys the keyboard holds go with the touch; no others are pressed.
  return page_.backend().tap(x, y, std::vector<Modifier>{});
}

}  // namespace kestrune
