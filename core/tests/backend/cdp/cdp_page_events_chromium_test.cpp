// The CDP page event tasks against a real Chromium page: network records and
// bodies, WebSocket frames, console calls and page errors, dialogs, downloads,
// file choosers and a console burst.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "backend/cdp/page_events.hpp"
#include "backend/cdp/pipe.hpp"
#include "events/download.hpp"
#include "runtime/runtime_test_util.hpp"
#include "support/chromium.hpp"
#include "support/loopback_server.hpp"
#include "support/proc_util.hpp"
#include "util/json.hpp"
#include "util/process.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using rt::testing::run;
using test_support::HttpResponse;
using Events = std::vector<PageEvent>;

// Answers one download request with its head and a first slice of a body it
// never finishes, until stopped: a download that stays in progress.
class EndlessDownloadServer {
 public:
  EndlessDownloadServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~EndlessDownloadServer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/endless"; }

 private:
  bool wait_readable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) return true;
    }
    return false;
  }
  void serve() {
    while (wait_readable(listener_)) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      char buf[4096];
      if (wait_readable(fd) && ::recv(fd, buf, sizeof buf, 0) > 0) {
        std::string head =
            "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
            "Content-Disposition: attachment; filename=\"endless.bin\"\r\nContent-Length: 100000000\r\n\r\n";
        head += std::string(1024, 'x');
        (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        // Hold the connection until the browser lets go or the test ends.
        while (wait_readable(fd) && ::recv(fd, buf, sizeof buf, 0) > 0) {
        }
      }
      ::close(fd);
    }
  }
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string binary_body() {
  std::string s;
  for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
  return s;
}

class CdpPageEventsChromium : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (test_support::chromium_executable().empty()) return;
    server_ = new test_support::LoopbackServer();
    server_->route("/r1", HttpResponse{302, {{"Location", "/r2"}}, ""});
    server_->route("/r2", HttpResponse{302, {{"Location", "/final"}}, ""});
    auto final_page = HttpResponse::text("<html><body>final</body></html>");
    final_page.headers.emplace_back("X-Test", "yes");
    server_->route("/final", final_page);
    server_->route("/bin", HttpResponse{200, {{"Content-Type", "application/octet-stream"}}, binary_body()});
    server_->route("/dl", HttpResponse{200,
                                       {{"Content-Type", "application/octet-stream"},
                                        {"Content-Disposition", "attachment; filename=\"x.txt\""}},
                                       "payload"});
    server_->route("/file", HttpResponse::text("<input type=file id=many multiple><input type=file id=one>"));
    server_->set_ws_handler([](test_support::WsPeer& peer) {
      if (!peer.read()) return;
      peer.send_binary(std::string("\x00\x01\xff", 3));
      peer.close();
    });
    profile_ = new TempDir(std::move(TempDir::create("kestrune-events-").value()));
    auto launched = rt::block_on(CdpPipeTransport::launch(test_support::chromium_executable(),
                                                          profile_->path().string(), test_support::chromium_test_flags()));
    if (!launched || !*launched) return;
    transport_ = new CdpPipeTransport(std::move((*launched)->first));
    record_ = new ChildProcessRecord(std::move((*launched)->second));
    drain_in_background(record_->child.take_std_err());
  }
  static void TearDownTestSuite() {
    if (record_) (void)rt::block_on(record_->kill_and_wait());
    // Only now: a browser still running may write into a downloads folder again.
    delete old_folders_;
    old_folders_ = nullptr;
    delete record_;
    delete transport_;
    delete profile_;
    delete server_;
    record_ = nullptr;
    transport_ = nullptr;
    profile_ = nullptr;
    server_ = nullptr;
  }

  void SetUp() override {
    KESTRUNE_REQUIRE_CHROMIUM();
    ASSERT_TRUE(transport_) << "chromium did not start";
    auto created = send("Target.createTarget", {{"url", "about:blank"}});
    ASSERT_TRUE(created) << created.error().text();
    target_id_ = (*created)["targetId"].get<std::string>();
    // The receivers exist before the session is set up, so nothing of it is missed.
    auto subscriptions = CdpPageSubscriptions::subscribe(*transport_->router());
    auto attached = send("Target.attachToTarget", {{"targetId", target_id_}, {"flatten", true}});
    ASSERT_TRUE(attached) << attached.error().text();
    session_ = (*attached)["sessionId"].get<std::string>();
    auto folder = make_downloads_folder();
    ASSERT_TRUE(folder) << folder.error().text();
    downloads_folder_ = std::move(*folder);

    sources_.connection = *transport_;
    sources_.session_id = session_;
    sources_.page = [weak = page_] { return weak; };
    sources_.events = hub_.task_context();
    sources_.dialogs = std::make_shared<DialogList>();
    sources_.file_choosers = std::make_shared<FileChooserList>();
    sources_.downloads = std::make_shared<DownloadList>();
    sources_.downloads_folder = downloads_folder_.path().string();
    sources_.execution_contexts = std::make_shared<ExecutionContextTable>();
    sources_.navigation_request = std::make_shared<NavigationRequestSlot>();
    sources_.frames = std::make_shared<FrameIdSet>();
    sources_.frames->add(target_id_);
    tasks_ = spawn_cdp_page_event_tasks(sources_, std::move(subscriptions));
    for (const char* domain : {"Page.enable", "Runtime.enable", "Network.enable"}) {
      auto r = send(domain, Json::object(), session_);
      ASSERT_TRUE(r) << domain << ": " << r.error().text();
    }
  }
  void TearDown() override {
    if (tasks_) tasks_->close();
    if (!target_id_.empty()) (void)send("Target.closeTarget", {{"targetId", target_id_}});
    if (downloads_folder_.valid()) {
      if (!old_folders_) old_folders_ = new std::vector<TempDir>();
      old_folders_->push_back(std::move(downloads_folder_));
    }
  }

  static Result<Json> send(std::string method, Json params, std::optional<std::string> session = std::nullopt) {
    auto r = rt::block_on(transport_->send_command(std::move(method), std::move(params), std::move(session)));
    if (!r) return std::unexpected(CoreError::backend(r.error().message));
    return std::move(*r);
  }
  Result<Json> evaluate(std::string expression) {
    Json params = {{"expression", std::move(expression)}, {"awaitPromise", true}, {"returnByValue", true},
                   {"userGesture", true}};
    auto r = send("Runtime.evaluate", std::move(params), session_);
    if (r && r->contains("exceptionDetails")) return std::unexpected(CoreError::evaluation((*r)["exceptionDetails"].dump()));
    if (r) return (*r)["result"].value("value", Json());
    return r;
  }
  // Navigates and waits until the new document has loaded.
  Result<Json> navigate(std::string url, std::optional<std::string> lands_at = std::nullopt) {
    auto r = send("Page.navigate", {{"url", url}}, session_);
    if (!r) return r;
    std::string check = "document.readyState === 'complete' && location.href === '" + lands_at.value_or(url) + "'";
    if (!test_support::wait_until([&] { return evaluate(check).value_or(false) == true; })) {
      return std::unexpected(CoreError::timeout(10000, "load of " + url));
    }
    return r;
  }

  // Collects page events until `done` says so (or 20 s pass).
  Events collect(PageEventReceiver& rx, std::function<bool(const Events&)> done) {
    auto body = [](PageEventReceiver* rx, std::function<bool(const Events&)> done) -> rt::Task<Events> {
      Events out;
      auto deadline = rt::Clock::now() + 20s;
      while (!done(out)) {
        auto next = rx->recv();
        auto got = co_await rt::with_deadline(deadline, std::move(next));
        if (!got) break;
        if (*got) out.push_back(std::move(**got));
      }
      co_return out;
    };
    return run(body(&rx, std::move(done)));
  }

  inline static test_support::LoopbackServer* server_ = nullptr;
  inline static TempDir* profile_ = nullptr;
  inline static CdpPipeTransport* transport_ = nullptr;
  inline static ChildProcessRecord* record_ = nullptr;
  inline static std::vector<TempDir>* old_folders_ = nullptr;

  std::shared_ptr<int> page_owner_ = std::make_shared<int>(0);
  std::weak_ptr<PageState> page_ = std::reinterpret_pointer_cast<PageState>(page_owner_);
  std::string target_id_;
  std::string session_;
  TempDir downloads_folder_;
  PageEventHub hub_;
  CdpPageEventSources sources_;
  std::shared_ptr<CdpPageEventTasks> tasks_;
};

template <class T>
std::shared_ptr<T> payload(const PageEvent& e) {
  auto* p = e.get_if<std::shared_ptr<T>>();
  return p ? *p : nullptr;
}

bool has_header(const HeaderList& list, std::string_view name, std::string_view value = {}) {
  for (const auto& [k, v] : list) {
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }) &&
        (value.empty() || v == value)) {
      return true;
    }
  }
  return false;
}

TEST_F(CdpPageEventsChromium, RedirectChainBodiesAndHeaderLists) {
  auto rx = hub_.sender.subscribe();
  ASSERT_TRUE(navigate(server_->url("/r1"), server_->url("/final")));
  auto events = collect(rx, [](const Events& es) {
    return !es.empty() && es.back().kind == PageEvent::Kind::RequestFinished &&
           payload<Request>(es.back())->url().ends_with("/final");
  });
  using K = PageEvent::Kind;
  std::vector<K> kinds;
  for (const auto& e : events) {
    if (e.kind >= K::Request && e.kind <= K::RequestFailed) kinds.push_back(e.kind);
  }
  ASSERT_EQ(kinds, (std::vector<K>{K::Request, K::Response, K::RequestFinished, K::Request, K::Response,
                                   K::RequestFinished, K::Request, K::Response, K::RequestFinished}));
  auto final_request = payload<Request>(events.back());
  auto second = final_request->redirected_from();
  ASSERT_TRUE(second);
  auto first = second->redirected_from();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->url().ends_with("/r1"));
  EXPECT_EQ(first->redirected_to(), second);
  EXPECT_EQ(second->redirected_to(), final_request);
  EXPECT_TRUE(final_request->is_navigation());
  EXPECT_EQ(current_navigation_request(*sources_.navigation_request), final_request);

  run([&]() -> rt::Task<void> {
    auto redirect = co_await first->response();
    EXPECT_TRUE(redirect && redirect->status() == 302);
    if (!redirect) co_return;
    auto response = final_request->current_response();
    EXPECT_TRUE(response);
    if (!response) co_return;
    EXPECT_EQ(response->status(), 200);
    EXPECT_EQ((co_await response->text()).value_or(""), "<html><body>final</body></html>");
    EXPECT_TRUE(co_await response->finished());
    // Full lists as sent and received: the request's has Host, the response's the server's own header.
    auto request_headers = co_await final_request->all_headers();
    EXPECT_TRUE(request_headers && has_header(*request_headers, "Host"));
    auto response_headers = co_await response->all_headers();
    EXPECT_TRUE(response_headers && has_header(*response_headers, "X-Test", "yes"));
    // Each hop's response keeps its own list.
    auto first_response_headers = co_await redirect->all_headers();
    EXPECT_TRUE(first_response_headers && has_header(*first_response_headers, "Location", "/r2"));
    EXPECT_FALSE(has_header(*response_headers, "Location"));
    EXPECT_GT((co_await final_request->sizes()).value_or(RequestSizes{}).response_body_size, 0u);
    EXPECT_GT(final_request->timing().start_time, 0);
  }());

  auto fetched = evaluate("fetch('/bin').then(r => r.arrayBuffer()).then(b => b.byteLength)");
  ASSERT_TRUE(fetched) << fetched.error().text();
  EXPECT_EQ(*fetched, 256);
  auto binary = collect(rx, [](const Events& es) {
    return !es.empty() && es.back().kind == PageEvent::Kind::RequestFinished &&
           payload<Request>(es.back())->url().ends_with("/bin");
  });
  ASSERT_FALSE(binary.empty());
  run([&]() -> rt::Task<void> {
    auto response = payload<Request>(binary.back())->current_response();
    EXPECT_TRUE(response);
    if (!response) co_return;
    auto body = co_await response->body();
    auto expected = binary_body();
    EXPECT_EQ(body.value_or(Bytes{}), Bytes(expected.begin(), expected.end()));
  }());
}

TEST_F(CdpPageEventsChromium, WebSocketFramesAndClose) {
  ASSERT_TRUE(navigate(server_->url("/final")));
  auto rx = hub_.sender.subscribe();
  auto opened = evaluate("window.ws = new WebSocket('" + server_->ws_url("/ws") +
                         "'); window.ws.binaryType = 'arraybuffer';"
                         "new Promise(r => window.ws.onopen = () => r(true))");
  ASSERT_TRUE(opened) << opened.error().text();
  auto events = collect(rx, [](const Events& es) { return !es.empty() && es.back().kind == PageEvent::Kind::WebSocket; });
  ASSERT_FALSE(events.empty());
  auto socket = payload<WebSocket>(events.back());
  ASSERT_TRUE(socket);
  EXPECT_EQ(socket->url(), server_->ws_url("/ws"));
  auto frames = socket->subscribe();
  ASSERT_TRUE(evaluate("window.ws.send('hello'); true"));
  std::vector<WebSocketEvent> got = run([&]() -> rt::Task<std::vector<WebSocketEvent>> {
    std::vector<WebSocketEvent> out;
    while (out.empty() || out.back().kind != WebSocketEvent::Kind::Close) {
      auto next = frames.recv();
      auto e = co_await rt::with_timeout(20s, std::move(next));
      if (!e || !*e) break;
      out.push_back(std::move(**e));
    }
    co_return out;
  }());
  using K = WebSocketEvent::Kind;
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (WebSocketEvent{K::FrameSent, {false, {'h', 'e', 'l', 'l', 'o'}}, {}}));
  EXPECT_EQ(got[1], (WebSocketEvent{K::FrameReceived, {true, {0x00, 0x01, 0xff}}, {}}));
  EXPECT_EQ(got[2].kind, K::Close);
  EXPECT_TRUE(socket->is_closed());
}

TEST_F(CdpPageEventsChromium, ConsoleCallsAndPageErrors) {
  auto rx = hub_.sender.subscribe();
  ASSERT_TRUE(evaluate("console.log('hi', 5, {a: 1}, document.documentElement); console.warn('careful'); "
                       "setTimeout(() => { throw new TypeError('boom'); }, 0); true"));
  auto events = collect(rx, [](const Events& es) {
    int console = 0, errors = 0;
    for (const auto& e : es) {
      console += e.kind == PageEvent::Kind::Console;
      errors += e.kind == PageEvent::Kind::PageError;
    }
    return console >= 2 && errors >= 1;
  });
  std::vector<std::shared_ptr<ConsoleMessage>> console;
  std::shared_ptr<WebError> error;
  for (const auto& e : events) {
    if (auto m = payload<ConsoleMessage>(e)) console.push_back(m);
    if (auto w = payload<WebError>(e)) error = w;
  }
  ASSERT_EQ(console.size(), 2u);
  EXPECT_EQ(console[0]->type(), "log");
  ASSERT_EQ(console[0]->args().size(), 4u);
  EXPECT_EQ(console[0]->args()[0].value, SerializedValue(SerializedValue::Str{"hi"}));
  EXPECT_FALSE(console[0]->args()[1].object_id);
  EXPECT_TRUE(console[0]->args()[2].object_id && !console[0]->args()[2].is_element);
  EXPECT_TRUE(console[0]->args()[3].object_id && console[0]->args()[3].is_element);
  EXPECT_GT(console[0]->timestamp(), 0u);
  EXPECT_EQ(console[1]->type(), "warning");
  EXPECT_EQ(console[1]->text(), "careful");
  auto logged = run([&]() -> rt::Task<std::size_t> { co_return (co_await sources_.logs.console->read())->size(); }());
  EXPECT_EQ(logged, 2u);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->name, "TypeError");
  EXPECT_EQ(error->message, "boom");
  EXPECT_TRUE(error->stack.starts_with("TypeError: boom\n    at ")) << error->stack;
}

TEST_F(CdpPageEventsChromium, DialogsAnsweredAutomaticallyOrByAListener) {
  // Nobody listens: alert and confirm are dismissed, prompt too (null).
  EXPECT_EQ(evaluate("alert('a'); confirm('c')").value_or(Json("unanswered")), false);
  EXPECT_EQ(evaluate("prompt('p', 'd')").value_or(Json("unanswered")), Json());
  // A listener takes the dialog and answers the prompt with text.
  auto id = hub_.on("dialog", [](const PageEvent& e) {
    rt::spawn(Dialog::accept(payload<Dialog>(e), std::string("typed"))).detach();
  });
  EXPECT_EQ(evaluate("prompt('q')").value_or(Json()), "typed");
  EXPECT_TRUE(hub_.remove_listener(id));
  EXPECT_FALSE(hub_.listeners->contains("dialog"));

  // beforeunload (the page needs a user gesture first) is accepted: the reload goes on.
  ASSERT_TRUE(navigate(server_->url("/final")));
  ASSERT_TRUE(evaluate("window.onbeforeunload = e => { e.preventDefault(); e.returnValue = 'stay'; }; true"));
  for (const char* type : {"mousePressed", "mouseReleased"}) {
    Json click = {{"type", type}, {"x", 5}, {"y", 5}, {"button", "left"}, {"clickCount", 1}};
    ASSERT_TRUE(send("Input.dispatchMouseEvent", click, session_));
  }
  auto rx = hub_.sender.subscribe();
  ASSERT_TRUE(evaluate("setTimeout(() => location.reload(), 0); true"));
  auto navigated = collect(rx, [](const Events& es) {
    return !es.empty() && es.back().kind == PageEvent::Kind::FrameNavigated;
  });
  EXPECT_FALSE(navigated.empty());

  auto log = run([&]() -> rt::Task<std::vector<DialogLogEntry>> { co_return *co_await sources_.logs.dialogs->read(); }());
  std::vector<std::string> types;
  for (const auto& entry : log) {
    types.push_back(entry.type);
    EXPECT_EQ(entry.action, "dispatched");
  }
  EXPECT_EQ(types, (std::vector<std::string>{"alert", "confirm", "prompt", "prompt", "beforeunload"}));
}

TEST_F(CdpPageEventsChromium, DownloadsLandInTheFolderAndCanBeCancelled) {
  Json behavior = {{"behavior", "allowAndName"}, {"downloadPath", downloads_folder_.path().string()},
                   {"eventsEnabled", true}};
  ASSERT_TRUE(send("Browser.setDownloadBehavior", behavior));
  auto seen = std::make_shared<std::vector<std::shared_ptr<Download>>>();
  auto mutex = std::make_shared<std::mutex>();
  sources_.downloads->handlers.push([seen, mutex](const std::shared_ptr<Download>& d) {
    std::lock_guard lk(*mutex);
    seen->push_back(d);
    return true;
  });
  auto count = [&] {
    std::lock_guard lk(*mutex);
    return seen->size();
  };
  ASSERT_TRUE(navigate(server_->url("/final")));
  auto click = [&](const std::string& url) {
    return evaluate("{ const a = document.createElement('a'); a.href = '" + url +
                    "'; a.download = ''; document.body.appendChild(a); a.click(); } true");
  };
  ASSERT_TRUE(click("/dl"));
  ASSERT_TRUE(test_support::wait_until([&] { return count() == 1; }));
  auto done = (*seen)[0];
  EXPECT_EQ(done->suggested_filename(), "x.txt");
  auto path = run(done->path());
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(*path, (downloads_folder_.path() / done->guid()).string());
  std::ifstream file(*path);
  std::stringstream content;
  content << file.rdbuf();
  EXPECT_EQ(content.str(), "payload");

  EndlessDownloadServer endless;
  ASSERT_TRUE(click(endless.url()));
  ASSERT_TRUE(test_support::wait_until([&] { return count() == 2; }));
  auto pending = (*seen)[1];
  auto cancelled = run(pending->cancel()());
  ASSERT_TRUE(cancelled) << cancelled.error().text();
  auto state = run(pending->wait_for_terminal_state());
  EXPECT_EQ(state, (DownloadState{DownloadState::Kind::Failed, "canceled"}));
  EXPECT_EQ(sources_.downloads->size(), 0u);
}

TEST_F(CdpPageEventsChromium, FileChoosersReportTheirMultipleFlag) {
  auto choosers = std::make_shared<std::vector<std::shared_ptr<FileChooser>>>();
  auto mutex = std::make_shared<std::mutex>();
  sources_.file_choosers->push([choosers, mutex](const std::shared_ptr<FileChooser>& c) {
    std::lock_guard lk(*mutex);
    choosers->push_back(c);
    return true;
  });
  auto count = [&] {
    std::lock_guard lk(*mutex);
    return choosers->size();
  };
  ASSERT_TRUE(navigate(server_->url("/file")));
  ASSERT_TRUE(send("Page.setInterceptFileChooserDialog", {{"enabled", true}}, session_));
  ASSERT_TRUE(evaluate("document.getElementById('many').click(); true"));
  ASSERT_TRUE(test_support::wait_until([&] { return count() == 1; }));
  ASSERT_TRUE(evaluate("document.getElementById('one').click(); true"));
  ASSERT_TRUE(test_support::wait_until([&] { return count() == 2; }));
  EXPECT_TRUE((*choosers)[0]->multiple);
  EXPECT_FALSE((*choosers)[1]->multiple);
  EXPECT_FALSE((*choosers)[0]->object_id.empty());
}

TEST_F(CdpPageEventsChromium, ConsoleBurstLeavesConsoleAndDialogsWorking) {
  // Far more console calls than a channel holds, then a dialog and one more call.
  auto r = evaluate("for (let i = 0; i < 6000; i++) console.log(i); alert('after burst'); console.warn('last'); true");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(test_support::wait_until([&] {
    return run([&]() -> rt::Task<bool> {
      auto log = co_await sources_.logs.console->read();
      co_return !log->empty() && log->back()->type() == "warning";
    }());
  }));
  EXPECT_EQ(evaluate("confirm('still answered')").value_or(Json("unanswered")), false);
}

}  // namespace
}  // namespace kestrune
