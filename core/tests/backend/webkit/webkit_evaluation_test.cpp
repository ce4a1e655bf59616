// Evaluation, the page-side engine, elements and utility calls on WebKit
// pages, against the scripted peer.
#include <gtest/gtest.h>

#include "backend/dispatch/dispatch.hpp"
#include "backend/webkit/evaluation.hpp"
#include "backend/webkit/page_state.hpp"
#include "backend/webkit/webkit_peer_harness.hpp"
#include "runtime/mpsc.hpp"
#include "support/live_page.hpp"
#include "support/test_file_scope.hpp"

namespace KESTRUNE_TEST_FILE {

using namespace kestrune;
using nlohmann::json;
using test_support::run;
using webkit_test::any;
using webkit_test::PeerBrowser;

// Waits until the page's event task recorded the frame's main-world context.
void wait_for_context(const WebKitPage& page, const std::string& frame) {
  // An emitted event passes through the page's own task, so the context can still be unknown when
  // emit returns. The loop asks again every 5 ms and throws after 10 s instead of hanging.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!run(page.frame_context(frame))) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("no context for " + frame);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The page's next main-frame commit, published as a frame navigation.
void wait_for_navigated(PageEventReceiver& rx) {
  for (;;) {
    // The ten seconds apply to each event, not to the whole wait. Events of other kinds are
    // consumed and dropped, so rx must be subscribed before the navigation is set off.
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
    std::vector<std::string> spoilt;  // a member the browser spoils, and how
    std::string expected;             // an error's text, else the value's JSON
  };
  // The text of a thrown value is its description if there is one, else its value if that is text,
  // else a default. An Error has the description "Error: d", 'v' has only a text value, and 5 has
  // neither.
  const Case cases[] = {
      {"throw new Error('d')", {}, "evaluation error: Error: d"},
      {"throw 'v'", {}, "evaluation error: v"},
      {"throw 5", {}, "evaluation error: evaluation threw"},
      // A description that is no text gives the default, also beside a text value.
      {"throw 'w'", {"result", "description", "number"}, "evaluation error: evaluation threw"},
      {"'x'", {"wasThrown", "text"}, "\"x\""},
      {"(function () {})", {}, "null"},  // no value
      {"2 + 2", {}, "4"},
  };
  for (const auto& c : cases) {
    if (!c.spoilt.empty()) {
      // The last entry of spoilt is the manner of damage and those before it are the path.
      // {"result", "description", "number"} turns result.description into a number; {"wasThrown",
      // "text"} turns wasThrown into text, which then does not count as thrown.
      std::vector<std::string> path(c.spoilt.begin(), c.spoilt.end() - 1);
      b.peer.damage("Runtime.evaluate", json(c.expression).dump(), path, c.spoilt.back());
    }
    auto value = run(page.evaluate(c.expression));
    EXPECT_EQ(value ? kestrune::json::write(*value) : value.error().text(), c.expected) << c.expression;
  }
  b.peer.script("globalThis.aNumber = 4;");
  // The expression gives the number 4, which has no object id to build an element from, so the
  // call fails instead of returning an empty handle.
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
  // The whole log is counted, not only evaluations, so a message of any kind sent for an unknown
  // frame would show.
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
  // A second context of the same frame, of type user and arriving later. If the latest context
  // simply won, page code would run in 8; the evaluation below must use 7.
  b.peer.emit("target", "Runtime.executionContextCreated",
              {{"context", {{"id", 8}, {"frameId", "F-child"}, {"type", "user"}, {"name", "__playwright_utility_world__"}}}});
  wait_for_context(wk, "F-child");
  ASSERT_TRUE(run(page.evaluate_in_frame("1 + 1", "F-child")));
  auto evaluations = b.peer.sent("Runtime.evaluate");
  ASSERT_EQ(evaluations.size(), 1u);  // one command: no anchor, no engine
  EXPECT_EQ(evaluations[0]["contextId"], 7);
  // The engine, when the expression uses it: anchor and injection in that context, once.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(run(page.evaluate_in_frame("window.__zq.x", "F-child")));
  evaluations = b.peer.sent("Runtime.evaluate");
  // One evaluation from before, one for the anchor and two for the expressions make 4; without the
  // once-only rule there would be a second anchor. The anchor evaluates "this" by reference to get
  // an object of that context on which the injection can be called.
  ASSERT_EQ(evaluations.size(), 4u);
  EXPECT_EQ(evaluations[1], (json{{"expression", "this"}, {"returnByValue", false}, {"contextId", 7}}));
  auto calls = b.peer.sent("Runtime.callFunctionOn");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["returnByValue"], false);
  // callFunctionOn carries no context id here; the object id does, and reading it back gives 7.
  EXPECT_EQ(read_injected_script_id(calls[0]["objectId"].get<std::string>()), 7) << calls[0];
}

// A handle of an element in a child frame: a call that passes it runs in
// that frame's context, so the engine goes there first (once), and the call
// then works with the element there.
TEST(WebKitEvaluation, AHandleFromAChildFrameGetsTheEngineInThatFrame) {
  PeerBrowser b;
  auto wk = b.new_page();
  auto page = any(wk);
  ASSERT_TRUE(run(page.goto_url("http://frames.peer.test/", std::nullopt, WaitUntil::Load, 10000)));
  auto tree = run(page.frame_tree());
  ASSERT_TRUE(tree && tree->size() == 4u);
  const std::string inner = (*tree)[2].frame_id;
  ASSERT_EQ((*tree)[2].name, "inner");
  wait_for_context(wk, inner);
  const std::int64_t context = *run(wk.frame_context(inner));
  auto body = run(page.evaluate_to_element("document.body", inner));
  ASSERT_TRUE(body) << body.error().text();
  const std::string id = body->webkit()->object_id;
  EXPECT_EQ(read_injected_script_id(id), context);

  const std::vector<UtilityHandle> handles = {UtilityHandle::WebKit{id}};
  // The second round passes the same handle again, so a repeated injection would show in the list
  // of commands below.
  for (int i = 0; i < 2; ++i) {
    // No frame is passed, so the handle alone decides where the call runs. The child document's
    // title in the result shows that it ran there.
    auto tag = run(call_utility_evaluate(page, std::nullopt, "(e) => e.tagName + ' ' + document.title", {}, handles, true, true));
    ASSERT_TRUE(tag) << tag.error().text();
    ASSERT_TRUE(tag->is<UtilityResult::Value>());
    EXPECT_EQ(tag->get_if<UtilityResult::Value>()->value, SerializedValue(SerializedValue::Str{"BODY Title of http://frames.peer.test/inner"}));
  }
  // The frame's global object, the engine there, then each call on the handle.
  std::vector<std::string> sent;
  // Reduces the log to what reached the child frame's context. Entries without a target or without
  // a command object are passed over. An evaluation names its context in contextId, where a
  // missing one reads as 0, while a function call names it only through its object id.
  for (const auto& e : b.peer.log()) {
    if (!e.contains("target") || !e["command"].is_object()) continue;
    const auto& c = e["command"];
    const std::string m = c.value("method", "");
    if (m == "Runtime.evaluate" && c["params"].value("contextId", 0) == context)
      sent.push_back("evaluate " + c["params"]["expression"].get<std::string>());
    if (m == "Runtime.callFunctionOn" && read_injected_script_id(c["params"]["objectId"].get<std::string>()) == context)
      sent.push_back(c["params"]["functionDeclaration"].get<std::string>().starts_with("function(){ return ((async") ? "engine"
                                                                                                                      : "call");
  }
  EXPECT_EQ(sent, (std::vector<std::string>{"evaluate document.body", "evaluate this", "engine", "call", "call"}));
}

TEST(WebKitEvaluation, TheEngineIsInjectedOncePerDocument) {
  PeerBrowser b;
  auto wk = b.new_page();
  auto page = any(wk);
  // Subscribed before any navigation, so that the commit waited for further down cannot be missed.
  PageEventReceiver rx = wk.event_hub()->sender.subscribe();
  // Counting every callFunctionOn works as a count of injections only while nothing else in this
  // case sends that command; a call on an element added here would break the numbers.
  auto injections = [&] { return b.peer.sent("Runtime.callFunctionOn").size(); };
  // Without the engine the page-side name throws, as in a page.
  auto missing = run(page.evaluate("window.__zq.version"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::Evaluation);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(run(page.ensure_engine()));
  EXPECT_EQ(injections(), 1u);
  ASSERT_TRUE(run(page.evaluate("window.__zq.version")));
  // A navigation the page starts by itself: a new document, a new injection.
  b.peer.control({{"op", "document"}, {"url", "http://self.test/"}});
  // The page learns of the new document from an event. Asked before that event was handled,
  // ensure_engine could still take the old document's injection as valid and send nothing.
  wait_for_navigated(rx);
  ASSERT_TRUE(run(page.ensure_engine()));
  EXPECT_EQ(injections(), 2u);
  // A commit of another process's target: the new target gets the engine.
  ASSERT_TRUE(run(page.goto_url("http://crossprocess.peer.test/", std::nullopt, WaitUntil::Load, 10000)));
  auto engine = run(page.engine_handle());
  ASSERT_TRUE(engine) << engine.error().text();
  EXPECT_EQ(*engine, "window.__zq");
  EXPECT_EQ(injections(), 3u);
  // commands() keeps the target beside each command, while sent() gives only the parameters. The
  // last injection must be on the current target and the first on the one that was replaced.
  const auto calls = b.peer.commands("Runtime.callFunctionOn");
  EXPECT_EQ(calls.back()["target"], wk.target_id());
  EXPECT_NE(calls.front()["target"], wk.target_id());
  // The loader: the engine source inside, nothing returned by value.
  const std::string declaration = calls.back()["command"]["params"]["functionDeclaration"];
  // The loader starts by returning an engine that is already there, so running it a second time in
  // one document does not build another.
  EXPECT_TRUE(declaration.starts_with("function(){ return ((async () => {\n      if (window.__zq) return window.__zq;"));
  EXPECT_TRUE(declaration.ends_with("      return await window.__zq_promise;\n    })()); }"));
}

TEST(WebKitEvaluation, QuerySelectorNoMatchVersusAClosedPipe) {
  PeerBrowser b;
  auto wk = b.new_page();
  auto found = run(wk.query_selector("#here"));
  ASSERT_TRUE(found) << found.error().text();
  // The object id has to hold a readable context id, because calls that pass a handle find their
  // frame through it.
  EXPECT_TRUE(read_injected_script_id(found->object_id)) << found->object_id;
  auto none = run(wk.query_selector("#missing"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "invalid selector \"#missing\": no element found");
  b.peer.control({{"op", "close-pipe"}});
  auto closed = run(wk.query_selector("#here"));
  ASSERT_FALSE(closed);
  // A lost connection must stay distinct from an empty match: a caller that polls for an element
  // would otherwise keep waiting on a browser that is gone.
  EXPECT_EQ(closed.error().kind(), ErrorKind::Backend) << closed.error().text();
}

TEST(WebKitEvaluation, ElementFunctions) {
  PeerBrowser b;
  auto found = run(b.new_page().query_selector("#x"));
  ASSERT_TRUE(found);
  AnyElement el(AnyElement::WebKit{*found});
  // The result has two layers. A function that returns undefined gives success with no value,
  // while one that returns null gives success with a JSON null, as the next call shows.
  auto absent = run(el.call_js_fn_value("function absent() {}"));
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  auto nullish = run(el.call_js_fn_value("function nullish() { return null; }"));
  ASSERT_TRUE(nullish && *nullish);
  EXPECT_TRUE((*nullish)->is_null());
  auto tag = run(el.call_js_fn_value("function tag() { return this.tagName + '#' + this.id; }"));
  ASSERT_TRUE(tag && *tag);
  EXPECT_EQ(**tag, "DIV#x");
  // A thrown number has neither description nor text value.
  auto thrown = run(el.call_js_fn("function throws() { throw 2; }"));
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().text(), "evaluation error: element function threw");
  ASSERT_TRUE(run(el.scroll_into_view()));
  auto calls = b.peer.sent("Runtime.callFunctionOn");
  ASSERT_FALSE(calls.empty());
  const json& last = calls.back();
  EXPECT_EQ(last["objectId"], found->object_id);
  // The element is sent twice, as the object the function is called on and as its first argument,
  // so a function can reach it through "this" or through a parameter.
  EXPECT_EQ(last["arguments"], (json::array({{{"objectId", found->object_id}}})));
  EXPECT_EQ(last["awaitPromise"], true);
  auto handle = run(el.remote_handle());
  ASSERT_TRUE(handle);
  EXPECT_EQ(*handle, RemoteHandle(RemoteHandle::WebKit{found->object_id}));
}

// Typing, file inputs and the document's markup on the peer; the page
// functions they send then run in Debian chromium, where quotes, backslashes
// and markup must arrive unchanged.
TEST(WebKitEvaluation, TypingFileInputsAndDocumentMarkup) {
  // The characters are c, a single quote, a double quote, a backslash and a closing script tag,
  // each of which can break text pasted unescaped into a script or markup.
  const std::string text = "c'\"\\</script>";
  // Both are declared outside the block because the peer is gone at its end, while the functions
  // it received are still to be run in a live page.
  std::string typing_function;
  std::string writing;
  {
    PeerBrowser b;
    auto wk = b.new_page();
    auto page = any(wk);
    auto found = run(wk.query_selector("#x"));
    ASSERT_TRUE(found);
    AnyElement el(AnyElement::WebKit{*found});
    ASSERT_TRUE(run(el.type_text(text)));
    const json typing = b.peer.sent("Runtime.callFunctionOn").back();
    typing_function = typing["functionDeclaration"];
    EXPECT_EQ(typing["returnByValue"], true);
    EXPECT_EQ(typing["objectId"], found->object_id);

    ASSERT_TRUE(run(el.set_input_files({"/tmp/a.txt", "/tmp/b.txt"})));
    const auto files = b.peer.sent("DOM.setInputFiles");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0], (json{{"objectId", found->object_id}, {"paths", {"/tmp/a.txt", "/tmp/b.txt"}}}));

    const std::string html = "<p title=\"q\">it's a \\ back</p>";
    ASSERT_TRUE(run(page.set_content(html, std::nullopt)));
    auto content = run(page.content());
    ASSERT_TRUE(content) << content.error().text();
    EXPECT_EQ(*content, html);
    // The count taken here must not change: the frame is looked up before anything is written, so
    // an unknown frame leaves the main document as it was.
    const std::size_t evaluations = b.peer.sent("Runtime.evaluate").size();
    auto elsewhere = run(page.set_content(html, std::string("F-unknown")));
    ASSERT_FALSE(elsewhere);
    EXPECT_EQ(elsewhere.error().text(),
              "backend error: No execution context found for frame 'F-unknown'. Frame may not be loaded yet.");
    EXPECT_EQ(b.peer.sent("Runtime.evaluate").size(), evaluations);
    for (const auto& p : b.peer.sent("Runtime.evaluate")) {
      // Of all evaluations only the one from set_content starts this way, and the refused call
      // added none, so this picks the script that wrote html.
      if (p["expression"].get<std::string>().starts_with("(()=>{document.open();")) writing = p["expression"];
    }

    // The inspector names no frame of an element, and has no login challenges.
    auto frame = run(page.element_content_frame(RemoteHandle(RemoteHandle::WebKit{found->object_id})));
    ASSERT_TRUE(frame);
    // Success without a frame: not knowing the frame is an answer here, while credentials below
    // are refused as unsupported.
    EXPECT_FALSE(*frame);
    auto login = run(page.set_http_credentials(HttpCredentials{.username = "u", .password = "p"}));
    ASSERT_FALSE(login);
    EXPECT_EQ(login.error().kind(), ErrorKind::Unsupported);
    EXPECT_NE(login.error().text().find("BrowserContext.setHTTPCredentials is not supported on the webkit backend: the "
                                        "WebKit inspector protocol exposes no auth-challenge hook"),
              std::string::npos)
        << login.error().text();
  }

  // The page functions sent run in Debian chromium, with the peer gone.
  test_support::LivePage live;
  // The field starts with "ab", and its listeners record the order of events in window.seen.
  live.eval("document.body.innerHTML = '<input id=i value=ab>'; window.seen = []; const i = document.getElementById('i');"
            "i.addEventListener('input', () => seen.push('input')); i.addEventListener('change', () => seen.push('change'));");
  // The function finds its element through "this", as it does when called on an object id, so
  // call() supplies the field.
  live.eval("(" + typing_function + ").call(document.getElementById('i'))");
  // Typing appends, so the old "ab" stays in front and the text follows with its quotes and
  // backslash intact.
  EXPECT_EQ(live.eval("document.getElementById('i').value"), "ab" + text);
  // The whole text counts as one edit: one input and then one change, not an event for each
  // character.
  EXPECT_EQ(live.eval("seen"), json::array({"input", "change"}));
  EXPECT_EQ(live.eval("document.activeElement.id"), "i");
  // Replaces the whole document, so this has to come after the checks on the field.
  live.eval(writing);
  EXPECT_EQ(live.eval("document.querySelector('p').title"), "q");
  EXPECT_EQ(live.eval("document.querySelector('p').textContent"), "it's a \\ back");
}

rt::Task<BindingAnswer> wait_for_the_other(std::shared_ptr<rt::mpsc::Receiver<int>> rx, std::vector<json> args) {
  // Suspends until a value arrives, then answers with the number of arguments plus that value. A
  // closed channel counts as 0. The arguments come by value because the coroutine outlives the
  // call that made it.
  auto got = co_await rx->recv();
  co_return BindingAnswer(json(static_cast<int>(args.size()) + got.value_or(0)));
}

rt::Task<BindingAnswer> release_the_other(rt::mpsc::UnboundedSender<int> tx, std::vector<json> args) {
  (void)tx.send(10);
  // Answers with its own arguments as an array, after the 10 sent above has freed the waiting
  // function.
  co_return BindingAnswer(json(std::move(args)));
}

// The page's answers to exposed-function calls, once `count` of them arrived.
std::vector<std::string> answers(const webkit_test::Peer& peer, std::size_t count, std::string_view target = "") {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    std::vector<std::string> out;
    for (const auto& e : peer.commands("Runtime.evaluate")) {
      const std::string expression = e["command"]["params"]["expression"];
      // Other evaluations go through the same command, so only those that settle an exposed call
      // are kept.
      if (!expression.starts_with("globalThis.__zq_bc.resolve(") && !expression.starts_with("globalThis.__zq_bc.reject("))
        continue;
      if (!target.empty() && e.value("target", "") != target) continue;
      out.push_back(expression);
    }
    // At the deadline it returns what has arrived instead of throwing, so a failed comparison
    // shows which answers are missing.
    if (out.size() >= count || std::chrono::steady_clock::now() > deadline) {
      // Answers come in the order the functions finish, which is not fixed; sorting makes them
      // comparable. It also puts a reject before a resolve.
      std::sort(out.begin(), out.end());
      return out;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void call(const webkit_test::Peer& peer, std::string binding, json argument) {
  // The argument travels as JSON text inside the event, hence the dump.
  peer.emit("target", "Runtime.bindingCalled", {{"name", std::move(binding)}, {"argument", argument.dump()}});
}

// Exposed functions: each call runs on its own, so f waiting for a call of g
// is answered once g has run; unknown names are refused by name; calls
// reach the page's current target, also after a commit.
TEST(WebKitEvaluation, ExposedFunctions) {
  PeerBrowser b;
  auto wk = b.new_page();
  auto page = any(wk);
  auto channel = rt::mpsc::unbounded_channel<int>();
  auto rx = std::make_shared<rt::mpsc::Receiver<int>>(std::move(channel.second));
  ExposedFunction f = [rx](std::vector<json> args) { return wait_for_the_other(rx, std::move(args)); };
  ExposedFunction g = [tx = channel.first](std::vector<json> args) { return release_the_other(tx, std::move(args)); };
  ASSERT_TRUE(run(page.expose_binding("f", f)));
  ASSERT_TRUE(run(page.expose_binding("g", g)));
  // Two functions but one binding: both go through __zq_binding__, and the name inside the
  // argument tells them apart.
  EXPECT_EQ(b.peer.sent("Runtime.addBinding"), (std::vector<json>{{{"name", "__zq_binding__"}}}));
  const std::string bootstrap = b.peer.sent("Page.setBootstrapScript").back()["source"];
  // The quotes around g are escaped in the source itself, because the add call sits inside a
  // string there. The last script sent must cover the function added last.
  EXPECT_NE(bootstrap.find("globalThis.__zq_bc.add(\\\"g\\\")"), std::string::npos) << bootstrap;

  // f has to be called first and stay suspended. If calls ran one after another, g would never
  // start and neither would be answered.
  call(b.peer, "__zq_binding__", {{"name", "f"}, {"seq", 1}, {"args", {1, "x"}}});
  call(b.peer, "__zq_binding__", {{"name", "g"}, {"seq", 2}, {"args", {"a", "b"}}});
  // A call through another binding gets no answer, although g exists; 3 does not appear among the
  // answers.
  call(b.peer, "other_binding", {{"name", "g"}, {"seq", 3}, {"args", json::array()}});
  // The name has a quote in it, args is missing and seq is negative. The answer is still a refusal
  // by name, with the sequence number given as 0.
  call(b.peer, "__zq_binding__", {{"name", "it's"}, {"seq", -3}});
  // f got two arguments and received 10 from g, so it answers 12; g returns its arguments
  // unchanged.
  EXPECT_EQ(answers(b.peer, 3), (std::vector<std::string>{"globalThis.__zq_bc.reject(0, \"Function not found: it's\")",
                                                          "globalThis.__zq_bc.resolve(1, 12)",
                                                          "globalThis.__zq_bc.resolve(2, [\"a\",\"b\"])"}));

  // Another process's target gets the binding before it runs, and its calls are answered there.
  ASSERT_TRUE(run(page.goto_url("http://crossprocess.peer.test/", std::nullopt, WaitUntil::Load, 10000)));
  const auto bindings = b.peer.commands("Runtime.addBinding");
  // One binding for each target: the new target does not inherit the old one's, so it is added
  // again there.
  ASSERT_EQ(bindings.size(), 2u);
  EXPECT_EQ(bindings[1]["target"], wk.target_id());
  call(b.peer, "__zq_binding__", {{"name", "g"}, {"seq", 4}, {"args", {true}}});
  EXPECT_EQ(answers(b.peer, 1, wk.target_id()), (std::vector<std::string>{"globalThis.__zq_bc.resolve(4, [true])"}));
  ASSERT_TRUE(run(page.remove_binding("g")));
  call(b.peer, "__zq_binding__", {{"name", "g"}, {"seq", 5}});
  // The new target now has two answers, resolve 4 and reject 5. Sorting puts the reject first, so
  // front() is the call made after the removal.
  EXPECT_EQ(answers(b.peer, 2, wk.target_id()).front(), "globalThis.__zq_bc.reject(5, \"Function not found: g\")");
}

TEST(WebKitEvaluation, UtilityResultTable) {
  struct Case {
    json reply;
    bool by_value;
    std::string expected;
  };
  // By value, the result is JSON text that is parsed once more: "1" gives the number 1.0 and "["
  // fails as inner JSON. Otherwise the value is taken as it stands, so 3 gives 3.0, and a result
  // with an object id becomes a handle, counted as an element only when its subtype is node. In
  // both modes undefined stays apart from null.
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
    // Only the start is compared, because the parser's own message follows "inner JSON: ".
    EXPECT_TRUE(got.starts_with(c.expected)) << kestrune::json::write(c.reply) << " gave " << got;
  }
}

TEST(WebKitEvaluation, AxNodesFromJsonTable) {
  // The first node has each member well formed, the second has wrong types and values that mean
  // nothing is set, and the third is no object at all.
  const json nodes = json::parse(R"([
    {"nodeId": "a", "backendId": 7, "parentId": "p", "role": "button", "name": "OK", "description": "d",
     "value": "v", "selected": true, "ignored": true, "checked": "true", "expanded": "false", "url": "u", "disabled": true, "readonly": true,
     "required": true, "level": 2},
    {"nodeId": "b", "backendId": 1.5, "checked": "", "level": 0, "disabled": false, "ignored": "yes"},
    5
  ])");
  auto out = ax_nodes_from_json(nodes);
  // A bad entry is not dropped: the 5 still gives a node with empty members, so output positions
  // match input positions.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].node_id, "a");
  EXPECT_EQ(out[0].backend_node_id, 7);
  EXPECT_EQ(out[0].parent_id, "p");
  EXPECT_EQ(out[0].role, "button");
  EXPECT_EQ(out[0].name, "OK");
  EXPECT_EQ(out[0].value, "v");  // the text value; the description is no value
  EXPECT_TRUE(out[0].ignored);
  std::vector<std::string> names;
  // The states arrive as text but end up different: expanded "false" becomes a boolean, while
  // checked "true" stays text.
  for (const auto& p : out[0].properties) names.push_back(p.name + "=" + kestrune::json::write(*p.value));
  // Chromium's order and types: the expanded state is a boolean.
  EXPECT_EQ(names, (std::vector<std::string>{"disabled=true", "level=2", "readonly=true", "required=true",
                                             "checked=\"true\"", "expanded=false", "selected=true", "url=\"u\""}));
  // 1.5 is no whole number, so the id is left out instead of being cut to 1.
  EXPECT_EQ(out[1].backend_node_id, std::nullopt);
  // An empty checked, a level of 0 and a false disabled each add no property.
  EXPECT_TRUE(out[1].properties.empty());
  // "yes" is text and not a boolean, so it does not mark the node as ignored.
  EXPECT_FALSE(out[1].ignored);
  EXPECT_EQ(out[2].node_id, "");
  EXPECT_TRUE(out[2].properties.empty());
}

}  // namespace KESTRUNE_TEST_FILE
