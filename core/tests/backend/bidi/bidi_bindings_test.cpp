// Functions exposed to Firefox pages: calls from the page and from its frames
// resolve in the context that made them, each page answers with its own
// function, a function may wait for its page's later events, and names that
// need quoting work, against headless Firefox and pages served on 127.0.0.1.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/dispatch/dispatch.hpp"
#include "page/page.hpp"
#include "support/core_page.hpp"
#include "support/firefox.hpp"
#include "support/loopback_server.hpp"
#include "support/run_task.hpp"
#include "support/test_file_scope.hpp"

namespace KESTRUNE_TEST_FILE {

using namespace kestrune;
using nlohmann::json;
using test_support::HttpResponse;
using test_support::LoopbackServer;
using test_support::run;

rt::Task<BindingAnswer> sum_with_tag(std::string tag, std::vector<json> args) {
  double sum = 0;
  for (const auto& a : args)
    if (a.is_number()) sum += a.get<double>();
  co_return BindingAnswer(json(tag + std::to_string(static_cast<int>(sum))));
}

// An exposed function that answers `tag` followed by the sum of its arguments.
ExposedFunction tagged_sum(std::string tag) {
  return [tag](std::vector<json> args) { return sum_with_tag(tag, std::move(args)); };
}

// An exposed function that answers with the text of its page's next console message.
rt::Task<BindingAnswer> next_console_text(std::shared_ptr<PageEventReceiver> events) {
  auto event = co_await wait_for_page_event(*events, "console", 10000);
  if (!event) co_return BindingAnswer(json("no console message: " + event.error().text()));
  co_return BindingAnswer(json((*event->get_if<std::shared_ptr<ConsoleMessage>>())->text()));
}

class FirefoxBindings : public test_support::FirefoxSuite {};

TEST_F(FirefoxBindings, CallsFromThePageAndItsFramesResolve) {
  LoopbackServer site;
  site.route("/outer", HttpResponse::text("<body>outer<iframe name=child src=/inner></iframe></body>"));
  site.route("/inner", HttpResponse::text("<body>inner<iframe name=grand src=/leaf></iframe></body>"));
  site.route("/leaf", HttpResponse::text("<body>leaf</body>"));
  AnyPage p = page();
  ASSERT_TRUE(run(p.expose_binding("add", tagged_sum("sum="))));
  // Defined in the current document too.
  EXPECT_EQ(run(p.evaluate("window.add(1, 2)")).value_or(nullptr), json("sum=3"));

  ASSERT_TRUE(run(p.goto_url(site.url("/outer"), std::nullopt, WaitUntil::Load, 10000)));
  EXPECT_EQ(run(p.evaluate("window.add(2, 3)")).value_or(nullptr), json("sum=5"));
  auto frames = run(p.frame_tree());
  ASSERT_TRUE(frames);
  ASSERT_EQ(frames->size(), 3u);
  for (const auto& frame : *frames) {
    if (!frame.parent_frame_id) continue;
    EXPECT_EQ(run(p.evaluate_in_frame("Promise.all([window.add(4), window.add(5, 5)])", frame.frame_id))
                  .value_or(nullptr),
              json::array({"sum=4", "sum=10"}))
        << frame.name;
  }

  ASSERT_TRUE(run(p.remove_binding("add")));
  EXPECT_EQ(run(p.evaluate("typeof window.add")).value_or(nullptr), json("undefined"));
  EXPECT_TRUE(run(p.close(false)));
}

TEST_F(FirefoxBindings, EachPageAnswersWithItsOwnFunction) {
  AnyPage first = page();
  AnyPage second = page();
  ASSERT_TRUE(run(first.expose_binding("who", tagged_sum("first:"))));
  ASSERT_TRUE(run(second.expose_binding("who", tagged_sum("second:"))));
  EXPECT_EQ(run(first.evaluate("who(1)")).value_or(nullptr), json("first:1"));
  EXPECT_EQ(run(second.evaluate("who(2)")).value_or(nullptr), json("second:2"));
  EXPECT_TRUE(run(first.close(false)));
  EXPECT_TRUE(run(second.close(false)));
}

TEST_F(FirefoxBindings, AFunctionWaitingForItsPagesConsoleMessageCompletes) {
  AnyPage p = page();
  Page core = test_support::core_page(p);  // console messages need the core page
  auto events = std::make_shared<PageEventReceiver>(p.event_hub()->sender.subscribe());
  ExposedFunction waits = [events](std::vector<json>) { return next_console_text(events); };
  ASSERT_TRUE(run(p.expose_binding("waitForLog", std::move(waits))));
  EXPECT_EQ(run(p.evaluate("(async () => { const answer = waitForLog(); console.log('after the call'); "
                           "return await answer; })()"))
                .value_or(nullptr),
            json("after the call"));
  EXPECT_TRUE(run(p.close(false)));
}

TEST_F(FirefoxBindings, NamesThatNeedQuoting) {
  AnyPage p = page();
  const std::vector<std::string> names = {"it's", "say \"hi\"", "back\\slash", "'); throw 1; ('"};
  for (const auto& name : names) ASSERT_TRUE(run(p.expose_binding(name, tagged_sum(name + "/")))) << name;
  for (const auto& name : names) {
    const std::string call = "window[" + json(name).dump() + "](7)";
    EXPECT_EQ(run(p.evaluate(call)).value_or(nullptr), json(name + "/7")) << name;
  }
  ASSERT_TRUE(run(p.remove_binding("it's")));
  EXPECT_EQ(run(p.evaluate("typeof window[\"it's\"]")).value_or(nullptr), json("undefined"));
  EXPECT_TRUE(run(p.close(false)));
}

}  // namespace KESTRUNE_TEST_FILE
