// The page text snapshot.
#include "recording/text_snapshot.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/engine_source.hpp"
#include "page/page.hpp"
#include "recording/snapshot_render.hpp"
#include "util/json.hpp"

namespace kestrune {

namespace {

// Builds a page's text snapshot: a short header with address, title, console errors and scroll
// position, followed by the rendered accessibility tree. build_task starts five page queries at
// once, joins them, and then renders from their results. Only a failed tree query fails the
// snapshot; the other queries fall back to zero, an empty text or no line. Reference numbers and
// tracked fingerprints live in the page's snapshot state, whose lock is held from before the
// queries until the result is built.
struct Scroll {
  std::int64_t y = 0, height = 0, viewport = 0;
};

// The helper script has to be in the page before consoleErrors() is called. Any failure counts as
// 0, which drops the console line from the header.
rt::Task<std::int64_t> console_errors(AnyPage page) {
  auto engine = co_await ensure_mcp_helpers(page);
  if (!engine) co_return 0;
  auto count = co_await page.evaluate(fmt::format("{}.consoleErrors()", *engine));
  if (!count || !json::is_integer(*count)) co_return 0;
  co_return json::as_i64(*count).value_or(0);
}

// A number that cannot be read becomes 0, and a height of 0 later suppresses the scroll line.
rt::Task<std::optional<Scroll>> scroll_info(AnyPage page) {
  auto engine = co_await page.engine_handle();
  if (!engine) co_return std::nullopt;
  auto text = co_await evaluate_string(page, fmt::format("{}.scrollInfo()", *engine));
  if (!text) co_return std::nullopt;
  auto parsed = json::parse(*text);
  if (!parsed) co_return std::nullopt;
  co_return Scroll{json::as_i64(json::member(*parsed, "scrollY")).value_or(0),
                   json::as_i64(json::member(*parsed, "scrollHeight")).value_or(0),
                   json::as_i64(json::member(*parsed, "viewportHeight")).value_or(0)};
}

rt::Task<std::string> or_empty(rt::Task<Result<std::string>> text) {
  auto value = co_await std::move(text);
  co_return value ? std::move(*value) : std::string();
}

rt::Task<std::string> page_title(AnyPage page) {
  auto title = co_await page.title();
  co_return title && *title ? std::move(**title) : std::string();
}

// Waits for a spawned task and gives the fallback when the join brings no result, so a task that
// died does not stop the snapshot by itself.
template <class T>
rt::Task<T> joined_or(rt::JoinHandle<T> handle, T fallback) {
  auto joined = co_await handle.join();
  co_return joined ? std::move(*joined) : std::move(fallback);
}

rt::Task<Result<AiSnapshot>> build_task(Page page, AiSnapshotOptions options) {
  // Serializes snapshots that share this state, so two of them cannot interleave while numbering
  // references or replacing a track.
  auto memory = co_await page.state().snapshot_state->lock();
  const AnyPage& backend = page.backend();

  auto errors = rt::spawn(console_errors(backend));
  auto scroll = rt::spawn(scroll_info(backend));
  auto tree = rt::spawn(backend.accessibility_tree(options.depth.value_or(-1)));
  auto href = rt::spawn(or_empty(evaluate_string(backend, "location.href")));
  auto title = rt::spawn(page_title(backend));

  const std::int64_t error_count = co_await joined_or<std::int64_t>(std::move(errors), 0);
  const auto scrolled = co_await joined_or<std::optional<Scroll>>(std::move(scroll), std::nullopt);
  // The fallback is itself an error, so a lost tree task is reported just like a failed query.
  auto nodes = co_await joined_or<Result<std::vector<AxNode>>>(
      std::move(tree), std::unexpected(CoreError::backend("accessibility tree query ended")));
  const std::string address = co_await joined_or<std::string>(std::move(href), "");
  const std::string heading = co_await joined_or<std::string>(std::move(title), "");
  // Checked only after the five joins, so an early return leaves none of the spawned queries
  // running.
  if (!nodes) co_return std::unexpected(std::move(nodes.error()));

  std::string header = fmt::format("### Page\n- URL: {}\n- Title: {}\n", address, heading);
  if (error_count > 0) header += fmt::format("- Console: {} errors\n", error_count);
  if (scrolled && scrolled->height >= 1)
    header += fmt::format("- Scroll: {}/{}px (viewport: {}px)\n", scrolled->y, scrolled->height, scrolled->viewport);
  header += "\n### Snapshot\n";

  auto rendered = render_snapshot_tree(*nodes, std::nullopt, &memory->refs);
  AiSnapshot out{header + rendered.text, std::nullopt, std::move(rendered.ref_map)};
  if (options.track) {
    // Answers none on the first snapshot under this key or when nothing changed; incremental then
    // stays empty.
    auto changed = hash_snapshot_nodes(memory->tracks, *options.track, *nodes);
    if (changed) {
      // Uses the same refs as the full rendering, so a node shown in both texts has the same
      // number. This text carries no header.
      auto incremental = render_snapshot_tree(*nodes, changed, &memory->refs);
      if (!incremental.text.empty()) out.incremental = std::move(incremental.text);
    }
  }
  co_return out;
}

// Answers the engine handle as an expression that callers put in front of a helper call. The
// script is evaluated again on each call, after the engine is available.
rt::Task<Result<std::string>> ensure_mcp_helpers_task(AnyPage page) {
  auto engine = co_await page.engine_handle();
  if (!engine) co_return std::unexpected(std::move(engine.error()));
  auto added = co_await page.evaluate(std::string(tool_helper_script()));
  if (!added) co_return std::unexpected(std::move(added.error()));
  co_return std::move(*engine);
}

// Only a failed evaluation is an error; a result that is not a string becomes an empty one.
rt::Task<Result<std::string>> evaluate_string_task(AnyPage page, std::string expression) {
  auto value = co_await page.evaluate(std::move(expression));
  if (!value) co_return std::unexpected(std::move(value.error()));
  co_return value->is_string() ? value->get<std::string>() : std::string();
}

}  // namespace

rt::Task<Result<AiSnapshot>> build_ai_snapshot(Page page, AiSnapshotOptions options) {
  return build_task(std::move(page), std::move(options));
}

// Not a coroutine itself: the task takes its own AnyPage by value, so the caller's reference need
// not outlive this call. evaluate_string does the same.
rt::Task<Result<std::string>> ensure_mcp_helpers(const AnyPage& page) { return ensure_mcp_helpers_task(page); }

rt::Task<Result<std::string>> evaluate_string(const AnyPage& page, std::string expression) {
  return evaluate_string_task(page, std::move(expression));
}

}  // namespace kestrune
