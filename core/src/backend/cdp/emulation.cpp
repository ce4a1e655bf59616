/*
 * Applies emulation settings to one page through its protocol session: viewport metrics, media,
 * init scripts and a context's options as a set. Both viewport setters and the viewport steps of
 * the options end in apply_metrics, which compares with the metrics last recorded for the page.
 * apply_context_options takes a snapshot of the page's state, has the options split into branches,
 * runs each branch as its own task and joins the failures. The recorded metrics, the screen size
 * and the page-viewport flag sit behind pointers, so tasks working on copies of the page see the
 * same ones.
 */
#include "backend/cdp/emulation.hpp"

#include <utility>
#include <variant>
#include <vector>

#include "backend/cdp/interception.hpp"
#include "backend/cdp/ordered_all.hpp"
#include "backend/cdp/reply.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace kestrune {
namespace {

// The metrics command unless the page already has exactly these metrics, then
// touch emulation for a touch viewport.
rt::Task<Result<void>> apply_metrics(CdpPage page, Json metrics, bool touch) {
  // Compared in a scope of its own, so that the mutex is not held across the await that follows.
  bool same = false;
  {
    std::lock_guard lk(page.last_device_metrics->mutex);
    same = page.last_device_metrics->value && *page.last_device_metrics->value == metrics;
  }
  if (!same) {
    auto r = co_await page.send("Emulation.setDeviceMetricsOverride", metrics);
    if (!r) co_return std::unexpected(std::move(r.error()));
    std::lock_guard lk(page.last_device_metrics->mutex);
    // Recorded only after the browser accepted the metrics; after a failure the old record stays,
    // and the next attempt sends them again.
    page.last_device_metrics->value = std::move(metrics);
  }
  // Sent even when the metrics were unchanged and skipped above.
  if (touch) {
    auto command = touch_emulation_command();
    auto r = co_await page.send(std::move(command.method), std::move(command.params));
    (void)r;
  }
  co_return Result<void>{};
}

// Steps run in order, and the first failure that counts ends the branch with its later steps
// unsent. The branch is a copy because its commands are moved out, while the caller still needs
// the original to report failures.
rt::Task<Result<void>> run_branch(CdpPage page, ContextOptionBranch branch) {
  for (auto& step : branch.steps) {
    if (auto* send = std::get_if<BranchSend>(&step)) {
      Result<Json> r;
      if (send->browser_target) {
        r = co_await page.transport.send_command(std::move(send->command.method), std::move(send->command.params));
      } else {
        r = co_await page.send(std::move(send->command.method), std::move(send->command.params));
      }
      if (!r && !send->ignore_outcome) co_return std::unexpected(std::move(r.error()));
    } else if (auto* viewport = std::get_if<BranchSetViewport>(&step)) {
      auto r = co_await apply_metrics(page, std::move(viewport->metrics), viewport->viewport.touch);
      if (!r) co_return r;
    } else if (auto* credentials = std::get_if<BranchHttpCredentials>(&step)) {
      {
        // The credentials are in place before interception starts, so a request held right after
        // that can already find them. The inner scope gives up the write lock before the next
        // await.
        auto cell = co_await page.http_credentials->write();
        *cell = credentials->credentials;
      }
      auto r = co_await enable_interception(page);
      if (!r) co_return r;
    }
  }
  co_return Result<void>{};
}

}  // namespace

rt::Task<Result<void>> set_viewport(const CdpPage& page, ViewportSpec viewport) {
  auto metrics = device_metrics_params(viewport);
  co_return co_await apply_metrics(page, std::move(metrics), viewport.has_touch);
}

rt::Task<Result<void>> set_page_viewport(const CdpPage& page, ViewportSpec viewport) {
  // Set before the first await, so that options applied while the metrics are still on their way
  // already see the page's own viewport.
  page.page_viewport_set->store(true);
  auto metrics = device_metrics_params(viewport);
  {
    std::lock_guard lk(page.context_screen->mutex);
    if (page.context_screen->size) {
      // The page's viewport replaces the context's, but the context's screen stays: with a screen
      // of 1920x1080, a page viewport of 800x600 is still sent with screenWidth 1920 and
      // screenHeight 1080.
      metrics["screenWidth"] = page.context_screen->size->first;
      metrics["screenHeight"] = page.context_screen->size->second;
    }
  }
  co_return co_await apply_metrics(page, std::move(metrics), viewport.has_touch);
}

rt::Task<Result<void>> emulate_media(const CdpPage& page, MediaRecord media) {
  auto command = emulate_media_command(media);
  co_return co_await discard_reply(page.send(std::move(command.method), std::move(command.params)));
}

rt::Task<Result<Json>> evaluate_expression(const CdpPage& page, std::string expression,
                                           std::optional<std::int64_t> context_id) {
  Json params = {{"expression", std::move(expression)}, {"returnByValue", true}};
  if (context_id) params["contextId"] = *context_id;
  auto r = co_await page.send("Runtime.evaluate", std::move(params));
  if (!r) co_return std::unexpected(std::move(r.error()));
  auto value = read_evaluation_value(*r);
  if (!value) co_return std::unexpected(std::move(value.error()));
  // An expression that gives undefined comes back as JSON null here, so callers can't tell the two
  // apart.
  co_return value->value_or(Json());
}

rt::Task<Result<double>> device_pixel_ratio(const CdpPage& page) {
  auto r = co_await evaluate_expression(page, "window.devicePixelRatio || 1");
  if (!r) co_return std::unexpected(std::move(r.error()));
  if (r->is_number()) co_return r->get<double>();
  co_return 1.0;
}

rt::Task<Result<std::string>> add_init_script(const CdpPage& page, std::string source) {
  Json params = {{"source", std::move(source)}};
  auto r = co_await page.send("Page.addScriptToEvaluateOnNewDocument", std::move(params));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return std::string(json::as_str(json::member(*r, "identifier")).value_or(""));
}

rt::Task<Result<void>> apply_context_options(const CdpPage& page, ContextEmulationOptions options) {
  ContextPageState state;
  state.browser_context_id = *page.browser_context_id;
  state.page_viewport_set = page.page_viewport_set->load();
  if (page.downloads_enabled->load()) state.downloads_folder = text::lossy_utf8(page.downloads_dir.path().native());
  // Stored before the branches run, for set_page_viewport to pick up from now on.
  if (options.screen) {
    std::lock_guard lk(page.context_screen->mutex);
    page.context_screen->size = std::pair{options.screen->width, options.screen->height};
  }
  auto branches = context_option_branches(options, state);
  std::vector<rt::Task<Result<void>>> tasks;
  tasks.reserve(branches.size());
  for (const auto& branch : branches) tasks.push_back(run_branch(page, branch));
  // Outcomes are matched to the branches by position, so both lists have to keep the same order.
  auto outcomes = co_await run_all_in_order(std::move(tasks));
  co_return collect_branch_failures(branches, outcomes);
}

}  // namespace kestrune
