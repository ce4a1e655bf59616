// A frame's evaluation and its selector operations on live Chromium pages,
// against the locator operations they stand for.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "page/element_handle.hpp"
#include "page/frame.hpp"
#include "page/js_handle.hpp"
#include "page/locator.hpp"
#include "page/page.hpp"
#include "support/chromium.hpp"
#include "support/core_page.hpp"
#include "support/live_core_page.hpp"
#include "support/live_page.hpp"
#include "support/loopback_server.hpp"
#include "support/scratch_dir.hpp"
#include "support/test_file_scope.hpp"

namespace KESTRUNE_TEST_FILE {

using namespace kestrune;
using nlohmann::json;
using test_support::HttpResponse;
using test_support::LivePage;
using test_support::LoopbackServer;
using test_support::run;

constexpr const char* kChild = R"(<!doctype html><body>
<input id=i value=v><input id=c type=checkbox checked><button id=off disabled>off</button>
<p id=t> some <b>text</b> </p><div id=h style="display:none">hidden</div>
<select id=s><option value=a>A</option><option value=b>B</option></select><input id=f type=file>
<script>window.where = 'child';</script></body>)";

class FrameOpsChromium : public test_support::LiveCorePageTest {
 protected:
  FrameOpsChromium() {
    server_.route("/child", HttpResponse::text(kChild));
    server_.route("/main", HttpResponse::text(
                               "<!doctype html><script>window.where = 'main';</script><iframe id=f src='/child'></iframe>"));
    // Has no iframe, so that a test can attach one itself and question it straight away.
    server_.route("/empty", HttpResponse::text("<!doctype html><script>window.where = 'main';</script>"));
  }
  // Goes from the iframe element to the frame inside it. Failures throw because gtest's ASSERT
  // macros cannot be used in a function that returns a value.
  Frame child() {
    const Locator iframe = main().locator("#f");
    EXPECT_TRUE(run(iframe.wait_for()));
    auto handle = run(iframe.element_handle());
    if (!handle) throw std::runtime_error(handle.error().text());
    auto frame = run(handle->content_frame());
    // Two separate failures: the call did not work, or it worked and the element has no frame.
    if (!frame || !*frame) throw std::runtime_error("no content frame");
    return **frame;
  }
};

// Turns errors and values that are not strings into text too, so a failed comparison prints what
// came back instead of stopping on a missing value.
std::string str(const Result<SerializedValue>& v) {
  if (!v) return "error: " + v.error().text();
  const auto* s = v->get_if<SerializedValue::Str>();
  return s ? s->value : "(not a text)";
}

TEST_F(FrameOpsChromium, EvaluationRunsInItsOwnFrame) {
  open("/main");
  const Frame f = child();
  EXPECT_EQ(str(run(main().evaluate("window.where", JSHandle::undefined_argument()))), "main");
  EXPECT_EQ(str(run(f.evaluate("window.where", JSHandle::undefined_argument()))), "child");
  // No argument: the function sees none; null is one argument.
  EXPECT_EQ(str(run(f.evaluate("(...a) => a.length + ':' + where", JSHandle::undefined_argument(), true))), "0:child");
  // An explicit null is passed on as one argument, whereas undefined_argument() leaves the
  // function with none; the two lengths, 0 and 1, show the difference.
  SerializedArgument null_arg{SerializedValue::Special{SpecialValue::Null}, {}};
  EXPECT_EQ(str(run(f.evaluate("(...a) => a.length + ':' + a[0]", null_arg, true))), "1:null");
  auto handle = run(f.evaluate_handle("document.body", JSHandle::undefined_argument()));
  ASSERT_TRUE(handle) << handle.error().text();
  EXPECT_TRUE(handle->is_node());
  auto expression = run(f.evaluate_expression("where"));
  ASSERT_TRUE(expression) << expression.error().text();
  EXPECT_EQ(*expression, "child");

  // An iframe that has just attached answers from its own document, never
  // from the main one.
  open("/empty");
  eval("const fr = document.createElement('iframe'); fr.id = 'f'; fr.src = '/child'; document.body.append(fr)");
  const Frame fresh = child();
  // A new iframe starts with an empty document in which window.where is undefined, so "child" also
  // shows that the evaluation did not run before /child was there.
  EXPECT_EQ(str(run(fresh.evaluate("window.where", JSHandle::undefined_argument()))), "child");
}

TEST_F(FrameOpsChromium, SelectorOperationsMatchTheirLocatorOperations) {
  open("/main");
  const Frame f = child();
  auto loc = [&](const char* s) { return f.locator(s); };
  EXPECT_EQ(run(f.get_attribute("#i", "value")).value(), run(loc("#i").get_attribute("value")).value());
  // text_content keeps the spaces of the markup, while inner_text gives the text as rendered,
  // without the outer ones.
  EXPECT_EQ(run(f.text_content("#t")).value(), std::optional<std::string>(" some text "));
  EXPECT_EQ(run(f.inner_text("#t")).value(), "some text");
  EXPECT_EQ(run(f.inner_html("#t")).value(), " some <b>text</b> ");
  EXPECT_EQ(run(f.input_value("#i")).value(), "v");
  EXPECT_EQ(run(f.input_value("#t")).value(), "") << "no value property: the empty text";
  EXPECT_EQ(run(f.is_checked("#c")).value(), true);
  EXPECT_EQ(run(f.is_enabled("#off")).value(), false);
  EXPECT_EQ(run(f.is_disabled("#off")).value(), true);
  EXPECT_EQ(run(f.is_visible("#h")).value(), false);
  EXPECT_EQ(run(f.is_hidden("#h")).value(), true);
  EXPECT_EQ(run(f.is_visible("#nothing")).value(), false) << "no waiting for what is not there";

  // The field goes from "v" to "new" because fill replaces, then to "newer" because type_text adds
  // at the end, and to "newer!" with the key press.
  ASSERT_TRUE(run(f.fill("#i", "new")));
  ASSERT_TRUE(run(f.type_text("#i", "er")));
  ASSERT_TRUE(run(f.press("#i", "!")));
  EXPECT_EQ(run(f.input_value("#i")).value(), "newer!");
  // The box starts checked, so each of these calls has a state to change: off, on, then off again.
  ASSERT_TRUE(run(f.uncheck("#c")));
  EXPECT_EQ(run(f.is_checked("#c")).value(), false);
  ASSERT_TRUE(run(f.check("#c")));
  ASSERT_TRUE(run(f.set_checked("#c", false)));
  EXPECT_EQ(run(f.is_checked("#c")).value(), false);
  EXPECT_EQ(run(f.select_option("#s", {SelectOptionValue{.value = "b"}})).value(), std::vector<std::string>{"b"});
  ASSERT_TRUE(run(f.click("#i")));
  ASSERT_TRUE(run(f.dblclick("#i")));
  ASSERT_TRUE(run(f.hover("#i")));
  ASSERT_TRUE(run(f.tap("#i")));
  // Must outlive the upload below, since the file lies in this folder.
  const test_support::ScratchDir scratch;
  auto path = scratch.dir() / "frame-upload.txt";
  { std::ofstream(path) << "x"; }
  // The id f occurs twice: here it is the file input in the child, while in the main document it
  // is the iframe.
  ASSERT_TRUE(run(f.set_input_files("#f", InputFiles{InputFiles::Paths{{path.string()}}})));
  // Both documents come from the same server, so the main one may reach into the iframe's
  // document.
  EXPECT_EQ(eval("document.getElementById('f').contentDocument.getElementById('f').files[0].name"), "frame-upload.txt");
}

}  // namespace KESTRUNE_TEST_FILE
