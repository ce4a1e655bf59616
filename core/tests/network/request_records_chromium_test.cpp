// Request records of a live Chromium page: the POST data of forms and fetches
// read as JSON, and waits on records that end when their page closes.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/dispatch/dispatch.hpp"
#include "network/network.hpp"
#include "support/chromium.hpp"
#include "support/holding_server.hpp"
#include "support/live_page.hpp"
#include "support/loopback_server.hpp"
#include "support/test_file_scope.hpp"

namespace KESTRUNE_TEST_FILE {

using namespace kestrune;
using namespace std::chrono_literals;
using nlohmann::json;
using test_support::HttpResponse;
using test_support::run;

// "/partial" gets its head and the start of a body, "/silent" nothing; both
// are then held until the server stops.
test_support::HoldingServer holding_server() {
  // The head promises 100000 bytes but only the seven of "partial" follow, so a client gets a
  // response whose body stays unfinished. The Access-Control-Allow-Origin header is needed because
  // the page comes from another server and so from another origin; without it the plain fetch of
  // "/partial" would fail before its response could be used.
  return test_support::HoldingServer(std::map<std::string, std::string>{{"/partial",
                                       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 100000\r\n"
                                       "Access-Control-Allow-Origin: *\r\n\r\npartial"}});
}

class RequestRecordsChromium : public ::testing::Test {
 protected:
  // The order matters: the event tasks and the subscription are in place before the first
  // navigation, so the requests that follow are waiting in events_ when a test asks for them.
  void SetUp() override {
    KESTRUNE_REQUIRE_CHROMIUM();
    server_.route("/", HttpResponse::text("<!doctype html><form method=post action=/submit>"
                                          "<input name=a value=1><input name=b value='x+y z'>"
                                          "<input name=a value=3><input name=c></form>"));
    server_.route("/submit", HttpResponse::text("submitted", "text/plain"));
    live_.emplace();
    spawn_page_event_tasks(page(), ContextHandlers{});
    events_ = page().event_context().sender.subscribe();
    live_->go(server_.url("/"));
  }

  const AnyPage& page() const { return live_->any_page(); }
  // The next request of the page whose URL ends with `suffix`.
  std::shared_ptr<Request> next_request(std::string_view suffix) {
    // The suffix is passed by value because the coroutine outlives the call that creates it; a
    // parameter is kept in the coroutine's own frame.
    auto find = [](PageEventReceiver& events, std::string suffix) -> rt::Task<std::shared_ptr<Request>> {
      for (;;) {
        auto event = co_await events.recv();
        if (!event) {
          // A lagged receiver has lost some events but can still read on. Another error ends the
          // search with null, which the caller turns into an exception like a time-out.
          if (event.error().kind == rt::broadcast::RecvError::Kind::Lagged) continue;
          co_return nullptr;
        }
        auto* request = event->get_if<std::shared_ptr<Request>>();
        // Events that do not match are used up, so requests must be asked for in the order they
        // were sent.
        if (event->kind == PageEvent::Kind::Request && request && (*request)->url().ends_with(suffix)) co_return *request;
      }
    };
    auto found = run(rt::with_timeout(20s, find(events_, std::string(suffix))));
    if (!found || !*found) throw std::runtime_error("no request for " + std::string(suffix));
    return *found;
  }

  test_support::LoopbackServer server_;
  std::optional<test_support::LivePage> live_;
  PageEventReceiver events_;
};

TEST_F(RequestRecordsChromium, PostDataOfFormsAndFetchesAsJson) {
  // Of a repeated name the last value stays, so a=1 and a=3 give "3". In b, %2B becomes a plus and
  // the bare plus a space; c has no equals sign and becomes an empty string.
  const json form = {{"a", "3"}, {"b", "x+y z"}, {"c", ""}};
  // The closing 0 makes the script's value a number and not the fetch's promise, so the evaluation
  // does not wait for the answer.
  live_->eval("fetch('/submit', {method: 'POST', headers: {'Content-Type': 'application/x-www-form-urlencoded'},"
              " body: 'a=1&b=x%2By+z&a=3&c'}); 0");
  auto fetched = next_request("/submit");
  EXPECT_TRUE(fetched->headers().contains("Content-Type"));
  EXPECT_EQ(fetched->post_data_json().value(), form);

  live_->eval("fetch('/data', {method: 'POST', headers: {'Content-Type': 'application/json'}, body: '[1, \"two\"]'}); 0");
  EXPECT_EQ(next_request("/data")->post_data_json().value(), json::parse(R"([1, "two"])"));
  live_->eval("fetch('/bad', {method: 'POST', body: '{bad'}); 0");
  // A body that is neither a form nor JSON must give an error, not an empty value.
  auto bad = next_request("/bad")->post_data_json();
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("POST data is not a valid JSON object: "), std::string::npos) << bad.error().text();

  // Last: the submit navigates the page away.
  live_->eval("document.forms[0].submit(); 0");
  // The fetch to the same path was already taken from the receiver above, so this finds the form's
  // own request.
  auto submitted = next_request("/submit");
  EXPECT_TRUE(submitted->is_navigation());
  EXPECT_EQ(submitted->post_data_json().value(), form);
}

TEST_F(RequestRecordsChromium, WaitsOnRecordsEndWhenTheirPageCloses) {
  test_support::HoldingServer holding = holding_server();
  live_->eval("fetch('" + holding.url("/silent") + "', {mode: 'no-cors'}); fetch('" + holding.url("/partial") +
              "').then(r => r.text()); 0");
  auto silent = next_request("/silent");
  auto partial = next_request("/partial");
  auto head = run(rt::with_timeout(20s, partial->response()));
  ASSERT_TRUE(head && *head) << "no response head for /partial";
  auto response = *head;

  // Both waits are spawned before the close, so it is the close that has to end them.
  auto no_response = rt::spawn(silent->response());
  auto finished = rt::spawn(response->finished());
  ASSERT_TRUE(run(page().close(false)));
  auto none = run(rt::with_timeout(20s, no_response.join()));
  ASSERT_TRUE(none && *none);
  // The two waits end differently: a request that never got an answer yields a null response,
  // while a body cut off half-way yields a target-closed error.
  EXPECT_EQ(**none, nullptr);
  auto ended = run(rt::with_timeout(20s, finished.join()));
  ASSERT_TRUE(ended && *ended);
  ASSERT_FALSE(**ended);
  EXPECT_TRUE((**ended).error().is_target_closed()) << (**ended).error().text();
}

}  // namespace KESTRUNE_TEST_FILE
