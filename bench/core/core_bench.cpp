// The library's side of the command-path benchmark: the same operations as the
// raw-protocol floor (bench/floor), through BrowserType::launch and the core
// Page. Every operation is timed twice:
//   task    awaited in a loop inside one runtime task;
//   thread  each call started with rt::block_on from this plain thread, as a
//           synchronous caller outside the runtime does.
//
// Usage: kestrune_bench_core --url URL [--chromium PATH | --firefox PATH] [--scale F]
//                          [--only OPS] [--modes task,thread]
// URL is a small page on the loopback interface; OPS a comma-separated subset
// of memory,launch,evaluate,evalfn,burst,press,click,goto,screenshot. Output: see
// bench/common/samples.hpp; the memory readings are written in the task column.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "backend/dispatch/dispatch.hpp"
#include "backend/page_helpers.hpp"
#include "browser/browser.hpp"
#include "browser/browser_context.hpp"
#include "browser/browser_type.hpp"
#include "browser/state.hpp"
#include "page/frame.hpp"
#include "page/locator.hpp"
#include "page/page.hpp"
#include "runtime/runtime.hpp"

#include "common/memory.hpp"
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

// The browser the runs launch: Chromium with the tests' flags, or Firefox
// (`--firefox PATH`) with the library's arguments alone.
struct Launch {
  std::string path = "/usr/bin/chromium";
  BrowserKind kind = BrowserKind::Chromium;
};

struct Options {
  std::string url;
  Launch browser;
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

rt::Task<Result<Browser>> launch_browser(Launch browser) {
  LaunchOptions options{.executable_path = std::move(browser.path)};
  if (browser.kind == BrowserKind::Chromium) options.args = browser_flags();
  co_return co_await BrowserType{.kind = browser.kind}.launch(std::move(options));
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

rt::Task<Result<Session>> open_session(Launch launch) {
  auto browser = co_await launch_browser(std::move(launch));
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

// An evaluation through the page-side engine, as `page.evaluate` makes it:
// `text` is a function's text when `is_fn`, else an expression.
rt::Task<Result<void>> engine_evaluate(Page page, std::string text, bool is_fn) {
  auto frame = page.main_frame();
  if (!frame) co_return std::unexpected(std::move(frame.error()));
  // Named first: g++ 12 mishandles braced temporaries inside a co_await expression.
  SerializedArgument no_arg;
  auto task = frame->evaluate(text, std::move(no_arg), is_fn);
  auto v = co_await std::move(task);
  if (!v) co_return std::unexpected(std::move(v.error()));
  const auto* number = v->get_if<SerializedValue::Number>();
  if (!number || number->value != 2) co_return std::unexpected(CoreError::backend(text + " did not give 2"));
  co_return Result<void>{};
}

// `page.evaluate('1+1')`.
rt::Task<Result<void>> evaluate_once(Page page) { return engine_evaluate(std::move(page), "1+1", false); }

// Unrecorded `1+1` evaluations for `ms` milliseconds, inside one task.
rt::Task<Result<void>> settle(Page page, int ms) {
  const auto settled = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < settled) {
    auto task = evaluate_once(page);
    auto done = co_await std::move(task);
    if (!done) co_return done;
  }
  co_return Result<void>{};
}

// `page.evaluate(() => 1 + 1)`, the form users write.
rt::Task<Result<void>> evaluate_function_once(Page page) {
  return engine_evaluate(std::move(page), "() => 1 + 1", true);
}

// Untimed: the event-burst row's script, its value dropped.
rt::Task<Result<void>> run_script(Page page, std::string script) {
  if (script.empty()) co_return Result<void>{};
  auto v = co_await page.backend().evaluate(std::move(script));
  if (!v) co_return std::unexpected(std::move(v.error()));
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

// One timed operation: how many repetitions (the first `warmup` unrecorded),
// and the calls one repetition makes, in order, each given the repetition's
// number. From a plain thread each call is a block_on of its own.
struct Operation {
  std::string name;
  int warmup = 0;
  int count = 0;
  std::vector<std::function<rt::Task<Result<void>>(int)>> calls;
  // Untimed calls around the timed ones of a repetition, when set.
  std::function<rt::Task<Result<void>>(int)> before;
  std::function<rt::Task<Result<void>>(int)> after;
};

std::vector<Operation> operations(const Page& page, const Options& opts, const bench::Counts& counts) {
  // A locator click with every actionability check, on the loopback page's button.
  auto button = unwrap(page.locator("#b"), "locator");
  std::vector<Operation> out;
  out.push_back({"evaluate", counts.warmup, counts.evaluate, {[page](int) { return evaluate_once(page); }}});
  out.push_back({"evalfn", counts.warmup, counts.evaluate, {[page](int) { return evaluate_function_once(page); }}});
  {
    // Every group of evaluations shares one burst; the repetition count is
    // made a whole number of groups, so no burst is left open.
    const int group = bench::kBurstEvaluates;
    Operation burst{"burst", 2 * group, (counts.burst + group - 1) / group * group,
                    {[page](int) { return evaluate_once(page); }}};
    burst.before = [page, group](int i) { return run_script(page, i % group == 0 ? bench::kBurstStart : ""); };
    burst.after = [page, group](int i) {
      return run_script(page, i % group == group - 1 ? bench::kBurstEnd : "");
    };
    out.push_back(std::move(burst));
  }
  out.push_back({"press", counts.warmup, counts.press,
                 {[page](int) { return press(page); }, [page](int) { return release(page); }}});
  out.push_back({"click", counts.warmup, counts.click, {[button](int) { return button.click(); }}});
  out.push_back({"goto", 5, counts.goto_, {[page, url = opts.url](int i) { return goto_once(page, nth_url(url, i)); }}});
  out.push_back({"screenshot", 3, counts.screenshot, {[page](int) { return screenshot_once(page); }}});
  return out;
}

// ---- inside one runtime task -----------------------------------------------------------

rt::Task<void> run_in_task(const Operation& op) {
  Samples s(op.name, "task");
  for (int i = 0; i < op.warmup + op.count; ++i) {
    if (op.before) {
      auto task = op.before(i);
      unwrap(co_await std::move(task), op.name.c_str());
    }
    auto t0 = Clock::now();
    for (const auto& call : op.calls) {
      auto task = call(i);
      unwrap(co_await std::move(task), op.name.c_str());
    }
    auto took = Clock::now() - t0;
    if (op.after) {
      auto task = op.after(i);
      unwrap(co_await std::move(task), op.name.c_str());
    }
    if (i >= op.warmup) s.add(took);
  }
  s.summary();
}

rt::Task<void> launch_in_task(Options opts, bench::Counts counts) {
  Samples s("launch", "task");
  for (int i = 0; i < 1 + counts.launch; ++i) {
    auto t0 = Clock::now();
    auto session = unwrap(co_await open_session(opts.browser), "launch");
    auto took = Clock::now() - t0;
    co_await session.browser.close();
    if (i >= 1) s.add(took);
  }
  s.summary();
}

// ---- from a plain thread -------------------------------------------------------------------

void run_from_thread(const Operation& op) {
  Samples s(op.name, "thread");
  for (int i = 0; i < op.warmup + op.count; ++i) {
    if (op.before) unwrap(joined(rt::block_on(op.before(i)), op.name.c_str()), op.name.c_str());
    auto t0 = Clock::now();
    for (const auto& call : op.calls) unwrap(joined(rt::block_on(call(i)), op.name.c_str()), op.name.c_str());
    auto took = Clock::now() - t0;
    if (op.after) unwrap(joined(rt::block_on(op.after(i)), op.name.c_str()), op.name.c_str());
    if (i >= op.warmup) s.add(took);
  }
  s.summary();
}

void launch_from_thread(const Options& opts, const bench::Counts& counts) {
  Samples s("launch", "thread");
  for (int i = 0; i < 1 + counts.launch; ++i) {
    auto t0 = Clock::now();
    auto browser = unwrap(joined(rt::block_on(launch_browser(opts.browser)), "launch"), "launch");
    auto page = joined(rt::block_on(open_page(browser)), "open page");
    auto took = Clock::now() - t0;
    joined(rt::block_on(close_browser(browser)), "close");
    unwrap(std::move(page), "open page");
    if (i >= 1) s.add(took);
  }
  s.summary();
}

// This process's resident set and the browser's total proportional set, with
// `counts.pages` pages open on the loopback page.
void memory_run(const Options& opts, const bench::Counts& counts) {
  auto session = unwrap(joined(rt::block_on(open_session(opts.browser)), "launch"), "launch");
  unwrap(joined(rt::block_on(goto_once(session.page, opts.url)), "goto"), "goto");
  for (int i = 1; i < counts.pages; ++i) {
    auto page = unwrap(joined(rt::block_on(open_page(session.browser)), "open page"), "open page");
    unwrap(joined(rt::block_on(goto_once(page, opts.url)), "goto"), "goto");
  }
  bench::report_memory("task");
  joined(rt::block_on(close_browser(session.browser)), "close");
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
      o.browser = Launch{value(), BrowserKind::Chromium};
    } else if (a == "--firefox") {
      o.browser = Launch{value(), BrowserKind::Firefox};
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
  if (::access(o.browser.path.c_str(), X_OK) != 0) fail("no browser at " + o.browser.path);
  if (!(o.scale > 0)) fail("--scale must be positive");
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options opts = parse(argc, argv);
  const bench::Counts counts = bench::Counts::scaled(opts.scale);

  if (opts.wants("memory")) memory_run(opts, counts);
  if (opts.wants("launch")) {
    if (opts.task) joined(rt::block_on(launch_in_task(opts, counts)), "launch");
    if (opts.thread) launch_from_thread(opts, counts);
  }

  std::set<std::string> rest = opts.only;
  rest.erase("launch");
  rest.erase("memory");
  if (!opts.only.empty() && rest.empty()) return 0;
  auto session = unwrap(joined(rt::block_on(open_session(opts.browser)), "launch"), "launch");
  unwrap(joined(rt::block_on(goto_once(session.page, opts.url)), "first goto"), "first goto");
  unwrap(joined(rt::block_on(settle(session.page, counts.settle_ms)), "settle"), "settle");
  // Per operation: its task column, then its thread column.
  for (const Operation& op : operations(session.page, opts, counts)) {
    if (!opts.wants(op.name)) continue;
    if (opts.task) joined(rt::block_on(run_in_task(op)), op.name.c_str());
    if (opts.thread) run_from_thread(op);
  }
  joined(rt::block_on(close_browser(session.browser)), "close");
  return 0;
}
