// Page operations against Debian Chromium: navigation and history, evaluation in
// pages and frames, the page-side engine, utility calls and element results.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "support/run_task.hpp"
#include "backend/cdp/evaluation.hpp"
#include "backend/cdp/navigation.hpp"
#include "backend/cdp/engine.hpp"
#include "backend/cdp/router.hpp"
#include "events/frame_tree.hpp"
#include "network/network.hpp"
#include "support/chromium.hpp"
#include "support/chromium_pages.hpp"
#include "support/loopback_server.hpp"
#include "util/json.hpp"

namespace {

using namespace kestrune;
using nlohmann::json;
using test_support::ChromiumPages;
using test_support::HttpResponse;
using test_support::LoopbackServer;

using test_support::run;

// A failed launch becomes an exception carrying the error text, so a test stops there instead of
// going on with no browser. The caller owns the browser through the returned pointer, and every
// page in a test belongs to it.
std::unique_ptr<ChromiumPages> launch() {
  auto browser = ChromiumPages::launch();
  if (!browser) throw std::runtime_error("launch: " + browser.error().text());
  return std::move(*browser);
}

// Two kinds of "nothing" stay apart: a failed evaluation throws, while a JavaScript undefined
// comes back as an empty optional. An empty optional equals no json value, not even json(nullptr),
// so callers can compare the result directly.
std::optional<json> eval(const CdpPage& page, std::string expression) {
  auto value = run(evaluate(page, std::move(expression)));
  if (!value) throw std::runtime_error("evaluate: " + value.error().text());
  return *value;
}

// Copies the flag byte under the lock and releases it on return. Each call is a fresh snapshot, so
// two calls in a row can differ if the page moves on in between.
std::uint8_t lifecycle(const CdpPage& page) {
  auto lock = page.navigation_state->lock();
  return page.navigation_state->state.lifecycle;
}

// Holds requests for "/held" until released (or a few seconds pass).
struct Gate {
  // Atomic because the test body opens the gate while the server's hook may be polling it in
  // hold().
  std::atomic<bool> open{false};
  void hold() const {
    // At most 500 naps of 10 ms, about five seconds, so a test that stops before opening the gate
    // cannot block the server for good. Once the gate is open the loop ends at its first check.
    for (int i = 0; i < 500 && !open; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
};

TEST(CdpPageNavigation, LoadStatesFailureAndHistory) {
  KESTRUNE_REQUIRE_CHROMIUM();
  // Declared before the server because the hook below captures it by reference; locals are
  // destroyed in reverse order, so the gate outlives the server.
  Gate gate;
  LoopbackServer server;
  server.route("/a", HttpResponse::text("<title>a</title>a"));
  server.route("/b", HttpResponse::text("<title>b</title>b"));
  // The parser-blocking script holds DOMContentLoaded (and load), not the
  // commit; the image holds the load event only.
  server.route("/parsing", HttpResponse::text("<title>parsing</title><script src='/held'></script>"));
  server.route("/slow", HttpResponse::text("<title>slow</title><img src='/held'>"));
  // Only "/held" is answered here; an empty optional leaves the other paths to the routes above.
  // The 404 is enough to end the wait, since a script or image that fails to load still lets the
  // document finish.
  server.set_hook([&](const test_support::HttpRequest& r) -> std::optional<HttpResponse> {
    if (r.path() != "/held") return std::nullopt;
    gate.hold();
    return HttpResponse{404, {}, ""};
  });
  auto browser = launch();
  const CdpPage page = browser->new_page().value();

  // Both masks are tested against lifecycle() after goto_url returns: "has" shows that the wait
  // lasted long enough, "lacks" that it did not last longer than asked.
  struct Case {
    const char* path;
    WaitUntil wait;
    std::uint8_t has;
    std::uint8_t lacks;
  };
  // The gate stays closed for both rows, so the later state cannot arrive while the checks run
  // promptly. The 10000 ms limit is longer than the gate's five seconds: a goto_url that waited
  // for too much would still return, and then fail on the "lacks" flag instead of on a timeout.
  for (const Case& c :
       {Case{"/parsing", WaitUntil::Commit, NavigationState::kCommitted, NavigationState::kDomContentLoaded},
        Case{"/slow", WaitUntil::DomContentLoaded, NavigationState::kDomContentLoaded, NavigationState::kLoad}}) {
    SCOPED_TRACE(std::string(wait_until_word(c.wait)));
    auto response = run(goto_url(page, server.url(c.path), std::nullopt, c.wait, 10000));
    // The result has two layers: the outer one says whether the navigation worked, the inner one
    // whether it produced a response. Both must hold before the response is read.
    ASSERT_TRUE(response) << response.error().text();
    ASSERT_TRUE(*response);
    EXPECT_EQ((*response)->status(), 200);
    EXPECT_EQ((*response)->url(), server.url(c.path));
    EXPECT_TRUE(lifecycle(page) & c.has);
    EXPECT_FALSE(lifecycle(page) & c.lacks);
  }
  // From here on "/held" is answered at once, so requests left over from the two early returns no
  // longer keep the hook busy.
  gate.open = true;
  auto loaded = run(goto_url(page, server.url("/a"), std::nullopt, WaitUntil::Load, 20000));
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_TRUE(lifecycle(page) & NavigationState::kLoad);
  // Kept to show that the main frame's id survives a navigation to another document, as checked
  // after "/b" has loaded.
  const auto main_frame = page.main_frame_id->get();
  ASSERT_TRUE(main_frame);

  ASSERT_TRUE(run(goto_url(page, server.url("/b"), std::nullopt, WaitUntil::Load, 20000)));
  EXPECT_EQ(page.main_frame_id->get(), main_frame);
  // Back and forward move by one entry; past the end nothing happens.
  auto back = run(go_history(page, -1, WaitUntil::Load, 20000));
  ASSERT_TRUE(back) << back.error().text();
  // This only shows that the page left "/b"; the forward move below then shows that "/b" was
  // exactly one entry ahead.
  EXPECT_NE(eval(page, "location.href"), json(server.url("/b")));
  auto forward = run(go_history(page, +1, WaitUntil::Load, 20000));
  ASSERT_TRUE(forward) << forward.error().text();
  ASSERT_TRUE(*forward);
  EXPECT_EQ((*forward)->url(), server.url("/b"));
  EXPECT_EQ(eval(page, "location.href"), json(server.url("/b")));
  auto past_end = run(go_history(page, +1, WaitUntil::Load, 20000));
  // Running off the end of the history is a success without a response, not an error. The address
  // is read again afterwards to show that the page stayed where it was.
  ASSERT_TRUE(past_end);
  EXPECT_FALSE(*past_end);
  EXPECT_EQ(eval(page, "location.href"), json(server.url("/b")));

  // A fresh page has one entry: neither way leads anywhere. A refused
  // navigation gives the browser's error text (its error page joins this
  // page's history, not the one above).
  const CdpPage other = browser->new_page().value();
  auto other_history = run(other.send("Page.getNavigationHistory", json::object())).value();
  // The loop below relies on this: with a second entry, one of the two moves would lead somewhere
  // and the test would no longer cover the empty case.
  ASSERT_EQ(other_history["entries"].size(), 1u);
  for (int delta : {-1, +1}) {
    auto none = run(go_history(other, delta, WaitUntil::Load, 20000));
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
  }
  const auto other_frame = other.main_frame_id->get();
  auto refused = run(goto_url(other, "http://127.0.0.1:1/", std::nullopt, WaitUntil::Load, 20000));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<CoreError::Backend>());
  // Matches only the start of the browser's error code, so the test does not depend on which code
  // Chromium gives for port 1.
  EXPECT_TRUE(refused.error().text().find("Navigation failed: net::ERR_") != std::string::npos)
      << refused.error().text();
  EXPECT_EQ(other.main_frame_id->get(), other_frame);
}

// A loopback port nothing listens on: one the system handed out and that was
// closed again.
std::uint16_t closed_loopback_port() {
  // The address is zeroed, so sin_port is 0 and bind lets the system pick a free port; getsockname
  // then reads back which one. The socket never listens, so a connection to that port is refused
  // once it is closed.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The order matters: the short circuit keeps bind from running on a bad descriptor, and
  // getsockname has a port to report only after bind has worked.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("no loopback port");
  }
  ::close(fd);
  // The port is stored in network byte order. Without the conversion, port 8080 (0x1F90) would
  // read as 36895 (0x901F) on a little-endian machine.
  return ntohs(address.sin_port);
}

// Moves onto and off a failed navigation's error page: the page refuses
// commands for a moment around each of those commits, and every move must
// still arrive.
TEST(CdpPageNavigation, HistoryThroughAnErrorPage) {
  KESTRUNE_REQUIRE_CHROMIUM();
  LoopbackServer server;
  server.route("/a", HttpResponse::text("<title>a</title>a"));
  auto browser = launch();
  const CdpPage page = browser->new_page().value();
  ASSERT_TRUE(run(goto_url(page, server.url("/a"), std::nullopt, WaitUntil::Load, 20000)));
  const std::string closed = fmt::format("http://127.0.0.1:{}/", closed_loopback_port());
  auto refused = run(goto_url(page, closed, std::nullopt, WaitUntil::Load, 20000));
  ASSERT_FALSE(refused);
  // Unlike the port 1 case above, a real connection attempt is expected here, so the exact code
  // can be checked.
  EXPECT_NE(refused.error().text().find("net::ERR_CONNECTION_REFUSED"), std::string::npos) << refused.error().text();

  struct Move {
    std::int32_t delta;
    const char* location;  // null: the error page
  };
  // The page starts on the error page, with "/a" one entry behind it. The moves go off it, back
  // onto it and off it again, so both directions are covered and leaving is tried twice.
  for (const Move& move : {Move{-1, "/a"}, Move{+1, nullptr}, Move{-1, "/a"}}) {
    SCOPED_TRACE(move.delta);
    auto moved = run(go_history(page, move.delta, WaitUntil::Load, 20000));
    // Arriving on the error page through history counts as success, although goto_url reported an
    // error for the same address. Whether there is a response is left unchecked.
    ASSERT_TRUE(moved) << moved.error().text();
    const auto href = eval(page, "location.href");
    if (move.location) {
      EXPECT_EQ(href, json(server.url(move.location)));
    } else {
      // The error page reports Chromium's own address here, not the closed one that was asked for.
      EXPECT_EQ(href, json("chrome-error://chromewebdata/"));
    }
  }
}

TEST(CdpPageNavigation, CrashEndsTheWait) {
  KESTRUNE_REQUIRE_CHROMIUM();
  Gate gate;
  LoopbackServer server;
  server.route("/slow", HttpResponse::text("<img src='/held'>"));
  server.set_hook([&](const test_support::HttpRequest& r) -> std::optional<HttpResponse> {
    if (r.path() != "/held") return std::nullopt;
    gate.hold();
    return HttpResponse{404, {}, ""};
  });
  auto browser = launch();
  const CdpPage page = browser->new_page().value();
  // Spawned rather than run, so that the test body can crash the page while this wait is pending.
  // The crash has to come before the gate's five seconds are up, or the image would be answered
  // and the load would complete normally.
  auto waiting = rt::spawn(goto_url(page, server.url("/slow"), std::nullopt, WaitUntil::Load, 20000));
  // Once the document is there (its load held by the image), the renderer goes.
  for (int i = 0; i < 500 && !(lifecycle(page) & NavigationState::kDomContentLoaded); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Spawned too, because a renderer that has just crashed may never answer the command; the task
  // is aborted at the end of the test.
  auto crash = rt::spawn(page.send("Page.crash", json::object()));
  auto ended = waiting.wait();
  // The outer result tells whether the spawned task itself finished, the inner one what goto_url
  // returned. Comparing the exact error below rules out the 20000 ms timeout as the reason for the
  // failure.
  ASSERT_TRUE(ended);
  ASSERT_FALSE(*ended);
  EXPECT_EQ(ended->error(), CoreError::target_closed("target crashed"));
  // A later wait on the crashed page ends the same way.
  const auto later = NavigationDeadline::after(10000, "reloading");
  EXPECT_EQ(run(wait_for_navigation(page, "", "load", later)).error(), CoreError::target_closed("target crashed"));
  gate.open = true;
  crash.abort();
}

TEST(CdpPageEvaluation, ValuesThrowsFramesAndElements) {
  KESTRUNE_REQUIRE_CHROMIUM();
  LoopbackServer server;
  server.route("/outer", HttpResponse::text("<title>outer</title><iframe name='kid' src='/inner'></iframe>"));
  server.route("/inner", HttpResponse::text("<title>inner</title><p id='x'>in</p>"));
  auto browser = launch();
  const CdpPage page = browser->new_page().value();
  ASSERT_TRUE(run(goto_url(page, server.url("/outer"), std::nullopt, WaitUntil::Load, 20000)));

  // An empty value stands for undefined and json(nullptr) for null. A non-null error_part selects
  // the failure branch, where value is ignored.
  struct Case {
    const char* expression;
    std::optional<json> value;
    const char* error_part;  // a Backend error containing this text
  };
  for (const Case& c : {Case{"undefined", std::nullopt, nullptr}, Case{"null", json(nullptr), nullptr},
                        Case{"Promise.resolve(41 + 1)", json(42), nullptr},
                        Case{"({a: [1, 'x']})", json::parse(R"({"a":[1,"x"]})"), nullptr},
                        Case{"throw new Error('boom')", std::nullopt, "boom"},
                        Case{"Promise.reject(new Error('nope'))", std::nullopt, "nope"}}) {
    SCOPED_TRACE(c.expression);
    auto r = run(evaluate(page, c.expression));
    if (c.error_part) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is<CoreError::Backend>());
      EXPECT_NE(r.error().text().find(c.error_part), std::string::npos) << r.error().text();
    } else {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, c.value);
    }
  }

  // Frames: the child frame's default context, once announced.
  auto tree = run(page.send("Page.getFrameTree", json::object())).value();
  std::vector<FrameInfo> frames;
  flatten_cdp_frame_tree(tree["frameTree"], frames);
  // Guards the indexes below: frames[0] is the outer page and frames[1] its iframe, the parent
  // coming first.
  ASSERT_EQ(frames.size(), 2u);
  const std::string child = frames[1].frame_id;
  Result<std::optional<json>> title = std::unexpected(CoreError::backend(""));
  // The child's context may be announced later than the page's load, so an error is retried for up
  // to 200 rounds of 10 ms, about two seconds. The first success ends the loop, and the last error
  // is kept for the failure message.
  for (int i = 0; i < 200; ++i) {
    title = run(evaluate_in_frame(page, child, "document.title"));
    if (title) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(title) << title.error().text();
  EXPECT_EQ(*title, json("inner"));
  EXPECT_EQ(run(evaluate_in_frame(page, frames[0].frame_id, "document.title")).value(), json("outer"));
  EXPECT_EQ(run(evaluate_in_frame(page, "no-such-frame", "1")).error(),
            CoreError::backend("No execution context found for frame 'no-such-frame'. Frame may not be loaded yet."));

  // Elements: in the frame asked for; an unknown frame is never replaced by the main frame.
  auto in_child = run(evaluate_to_element(page, "document.getElementById('x')", child));
  ASSERT_TRUE(in_child) << in_child.error().text();
  // The function runs on the element itself, and only the inner document has an element with id
  // "x", so the text "in" shows that the lookup took place in the child frame.
  EXPECT_EQ(run(in_child->call_function_value("function() { return this.textContent; }")).value(), json("in"));
  EXPECT_EQ(run(evaluate_to_element(page, "document.body", std::string("no-such-frame"))).error(),
            CoreError::backend("No execution context found for frame 'no-such-frame'. Frame may not be loaded yet."));
  EXPECT_EQ(run(call_utility_evaluate(page, std::string("no-such-frame"), UtilityCall{.expression = "1"})).error(),
            CoreError::backend("No execution context found for frame 'no-such-frame'. Frame may not be loaded yet."));
  for (const char* primitive : {"1", "'text'", "null", "undefined"}) {
    EXPECT_EQ(run(evaluate_to_element(page, primitive, std::nullopt)).error(),
              CoreError::protocol("Runtime.evaluate", "JS did not return a DOM element"))
        << primitive;
  }
  auto thrown = run(evaluate_to_element(page, "throw new Error('boom')", std::nullopt));
  ASSERT_FALSE(thrown);
  // A script that throws is an Evaluation error here, whereas evaluate() reported the same throw
  // as a Backend error; callers that branch on the kind must keep the two apart.
  EXPECT_TRUE(thrown.error().is<CoreError::Evaluation>());
  EXPECT_NE(thrown.error().text().find("boom"), std::string::npos);
}

TEST(CdpPageEngine, ListedPageGetsItLazilyAndOnce) {
  KESTRUNE_REQUIRE_CHROMIUM();
  LoopbackServer server;
  server.route("/a", HttpResponse::text("a"));
  auto browser = launch();
  auto created = browser->new_page().value();
  EXPECT_EQ(eval(created, "typeof window.__zq"), json("object"));

  // A page the core did not create (a popup), as a listing finds it.
  eval(created, "window.open('about:blank'), 0");
  std::vector<CdpPage> listed;
  // A popup may take a moment to be listed, so the listing is repeated for about two seconds until
  // it has two pages. The first attempt does not sleep.
  for (int i = 0; i < 200 && listed.size() < 2; ++i) {
    if (i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    listed = browser->list_pages().value();
  }
  auto it = std::find_if(listed.begin(), listed.end(),
                         [&](const CdpPage& p) { return *p.target_id != *created.target_id; });
  ASSERT_NE(it, listed.end());
  const CdpPage page = *it;
  // Listing a page must not touch it: both the flag on our side and the page's own window show
  // that no engine is there yet.
  EXPECT_FALSE(page.engine_installed->load());
  EXPECT_EQ(eval(page, "typeof window.__zq"), json("undefined"));

  // Two racing start-ups and a later one give the one engine object, which the
  // page can neither remove nor replace.
  const std::string& source = cdp_engine_source();
  // The source text is an expression that yields a promise for the engine. Both copies start
  // before either is awaited, and the strict comparisons show that they end up with the same
  // object, also found on window.
  EXPECT_EQ(eval(page, "Promise.all([" + source + ", " + source + "]).then(([a, b]) => a === b && a === window.__zq)"),
            json(true));
  EXPECT_EQ(eval(page, "(async () => { const z = window.__zq; return (await " + source + ") === z; })()"), json(true));
  // Had either the delete or the assignment worked, selOne would be undefined on the empty object.
  // Both are ignored without an exception, and the engine's function is still there.
  EXPECT_EQ(eval(page, "delete window.__zq; window.__zq = {}; typeof window.__zq.selOne"), json("function"));

  // The engine is already in the page from the raw source above, and engine_handle must accept
  // that. It returns the expression by which scripts reach the engine, and the flag is set
  // afterwards.
  EXPECT_EQ(run(engine_handle(page)).value(), "window.__zq");
  EXPECT_TRUE(page.engine_installed->load());
  EXPECT_EQ(eval(page, "typeof window.__zq"), json("object"));
  auto moved = run(goto_url(page, server.url("/a"), std::nullopt, WaitUntil::Load, 20000));
  ASSERT_TRUE(moved) << moved.error().text();
  // A navigation gives the page a new window, so the engine has to be put in again. No
  // engine_handle call comes between, which shows that new documents get it by themselves.
  EXPECT_EQ(eval(page, "typeof window.__zq.newUtilityScript"), json("function"));
}

TEST(CdpPageUtility, ValuesHandlesAndFunctionChoice) {
  KESTRUNE_REQUIRE_CHROMIUM();
  LoopbackServer server;
  server.route("/p", HttpResponse::text("<body><p>x</p></body>"));
  auto browser = launch();
  const CdpPage page = browser->new_page().value();
  ASSERT_TRUE(run(goto_url(page, server.url("/p"), std::nullopt, WaitUntil::Load, 20000)));

  auto call = [&](UtilityCall c, std::optional<std::string> frame = std::nullopt) {
    return run(call_utility_evaluate(page, std::move(frame), std::move(c)));
  };
  // Also checks the kind of result: std::get throws if a handle came back where a value was
  // expected.
  auto value_of = [](const Result<UtilityResult>& r) -> SerializedValue {
    if (!r) throw std::runtime_error(r.error().text());
    return std::get<UtilityResult::Value>(r->value()).value;
  };
  using SV = SerializedValue;
  const SV undefined = SV::Special{SpecialValue::Undefined};
  const SV null = SV::Special{SpecialValue::Null};

  // By value, with the three-way function choice.
  struct ValueCase {
    const char* expression;
    std::optional<bool> is_fn;
    std::vector<SV> args;
    SV expected;
  };
  // With true the expression is called with the arguments, with false it is only evaluated, and
  // with no choice the result decides: "() => 5" is called and gives 5, while "6" is returned as
  // it is. A promise is awaited before its value is returned.
  for (const ValueCase& c : {
           ValueCase{"(a, b) => a + b", true, {SV::Number{1}, SV::Number{2}}, SV::Number{3}},
           ValueCase{"() => 5", std::nullopt, {}, SV::Number{5}},
           ValueCase{"6", std::nullopt, {}, SV::Number{6}},
           ValueCase{"2 + 5", false, {}, SV::Number{7}},
           ValueCase{"Promise.resolve('later')", false, {}, SV::Str{"later"}},
           ValueCase{"undefined", false, {}, undefined},
           ValueCase{"null", false, {}, null},
       }) {
    SCOPED_TRACE(c.expression);
    EXPECT_EQ(value_of(call(UtilityCall{c.expression, c.is_fn, true, c.args, {}})),
              c.expected);
  }
  // A function asked to be called that is no function fails in the page.
  auto not_fn = call(UtilityCall{"5", true, true, {}, {}});
  ASSERT_FALSE(not_fn);
  EXPECT_TRUE(not_fn.error().is<CoreError::Backend>());

  // By handle.
  auto body = call(UtilityCall{"document.body", false, false, {}, {}});
  ASSERT_TRUE(body) << body.error().text();
  // A reference into body, as is the object id taken from it later, so body must stay alive until
  // the last call that uses them.
  const auto& body_handle = std::get<UtilityResult::Handle>(body->value());
  EXPECT_TRUE(body_handle.is_element);
  auto object = call(UtilityCall{"({a: 1})", false, false, {}, {}});
  ASSERT_TRUE(object);
  EXPECT_FALSE(std::get<UtilityResult::Handle>(object->value()).is_element);
  // Asking for a handle still gives a plain value when the result is a primitive, since there is
  // no object to refer to. NaN arrives as null on this path.
  for (auto [expression, expected] : {std::pair<const char*, SV>{"NaN", null}, {"undefined", undefined},
                                      {"null", null}, {"42", SV::Number{42}}}) {
    SCOPED_TRACE(expression);
    EXPECT_EQ(value_of(call(UtilityCall{expression, false, false, {}, {}})), expected);
  }

  // A handle passed back in, with and without a frame context.
  const auto& cdp_id = std::get<RemoteHandle::Cdp>(body_handle.handle.value()).object_id;
  const std::vector<UtilityHandle> handles{UtilityHandle::Cdp{cdp_id}};
  // The 0 is an index into the handles list passed along with the arguments, not an id: it picks
  // the body handle, which the function then receives as el.
  const std::vector<SV> handle_arg{SV::Handle{0}};
  EXPECT_EQ(value_of(call(UtilityCall{"(el) => el.tagName", true, true, handle_arg, handles})), SV(SV::Str{"BODY"}));
  // The same handle also has to work when the call names the main frame explicitly. The body holds
  // a single p element, hence 1.
  EXPECT_EQ(value_of(call(UtilityCall{"(el) => el.children.length", true, true, handle_arg, handles},
                          page.main_frame_id->get())),
            SV(SV::Number{1}));
}

}  // namespace
