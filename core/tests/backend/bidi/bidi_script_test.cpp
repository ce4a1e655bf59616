// Script in Firefox pages through the backend-neutral page: values and errors,
// nested frames, elements and selectors, utility calls and the handles they
// give, against headless Firefox and pages served on 127.0.0.1.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/bidi/page.hpp"
#include "backend/dispatch/dispatch.hpp"
#include "support/firefox.hpp"
#include "support/loopback_server.hpp"
#include "support/run_task.hpp"
#include "support/test_file_scope.hpp"

namespace KESTRUNE_TEST_FILE {

using namespace kestrune;
using test_support::HttpResponse;
using test_support::LoopbackServer;
using test_support::run;

// Runs without a browser. The true rows show that leading white space is skipped before the text
// is classified, ASCII and Unicode alike, and the escapes stand for characters that look like
// nothing on screen. The zero width space row keeps that set from growing too wide: with U+200B in
// front, even a real function counts as an expression. Empty text is an expression too.
TEST(BidiScriptText, FunctionDeclarationOrExpression) {
  const struct {
    const char* text;
    bool function;
  } cases[] = {
      {"function() { return document.body; }", true},
      {"(el) => el", true},
      {" \t\r\n\f\vfunction f() {}", true},
      {"\u00a0function f() {}", true},        // no-break space
      {"\u3000\u2028(x) => x", true},        // ideographic space, line separator
      {"\u0085\u2003function f() {}", true},  // next line, em space
      {"document.body", false},
      {"\u200bfunction f() {}", false},  // zero width space is no white space
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_function_declaration_text(c.text), c.function) << c.text;
}

// The server is shared by the suite while the page is opened afresh for each test, so what one
// test writes into a document, such as a dataset entry, does not reach the next. The served pages
// nest as /outer, /inner, /leaf, which gives the three frames the tests address by index.
class FirefoxScript : public test_support::FirefoxSuite {
 protected:
  static void SetUpTestSuite() {
    FirefoxSuite::SetUpTestSuite();
    site_ = new LoopbackServer();
    site_->route("/outer", HttpResponse::text("<html><head><title>Outer</title></head><body><p id=p>hi</p>"
                                              "<iframe name=child src=/inner></iframe></body></html>"));
    site_->route("/inner", HttpResponse::text("<body><span id=s>inner</span><iframe name=grand src=/leaf></iframe></body>"));
    site_->route("/leaf", HttpResponse::text("<body><b id=b>leaf</b></body>"));
  }
  // Reset to null after the delete so that no dangling pointer stays behind in the static member.
  static void TearDownTestSuite() {
    FirefoxSuite::TearDownTestSuite();
    delete site_;
    site_ = nullptr;
  }
  void SetUp() override {
    FirefoxSuite::SetUp();
    // A skip or fatal failure inside the base SetUp returns only from that function, so it has to
    // be asked for here; otherwise a page would be opened although the base setup did not finish.
    if (IsSkipped() || HasFatalFailure()) return;
    page_.emplace(page(site_->url("/outer")));
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after SetUp skipped or failed, and page_ is empty then.
    if (page_) { EXPECT_TRUE(run(page_->close(false))); }
  }

  // The frames of the page: main, child, grand.
  std::vector<FrameInfo> frames() {
    auto tree = run(page_->frame_tree());
    // ASSERT macros return void and cannot be used in a function with a result, so a failed read
    // throws, which GoogleTest reports as a failure of the test.
    if (!tree) throw std::runtime_error(tree.error().text());
    return *tree;
  }

  static LoopbackServer* site_;
  std::optional<AnyPage> page_;
};
LoopbackServer* FirefoxScript::site_ = nullptr;

TEST_F(FirefoxScript, ValuesErrorsAndTitle) {
  // undefined and NaN have no JSON form and both arrive as null. The promise row expects 7, so
  // evaluate waits for a promise to settle. In the expected values, {1, true} becomes a JSON
  // array, while the outer braces become an object because each of their entries is a pair
  // starting with a string.
  const std::vector<std::pair<std::string, nlohmann::json>> rows = {
      {"1 + 2", 3},
      {"undefined", nullptr},
      {"NaN", nullptr},
      {"'\u00e9'", "\u00e9"},
      {"({a: [1, true], b: null})", {{"a", {1, true}}, {"b", nullptr}}},
      {"Promise.resolve(7)", 7},
  };
  for (const auto& [expression, expected] : rows) {
    auto value = run(page_->evaluate(expression));
    ASSERT_TRUE(value) << expression << ": " << value.error().text();
    EXPECT_EQ(*value, expected) << expression;
  }
  // A throw is a statement, not an expression, and is still accepted. The script's error comes
  // back as a failed result of the Evaluation kind, not as a C++ exception.
  auto thrown = run(page_->evaluate("throw new Error('boom')"));
  ASSERT_FALSE(thrown);
  EXPECT_TRUE(thrown.error().is<CoreError::Evaluation>());
  EXPECT_EQ(thrown.error().text(), "evaluation error: JS error: Error: boom");
  EXPECT_EQ(run(page_->title()), Result<std::optional<std::string>>(std::string("Outer")));
}

TEST_F(FirefoxScript, NestedFramesEvaluateInTheirOwnDocuments) {
  auto f = frames();
  ASSERT_EQ(f.size(), 3u);
  // The main frame's id is the page's own browsing context id, so either can name the top
  // document.
  EXPECT_EQ(f[0].frame_id, *page_->bidi()->context_id);
  EXPECT_EQ(f[0].parent_frame_id, std::nullopt);
  EXPECT_EQ(f[1].name, "child");
  EXPECT_EQ(f[1].parent_frame_id, f[0].frame_id);
  EXPECT_EQ(f[1].url, site_->url("/inner"));
  EXPECT_EQ(f[2].name, "grand");
  EXPECT_EQ(f[2].parent_frame_id, f[1].frame_id);

  // Only /leaf has an element with id b. Run in another frame, the lookup would give null and
  // reading textContent would fail, so the answer proves which document was used.
  auto leaf = run(page_->evaluate_in_frame("document.getElementById('b').textContent", f[2].frame_id));
  ASSERT_TRUE(leaf) << leaf.error().text();
  EXPECT_EQ(*leaf, "leaf");
  // The engine is set up in the frame it ran in.
  EXPECT_EQ(run(page_->evaluate_in_frame("typeof window.__zq", f[2].frame_id)), Result<nlohmann::json>("object"));

  // The frame an iframe element shows.
  auto iframe = run(call_utility_evaluate(*page_, std::nullopt, "document.querySelector('iframe')", {}, {}, false, false));
  ASSERT_TRUE(iframe) << iframe.error().text();
  // held points into iframe, which must outlive its uses below.
  const auto* held = iframe->get_if<UtilityResult::Handle>();
  ASSERT_TRUE(held);
  // The element lives in the main document, yet the answer is the id of the child frame it shows,
  // not of the frame that contains it.
  EXPECT_EQ(run(page_->element_content_frame(held->handle)),
            Result<std::optional<std::string>>(std::optional<std::string>(f[1].frame_id)));
  EXPECT_TRUE(run(page_->release_handle(held->handle)));
}

TEST_F(FirefoxScript, ElementsAndSelectors) {
  // Expressions and function declarations alike give the element.
  for (std::string text : {"document.getElementById('p')", "  function() { return document.getElementById('p'); }",
                           "(() => document.getElementById('p'))"}) {
    auto element = run(page_->evaluate_to_element(text, std::nullopt));
    ASSERT_TRUE(element) << text << ": " << element.error().text();
    // The element is passed both as the first argument and as this: el.id gives "p" and
    // this.tagName gives "P", hence "p:P".
    auto id = run(element->call_js_fn_value("function(el) { return el.id + ':' + this.tagName; }"));
    ASSERT_TRUE(id) << id.error().text();
    EXPECT_EQ(*id, nlohmann::json("p:P")) << text;
  }
  // The script itself succeeds here; the failure comes from its result, since null is not a node.
  auto none = run(page_->evaluate_to_element("null", std::nullopt));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "protocol error (script.callFunction): evaluate_to_element: result is not a DOM node");

  const BidiPage& bidi = *page_->bidi();
  // A well-formed selector that matches nothing is an error of the selector, not an empty result.
  auto missing = run(bidi.query_selector("#nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "invalid selector \"#nope\": no element found");
  auto by_text = run(bidi.query_selector("text=hi"));
  ASSERT_TRUE(by_text) << by_text.error().text();
  EXPECT_EQ(*by_text->context_id, *bidi.context_id);
  AnyElement found(AnyElement::Bidi{*by_text});
  EXPECT_EQ(run(found.call_js_fn_value("(el) => el.id")), Result<std::optional<nlohmann::json>>(nlohmann::json("p")));

  // An element of a nested frame belongs to that frame.
  auto f = frames();
  auto span = run(page_->evaluate_to_element("document.getElementById('b')", f[2].frame_id));
  ASSERT_TRUE(span) << span.error().text();
  EXPECT_EQ(*span->bidi()->context_id, f[2].frame_id);
  // The page keeps a record from a node's shared id to its frame, which later calls can use to
  // find where the element belongs.
  EXPECT_EQ(bidi.handle_context(*span->bidi()->shared_id), f[2].frame_id);

  auto thrown = run(found.call_js_fn("() => { throw new Error('nope'); }"));
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().text(), "evaluation error: JS error on element: Error: nope");
  // This call reports only success or failure, so its effect is read back from the page on the
  // next line.
  EXPECT_TRUE(run(found.call_js_fn("(el) => { el.dataset.seen = 'yes'; }")));
  EXPECT_EQ(run(page_->evaluate("document.getElementById('p').dataset.seen")), Result<nlohmann::json>("yes"));
}

// An element found for an action holds its node through a handle of the
// frame's realm; its release disowns that handle, in the page and in a frame.
TEST_F(FirefoxScript, ReleasingAnElementDisownsTheHandleThatHeldIt) {
  auto f = frames();
  const BidiPage& bidi = *page_->bidi();
  // An empty frame means the page's main document, so the loop covers the main realm and that of
  // the innermost frame.
  for (std::optional<std::string> frame : {std::optional<std::string>(), std::optional<std::string>(f[2].frame_id)}) {
    const std::string where = frame.value_or("the page");
    auto element = run(page_->evaluate_to_element("document.body", frame));
    ASSERT_TRUE(element) << where << ": " << element.error().text();
    auto remote = run(element->remote_handle());
    ASSERT_TRUE(remote) << where << ": " << remote.error().text();
    const auto* held = remote->get_if<RemoteHandle::Bidi>();
    ASSERT_TRUE(held && held->handle) << where;
    // The handle itself, as the page's realm knows it.
    auto use = [&] {
      // Sent as a raw command so that the answer comes from Firefox and not from the library's own
      // records. A handle is known only in the realm that gave it, so the target has to be the
      // same frame the element came from.
      return run(bidi.send_command(
          "script.callFunction",
          {{"functionDeclaration", "(e) => e.localName"},
           {"arguments", nlohmann::json::array({{{"type", "handle"}, {"handle", *held->handle}}})},
           {"target", {{"context", frame.value_or(*bidi.context_id)}}},
           {"awaitPromise", false}}));
    };
    // The handle must work before the release; without this check, a handle that had never been
    // valid would pass the test below.
    auto before = use();
    ASSERT_TRUE(before) << where << ": " << before.error().text();
    EXPECT_EQ((*before)["result"]["value"], "body") << where;
    ASSERT_TRUE(run(page_->release_handle(*remote))) << where;
    auto after = use();
    ASSERT_FALSE(after) << where << ": the handle outlived its release";
    // The error text is checked as well, because a call that failed for another reason would prove
    // nothing about the release.
    EXPECT_NE(after.error().text().find("no such handle"), std::string::npos) << where << ": " << after.error().text();
  }
}

TEST_F(FirefoxScript, UtilityCallsAndHandlesOfFrames) {
  using SV = SerializedValue;
  auto call = [&](std::string expr, std::vector<SerializedValue> args, std::vector<UtilityHandle> handles,
                  std::optional<bool> is_fn, bool by_value, std::optional<std::string> frame = std::nullopt) {
    return run(call_utility_evaluate(*page_, std::move(frame), std::move(expr), std::move(args), std::move(handles),
                                     is_fn, by_value));
  };
  struct ByValue {
    const char* expr;
    std::vector<SerializedValue> args;
    // Left empty, the library decides from the text whether to call it as a function; true or
    // false settles it. The last three rows ask for a handle, by_value being false, and still get
    // plain values, since primitives are not returned as handles.
    std::optional<bool> is_fn;
    bool by_value;
    SerializedValue expected;
  };
  const ByValue rows[] = {
      {"(a, b) => a + b", {SV::Number{2}, SV::Number{3}}, std::nullopt, true, SV::Number{5}},
      {"async () => 'x'", {}, true, true, SV::Str{"x"}},
      {"() => undefined", {}, std::nullopt, true, SV::Special{SpecialValue::Undefined}},
      {"3", {}, false, false, SV::Number{3}},
      {"null", {}, false, false, SV::Special{SpecialValue::Null}},
      {"10n", {}, false, false, SV::BigInt{"10"}},
  };
  for (const auto& c : rows) {
    auto r = call(c.expr, c.args, {}, c.is_fn, c.by_value);
    ASSERT_TRUE(r) << c.expr << ": " << r.error().text();
    EXPECT_EQ(*r, UtilityResult(UtilityResult::Value{c.expected})) << c.expr;
  }
  auto object = call("({a: 1})", {}, {}, false, false);
  ASSERT_TRUE(object && object->get_if<UtilityResult::Handle>());
  EXPECT_FALSE(object->get_if<UtilityResult::Handle>()->is_element);
  EXPECT_EQ(object->get_if<UtilityResult::Handle>()->handle.get_if<RemoteHandle::Bidi>()->shared_id, "");

  // An element of the nested frame, by handle, then passed back without a
  // frame: it runs in its own frame.
  auto f = frames();
  auto leaf = call("document.getElementById('b')", {}, {}, false, false, f[2].frame_id);
  ASSERT_TRUE(leaf) << leaf.error().text();
  const auto* held = leaf->get_if<UtilityResult::Handle>();
  ASSERT_TRUE(held && held->is_element);
  const auto* bidi_handle = held->handle.get_if<RemoteHandle::Bidi>();
  ASSERT_TRUE(bidi_handle && bidi_handle->handle);
  const BidiPage& page = *page_->bidi();
  EXPECT_EQ(page.handle_context(bidi_handle->shared_id), f[2].frame_id);
  // SV::Handle{0} is an index into the list of handles that follows, not a handle itself. The path
  // in "leaf:/leaf" shows where the function ran: in the main document it would end in "/outer".
  auto text = call("(el) => el.textContent + ':' + location.pathname", {SV::Handle{0}},
                   {held->handle.to_utility_handle()}, std::nullopt, true);
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(*text, UtilityResult(UtilityResult::Value{SV::Str{"leaf:/leaf"}}));

  // Disposed in its frame: the handle's record goes with it; the node's stays,
  // for the other handles that hold the same node.
  EXPECT_TRUE(run(page_->release_handle(held->handle)));
  EXPECT_EQ(page.handle_context(*bidi_handle->handle), std::nullopt);
  EXPECT_EQ(page.handle_context(bidi_handle->shared_id), f[2].frame_id);
  // With only the shared id left to go by, the call still reaches the nested frame, which is why
  // the node's record has to survive the release above.
  auto by_node = call("(el) => el.textContent + ':' + location.pathname", {SV::Handle{0}},
                      {UtilityHandle::Bidi{bidi_handle->shared_id, std::nullopt}}, std::nullopt, true);
  ASSERT_TRUE(by_node) << by_node.error().text();
  EXPECT_EQ(*by_node, UtilityResult(UtilityResult::Value{SV::Str{"leaf:/leaf"}}));

  // The function takes no parameters and would return 1, so a failure can only come from checking
  // the handles. One bad entry refuses the whole call, even if no argument refers to it.
  const std::vector<std::pair<UtilityHandle, std::string>> refused = {
      {UtilityHandle::Cdp{"x"}, "call_utility_evaluate: non-BiDi handle in arg.handles on BiDi backend"},
      {UtilityHandle::Bidi{"", std::nullopt}, "BiDi handle carries neither sharedId nor handle"},
  };
  for (const auto& [handle, message] : refused) {
    auto r = call("() => 1", {}, {handle}, true, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "invalid argument \"handles\": " + message);
  }
  auto thrown = call("() => { throw new Error('no'); }", {}, {}, true, true);
  ASSERT_FALSE(thrown);
  // Utility calls report the script's error without the "JS error:" part that evaluate puts before
  // it.
  EXPECT_EQ(thrown.error().text(), "evaluation error: Error: no");
}

}  // namespace KESTRUNE_TEST_FILE
