// The locator action loop, click preparation and locator handlers over an
// in-process peer that answers as a page would and notes when each command
// came: element resolution (Runtime.evaluate to an object), the engine's
// page-side calls (Runtime.callFunctionOn) and input.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "backend/cdp/page.hpp"
#include "page/actions.hpp"
#include "page/js_handle.hpp"
#include "page/locator.hpp"
#include "page/page.hpp"
#include "support/core_page.hpp"
#include "support/proc_util.hpp"
#include "support/recording_cdp.hpp"
#include "support/recording_page.hpp"
#include "support/run_task.hpp"
#include "support/scratch_dir.hpp"
#include "support/test_file_scope.hpp"

namespace KESTRUNE_TEST_FILE {

namespace {

using namespace kestrune;
using namespace std::chrono_literals;
using nlohmann::json;
using test_support::run;
using Clock = std::chrono::steady_clock;
using ms = std::chrono::milliseconds;
namespace fs = std::filesystem;

// ---- what the page answers --------------------------------------------------------------

json reply(json result) { return {{"result", std::move(result)}}; }
// An evaluation's value.
json value(json v) { return reply({{"result", {{"type", "object"}, {"value", std::move(v)}}}}); }
// The reply carries an objectId and no value, so a client can use the node only by naming that id
// in later commands. The tests follow an element through the log by this id.
json element(const std::string& object_id) {
  return reply({{"result", {{"type", "object"}, {"subtype", "node"}, {"objectId", object_id}}}});
}
// A selector that matches nothing is still a successful evaluation: the result is a null with no
// objectId, so there is nothing later commands could be aimed at.
json no_element() { return reply({{"result", {{"type", "object"}, {"subtype", "null"}, {"value", nullptr}}}}); }
// An exception thrown by page code.
json thrown(const std::string& description) {
  // A script exception is not a protocol error: it comes as a normal result with exceptionDetails
  // beside it, while refused() answers with a top-level error. The retry tests depend on the
  // difference, because similar words about a detached node are final when thrown and retried when
  // refused.
  return reply({{"result", {{"type", "object"}}},
                {"exceptionDetails", {{"text", "Uncaught"}, {"exception", {{"description", description}}}}}});
}
// The browser refusing a command.
json refused(const std::string& message) { return {{"error", {{"code", -32000}, {"message", message}}}}; }

// Resolutions evaluate to a page object; the handlers' visibility probes to a value.
bool is_resolution(const json& c) {
  // A missing returnByValue counts as false, so each Runtime.evaluate satisfies either this test
  // or is_probe, never both.
  return c["method"] == "Runtime.evaluate" && !c["params"].value("returnByValue", false);
}
bool is_probe(const json& c) { return c["method"] == "Runtime.evaluate" && c["params"].value("returnByValue", false); }
// The page-side call is recognised by a piece of its source text, so `part` must be specific
// enough not to occur in another call's declaration; hence the leading dot and open bracket in
// ".clickPrep(". A command without a declaration is searched as empty text and does not match.
bool calls(const json& c, std::string_view part) {
  return c["method"] == "Runtime.callFunctionOn" &&
         c["params"].value("functionDeclaration", "").find(part) != std::string::npos;
}
bool is_mouse(const json& c, std::string_view type) {
  return c["method"] == "Input.dispatchMouseEvent" && c["params"].value("type", "") == type;
}
bool is_press(const json& c) { return is_mouse(c, "mousePressed"); }
bool is_release(const json& c) { return is_mouse(c, "mouseReleased"); }
// One clickPrep call stands for one attempt of the click preparation, so the tests count attempts
// with this.
bool is_click_prep(const json& c) { return calls(c, ".clickPrep("); }
bool is_interceptor(const json& c) { return calls(c, ".installHitInterceptor("); }

// A page whose element is always there and ready: every resolution gives a new
// object ("E" and the command's id), every engine check passes, clicks land at
// (10, 20) and boxes start at (5, 6).
json ready_page(const json& c) {
  // The tests usually override one or two answers and fall back to this function for the rest, so
  // a change here reaches nearly all of them.
  if (c["method"] == "Page.addScriptToEvaluateOnNewDocument") return reply({{"identifier", "1"}});
  // The command's id makes each object id unique, so a test can tell which pass of the loop an
  // element came from.
  if (is_resolution(c)) return element(fmt::format("E{}", c["id"].get<long long>()));
  if (is_probe(c)) return value(false);
  // Input, release and other commands need no more than an acknowledgement, so an empty result
  // serves for them.
  if (c["method"] != "Runtime.callFunctionOn") return reply(json::object());
  // Most of these answers are strings holding JSON text, which the caller parses again, so
  // "\"ok\"" with inner quotes and plain "ok" are different answers. The bounding box is a real
  // object.
  static const std::vector<std::pair<std::string_view, json>> answers = {
      {".clickPrep(", R"({"guard":"","actionable":true,"point":{"x":10,"y":20}})"},
      {".installHitInterceptor(", "ok"},
      {".finalizeHitInterceptor(", "\"done\""},
      {".isActionable(", R"({"actionable":true})"},
      {".awaitStates(", "\"ok\""},
      {".checkElementStates(", "done"},
      {".getChecked(", R"({"state":false,"isRadio":false})"},
      {".selectOptions(", R"({"selected":[]})"},
      {"getBoundingClientRect", {{"x", 5}, {"y", 6}}},
  };
  // The first part found in the declaration decides, so if a declaration contained two of them the
  // earlier row would win.
  for (const auto& [part, answer] : answers)
    if (calls(c, part)) return value(answer);
  // Functions not in the table, such as the ones that focus or dispatch an event, get what a
  // function without a return value gives.
  return reply({{"result", {{"type", "undefined"}}}});
}

// A core page (main frame "F") over a peer that answers with `answer`. What
// the peer saw outlives the page: a release an action sent on its way out may
// still arrive while the page goes.
class ScriptedPage {
 public:
  using Answer = std::function<json(const json& command)>;
  // The peer's callback holds its own shared reference to the log instead of `this`, which is what
  // lets a late command be recorded while the page is being destroyed.
  explicit ScriptedPage(Answer answer = ready_page)
      : seen_(std::make_shared<Seen>()),
        peer_([seen = seen_, answer = std::move(answer)](const json& c) {
          {
            // The lock covers only the logging. `answer` runs outside it, so answer functions that
            // keep state of their own use atomics.
            std::lock_guard lock(seen->mutex);
            // A command is logged before it is answered, so once an action has seen a reply, the
            // command behind it is already in the log. Refused commands are logged as well.
            seen->log.emplace_back(c, Clock::now());
          }
          return answer(c);
        }),
        page_(test_support::core_page(test_support::recording_page(peer_))) {
    page_.frame_cache()->attach_all({FrameInfo{"F", std::nullopt, "", ""}});
  }

  const Page& page() const { return page_; }
  Locator locator(std::string_view selector) const { return page_.locator(selector).value(); }
  // The element "E" of the page, as a resolution would give it.
  AnyElement element(std::string object_id = "E") const {
    // The element is built straight from an object id without a resolution command, so the click
    // preparation tests start at the engine's call and not at a selector.
    const CdpPage& cdp = *page_.backend().cdp();
    return AnyElement(AnyElement::CdpPipe{CdpElement::from_object_id(cdp.transport, cdp.session_id, object_id)});
  }
  // Lets evaluations in frame `frame_id` run in context `context`.
  void set_frame_context(std::string frame_id, std::int64_t context) const {
    // The lambda captures nothing and takes its arguments by value on purpose: a coroutine keeps
    // its parameters in its frame, while captures would stay in the lambda object and could dangle
    // after a suspension.
    auto set = [](CdpPage cdp, std::string id, std::int64_t ctx) -> rt::Task<void> {
      auto table = co_await cdp.execution_contexts->write();
      (*table)[id] = ctx;
    };
    run(set(*page_.backend().cdp(), std::move(frame_id), context));
  }

  // The commands `pick` selects, in the order they came, and when they came.
  std::vector<json> commands(const std::function<bool(const json&)>& pick) const {
    // log() returns a copy, so `pick` runs without the mutex held and later arrivals don't disturb
    // the loop. Two calls in a row may therefore see different lengths while commands are still
    // coming in.
    std::vector<json> out;
    for (const auto& [c, at] : log()) if (pick(c)) out.push_back(c);
    return out;
  }
  // Entries line up with those of commands() for the same `pick`, as both walk the log in order.
  std::vector<Clock::time_point> times(const std::function<bool(const json&)>& pick) const {
    std::vector<Clock::time_point> out;
    for (const auto& [c, at] : log()) if (pick(c)) out.push_back(at);
    return out;
  }
  std::size_t count(const std::function<bool(const json&)>& pick) const { return commands(pick).size(); }

 private:
  struct Seen {
    std::mutex mutex;
    std::vector<std::pair<json, Clock::time_point>> log;
  };
  // The whole log is copied under the lock, because the peer may append at any moment and a
  // reference would be read unprotected.
  std::vector<std::pair<json, Clock::time_point>> log() const {
    std::lock_guard lock(seen_->mutex);
    return seen_->log;
  }

  // Members are initialised in this order and destroyed in reverse: the peer needs the log, the
  // page needs the peer, and the page goes first.
  std::shared_ptr<Seen> seen_;
  test_support::RecordingCdp peer_;
  Page page_;
};

// Reduces a result to one string so that tables can hold success and failure in the same column.
// The value of a success is dropped; tests that need it look at the result themselves.
template <class T>
std::string outcome(const Result<T>& r) {
  return r ? "ok" : r.error().text();
}

// Each wait of `waits` at least separates the command before it from the one
// after it, unless the command after it came at `cut` or later.
void expect_waits_between(const std::vector<Clock::time_point>& times, const std::vector<ms>& waits,
                          std::optional<Clock::time_point> cut = std::nullopt) {
  // waits[i] is the gap before command i, so waits[0] is never read and serves only to keep the
  // indexes aligned. With {0ms, 0ms, 20ms} the third command must come at least 20 ms after the
  // second. Only lower bounds are checked, so a slow machine can't fail the test, and commands
  // past the end of either list are ignored.
  for (std::size_t i = 1; i < times.size() && i < waits.size(); ++i) {
    auto earliest = times[i - 1] + waits[i];
    // A wait cut short by a deadline may end early, but not before the deadline. If the previous
    // command came at 770 ms, the wait is 500 ms and the cut is at 1000 ms, then the next is
    // allowed from 1000 ms and not only from 1270 ms.
    if (cut) earliest = std::min(earliest, *cut);
    EXPECT_GE(times[i], earliest) << "command " << i << " came "
                                  << std::chrono::duration_cast<ms>(times[i] - times[i - 1]).count()
                                  << " ms after the one before";
  }
}

// ---- the loop ---------------------------------------------------------------------------

TEST(LocatorActionsLoop, BacksOffBetweenResolutionsUntilTheTimeout) {
  ScriptedPage p([](const json& c) { return is_resolution(c) ? no_element() : ready_page(c); });
  // Taken before the action starts, so start + 1000ms can't be later than the action's own
  // deadline. That keeps the cut used below a true lower bound.
  const auto start = Clock::now();
  auto r = run(p.locator("#missing").click({.timeout = 1000}));
  const auto end = Clock::now();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CoreError::timeout(1000, "click"));
  EXPECT_EQ(r.error().text(), "Timeout 1000ms exceeded while click");
  EXPECT_GE(end - start, 1000ms);
  // No wait before the first two passes, then 20, 50, 100, 100 and 500 ms,
  // the last cut at the deadline; after it no pass starts. So there are at
  // most eight resolutions, however slow the machine.
  const auto resolutions = p.times(is_resolution);
  ASSERT_GE(resolutions.size(), 1u);
  EXPECT_LE(resolutions.size(), 8u);
  // The waits add up to 20 + 50 + 100 + 100 + 500 = 770 ms by the seventh resolution at the
  // earliest. The eighth would be due at 1270 ms, beyond the timeout, so the cut lets it come from
  // 1000 ms on.
  expect_waits_between(resolutions, {0ms, 0ms, 20ms, 50ms, 100ms, 100ms, 500ms, 500ms}, start + 1000ms);
  // Without an element no pass gets as far as preparing a click.
  EXPECT_EQ(p.count(is_click_prep), 0u);
}

TEST(LocatorActionsLoop, TimeoutNamesTheAction) {
  test_support::ScratchDir scratch;
  const fs::path file = scratch.tmp() / "upload.txt";
  // The file must exist, because set_input_files fails on an unreadable path before it looks for
  // the element, and the row would then show a read error in place of the timeout.
  std::ofstream(file) << "x";
  ScriptedPage p([](const json& c) { return is_resolution(c) ? no_element() : ready_page(c); });
  // Actions with options take theirs; clear and right click the page's default.
  p.page().set_default_timeout(40);
  const Locator l = p.locator("#missing");
  // Kept different from the page's default of 40, so the number in the error text shows which of
  // the two timeouts was applied.
  const std::uint64_t t = 30;
  // The first column is the word expected in the error text, which is not always the method's
  // name: type_text reports "type" and set_checked reports "check". The lambdas only run in the
  // loop below and borrow the locals by reference.
  const std::vector<std::pair<std::string, std::function<std::string()>>> rows = {
      {"click", [&] { return outcome(run(l.click({.timeout = t}))); }},
      {"dblclick", [&] { return outcome(run(l.dblclick({.timeout = t}))); }},
      {"fill", [&] { return outcome(run(l.fill("v", {.timeout = t}))); }},
      {"type", [&] { return outcome(run(l.type_text("v", {.timeout = t}))); }},
      {"press", [&] { return outcome(run(l.press("Enter", {.timeout = t}))); }},
      {"hover", [&] { return outcome(run(l.hover({.timeout = t}))); }},
      {"tap", [&] { return outcome(run(l.tap({.timeout = t}))); }},
      {"check", [&] { return outcome(run(l.set_checked(true, {.timeout = t}))); }},
      {"selectOption", [&] { return outcome(run(l.select_option({{.value = "a"}}, {.timeout = t}))); }},
      {"dispatchEvent", [&] { return outcome(run(l.dispatch_event("click", std::nullopt, {.timeout = t}))); }},
      {"setInputFiles",
       [&] { return outcome(run(l.set_input_files({InputFiles::Paths{{file.string()}}}, {.timeout = t}))); }},
      {"clear", [&] { return outcome(run(l.clear())); }},
      {"right_click", [&] { return outcome(run(l.right_click())); }},
  };
  for (const auto& [context, act] : rows) {
    const std::uint64_t expected = context == "clear" || context == "right_click" ? 40 : t;
    EXPECT_EQ(act(), fmt::format("Timeout {}ms exceeded while {}", expected, context));
  }
  // Checked once for all rows together: since no element was ever found, no action may have called
  // a function on one.
  EXPECT_EQ(p.count([](const json& c) { return c["method"] == "Runtime.callFunctionOn"; }), 0u);
}

TEST(LocatorActionsLoop, StrictViolationFailsAtOnceNamingTheWholeSelector) {
  // The frame host is found in the main frame, the button in the frame's own context.
  ScriptedPage p([](const json& c) -> json {
    // The context tells the two resolutions apart. Without a contextId the search is in the main
    // frame and finds the iframe; with one it is in the child frame, where the selector engine
    // throws because three elements match.
    if (is_resolution(c))
      return c["params"].contains("contextId") ? thrown("Error: strict mode violation: 3") : element("HOST");
    // Describing the host element is what links it to frame CHILD, whose context is then looked up
    // in the table filled by set_frame_context.
    if (c["method"] == "DOM.describeNode") return reply({{"node", {{"frameId", "CHILD"}}}});
    return ready_page(c);
  });
  // The peer sends no event announcing contexts, so the child's has to be entered by hand before
  // the click.
  p.set_frame_context("CHILD", 7);
  const Locator button = FrameLocator("iframe", p.page().main_frame().value()).locator("button");
  auto r = run(button.click({.timeout = 10000}));
  ASSERT_FALSE(r);
  // The count 3 is read out of the thrown message, and the selector is the full path through the
  // frame, not just the "button" searched for last.
  EXPECT_EQ(r.error(), CoreError::strict_mode_violation("iframe >> internal:control=enter-frame >> button", 3));
  const auto in_frame = p.commands([](const json& c) { return is_resolution(c) && c["params"].contains("contextId"); });
  // The timeout of ten seconds leaves ample room for a retry, so a single resolution in the frame
  // shows that the violation was final.
  ASSERT_EQ(in_frame.size(), 1u);
  EXPECT_EQ(in_frame[0]["params"]["contextId"], 7);
  EXPECT_EQ(p.count(is_click_prep), 0u);
}

TEST(LocatorActionsLoop, RetriesOnlyTheLibrarysOwnNotReadyAnswers) {
  // Each row scripts one page-side call and leaves the rest of the page ready, so the outcome and
  // the number of passes depend on that call alone.
  struct Row {
    const char* name;
    std::string_view call;      // the page-side call that answers in turn
    std::vector<json> answers;  // the last one repeats
    std::function<std::string(const Locator&)> act;
    std::string outcome;
    // Each pass of the loop resolves the element afresh, so this is the number of passes: 1 means
    // the answer was final, 2 means one retry.
    std::size_t resolutions;
  };
  // The long timeout keeps the retrying rows from running out of time, so each row ends through
  // its scripted answers.
  auto fill = [](const Locator& l) { return outcome(run(l.fill("v", {.timeout = 10000}))); };
  auto dispatch = [](const Locator& l) {
    return outcome(run(l.dispatch_event("click", std::nullopt, {.timeout = 10000})));
  };
  auto select = [](const Locator& l) {
    auto r = run(l.select_option({{.value = "a"}}, {.timeout = 10000}));
    return r ? fmt::format("{}", fmt::join(*r, ",")) : r.error().text();
  };
  auto check = [](const Locator& l) { return outcome(run(l.set_checked(true, {.timeout = 10000}))); };
  // The rows come in contrasting kinds. Text thrown by page code ends the action even when it says
  // "detached"; the engine's own codes, such as error:notvisible, and the browser's refusal over a
  // detached node cause a new pass. A code is not retried merely for being the engine's:
  // error:notconnected is, error:optionsnotfound is not.
  const std::vector<Row> rows = {
      {"a value setter that throws", ".fillValue(", {thrown("Error: node detached")}, fill,
       "backend error: Fill: evaluation error: Uncaught: Error: node detached", 1},
      {"a listener that throws", "this.dispatchEvent(ev)", {thrown("Error: listener detached")}, dispatch,
       "evaluation error: Uncaught: Error: listener detached", 1},
      {"the engine's not-ready answers", ".checkElementStates(",
       {value("error:notvisible"), value("error:noteditable"), value("done")}, fill, "ok", 3},
      {"a detached node reported by the browser", "this.dispatchEvent(ev)",
       {refused("Node is detached from document"), reply({{"result", {{"type", "undefined"}}}})}, dispatch, "ok",
       2},
      {"a select that left its document", ".selectOptions(",
       {value(R"({"error":"error:notconnected"})"), value(R"({"selected":["a"]})")}, select, "a", 2},
      {"an option not found", ".selectOptions(", {value(R"({"error":"error:optionsnotfound"})")}, select,
       "backend error: error:optionsnotfound", 1},
      {"an element that is not checkable", ".getChecked(", {value(R"({"state":"error","isRadio":false})")}, check,
       CoreError::invalid_argument("element", "not a checkbox, radio button, or ARIA-checkable element").text(), 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The answer function is stored in a std::function, which needs a copyable callable, so the
    // counter sits behind a shared pointer and copies keep counting together.
    auto answered = std::make_shared<std::atomic<std::size_t>>(0);
    ScriptedPage p([call = row.call, answers = row.answers, answered](const json& c) -> json {
      if (!calls(c, call)) return ready_page(c);
      // Answers are handed out in turn and the last one then repeats: with three answers the calls
      // get 0, 1, 2, 2 and so on. A row expecting one resolution would thus meet the same failure
      // again if it were retried.
      return answers[std::min<std::size_t>((*answered)++, answers.size() - 1)];
    });
    EXPECT_EQ(row.act(p.locator("#target")), row.outcome);
    EXPECT_EQ(p.count(is_resolution), row.resolutions);
  }
}

TEST(LocatorActionsLoop, TypingRetriedMidTextSendsOnlyTheRest) {
  auto c_presses = std::make_shared<std::atomic<int>>(0);
  // Only keyDown events are taken, so a character counts once however many other key events go
  // with it.
  auto key_down = [](const json& c) {
    return c["method"] == "Input.dispatchKeyEvent" && c["params"].value("type", "") == "keyDown";
  };
  ScriptedPage p([=](const json& c) -> json {
    // The counter moves only on a "c" press, because the earlier conditions are checked first. The
    // first such press is refused and the second goes through.
    if (key_down(c) && c["params"].value("key", "") == "c" && (*c_presses)++ == 0)
      return refused("Node is detached from document");
    return ready_page(c);
  });
  auto r = run(p.locator("input").type_text("abcd", {.delay = 1}));
  ASSERT_TRUE(r) << r.error().text();
  std::vector<std::string> keys;
  for (const auto& c : p.commands(key_down)) keys.push_back(c["params"].value("key", ""));
  // The refused "c" is in the list too, since the peer logs before it answers. "a" and "b" appear
  // once: the second pass resumes at the character that failed instead of starting the text over,
  // which would have typed them twice.
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "c", "c", "d"}));
  // Each pass focuses its own element before its keys.
  const auto resolutions = p.commands(is_resolution);
  const auto focused = p.commands([](const json& c) { return calls(c, "this.focus()"); });
  ASSERT_EQ(resolutions.size(), 2u);
  ASSERT_EQ(focused.size(), 2u);
  std::set<std::string> resolved;
  for (std::size_t i = 0; i < 2; ++i) {
    resolved.insert(fmt::format("E{}", resolutions[i]["id"].get<long long>()));
    // The ids differ between passes, so this also shows that the retry focuses the newly resolved
    // element and not the one reported as detached.
    EXPECT_EQ(focused[i]["params"]["objectId"], fmt::format("E{}", resolutions[i]["id"].get<long long>()));
  }
  // And releases it after its act.
  auto released = [&] {
    std::set<std::string> ids;
    for (const auto& c : p.commands([](const json& c) { return c["method"] == "Runtime.releaseObject"; }))
      ids.insert(c["params"].value("objectId", ""));
    return ids;
  };
  // Releases may reach the peer after the action has returned, so the test polls for them.
  // Comparing whole sets also requires that no other object was released.
  EXPECT_TRUE(test_support::wait_until([&] { return released() == resolved; }));
}

// ---- click preparation ------------------------------------------------------------------

Result<void> prep(const ScriptedPage& p, ClickActionOptions options = {}) {
  // click_prep is called directly and not through a locator action, so the attempts counted in
  // these tests are its own retries and not passes of the outer loop. The hook stays an empty
  // function.
  std::function<void()> no_hook;
  return run(click_prep(p.element(), p.page().backend(), std::move(options), std::move(no_hook)));
}

TEST(LocatorActionsClickPrep, AnswersThatEndTheFirstAttempt) {
  const std::string select_text = "Cannot click <select> directly. Use select_option or get_dropdown_options instead.";
  const std::string file_text = "Cannot click file input directly. Use evaluate() to set files programmatically.";
  // `presses` is also the expected number of hit interceptors, as an attempt that gets as far as
  // pressing installs one first.
  struct Row {
    json answer;  // clickPrep's reply
    std::string outcome;
    std::size_t presses;
    bool prefix = false;  // `outcome` starts the error text
  };
  // A guard of "select" stops the click even though the answer is actionable and has a point,
  // while "label" lets it go on. A refusal without a reason is treated like "connected".
  // Coordinates must be numbers, so the text "10" is rejected. A number in place of JSON text
  // counts as an empty response, just as the empty string does.
  const std::vector<Row> rows = {
      {R"({"guard":"","actionable":true,"point":{"x":10,"y":20}})", "ok", 1},
      {R"({"guard":"label","actionable":true,"point":{"x":10,"y":20}})", "ok", 1},
      {R"({"guard":"select","actionable":true,"point":{"x":10,"y":20}})", CoreError::backend(select_text).text(), 0},
      {R"({"guard":"file"})", CoreError::backend(file_text).text(), 0},
      {R"({"actionable":false,"reason":"connected"})", "backend error: error:notconnected", 0},
      {R"({"actionable":false})", "backend error: error:notconnected", 0},
      {R"({"actionable":true})", CoreError::evaluation("click_prep: missing point").text(), 0},
      {R"({"actionable":true,"point":{"x":"10","y":20}})", CoreError::evaluation("click_prep: bad x").text(), 0},
      {R"({"actionable":true,"point":{"x":10}})", CoreError::evaluation("click_prep: bad y").text(), 0},
      {5, "backend error: click_prep: empty response from page-side helper", 0},
      {"", "backend error: click_prep: empty response from page-side helper", 0},
      {R"({"actionable":)", "backend error: click_prep: parse: [json.exception.parse_error", 0, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.answer.dump());
    ScriptedPage p([answer = row.answer](const json& c) { return is_click_prep(c) ? value(answer) : ready_page(c); });
    const std::string got = outcome(prep(p));
    // Only the start is compared for the parse error, because the rest of the text is worded by
    // the JSON library.
    if (row.prefix) EXPECT_TRUE(got.starts_with(row.outcome)) << got;
    else EXPECT_EQ(got, row.outcome);
    // None of these answers leads to a second attempt, in contrast to reasons such as "visible" or
    // "stable" in the tests that follow.
    EXPECT_EQ(p.count(is_click_prep), 1u);
    EXPECT_EQ(p.count(is_interceptor), row.presses);
    const auto presses = p.commands(is_press);
    ASSERT_EQ(presses.size(), row.presses);
    if (!presses.empty()) {
      // The press lands exactly on the point the page answered, with no offset added.
      EXPECT_EQ(presses[0]["params"]["x"], 10);
      EXPECT_EQ(presses[0]["params"]["y"], 20);
    }
  }
}

TEST(LocatorActionsClickPrep, NotReadyRetriesWithEachScrollAlignment) {
  // The page never becomes ready, so click_prep runs through all its attempts and reports the last
  // reason, with "visible" turned into error:notvisible.
  ScriptedPage p([](const json& c) {
    return is_click_prep(c) ? value(R"({"actionable":false,"reason":"visible"})") : ready_page(c);
  });
  auto r = prep(p, {.position = Point{5, 7}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CoreError::backend("error:notvisible"));
  // The call up to its last argument. It also fixes the position and the list of required states,
  // so a change in either fails the search below.
  const std::string before = "clickPrep(this, {x:5,y:7}, ['visible','enabled','stable'], ";
  std::vector<std::string> alignments;
  for (const auto& c : p.commands(is_click_prep)) {
    const std::string d = c["params"]["functionDeclaration"];
    const auto at = d.find(before);
    ASSERT_NE(at, std::string::npos) << d;
    // What remains between that prefix and the end of the call is the scroll alignment, either
    // null or an options object.
    alignments.push_back(d.substr(at + before.size(), d.find(")); }") - at - before.size()));
  }
  const std::string end = "{block:'end',inline:'end'}";
  const std::string center = "{block:'center',inline:'center'}";
  const std::string start = "{block:'start',inline:'start'}";
  // The alignments repeat in a cycle of four: attempt i, counted from 0, uses entry i % 4. Attempt
  // 4 is thus back at null and the seventh and last, attempt 6, uses center.
  EXPECT_EQ(alignments, (std::vector<std::string>{"null", end, center, start, "null", end, center}));
  // The first entry is unused, and the gaps add up to at least 20 + 100 + 100 + 3 * 500 = 1720 ms
  // before the last attempt.
  expect_waits_between(p.times(is_click_prep), {0ms, 20ms, 100ms, 100ms, 500ms, 500ms, 500ms});
  EXPECT_EQ(p.count(is_interceptor), 0u);
  EXPECT_EQ(p.count([](const json& c) { return c["method"] == "Input.dispatchMouseEvent"; }), 0u);
}

TEST(LocatorActionsClickPrep, InterceptedPressesEndAfterSevenAttempts) {
  // Not-ready attempts and intercepted presses count on the same counter.
  for (const int not_ready_first : {0, 2}) {
    SCOPED_TRACE(not_ready_first);
    auto preps = std::make_shared<std::atomic<int>>(0);
    ScriptedPage p([=](const json& c) -> json {
      // The first `not_ready_first` preparations are refused and later ones pass. The counter
      // moves only for clickPrep calls, since that condition is tested first.
      if (is_click_prep(c) && (*preps)++ < not_ready_first)
        return value(R"({"actionable":false,"reason":"stable"})");
      // A description in place of "done" says that another element took the press. The attempt is
      // over, but only after the mouse events were sent.
      if (calls(c, ".finalizeHitInterceptor(")) return value(R"({"hitTargetDescription":"<div id=\"cover\">"})");
      return ready_page(c);
    });
    auto r = prep(p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), CoreError::backend("<div id=\"cover\"> intercepts pointer events after 7 attempts"));
    // The limit of seven is shared: with two attempts lost to an unstable element, 7 - 2 = 5 are
    // left that reach the mouse.
    const std::size_t presses = 7 - not_ready_first;
    EXPECT_EQ(p.count(is_click_prep), 7u);
    EXPECT_EQ(p.count(is_interceptor), presses);
    EXPECT_EQ(p.count(is_press), presses);
    // An intercepted press is still followed by its release, so the mouse button is not left down
    // between attempts.
    EXPECT_EQ(p.count(is_release), presses);
  }
}

TEST(LocatorActionsClickPrep, ForceAndTrial) {
  // Lists key events as "type:key", for example "keyUp:Shift", in the order they were sent.
  auto keys = [](const ScriptedPage& p) {
    std::vector<std::string> out;
    for (const auto& c : p.commands([](const json& c) { return c["method"] == "Input.dispatchKeyEvent"; }))
      out.push_back(c["params"].value("type", "") + ":" + c["params"].value("key", ""));
    return out;
  };
  {
    SCOPED_TRACE("force: no checks, no interceptor; the point from the box");
    ScriptedPage p;
    ASSERT_EQ(outcome(prep(p, {.position = Point{3, 4}, .force = true})), "ok");
    EXPECT_EQ(p.count(is_click_prep), 0u);
    EXPECT_EQ(p.count(is_interceptor), 0u);
    const auto point = p.commands([](const json& c) { return calls(c, "getBoundingClientRect"); });
    ASSERT_EQ(point.size(), 1u);
    // The position is written into the script and applied in the page, not added afterwards.
    EXPECT_NE(point[0]["params"]["functionDeclaration"].get<std::string>().find("var pos = {x:3,y:4};"),
              std::string::npos);
    const auto presses = p.commands(is_press);
    ASSERT_EQ(presses.size(), 1u);
    // The peer answers with a fixed point and ignores the position in the script, so the press
    // goes to (5, 6) and not to (8, 10).
    EXPECT_EQ(presses[0]["params"]["x"], 5);
    EXPECT_EQ(presses[0]["params"]["y"], 6);
  }
  {
    SCOPED_TRACE("trial: the checks and the modifier keys, no interceptor and no mouse event");
    ScriptedPage p;
    ASSERT_EQ(outcome(prep(p, {.modifiers = {Modifier::Shift}, .trial = true})), "ok");
    EXPECT_EQ(p.count(is_click_prep), 1u);
    EXPECT_EQ(p.count(is_interceptor), 0u);
    EXPECT_EQ(p.count([](const json& c) { return c["method"] == "Input.dispatchMouseEvent"; }), 0u);
    const auto pressed = keys(p);
    ASSERT_EQ(pressed.size(), 2u);
    // Only the ending is compared, so both keyDown and rawKeyDown are accepted for a key that
    // produces no text.
    EXPECT_TRUE(pressed[0].ends_with("Down:Shift")) << pressed[0];
    EXPECT_EQ(pressed[1], "keyUp:Shift");
  }
}

TEST(LocatorActionsPoints, PositionTextAndBoxPoint) {
  const std::vector<std::pair<std::optional<Point>, std::string>> texts = {
      {Point{5, 7}, "{x:5,y:7}"},
      {Point{2.5, -1}, "{x:2.5,y:-1}"},
      {std::nullopt, "null"},
  };
  // Whole numbers are written without a decimal part, negative ones are kept, and a missing
  // position becomes the word null, which the script can take as an argument directly.
  for (const auto& [position, text] : texts) EXPECT_EQ(position_text(position), text);

  struct Row {
    json box;
    std::optional<Point> position;
    Point point;
  };
  const json box = {{"x", 10}, {"y", 20}, {"width", 30}, {"height", 40}};
  // Without a position the point is the box's centre: 10 + 30 / 2 = 25 and 20 + 40 / 2 = 40. With
  // one it is measured from the top left corner: 10 + 5 = 15 and 20 + 7 = 27. Fields that are
  // missing or not numbers count as 0, so the third box gives 10.5 + 3 / 2 = 12 and 0, and a null
  // box behaves as one of no size at the origin.
  const std::vector<Row> rows = {
      {box, std::nullopt, {25, 40}},
      {box, Point{5, 7}, {15, 27}},
      {{{"x", 10.5}, {"y", "20"}, {"width", 3}}, std::nullopt, {12, 0}},
      {json(nullptr), std::nullopt, {0, 0}},
      {json(nullptr), Point{5, 7}, {5, 7}},
  };
  for (const Row& row : rows) EXPECT_EQ(box_point(row.box, row.position), row.point) << row.box.dump();
}

// ---- files ------------------------------------------------------------------------------

TEST(LocatorActionsFiles, SetInputFilesGoesToTheResolvedElement) {
  test_support::ScratchDir scratch;
  const fs::path file = scratch.tmp() / "a.txt";
  std::ofstream(file) << "a";
  ScriptedPage p;
  const Locator input = p.locator("input[type=file]");
  auto set_files = [&] {
    return p.commands([](const json& c) { return c["method"] == "DOM.setFileInputFiles"; });
  };
  // Reads the latest resolution at the moment of the call, so it must be called after the action
  // it is meant for; before any resolution there would be no last entry to read.
  auto last_resolution = [&] { return fmt::format("E{}", p.commands(is_resolution).back()["id"].get<long long>()); };

  // A relative path reaches the browser absolute.
  const fs::path relative = fs::relative(file);
  // Guards the premise: if the path were already absolute, the check on the file sent to the
  // browser would prove nothing about the conversion.
  ASSERT_TRUE(relative.is_relative()) << relative;
  ASSERT_EQ(outcome(run(input.set_input_files({InputFiles::Paths{{relative.string()}}}))), "ok");
  ASSERT_EQ(set_files().size(), 1u);
  EXPECT_EQ(set_files()[0]["params"]["objectId"], last_resolution());
  EXPECT_EQ(set_files()[0]["params"]["files"], json::array({fs::weakly_canonical(file).string()}));

  // A payload is written into the page's private folder first.
  ASSERT_EQ(outcome(run(input.set_input_files({InputFiles::Payloads{{FilePayload{"../x", "text/plain", {'h', 'i'}}}}}))),
            "ok");
  ASSERT_EQ(set_files().size(), 2u);
  EXPECT_EQ(set_files()[1]["params"]["objectId"], last_resolution());
  const fs::path written = set_files()[1]["params"]["files"][0].get<std::string>();
  // The slash in the payload's name is replaced, so "../x" becomes the plain file name ".._x" and
  // can't lead out of its folder.
  EXPECT_EQ(written.filename(), ".._x");
  // The file lies two levels down, with one more directory between it and the private folder,
  // hence the two parent steps.
  const fs::path folder = written.parent_path().parent_path();
  EXPECT_TRUE(folder.filename().native().starts_with("kestrune-files-")) << folder;
  EXPECT_EQ(folder.parent_path(), scratch.tmp());
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // st_mode also holds the file type, so it is masked to the permission bits. The folder must be
  // open to its owner and to nobody else.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::ifstream in(written);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "hi");

  // A missing file fails naming it, before the element is looked for.
  const auto resolutions = p.count(is_resolution);
  const std::string missing = outcome(run(input.set_input_files({InputFiles::Paths{{"no-such-file.txt"}}})));
  EXPECT_TRUE(missing.starts_with("backend error: failed to read upload file no-such-file.txt: ")) << missing;
  // The count is the same as before the call, so the path was checked without sending a
  // resolution, and no file command followed either.
  EXPECT_EQ(p.count(is_resolution), resolutions);
  EXPECT_EQ(set_files().size(), 2u);
}

TEST(LocatorActionsFiles, DropCarriesFilesDataAndModifiers) {
  test_support::ScratchDir scratch;
  // The upper-case extension is deliberate: the type expected below is still application/pdf, so
  // the lookup must ignore case.
  const fs::path pdf = scratch.tmp() / "report.PDF";
  std::ofstream(pdf) << "%PDF";
  const DropOptions options{.position = Point{5, 7}, .modifiers = {Modifier::ControlOrMeta, Modifier::Shift}};
  auto drop = [&](const ScriptedPage& p) {
    return outcome(run(p.locator("#zone").drop(InputFiles{InputFiles::Paths{{pdf.string()}}},
                                               {{"text/plain", "hi"}}, options)));
  };
  auto is_drop = [](const json& c) { return calls(c, "new DataTransfer()"); };
  // Only a text the code knows is accepted as a status, so the number 5 is an error of its own.
  // Each row expects a single drop command, so even error:notconnected is not retried here, unlike
  // in select_option.
  const std::vector<std::pair<json, std::string>> rows = {
      {"accepted", "ok"},
      {"not-accepted",
       "backend error: Drop target did not accept the drop -- its dragover handler did not call preventDefault()"},
      {"error:notconnected", "backend error: Drop target element is not connected to the document"},
      {5, "backend error: drop did not return a recognised status"},
  };
  for (const auto& [answer, expected] : rows) {
    SCOPED_TRACE(answer.dump());
    ScriptedPage p([answer, is_drop](const json& c) { return is_drop(c) ? value(answer) : ready_page(c); });
    EXPECT_EQ(drop(p), expected);
    const auto dropped = p.commands(is_drop);
    ASSERT_EQ(dropped.size(), 1u);
    const std::string d = dropped[0]["params"]["functionDeclaration"];
    const std::string before = "const arg = ";
    const auto at = d.find(before) + before.size();
    // The argument is cut out of the script between "const arg = " and the connection check, then
    // compared as parsed JSON so that key order and spacing don't matter. The buffer is the file's
    // content in base64: "%PDF" gives "JVBERg==". ControlOrMeta arrives as ctrl alone.
    EXPECT_EQ(json::parse(d.substr(at, d.find("; if (!this.isConnected") - at)), json::parse(R"({
        "payloads": [{"name": "report.PDF", "mimeType": "application/pdf", "buffer": "JVBERg=="}],
        "data": [{"mimeType": "text/plain", "value": "hi"}],
        "modifiers": {"alt": false, "ctrl": true, "meta": false, "shift": true},
        "position": {"x": 5, "y": 7}})"));
  }
  // Nothing to drop on: at once, without waiting.
  ScriptedPage p([](const json& c) { return is_resolution(c) ? no_element() : ready_page(c); });
  EXPECT_EQ(drop(p), CoreError::invalid_selector("#zone", "no element found").text());
  // One resolution and an invalid selector error, where the actions in the loop tests back off and
  // end in a timeout.
  EXPECT_EQ(p.count(is_resolution), 1u);
}

// ---- locator handlers -------------------------------------------------------------------

// The overlay's visibility as the handlers' probes see it.
json overlay_page(const json& c, const std::atomic<bool>& overlay_shown) {
  // A probe is matched to the overlay by the selector in its expression. Probes for other elements
  // fall through to ready_page, which reports them as not visible.
  if (is_probe(c) && c["params"]["expression"].get<std::string>().find("#overlay") != std::string::npos)
    return value(overlay_shown.load());
  return ready_page(c);
}

TEST(LocatorActionsHandlers, RunOnlyWhileRegisteredAndTimesOneRemovesIt) {
  // The flag is read by the peer when it answers probes and written by the handler's callback and
  // the test, so it is atomic and shared by all three.
  auto shown = std::make_shared<std::atomic<bool>>(true);
  auto calls_made = std::make_shared<std::atomic<int>>(0);
  ScriptedPage p([shown](const json& c) { return overlay_page(c, *shown); });
  const Locator target = p.locator("#target");
  auto act = [&] { return outcome(run(target.dispatch_event("click"))); };

  // Without handlers nothing is asked of the page for them.
  ASSERT_EQ(act(), "ok");
  EXPECT_EQ(p.count(is_probe), 0u);

  const Locator overlay = p.locator("#overlay");
  ASSERT_TRUE(p.page().add_locator_handler(
      overlay,
      [shown, calls_made](const Locator&) -> rt::Task<void> {
        ++*calls_made;
        // Hiding the overlay makes the probe after the callback answer false, so the action can go
        // on.
        shown->store(false);
        co_return;
      },
      1u, false));
  ASSERT_EQ(act(), "ok");
  EXPECT_EQ(*calls_made, 1);
  // Visible, then gone after the callback.
  EXPECT_EQ(p.count(is_probe), 2u);
  {
    // The list of handlers is guarded by the page state's mutex, so the test takes it as well
    // before looking.
    std::lock_guard lock(p.page().state().locator_handlers_mutex);
    EXPECT_TRUE(p.page().state().locator_handlers.empty());
  }
  // Its one run used, it is gone: the next action asks nothing.
  shown->store(true);
  ASSERT_EQ(act(), "ok");
  EXPECT_EQ(*calls_made, 1);
  EXPECT_EQ(p.count(is_probe), 2u);
}

// Owned jointly by the peer's answer function, the callback and the test, because a cancelled
// callback may let go of it later than the others.
struct BlockingHandler {
  std::atomic<int> calls{0};
  std::atomic<bool> shown{true};
  std::promise<void> first_started;
};

// The first call waits until it is cancelled; later ones hide the overlay.
rt::Task<void> blocking_callback(std::shared_ptr<BlockingHandler> h) {
  if (h->calls++ == 0) {
    // A promise can be set only once, so this has to stay inside the branch for the first call.
    h->first_started.set_value();
    // Far longer than the test runs, so in practice only cancellation ends it. The store below is
    // then skipped, and the overlay is still visible for the next action.
    co_await rt::sleep(std::chrono::hours(1));
  }
  h->shown.store(false);
}

TEST(LocatorActionsHandlers, RunAgainAfterAnActionCancelledMidCallback) {
  auto h = std::make_shared<BlockingHandler>();
  ScriptedPage p([h](const json& c) { return overlay_page(c, h->shown); });
  ASSERT_TRUE(p.page().add_locator_handler(
      p.locator("#overlay"), [h](const Locator&) { return blocking_callback(h); }, std::nullopt, false));
  const Locator target = p.locator("#target");
  // Reads the flag under the same mutex as the handler list, since the action runs beside the
  // test.
  auto running = [&] {
    std::lock_guard lock(p.page().state().locator_handlers_mutex);
    return p.page().state().locator_handlers_running;
  };

  auto action = rt::spawn(target.dispatch_event("click", std::nullopt, {.timeout = 0}));
  // Waits until the callback has really begun. Aborting earlier could cancel the action before its
  // handler ran, and the case would go untested.
  h->first_started.get_future().wait();
  EXPECT_TRUE(running());
  action.abort();
  // Aborting only asks the task to stop, so the test joins it before it looks at the flag and the
  // log.
  auto joined = action.wait();
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().kind, rt::TaskError::Kind::Cancelled);
  // The running flag must be cleared on cancellation too and not only after a normal return;
  // otherwise the page would still count as handling an overlay when the next action comes.
  EXPECT_FALSE(running());
  // Handlers run before the action touches its element, so an action cancelled in a callback has
  // made no page-side call yet.
  EXPECT_EQ(p.count([](const json& c) { return c["method"] == "Runtime.callFunctionOn"; }), 0u);

  // The next action runs the handler again, then acts.
  ASSERT_EQ(outcome(run(target.dispatch_event("click"))), "ok");
  EXPECT_EQ(h->calls, 2);
  EXPECT_FALSE(running());
  EXPECT_EQ(p.count([](const json& c) { return calls(c, "this.dispatchEvent(ev)"); }), 1u);
}

// ---- engine calls that are no actions ---------------------------------------------------

// The expressions of the commands `pick` selects.
std::vector<std::string> expressions(const ScriptedPage& p, std::string_view start) {
  std::vector<std::string> out;
  // Looks at all evaluations, whether they return a value or an object, and keeps those whose
  // expression begins with `start`.
  for (const auto& c : p.commands([](const json& c) { return c["method"] == "Runtime.evaluate"; })) {
    std::string e = c["params"].value("expression", "");
    if (e.starts_with(start)) out.push_back(std::move(e));
  }
  return out;
}

TEST(LocatorEngineCalls, HighlightSendsItsStyleTextAndItsUndoHidesIt) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* what;
    std::optional<HighlightStyle> style;
    const char* argument;  // as the expression carries it
  };
  // Camel case names become CSS names, so borderTopWidth turns into border-top-width, while names
  // that begin with two dashes are kept as they are. Ready CSS text is passed on unchanged apart
  // from the quoting of a string literal. An empty list of pairs gives an empty string, which is
  // not the same as no style at all, sent as undefined.
  const Case cases[] = {
      {"pairs", HighlightStyle(Pairs{{"backgroundColor", "red"}, {"--accent", "blue"}, {"borderTopWidth", "2px"}}),
       R"("background-color: red; --accent: blue; border-top-width: 2px")"},
      {"css text", HighlightStyle(std::string(R"(outline: 1px solid red; content: "x")")),
       R"("outline: 1px solid red; content: \"x\"")"},
      {"no pairs", HighlightStyle(Pairs{}), R"("")"},
      {"none", std::nullopt, "undefined"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedPage p;
    auto undo = run(p.locator("#target").highlight(c.style));
    ASSERT_TRUE(undo) << undo.error().text();
    const auto drawn = expressions(p, "window.__zq.addHighlight(");
    ASSERT_EQ(drawn.size(), 1u);
    // The style is the last argument of the call, so the comma and closing bracket around it make
    // the comparison exact for that argument.
    EXPECT_TRUE(drawn[0].ends_with(fmt::format(",{})", c.argument))) << drawn[0];
    // Nothing may be hidden while the undo object is alive and unused; the one hide call has to
    // come from dispose().
    EXPECT_TRUE(expressions(p, "window.__zq.hideHighlight(").empty());
    ASSERT_TRUE(run(undo->dispose()));
    EXPECT_EQ(expressions(p, "window.__zq.hideHighlight("), std::vector<std::string>{"window.__zq.hideHighlight()"});
  }
}

// The handle a locator evaluation wraps its element in is released after the
// call, whether the caller's function returned or threw; the handle that
// evaluate_handle answers belongs to the caller and stays.
TEST(LocatorEngineCalls, EvaluationReleasesItsTemporaryHandle) {
  const std::string function = "el => el.id";
  // The caller's function travels as text in the third argument. The size is checked before the
  // index is used, because reading past the end of a const JSON array is undefined.
  auto is_call = [function](const json& c) {
    return c["method"] == "Runtime.callFunctionOn" && c["params"].contains("arguments") &&
           c["params"]["arguments"].size() > 2 && c["params"]["arguments"][2].value("value", "") == function;
  };
  struct Case {
    // `by_value` selects between evaluate and evaluate_handle, and `outcome` is a text that must
    // occur somewhere in the result, so the wording around the thrown message is left open.
    const char* what;
    bool by_value;
    json answer;
    const char* outcome;
  };
  const Case cases[] = {
      {"evaluate", true, value(R"("target")"), "ok"},
      {"a function that throws", true, thrown("Error: not found"), "not found"},
      {"evaluate_handle", false, reply({{"result", {{"type", "object"}, {"objectId", "R1"}}}}), "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedPage p([&](const json& cmd) { return is_call(cmd) ? c.answer : ready_page(cmd); });
    const Locator target = p.locator("#target");
    std::string got;
    if (c.by_value) {
      auto r = run(target.evaluate(function, true, JSHandle::undefined_argument()));
      got = r ? "ok" : r.error().text();
      if (r) {
        const auto* text = r->get_if<SerializedValue::Str>();
        ASSERT_TRUE(text);
        EXPECT_EQ(text->value, "target");
      }
    } else {
      auto r = run(target.evaluate_handle(function, true, JSHandle::undefined_argument()));
      got = r ? "ok" : r.error().text();
      ASSERT_TRUE(r) << got;
      ASSERT_TRUE(r->remote());
      EXPECT_EQ(r->remote()->get_if<RemoteHandle::Cdp>()->object_id, "R1");
    }
    EXPECT_NE(got.find(c.outcome), std::string::npos) << got;
    const auto resolutions = p.commands(is_resolution);
    // The thrown "not found" resembles a missing element, but it comes from the caller's function.
    // Running that function again could repeat its side effects, so one resolution is all that is
    // allowed.
    ASSERT_EQ(resolutions.size(), 1u) << "no retry, whatever the function's error says";
    const std::string element = fmt::format("E{}", resolutions[0]["id"].get<long long>());
    const auto evaluated = p.commands(is_call);
    ASSERT_EQ(evaluated.size(), 1u);
    EXPECT_EQ(evaluated[0]["params"]["objectId"], element);
    auto released = [&] {
      std::set<std::string> ids;
      for (const auto& r : p.commands([](const json& r) { return r["method"] == "Runtime.releaseObject"; }))
        ids.insert(r["params"].value("objectId", ""));
      return ids;
    };
    // The release may arrive after the result does, so the test waits for it. Only then is the
    // absence of R1 checked, which matters for evaluate_handle, where R1 is the handle given to
    // the caller.
    EXPECT_TRUE(test_support::wait_until([&] { return released().contains(element); }));
    EXPECT_FALSE(released().contains("R1"));
  }
}

}  // namespace

}  // namespace KESTRUNE_TEST_FILE
