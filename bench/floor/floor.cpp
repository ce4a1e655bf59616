// The floor of the command-path benchmark: a bare CDP client with no library
// code. One thread runs one Asio io_context; Chromium is started headless with
// its debugging pipe on descriptors 3 and 4 (one socket pair), each message a
// JSON text followed by a NUL byte, parsed with nlohmann-json. A command is
// written, then messages are read until its reply comes; events met on the way
// are looked at only where an operation waits for one (the load event of a
// navigation, the attach of a new page).
//
// The browser gets the same command line the library gives it, and each
// operation sends the same commands the library sends for it, so that the two
// programs ask the browser for the same work and differ only in the client.
//
// Usage: kestrune_bench_floor --url URL [--chromium PATH] [--engine FILE] [--scale F] [--only OPS]
// Output: see bench/common/samples.hpp.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "common/engine_script.hpp"
#include "common/memory.hpp"
#include "floor/chromium.hpp"
#include "common/samples.hpp"

namespace {

namespace asio = boost::asio;
using nlohmann::json;
using bench::Clock;
using bench::Samples;
template <class T = void>
using Task = asio::awaitable<T>;

using bench::Browser;

struct Options {
  std::string url;
  std::string chromium = "/usr/bin/chromium";
  std::string engine;  // the page-side script every page gets at creation
  double scale = 1.0;
  std::set<std::string> only;
  bool wants(const std::string& op) const { return only.empty() || only.contains(op); }
};

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "kestrune_bench_floor: %s\n", what.c_str());
  std::exit(1);
}

// ---- the client ---------------------------------------------------------------------------

class Client {
 public:
  Client(asio::io_context& io, int fd) : socket_(io) {
    socket_.assign(asio::local::stream_protocol(), fd);
    chunk_.resize(32768);
  }

  // Writes a command and reads until its reply; every event read meanwhile
  // goes to `on_event`. Fails on an error reply.
  template <class OnEvent>
  Task<json> call(std::string_view method, const json& params, const std::string& session, OnEvent&& on_event) {
    const std::uint64_t id = next_id_++;
    std::string text = "{\"id\":" + std::to_string(id) + ",\"method\":\"" + std::string(method) +
                       "\",\"params\":" + params.dump();
    if (!session.empty()) text += ",\"sessionId\":\"" + session + "\"";
    text += '}';
    text.push_back('\0');
    co_await asio::async_write(socket_, asio::buffer(text), asio::use_awaitable);
    for (;;) {
      json message = co_await next_message();
      if (auto it = message.find("id"); it != message.end()) {
        if (it->get<std::uint64_t>() != id) continue;
        if (auto err = message.find("error"); err != message.end())
          throw std::runtime_error(std::string(method) + ": " + err->dump());
        co_return std::move(message["result"]);
      }
      on_event(message);
    }
  }
  Task<json> call(std::string_view method, const json& params, const std::string& session = {}) {
    co_return co_await call(method, params, session, [](const json&) {});
  }

  // Writes several commands at once, then reads until each has its reply.
  Task<void> call_all(const std::vector<std::pair<std::string, json>>& commands, const std::string& session) {
    std::string text;
    const std::uint64_t first = next_id_;
    for (const auto& [method, params] : commands) {
      text += "{\"id\":" + std::to_string(next_id_++) + ",\"method\":\"" + method + "\",\"params\":" + params.dump() +
              ",\"sessionId\":\"" + session + "\"}";
      text.push_back('\0');
    }
    co_await asio::async_write(socket_, asio::buffer(text), asio::use_awaitable);
    std::size_t left = commands.size();
    while (left > 0) {
      json message = co_await next_message();
      auto it = message.find("id");
      if (it == message.end()) continue;
      const auto id = it->get<std::uint64_t>();
      if (id < first || id >= next_id_) continue;
      if (auto err = message.find("error"); err != message.end())
        throw std::runtime_error(commands[id - first].first + ": " + err->dump());
      --left;
    }
  }

  // Reads events until `done` holds for one.
  template <class Done>
  Task<void> wait_event(Done&& done) {
    for (;;) {
      json message = co_await next_message();
      if (!message.contains("id") && done(message)) co_return;
    }
  }

 private:
  Task<json> next_message() {
    for (;;) {
      if (auto nul = buffer_.find('\0', start_); nul != std::string::npos) {
        json message = json::parse(std::string_view(buffer_).substr(start_, nul - start_));
        start_ = nul + 1;
        if (start_ == buffer_.size()) {
          buffer_.clear();
          start_ = 0;
        }
        co_return message;
      }
      std::size_t n = co_await socket_.async_read_some(asio::buffer(chunk_), asio::use_awaitable);
      if (start_ > 0) {
        buffer_.erase(0, start_);
        start_ = 0;
      }
      buffer_.append(chunk_.data(), n);
    }
  }

  asio::local::stream_protocol::socket socket_;
  std::vector<char> chunk_;
  std::string buffer_;
  std::size_t start_ = 0;
  std::uint64_t next_id_ = 1;
};

struct Page {
  std::string session;
  std::string loader_id;  // the main frame's current document
};

// Browser-level set-up, as the library does after starting the browser.
Task<void> set_up_browser(Client& c) {
  // Parameters are named first: g++ 12 mishandles braced temporaries inside
  // a co_await expression.
  const json empty = json::object();
  const json auto_attach = {{"autoAttach", true}, {"flatten", true}, {"waitForDebuggerOnStart", true}};
  co_await c.call("Browser.getVersion", empty);
  co_await c.call("Target.setAutoAttach", auto_attach);
}

// A new 1280x720 page with the library's session set-up: the same commands,
// the page-side script included, then the paused target released.
Task<Page> open_page(Client& c, const Options& opts) {
  Page page;
  std::string target;
  const json create = {{"url", "about:blank"}};
  const std::string browser_session;
  auto on_attach = [&](const json& e) {
    if (e.value("method", "") == "Target.attachedToTarget") page.session = e["params"].value("sessionId", "");
  };
  json created = co_await c.call("Target.createTarget", create, browser_session, on_attach);
  target = created.value("targetId", "");
  if (page.session.empty()) {
    co_await c.wait_event([&](const json& e) {
      if (e.value("method", "") != "Target.attachedToTarget") return false;
      page.session = e["params"].value("sessionId", "");
      return true;
    });
  }
  const json empty = json::object();
  const json enabled = {{"enabled", true}};
  const json auto_attach = {{"autoAttach", true}, {"flatten", true}, {"waitForDebuggerOnStart", true}};
  const json metrics = {{"width", 1280}, {"height", 720}, {"deviceScaleFactor", 1.0}, {"mobile", false}};
  const json script = {{"runImmediately", true}, {"source", opts.engine}};
  std::vector<std::pair<std::string, json>> commands = {
      {"Page.enable", empty},
      {"Runtime.enable", empty},
      {"Network.enable", empty},
      {"DOM.enable", empty},
      {"Page.setLifecycleEventsEnabled", enabled},
      {"Target.setAutoAttach", auto_attach},
      {"Emulation.setDeviceMetricsOverride", metrics},
  };
  if (!opts.engine.empty()) commands.emplace_back("Page.addScriptToEvaluateOnNewDocument", script);
  commands.emplace_back("Runtime.runIfWaitingForDebugger", empty);
  co_await c.call_all(commands, page.session);
  co_return page;
}

// ---- the operations ---------------------------------------------------------------------

// Evaluates `expression` in the page, awaiting a promise; answers the remote
// object of its value (the value itself under "value").
Task<json> evaluate(Client& c, const Page& p, std::string expression) {
  const json params = {{"expression", std::move(expression)}, {"returnByValue", true}, {"awaitPromise", true}};
  json r = co_await c.call("Runtime.evaluate", params, p.session);
  co_return std::move(r["result"]);
}

// An evaluation as the library sends it: the expression's or function's text
// through the page-side engine's utility wrapper, the value back serialized.
Task<json> utility_evaluate(Client& c, const Page& p, bool is_fn, std::string_view text) {
  json r = co_await evaluate(c, p,
                             "(function(isFn, retVal, expr, count, serializedArgs, ...handles) {"
                             "return window.__zq.utilityCall(isFn, retVal, expr, count, serializedArgs, handles);})"
                             "(" + std::string(is_fn ? "true" : "false") + ",true," + json(text).dump() + ",0,\"[]\")");
  const json& value = r["value"];
  co_return value.is_string() ? json::parse(value.get<std::string>()) : value;
}

// `page.evaluate('1+1')`.
Task<void> evaluate_once(Client& c, const Page& p) {
  const json value = co_await utility_evaluate(c, p, false, "1+1");
  if (value != json(2)) throw std::runtime_error("1+1 gave " + value.dump());
}

// `page.evaluate(() => 1 + 1)`.
Task<void> evaluate_function_once(Client& c, const Page& p) {
  const json value = co_await utility_evaluate(c, p, true, "() => 1 + 1");
  if (value != json(2)) throw std::runtime_error("() => 1 + 1 gave " + value.dump());
}

// One sample of the event-burst row: the repetition's evaluation, with the
// burst started before the first of a group and waited for after the last.
Task<void> burst_evaluate(Client& c, const Page& p, int i, bench::Clock::duration& took) {
  if (i % bench::kBurstEvaluates == 0) co_await evaluate(c, p, bench::kBurstStart);
  const auto t0 = Clock::now();
  co_await evaluate_once(c, p);
  took = Clock::now() - t0;
  if (i % bench::kBurstEvaluates == bench::kBurstEvaluates - 1) co_await evaluate(c, p, bench::kBurstEnd);
}

Task<void> press_release(Client& c, const Page& p, double x = 100, double y = 100) {
  for (const char* type : {"mousePressed", "mouseReleased"}) {
    const json params = {{"type", type}, {"x", x},          {"y", y},
                         {"button", "left"}, {"clickCount", 1}, {"modifiers", 0}};
    co_await c.call("Input.dispatchMouseEvent", params, p.session);
  }
}

// The least a click with a stability check costs: one evaluation that waits
// two animation frames and answers the button's centre, then a press and a
// release there.
Task<void> checked_click(Client& c, const Page& p) {
  json r = co_await evaluate(c, p,
                             "new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => {"
                             " const r = document.getElementById('b').getBoundingClientRect();"
                             " resolve({ x: r.x + r.width / 2, y: r.y + r.height / 2 }); })))");
  const json& centre = r["value"];
  if (!centre.is_object()) throw std::runtime_error("no button to click: " + r.dump());
  co_await press_release(c, p, centre.value("x", 0.0), centre.value("y", 0.0));
}

// Navigates and reads events until the new document's load event.
Task<void> goto_once(Client& c, Page& p, std::string url) {
  bool loaded = false;
  auto watch = [&](const json& e) {
    const std::string method = e.value("method", "");
    if (e.value("sessionId", "") != p.session) return;
    const json& params = e["params"];
    if (method == "Page.frameNavigated" && !params["frame"].contains("parentId")) {
      p.loader_id = params["frame"].value("loaderId", "");
    } else if (method == "Page.lifecycleEvent" && params.value("name", "") == "load" &&
               params.value("loaderId", "") == p.loader_id && !p.loader_id.empty()) {
      loaded = true;
    }
  };
  const json params = {{"url", url}};
  json r = co_await c.call("Page.navigate", params, p.session, watch);
  if (r.contains("errorText")) throw std::runtime_error("navigation failed: " + r["errorText"].dump());
  const std::string loader = r.value("loaderId", "");
  if (loaded && p.loader_id == loader) co_return;
  co_await c.wait_event([&](const json& e) {
    watch(e);
    return loaded && p.loader_id == loader;
  });
}

// The caret is hidden while the picture is taken, as the library does by
// default: a style element in, the capture, the style element out.
Task<void> screenshot_once(Client& c, const Page& p) {
  const json capture = {{"format", "png"}};
  co_await evaluate(c, p,
                    "(() => { const style = document.createElement('style'); style.id = '__zq_screenshot_style__'; "
                    "style.textContent = \"* { caret-color: transparent !important; }\"; "
                    "(document.head || document.documentElement).appendChild(style); })()");
  json r = co_await c.call("Page.captureScreenshot", capture, p.session);
  co_await evaluate(c, p, "document.getElementById('__zq_screenshot_style__')?.remove()");
  auto png = bench::base64_decode(r.value("data", ""));
  if (png.size() < 8 || png[1] != 'P') throw std::runtime_error("screenshot is not a PNG");
}

std::string nth_url(const std::string& base, int i) {
  return base + (base.find('?') == std::string::npos ? "?n=" : "&n=") + std::to_string(i);
}

// ---- the runs ---------------------------------------------------------------------------

// Times `count` repetitions of `op(i)` after `warmup` unrecorded ones.
template <class Op>
Task<void> timed(const char* operation, int warmup, int count, Op op) {
  Samples s(operation, "floor");
  for (int i = 0; i < warmup + count; ++i) {
    auto t0 = Clock::now();
    co_await op(i);
    if (i >= warmup) s.add(Clock::now() - t0);
  }
  s.summary();
}

Task<void> run_ops(Client& c, Page& p, const Options& opts, const bench::Counts& counts) {
  co_await goto_once(c, p, opts.url);
  const auto settled = Clock::now() + std::chrono::milliseconds(counts.settle_ms);
  while (Clock::now() < settled) co_await evaluate_once(c, p);
  // Each operation is named in a statement of its own before it is awaited.
  if (opts.wants("evaluate")) {
    auto op = [&](int) { return evaluate_once(c, p); };
    co_await timed("evaluate", counts.warmup, counts.evaluate, op);
  }
  if (opts.wants("evalfn")) {
    auto op = [&](int) { return evaluate_function_once(c, p); };
    co_await timed("evalfn", counts.warmup, counts.evaluate, op);
  }
  if (opts.wants("burst")) {
    Samples s("burst", "floor");
    // A whole number of groups, so no burst is left open.
    const int group = bench::kBurstEvaluates;
    const int warmup = 2 * group;
    const int count = (counts.burst + group - 1) / group * group;
    for (int i = 0; i < warmup + count; ++i) {
      Clock::duration took{};
      co_await burst_evaluate(c, p, i, took);
      if (i >= warmup) s.add(took);
    }
    s.summary();
  }
  if (opts.wants("press")) {
    auto op = [&](int) { return press_release(c, p); };
    co_await timed("press", counts.warmup, counts.press, op);
  }
  if (opts.wants("click")) {
    auto op = [&](int) { return checked_click(c, p); };
    co_await timed("click", counts.warmup, counts.click, op);
  }
  if (opts.wants("goto")) {
    auto op = [&](int i) { return goto_once(c, p, nth_url(opts.url, i)); };
    co_await timed("goto", 5, counts.goto_, op);
  }
  if (opts.wants("screenshot")) {
    auto op = [&](int) { return screenshot_once(c, p); };
    co_await timed("screenshot", 3, counts.screenshot, op);
  }
}

template <class F>
void run_on(asio::io_context& io, F make_task) {
  std::exception_ptr failure;
  asio::co_spawn(io, make_task(), [&](std::exception_ptr e) { failure = e; });
  io.restart();
  io.run();
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      fail(e.what());
    }
  }
}

// Starts a browser, sets it up as the library does and runs `body(client)`
// to its end; the browser is stopped on return.
template <class Body>
void with_browser(const Options& opts, Body body) {
  asio::io_context io(1);
  int fd = -1;
  auto browser = Browser::start(opts.chromium, fd);
  if (!browser) fail("cannot start " + opts.chromium);
  Client c(io, fd);
  run_on(io, [&]() -> Task<void> {
    co_await set_up_browser(c);
    co_await body(c);
  });
}

void launch_runs(const Options& opts, const bench::Counts& counts) {
  Samples s("launch", "floor");
  for (int i = 0; i < 1 + counts.launch; ++i) {
    const auto t0 = Clock::now();
    Clock::duration took{};
    with_browser(opts, [&](Client& c) -> Task<void> {
      co_await open_page(c, opts);
      took = Clock::now() - t0;
    });
    if (i >= 1) s.add(took);
  }
  s.summary();
}

// This process's resident set and the browser's total proportional set, with
// `counts.pages` pages open on the loopback page.
void memory_run(const Options& opts, const bench::Counts& counts) {
  with_browser(opts, [&](Client& c) -> Task<void> {
    for (int i = 0; i < counts.pages; ++i) {
      Page p = co_await open_page(c, opts);
      co_await goto_once(c, p, opts.url);
    }
    bench::report_memory("floor");
  });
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
    } else if (a == "--engine") {
      const std::string path = value();
      auto bundle = bench::read_file(path);
      if (!bundle) fail("cannot read " + path);
      o.engine = bench::engine_script(*bundle);
    } else if (a == "--scale") {
      o.scale = std::atof(value().c_str());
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

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const Options opts = parse(argc, argv);
  const bench::Counts counts = bench::Counts::scaled(opts.scale);
  if (opts.wants("memory")) memory_run(opts, counts);
  if (opts.wants("launch")) launch_runs(opts, counts);

  std::set<std::string> rest = opts.only;
  rest.erase("launch");
  rest.erase("memory");
  if (!opts.only.empty() && rest.empty()) return 0;
  with_browser(opts, [&](Client& c) -> Task<void> {
    Page p = co_await open_page(c, opts);
    co_await run_ops(c, p, opts, counts);
  });
  return 0;
}
