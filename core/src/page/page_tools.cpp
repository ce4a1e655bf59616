// Page tools: performance counters, the element picker and removing every route.
#include <chrono>

#include <nlohmann/json.hpp>

#include "engine/engine_source.hpp"
#include "page/frame.hpp"
#include "page/locator.hpp"
#include "page/page.hpp"
#include "util/json.hpp"

namespace kestrune {

rt::Task<Result<std::vector<PerformanceMetric>>> Page::metrics() const { return backend().metrics(); }

namespace {

// Installs the engine, then the two picker scripts in their listed order, and polls the page until
// a selection or a cancellation. There is no deadline here: the loop runs as long as the page
// reports an active picker.
rt::Task<Result<Locator>> pick_locator_task(Page page) {
  const AnyPage& backend = page.backend();
  auto installed = co_await backend.ensure_engine();
  if (!installed) co_return std::unexpected(std::move(installed.error()));
  for (std::string_view script : {highlight_support_script(), picker_script()}) {
    auto ran = co_await backend.evaluate(std::string(script));
    if (!ran) co_return std::unexpected(std::move(ran.error()));
  }
  for (;;) {
    auto polled = co_await backend.evaluate(std::string(kPickerPollExpression));
    if (!polled) co_return std::unexpected(std::move(polled.error()));
    Json state = std::move(*polled);
    // The poll may answer with JSON text or with a plain value. Text that does not parse becomes
    // null, which has neither member and so ends as a cancellation below.
    if (state.is_string()) {
      auto parsed = json::parse(state.get_ref<const std::string&>());
      state = parsed ? std::move(*parsed) : Json(nullptr);
    }
    // The selector is looked at before the active flag, so a pick still counts when the picker has
    // already switched itself off.
    if (auto selector = json::as_str(json::member(state, "selector"))) {
      auto locator = page.locator(*selector);
      if (!locator) co_return std::unexpected(std::move(locator.error()));
      co_return std::move(*locator);
    }
    if (json::as_bool(json::member(state, "active")) != std::optional<bool>(true))
      co_return std::unexpected(CoreError::interrupted("pickLocator: cancelled before a selection was made"));
    co_await rt::sleep(std::chrono::milliseconds(50));
  }
}

}  // namespace

rt::Task<Result<Locator>> Page::pick_locator() const { return pick_locator_task(*this); }

rt::Task<void> Page::unroute_all(UnrouteBehavior) const { return backend().remove_all_routes(); }

}  // namespace kestrune
