// Network, dialog, download and page-event records.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include <nlohmann/json.hpp>

#include "events/dialog.hpp"
#include "events/download.hpp"
#include "events/events.hpp"
#include "network/network.hpp"
#include "network/page_gone.hpp"
#include "runtime/runtime_test_util.hpp"

namespace kestrune {
namespace {

// GoogleTest's ASSERT_ macros expand to a plain return, which a coroutine may not contain. This
// one records a non-fatal failure and leaves through co_return, so it ends just the coroutine it
// stands in.
#define CO_ASSERT(c)            \
  do {                         \
    if (!(c)) {                \
      ADD_FAILURE() << #c;     \
      co_return;               \
    }                          \
  } while (0)

using rt::testing::run;

// An absent post leaves post_data unset, while an empty string gives an empty body. The characters
// are copied byte for byte, so a test can pass text that is not valid UTF-8.
std::shared_ptr<Request> make_request(HeaderMap headers = {}, std::optional<std::string> post = std::nullopt,
                                      HeaderListSource source = {}) {
  RequestInit init;
  init.request_id = "r1";
  init.url = "http://127.0.0.1/";
  init.headers = std::move(headers);
  if (post) init.post_data = Bytes(post->begin(), post->end());
  init.header_source = std::move(source);
  return Request::create(std::move(init));
}

// An empty body source gives a response whose body() reports an unsupported error. Tests that want
// the request to yield this response pass it to set_response themselves.
std::shared_ptr<Response> make_response(std::shared_ptr<Request> request, BodySource body = {}) {
  ResponseInit init;
  init.request = std::move(request);
  init.status = 200;
  init.headers = {{"a", "1"}};
  init.body_source = std::move(body);
  return Response::create(std::move(init));
}

TEST(NetworkRecords, NavigationSlotKeepsTheMainFramesRequestAmongManyFrames) {
  NavigationRequestSlot slot;
  // The slot has to know the main frame before requests come in, since its own requests are kept
  // ahead of the other frames' ones.
  slot.main_frame_id = "main";
  auto navigation = [](std::string id, std::string frame) {
    RequestInit init;
    init.request_id = std::move(id);
    init.frame_id = std::move(frame);
    init.is_navigation = true;
    return Request::create(std::move(init));
  };
  // The main document first, then far more frames' documents than are kept.
  set_navigation_request(slot, navigation("M1", "main"));
  // These 1000 requests push each other out: S0 is gone and S999 is kept, while M1 stays although
  // it is older than all of them.
  for (int i = 0; i < 1000; ++i) set_navigation_request(slot, navigation("S" + std::to_string(i), "f" + std::to_string(i)));
  EXPECT_EQ(slot.recent.size(), NavigationRequestSlot::kRecent);
  ASSERT_TRUE(find_navigation_request(slot, "M1"));
  EXPECT_TRUE(find_navigation_request(slot, "S999"));
  EXPECT_FALSE(find_navigation_request(slot, "S0"));
  // The current request is the latest one set, whichever frame it belongs to.
  EXPECT_EQ(current_navigation_request(slot)->request_id(), "S999");
  // The main frame's own requests make way for each other, oldest first.
  for (int i = 2; i < 100; ++i) set_navigation_request(slot, navigation("M" + std::to_string(i), "main"));
  // M2 to M99 add 98 main-frame requests. The total stays at the limit and M1 now goes, so being
  // in the main frame protects against other frames, not against newer main-frame requests.
  EXPECT_EQ(slot.recent.size(), NavigationRequestSlot::kRecent);
  EXPECT_FALSE(find_navigation_request(slot, "M1"));
  EXPECT_TRUE(find_navigation_request(slot, "M99"));
  clear_navigation_request(slot);
  EXPECT_TRUE(slot.recent.empty());
  // Clearing drops the requests but keeps the frame id, so the slot can still tell the main frame
  // apart on the next navigation.
  EXPECT_EQ(slot.main_frame_id, "main");
}

TEST(NetworkRecords, RequestDefaultsAndRedirectLinks) {
  auto first = make_request();
  // A fresh request has 0 for the first timing field and -1 for the other eight.
  EXPECT_EQ(first->timing(), (RequestTiming{0, -1, -1, -1, -1, -1, -1, -1, -1}));
  EXPECT_EQ(first->method(), "GET");
  RequestInit next;
  next.request_id = "r1";
  // Naming the earlier request here is enough: create also fills in the forward link, which is why
  // first->redirected_to() is set without a call on first.
  next.redirected_from = first;
  auto second = Request::create(std::move(next));
  EXPECT_EQ(first->redirected_to(), second);
  EXPECT_EQ(second->redirected_from(), first);
  run([&]() -> rt::Task<void> {
    auto sizes = co_await first->sizes();
    EXPECT_EQ(sizes.error().text(), CoreError::backend("Unable to fetch sizes for failed request").text());
  }());
}

TEST(NetworkRecords, ResponseWaitPrefersResponseAndEndsOnFailure) {
  run([]() -> rt::Task<void> {
    auto failed = make_request();
    failed->set_failure("net::ERR_FAILED");
    // A failed request ends the wait with a null response, not with an error.
    EXPECT_EQ(co_await failed->response(), nullptr);

    auto both = make_request();
    auto response = make_response(both);
    co_await both->set_response(response);
    // The order matters here: a failure that comes after the response does not take the response
    // away.
    both->set_failure("late");
    EXPECT_EQ(co_await both->response(), response);

    // A waiter started before the response arrives is woken by it.
    auto waiting = make_request();
    auto later = make_response(waiting);
    auto h = rt::spawn(waiting->response());
    // Yielding lets the spawned task reach its wait first. Without it the response could already
    // be there when the task looks, and the wake-up would go untested.
    co_await rt::testing::yield();
    co_await waiting->set_response(later);
    auto got = co_await h.join();
    EXPECT_EQ(got.value(), later);
  }());
}

TEST(NetworkRecords, WaitsEndWhenTheirPageGoes) {
  run([]() -> rt::Task<void> {
    auto gone = std::make_shared<PageGone>();
    RequestInit init;
    init.request_id = "r1";
    init.page_gone = gone;
    // The init is copied, not moved, so both requests share the id and the same PageGone.
    auto silent = Request::create(init);
    auto answered = Request::create(init);
    ResponseInit head;
    head.request = answered;
    head.page_gone = gone;
    auto unfinished = Response::create(head);
    // This request has its response but the response never finished, so finished() still waits
    // while response() does not.
    co_await answered->set_response(unfinished);

    auto response = rt::spawn(silent->response());
    auto finished = rt::spawn(unfinished->finished());
    co_await rt::testing::yield();
    // Both waits must still be open before the page goes, or the checks below would prove nothing
    // about what ended them.
    CO_ASSERT(!response.is_finished() && !finished.is_finished());
    gone->set();
    auto none = co_await response.join();
    EXPECT_EQ(none.value(), nullptr);
    auto ended = co_await finished.join();
    // There are two layers: the outer value says the task ran to its end, the inner result carries
    // the error that finished() gave.
    CO_ASSERT(ended.has_value() && !ended->has_value());
    EXPECT_TRUE(ended->error().is_target_closed());
    // A response that is there wins over the page's end; waits begun later end at once.
    EXPECT_EQ(co_await answered->response(), unfinished);
    EXPECT_TRUE((co_await unfinished->finished()).error().is_target_closed());
    // A finish recorded after the page has gone still counts, and finished() then succeeds.
    co_await unfinished->set_finished();
    EXPECT_TRUE(co_await unfinished->finished());
  }());
}

TEST(NetworkRecords, HeaderSourcesAndBodies) {
  run([]() -> rt::Task<void> {
    int calls = 0;
    bool fail = true;
    // The source captures both locals by reference, so the test can switch it from failing to
    // working between calls.
    auto request = make_request({{"x", "1"}}, std::nullopt, [&]() -> rt::Task<Result<HeaderList>> {
      ++calls;
      if (fail) co_return std::unexpected(CoreError::backend("gone"));
      co_return HeaderList{{"x", "raw"}};
    });
    EXPECT_FALSE(co_await request->all_headers());
    fail = false;
    {
      auto awaited_ = co_await request->all_headers();
      EXPECT_EQ((awaited_).value(), (HeaderList{{"x", "raw"}}));
    }
    {
      auto awaited_ = co_await request->raw_headers();
      EXPECT_EQ((awaited_), (HeaderList{{"x", "raw"}}));
    }
    // The failed call made 1 and the retry made 2. raw_headers() added none, so a success is kept
    // for both accessors and a failure is not.
    EXPECT_EQ(calls, 2);
    // Without a source the map is the answer.
    {
      auto plain = make_request({{"y", "2"}});
      auto awaited_ = co_await plain->all_headers();
      EXPECT_EQ(awaited_.value(), (HeaderList{{"y", "2"}}));
    }

    auto no_body = make_response(request);
    EXPECT_EQ((co_await no_body->body()).error().text(),
              CoreError::unsupported("Response.body() is not supported on this backend").text());
    int body_calls = 0;
    auto with_body = make_response(request, [&]() -> rt::Task<Result<Bytes>> {
      ++body_calls;
      co_return Bytes{0xff, 0xfe};
    });
    {
      auto awaited_ = co_await with_body->body();
      EXPECT_EQ((awaited_).value(), (Bytes{0xff, 0xfe}));
    }
    // This reads the bytes already fetched, then fails to decode them, because 0xff cannot occur
    // in UTF-8.
    auto text = co_await with_body->text();
    EXPECT_TRUE(text.error().text().find("response body is not UTF-8: ") != std::string::npos);
    EXPECT_EQ(body_calls, 1);  // cached after the first success

    auto finishing = make_response(request);
    // The message goes through the same reading as in BackendMessages: the prefix picks the error
    // kind and the outer blanks are trimmed, leaving "nope".
    co_await finishing->set_failed("unsupported: nope ");
    EXPECT_EQ((co_await finishing->finished()).error().text(), CoreError::unsupported("nope").text());
    // A later finish replaces the recorded failure.
    co_await finishing->set_finished();
    EXPECT_TRUE(co_await finishing->finished());
  }());
}

TEST(NetworkRecords, BackendMessages) {
  struct Case {
    std::string text;
    CoreError expected;
  } cases[] = {
      {"unsupported:  a b \n", CoreError::unsupported("a b")},
      {"unsupported:", CoreError::unsupported("")},
      {"unsupported", CoreError::backend("unsupported")},
      {"boom", CoreError::backend("boom")},
  };
  // Errors are compared by their text. The prefix counts only with its colon, and trimming keeps
  // inner blanks, so "unsupported:  a b \n" becomes "a b".
  for (const auto& c : cases) EXPECT_EQ(error_from_backend_message(c.text).text(), c.expected.text()) << c.text;
}

TEST(NetworkRecords, HeaderLinesBecomePairs) {
  // A value with n line feeds gives n + 1 entries, so an empty value still gives one empty entry
  // and a trailing line feed adds one.
  const std::pair<std::string_view, std::vector<std::string>> cases[] = {
      {"a=1", {"a=1"}},
      {"a=1\nb=2", {"a=1", "b=2"}},
      {"", {""}},
      {"a=1\n", {"a=1", ""}},
      {"\n\nc", {"", "", "c"}},
      {"x\r\ny", {"x\r", "y"}},  // only the line feed parts values
  };
  for (const auto& [value, expected] : cases) {
    // The entry put in first shows that lines are appended and existing headers are left alone.
    HeaderList out{{"before", "kept"}};
    append_header_lines(out, "Set-Cookie", value);
    // This has to be an ASSERT, since the loop below indexes out up to expected.size().
    ASSERT_EQ(out.size(), expected.size() + 1) << value;
    EXPECT_EQ(out[0], (std::pair<std::string, std::string>{"before", "kept"}));
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(out[i + 1].first, "Set-Cookie");
      EXPECT_EQ(out[i + 1].second, expected[i]) << value;
    }
  }
}

TEST(NetworkRecords, PostDataJson) {
  const HeaderMap form{{"content-type", "application/x-www-form-urlencoded; charset=UTF-8"}};
  // Form bodies become an object of strings. In "a=1&b=x%2By+z&a=3&c" the later a wins, %2B turns
  // into a plus sign, a bare plus into a space, and c without an equals sign gets an empty string.
  // Broken escapes such as %zz stay as written, and a pair splits at its first equals sign, so
  // "q==x=" gives q the value "=x=".
  struct Case {
    HeaderMap headers;
    std::optional<std::string> body;
    // nlohmann::json reads a braced list of pairs that start with strings as an object. A null
    // stands for a missing body and also for one that is not UTF-8.
    nlohmann::json expected;
  } cases[] = {
      {form, "a=1&b=x%2By+z&a=3&c", {{"a", "3"}, {"b", "x+y z"}, {"c", ""}}},
      {form, "p=%zz%4&q==x=", {{"p", "%zz%4"}, {"q", "=x="}}},
      {form, "&", {{"", ""}}},
      // Browsers report "Content-Type"; neither name nor media type depends on letter case.
      {{{"Content-Type", "application/x-www-form-urlencoded"}}, "a=1&b=x%2By+z&a=3&c", {{"a", "3"}, {"b", "x+y z"}, {"c", ""}}},
      {{{"CONTENT-TYPE", "Application/X-WWW-Form-Urlencoded; charset=UTF-8"}}, "k=v", {{"k", "v"}}},
      {{{"Content-Type", "application/json"}}, "{\"k\":1}", {{"k", 1}}},
      {{}, "[1,2]", nlohmann::json::array({1, 2})},
      {{}, std::nullopt, nullptr},
      {{}, std::string("\xff", 1), nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(make_request(c.headers, c.body)->post_data_json().value(), c.expected) << c.body.value_or("-");
  }
  // Text that is valid UTF-8 but not JSON is an error, unlike the null for undecodable bytes.
  auto bad = make_request({}, "{x")->post_data_json();
  EXPECT_TRUE(bad.error().text().find("POST data is not a valid JSON object: ") != std::string::npos);
}

TEST(NetworkRecords, WebSocketCloseIsSeenWithTheFlag) {
  auto socket = WebSocket::create("ws://127.0.0.1/");
  socket->send(WebSocketEvent{WebSocketEvent::Kind::FrameSent, {false, {'a'}}, {}});  // nobody listens: dropped
  auto rx = socket->subscribe();
  socket->close();
  // try_recv does not wait, so close() must have published its event before returning. Getting
  // Close first also shows that the earlier frame was not stored for late subscribers.
  auto event = rx.try_recv();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->kind, WebSocketEvent::Kind::Close);
  EXPECT_TRUE(socket->is_closed());
  EXPECT_FALSE(rx.try_recv());
}

TEST(NetworkRecords, NavigationSlot) {
  NavigationRequestSlot slot;
  auto a = make_request();
  set_navigation_request(slot, a);
  EXPECT_EQ(current_navigation_request(slot), a);
  clear_navigation_request(slot);
  EXPECT_EQ(current_navigation_request(slot), nullptr);
}

TEST(PageEvents, NamesAndHooks) {
  EXPECT_TRUE(event_name_matches("console", 0));
  EXPECT_TRUE(event_name_matches("download", 15));
  EXPECT_FALSE(event_name_matches("Load", 11));
  EXPECT_FALSE(event_name_matches("load", 16));
  EXPECT_FALSE(event_name_matches("weberror", 14));

  PageEventHub hub;
  auto rx = hub.sender.subscribe();
  // The hook returns whether it took the record. That depends on the hub's listener list, not on
  // subscribers: rx is already subscribed, yet the first call returns false and sends nothing.
  auto hook = event_hook<Dialog>(hub.task_context(), "dialog", PageEvent::Kind::Dialog);
  auto dialog = std::make_shared<Dialog>("m", "", DialogResponder{}, std::weak_ptr<PageState>{}, nullptr, DialogType::Alert);
  EXPECT_FALSE(hook(dialog));
  EXPECT_FALSE(rx.try_recv());
  hub.listeners->insert(1, "dialog", {});
  EXPECT_TRUE(hook(dialog));
  auto e = rx.try_recv();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, PageEvent::Kind::Dialog);
  // A hook that takes its own page's records only leaves the others alone.
  auto own_page = std::make_shared<int>(0);
  // The aliasing constructor shares own_page's control block but holds a null pointer. That gives
  // a page identity to compare without building a PageState.
  std::weak_ptr<PageState> mine(std::shared_ptr<PageState>(own_page, nullptr));
  // Neither side ordering before the other means both share one control block. Pointers would not
  // do, as the stored one is null.
  auto same_page = [mine](const Dialog& d) { return !d.page.owner_before(mine) && !mine.owner_before(d.page); };
  // The listener is still registered, so a refusal here comes from the filter. A null record must
  // be turned down before the filter runs, since that takes a reference.
  auto picky = event_hook<Dialog>(hub.task_context(), "dialog", PageEvent::Kind::Dialog, same_page);
  EXPECT_FALSE(picky(dialog));
  EXPECT_FALSE(picky(nullptr));
  auto own = std::make_shared<Dialog>("m", "", DialogResponder{}, mine, nullptr, DialogType::Alert);
  EXPECT_TRUE(picky(own));
  auto taken = rx.try_recv();
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken->get_if<std::shared_ptr<Dialog>>(), own);
  hub.listeners->remove(1);
  EXPECT_FALSE(hub.listeners->contains("dialog"));
}

TEST(PageEvents, ConsoleText) {
  auto arg = [](SerializedValue v) { return ConsoleArgument{std::nullopt, std::move(v), false}; };
  std::vector<ConsoleArgument> args{
      arg(SerializedValue::Str{"hi"}),
      arg(SerializedValue::Number{3}),
      arg(SerializedValue::Number{2.5}),
      arg(SerializedValue::Bool{true}),
      arg(SerializedValue::Special{SpecialValue::Null}),
      arg(SerializedValue::Special{SpecialValue::Undefined}),
      arg(SerializedValue::Array{1, {SerializedValue::Number{1}, SerializedValue::Str{"x"}}}),
      ConsoleArgument{std::string("obj-1"), SerializedValue::Special{SpecialValue::Null}, false},
  };
  // Without a preset text the arguments are joined by spaces. Undefined prints as
  // JSHandle@primitive, and an argument with an object id prints as JSHandle@object even though
  // its value is null.
  ConsoleMessage m("log", std::move(args), {}, std::nullopt, {}, 0);
  EXPECT_EQ(m.text(), "hi 3 2.5 true null JSHandle@primitive [1,\"x\"] JSHandle@object");
  ConsoleMessage preset("log", {}, {}, std::string("fixed"), {}, 0);
  EXPECT_EQ(preset.text(), "fixed");
}

// Records the answers given; automatic answers come from tasks on any worker.
struct RecordingResponder {
  // Held through a shared_ptr so that every responder keeps the record alive, even if it outlasts
  // the RecordingResponder.
  struct Shared {
    std::mutex mutex;
    std::vector<DialogAction> actions;
  };
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  DialogResponder responder() {
    return [shared = shared](DialogAction a) -> rt::Task<Result<void>> {
      {
        std::lock_guard lock(shared->mutex);
        shared->actions.push_back(std::move(a));
      }
      co_return Result<void>();
    };
  }
  // Returns a copy made under the lock, so callers can read it while other answers arrive.
  std::vector<DialogAction> actions() const {
    std::lock_guard lock(shared->mutex);
    return shared->actions;
  }
  // Waits up to 10 s for `count` answers, then gives what there is.
  rt::Task<std::vector<DialogAction>> wait_for(std::size_t count) const {
    // 2000 rounds of 5 ms make the 10 s. A timeout is not reported, so callers have to check the
    // size.
    for (int i = 0; i < 2000 && actions().size() < count; ++i) co_await rt::sleep(std::chrono::milliseconds(5));
    co_return actions();
  }
};

TEST(Dialogs, AutomaticAnswersAndTakenDialogs) {
  run([]() -> rt::Task<void> {
    RecordingResponder rec;
    auto list = std::make_shared<DialogList>();
    auto make = [&](DialogType t) {
      return std::make_shared<Dialog>("m", "", rec.responder(), std::weak_ptr<PageState>{}, list, t);
    };
    // Nobody takes them: beforeunload accepted, others dismissed.
    dispatch_dialog(list, make(DialogType::Prompt));
    dispatch_dialog(list, make(DialogType::BeforeUnload));
    const auto first = co_await rec.wait_for(2);
    CO_ASSERT((first.size()) == (2u));
    // Each is answered on a task of its own, so in either order.
    const auto answered_once = [&](const DialogAction& a) {
      return std::count(first.begin(), first.end(), a) == 1;
    };
    EXPECT_TRUE(answered_once(DialogAction::dismiss()));
    EXPECT_TRUE(answered_once(DialogAction::accept_with()));

    // Two handlers take it: pending once; the first answer wins.
    auto id = list->add_handler([](const auto&) { return true; });
    // This handler's id is not kept; remove_handler(1) further down relies on it being 1.
    list->add_handler([](const auto&) { return true; });
    auto taken = make(DialogType::Prompt);
    dispatch_dialog(list, taken);
    EXPECT_EQ(list->pending().size(), 1u);
    EXPECT_TRUE(co_await Dialog::accept(taken, std::string("answer")));
    EXPECT_EQ(rec.actions().back(), DialogAction::accept_with(std::string("answer")));
    EXPECT_TRUE(list->pending().empty());
    // A dialog takes one answer. The second is refused with the same message whether it accepts or
    // dismisses, and it never reaches the responder.
    auto again = co_await Dialog::dismiss(taken);
    EXPECT_EQ(again.error().text(), CoreError::backend("Cannot accept dialog which is already handled!").text());

    // Removing the last handler answers what is pending.
    dispatch_dialog(list, make(DialogType::Confirm));
    dispatch_dialog(list, make(DialogType::BeforeUnload));
    list->remove_handler(id);
    // One handler is left, so both dialogs stay pending.
    EXPECT_EQ(list->pending().size(), 2u);
    list->remove_handler(1);
    // Two automatic answers, one explicit accept and the two released now make 5.
    EXPECT_EQ((co_await rec.wait_for(5)).size(), 5u);
    EXPECT_TRUE(list->pending().empty());
  }());
}

TEST(Downloads, FinishTakeAndPaths) {
  run([]() -> rt::Task<void> {
    DownloadList list;
    std::vector<std::string> seen;
    // Returning false keeps the handler registered, so it sees both downloads.
    list.handlers.push([&](const std::shared_ptr<Download>& d) {
      seen.push_back(d->guid());
      return false;
    });
    auto a = Download::create({}, "g1", "u", "file.txt", "/tmp/dl", {});
    // Same guid on purpose, with a trailing slash on the directory: the path is still joined with
    // a single slash and uses the guid, not the suggested name.
    auto b = Download::create({}, "g1", "u", "", "/tmp/dl/", {});
    list.push(a);
    list.push(b);
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_EQ(b->current_path(), "/tmp/dl/g1");
    // take removes the oldest match, which leaves b for the find that follows.
    EXPECT_EQ(list.take("g1"), a);
    EXPECT_EQ(list.find("g1"), b);
    auto pending = rt::spawn(a->path());
    co_await rt::testing::yield();
    a->finish(std::nullopt, std::nullopt);
    EXPECT_EQ((co_await pending.join()).value().value(), "/tmp/dl/g1");
    // The second argument is the error: with it path() fails and the state is Failed, without it
    // the download succeeds.
    b->finish(std::nullopt, std::string("canceled"));
    EXPECT_EQ((co_await b->path()).error().text(), CoreError::backend("canceled").text());
    {
      auto awaited_ = co_await b->wait_for_terminal_state();
      EXPECT_EQ((awaited_), (DownloadState{DownloadState::Kind::Failed, "canceled"}));
    }

    EXPECT_TRUE(is_single_path_component("3f2a-b"));
    // The explicit length keeps the embedded NUL; built from the literal alone, the string would
    // end after "a".
    for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a/b", "/abs", std::string("a\0b", 3)}) {
      EXPECT_FALSE(is_single_path_component(bad)) << bad;
    }
  }());
}

}  // namespace
}  // namespace kestrune
