// Placing a point of a frame of another site in the page, frame by frame.
#include "page/frame_geometry.hpp"

#include <mutex>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "events/frame_cache.hpp"
#include "util/json.hpp"
#include "values/script_text.hpp"

namespace kestrune {

namespace {

// Frames nested deeper than this are taken for a loop in the frame records.
constexpr unsigned kMaxFrameDepth = 64;

// Run on a frame's host element: the place of the frame's viewport in the
// host document's viewport, moved further up as far as that document may read.
std::string host_offset_function() {
  // getBoundingClientRect measures the border box, while a frame's viewport starts inside border
  // and padding, so both are added. A host at left 100 with a 2px border and 5px padding gives x =
  // 107. Padding text that does not parse counts as 0.
  return "function() { var r = this.getBoundingClientRect(); var s = getComputedStyle(this); "
         "var x = r.left + this.clientLeft + (parseFloat(s.paddingLeft) || 0); "
         "var y = r.top + this.clientTop + (parseFloat(s.paddingTop) || 0); " +
         to_top_level_script("x", "y") + " return { x: x, y: y, cut: __cut }; }";
}

// None when the page has no cache, the frame is not in it, or its record names no parent;
// parent_frame() treats the three alike. The id is copied out while the lock is held.
std::optional<std::string> cached_parent(AnyPage page, const std::string& frame_id) {
  const auto& cache = page.frame_cache();
  if (!cache) return std::nullopt;
  std::lock_guard lock(cache->mutex);
  auto it = cache->frames.find(frame_id);
  if (it == cache->frames.end()) return std::nullopt;
  return it->second.info.parent_frame_id;
}

// The cache answers without a backend call; the frame tree is fetched only when it has no parent
// to give. A frame the tree lists without a parent ends in the error too.
rt::Task<Result<std::string>> parent_frame(AnyPage page, std::string frame_id) {
  if (auto parent = cached_parent(page, frame_id)) co_return std::move(*parent);
  auto tree = co_await page.frame_tree();
  if (!tree) co_return std::unexpected(std::move(tree.error()));
  for (auto& frame : *tree)
    if (frame.frame_id == frame_id && frame.parent_frame_id) co_return std::move(*frame.parent_frame_id);
  co_return std::unexpected(CoreError::backend(fmt::format("the parent of frame {} is not known", frame_id)));
}

// Walks from the element's frame upwards, adding one host offset per step. A local point (10, 20),
// a cut offset (100, 50) and then an uncut one (5, 5) give (115, 75).
rt::Task<Result<Point>> place_task(AnyPage page, AnyElement element, Point local) {
  auto frame = co_await page.element_frame(element);
  if (!frame) co_return std::unexpected(std::move(frame.error()));
  if (!*frame) co_return std::unexpected(CoreError::backend("the frame that holds the element was not found"));
  std::string frame_id = std::move(**frame);
  Point total = local;
  const std::string script = host_offset_function();
  for (unsigned depth = 0; depth < kMaxFrameDepth; ++depth) {
    auto host = co_await page.frame_owner(frame_id);
    if (!host) co_return std::unexpected(std::move(host.error()));
    auto answer = co_await host->call_js_fn_value(script);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    auto offset = *answer ? frame_point_of(**answer) : std::nullopt;
    if (!offset)
      co_return std::unexpected(CoreError::backend(fmt::format("could not read the place of frame {}", frame_id)));
    total.x += offset->point.x;
    total.y += offset->point.y;
    // An uncut offset already reaches the top-level viewport, so adding another parent's offset
    // would count that distance twice.
    if (!offset->cut) co_return total;
    auto parent = co_await parent_frame(page, frame_id);
    if (!parent) co_return std::unexpected(std::move(parent.error()));
    frame_id = std::move(*parent);
  }
  co_return std::unexpected(CoreError::backend(fmt::format("frames nested deeper than {}", kMaxFrameDepth)));
}

}  // namespace

// Integers are accepted and widened to double. A `cut` that is not a boolean, such as 1, counts as
// false.
std::optional<FramePoint> frame_point_of(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto& x = json::member(value, "x");
  const auto& y = json::member(value, "y");
  if (!x.is_number() || !y.is_number()) return std::nullopt;
  const auto& cut = json::member(value, "cut");
  return FramePoint{Point{x.get<double>(), y.get<double>()}, cut.is_boolean() && cut.get<bool>()};
}

rt::Task<Result<Point>> to_page_point(AnyPage page, AnyElement element, FramePoint point) {
  if (!point.cut) {
    // The lambda captures nothing and takes the point by value, so the coroutine owns its copy and
    // may outlive both the lambda and this call.
    auto kept = [](Point p) -> rt::Task<Result<Point>> { co_return p; };
    return kept(point.point);
  }
  return place_task(std::move(page), std::move(element), point.point);
}

}  // namespace kestrune
