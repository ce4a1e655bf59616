// The floor of the many-pages rows on Firefox: N bare WebDriver BiDi clients
// with no library code, one per page, working at once. They share what a fair
// client of one browser shares: the session's one WebSocket, read by one
// reader that hands each reply to the call waiting for it, and one thread
// running one Asio io_context. Firefox is started as the library starts it
// (its arguments, its preferences file, the same session capabilities and
// event subscriptions, the same per-page set-up), so it runs every page in the
// one content process those preferences ask for, for the floor as for the
// library. Each page runs its own loop of an evaluation of `() => 1 + 1` and a
// click on its button, sending the commands the library sends for
// `page.evaluate(() => 1 + 1)` and `locator('#b').click()` (taken from the
// wire).
//
// A session allows one WebSocket, so one connection is also all a client gets.
//
// Usage: kestrune_bench_many_pages_bidi_floor --url URL [--firefox PATH] [--engine FILE]
//          [--pages 1,4,12] [--scale F]
// Output: as kestrune_bench_many_pages_floor.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "common/firefox_user_js.hpp"
#include "common/engine_script.hpp"
#include "common/many_pages.hpp"
#include "common/samples.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using nlohmann::json;
using bench::Clock;
template <class T = void>
using Task = asio::awaitable<T>;

struct Options {
  std::string url;
  std::string firefox = "/usr/bin/firefox-esr";
  std::string engine;  // the page-side script every page gets at creation
  std::vector<int> pages = {1, 4, 12};
  double scale = 1.0;
};

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "kestrune_bench_many_pages_bidi_floor: %s\n", what.c_str());
  std::exit(1);
}

// ---- the browser process ----------------------------------------------------------------

// Firefox headless on a profile folder of its own, its session address read
// from its standard error; stopped (with every process of its group) and the
// folder removed on destruction.
class Firefox {
 public:
  Firefox(const Firefox&) = delete;
  Firefox& operator=(const Firefox&) = delete;
  ~Firefox() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (err_ >= 0) ::close(err_);
    std::error_code ignored;
    if (!profile_.empty()) std::filesystem::remove_all(profile_, ignored);
  }

  static std::unique_ptr<Firefox> start(const std::string& firefox) {
    std::unique_ptr<Firefox> f(new Firefox());
    char dir[] = "/tmp/kestrune-bench-firefox-XXXXXX";
    if (!::mkdtemp(dir)) fail("mkdtemp failed");
    f->profile_ = dir;
    const auto downloads = f->profile_ / "downloads";
    std::filesystem::create_directories(downloads);
    {
      std::ofstream prefs(f->profile_ / "user.js", std::ios::binary | std::ios::trunc);
      prefs << bench::firefox_user_js(downloads.native());
      if (!prefs) fail("cannot write the preferences");
    }
    int err[2];
    if (::pipe2(err, O_CLOEXEC) != 0) fail("pipe failed");
    std::vector<std::string> args{firefox, "--remote-debugging-port", "0", "--profile", f->profile_.native(),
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
    ::close(err[1]);
    f->pid_ = pid;
    f->err_ = err[0];
    return f;
  }

  // Reads standard error until the session address (blocking; before any
  // timing). Fails after 30 s or when Firefox ends first.
  std::string address() {
    std::string seen;
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    char buf[4096];
    ::fcntl(err_, F_SETFL, O_NONBLOCK);
    while (Clock::now() < deadline) {
      const ssize_t n = ::read(err_, buf, sizeof buf);
      if (n == 0) fail("firefox ended before it listened: " + seen);
      if (n > 0) seen.append(buf, static_cast<std::size_t>(n));
      if (auto at = seen.find("ws://"); at != std::string::npos) {
        auto end = seen.find_first_of(" \r\n", at);
        if (end != std::string::npos) return seen.substr(at, end - at);
      }
      if (n < 0) ::usleep(20000);
    }
    fail("firefox did not listen within 30 s: " + seen);
  }

 private:
  Firefox() = default;
  pid_t pid_ = -1;
  int err_ = -1;
  std::filesystem::path profile_;
};

// ---- the client ---------------------------------------------------------------------------

// One WebSocket shared by many callers: a call queues its command (one writer
// sends them in order, a message at a time) and sleeps until the reader has
// its reply.
class Client {
 public:
  explicit Client(asio::io_context& io) : io_(io), ws_(io) {}

  Task<void> connect(const std::string& address) {
    // ws://host:port/path
    const std::string rest = address.substr(5);
    const auto slash = rest.find('/');
    const std::string host_port = rest.substr(0, slash);
    std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
    if (!path.ends_with("/session")) path += path.ends_with('/') ? "session" : "/session";
    const auto colon = host_port.rfind(':');
    asio::ip::tcp::resolver resolver(io_);
    auto endpoints = co_await resolver.async_resolve(host_port.substr(0, colon), host_port.substr(colon + 1),
                                                     asio::use_awaitable);
    co_await beast::get_lowest_layer(ws_).async_connect(endpoints, asio::use_awaitable);
    // Commands go out at once, not held for the acknowledgement of the one before.
    beast::get_lowest_layer(ws_).socket().set_option(asio::ip::tcp::no_delay(true));
    ws_.auto_fragment(false);
    ws_.read_message_max(256 * 1024 * 1024);
    co_await ws_.async_handshake(host_port, path, asio::use_awaitable);
    ws_.text(true);
    asio::co_spawn(io_, read_loop(), asio::detached);
  }

  void close() {
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  // Sends a command and waits for its reply; answers its result, fails on an
  // error reply.
  Task<json> call(std::string_view method, const json& params) {
    const std::uint64_t id = send(method, params);
    Waiter w(io_);
    waiters_[id] = &w;
    if (!w.done) {
      boost::system::error_code ec;
      co_await w.timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (!w.done) throw std::runtime_error(std::string(method) + ": the connection ended");
    if (w.reply.value("type", "") != "success") throw std::runtime_error(std::string(method) + ": " + w.reply.dump());
    co_return std::move(w.reply["result"]);
  }

  // Sends a command whose reply nobody waits for.
  void post(std::string_view method, const json& params) { send(method, params); }

 private:
  struct Waiter {
    explicit Waiter(asio::io_context& io) : timer(io, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
    json reply;
    bool done = false;
  };

  std::uint64_t send(std::string_view method, const json& params) {
    const std::uint64_t id = next_id_++;
    outgoing_.push_back("{\"id\":" + std::to_string(id) + ",\"method\":\"" + std::string(method) +
                        "\",\"params\":" + params.dump() + "}");
    if (!writing_) {
      writing_ = true;
      asio::co_spawn(io_, write_loop(), asio::detached);
    }
    return id;
  }

  Task<void> write_loop() {
    while (!outgoing_.empty()) {
      boost::system::error_code ec;
      co_await ws_.async_write(asio::buffer(outgoing_.front()), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      outgoing_.pop_front();
    }
    writing_ = false;
  }

  // Acknowledges what comes in at once rather than after the kernel's delay:
  // Firefox does not turn Nagle's algorithm off on its side, so a reply
  // written while an earlier one is unacknowledged waits for the
  // acknowledgement, up to 40 ms when this side has nothing to send. The
  // kernel drops the flag again on its own, so it is set after every read.
  void quick_ack() {
    int one = 1;
    ::setsockopt(beast::get_lowest_layer(ws_).socket().native_handle(), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
  }

  Task<void> read_loop() {
    beast::flat_buffer buffer;
    for (;;) {
      boost::system::error_code ec;
      co_await ws_.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      quick_ack();
      const auto data = buffer.cdata();
      json message = json::parse(std::string_view(static_cast<const char*>(data.data()), data.size()));
      buffer.consume(buffer.size());
      if (message.value("type", "") == "event") continue;  // no loop here waits for one
      auto it = message.find("id");
      if (it == message.end() || !it->is_number()) continue;
      auto w = waiters_.find(it->get<std::uint64_t>());
      if (w == waiters_.end()) continue;  // a reply nobody waits for
      w->second->reply = std::move(message);
      w->second->done = true;
      w->second->timer.cancel();
      waiters_.erase(w);
    }
    for (auto& [id, w] : waiters_) w->timer.cancel();
    waiters_.clear();
  }

  asio::io_context& io_;
  websocket::stream<beast::tcp_stream> ws_;
  std::unordered_map<std::uint64_t, Waiter*> waiters_;
  std::deque<std::string> outgoing_;
  bool writing_ = false;
  std::uint64_t next_id_ = 1;
};

// ---- the pages ----------------------------------------------------------------------------

Task<void> set_up_session(Client& c) {
  const json session = {
      {"capabilities", {{"alwaysMatch", {{"unhandledPromptBehavior", {{"default", "ignore"}}}, {"webSocketUrl", true}}}}}};
  co_await c.call("session.new", session);
  const json events = {{"events", {"browsingContext", "network", "log", "script", "input"}}};
  co_await c.call("session.subscribe", events);
}

// A new 1280x720 page with the library's set-up and page-side script, on the
// loopback page; answers its context.
Task<std::string> open_page(Client& c, const Options& opts) {
  const json create = {{"type", "window"}};
  const json created = co_await c.call("browsingContext.create", create);
  const std::string context = created.value("context", "");
  const json intercept = {{"contexts", {context}}, {"phases", {"authRequired"}}};
  co_await c.call("network.addIntercept", intercept);
  const json preload = {{"contexts", {context}}, {"functionDeclaration", "() => {\n" + opts.engine + "\n}"}};
  co_await c.call("script.addPreloadScript", preload);
  const json viewport = {{"context", context}, {"devicePixelRatio", 1.0}, {"viewport", {{"height", 720}, {"width", 1280}}}};
  co_await c.call("browsingContext.setViewport", viewport);
  const json collector = {{"contexts", {context}}, {"dataTypes", {"request", "response"}}, {"maxEncodedDataSize", 67108864}};
  co_await c.call("network.addDataCollector", collector);
  const json navigate = {{"context", context}, {"url", opts.url}, {"wait", "complete"}};
  co_await c.call("browsingContext.navigate", navigate);
  co_return context;
}

// ---- the loop -----------------------------------------------------------------------------

json target(const std::string& context) { return {{"context", context}}; }

// `page.evaluate(() => 1 + 1)`: the page-side engine's utility wrapper called
// with the function's text, its value back serialized.
Task<void> evaluate_once(Client& c, const std::string& context) {
  const json params = {
      {"arguments",
       {{{"type", "boolean"}, {"value", true}},
        {{"type", "boolean"}, {"value", true}},
        {{"type", "string"}, {"value", "() => 1 + 1"}},
        {{"type", "number"}, {"value", 0}},
        {{"type", "string"}, {"value", "[]"}}}},
      {"awaitPromise", true},
      {"functionDeclaration",
       "(() => { const f = (function(isFn, retVal, expr, count, serializedArgs, ...handles) {return "
       "window.__zq.utilityCall(isFn, retVal, expr, count, serializedArgs, handles);}); f.apply = (s, a) => { return "
       "f(a[0], a[1], a[2], a[3], a[4]); }; return f; })()"},
      {"resultOwnership", "none"},
      {"target", target(context)}};
  const json r = co_await c.call("script.callFunction", params);
  if (r["result"].value("value", "") != "2") throw std::runtime_error("() => 1 + 1 gave " + r.dump());
}

// A function called with the element as `this` (and as its argument), as the
// library wraps it.
Task<json> call_on(Client& c, const std::string& context, const std::string& shared_id, const std::string& function) {
  const json element = {{"sharedId", shared_id}, {"type", "sharedReference"}};
  const json params = {
      {"arguments", {element}},
      {"awaitPromise", true},
      {"functionDeclaration", "(() => { const f = (" + function +
                                  "); f.apply = (s, a) => { const k = '__zqApply'; s[k] = f; try { return s[k](a[0]); "
                                  "} finally { delete s[k]; } }; return f; })()"},
      {"resultOwnership", "none"},
      {"target", target(context)},
      {"this", element}};
  json r = co_await c.call("script.callFunction", params);
  if (r.value("type", "") != "success") throw std::runtime_error("call on the button: " + r.dump());
  co_return std::move(r["result"]);
}

// `locator('#b').click()`: the element found, its actionability checked and its
// click point taken in one call, the hit-target check armed, a move, press and
// release at the point in one action list, the check read back, the element
// let go.
Task<void> click_once(Client& c, const std::string& context) {
  const json select = {{"awaitPromise", true},
                       {"expression", "window.__zq.selOne([{\"engine\":\"css\",\"body\":\"#b\"}],true)"},
                       {"resultOwnership", "root"},
                       {"target", target(context)}};
  const json found = co_await c.call("script.evaluate", select);
  const std::string shared_id = found["result"].value("sharedId", "");
  if (shared_id.empty()) throw std::runtime_error("no button to click: " + found.dump());
  const json prep = co_await call_on(
      c, context, shared_id,
      "async function() { return window.__zq.json(await window.__zq.clickPrep(this, null, "
      "['visible','enabled','stable'], null)); }");
  const json checked = json::parse(prep.value("value", "null"));
  if (!checked.is_object() || !checked.value("actionable", false))
    throw std::runtime_error("button not actionable: " + prep.dump());
  const double x = checked["point"].value("x", 0.0);
  const double y = checked["point"].value("y", 0.0);
  const json hit = co_await call_on(c, context, shared_id,
                                    "function() { return window.__zq.installHitInterceptor(this, {x: " + json(x).dump() +
                                        ", y: " + json(y).dump() + "}, 'mouse'); }");
  if (hit.value("value", "") != "ok") throw std::runtime_error("hit-target check: " + hit.dump());
  const json actions = {
      {"actions",
       {{{"actions",
          {{{"duration", 0}, {"type", "pointerMove"}, {"x", static_cast<long>(x)}, {"y", static_cast<long>(y)}},
           {{"button", 0}, {"type", "pointerDown"}},
           {{"button", 0}, {"type", "pointerUp"}}}},
         {"id", "mouse"},
         {"parameters", {{"pointerType", "mouse"}}},
         {"type", "pointer"}}}},
      {"context", context}};
  co_await c.call("input.performActions", actions);
  const json done =
      co_await call_on(c, context, shared_id, "function() { return window.__zq.json(window.__zq.finalizeHitInterceptor()); }");
  if (done.value("value", "") != "\"done\"") throw std::runtime_error("hit-target check: " + done.dump());
  const json disown = {{"handles", {shared_id}}, {"target", target(context)}};
  c.post("script.disown", disown);
}

Task<void> page_loop(Client& c, const std::string& context, Clock::time_point until, long& calls) {
  while (Clock::now() < until) {
    co_await evaluate_once(c, context);
    co_await click_once(c, context);
    calls += 2;
  }
}

// Runs the first `n` pages' loops at once for `span`; answers calls per second
// (from the start to the last page's last reply) and adds the calls to `total`.
Task<double> all_pages(Client& c, const std::vector<std::string>& contexts, int n, Clock::duration span, long& total) {
  auto executor = co_await asio::this_coro::executor;
  const auto t0 = Clock::now();
  long calls = 0;
  int running = n;
  asio::steady_timer all_done(executor, asio::steady_timer::time_point::max());
  std::exception_ptr failure;
  for (int i = 0; i < n; ++i) {
    auto loop = page_loop(c, contexts[i], t0 + span, calls);
    asio::co_spawn(executor, std::move(loop), [&](std::exception_ptr e) {
      if (e && !failure) failure = e;
      if (--running == 0) all_done.cancel();
    });
  }
  boost::system::error_code ec;
  if (running > 0) co_await all_done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (failure) std::rethrow_exception(failure);
  total += calls;
  co_return static_cast<double>(calls) / std::chrono::duration<double>(Clock::now() - t0).count();
}

Task<void> run(Client& c, const Options& opts, const std::string& address) {
  co_await c.connect(address);
  co_await set_up_session(c);
  int most = 0;
  for (int n : opts.pages) most = std::max(most, n);
  std::vector<std::string> contexts;
  for (int i = 0; i < most; ++i) contexts.push_back(co_await open_page(c, opts));
  const bench::ManyPagesTimes times = bench::ManyPagesTimes::scaled(opts.scale);
  long ignored = 0;
  co_await all_pages(c, contexts, most, times.settle, ignored);
  for (int n : opts.pages) {
    co_await all_pages(c, contexts, n, times.warmup, ignored);
    const std::string operation = "pages" + std::to_string(n);
    std::vector<double> rates;
    long calls = 0;
    const bench::Usage before = bench::Usage::now();
    for (int w = 0; w < times.windows; ++w) rates.push_back(co_await all_pages(c, contexts, n, times.window, calls));
    bench::report_rates(operation, "floor", rates, before, bench::Usage::now(), calls);
  }
}

// The engine bundle of --engine, as the library registers it for new documents.
std::string engine_from(const std::string& path) {
  auto bundle = bench::read_file(path);
  if (!bundle) fail("cannot read " + path);
  return bench::engine_script(*bundle);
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
      o.engine = engine_from(value());
    } else if (a == "--scale") {
      o.scale = std::atof(value().c_str());
    } else if (a == "--pages") {
      o.pages.clear();
      std::stringstream list(value());
      for (std::string n; std::getline(list, n, ',');) o.pages.push_back(std::atoi(n.c_str()));
    } else {
      fail("unknown argument " + a);
    }
  }
  if (o.url.empty()) fail("--url is required");
  if (o.engine.empty()) fail("--engine is required: the loop calls the page-side engine");
  if (::access(o.firefox.c_str(), X_OK) != 0) fail("no firefox at " + o.firefox);
  if (!(o.scale > 0)) fail("--scale must be positive");
  if (o.pages.empty()) fail("--pages wants counts above 0");
  for (int n : o.pages)
    if (n <= 0) fail("--pages wants counts above 0");
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const Options opts = parse(argc, argv);
  auto firefox = Firefox::start(opts.firefox);
  const std::string address = firefox->address();
  asio::io_context io(1);
  Client c(io);
  std::exception_ptr failure;
  auto body = run(c, opts, address);
  asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) {
    failure = e;
    c.close();
  });
  io.run();
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      fail(e.what());
    }
  }
  return 0;
}
