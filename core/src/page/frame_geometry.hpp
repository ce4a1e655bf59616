#pragma once
// Where a point of an element in a frame of another site lies in the page. The
// page-side scripts move points up through the frames they may read; a frame
// of another site hides its host element from its own document, so such a
// frame is placed from its parent's side, through the backend.
#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "backend/dispatch/dispatch.hpp"
#include "error.hpp"
#include "runtime/runtime.hpp"
#include "values/action_options.hpp"

namespace kestrune {

// A point a page-side script answered ({x, y, cut}): `cut` when an enclosing
// frame's host could not be read, the point then still in the element's own
// viewport.
struct FramePoint {
  Point point;
  bool cut = false;
};

// The point of an answer with numeric `x` and `y` (and an optional `cut`);
// none for any other value.
std::optional<FramePoint> frame_point_of(const nlohmann::json& value);

// The point in the page's top-level viewport: unchanged unless cut; a cut
// point is moved from the element's frame up, each enclosing frame adding the
// place of its viewport (its host's box plus border and padding) in its
// parent's, read on the host element in the parent's document.
rt::Task<Result<Point>> to_page_point(AnyPage page, AnyElement element, FramePoint point);

}  // namespace kestrune
