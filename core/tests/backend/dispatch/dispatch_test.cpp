// The backend-neutral page layer against Debian Chromium, over the debugging
// pipe and over a WebSocket.
#include <gtest/gtest.h>

#include "support/run_task.hpp"
#include "support/scratch_dir.hpp"
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "backend/cdp/page_events.hpp"
#include "backend/cdp/router.hpp"
#include "backend/dispatch/dispatch.hpp"
#include "browser/browser.hpp"
#include "browser/browser_type.hpp"
#include "events/events.hpp"
#include "events/frame_cache.hpp"
#include "browser/state.hpp"
#include "support/chromium.hpp"
#include "support/holding_server.hpp"
#include "support/loopback_server.hpp"
#include "util/json.hpp"

namespace fs = std::filesystem;
using namespace kestrune;
using test_support::HttpResponse;
using test_support::LoopbackServer;
using Clock = std::chrono::steady_clock;

namespace {

using test_support::run;

// A private TMPDIR for the browser's profile and the pages' download folders,
// removed (after the browser's own clean-up) at the end.
using Scratch = test_support::ScratchDir;

// One launched Chromium per test over the transport of the test's parameter.
class Dispatch : public ::testing::TestWithParam<uint8_t> {
 protected:
  void SetUp() override {
    KESTRUNE_REQUIRE_CHROMIUM();
    LaunchOptions options{.executable_path = test_support::chromium_executable(),
                          .args = test_support::chromium_test_flags()};
    auto launched = run(BrowserType{BrowserKind::Chromium, GetParam()}.launch(std::move(options)));
    ASSERT_TRUE(launched) << launched.error().text();
    browser_.emplace(std::move(*launched));
  }
  void TearDown() override {
    if (browser_) run(browser_->close());
    browser_.reset();
  }

  AnyBrowser any_browser() {
    auto state = run(browser_->state()->read());
    return state->browsers.at("default").browser;
  }
  // A tab opened in the browser behind the library's back.
  void open_tab() {
    auto created = run(any_browser().cdp()->transport.send_command("Target.createTarget", Json{{"url", "about:blank"}}));
    if (!created) throw std::runtime_error("Target.createTarget: " + created.error().text());
  }
  // The pages the browser shows, as listing takes them over.
  std::vector<AnyPage> listed_pages() {
    auto pages = run(any_browser().list_pages());
    if (!pages) throw std::runtime_error("list_pages: " + pages.error().text());
    return std::move(*pages);
  }
  AnyPage new_page(std::string url = "about:blank") {
    auto page = run(any_browser().new_page(std::move(url), std::nullopt, std::nullopt));
    if (!page) throw std::runtime_error("new_page: " + page.error().text());
    return std::move(*page);
  }
  static Json eval(const AnyPage& page, std::string expression) {
    auto v = run(page.evaluate(std::move(expression)));
    if (!v) throw std::runtime_error("evaluate: " + v.error().text());
    return std::move(*v);
  }

  Scratch scratch_;
  std::optional<Browser> browser_;
};

std::string transport_name(const ::testing::TestParamInfo<uint8_t>& info) {
  return info.param == TransportPipe ? "Pipe" : "WebSocket";
}

bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

bool has_context(const CdpPage& page, const std::string& frame_id) {
  auto table = run(page.execution_contexts->read());
  return table->contains(frame_id);
}

}  // namespace

TEST(DispatchNames, BackendKindsAndHandleMismatch) {
  EXPECT_EQ(backend_kind_name(BackendKind::CdpPipe), "CdpPipe");
  EXPECT_EQ(backend_kind_name(BackendKind::CdpRaw), "CdpRaw");
  EXPECT_EQ(backend_kind_name(BackendKind::WebKit), "WebKit");
  EXPECT_EQ(backend_kind_name(BackendKind::Bidi), "Bidi");
  EXPECT_EQ(handle_backend_mismatch(RemoteHandle::Bidi{"s1", "h1"}, BackendKind::CdpRaw).text(),
            "backend error: handle/backend mismatch: Bidi { shared_id: \"s1\", handle: Some(\"h1\") } handle on "
            "CdpRaw backend");
  EXPECT_EQ(handle_backend_mismatch(RemoteHandle::Cdp{"7.1"}, BackendKind::Bidi).text(),
            "backend error: handle/backend mismatch: Cdp(\"7.1\") handle on Bidi backend");
}

TEST_P(Dispatch, ListingAndCreatingPages) {
  LoopbackServer server;
  server.route("/doc", HttpResponse::text("<title>Loaded</title><img src='/slow.png'>"));
  server.set_hook([](const test_support::HttpRequest& r) -> std::optional<HttpResponse> {
    if (r.path() != "/slow.png") return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return HttpResponse::text("", "image/png");
  });

  // Two copies of a page are views of one page.
  AnyPage blank = new_page("about:blank");
  AnyPage copy = blank;
  EXPECT_EQ(copy.frame_cache(), blank.frame_cache());
  EXPECT_EQ(blank.main_frame_id(), *blank.cdp()->target_id);
  EXPECT_FALSE(copy.is_closed());

  // "about:blank" is not navigated; any other URL is, up to its load event.
  EXPECT_EQ(blank.navigation_counters(), std::make_pair(uint64_t{0}, uint64_t{0}));
  EXPECT_EQ(eval(blank, "location.href"), "about:blank");
  AnyPage loaded = new_page(server.url("/doc"));
  EXPECT_EQ(eval(loaded, "document.readyState"), "complete");
  EXPECT_EQ(run(loaded.title()), Result<std::optional<std::string>>(std::optional<std::string>("Loaded")));
  EXPECT_GE(loaded.navigation_counters().second, 1u);

  // Listing takes the pages made here and a tab the library did not make;
  // listing again attaches nothing twice.
  open_tab();
  std::vector<std::set<std::optional<std::string>>> rounds;
  for (int round = 0; round < 2; ++round) {
    std::set<std::optional<std::string>> sessions;
    for (const auto& p : listed_pages()) {
      EXPECT_EQ(p.kind(), GetParam() == TransportPipe ? BackendKind::CdpPipe : BackendKind::CdpRaw);
      sessions.insert(*p.cdp()->session_id);
    }
    rounds.push_back(std::move(sessions));
  }
  ASSERT_EQ(rounds[0].size(), 3u);
  EXPECT_TRUE(rounds[0].contains(*blank.cdp()->session_id));
  EXPECT_TRUE(rounds[0].contains(*loaded.cdp()->session_id));
  EXPECT_EQ(rounds[1], rounds[0]);

  // A copy sees its page closed (which then sends nothing more).
  blank.cdp()->cells.closed->store(true);
  EXPECT_TRUE(copy.is_closed());
}

TEST_P(Dispatch, EveryRecordOfAPageFollowsItsNavigations) {
  LoopbackServer server;
  server.route("/a", HttpResponse::text("<title>a</title>"));
  server.route("/b", HttpResponse::text("<title>b</title>"));

  // The page as created, and as each of two listings takes it over again.
  AnyPage created = new_page();
  std::vector<AnyPage> records{created};
  for (int round = 0; round < 2; ++round) {
    for (const auto& p : listed_pages())
      if (*p.cdp()->target_id == *created.cdp()->target_id) records.push_back(p);
  }
  ASSERT_EQ(records.size(), 3u);

  // A navigation through any record is seen by every record, and each one's
  // wait ends with the navigation, not with its time-out.
  const char* paths[] = {"/a", "/b", "/a"};
  for (std::size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    const auto before = created.navigation_counters().second;
    const auto t0 = Clock::now();
    ASSERT_TRUE(run(records[i].goto_url(server.url(paths[i]), std::nullopt, WaitUntil::Load, 15000)));
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(10000));
    for (const auto& r : records) EXPECT_GT(r.navigation_counters().second, before);
    EXPECT_EQ(eval(records[i], "location.pathname"), paths[i]);
  }
}

TEST_P(Dispatch, NavigationSettledAfterAnAction) {
  LoopbackServer server;
  server.route("/start", HttpResponse::text("<iframe name='f' src='/inner'></iframe>"));
  server.route("/inner", HttpResponse::text("inner"));
  server.route("/next", HttpResponse::text("next"));
  server.set_hook([](const test_support::HttpRequest& r) -> std::optional<HttpResponse> {
    if (r.path() == "/late") {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return HttpResponse::text("late");
    }
    return std::nullopt;
  });
  // Accepts the connection and never answers: a navigation to it starts and never commits
  // (unlike a 204, which cancels the navigation). Its connections end with it.
  test_support::HoldingServer silent(std::map<std::string, std::string>{});
  AnyPage page = new_page(server.url("/start"));

  struct Case {
    const char* name;
    std::string action;
    bool full_wait;     // the wait lasts its whole time-out
    bool main_frame_moves;
  };
  const Case cases[] = {
      {"no navigation", "void 0", false, false},
      {"commits after 300 ms", "location.href = '/late'", false, true},
      {"never commits", "location.href = '" + silent.url("/never") + "'", true, false},
      {"iframe only", "frames[0].location.href = '/next'", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.action.find("frames[0]") != std::string::npos) {
      // The frame navigation needs the document with the frame back.
      ASSERT_TRUE(run(page.goto_url(server.url("/start"), std::nullopt, WaitUntil::Load, 10000)));
    }
    auto [started, navigated] = page.navigation_counters();
    eval(page, c.action);
    if (c.action != "void 0") {
      ASSERT_TRUE(wait_for([&] { return page.navigation_counters().first != started; }));
    }
    // A wait that must end early gets a long time-out, so a slow commit on a
    // busy machine still ends it before the time-out does.
    const std::uint64_t timeout_ms = c.full_wait ? 2000 : 20000;
    const auto t0 = Clock::now();
    run(page.wait_navigation_settled(started, navigated, timeout_ms));
    const auto waited = Clock::now() - t0;
    if (c.full_wait) EXPECT_GE(waited, std::chrono::milliseconds(1900));
    else EXPECT_LT(waited, std::chrono::milliseconds(timeout_ms - 100));
    EXPECT_EQ(page.navigation_counters().second != navigated, c.main_frame_moves);
  }

  // A crash ends the wait at once, without an error.
  server.set_hook([](const test_support::HttpRequest& r) -> std::optional<HttpResponse> {
    if (r.path() == "/hang") std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    return std::nullopt;
  });
  auto [started, navigated] = page.navigation_counters();
  eval(page, "location.href = '/hang'");
  ASSERT_TRUE(wait_for([&] { return page.navigation_counters().first != started; }));
  auto settled = rt::spawn(page.wait_navigation_settled(started, navigated, 20000));
  const auto t0 = Clock::now();
  // The crashed renderer never answers this command.
  rt::spawn(page.cdp()->send("Page.crash", Json::object())).detach();
  ASSERT_TRUE(settled.wait());
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(10000));
}

TEST_P(Dispatch, EngineAndEvaluation) {
  LoopbackServer server;
  server.route("/a", HttpResponse::text("<title>A</title><p id='p'>para</p><iframe srcdoc='<b>in frame</b>'></iframe>"));
  server.route("/b", HttpResponse::text("<title>B</title>"));

  // A new page has the engine registered for every document; asking again
  // does not run it again in the same document.
  AnyPage page = new_page("about:blank");
  spawn_page_event_tasks(page, ContextHandlers{});
  ASSERT_TRUE(run(page.goto_url(server.url("/a"), std::nullopt, WaitUntil::Load, 10000)));
  EXPECT_EQ(run(page.engine_handle()), std::string("window.__zq"));
  EXPECT_TRUE(page.cdp()->engine_installed->load());
  eval(page, "window.__zq.mark = 'kept'");
  ASSERT_TRUE(run(page.ensure_engine()));
  EXPECT_EQ(eval(page, "window.__zq.mark"), "kept");

  // Evaluation in the page.
  EXPECT_EQ(eval(page, "1 + 2"), 3);
  EXPECT_EQ(eval(page, "Promise.resolve('later')"), "later");
  EXPECT_EQ(eval(page, "undefined"), Json(nullptr));
  auto thrown = run(page.evaluate("(() => { throw new Error('boom'); })()"));
  ASSERT_FALSE(thrown);
  EXPECT_TRUE(thrown.error().is<CoreError::Backend>()) << thrown.error().text();

  // In a frame: the main frame and a child frame by their contexts; a frame
  // without a known context is an error, never another frame.
  auto frames = run(page.frame_tree());
  ASSERT_TRUE(frames) << frames.error().text();
  ASSERT_EQ(frames->size(), 2u);
  const std::string main_id = (*frames)[0].frame_id, child_id = (*frames)[1].frame_id;
  ASSERT_TRUE(wait_for([&] { return has_context(*page.cdp(), main_id) && has_context(*page.cdp(), child_id); }));
  EXPECT_EQ(run(page.evaluate_in_frame("document.title", main_id)), Result<Json>("A"));
  EXPECT_EQ(run(page.evaluate_in_frame("document.body.textContent", child_id)), Result<Json>("in frame"));
  auto unknown = run(page.evaluate_in_frame("1", "no-such-frame"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(),
            "backend error: No execution context found for frame 'no-such-frame'. Frame may not be loaded yet.");

  // To an element, and on an element.
  auto para = run(page.evaluate_to_element("document.getElementById('p')", std::nullopt));
  ASSERT_TRUE(para) << para.error().text();
  EXPECT_EQ(para->kind(), page.kind());
  ASSERT_TRUE(run(para->call_js_fn("function() { this.textContent = 'changed'; }")));
  EXPECT_EQ(eval(page, "document.getElementById('p').textContent"), "changed");
  auto throwing = run(para->call_js_fn("function() { throw new Error('inside'); }"));
  ASSERT_FALSE(throwing);
  EXPECT_NE(throwing.error().text().find("inside"), std::string::npos) << throwing.error().text();
  auto in_frame = run(page.evaluate_to_element("document.querySelector('b')", child_id));
  ASSERT_TRUE(in_frame) << in_frame.error().text();
  auto number = run(page.evaluate_to_element("42", std::nullopt));
  ASSERT_FALSE(number);
  EXPECT_EQ(number.error().text(), "protocol error (Runtime.evaluate): JS did not return a DOM element");

  // From a backend node id.
  auto object_id = run(para->cdp()->object_id());
  ASSERT_TRUE(object_id);
  auto described = run(page.cdp()->send("DOM.describeNode", Json{{"objectId", **object_id}}));
  ASSERT_TRUE(described) << described.error().text();
  auto node = json::as_i64(json::member(*described, {"node", "backendNodeId"}));
  ASSERT_TRUE(node);
  auto again = run(page.element_from_backend_node("ref", *node));
  ASSERT_TRUE(again) << again.error().text();
  ASSERT_TRUE(run(again->call_js_fn("function() { this.id = 'renamed'; }")));
  EXPECT_EQ(eval(page, "document.querySelectorAll('#renamed').length"), 1);
  EXPECT_FALSE(run(page.element_from_backend_node("gone", 987654321)));

  // A new document keeps the engine without another registration.
  ASSERT_TRUE(run(page.goto_url(server.url("/b"), std::nullopt, WaitUntil::Load, 10000)));
  EXPECT_EQ(eval(page, "typeof window.__zq"), "object");
  EXPECT_EQ(eval(page, "window.__zq.mark === undefined"), true);
}

TEST_P(Dispatch, UtilityCallsThroughTheEngine) {
  AnyPage page = new_page("about:blank");
  eval(page, "document.body.innerHTML = '<div id=d>text</div>'");
  auto call = [&](std::string expr, std::vector<SerializedValue> args, std::vector<UtilityHandle> handles,
                  std::optional<bool> is_fn, bool by_value) {
    return run(call_utility_evaluate(page, std::nullopt, std::move(expr), std::move(args), std::move(handles),
                                     is_fn, by_value));
  };
  using SV = SerializedValue;
  struct ByValue {
    const char* expr;
    std::vector<SerializedValue> args;
    std::optional<bool> is_fn;
    SerializedValue expected;
  };
  const ByValue by_value[] = {
      {"(a, b) => a + b", {SV::Number{2}, SV::Number{3}}, std::nullopt, SV::Number{5}},
      {"async () => 5", {}, true, SV::Number{5}},
      {"() => undefined", {}, std::nullopt, SV::Special{SpecialValue::Undefined}},
      {"document.title = 'x'", {}, false, SV::Str{"x"}},
      {"(s) => s.toUpperCase()", {SV::Str{"abc"}}, true, SV::Str{"ABC"}},
  };
  for (const auto& c : by_value) {
    SCOPED_TRACE(c.expr);
    auto r = call(c.expr, c.args, {}, c.is_fn, true);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, UtilityResult(UtilityResult::Value{c.expected}));
  }

  // By handle: an element, a plain object, a primitive.
  auto element = call("document.getElementById('d')", {}, {}, false, false);
  ASSERT_TRUE(element) << element.error().text();
  auto* handle = element->get_if<UtilityResult::Handle>();
  ASSERT_TRUE(handle);
  EXPECT_TRUE(handle->is_element);
  auto object = call("({a: 1})", {}, {}, false, false);
  ASSERT_TRUE(object && object->get_if<UtilityResult::Handle>());
  EXPECT_FALSE(object->get_if<UtilityResult::Handle>()->is_element);
  EXPECT_EQ(call("3", {}, {}, false, false), Result<UtilityResult>(UtilityResult::Value{SV::Number{3}}));

  // The element handle passed back in.
  UtilityHandle passed = handle->handle.to_utility_handle();
  auto tag = call("(el) => el.tagName + ':' + el.textContent", {SV::Handle{0}}, {passed}, std::nullopt, true);
  ASSERT_TRUE(tag) << tag.error().text();
  EXPECT_EQ(*tag, UtilityResult(UtilityResult::Value{SV::Str{"DIV:text"}}));

  // A handle of another backend stops the call; a throw is reported.
  auto foreign = call("() => 1", {}, {UtilityHandle::Bidi{"s", std::nullopt}}, true, true);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().text(),
            "invalid argument \"handles\": call_utility_evaluate: non-CDP handle in arg.handles on CDP backend");
  auto thrown = call("() => { throw new Error('no'); }", {}, {}, true, true);
  ASSERT_FALSE(thrown);
  EXPECT_TRUE(thrown.error().is<CoreError::Backend>()) << thrown.error().text();
}

TEST_P(Dispatch, FrameTreeOfNestedFrames) {
  LoopbackServer server;
  // main -> named (-> scripted grandchild), unnamed sibling.
  const std::string grandchild = "<script>window.name = `set-by-script`</script>g";
  server.route("/frames", HttpResponse::text("<iframe name='named' srcdoc='<iframe srcdoc=\"" + grandchild +
                                             "\"></iframe>'></iframe><iframe srcdoc='plain'></iframe>"));
  AnyPage page = new_page("about:blank");
  spawn_page_event_tasks(page, ContextHandlers{});
  ASSERT_TRUE(run(page.goto_url(server.url("/frames"), std::nullopt, WaitUntil::Load, 10000)));

  auto first = run(page.frame_tree());
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_EQ(first->size(), 4u);
  ASSERT_TRUE(wait_for([&] {
    for (const auto& f : *first)
      if (!has_context(*page.cdp(), f.frame_id)) return false;
    return true;
  }));
  auto frames = run(page.frame_tree());
  ASSERT_TRUE(frames) << frames.error().text();
  ASSERT_EQ(frames->size(), 4u);
  const auto& f = *frames;
  EXPECT_EQ(f[0].frame_id, *page.cdp()->target_id);
  EXPECT_EQ(f[0].parent_frame_id, std::nullopt);
  EXPECT_EQ(f[0].url, server.url("/frames"));
  EXPECT_EQ(f[1].parent_frame_id, f[0].frame_id);
  EXPECT_EQ(f[1].name, "named");
  EXPECT_EQ(f[2].parent_frame_id, f[1].frame_id);
  EXPECT_EQ(f[2].name, "set-by-script");
  EXPECT_EQ(f[2].url, "about:srcdoc");
  EXPECT_EQ(f[3].parent_frame_id, f[0].frame_id);
  EXPECT_EQ(f[3].name, "");
}

INSTANTIATE_TEST_SUITE_P(Transports, Dispatch, ::testing::Values(TransportPipe, TransportWs), transport_name);
