// The floor of the many-pages rows on Chromium: N bare clients with no library
// code, one per page, working at once. They share what a fair client of one
// browser shares: the browser's one debugging pipe (one socket pair), read by
// one reader that hands each reply to the call waiting for it, and one thread
// running one Asio io_context. Each page is a flat session on that pipe and
// runs its own loop of an evaluation of `() => 1 + 1` and a click on its
// button, sending the commands the library sends for `page.evaluate(() => 1 +
// 1)` and `locator('#b').click()` (taken from the wire), so that the browser
// does the same work for both and the rows differ only in the client.
//
// A second connection per page would not be fairer: Chromium gives a browser
// started with a pipe no other way in, and the library drives all the pages
// of a browser over its one pipe too.
//
// Usage: kestrune_bench_many_pages_floor --url URL [--chromium PATH] [--engine FILE]
//          [--pages 1,4,12] [--scale F]
// Output: see bench/common/samples.hpp; the operation is "pages<N>", the mode
// "floor", a sample calls per second of all the pages together (an evaluation
// or a click is one call), the usage line per call.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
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
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "common/engine_script.hpp"
#include "common/many_pages.hpp"
#include "common/samples.hpp"
#include "floor/chromium.hpp"

namespace {

namespace asio = boost::asio;
using nlohmann::json;
using bench::Clock;
template <class T = void>
using Task = asio::awaitable<T>;

struct Options {
  std::string url;
  std::string chromium = "/usr/bin/chromium";
  std::string engine;  // the page-side script every page gets at creation
  std::vector<int> pages = {1, 4, 12};
  double scale = 1.0;
};

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "kestrune_bench_many_pages_floor: %s\n", what.c_str());
  std::exit(1);
}

// ---- the client ---------------------------------------------------------------------------

// One pipe shared by many callers: a call writes its command (through one
// write queue, so that commands never interleave) and sleeps until the reader
// has its reply.
class Client {
 public:
  Client(asio::io_context& io, int fd) : io_(io), socket_(io) {
    socket_.assign(asio::local::stream_protocol(), fd);
    chunk_.resize(65536);
  }

  // Starts the reader; it ends with the connection.
  void start() {
    asio::co_spawn(io_, read_loop(), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
  }

  void close() {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

  Task<json> call(std::string_view method, const json& params, const std::string& session = {}) {
    const std::uint64_t id = send(method, params, session);
    Waiter w(io_);
    waiters_[id] = &w;
    if (!w.done) {
      boost::system::error_code ec;
      co_await w.timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (!w.done) throw std::runtime_error(std::string(method) + ": the connection ended");
    if (auto err = w.reply.find("error"); err != w.reply.end())
      throw std::runtime_error(std::string(method) + ": " + err->dump());
    co_return std::move(w.reply["result"]);
  }

  // Sends a command whose reply nobody waits for.
  void post(std::string_view method, const json& params, const std::string& session) { send(method, params, session); }

  // Sends two commands at once and waits for both replies.
  Task<void> call_pair(std::string_view method, const json& first, const json& second, const std::string& session) {
    const std::uint64_t a = send(method, first, session);
    const std::uint64_t b = send(method, second, session);
    Waiter wa(io_), wb(io_);
    waiters_[a] = &wa;
    waiters_[b] = &wb;
    for (Waiter* w : {&wa, &wb}) {
      if (!w->done) {
        boost::system::error_code ec;
        co_await w->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      if (!w->done) throw std::runtime_error(std::string(method) + ": the connection ended");
      if (auto err = w->reply.find("error"); err != w->reply.end())
        throw std::runtime_error(std::string(method) + ": " + err->dump());
    }
  }

 private:
  struct Waiter {
    explicit Waiter(asio::io_context& io) : timer(io, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
    json reply;
    bool done = false;
  };

  std::uint64_t send(std::string_view method, const json& params, const std::string& session) {
    const std::uint64_t id = next_id_++;
    std::string& out = writing_ ? queued_ : pending_;
    out += "{\"id\":" + std::to_string(id) + ",\"method\":\"" + std::string(method) + "\",\"params\":" + params.dump();
    if (!session.empty()) out += ",\"sessionId\":\"" + session + "\"";
    out += '}';
    out.push_back('\0');
    if (!writing_) {
      writing_ = true;
      asio::co_spawn(io_, write_loop(), asio::detached);
    }
    return id;
  }

  // Writes what is pending, then what was queued meanwhile, until nothing is.
  Task<void> write_loop() {
    while (!pending_.empty()) {
      boost::system::error_code ec;
      co_await asio::async_write(socket_, asio::buffer(pending_), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      pending_.clear();
      std::swap(pending_, queued_);
    }
    writing_ = false;
  }

  Task<void> read_loop() {
    std::string buffer;
    for (;;) {
      boost::system::error_code ec;
      const std::size_t n =
          co_await socket_.async_read_some(asio::buffer(chunk_), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      buffer.append(chunk_.data(), n);
      std::size_t start = 0;
      for (std::size_t nul; (nul = buffer.find('\0', start)) != std::string::npos; start = nul + 1) {
        json message = json::parse(std::string_view(buffer).substr(start, nul - start));
        auto it = message.find("id");
        if (it == message.end()) continue;  // an event: no loop here waits for one
        auto w = waiters_.find(it->get<std::uint64_t>());
        if (w == waiters_.end()) continue;  // a reply nobody waits for
        w->second->reply = std::move(message);
        w->second->done = true;
        w->second->timer.cancel();
        waiters_.erase(w);
      }
      buffer.erase(0, start);
    }
    for (auto& [id, w] : waiters_) w->timer.cancel();
    waiters_.clear();
  }

  asio::io_context& io_;
  asio::local::stream_protocol::socket socket_;
  std::vector<char> chunk_;
  std::unordered_map<std::uint64_t, Waiter*> waiters_;
  std::string pending_;
  std::string queued_;
  bool writing_ = false;
  std::uint64_t next_id_ = 1;
};

// ---- the pages ----------------------------------------------------------------------------

Task<void> set_up_browser(Client& c) {
  const json empty = json::object();
  co_await c.call("Browser.getVersion", empty);
}

// A new 1280x720 page with the library's session set-up and page-side script,
// on the loopback page. Untimed, so it attaches explicitly rather than read
// the auto-attach event.
Task<std::string> open_page(Client& c, const Options& opts) {
  const json create = {{"url", "about:blank"}};
  const json created = co_await c.call("Target.createTarget", create);
  const json attach = {{"targetId", created.value("targetId", "")}, {"flatten", true}};
  const json attached = co_await c.call("Target.attachToTarget", attach);
  const std::string session = attached.value("sessionId", "");
  const json empty = json::object();
  const json enabled = {{"enabled", true}};
  const json auto_attach = {{"autoAttach", true}, {"flatten", true}, {"waitForDebuggerOnStart", false}};
  const json metrics = {{"width", 1280}, {"height", 720}, {"deviceScaleFactor", 1.0}, {"mobile", false}};
  const json script = {{"runImmediately", true}, {"source", opts.engine}};
  for (const char* domain : {"Page.enable", "Runtime.enable", "Network.enable", "DOM.enable"})
    co_await c.call(domain, empty, session);
  co_await c.call("Page.setLifecycleEventsEnabled", enabled, session);
  co_await c.call("Target.setAutoAttach", auto_attach, session);
  co_await c.call("Emulation.setDeviceMetricsOverride", metrics, session);
  if (!opts.engine.empty()) co_await c.call("Page.addScriptToEvaluateOnNewDocument", script, session);
  const json navigate = {{"url", opts.url}};
  co_await c.call("Page.navigate", navigate, session);
  // Loaded, and the page-side engine in place.
  const json ready = {{"expression", "document.readyState === 'complete' && !!window.__zq"}, {"returnByValue", true}};
  for (;;) {
    const json r = co_await c.call("Runtime.evaluate", ready, session);
    if (r["result"].value("value", false)) break;
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
    co_await pause.async_wait(asio::use_awaitable);
  }
  co_return session;
}

// ---- the loop -----------------------------------------------------------------------------

// `page.evaluate(() => 1 + 1)`: the page-side engine's utility wrapper called
// with the function's text, its value back serialized.
Task<void> evaluate_once(Client& c, const std::string& session) {
  static const json params = {
      {"expression",
       "(function(isFn, retVal, expr, count, serializedArgs, ...handles) {return window.__zq.utilityCall(isFn, retVal, "
       "expr, count, serializedArgs, handles);})(true,true,\"() => 1 + 1\",0,\"[]\")"},
      {"awaitPromise", true},
      {"returnByValue", true}};
  const json r = co_await c.call("Runtime.evaluate", params, session);
  if (r["result"].value("value", "") != "2") throw std::runtime_error("() => 1 + 1 gave " + r.dump());
}

Task<json> call_on(Client& c, const std::string& session, const std::string& object, std::string function) {
  const json params = {{"functionDeclaration", std::move(function)},
                       {"objectId", object},
                       {"awaitPromise", true},
                       {"returnByValue", true}};
  json r = co_await c.call("Runtime.callFunctionOn", params, session);
  co_return std::move(r["result"]);
}

// `locator('#b').click()`: the element found, its actionability checked and its
// click point taken in one call, the hit-target check armed, a press and a
// release at the point, the check read back, the element's handle let go.
Task<void> click_once(Client& c, const std::string& session) {
  static const json select = {{"expression", "window.__zq.selOne([{\"engine\":\"css\",\"body\":\"#b\"}],true)"},
                              {"returnByValue", false}};
  const json found = co_await c.call("Runtime.evaluate", select, session);
  const std::string object = found["result"].value("objectId", "");
  if (object.empty()) throw std::runtime_error("no button to click: " + found.dump());
  const json prep = co_await call_on(
      c, session, object,
      "async function() { return window.__zq.json(await window.__zq.clickPrep(this, null, "
      "['visible','enabled','stable'], null)); }");
  const json checked = json::parse(prep.value("value", "null"));
  if (!checked.is_object() || !checked.value("actionable", false))
    throw std::runtime_error("button not actionable: " + prep.dump());
  const double x = checked["point"].value("x", 0.0);
  const double y = checked["point"].value("y", 0.0);
  const json hit = co_await call_on(c, session, object,
                                    "function() { return window.__zq.installHitInterceptor(this, {x: " + json(x).dump() +
                                        ", y: " + json(y).dump() + "}, 'mouse'); }");
  if (hit.value("value", "") != "ok") throw std::runtime_error("hit-target check: " + hit.dump());
  const json press = {{"type", "mousePressed"}, {"x", x},          {"y", y},
                      {"button", "left"},       {"clickCount", 1}, {"modifiers", 0}};
  const json release = {{"type", "mouseReleased"}, {"x", x},          {"y", y},
                        {"button", "left"},        {"clickCount", 1}, {"modifiers", 0}};
  co_await c.call_pair("Input.dispatchMouseEvent", press, release, session);
  const json done =
      co_await call_on(c, session, object, "function() { return window.__zq.json(window.__zq.finalizeHitInterceptor()); }");
  if (done.value("value", "") != "\"done\"") throw std::runtime_error("hit-target check: " + done.dump());
  const json release_object = {{"objectId", object}};
  c.post("Runtime.releaseObject", release_object, session);
}

// One page's loop until `until`; adds the calls it made to `calls`.
Task<void> page_loop(Client& c, const std::string& session, Clock::time_point until, long& calls) {
  while (Clock::now() < until) {
    co_await evaluate_once(c, session);
    co_await click_once(c, session);
    calls += 2;
  }
}

// Runs the first `n` pages' loops at once for `span`; answers calls per second
// (from the start to the last page's last reply) and adds the calls to `total`.
Task<double> all_pages(Client& c, const std::vector<std::string>& sessions, int n, Clock::duration span, long& total) {
  auto executor = co_await asio::this_coro::executor;
  const auto t0 = Clock::now();
  long calls = 0;
  int running = n;
  asio::steady_timer all_done(executor, asio::steady_timer::time_point::max());
  std::exception_ptr failure;
  for (int i = 0; i < n; ++i) {
    auto loop = page_loop(c, sessions[i], t0 + span, calls);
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

Task<void> run(Client& c, const Options& opts) {
  co_await set_up_browser(c);
  int most = 0;
  for (int n : opts.pages) most = std::max(most, n);
  std::vector<std::string> sessions;
  for (int i = 0; i < most; ++i) sessions.push_back(co_await open_page(c, opts));
  const bench::ManyPagesTimes times = bench::ManyPagesTimes::scaled(opts.scale);
  long ignored = 0;
  co_await all_pages(c, sessions, most, times.settle, ignored);
  for (int n : opts.pages) {
    co_await all_pages(c, sessions, n, times.warmup, ignored);
    const std::string operation = "pages" + std::to_string(n);
    std::vector<double> rates;
    long calls = 0;
    const bench::Usage before = bench::Usage::now();
    for (int w = 0; w < times.windows; ++w) rates.push_back(co_await all_pages(c, sessions, n, times.window, calls));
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
    } else if (a == "--chromium") {
      o.chromium = value();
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
  if (::access(o.chromium.c_str(), X_OK) != 0) fail("no chromium at " + o.chromium);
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
  asio::io_context io(1);
  int fd = -1;
  auto browser = bench::Browser::start(opts.chromium, fd);
  if (!browser) fail("cannot start " + opts.chromium);
  Client c(io, fd);
  c.start();
  std::exception_ptr failure;
  auto body = run(c, opts);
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
