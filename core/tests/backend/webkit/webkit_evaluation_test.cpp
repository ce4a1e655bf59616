// Evaluation, the page-side engine, elements and utility calls on WebKit
// pages, against the scripted peer.
#include <gtest/gtest.h>

#include "backend/dispatch.hpp"
#include "backend/webkit/evaluation.hpp"
#include "backend/webkit/page_state.hpp"
#include "backend/webkit/webkit_peer_harness.hpp"
#include "support/test_file_scope.hpp"

namespace KESTRUNE_TEST_FILE {

using namespace kestrune;
using nlohmann::json;
using test_support::run;
using webkit_test::PeerBrowser;

AnyPage any(const WebKitPage& page) { return AnyPage(AnyPage::WebKit{page}); }

// Page-target commands of `method` the peer received, their parameters.
std::vector<json> sent(const webkit_test::Peer& peer, std::string_view method) {
  std::vector<json> out;
  for (const auto& e : peer.commands(method)) {
    if (e.contains("target")) out.push_back(e["command"]["params"]);
  }
  return out;
}

void canned(const webkit_test::Peer& peer, std::string method, std::string match, json reply) {
  peer.control({{"op", "reply"}, {"method", std::move(method)}, {"match", std::move(match)}, {"reply", std::move(reply)}});
}

// Waits until the page's event task recorded the frame's main-world context.
void wait_for_context(const WebKitPage& page, const std::string& frame) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!run(page.frame_context(frame))) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("no context for " + frame);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The page's next main-frame commit, published as a frame navigation.
void wait_for_navigated(PageEventReceiver& rx) {
  for (;;) {
    auto r = run(rt::with_timeout(std::chrono::seconds(10), rx.recv()));
    if (!r || !*r) throw std::runtime_error("no navigation");
    if ((**r).kind == PageEvent::Kind::FrameNavigated) return;
  }
}

TEST(WebKitEvaluation, ThrownAndValueTable) {
  PeerBrowser b;
  auto page = any(b.new_page());
  struct Case {
    std::string expression;
    json reply;
    std::string expected;  // an error's text, else the value's JSON
  };
  const Case cases[] = {
      {"throws1", {{"result", {{"description", "Error: d"}, {"value", "v"}}}, {"wasThrown", true}}, "evaluation error: Error: d"},
      {"throws2", {{"result", {{"value", "v"}}}, {"wasThrown", true}}, "evaluation error: v"},
      {"throws3", {{"result", {{"description", 5}, {"value", "v"}}}, {"wasThrown", true}}, "evaluation error: evaluation threw"},
      {"throws4", {{"result", {{"value", "v"}}}, {"wasThrown", "yes"}}, "\"v\""},
      {"novalue", {{"result", {{"type", "object"}}}}, "null"},
      {"number", {{"result", {{"type", "number"}, {"value", 4}}}}, "4"},
  };
  for (const auto& c : cases) canned(b.peer, "Runtime.evaluate", c.expression, c.reply);
  for (const auto& c : cases) {
    auto value = run(page.evaluate(c.expression));
    EXPECT_EQ(value ? kestrune::json::write(*value) : value.error().text(), c.expected) << c.expression;
  }
  canned(b.peer, "Runtime.evaluate", "aNumber", {{"result", {{"type", "number"}, {"value", 4}}}});
  auto element = run(page.evaluate_to_element("aNumber", std::nullopt));
  ASSERT_FALSE(element);
  EXPECT_EQ(element.error().text(), "protocol error (Runtime.evaluate): evaluate_to_element: result is not an object");
  auto title = run(page.title());
  ASSERT_TRUE(title);
  EXPECT_EQ(*title, "Title of about:blank");
}

TEST(WebKitEvaluation, FramesRunInTheirOwnContextOrNowhere) {
  PeerBrowser b;
  auto wk = b.new_page();
  auto page = any(wk);
  const auto before = b.peer.log().size();
  auto unknown = run(page.evaluate_in_frame("1", "F-none"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(),
            "backend error: No execution context found for frame 'F-none'. Frame may not be loaded yet.");
  auto no_element = run(page.evaluate_to_element("document.body", std::string("F-none")));
  ASSERT_FALSE(no_element);
  EXPECT_EQ(b.peer.log().size(), before);  // nothing sent

  b.peer.emit("target", "Runtime.executionContextCreated",
              {{"context", {{"id", 7}, {"frameId", "F-child"}, {"type", "normal"}, {"name", ""}}}});
  b.peer.emit("target", "Runtime.executionContextCreated",
              {{"context", {{"id", 8}, {"frameId", "F-child"}, {"type", "user"}, {"name", "__playwright_utility_world__"}}}});
  wait_for_context(wk, "F-child");
  ASSERT_TRUE(run(page.evaluate_in_frame("1 + 1", "F-child")));
  auto evaluations = sent(b.peer, "Runtime.evaluate");
  ASSERT_EQ(evaluations.size(), 1u);  // one command: no anchor, no engine
  EXPECT_EQ(evaluations[0]["contextId"], 7);
  // The engine, when the expression uses it: anchor and injection in that context, once.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(run(page.evaluate_in_frame("window.__zq.x", "F-child")));
  evaluations = sent(b.peer, "Runtime.evaluate");
  ASSERT_EQ(evaluations.size(), 4u);
  EXPECT_EQ(evaluations[1], (json{{"expression", "this"}, {"returnByValue", false}, {"contextId", 7}}));
  auto calls = sent(b.peer, "Runtime.callFunctionOn");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["returnByValue"], false);
  EXPECT_TRUE(calls[0]["objectId"].get<std::string>().starts_with("global:7:")) << calls[0];
}

TEST(WebKitEvaluation, TheEngineIsInjectedOncePerDocument) {
  PeerBrowser b;
  auto wk = b.new_page();
  auto page = any(wk);
  PageEventReceiver rx = wk.event_hub()->sender.subscribe();
  auto injections = [&] { return sent(b.peer, "Runtime.callFunctionOn").size(); };
  // Without the engine the page-side name throws, as in a page.
  auto missing = run(page.evaluate("window.__zq.version"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::Evaluation);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(run(page.ensure_engine()));
  EXPECT_EQ(injections(), 1u);
  ASSERT_TRUE(run(page.evaluate("window.__zq.version")));
  // A navigation the page starts by itself: a new document, a new injection.
  b.peer.control({{"op", "document"}, {"url", "http://self.test/"}});
  wait_for_navigated(rx);
  ASSERT_TRUE(run(page.ensure_engine()));
  EXPECT_EQ(injections(), 2u);
  // A commit of another process's target: the new target gets the engine.
  ASSERT_TRUE(run(page.goto_url("http://crossprocess.peer.test/", std::nullopt, WaitUntil::Load, 10000)));
  auto engine = run(page.engine_handle());
  ASSERT_TRUE(engine) << engine.error().text();
  EXPECT_EQ(*engine, "window.__zq");
  EXPECT_EQ(injections(), 3u);
  const auto calls = b.peer.commands("Runtime.callFunctionOn");
  EXPECT_EQ(calls.back()["target"], wk.target_id());
  EXPECT_NE(calls.front()["target"], wk.target_id());
  // The loader: the engine source inside, nothing returned by value.
  const std::string declaration = calls.back()["command"]["params"]["functionDeclaration"];
  EXPECT_TRUE(declaration.starts_with("function(){ return ((async () => {\n      if (window.__zq) return window.__zq;"));
  EXPECT_TRUE(declaration.ends_with("      return await window.__zq_promise;\n    })()); }"));
}

TEST(WebKitEvaluation, QuerySelectorNoMatchVersusAClosedPipe) {
  PeerBrowser b;
  auto wk = b.new_page();
  auto found = run(wk.query_selector("#here"));
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_TRUE(found->object_id.starts_with("node:"));
  auto none = run(wk.query_selector("#missing"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "invalid selector \"#missing\": no element found");
  b.peer.control({{"op", "close-pipe"}});
  auto closed = run(wk.query_selector("#here"));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind(), ErrorKind::Backend) << closed.error().text();
}

TEST(WebKitEvaluation, ElementFunctions) {
  PeerBrowser b;
  auto found = run(b.new_page().query_selector("#x"));
  ASSERT_TRUE(found);
  AnyElement el(AnyElement::WebKit{*found});
  canned(b.peer, "Runtime.callFunctionOn", "absent", {{"result", {{"type", "undefined"}}}});
  canned(b.peer, "Runtime.callFunctionOn", "nullish", {{"result", {{"type", "object"}, {"value", nullptr}}}});
  canned(b.peer, "Runtime.callFunctionOn", "throws", {{"result", {{"description", 1}, {"value", 2}}}, {"wasThrown", true}});
  auto absent = run(el.call_js_fn_value("function absent() {}"));
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  auto nullish = run(el.call_js_fn_value("function nullish() {}"));
  ASSERT_TRUE(nullish && *nullish);
  EXPECT_TRUE((*nullish)->is_null());
  auto thrown = run(el.call_js_fn("function throws() {}"));
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().text(), "evaluation error: element function threw");
  ASSERT_TRUE(run(el.scroll_into_view()));
  auto calls = sent(b.peer, "Runtime.callFunctionOn");
  ASSERT_FALSE(calls.empty());
  const json& last = calls.back();
  EXPECT_EQ(last["objectId"], found->object_id);
  EXPECT_EQ(last["arguments"], (json::array({{{"objectId", found->object_id}}})));
  EXPECT_EQ(last["awaitPromise"], true);
  auto handle = run(el.remote_handle());
  ASSERT_TRUE(handle);
  EXPECT_EQ(*handle, RemoteHandle(RemoteHandle::WebKit{found->object_id}));
}

TEST(WebKitEvaluation, UtilityResultTable) {
  struct Case {
    json reply;
    bool by_value;
    std::string expected;
  };
  const Case cases[] = {
      {json::object(), true, "protocol error (Runtime.callFunctionOn): call_utility_evaluate: no result"},
      {{{"result", {{"description", "E"}}}, {"wasThrown", true}}, true, "evaluation error: E"},
      {{{"result", {{"type", "string"}, {"value", "["}}}}, true, "backend error: call_utility_evaluate: inner JSON: "},
      {{{"result", {{"type", "undefined"}}}}, true, "Value(Special(Undefined))"},
      {{{"result", {{"type", "string"}, {"value", "1"}}}}, true, "Value(Number(1.0))"},
      {{{"result", {{"type", "undefined"}}}}, false, "Value(Special(Undefined))"},
      {{{"result", {{"type", "object"}, {"subtype", "null"}, {"value", nullptr}}}}, false, "Value(Special(Null))"},
      {{{"result", {{"type", "number"}, {"value", 3}}}}, false, "Value(Number(3.0))"},
      {{{"result", {{"type", "object"}, {"subtype", "node"}, {"objectId", "o1"}}}}, false,
       "Handle { handle: WebKit(\"o1\"), is_element: true }"},
      {{{"result", {{"type", "object"}, {"objectId", "o2"}}}}, false, "Handle { handle: WebKit(\"o2\"), is_element: false }"},
  };
  for (const auto& c : cases) {
    auto r = webkit_utility_call_result(c.reply, c.by_value);
    const std::string got = r ? debug_text(*r) : r.error().text();
    EXPECT_TRUE(got.starts_with(c.expected)) << kestrune::json::write(c.reply) << " gave " << got;
  }
}

TEST(WebKitEvaluation, AxNodesFromJsonTable) {
  const json nodes = json::parse(R"([
    {"nodeId": "a", "backendId": 7, "parentId": "p", "role": "button", "name": "OK", "description": "d",
     "ignored": true, "checked": "true", "expanded": "false", "url": "u", "disabled": true, "readonly": true,
     "required": true, "level": 2},
    {"nodeId": "b", "backendId": 1.5, "checked": "", "level": 0, "disabled": false, "ignored": "yes"},
    5
  ])");
  auto out = ax_nodes_from_json(nodes);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].node_id, "a");
  EXPECT_EQ(out[0].backend_node_id, 7);
  EXPECT_EQ(out[0].parent_id, "p");
  EXPECT_EQ(out[0].role, "button");
  EXPECT_EQ(out[0].name, "OK");
  EXPECT_EQ(out[0].value, "d");
  EXPECT_TRUE(out[0].ignored);
  std::vector<std::string> names;
  for (const auto& p : out[0].properties) names.push_back(p.name + "=" + kestrune::json::write(*p.value));
  EXPECT_EQ(names, (std::vector<std::string>{"checked=\"true\"", "expanded=\"false\"", "url=\"u\"", "disabled=true",
                                             "readonly=true", "required=true", "level=2"}));
  EXPECT_EQ(out[1].backend_node_id, std::nullopt);
  EXPECT_TRUE(out[1].properties.empty());
  EXPECT_FALSE(out[1].ignored);
  EXPECT_EQ(out[2].node_id, "");
  EXPECT_TRUE(out[2].properties.empty());
}

}  // namespace KESTRUNE_TEST_FILE
