// The Firefox floor of the command-path benchmark: a bare WebDriver BiDi
// client with no library code. One thread runs one Asio io_context; Firefox
// is started headless the way the library starts it (the same arguments, the
// same preferences in a fresh profile) and announces its WebSocket address on
// standard error; the client connects with Boost Beast, opens a session and
// parses every message with nlohmann-json. A command is written, then
// messages are read until its reply comes; events met on the way are not
// looked at (the library's commands wait for their replies, not for events).
//
// Each operation sends the commands the library sends for it, as read from
// the library's wire, so the browser does the same work for both and the
// two differ only in the client.
//
// Usage: kestrune_bench_bidi_floor --url URL [--firefox PATH] [--engine FILE] [--scale F] [--only OPS]
// Output: see bench/common/samples.hpp.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "common/firefox_user_js.hpp"
#include "common/engine_script.hpp"
#include "common/memory.hpp"
#include "common/samples.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using nlohmann::json;
using bench::Clock;
using bench::Samples;
template <class T = void>
using Task = asio::awaitable<T>;

struct Options {
  std::string url;
  std::string firefox = "/usr/bin/firefox-esr";
  std::string engine;  // the page-side script every document of a page gets
  double scale = 1.0;
  std::set<std::string> only;
  bool wants(const std::string& op) const { return only.empty() || only.contains(op); }
};

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "kestrune_bench_bidi_floor: %s\n", what.c_str());
  std::exit(1);
}

// ---- the browser process ----------------------------------------------------------------

class Browser {
 public:
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;
  ~Browser() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (stderr_) std::fclose(stderr_);
    std::error_code ignored;
    if (!profile_.empty()) std::filesystem::remove_all(profile_, ignored);
  }

  // Starts Firefox with the library's arguments (`--remote-debugging-port 0
  // --profile P --no-remote --headless`) and environment, in a process group
  // of its own, its standard error on a pipe.
  static std::unique_ptr<Browser> start(const std::string& firefox) {
    std::unique_ptr<Browser> b(new Browser());
    char dir[] = "/tmp/kestrune-bench-bidi-floor-XXXXXX";
    if (!::mkdtemp(dir)) fail("mkdtemp failed");
    b->profile_ = dir;
    b->downloads_ = b->profile_ / "downloads";
    std::filesystem::create_directories(b->downloads_);
    {
      std::ofstream prefs(b->profile_ / "user.js", std::ios::binary | std::ios::trunc);
      prefs << bench::firefox_user_js(b->downloads_.native());
      if (!prefs) fail("cannot write user.js");
    }
    int err[2];
    if (::pipe2(err, O_CLOEXEC) != 0) fail("pipe failed");
    std::vector<std::string> args{firefox, "--remote-debugging-port", "0", "--profile", b->profile_.native(),
                                  "--no-remote", "--headless"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) fail("fork failed");
    if (pid == 0) {
      ::setsid();
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(err[1], 2);
      ::setenv("MOZ_CRASHREPORTER_DISABLE", "1", 1);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    b->pid_ = pid;
    ::close(err[1]);
    b->stderr_ = ::fdopen(err[0], "r");
    return b;
  }

  // The session address from the line "WebDriver BiDi listening on ws://...".
  std::string ws_address() {
    char line[4096];
    while (std::fgets(line, sizeof line, stderr_)) {
      if (std::getenv("KESTRUNE_BENCH_BROWSER_STDERR")) std::fputs(line, ::stderr);
      std::string text(line);
      auto at = text.find("ws://");
      if (at == std::string::npos) continue;
      std::string address = text.substr(at);
      while (!address.empty() && std::isspace(static_cast<unsigned char>(address.back()))) address.pop_back();
      if (!address.ends_with("/session")) address += address.ends_with('/') ? "session" : "/session";
      // The rest of standard error is not read, as the library does not.
      std::fclose(stderr_);
      stderr_ = nullptr;
      return address;
    }
    fail("Firefox ended before it announced its WebSocket address");
  }

  const std::filesystem::path& downloads() const { return downloads_; }

 private:
  Browser() = default;
  pid_t pid_ = -1;
  std::FILE* stderr_ = nullptr;
  std::filesystem::path profile_;
  std::filesystem::path downloads_;
};

// ---- the client ---------------------------------------------------------------------------

class Client {
 public:
  explicit Client(asio::io_context& io) : ws_(io) {}

  Task<void> connect(const std::string& address) {
    // ws://host:port/path
    const std::string rest = address.substr(5);
    const auto slash = rest.find('/');
    const std::string host_port = rest.substr(0, slash);
    const std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
    const auto colon = host_port.rfind(':');
    asio::ip::tcp::resolver resolver(ws_.get_executor());
    auto found = co_await resolver.async_resolve(host_port.substr(0, colon), host_port.substr(colon + 1),
                                                 asio::use_awaitable);
    co_await asio::async_connect(ws_.next_layer(), found, asio::use_awaitable);
    ws_.next_layer().set_option(asio::ip::tcp::no_delay(true));
    co_await ws_.async_handshake(host_port, path, asio::use_awaitable);
    ws_.text(true);
  }

  // Writes a command and reads until its reply. Fails on an error reply.
  Task<json> call(std::string_view method, const json& params) {
    const std::uint64_t id = next_id_++;
    const std::string text =
        "{\"id\":" + std::to_string(id) + ",\"method\":\"" + std::string(method) + "\",\"params\":" + params.dump() + "}";
    co_await ws_.async_write(asio::buffer(text), asio::use_awaitable);
    for (;;) {
      json message = co_await next_message();
      if (message.value("type", "") == "event") continue;
      if (message.value("id", std::uint64_t{0}) != id) continue;
      if (message.value("type", "") == "error")
        throw std::runtime_error(std::string(method) + ": " + message.value("error", "") + ": " +
                                 message.value("message", ""));
      co_return std::move(message["result"]);
    }
  }

  // Writes several commands at once, then reads until each has its reply.
  Task<void> call_all(const std::vector<std::pair<std::string, json>>& commands) {
    const std::uint64_t first = next_id_;
    for (const auto& [method, params] : commands) {
      const std::string text = "{\"id\":" + std::to_string(next_id_++) + ",\"method\":\"" + method +
                               "\",\"params\":" + params.dump() + "}";
      co_await ws_.async_write(asio::buffer(text), asio::use_awaitable);
    }
    std::size_t left = commands.size();
    while (left > 0) {
      json message = co_await next_message();
      if (message.value("type", "") == "event") continue;
      const auto id = message.value("id", std::uint64_t{0});
      if (id < first || id >= next_id_) continue;
      if (message.value("type", "") == "error")
        throw std::runtime_error(commands[id - first].first + ": " + message.dump());
      --left;
    }
  }

 private:
  Task<json> next_message() {
    buffer_.clear();
    co_await ws_.async_read(buffer_, asio::use_awaitable);
    const auto data = buffer_.cdata();
    co_return json::parse(std::string_view(static_cast<const char*>(data.data()), data.size()));
  }

  beast::websocket::stream<asio::ip::tcp::socket> ws_;
  beast::flat_buffer buffer_;
  std::uint64_t next_id_ = 1;
};

// ---- the library's commands ----------------------------------------------------------------

// `session.new` and the subscription, as the library's launch sends them.
Task<void> open_session(Client& c) {
  // Parameters are named first: g++ 12 mishandles braced temporaries inside
  // a co_await expression.
  const json session = {
      {"capabilities", {{"alwaysMatch", {{"unhandledPromptBehavior", {{"default", "ignore"}}}, {"webSocketUrl", true}}}}}};
  const json subscribe = {{"events", {"browsingContext", "network", "log", "script", "input"}}};
  co_await c.call("session.new", session);
  co_await c.call("session.subscribe", subscribe);
}

// A new 1280x720 page as the library opens one: a new window, a first
// evaluation (script can run in it), downloads allowed, logins intercepted,
// the engine preloaded for each document, the viewport set.
Task<std::string> open_page(Client& c, const Options& opts, const std::filesystem::path& downloads) {
  const json create = {{"type", "window"}};
  json created = co_await c.call("browsingContext.create", create);
  const std::string context = created.value("context", "");
  if (context.empty()) throw std::runtime_error("browsingContext.create gave no context");
  const json ready = {{"expression", "document.readyState"},
                      {"target", {{"context", context}}},
                      {"awaitPromise", true},
                      {"resultOwnership", "none"}};
  co_await c.call("script.evaluate", ready);
  const json download = {{"downloadBehavior", {{"type", "allowed"}, {"destinationFolder", downloads.native()}}},
                         {"userContexts", {"default"}}};
  co_await c.call("browser.setDownloadBehavior", download);
  const json intercept = {{"contexts", {context}}, {"phases", {"authRequired"}}};
  co_await c.call("network.addIntercept", intercept);
  if (!opts.engine.empty()) {
    const json preload = {{"functionDeclaration", "() => {\n" + opts.engine + "\n}"}, {"contexts", {context}}};
    co_await c.call("script.addPreloadScript", preload);
  }
  const json viewport = {
      {"context", context}, {"viewport", {{"width", 1280}, {"height", 720}}}, {"devicePixelRatio", 1.0}};
  co_await c.call("browsingContext.setViewport", viewport);
  co_return context;
}

// What the library sends once per page with its first navigation: the
// collector that keeps request and response bodies.
Task<void> add_data_collector(Client& c, const std::string& context) {
  const json params = {{"contexts", {context}},
                       {"dataTypes", {"request", "response"}},
                       {"maxEncodedDataSize", 67108864}};
  co_await c.call("network.addDataCollector", params);
}

// ---- the operations ---------------------------------------------------------------------

Task<json> evaluate(Client& c, const std::string& context, std::string expression) {
  const json params = {{"expression", std::move(expression)},
                       {"target", {{"context", context}}},
                       {"awaitPromise", true},
                       {"resultOwnership", "none"}};
  json r = co_await c.call("script.evaluate", params);
  if (r.value("type", "") != "success") throw std::runtime_error("evaluation failed: " + r.dump());
  co_return std::move(r["result"]);
}

// An evaluation as the library sends it: one script.callFunction of the
// page-side engine's utility wrapper, with its own `apply`, given the
// expression's or function's text; the value comes back serialized.
Task<json> utility_evaluate(Client& c, const std::string& context, bool is_fn, std::string_view text) {
  const json params = {
      {"functionDeclaration",
       "(() => { const f = (function(isFn, retVal, expr, count, serializedArgs, ...handles) "
       "{return window.__zq.utilityCall(isFn, retVal, expr, count, serializedArgs, handles);}); "
       "f.apply = (s, a) => { return f(a[0], a[1], a[2], a[3], a[4]); }; return f; })()"},
      {"target", {{"context", context}}},
      {"arguments",
       {{{"type", "boolean"}, {"value", is_fn}},
        {{"type", "boolean"}, {"value", true}},
        {{"type", "string"}, {"value", text}},
        {{"type", "number"}, {"value", 0}},
        {{"type", "string"}, {"value", "[]"}}}},
      {"awaitPromise", true},
      {"resultOwnership", "none"}};
  json r = co_await c.call("script.callFunction", params);
  if (r.value("type", "") != "success") throw std::runtime_error("utility call failed: " + r.dump());
  const json& value = r["result"]["value"];
  co_return value.is_string() ? json::parse(value.get<std::string>()) : value;
}

// `page.evaluate('1+1')`.
Task<void> evaluate_once(Client& c, const std::string& context) {
  const json value = co_await utility_evaluate(c, context, false, "1+1");
  if (value != json(2)) throw std::runtime_error("1+1 gave " + value.dump());
}

// `page.evaluate(() => 1 + 1)`.
Task<void> evaluate_function_once(Client& c, const std::string& context) {
  const json value = co_await utility_evaluate(c, context, true, "() => 1 + 1");
  if (value != json(2)) throw std::runtime_error("() => 1 + 1 gave " + value.dump());
}

// One sample of the event-burst row: the repetition's evaluation, with the
// burst started before the first of a group and waited for after the last.
Task<void> burst_evaluate(Client& c, const std::string& context, int i, bench::Clock::duration& took) {
  if (i % bench::kBurstEvaluates == 0) co_await evaluate(c, context, bench::kBurstStart);
  const auto t0 = Clock::now();
  co_await evaluate_once(c, context);
  took = Clock::now() - t0;
  if (i % bench::kBurstEvaluates == bench::kBurstEvaluates - 1) co_await evaluate(c, context, bench::kBurstEnd);
}

json pointer(const std::string& context, json actions) {
  return {{"context", context},
          {"actions",
           {{{"type", "pointer"}, {"id", "mouse"}, {"parameters", {{"pointerType", "mouse"}}}, {"actions", std::move(actions)}}}}};
}

json move_to(double x, double y) { return {{"type", "pointerMove"}, {"x", x}, {"y", y}, {"duration", 0}}; }

// `mouse.down()` then `mouse.up()` at the mouse's position: each one
// input.performActions, a move to the position and the button's change.
Task<void> press_release(Client& c, const std::string& context, double x = 100, double y = 100) {
  for (const char* type : {"pointerDown", "pointerUp"}) {
    const json params = pointer(context, {move_to(x, y), {{"type", type}, {"button", 0}}});
    co_await c.call("input.performActions", params);
  }
}

// The least a click with a stability check costs: one evaluation that waits
// two animation frames and answers the button's centre, then one
// input.performActions that moves there, presses and releases.
Task<void> checked_click(Client& c, const std::string& context) {
  json r = co_await evaluate(c, context,
                             "new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => {"
                             " const r = document.getElementById('b').getBoundingClientRect();"
                             " resolve(JSON.stringify({ x: r.x + r.width / 2, y: r.y + r.height / 2 })); })))");
  const json centre = json::parse(r.value("value", "null"));
  if (!centre.is_object()) throw std::runtime_error("no button to click: " + r.dump());
  const double x = centre.value("x", 0.0);
  const double y = centre.value("y", 0.0);
  const json params = pointer(context, {move_to(x, y), {{"type", "pointerDown"}, {"button", 0}},
                                        {{"type", "pointerUp"}, {"button", 0}}});
  co_await c.call("input.performActions", params);
}

// A navigation answered once the document has loaded.
Task<void> goto_once(Client& c, const std::string& context, std::string url) {
  const json params = {{"context", context}, {"url", std::move(url)}, {"wait", "complete"}};
  co_await c.call("browsingContext.navigate", params);
}

// The caret is hidden while the picture is taken, as the library does by
// default: a style element in, the capture, the style element out.
Task<void> screenshot_once(Client& c, const std::string& context) {
  co_await evaluate(c, context,
                    "(() => { const style = document.createElement('style'); style.id = '__zq_screenshot_style__'; "
                    "style.textContent = \"* { caret-color: transparent !important; }\"; "
                    "(document.head || document.documentElement).appendChild(style); })()");
  const json capture = {{"context", context}, {"format", {{"type", "image/png"}}}, {"origin", "viewport"}};
  json r = co_await c.call("browsingContext.captureScreenshot", capture);
  co_await evaluate(c, context, "document.getElementById('__zq_screenshot_style__')?.remove()");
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

// The page's first navigation, with what the library sends along with it,
// and its first evaluation, which starts the engine in the document.
Task<void> first_goto(Client& c, const std::string& context, const Options& opts) {
  co_await add_data_collector(c, context);
  co_await goto_once(c, context, opts.url);
  if (!opts.engine.empty()) co_await evaluate(c, context, opts.engine);
}

Task<void> run_ops(Client& c, const std::string& context, const Options& opts, const bench::Counts& counts) {
  co_await first_goto(c, context, opts);
  const auto settled = Clock::now() + std::chrono::milliseconds(counts.settle_ms);
  while (Clock::now() < settled) co_await evaluate_once(c, context);
  // Each operation is named in a statement of its own before it is awaited.
  if (opts.wants("evaluate")) {
    auto op = [&](int) { return evaluate_once(c, context); };
    co_await timed("evaluate", counts.warmup, counts.evaluate, op);
  }
  if (opts.wants("evalfn")) {
    auto op = [&](int) { return evaluate_function_once(c, context); };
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
      co_await burst_evaluate(c, context, i, took);
      if (i >= warmup) s.add(took);
    }
    s.summary();
  }
  if (opts.wants("press")) {
    const json params = pointer(context, {move_to(100, 100)});
    co_await c.call("input.performActions", params);
    auto op = [&](int) { return press_release(c, context); };
    co_await timed("press", counts.warmup, counts.press, op);
  }
  if (opts.wants("click")) {
    auto op = [&](int) { return checked_click(c, context); };
    co_await timed("click", counts.warmup, counts.click, op);
  }
  if (opts.wants("goto")) {
    auto op = [&](int i) { return goto_once(c, context, nth_url(opts.url, i)); };
    co_await timed("goto", 5, counts.goto_, op);
  }
  if (opts.wants("screenshot")) {
    auto op = [&](int) { return screenshot_once(c, context); };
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

// Starts Firefox, opens a session as the library does and runs
// `body(client, downloads)` to its end; the browser is stopped on return.
template <class Body>
void with_browser(const Options& opts, Body body) {
  asio::io_context io(1);
  auto browser = Browser::start(opts.firefox);
  const std::string address = browser->ws_address();
  Client c(io);
  run_on(io, [&]() -> Task<void> {
    co_await c.connect(address);
    co_await open_session(c);
    co_await body(c, browser->downloads());
  });
}

void launch_runs(const Options& opts, const bench::Counts& counts) {
  Samples s("launch", "floor");
  for (int i = 0; i < 1 + counts.launch; ++i) {
    const auto t0 = Clock::now();
    Clock::duration took{};
    with_browser(opts, [&](Client& c, const std::filesystem::path& downloads) -> Task<void> {
      co_await open_page(c, opts, downloads);
      took = Clock::now() - t0;
    });
    if (i >= 1) s.add(took);
  }
  s.summary();
}

// This process's resident set and the browser's total proportional set, with
// `counts.pages` pages open on the loopback page.
void memory_run(const Options& opts, const bench::Counts& counts) {
  with_browser(opts, [&](Client& c, const std::filesystem::path& downloads) -> Task<void> {
    for (int i = 0; i < counts.pages; ++i) {
      const std::string context = co_await open_page(c, opts, downloads);
      co_await first_goto(c, context, opts);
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
    } else if (a == "--firefox") {
      o.firefox = value();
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
  if (::access(o.firefox.c_str(), X_OK) != 0) fail("no firefox at " + o.firefox);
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
  with_browser(opts, [&](Client& c, const std::filesystem::path& downloads) -> Task<void> {
    const std::string context = co_await open_page(c, opts, downloads);
    co_await run_ops(c, context, opts, counts);
  });
  return 0;
}
