// The CDP page event tasks, fed with injected event tables.
#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

#include "backend/cdp/connection.hpp"
#include "backend/cdp/page_events.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/runtime_test_util.hpp"
#include "util/json.hpp"

namespace kestrune {
namespace {

#define CO_ASSERT(c)            \
  do {                         \
    if (!(c)) {                \
      ADD_FAILURE() << #c;     \
      co_return;               \
    }                          \
  } while (0)
// Values built with braces are named before they are awaited.
#define FEED(...)                               \
  do {                                          \
    std::vector<Json> batch_ = __VA_ARGS__;     \
    co_await f.feed(std::move(batch_));         \
  } while (0)
#define FRAME(...)                                  \
  do {                                              \
    Json m_ = __VA_ARGS__;                          \
    co_await handle_frame_event(m_, table, ctx);    \
  } while (0)
#define DIALOG(...)                                  \
  do {                                               \
    Json m_ = __VA_ARGS__;                           \
    co_await handle_dialog_event(m_, sources);       \
  } while (0)

using rt::testing::run;

// A connection whose commands are recorded and answered from a table.
struct FakePeer : CdpTransport {
  std::shared_ptr<std::vector<Json>> commands = std::make_shared<std::vector<Json>>();
  std::shared_ptr<std::map<std::string, Json>> replies = std::make_shared<std::map<std::string, Json>>();
  rt::JoinHandle<void> answering;

  FakePeer() {
    auto conn = std::make_shared<detail::CdpConnection>();
    auto [tx, rx] = rt::mpsc::channel<std::string>(detail::kCdpOutgoingQueue);
    conn->kind = detail::CdpConnection::Kind::WebSocket;
    conn->tx = std::move(tx);
    conn->router = CdpRouter::create();
    conn_ = conn;
    answering = rt::spawn(answer(std::move(rx), conn->router, commands, replies));
  }
  ~FakePeer() { answering.abort(); }
  CdpRouter& router_ref() const { return *router(); }
  void event(const Json& message) const { router()->dispatch_message(json::write(message)); }

  static rt::Task<void> answer(rt::mpsc::Receiver<std::string> rx, std::shared_ptr<CdpRouter> router,
                               std::shared_ptr<std::vector<Json>> commands,
                               std::shared_ptr<std::map<std::string, Json>> replies) {
    while (auto text = co_await rx.recv()) {
      auto command = json::parse(*text).value();
      commands->push_back(command);
      Json reply = {{"id", command["id"]}};
      auto it = replies->find(command["method"].get<std::string>());
      if (it != replies->end()) {
        reply.update(it->second);
      } else {
        reply["result"] = Json::object();
      }
      router->dispatch_message(json::write(reply));
    }
  }
};

Json msg(std::string method, Json params, std::optional<std::string> session = "S") {
  Json m = {{"method", std::move(method)}, {"params", std::move(params)}};
  if (session) m["sessionId"] = *session;
  return m;
}

std::vector<PageEvent> drain(PageEventReceiver& rx) {
  std::vector<PageEvent> out;
  while (auto e = rx.try_recv()) out.push_back(std::move(*e));
  return out;
}

struct NetworkFixture {
  FakePeer peer;
  PageEventHub hub;
  PageEventReceiver rx = hub.sender.subscribe();
  std::shared_ptr<NavigationRequestSlot> slot = std::make_shared<NavigationRequestSlot>();
  std::shared_ptr<CdpNetworkState> state = std::make_shared<CdpNetworkState>(peer, slot, "S");
  RequestLog log;

  rt::Task<void> feed(std::vector<Json> messages) {
    for (auto& m : messages) co_await handle_network_event(m, state, log, hub.task_context());
  }
  rt::Task<std::shared_ptr<Request>> request(const std::string& id) {
    auto map = co_await state->requests.lock();
    auto it = map->find(id);
    co_return it == map->end() ? nullptr : it->second;
  }
};

Json will_be_sent(std::string id, std::optional<Json> redirect = std::nullopt, std::string url = "http://h/a") {
  Json p = {{"requestId", id}, {"loaderId", id}, {"type", "Document"}, {"frameId", "F"},
            {"request", {{"url", url}, {"method", "GET"}, {"headers", {{"Accept", "*/*"}, {"N", 5}}}}}};
  if (redirect) p["redirectResponse"] = *redirect;
  return msg("Network.requestWillBeSent", p);
}

TEST(CdpNetworkEvents, DoubleRedirectChain) {
  NetworkFixture f;
  run([&]() -> rt::Task<void> {
    Json redirect = {{"url", "http://h/a"}, {"status", 302}, {"headers", {{"Location", "/b"}}}};
    FEED({will_be_sent("1"), will_be_sent("1", redirect, "http://h/b"), will_be_sent("1", redirect, "http://h/c")});
    auto events = drain(f.rx);
    std::vector<PageEvent::Kind> kinds;
    for (auto& e : events) kinds.push_back(e.kind);
    using K = PageEvent::Kind;
    EXPECT_EQ(kinds, (std::vector<K>{K::Request, K::Response, K::RequestFinished, K::Request, K::Response,
                                     K::RequestFinished, K::Request}));
    auto first = *events[0].get_if<std::shared_ptr<Request>>();
    auto third = *events[6].get_if<std::shared_ptr<Request>>();
    auto second = first->redirected_to();
    CO_ASSERT(second);
    EXPECT_EQ(second->redirected_to(), third);
    EXPECT_EQ(third->redirected_from(), second);
    EXPECT_EQ(second->redirected_from(), first);
    EXPECT_EQ(co_await f.request("1"), third);
    EXPECT_EQ(current_navigation_request(*f.slot), third);
    EXPECT_EQ((co_await first->response())->status(), 302);
    EXPECT_EQ(third->headers().at("N"), "");
    EXPECT_EQ((co_await f.log.read())->size(), 3u);
  }());
}

TEST(CdpNetworkEvents, ExtraInfoBeforeAndAfterAndHeaderLists) {
  NetworkFixture f;
  run([&]() -> rt::Task<void> {
    Json early = msg("Network.requestWillBeSentExtraInfo", {{"requestId", "1"}, {"headers", {{"b", "x\ny"}, {"a", ""}}}});
    FEED({early, will_be_sent("1")});
    auto request = co_await f.request("1");
    {
      auto awaited_ = co_await request->raw_headers();
      EXPECT_EQ((awaited_), (HeaderList{{"a", ""}, {"b", "x"}, {"b", "y"}}));
    }
    FEED({msg("Network.requestWillBeSentExtraInfo", {{"requestId", "1"}, {"headers", {{"c", "1\n"}}}})});
    {
      auto awaited_ = co_await request->raw_headers();
      EXPECT_EQ((awaited_), (HeaderList{{"c", "1"}, {"c", ""}}));
    }

    Json response = {{"url", "http://h/a"}, {"status", 200.0}, {"remoteIPAddress", "::1"}, {"remotePort", 70000},
                     {"timing", {{"requestTime", 12.5}, {"dnsStart", 1}}}};
    FEED({msg("Network.responseReceivedExtraInfo", {{"requestId", "1"}, {"headers", {{"s", "v"}}}}),
                     msg("Network.responseReceived", {{"requestId", "1"}, {"response", response}})});
    auto r = request->current_response();
    CO_ASSERT(r);
    EXPECT_EQ(r->status(), 0);
    {
      auto awaited_ = co_await r->server_addr();
      EXPECT_EQ((awaited_), (ServerAddr{"::1", 0}));
    }
    {
      auto awaited_ = co_await r->raw_headers();
      EXPECT_EQ((awaited_), (HeaderList{{"s", "v"}}));
    }
    EXPECT_EQ(request->timing().start_time, 12500);
    EXPECT_EQ(request->timing().domain_lookup_start, 1);
    EXPECT_EQ(request->timing().connect_start, -1);

    FEED({msg("Network.loadingFinished", {{"requestId", "1"}, {"encodedDataLength", 0}}),
                     msg("Network.loadingFinished", {{"requestId", "1"}, {"encodedDataLength", 1234.7}})});
    {
      auto awaited_ = co_await request->sizes();
      // The heads as sent ("GET /a HTTP/1.1" and c: 1, c:; the status line and s: v), the body the rest.
      EXPECT_EQ((awaited_).value(), (RequestSizes{0, 30, 1234 - 21, 21}));
    }
    EXPECT_TRUE(co_await r->finished());
    drain(f.rx);

    // Failures: default text, empty text kept; unknown and empty ids ignored.
    FEED({will_be_sent("2"), msg("Network.loadingFailed", {{"requestId", "2"}}), will_be_sent(""),
                     msg("Network.loadingFailed", {{"requestId", "nope"}})});
    EXPECT_EQ((co_await f.request("2"))->failure(), "net::ERR_FAILED");
    EXPECT_EQ(drain(f.rx).size(), 2u);
    FEED({will_be_sent("3"), msg("Network.loadingFailed", {{"requestId", "3"}, {"errorText", ""}})});
    EXPECT_EQ((co_await f.request("3"))->failure(), "");
  }());
}

TEST(CdpNetworkEvents, HeaderSourceReadsItsOwnRecord) {
  NetworkFixture f;
  run([&]() -> rt::Task<void> {
    FEED({will_be_sent("1"), msg("Network.requestWillBeSentExtraInfo", {{"requestId", "1"}, {"headers", {{"first", "1"}}}}),
                     will_be_sent("1", Json{{"status", 301}}, "http://h/b"),
                     msg("Network.requestWillBeSentExtraInfo", {{"requestId", "1"}, {"headers", {{"second", "2"}}}})});
    auto second = co_await f.request("1");
    auto first = second->redirected_from();
    {
      auto awaited_ = co_await first->all_headers();
      EXPECT_EQ((awaited_).value(), (HeaderList{{"first", "1"}}));
    }
    {
      auto awaited_ = co_await second->all_headers();
      EXPECT_EQ((awaited_).value(), (HeaderList{{"second", "2"}}));
    }
    // A response list that came with a redirect belongs to the redirect response,
    // not to the response of the next hop.
    FEED({msg("Network.responseReceivedExtraInfo", {{"requestId", "1"}, {"headers", {{"hop", "302"}}}}),
          will_be_sent("1", Json{{"status", 302}}, "http://h/c"),
          msg("Network.responseReceived", {{"requestId", "1"}, {"response", {{"status", 200}, {"headers", {{"final", "yes"}}}}}})});
    auto third = co_await f.request("1");
    CO_ASSERT(second->current_response() && third->current_response());
    {
      auto awaited_ = co_await second->current_response()->all_headers();
      EXPECT_EQ((awaited_).value(), (HeaderList{{"hop", "302"}}));
    }
    {
      auto awaited_ = co_await third->current_response()->all_headers();
      EXPECT_EQ((awaited_).value(), (HeaderList{{"final", "yes"}}));
    }
  }());
}

TEST(CdpNetworkEvents, WebSocketFramesAndBodies) {
  NetworkFixture f;
  run([&]() -> rt::Task<void> {
    FEED({msg("Network.webSocketCreated", {{"requestId", "w"}, {"url", "ws://h/s"}})});
    auto events = drain(f.rx);
    CO_ASSERT((events.size()) == (1u));
    auto socket = *events[0].get_if<std::shared_ptr<WebSocket>>();
    auto rx = socket->subscribe();
    FEED({
        msg("Network.webSocketFrameSent", {{"requestId", "w"}, {"response", {{"opcode", 1}, {"payloadData", "hi"}}}}),
        msg("Network.webSocketFrameReceived", {{"requestId", "w"}, {"response", {{"opcode", 2}, {"payloadData", "AAE="}}}}),
        msg("Network.webSocketFrameReceived", {{"requestId", "w"}, {"response", {{"opcode", 2}, {"payloadData", "@@"}}}}),
        msg("Network.webSocketFrameReceived", {{"requestId", "w"}, {"response", {{"opcode", 2.0}, {"payloadData", "AAE="}}}}),
        msg("Network.webSocketFrameError", {{"requestId", "w"}}),
        msg("Network.webSocketClosed", {{"requestId", "w"}}),
        msg("Network.webSocketFrameSent", {{"requestId", "w"}, {"response", {{"opcode", 1}, {"payloadData", "late"}}}}),
    });
    using K = WebSocketEvent::Kind;
    std::vector<WebSocketEvent> got;
    while (auto e = rx.try_recv()) got.push_back(std::move(*e));
    CO_ASSERT((got.size()) == (6u));
    EXPECT_EQ(got[0], (WebSocketEvent{K::FrameSent, {false, {'h', 'i'}}, {}}));
    EXPECT_EQ(got[1], (WebSocketEvent{K::FrameReceived, {true, {0, 1}}, {}}));
    EXPECT_EQ(got[2], (WebSocketEvent{K::FrameReceived, {true, {'@', '@'}}, {}}));
    EXPECT_EQ(got[3].payload.binary, false);
    EXPECT_EQ(got[4], (WebSocketEvent{K::SocketError, {}, "WebSocket error"}));
    EXPECT_EQ(got[5].kind, K::Close);
    EXPECT_TRUE(socket->is_closed());

    (*f.peer.replies)["Network.getResponseBody"] = {{"result", {{"body", "AAEC"}, {"base64Encoded", true}}}};
    {
      auto awaited_ = co_await cdp_response_body("1", f.peer, "S");
      EXPECT_EQ(awaited_.value(), (Bytes{0, 1, 2}));
    }
    EXPECT_EQ(f.peer.commands->back()["params"], (Json{{"requestId", "1"}}));
    EXPECT_EQ(f.peer.commands->back()["sessionId"], "S");
    (*f.peer.replies)["Network.getResponseBody"] = {{"result", {{"body", "%%"}, {"base64Encoded", true}}}};
    EXPECT_TRUE((co_await cdp_response_body("1", f.peer, "S")).error().text().find("base64 decode: ") != std::string::npos);
    (*f.peer.replies)["Network.getResponseBody"] = {{"error", {{"code", -32000}, {"message", "No resource"}}}};
    auto failed = co_await cdp_response_body("1", f.peer, "S");
    EXPECT_TRUE(failed.error().is<CoreError::Protocol>());
    EXPECT_TRUE(failed.error().text().find("Network.getResponseBody") != std::string::npos);
  }());
}

TEST(CdpFrameEvents, ContextsAndFrames) {
  run([]() -> rt::Task<void> {
    ExecutionContextTable table;
    PageEventHub hub;
    auto rx = hub.sender.subscribe();
    auto ctx = hub.task_context();
    auto created = [](Json id, std::string frame, Json is_default) {
      return msg("Runtime.executionContextCreated",
                 {{"context", {{"id", id}, {"auxData", {{"frameId", frame}, {"isDefault", is_default}}}}}});
    };
    for (auto m : {created(7, "F1", true), created(9, "F1", true), created(4, "F2", false), created(5, "", true),
                   created(5, "F3", true), created(5, "F4", true), created(3.0, "F5", true)}) {
      FRAME(m);
    }
    {
      auto awaited_ = co_await table.read();
      EXPECT_EQ((*awaited_), (std::unordered_map<std::string, std::int64_t>{{"F1", 9}, {"F3", 5}, {"F4", 5}, {"F5", 0}}));
    }
    FRAME(msg("Runtime.executionContextDestroyed", {{"executionContextId", 5}}));
    FRAME(msg("Runtime.executionContextDestroyed", {{"executionContextId", 0.0}}));
    EXPECT_EQ((co_await table.read())->size(), 2u);
    FRAME(msg("Page.frameDetached", {{"frameId", "F1"}, {"reason", "remove"}}));
    // A frame swapped into another process loses its context here but is not detached.
    FRAME(msg("Page.frameDetached", {{"frameId", "F5"}, {"reason", "swap"}}));
    EXPECT_TRUE((co_await table.read())->empty());
    FRAME(msg("Page.frameAttached", {{"frameId", "F9"}}));
    FRAME(msg("Page.frameNavigated", {{"frame", {{"id", "F9"}, {"parentId", "F0"}, {"url", "u"}}}}));
    FRAME(Json{{"method", "Runtime.executionContextsCleared"}});
    EXPECT_TRUE((co_await table.read())->empty());
    FRAME(msg("Page.domContentEventFired", {{"timestamp", 1.5}}));
    FRAME(msg("Page.loadEventFired", {{"timestamp", 2.5}}));
    auto events = drain(rx);
    CO_ASSERT((events.size()) == (5u));
    EXPECT_EQ(*events[0].get_if<std::string>(), "F1");
    EXPECT_EQ(*events[1].get_if<FrameInfo>(), (FrameInfo{"F9", std::nullopt, "", ""}));
    EXPECT_EQ(*events[2].get_if<FrameInfo>(), (FrameInfo{"F9", "F0", "", "u"}));
    EXPECT_EQ(events[3].kind, PageEvent::Kind::DomContentLoaded);
    EXPECT_EQ(events[4].kind, PageEvent::Kind::Load);
  }());
}

TEST(CdpConsoleEvents, RecordsAndExceptionTexts) {
  Json params = {{"args", Json::array({Json{{"type", "string"}, {"value", "s"}}, Json{{"type", "object"}, {"objectId", "o1"}},
                                       Json{{"type", "object"}, {"objectId", "o2"}, {"subtype", "node"}},
                                       Json{{"type", "undefined"}}, Json{{"type", "number"}, {"unserializableValue", "NaN"}}})},
                 {"stackTrace", {{"callFrames", Json::array({Json{{"url", "a.js"}, {"lineNumber", -1}, {"columnNumber", 4}}})}}},
                 {"timestamp", 1234.9}};
  auto record = console_message_from_event(msg("Runtime.consoleAPICalled", params), {});
  ASSERT_TRUE(record);
  EXPECT_EQ(record->type(), "log");
  EXPECT_EQ(record->location(), (ConsoleLocation{"a.js", 0, 4}));
  EXPECT_EQ(record->timestamp(), 1234u);
  ASSERT_EQ(record->args().size(), 5u);
  EXPECT_TRUE(record->args()[2].is_element);
  EXPECT_EQ(record->text(), "s JSHandle@object JSHandle@object JSHandle@primitive null");
  EXPECT_EQ(console_message_from_event(msg("Runtime.consoleAPICalled", {{"type", ""}}), {})->type(), "");
  EXPECT_FALSE(console_message_from_event(Json{{"method", "Runtime.consoleAPICalled"}}, {}));

  struct Case {
    Json details;
    ExceptionText expected;
  } cases[] = {
      {{{"exception", {{"description", "TypeError: x is not a function\n    at f (app.js:3:7)"}}}},
       {"TypeError", "x is not a function", "TypeError: x is not a function\n    at f (app.js:3:7)"}},
      {{{"text", "Uncaught"}, {"stackTrace", {{"callFrames", Json::array({Json{{"url", "u.js"}, {"lineNumber", 3}, {"columnNumber", 7}}})}}}},
       {"", "Uncaught", "Uncaught\n    at <anonymous> (u.js:3:7)"}},
      {{{"exception", {{"description", "a:b"}}}}, {"", "a:b", ""}},
      {{{"exception", {{"description", "Error: a\nb\n    at g (x:1:1)"}}}}, {"Error", "a\nb", "Error: a\nb\n    at g (x:1:1)"}},
      {{{"exception", {{"value", Json{{"k", 1}}}}}}, {"", "{\"k\":1}", ""}},
      {{{"exception", {{"description", "Error: m"}, {"preview", {{"properties", Json::array({1, Json{{"name", "name"}, {"value", "Custom"}}})}}}}}},
       {"Custom", "m", ""}},
      {"text", {"", "", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(format_exception_details(c.details), c.expected) << c.details.dump();
  auto error = web_error_from_event(msg("Runtime.exceptionThrown", {{"exceptionDetails", cases[0].details}}), {});
  ASSERT_TRUE(error);
  EXPECT_EQ(error->name, "TypeError");
}

TEST(CdpDialogAndDownloadEvents, AnswersLogsAndDownloads) {
  FakePeer peer;
  auto page_owner = std::make_shared<int>(0);
  std::weak_ptr<PageState> page = std::reinterpret_pointer_cast<PageState>(page_owner);
  run([&]() -> rt::Task<void> {
    auto dialogs = std::make_shared<DialogList>();
    auto log = std::make_shared<rt::RwLock<std::vector<DialogLogEntry>>>();
    CdpDialogSources sources{peer, "S", [&] { return page; }, dialogs, log};
    DIALOG(msg("Page.javascriptDialogOpening", {{"type", "prompt"}, {"message", "q"}, {"defaultPrompt", "d"}}));
    DIALOG(msg("Page.javascriptDialogOpening", {{"type", "beforeunload"}}));
    DIALOG(msg("Page.javascriptDialogOpening", {{"type", "odd"}}));
    for (int i = 0; i < 100 && peer.commands->size() < 3; ++i) co_await rt::sleep(std::chrono::milliseconds(5));
    CO_ASSERT((peer.commands->size()) == (3u));
    std::multiset<std::string> sent;
    for (auto& c : *peer.commands) sent.insert(c["params"].dump());
    EXPECT_EQ(sent, (std::multiset<std::string>{R"({"accept":false})", R"({"accept":false})", R"({"accept":true})"}));
    {
      auto awaited_ = co_await log->read();
      EXPECT_EQ((*awaited_)[2], (DialogLogEntry{"odd", "", "dispatched"}));
    }

    // A taken prompt answered with text.
    dialogs->add_handler([](const auto&) { return true; });
    DIALOG(msg("Page.javascriptDialogOpening", {{"type", "prompt"}}));
    auto pending = dialogs->pending();
    CO_ASSERT((pending.size()) == (1u));
    EXPECT_EQ(pending[0]->type, DialogType::Prompt);
    EXPECT_TRUE(co_await Dialog::accept(pending[0], std::string("")));
    EXPECT_EQ(peer.commands->back()["params"], (Json{{"accept", true}, {"promptText", ""}}));

    auto downloads = std::make_shared<DownloadList>();
    auto frames = std::make_shared<FrameIdSet>();
    frames->add("MAIN");
    CdpDownloadSources dl{peer, "S", [&] { return page; }, "/tmp/folder", downloads, "CTX", frames};
    for (auto m : {msg("Browser.downloadWillBegin", {{"guid", "g1"}, {"url", "u"}, {"frameId", "MAIN"}}, std::nullopt),
                   msg("Browser.downloadWillBegin", {{"guid", "g2"}, {"frameId", "OTHER"}}, std::nullopt),
                   msg("Browser.downloadWillBegin", {{"guid", "../x"}, {"frameId", "MAIN"}}),
                   msg("Browser.downloadWillBegin", {{"guid", ""}}),
                   msg("Browser.downloadWillBegin", {{"guid", "g3"}}, "T")}) {
      if (lenient_session_match(m, "S")) handle_download_event(m, dl);
    }
    CO_ASSERT((downloads->size()) == (1u));
    auto d = downloads->find("g1");
    EXPECT_EQ(d->current_path(), "/tmp/folder/g1");
    co_await d->cancel()();
    EXPECT_EQ(peer.commands->back()["method"], "Browser.cancelDownload");
    EXPECT_EQ(peer.commands->back()["params"], (Json{{"browserContextId", "CTX"}, {"guid", "g1"}}));
    handle_download_event(msg("Browser.downloadProgress", {{"guid", "g1"}, {"state", "inProgress"}}), dl);
    handle_download_event(msg("Browser.downloadProgress", {{"guid", "g1"}, {"state", "canceled"}}), dl);
    EXPECT_EQ((co_await d->path()).error().text(), CoreError::backend("canceled").text());
    EXPECT_EQ(downloads->size(), 0u);
  }());
}

TEST(CdpPageEventTasks, BurstDoesNotStopConsoleOrDialogs) {
  FakePeer peer;
  auto page_owner = std::make_shared<int>(0);
  std::weak_ptr<PageState> page = std::reinterpret_pointer_cast<PageState>(page_owner);
  PageEventHub hub;
  CdpPageEventSources sources;
  sources.connection = peer;
  sources.session_id = "S";
  sources.page = [page] { return page; };
  sources.events = hub.task_context();
  sources.dialogs = std::make_shared<DialogList>();
  sources.file_choosers = std::make_shared<FileChooserList>();
  sources.downloads = std::make_shared<DownloadList>();
  sources.execution_contexts = std::make_shared<ExecutionContextTable>();
  sources.navigation_request = std::make_shared<NavigationRequestSlot>();
  sources.frames = std::make_shared<FrameIdSet>();
  ContextLogs logs = sources.logs;
  auto tasks = spawn_cdp_page_event_tasks(sources, CdpPageSubscriptions::subscribe(peer.router_ref()));
  // Far more events than a channel holds, sent before the tasks can read them.
  for (int i = 0; i < 6000; ++i) peer.event(msg("Runtime.consoleAPICalled", {{"type", "log"}}));
  for (int i = 0; i < 6000; ++i) peer.event(msg("Page.javascriptDialogOpening", {{"type", "alert"}}));
  run([&]() -> rt::Task<void> {
    for (int i = 0; i < 400; ++i) {
      if (!peer.commands->empty() && (co_await logs.console->read())->size() > 0) break;
      co_await rt::sleep(std::chrono::milliseconds(10));
    }
    auto console_before = (co_await logs.console->read())->size();
    auto commands_before = peer.commands->size();
    EXPECT_GT(console_before, 0u);
    EXPECT_GT(commands_before, 0u);
    // Later events still reach both tasks.
    peer.event(msg("Runtime.consoleAPICalled", {{"type", "warning"}}));
    peer.event(msg("Page.javascriptDialogOpening", {{"type", "confirm"}, {"message", "last"}}));
    bool seen = false;
    for (int i = 0; i < 400 && !seen; ++i) {
      auto log = co_await logs.dialogs->read();
      seen = !log->empty() && log->back().message == "last";
      if (!seen) {
        log.unlock();
        co_await rt::sleep(std::chrono::milliseconds(10));
      }
    }
    EXPECT_TRUE(seen);
    bool warned = false;
    for (int i = 0; i < 400 && !warned; ++i) {
      auto log = co_await logs.console->read();
      warned = !log->empty() && log->back()->type() == "warning";
      if (!warned) {
        log.unlock();
        co_await rt::sleep(std::chrono::milliseconds(10));
      }
    }
    EXPECT_TRUE(warned);
  }());
  tasks->close();
}

// Two pages on one connection: each takes its own session's events; a
// browser-wide download goes to the page that owns its frame.
TEST(CdpPageEventTasks, TwoPagesOnOneConnection) {
  FakePeer peer;
  auto page_owner = std::make_shared<int>(0);
  std::weak_ptr<PageState> page = std::reinterpret_pointer_cast<PageState>(page_owner);
  struct OnePage {
    PageEventHub hub;
    CdpPageEventSources sources;
    std::shared_ptr<CdpPageEventTasks> tasks;
  };
  auto make = [&](std::string session, std::string main_frame) {
    auto p = std::make_unique<OnePage>();
    auto& s = p->sources;
    s.connection = peer;
    s.session_id = session;
    s.page = [page] { return page; };
    s.events = p->hub.task_context();
    s.dialogs = std::make_shared<DialogList>();
    s.file_choosers = std::make_shared<FileChooserList>();
    s.downloads = std::make_shared<DownloadList>();
    s.downloads_folder = "/downloads/" + session;
    s.execution_contexts = std::make_shared<ExecutionContextTable>();
    s.navigation_request = std::make_shared<NavigationRequestSlot>();
    s.frames = std::make_shared<FrameIdSet>();
    s.frames->add(main_frame);
    p->tasks = spawn_cdp_page_event_tasks(s, CdpPageSubscriptions::subscribe(peer.router_ref()));
    return p;
  };
  auto a = make("A", "FA");
  auto b = make("B", "FB");
  for (const auto& m : {msg("Runtime.consoleAPICalled", {{"type", "log"}}, "A"),
                        msg("Runtime.consoleAPICalled", {{"type", "warning"}}, "B"),
                        msg("Runtime.consoleAPICalled", {{"type", "error"}}, std::nullopt),
                        msg("Page.frameAttached", {{"frameId", "FA2"}, {"parentFrameId", "FA"}}, "A"),
                        msg("Browser.downloadWillBegin", {{"guid", "g1"}, {"frameId", "FB"}}, std::nullopt),
                        msg("Browser.downloadWillBegin", {{"guid", "g2"}}, std::nullopt),
                        msg("Runtime.executionContextCreated",
                            {{"context", {{"id", 3}, {"auxData", {{"frameId", "FA"}, {"isDefault", true}}}}}}, "A"),
                        msg("Runtime.consoleAPICalled", {{"type", "info"}}, "A")}) {
    peer.event(m);
  }
  run([&]() -> rt::Task<void> {
    // Each task runs on its own: wait until the last item of each has been seen.
    for (int i = 0; i < 400; ++i) {
      bool done = (co_await a->sources.logs.console->read())->size() >= 2 &&
                  !(co_await b->sources.logs.console->read())->empty() &&
                  (co_await a->sources.execution_contexts->read())->count("FA") == 1 &&
                  a->sources.frames->contains("FA2") && a->sources.downloads->find("g2") &&
                  b->sources.downloads->find("g2");
      if (done) break;
      co_await rt::sleep(std::chrono::milliseconds(5));
    }
    std::vector<std::string> types;
    for (const auto& m : *co_await a->sources.logs.console->read()) types.push_back(m->type());
    EXPECT_EQ(types, (std::vector<std::string>{"log", "info"}));
    auto b_log = co_await b->sources.logs.console->read();
    CO_ASSERT(b_log->size() == 1u);
    EXPECT_EQ((*b_log)[0]->type(), "warning");
    b_log.unlock();
    EXPECT_EQ((*co_await a->sources.execution_contexts->read()).count("FA"), 1u);
    EXPECT_TRUE((*co_await b->sources.execution_contexts->read()).empty());
  }());
  // g1 belongs to B's frame; g2 names no frame and reaches both pages.
  EXPECT_FALSE(a->sources.downloads->find("g1"));
  EXPECT_TRUE(b->sources.downloads->find("g1"));
  EXPECT_TRUE(a->sources.downloads->find("g2") && b->sources.downloads->find("g2"));
  EXPECT_EQ(b->sources.downloads->find("g1")->current_path(), "/downloads/B/g1");
  EXPECT_TRUE(a->sources.frames->contains("FA2"));
  a->tasks->close();
  b->tasks->close();
}

TEST(CdpScreencast, FramesAcknowledgedAndDeliveredUntilStopped) {
  FakePeer peer;
  auto [stop_tx, stop_rx] = rt::oneshot::channel<std::monostate>();
  auto [frames_tx, frames_rx] = rt::mpsc::unbounded_channel<ScreencastFrame>();
  auto task = spawn_cdp_screencast_task(peer, "S", std::move(stop_rx), std::move(frames_tx));
  auto frame = [](Json params, std::optional<std::string> session = "S") {
    return msg("Page.screencastFrame", std::move(params), std::move(session));
  };
  // Queued before the task first runs, then the stop: all of them still count.
  for (const auto& m : {frame({{"data", "AAE="}, {"metadata", {{"timestamp", 12.5}}}, {"sessionId", 3}}),
                        frame({{"data", "AAE="}, {"sessionId", 4}}, "OTHER"),
                        frame({{"data", "%%"}, {"sessionId", 5}}),
                        frame({{"data", "AQ=="}})}) {
    peer.event(m);
  }
  stop_tx.send(std::monostate{});
  double before = unix_time_seconds();
  run([&]() -> rt::Task<void> {
    std::vector<ScreencastFrame> got;
    while (auto f = co_await frames_rx.recv()) got.push_back(std::move(*f));
    CO_ASSERT(got.size() == 2u);
    EXPECT_EQ(got[0].data, (Bytes{0, 1}));
    EXPECT_EQ(got[0].timestamp, 12.5);
    EXPECT_EQ(got[1].data, (Bytes{1}));
    EXPECT_GE(got[1].timestamp, before - 1);
    co_await task.join();
    for (int i = 0; i < 200 && peer.commands->size() < 3; ++i) co_await rt::sleep(std::chrono::milliseconds(5));
    std::multiset<std::int64_t> acks;
    for (auto& c : *peer.commands) {
      EXPECT_EQ(c["method"], "Page.screencastFrameAck");
      EXPECT_EQ(c["sessionId"], "S");
      acks.insert(c["params"]["sessionId"].get<std::int64_t>());
    }
    // The undecodable frame is acknowledged too; the other session's is not.
    EXPECT_EQ(acks, (std::multiset<std::int64_t>{0, 3, 5}));
  }());
}

TEST(CdpScreencast, DroppedStopEndsTheTask) {
  FakePeer peer;
  auto [frames_tx, frames_rx] = rt::mpsc::unbounded_channel<ScreencastFrame>();
  std::optional<rt::JoinHandle<void>> task;
  {
    auto [stop_tx, stop_rx] = rt::oneshot::channel<std::monostate>();
    task.emplace(spawn_cdp_screencast_task(peer, std::nullopt, std::move(stop_rx), std::move(frames_tx)));
  }
  run([&]() -> rt::Task<void> {
    EXPECT_FALSE(co_await frames_rx.recv());
    EXPECT_TRUE(co_await task->join());
  }());
}

}  // namespace
}  // namespace kestrune
