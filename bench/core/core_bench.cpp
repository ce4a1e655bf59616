// The library's side of the command-path benchmark: the same operations as the
// raw-protocol floor (bench/floor), through BrowserType::launch and the core
// Page. Every operation is timed twice:
//   task    awaited in a loop inside one runtime task;
//   thread  each call started with rt::block_on from this plain thread, as a
//           synchronous caller outside the runtime does.
//
// Usage: kestrune_bench_core --url URL [--chromium PATH] [--scale F] [--only OPS]
//                          [--modes task,thread]
// URL is a small page on the loopback interface; OPS a comma-separated subset
// of launch,evaluate,press,goto,screenshot. Output: see bench/common/samples.hpp.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "backend/dispatch.hpp"
#include "backend/page_helpers.hpp"
#include "browser/browser.hpp"
#include "browser/browser_context.hpp"
#include "browser/browser_type.hpp"
#include "browser/state.hpp"
#include "page/page.hpp"
#include "runtime/runtime.hpp"

#include "common/samples.hpp"

namespace {

using namespace kestrune;
using bench::Clock;
using bench::Samples;

// The flags the tests give Debian's chromium (no sandbox as root, no GPU, no
// network chatter); the library adds its own fixed flags.
std::vector<std::string> browser_flags() {
  return {"--headless",          "--no-sandbox",  "--disable-gpu", "--disable-background-networking",
          "--disable-component-update", "--no-first-run", "--disable-dev-shm-usage"};
}

struct Options {
  std::string url;
  std::string chromium = "/usr/bin/chromium";
  double scale = 1.0;
  std::set<std::string> only;
  bool task = true;
  bool thread = true;
  bool wants(const std::string& op) const { return only.empty() || only.contains(op); }
};

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "kestrune_bench_core: %s\n", what.c_str());
  std::exit(1);
}

template <class T>
T unwrap(Result<T> r, const char* what) {
  if (!r) fail(std::string(what) + ": " + r.error().text());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

template <class T>
T joined(rt::Joined<T> j, const char* what) {
  if (!j) fail(std::string(what) + ": task failed: " + j.error().message);
  if constexpr (!std::is_void_v<T>) return std::move(*j);
}

struct Session {
  Browser browser;
  Page page;
};

rt::Task<Result<Browser>> launch_browser(std::string chromium) {
  LaunchOptions options{.executable_path = std::move(chromium), .args = browser_flags()};
  co_return co_await BrowserType{}.launch(std::move(options));
}

// A new 1280x720 page in the default context, its event tasks running, as the
// context opens pages.
rt::Task<Result<Page>> open_page(Browser browser) {
  BrowserContext context = browser.default_context();
  auto state = co_await browser.state()->write();
  BrowserEntry& entry = state->browsers.at("default");
  auto page = co_await entry.browser.new_page("about:blank", std::nullopt, ViewportSpec{});
  if (!page) co_return std::unexpected(std::move(page.error()));
  ContextRecord& record = entry.context_entry("default");
  spawn_page_event_tasks(*page, record.handlers);
  record.pages.push_back(*page);
  record.current_page = record.pages.size() - 1;
  co_return Page::create(std::move(*page), std::move(context));
}

rt::Task<Result<Session>> open_session(std::string chromium) {
  auto browser = co_await launch_browser(std::move(chromium));
  if (!browser) co_return std::unexpected(std::move(browser.error()));
  auto page = co_await open_page(*browser);
  if (!page) {
    co_await browser->close();
    co_return std::unexpected(std::move(page.error()));
  }
  co_return Session{std::move(*browser), std::move(*page)};
}

rt::Task<void> close_browser(Browser browser) { co_await browser.close(); }

// ---- the operations, one call each --------------------------------------------------------

rt::Task<Result<void>> evaluate_once(Page page) {
  auto v = co_await page.backend().evaluate("1+1");
  if (!v) co_return std::unexpected(std::move(v.error()));
  if (*v != 2) co_return std::unexpected(CoreError::backend("1+1 did not give 2"));
  co_return Result<void>{};
}

rt::Task<Result<void>> press(Page page) { return page.mouse_down("left", 100, 100); }
rt::Task<Result<void>> release(Page page) { return page.mouse_up("left", 100, 100); }

rt::Task<Result<void>> goto_once(Page page, std::string url) {
  auto r = co_await page.goto_url(std::move(url));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return Result<void>{};
}

rt::Task<Result<void>> screenshot_once(Page page) {
  auto png = co_await page.screenshot(PageScreenshotOptions{});
  if (!png) co_return std::unexpected(std::move(png.error()));
  if (png->size() < 8) co_return std::unexpected(CoreError::backend("screenshot is not a PNG"));
  co_return Result<void>{};
}

std::string nth_url(const std::string& base, int i) {
  return base + (base.find('?') == std::string::npos ? "?n=" : "&n=") + std::to_string(i);
}

// ---- inside one runtime task -----------------------------------------------------------

rt::Task<void> run_in_task(Page page, Options opts, bench::Counts counts) {
  if (opts.wants("evaluate")) {
    Samples s("evaluate", "task");
    for (int i = 0; i < counts.warmup + counts.evaluate; ++i) {
      auto t0 = Clock::now();
      unwrap(co_await evaluate_once(page), "evaluate");
      if (i >= counts.warmup) s.add(Clock::now() - t0);
    }
    s.summary();
  }
  if (opts.wants("press")) {
    Samples s("press", "task");
    for (int i = 0; i < counts.warmup + counts.press; ++i) {
      auto t0 = Clock::now();
      unwrap(co_await press(page), "press");
      unwrap(co_await release(page), "release");
      if (i >= counts.warmup) s.add(Clock::now() - t0);
    }
    s.summary();
  }
  if (opts.wants("goto")) {
    Samples s("goto", "task");
    for (int i = 0; i < 5 + counts.goto_; ++i) {
      auto url = nth_url(opts.url, i);
      auto t0 = Clock::now();
      unwrap(co_await goto_once(page, std::move(url)), "goto");
      if (i >= 5) s.add(Clock::now() - t0);
    }
    s.summary();
  }
  if (opts.wants("screenshot")) {
    Samples s("screenshot", "task");
    for (int i = 0; i < 3 + counts.screenshot; ++i) {
      auto t0 = Clock::now();
      unwrap(co_await screenshot_once(page), "screenshot");
      if (i >= 3) s.add(Clock::now() - t0);
    }
    s.summary();
  }
}

rt::Task<void> launch_in_task(Options opts, bench::Counts counts) {
  Samples s("launch", "task");
  for (int i = 0; i < 1 + counts.launch; ++i) {
    auto t0 = Clock::now();
    auto session = unwrap(co_await open_session(opts.chromium), "launch");
    auto took = Clock::now() - t0;
    co_await session.browser.close();
    if (i >= 1) s.add(took);
  }
  s.summary();
}

// ---- from a plain thread -------------------------------------------------------------------

void run_from_thread(const Page& page, const Options& opts, const bench::Counts& counts) {
  if (opts.wants("evaluate")) {
    Samples s("evaluate", "thread");
    for (int i = 0; i < counts.warmup + counts.evaluate; ++i) {
      auto t0 = Clock::now();
      unwrap(joined(rt::block_on(evaluate_once(page)), "evaluate"), "evaluate");
      if (i >= counts.warmup) s.add(Clock::now() - t0);
    }
    s.summary();
  }
  if (opts.wants("press")) {
    Samples s("press", "thread");
    for (int i = 0; i < counts.warmup + counts.press; ++i) {
      auto t0 = Clock::now();
      unwrap(joined(rt::block_on(press(page)), "press"), "press");
      unwrap(joined(rt::block_on(release(page)), "release"), "release");
      if (i >= counts.warmup) s.add(Clock::now() - t0);
    }
    s.summary();
  }
  if (opts.wants("goto")) {
    Samples s("goto", "thread");
    for (int i = 0; i < 5 + counts.goto_; ++i) {
      auto url = nth_url(opts.url, i);
      auto t0 = Clock::now();
      unwrap(joined(rt::block_on(goto_once(page, std::move(url))), "goto"), "goto");
      if (i >= 5) s.add(Clock::now() - t0);
    }
    s.summary();
  }
  if (opts.wants("screenshot")) {
    Samples s("screenshot", "thread");
    for (int i = 0; i < 3 + counts.screenshot; ++i) {
      auto t0 = Clock::now();
      unwrap(joined(rt::block_on(screenshot_once(page)), "screenshot"), "screenshot");
      if (i >= 3) s.add(Clock::now() - t0);
    }
    s.summary();
  }
}

void launch_from_thread(const Options& opts, const bench::Counts& counts) {
  Samples s("launch", "thread");
  for (int i = 0; i < 1 + counts.launch; ++i) {
    auto t0 = Clock::now();
    auto browser = unwrap(joined(rt::block_on(launch_browser(opts.chromium)), "launch"), "launch");
    auto page = joined(rt::block_on(open_page(browser)), "open page");
    auto took = Clock::now() - t0;
    joined(rt::block_on(close_browser(browser)), "close");
    unwrap(std::move(page), "open page");
    if (i >= 1) s.add(took);
  }
  s.summary();
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) fail("missing value after " + a);
      return argv[++i];
    };
    if (a == "--url") {
      o.url = value();
    } else if (a == "--chromium") {
      o.chromium = value();
    } else if (a == "--scale") {
      o.scale = std::atof(value().c_str());
    } else if (a == "--modes") {
      const std::string modes = value();
      o.task = modes.find("task") != std::string::npos;
      o.thread = modes.find("thread") != std::string::npos;
    } else if (a == "--only") {
      std::stringstream list(value());
      for (std::string op; std::getline(list, op, ',');) o.only.insert(op);
    } else {
      fail("unknown argument " + a);
    }
  }
  if (o.url.empty()) fail("--url is required");
  if (::access(o.chromium.c_str(), X_OK) != 0) fail("no chromium at " + o.chromium);
  if (!(o.scale > 0)) fail("--scale must be positive");
  return o;
}

bench::Counts scaled(double f) {
  bench::Counts c;
  auto s = [f](int n) { return std::max(1, static_cast<int>(n * f)); };
  c.evaluate = s(c.evaluate);
  c.press = s(c.press);
  c.goto_ = s(c.goto_);
  c.screenshot = s(c.screenshot);
  c.launch = s(c.launch);
  c.warmup = s(c.warmup);
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  const Options opts = parse(argc, argv);
  const bench::Counts counts = scaled(opts.scale);

  if (opts.wants("launch")) {
    if (opts.task) joined(rt::block_on(launch_in_task(opts, counts)), "launch");
    if (opts.thread) launch_from_thread(opts, counts);
  }

  auto session = unwrap(joined(rt::block_on(open_session(opts.chromium)), "launch"), "launch");
  unwrap(joined(rt::block_on(goto_once(session.page, opts.url)), "first goto"), "first goto");
  // Per operation: its task column, then its thread column.
  for (const char* op : {"evaluate", "press", "goto", "screenshot"}) {
    if (!opts.wants(op)) continue;
    Options one = opts;
    one.only = {op};
    if (opts.task) joined(rt::block_on(run_in_task(session.page, one, counts)), op);
    if (opts.thread) run_from_thread(session.page, one, counts);
  }
  joined(rt::block_on(close_browser(session.browser)), "close");
  return 0;
}
