// Core pages and browsers on the WebKit backend, against the scripted peer
// launched through the real launch path.
#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "backend/dispatch/dispatch.hpp"
#include "backend/webkit/page_state.hpp"
#include "backend/webkit/webkit_peer_harness.hpp"
#include "browser/browser.hpp"
#include "browser/browser_context.hpp"
#include "browser/state.hpp"
#include "events/frame_cache.hpp"
#include "runtime/mpsc.hpp"
#include "events/file_chooser.hpp"
#include "network/network.hpp"
#include "page/page.hpp"
#include "page/upload_files.hpp"
#include "support/proc_util.hpp"
#include "support/test_file_scope.hpp"

namespace KESTRUNE_TEST_FILE {

using namespace kestrune;
using nlohmann::json;
using test_support::run;

// A WebKit browser launched through the core's browser state on the peer.
struct CorePeer {
  webkit_test::Peer peer;
  std::optional<Browser> browser;

  CorePeer() {
    LaunchConfig config;
    config.browser = BrowserKind::Webkit;
    config.backend = BackendKind::WebKit;
    auto state = BrowserState::create(LaunchMode{LaunchMode::Launch{}}, config);
    auto launched = run(state.launch_default());
    if (!launched) throw std::runtime_error("launch: " + launched.error().text());
    browser = Browser::create(std::move(state));
  }
  ~CorePeer() {
    run(browser->close());
    EXPECT_EQ(peer.violations(), std::vector<std::string>{});
  }
  Page new_page(const BrowserContext& context) {
    auto page = run(context.new_page());
    if (!page) throw std::runtime_error("new page: " + page.error().text());
    return *page;
  }
  Page new_page() { return new_page(browser->default_context()); }
  AnyBrowser any_browser() {
    auto state = run(browser->state()->read());
    return state->browsers.at("default").browser;
  }
};

// The page's events as they are published.
struct Events {
  PageEventReceiver rx;
  explicit Events(const Page& page) : rx(page.backend().event_hub()->sender.subscribe()) {}
  PageEvent next(PageEvent::Kind kind) {
    for (;;) {
      auto r = run(rt::with_timeout(std::chrono::seconds(10), rx.recv()));
      if (!r || !*r) throw std::runtime_error("no page event");
      if ((**r).kind == kind) return std::move(**r);
    }
  }
};

TEST(WebKitCoreBrowser, LaunchesListsCreatesAndClosesContexts) {
  CorePeer b;
  EXPECT_EQ(b.browser->backend(), BackendKind::WebKit);
  EXPECT_TRUE(b.browser->version().starts_with("webkit-playwright/")) << b.browser->version();
  AnyBrowser any = b.any_browser();
  ASSERT_NE(any.webkit(), nullptr);
  EXPECT_EQ(any.kind(), BackendKind::WebKit);

  auto first = b.new_page();
  auto second = b.new_page();
  ASSERT_TRUE(first.backend().webkit());
  EXPECT_EQ(first.backend().kind(), BackendKind::WebKit);
  ASSERT_TRUE(run(first.close()));
  EXPECT_TRUE(first.is_closed());
  auto listed = run(any.list_pages());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().webkit()->page_proxy_id(), second.backend().webkit()->page_proxy_id());

  // A named context is a browser context of its own, deleted at its close.
  auto context = b.browser->new_context(std::nullopt);
  auto in_context = b.new_page(context);
  ASSERT_TRUE(run(in_context.goto_url("http://x.test/")));
  run(context.close());
  auto created = b.peer.commands("Playwright.createContext");
  ASSERT_EQ(created.size(), 2u);  // the default context and the named one
  auto deleted = b.peer.commands("Playwright.deleteContext");
  ASSERT_EQ(deleted.size(), 1u);
  auto pages = b.peer.commands("Playwright.createPage");
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[2]["command"]["params"]["browserContextId"], deleted[0]["command"]["params"]["browserContextId"]);
}

// A context with options: its language is set once it exists, its options
// are kept for its pages' targets, and each new page follows them. A
// context without options sends no language.
TEST(WebKitCoreBrowser, ContextOptionsReachTheContextAndItsPages) {
  CorePeer b;
  BrowserContextOptions options;
  options.emulation.locale = "fr-CH";
  options.emulation.timezone_id = "Europe/Zurich";
  auto context = b.browser->new_context(options);
  auto page = b.new_page(context);
  auto plain = b.browser->new_context(BrowserContextOptions{});
  (void)b.new_page(plain);
  auto bare = b.browser->new_context(std::nullopt);
  (void)b.new_page(bare);

  const auto created = b.peer.commands("Playwright.createContext");
  ASSERT_EQ(created.size(), 4u);  // the default context and three named ones
  const auto languages = b.peer.sent("Playwright.setLanguages");
  ASSERT_FALSE(languages.empty());
  const std::string id = languages.front()["browserContextId"].get<std::string>();
  EXPECT_EQ(languages.front()["languages"], json::array({"fr-CH"}));
  for (const auto& l : languages) EXPECT_EQ(l["browserContextId"], id);
  // Set between the context's creation and its first page.
  const auto methods = b.peer.methods();
  const auto first_language = std::find(methods.begin(), methods.end(), "Playwright.setLanguages");
  EXPECT_EQ(std::count(methods.begin(), first_language, "Playwright.createContext"), 2);
  EXPECT_EQ(std::count(methods.begin(), first_language, "Playwright.createPage"), 0);
  // The page's target got the time zone in its set-up and again from the context's options.
  const std::string target = page.backend().webkit()->target_id();
  int zones = 0;
  for (const auto& e : b.peer.commands("Page.setTimeZone")) {
    EXPECT_EQ(e.value("target", ""), target);
    EXPECT_EQ(e["command"]["params"]["timeZone"], "Europe/Zurich");
    ++zones;
  }
  EXPECT_EQ(zones, 2);
  // The kept options go with the context.
  auto any = b.any_browser();
  EXPECT_TRUE(any.webkit()->context_options->load(id));
  run(context.close());
  EXPECT_FALSE(any.webkit()->context_options->load(id));
}

TEST(WebKitCorePage, NavigatesReloadsAndGoesThroughHistory) {
  CorePeer b;
  auto page = b.new_page();
  auto first = run(page.goto_url("http://one.test/"));
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(*first);
  EXPECT_EQ((*first)->status(), 200);
  ASSERT_TRUE(run(page.goto_url("http://two.test/")));
  EXPECT_EQ(page.url(), "http://two.test/");
  auto back = run(page.go_back());
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(page.url(), "http://one.test/");
  auto forward = run(page.go_forward());
  ASSERT_TRUE(forward) << forward.error().text();
  EXPECT_EQ(page.url(), "http://two.test/");
  auto reloaded = run(page.reload());
  ASSERT_TRUE(reloaded) << reloaded.error().text();
  ASSERT_TRUE(*reloaded);
  EXPECT_EQ((*reloaded)->url(), "http://two.test/");
  ASSERT_TRUE(run(page.close()));
  auto closed = run(page.reload());
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text(), "backend error: webkit: page is closed");
}

TEST(WebKitCorePage, FrameTreeComesFromTheResourceTree) {
  CorePeer b;
  auto page = b.new_page();
  ASSERT_TRUE(run(page.goto_url("http://frames.peer.test/")));
  auto tree = run(page.backend().frame_tree());
  ASSERT_TRUE(tree) << tree.error().text();
  ASSERT_EQ(tree->size(), 4u);
  const auto main = *page.backend().main_frame_id();
  EXPECT_EQ((*tree)[0].frame_id, main);
  EXPECT_EQ((*tree)[0].parent_frame_id, std::nullopt);
  EXPECT_EQ((*tree)[0].url, "http://frames.peer.test/");
  // Depth first, names as the tree has them (nothing is evaluated).
  EXPECT_EQ((*tree)[1].name, "outer");
  EXPECT_EQ((*tree)[1].parent_frame_id, main);
  EXPECT_EQ((*tree)[2].name, "inner");
  EXPECT_EQ((*tree)[2].parent_frame_id, (*tree)[1].frame_id);
  EXPECT_EQ((*tree)[3].name, "");
  EXPECT_EQ((*tree)[3].parent_frame_id, main);
  // The core page's frames follow the page's frame events.
  EXPECT_EQ(page.frames().size(), 4u);
  for (const auto& method : b.peer.methods()) EXPECT_NE(method, "Runtime.evaluate");
}

// File choosers: the input is asked whether it takes several files (a failed
// question counts as no); an event without a usable element, or one that
// comes after the core page went, offers nothing.
TEST(WebKitCorePage, FileChoosersAskTheInputAndNeedTheirPage) {
  CorePeer b;
  std::optional<Page> page = b.new_page();
  const WebKitPage wk = *page->backend().webkit();
  auto offered = rt::mpsc::unbounded_channel<std::shared_ptr<FileChooser>>();
  wk.state()->file_choosers->push([tx = offered.first](const std::shared_ptr<FileChooser>& chooser) {
    (void)tx.send(chooser);
    return true;
  });
  auto next = [&] {
    auto got = run(rt::with_timeout(std::chrono::seconds(10), offered.second.recv()));
    if (!got || !*got) throw std::runtime_error("no file chooser");
    return **got;
  };
  auto input = run(wk.query_selector("#files"));
  ASSERT_TRUE(input);
  b.peer.script("document.getElementById('files').multiple = true;");
  b.peer.emit("target", "Page.fileChooserOpened", json::object());
  b.peer.emit("target", "Page.fileChooserOpened", {{"element", {{"objectId", 7}}}});
  b.peer.emit("target", "Page.fileChooserOpened", {{"element", {{"objectId", input->object_id}}}});
  auto several = next();
  EXPECT_EQ(several->object_id, input->object_id);
  EXPECT_TRUE(several->multiple);
  EXPECT_FALSE(several->page.expired());
  b.peer.emit("target", "Page.fileChooserOpened", {{"element", {{"objectId", "node:gone"}}}});
  auto failed = next();
  EXPECT_EQ(failed->object_id, "node:gone");
  EXPECT_FALSE(failed->multiple);
  auto questions = [&] {
    std::vector<json> out;
    for (const auto& p : b.peer.sent("Runtime.callFunctionOn"))
      if (p["functionDeclaration"] == "function(){return !!this.multiple}") out.push_back(p);
    return out;
  };
  const auto asked = questions();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0], (json{{"objectId", input->object_id},
                             {"functionDeclaration", "function(){return !!this.multiple}"},
                             {"returnByValue", true},
                             {"awaitPromise", false}}));

  // The page's state outlives every handle to it: with all of them dropped,
  // the next chooser still asks its input.
  several.reset();
  failed.reset();
  page.reset();
  b.peer.emit("target", "Page.fileChooserOpened", {{"element", {{"objectId", input->object_id}}}});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (questions().size() < 3) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(questions().back()["objectId"], input->object_id);
}

TEST(WebKitCorePage, ConsoleMessagesAndPageErrorsNameTheCorePage) {
  CorePeer b;
  auto page = b.new_page();
  Events ev(page);
  b.peer.emit("target", "Console.messageAdded",
              {{"message", {{"level", "WARNING"}, {"source", "console-api"}, {"text", "ignored"}, {"url", "u"},
                            {"parameters", {{{"type", "string"}, {"value", "hi"}}, {{"type", "undefined"}},
                                            {{"type", "object"}, {"subtype", "node"}, {"objectId", "O1"}}}}}}});
  b.peer.emit("target", "Console.messageAdded", {{"message", {{"level", "info"}, {"text", "plain"}}}});
  b.peer.emit("target", "Console.messageAdded",
              {{"message", {{"level", "error"}, {"source", "javascript"}, {"text", "TypeError: boom"},
                            {"stackTrace", {{"callFrames", {{{"functionName", "f"}, {"url", "u.js"}, {"lineNumber", 1}, {"columnNumber", 2}},
                                                            {{"url", "v.js"}}}}}}}}});
  auto first = *ev.next(PageEvent::Kind::Console).get_if<std::shared_ptr<ConsoleMessage>>();
  EXPECT_EQ(first->type(), "log");
  EXPECT_EQ(first->location(), (ConsoleLocation{"u", 1, 1}));
  ASSERT_EQ(first->args().size(), 3u);
  EXPECT_TRUE(first->text().starts_with("hi ")) << first->text();  // parameters, not the message's own text
  EXPECT_TRUE(first->args()[2].is_element);
  EXPECT_EQ(first->args()[2].object_id, "O1");
  EXPECT_EQ(first->page().lock(), page.shared_state());
  auto second = *ev.next(PageEvent::Kind::Console).get_if<std::shared_ptr<ConsoleMessage>>();
  EXPECT_EQ(second->type(), "info");
  EXPECT_EQ(second->text(), "plain");
  auto error = *ev.next(PageEvent::Kind::PageError).get_if<std::shared_ptr<WebError>>();
  EXPECT_EQ(error->name, "TypeError");
  EXPECT_EQ(error->message, "boom");
  EXPECT_EQ(error->stack, "TypeError: boom\n    at f (u.js:1:2)\n    at unknown (v.js:0:0)");
  EXPECT_EQ(error->page.lock(), page.shared_state());
  // The messages land in the context's log, which the page adopted.
  auto logged = run([](Browser browser) -> rt::Task<std::size_t> {
    std::shared_ptr<ConsoleLogList> log;
    {
      auto state = co_await browser.state()->read();
      log = state->browsers.at("default").contexts.at("default").handlers.logs.console;
    }
    co_return (co_await log->read())->size();
  }(*b.browser));
  EXPECT_EQ(logged, 2u);
}

// A console message of the page's target and a dialog of its page proxy that
// the browser sends in the same breath both arrive, a hundred times over,
// whichever comes first and in every play order.
TEST(WebKitCorePage, ConsolesAndDialogsSentTogetherAllArrive) {
  const json console = {{"to", "target"}, {"method", "Console.messageAdded"},
                        {"params", {{"message", {{"source", "console-api"}, {"level", "log"}, {"text", "hi"}}}}}};
  const json dialog = {{"to", "proxy"}, {"method", "Dialog.javascriptDialogOpening"},
                       {"params", {{"type", "alert"}, {"message", "hey"}}}};
  constexpr std::size_t kPairs = 100;
  for (const char* order : {"written", "reversed", "together"}) {
    for (const bool console_first : {true, false}) {
      const std::string name = fmt::format("{}, {} first", order, console_first ? "console" : "dialog");
      CorePeer b;
      auto page = b.new_page();
      Events ev(page);
      b.peer.control({{"op", "order"}, {"order", order}});
      const json pair = console_first ? json::array({console, dialog}) : json::array({dialog, console});
      b.peer.control({{"op", "play"}, {"events", pair}, {"times", kPairs}});
      std::size_t consoles = 0;
      for (; consoles < kPairs; ++consoles) {
        try {
          (void)ev.next(PageEvent::Kind::Console);
        } catch (const std::exception&) {
          break;
        }
      }
      EXPECT_EQ(consoles, kPairs) << name;
      // Nobody listens for dialogs: each is dismissed through the page proxy.
      EXPECT_TRUE(test_support::wait_until(
          [&] { return b.peer.commands("Dialog.handleJavaScriptDialog").size() >= kPairs; }))
          << name << ": " << b.peer.commands("Dialog.handleJavaScriptDialog").size() << " dialogs answered";
      EXPECT_EQ(b.peer.commands("Dialog.handleJavaScriptDialog").size(), kPairs) << name;
    }
  }
}

// Files given as buffers: written into a private folder of the page and set
// by path; the folder goes with the page.
TEST(WebKitCorePage, BufferUploadsGoThroughThePagesOwnFolder) {
  CorePeer b;
  auto page = b.new_page();
  auto folder = page.backend().upload_folder();
  ASSERT_TRUE(folder) << folder.error().text();
  EXPECT_TRUE(folder->path().filename().string().starts_with("kestrune-files-")) << folder->path();
  EXPECT_EQ(page.backend().upload_folder()->path(), folder->path());  // one per page
  EXPECT_NE(b.new_page().backend().upload_folder()->path(), folder->path());
  const std::vector<FilePayload> payloads = {FilePayload{"a/b.txt", "text/plain", Bytes{'h', 'i'}}};
  auto written = write_upload_payloads(folder->path(), payloads);
  ASSERT_TRUE(written) << written.error().text();
  auto input = run(page.backend().webkit()->query_selector("#f"));
  ASSERT_TRUE(input) << input.error().text();
  ASSERT_TRUE(run(AnyElement(AnyElement::WebKit{*input}).set_input_files(*written)));
  const auto sent = b.peer.sent("DOM.setInputFiles");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["paths"], json(*written));
  const std::filesystem::path file = written->front();
  EXPECT_EQ(file.filename(), "a_b.txt");
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "hi");
  ASSERT_TRUE(run(page.close()));
  EXPECT_FALSE(std::filesystem::exists(folder->path()));
}

// A media reset reaches the browser as the empty media type.
TEST(WebKitCorePage, AMediaResetSendsTheEmptyType) {
  CorePeer b;
  auto page = b.new_page();
  ASSERT_TRUE(run(page.emulate_media(EmulatedMedia{.media = MediaFeature(std::optional<std::string>("print"))})));
  ASSERT_TRUE(run(page.emulate_media(EmulatedMedia{.media = MediaFeature(std::optional<std::string>())})));
  EXPECT_EQ(b.peer.sent("Page.setEmulatedMedia"), (std::vector<json>{{{"media", "print"}}, {{"media", ""}}}));
}

// Downloads reach the core page's listeners: named, failed, unknown page,
// bad uuid, unnamed.
TEST(WebKitCorePage, DownloadsTable) {
  CorePeer b;
  auto page = b.new_page();
  Events ev(page);
  page.on("download", [](const PageEvent&) {});  // downloads are published while someone listens
  const WebKitPage& wk = *page.backend().webkit();
  const std::string proxy = wk.page_proxy_id();
  const std::string folder = b.any_browser().webkit()->downloads_dir->path().native();
  auto created = [&](std::string proxy_id, std::string uuid) {
    b.peer.emit("browser", "Playwright.downloadCreated", {{"pageProxyId", proxy_id}, {"uuid", uuid}, {"url", "http://x.test/f"}});
  };
  auto named = [&](std::string uuid, std::string name) {
    b.peer.emit("browser", "Playwright.downloadFilenameSuggested", {{"uuid", uuid}, {"suggestedFilename", name}});
  };
  auto finished = [&](std::string uuid, std::optional<std::string> error) {
    json p = {{"uuid", uuid}};
    if (error) p["error"] = *error;
    b.peer.emit("browser", "Playwright.downloadFinished", p);
  };
  auto announced = [&] { return *ev.next(PageEvent::Kind::Download).get_if<std::shared_ptr<Download>>(); };
  // Ignored: an unknown page and a uuid that is not one plain name.
  created("nope", "u0");
  finished("u0", std::nullopt);
  created(proxy, "../escape");
  named("../escape", "x");
  // Named, then finished.
  created(proxy, "u1");
  named("u1", "a.txt");
  auto d1 = announced();
  finished("u1", std::nullopt);
  // Failed.
  created(proxy, "u2");
  named("u2", "b.txt");
  finished("u2", "boom");
  // Never named: announced when it finishes.
  created(proxy, "u3");
  finished("u3", "");
  auto d2 = announced();
  auto d3 = announced();
  EXPECT_EQ(d1->guid(), "u1");
  EXPECT_EQ(d1->suggested_filename(), "a.txt");
  EXPECT_EQ(d1->page().lock(), page.shared_state());
  EXPECT_EQ(d2->guid(), "u2");
  EXPECT_EQ(d3->guid(), "u3");
  const DownloadState states[] = {{DownloadState::Kind::Completed, folder + "/u1"},
                                  {DownloadState::Kind::Failed, "boom"},
                                  {DownloadState::Kind::Completed, folder + "/u3"}};
  const std::shared_ptr<Download> downloads[] = {d1, d2, d3};
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(run(downloads[i]->wait_for_terminal_state()), states[i]) << i;
  EXPECT_EQ(wk.state()->downloads->size(), 0u);
}

TEST(WebKitCorePage, ADownloadScenarioLandsInTheBrowsersFolder) {
  CorePeer b;
  auto page = b.new_page();
  Events ev(page);
  page.on("download", [](const PageEvent&) {});
  ASSERT_TRUE(run(page.goto_url("http://download.peer.test/")));
  auto got = *ev.next(PageEvent::Kind::Download).get_if<std::shared_ptr<Download>>();
  auto state = run(got->wait_for_terminal_state());
  ASSERT_EQ(state.kind, DownloadState::Kind::Completed);
  EXPECT_EQ(got->suggested_filename(), "file.txt");
  std::ifstream in(state.text);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "downloaded");
}

}  // namespace KESTRUNE_TEST_FILE
