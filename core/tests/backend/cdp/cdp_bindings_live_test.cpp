// Host functions exposed to a live Chromium page.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "backend/cdp/bindings.hpp"
#include "support/chromium.hpp"
#include "support/live_page.hpp"
#include "support/loopback_server.hpp"

using namespace kestrune;
using test_support::HttpResponse;
using test_support::LivePage;
using test_support::run;

namespace {

// The value is captured by copy, but a coroutine lambda reads its captures through the closure, so
// the function object must outlive the task it returns.
ExposedFunction returning(Json value) {
  return [value](std::vector<Json>) -> rt::Task<BindingAnswer> { co_return value; };
}

// Settles with the call's value, its error message, or "pending" after 15 s
// (an answer in the wrong frame never comes).
std::string settled(const std::string& call) {
  // The inner `await` keeps a rejection inside the `try`; returning the bare promise would let it
  // pass the `catch`. An undefined function is caught the same way.
  return "Promise.race([(async () => { try { return await " + call +
         "; } catch (e) { return 'error: ' + e.message; } })(),"
         " new Promise(r => setTimeout(() => r('pending'), 15000))])";
}

}  // namespace

TEST(CdpBindings, CallsFramesRemovalAndNames) {
  KESTRUNE_REQUIRE_CHROMIUM();
  test_support::LoopbackServer server;
  server.route("/", HttpResponse::text("<!doctype html><p>main</p><iframe src='/child'></iframe>"));
  server.route("/child", HttpResponse::text("<!doctype html><p>child</p>"));
  LivePage live;
  const CdpPage& page = live.page();

  ExposedFunction echo = [](std::vector<Json> args) -> rt::Task<BindingAnswer> { co_return Json(std::move(args)); };
  ASSERT_TRUE(run(expose_binding(page, "echo", echo)));
  ASSERT_TRUE(run(expose_binding(page, "whoami", returning("host"))));
  // Pasted unescaped into a single-quoted string, this name would end the string and set `pwned`.
  const std::string quoted = "x');window.pwned=1;('";
  ASSERT_TRUE(run(expose_binding(page, quoted, returning(7))));

  live.go(server.url("/"));
  EXPECT_EQ(live.eval(settled("echo(1, 'two', {three: [3]})")), Json::parse(R"([1,"two",{"three":[3]}])"));
  // The call starts in the iframe, so the answer has to return to that frame and not to the main
  // one.
  EXPECT_EQ(live.eval(settled("frames[0].whoami()")), "host");
  EXPECT_EQ(live.eval(settled("globalThis[" + Json(quoted).dump() + "]()")), 7);

  // A payload naming an unknown function with script in its name is rejected
  // with the name as text.
  const std::string rejected = live.eval(R"(new Promise(r => {
    globalThis.__zq_bc.cbs[99] = {r: () => r('resolved'), j: e => r(e.message)};
    __zq_binding__(JSON.stringify({name: "\");window.pwned=2;//", seq: 99, args: []}));
  }))").get<std::string>();
  EXPECT_EQ(rejected, "Function not found: \");window.pwned=2;//");
  // Both odd names would have set `pwned` if either had run as script.
  EXPECT_EQ(live.eval("typeof window.pwned"), "undefined");

  ASSERT_TRUE(run(remove_binding(page, "whoami")));
  EXPECT_EQ(live.eval("typeof whoami"), "undefined");
  live.go(server.url("/"));
  // After the reload the page can call `whoami` again, but the host no longer knows it. A missing
  // global would have given a different message.
  EXPECT_EQ(live.eval(settled("whoami()")), "error: Function not found: whoami");
}

// The first function waits up to 500 × 10 ms, about 5 s, for the second to start. If calls were
// answered one after another, the second would start too late and the first would return "alone".
TEST(CdpBindings, ACallWaitingOnAnotherCallDoesNotDeadlock) {
  KESTRUNE_REQUIRE_CHROMIUM();
  LivePage live;
  // Shared ownership keeps the flag alive for both functions, and it is atomic because they may
  // run on different threads.
  auto second_called = std::make_shared<std::atomic<bool>>(false);
  ExposedFunction first = [second_called](std::vector<Json>) -> rt::Task<BindingAnswer> {
    for (int i = 0; i < 500 && !second_called->load(); ++i) co_await rt::sleep(std::chrono::milliseconds(10));
    co_return Json(second_called->load() ? "saw second" : "alone");
  };
  ExposedFunction second = [second_called](std::vector<Json>) -> rt::Task<BindingAnswer> {
    second_called->store(true);
    co_return Json(2);
  };
  ASSERT_TRUE(run(expose_binding(live.page(), "first", first)));
  ASSERT_TRUE(run(expose_binding(live.page(), "second", second)));
  EXPECT_EQ(live.eval("Promise.all([first(), second()])"), Json::parse(R"(["saw second",2])"));
}

