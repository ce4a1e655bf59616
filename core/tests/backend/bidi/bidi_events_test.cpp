// The events of Firefox pages: frames of nested iframes, requests and console
// messages of a page's frames (and not of other pages), console types and
// arguments, page errors, response bodies, failed requests and requests in
// flight, against headless Firefox and pages served on 127.0.0.1.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/dispatch/dispatch.hpp"
#include "network/network.hpp"
#include "page/page.hpp"
#include "support/core_page.hpp"
#include "support/firefox.hpp"
#include "support/loopback_server.hpp"
#include "support/proc_util.hpp"
#include "support/run_task.hpp"
#include "support/test_file_scope.hpp"

namespace KESTRUNE_TEST_FILE {

using namespace kestrune;
using test_support::HttpRequest;
using test_support::HttpResponse;
using test_support::LoopbackServer;
using test_support::run;

// Every event of a page, as it arrives.
struct Recorder {
  // Guards events, which the spawned task appends to while the test thread reads.
  std::mutex mutex;
  std::vector<PageEvent> events;
  rt::JoinHandle<void> task;
  explicit Recorder(const AnyPage& page) {
    // Subscribed in the constructor itself, not in the task, so events count from this point even
    // if the task starts later. Make the recorder before the navigation whose events are wanted.
    auto rx = page.event_hub()->sender.subscribe();
    // The lambda captures nothing and takes the receiver and the recorder as parameters.
    // Parameters are kept in the coroutine's frame, while captures would live in the lambda
    // object, which is gone once the constructor returns.
    auto loop = [](PageEventReceiver rx, Recorder* self) -> rt::Task<void> {
      for (;;) {
        auto event = co_await rx.recv();
        if (!event) {
          // A closed channel ends the task. Any other receive error is passed over and the loop
          // goes on to the next event.
          if (event.error().kind == rt::broadcast::RecvError::Kind::Closed) co_return;
          continue;
        }
        std::lock_guard lk(self->mutex);
        self->events.push_back(std::move(*event));
      }
    };
    task = rt::spawn(loop(std::move(rx), this));
  }
  // The task holds a raw pointer to this recorder, so it is aborted here and the recorder must not
  // be copied or moved elsewhere while it runs.
  ~Recorder() { task.abort(); }
  // The events of one kind so far.
  std::vector<PageEvent> of(PageEvent::Kind kind) {
    std::lock_guard lk(mutex);
    // Returns copies made under the lock, so callers can loop over them and run their own checks
    // while new events keep arriving.
    std::vector<PageEvent> out;
    for (const auto& e : events)
      if (e.kind == kind) out.push_back(e);
    return out;
  }
  // Waits for an event of `kind` that `match` accepts.
  template <class F>
  std::optional<PageEvent> wait(PageEvent::Kind kind, F match) {
    // Each poll takes a fresh snapshot through of(), so events recorded before the call count too,
    // and the earliest match in arrival order wins. `match` runs without the lock held. The result
    // stays empty if no match turns up before the polling gives up.
    std::optional<PageEvent> found;
    test_support::wait_until([&] {
      for (const auto& e : of(kind))
        if (match(e)) {
          found = e;
          return true;
        }
      return false;
    });
    return found;
  }
};

// Dereferences the payload unchecked, so pass it events of kind Console and nothing else.
// request_url makes the same demand for events that carry a request.
std::string console_text(const PageEvent& e) { return (*e.get_if<std::shared_ptr<ConsoleMessage>>())->text(); }
std::string request_url(const PageEvent& e) { return (*e.get_if<std::shared_ptr<Request>>())->url(); }

class FirefoxEvents : public test_support::FirefoxSuite {};

TEST_F(FirefoxEvents, FramesRequestsAndConsoleOfThePageOnly) {
  LoopbackServer site;
  site.route("/outer", HttpResponse::text("<iframe name=child src=/inner></iframe>"));
  site.route("/inner", HttpResponse::text("<script>console.log('from inner')</script><iframe name=grand src=/leaf></iframe>"));
  site.route("/leaf", HttpResponse::text("<script>console.log('from leaf')</script>leaf"));
  site.route("/other", HttpResponse::text("<script>console.log('other page')</script>"));
  AnyPage mine = page();
  AnyPage other = page();
  Page core_mine = test_support::core_page(mine);
  Page core_other = test_support::core_page(other);
  Recorder events(mine);
  // The other page loads after the recorder has subscribed to `mine`, so anything leaking across
  // from it would be in the recorded list for the checks at the end.
  ASSERT_TRUE(run(other.goto_url(site.url("/other"), std::nullopt, WaitUntil::Load, 10000)));
  ASSERT_TRUE(run(mine.goto_url(site.url("/outer"), std::nullopt, WaitUntil::Load, 10000)));

  // The id of the page's top browsing context is also the frame id that its direct iframes name as
  // their parent.
  const std::string top = *mine.bidi()->context_id;
  auto named = [&](std::string name) {
    // Frames are told apart by the name attribute of their iframe element, since their ids are not
    // known in advance.
    return events.wait(PageEvent::Kind::FrameNavigated,
                       [&](const PageEvent& e) { return e.get_if<FrameInfo>()->name == name; });
  };
  auto child = named("child");
  auto grand = named("grand");
  ASSERT_TRUE(child && grand);
  EXPECT_EQ(child->get_if<FrameInfo>()->parent_frame_id, top);
  EXPECT_EQ(grand->get_if<FrameInfo>()->parent_frame_id, child->get_if<FrameInfo>()->frame_id);
  // One event for "child" and one for "grand"; the top frame is not announced as attached.
  EXPECT_EQ(events.of(PageEvent::Kind::FrameAttached).size(), 2u);

  for (std::string text : {"from inner", "from leaf"})
    EXPECT_TRUE(events.wait(PageEvent::Kind::Console, [&](const PageEvent& e) { return console_text(e) == text; }))
        << text;
  EXPECT_TRUE(events.wait(PageEvent::Kind::RequestFinished,
                          [&](const PageEvent& e) { return request_url(e) == site.url("/leaf"); }));
  // The absence checks come last, after the waits for the innermost frame, so that they look at a
  // list that has had time to fill instead of an empty one.
  for (const auto& e : events.of(PageEvent::Kind::Console)) EXPECT_NE(console_text(e), "other page");
  for (const auto& e : events.of(PageEvent::Kind::Request)) EXPECT_NE(request_url(e), site.url("/other"));
  EXPECT_TRUE(run(other.close(false)));
  EXPECT_TRUE(run(mine.close(false)));
}

TEST_F(FirefoxEvents, ConsoleMessagesAndPageErrors) {
  LoopbackServer site;
  site.route("/", HttpResponse::text("<body><p>x</p></body>"));
  // The error is thrown from a timer, outside the script's own run, and inside a named function so
  // that the stack has a frame to check.
  site.route("/f.js", HttpResponse::text("function f() {\n    throw new TypeError('bad thing');\n}\nsetTimeout(f, 0);\n",
                                         "text/javascript"));
  AnyPage p = page();
  Page core = test_support::core_page(p);
  Recorder events(p);
  ASSERT_TRUE(run(p.goto_url(site.url("/"), std::nullopt, WaitUntil::Load, 10000)));
  // Gives four console messages: the warning, the timer's end, the body element and the list of
  // five values. console.time prints nothing by itself. The closing 1 gives the evaluation a plain
  // result.
  ASSERT_TRUE(run(p.evaluate("console.warn('careful'); console.time('t'); console.timeEnd('t'); "
                             "console.log(document.body); console.log(undefined, null, 10n, 'x', 2); 1")));
  auto console = [&](std::size_t n) {
    // Waits for at least n messages and then reads the list again, so a surplus message is
    // returned as well and fails the exact size check of the caller.
    test_support::wait_until([&] { return events.of(PageEvent::Kind::Console).size() >= n; });
    auto list = events.of(PageEvent::Kind::Console);
    std::vector<std::shared_ptr<ConsoleMessage>> out;
    for (const auto& e : list) out.push_back(*e.get_if<std::shared_ptr<ConsoleMessage>>());
    return out;
  };
  auto messages = console(4);
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0]->type(), "warning");
  EXPECT_EQ(messages[0]->text(), "careful");
  EXPECT_EQ(messages[1]->type(), "timeEnd");
  // The elapsed time differs from run to run, so only the label in front of it is compared.
  EXPECT_TRUE(messages[1]->text().starts_with("t: ")) << messages[1]->text();
  ASSERT_EQ(messages[2]->args().size(), 1u);
  const ConsoleArgument& body = messages[2]->args()[0];
  EXPECT_TRUE(body.is_element);
  ASSERT_TRUE(body.remote);
  // The shared id is what names a DOM node in WebDriver BiDi, so it must be present for the handle
  // to be turned into an element below.
  EXPECT_FALSE(body.remote->get_if<RemoteHandle::Bidi>()->shared_id.empty());
  // The element handle reaches the node.
  auto element = p.element_of_handle(*body.remote);
  ASSERT_TRUE(element);
  EXPECT_EQ(run(element->call_js_fn_value("(el) => el.tagName")),
            Result<std::optional<nlohmann::json>>(nlohmann::json("BODY")));
  using SV = SerializedValue;
  // Primitive arguments are compared by value. The BigInt 10n is held as the decimal string "10",
  // so its size is not bound by a number type.
  const std::vector<SerializedValue> inline_values = {SV::Special{SpecialValue::Undefined},
                                                      SV::Special{SpecialValue::Null}, SV::BigInt{"10"}, SV::Str{"x"},
                                                      SV::Number{2}};
  ASSERT_EQ(messages[3]->args().size(), inline_values.size());
  for (std::size_t i = 0; i < inline_values.size(); ++i) EXPECT_EQ(messages[3]->args()[i].value, inline_values[i]);

  ASSERT_TRUE(run(p.evaluate("new Promise(r => { const s = document.createElement('script'); s.src = '/f.js'; "
                             "s.onload = r; document.head.append(s); })")));
  // The evaluation ends at the script's load event, which may come before the timer fires, so the
  // error has to be waited for.
  auto error = events.wait(PageEvent::Kind::PageError, [](const PageEvent&) { return true; });
  ASSERT_TRUE(error);
  const WebError& e = **error->get_if<std::shared_ptr<WebError>>();
  EXPECT_EQ(e.name, "TypeError");
  EXPECT_EQ(e.message, "bad thing");
  EXPECT_TRUE(e.stack.starts_with("TypeError: bad thing\n    at f (" + site.url("/f.js") + ":2:11)")) << e.stack;
  EXPECT_TRUE(run(p.close(false)));
}

TEST_F(FirefoxEvents, BodiesFailuresAndRequestsInFlight) {
  LoopbackServer site;
  const std::vector<std::uint8_t> gzip = {31, 139, 8, 0, 0, 0, 0, 0, 2, 3, 203, 72, 205, 201, 201, 87, 72, 175,
                                          202, 44, 0, 0, 25, 106, 210, 223, 10, 0, 0, 0};
  std::string binary;
  // Holds each byte value once, including zero and those above 127, so a body cut at a zero byte
  // or converted as text would not compare equal.
  for (int i = 0; i < 256; ++i) binary.push_back(static_cast<char>(i));
  std::mutex mutex;
  std::condition_variable cv;
  bool held = true;
  site.route("/", HttpResponse::text("<body>bodies</body>"));
  site.route("/text", HttpResponse::text("caf\u00e9", "text/plain; charset=utf-8"));
  site.route("/binary", HttpResponse::text(binary, "application/octet-stream"));
  site.route("/gzip", HttpResponse{.status = 200,
                                   .headers = {{"Content-Type", "text/plain"}, {"Content-Encoding", "gzip"}},
                                   .body = std::string(gzip.begin(), gzip.end())});
  // Runs for requests before the routes answer. An empty result hands the request on to its route,
  // while /held blocks in here until the test releases it.
  site.set_hook([&](const HttpRequest& r) -> std::optional<HttpResponse> {
    if (r.path() != "/held") return std::nullopt;
    std::unique_lock lk(mutex);
    // The predicate covers both a release that came before this wait and a wakeup without cause.
    cv.wait(lk, [&] { return !held; });
    return HttpResponse::text("released");
  });
  auto release = [&] {
    {
      std::lock_guard lk(mutex);
      held = false;
    }
    cv.notify_all();
  };
  AnyPage p = page();
  Recorder events(p);
  ASSERT_TRUE(run(p.goto_url(site.url("/"), std::nullopt, WaitUntil::Load, 10000)));

  // /gzip is sent with a gzip content encoding but expected as plain text: body() must give the
  // decoded bytes, as the page sees them.
  const std::vector<std::pair<std::string, std::string>> bodies = {
      {"/text", "caf\u00e9"}, {"/binary", binary}, {"/gzip", "hello gzip"}};
  for (const auto& [path, expected] : bodies) {
    // Reading the whole arrayBuffer makes the page consume the body before the evaluation returns,
    // and the final 1 keeps the data itself out of the reply.
    ASSERT_TRUE(run(p.evaluate("fetch('" + path + "').then(r => r.arrayBuffer()).then(() => 1)")));
    auto finished = events.wait(PageEvent::Kind::RequestFinished,
                                [&](const PageEvent& e) { return request_url(e) == site.url(path); });
    ASSERT_TRUE(finished) << path;
    auto response = run((*finished->get_if<std::shared_ptr<Request>>())->response());
    ASSERT_TRUE(response) << path;
    auto bytes = run(response->body());
    ASSERT_TRUE(bytes) << path << ": " << bytes.error().text();
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), expected) << path;
  }

  // A refused connection fails the request with Firefox's words.
  LoopbackServer closed;
  const std::string refused = closed.url("/gone");
  // The address is taken while the server is up and the server stopped before the fetch, which
  // leaves a port that nobody listens on.
  closed.stop();
  // The catch turns the rejected fetch into a normal value, so the evaluation succeeds and the
  // failure is judged by the page event alone.
  ASSERT_TRUE(run(p.evaluate("fetch('" + refused + "').catch(() => 1)")));
  auto failed = events.wait(PageEvent::Kind::RequestFailed, [&](const PageEvent& e) { return request_url(e) == refused; });
  ASSERT_TRUE(failed);
  auto failure = (*failed->get_if<std::shared_ptr<Request>>())->failure();
  ASSERT_TRUE(failure);
  EXPECT_FALSE(failure->empty());

  // A held request is in flight until its answer comes.
  ASSERT_TRUE(run(p.evaluate("window.held = fetch('/held').then(r => r.text()); 1")));
  // The evaluation above ends in 1 and not in the promise. Returning the promise would make it
  // wait for an answer that is sent only after release() below, and the test would hang.
  EXPECT_TRUE(test_support::wait_until([&] { return p.requests_in_flight() == 1; })) << p.requests_in_flight();
  release();
  // Evaluating the stored promise waits for it to settle, so this line returns once the released
  // body has been read.
  EXPECT_EQ(run(p.evaluate("window.held")), Result<nlohmann::json>("released"));
  // Polled because the count drops when the browser's report is handled, which may be after the
  // page already has its text.
  EXPECT_TRUE(test_support::wait_until([&] { return p.requests_in_flight() == 0; }));
  EXPECT_TRUE(run(p.close(false)));
}

}  // namespace KESTRUNE_TEST_FILE
