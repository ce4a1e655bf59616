// Page and context listeners against Debian Chromium and a loopback server:
// order of delivery, once listeners, removal by id, listeners added while
// events flow, context listeners over several pages, dialogs taken by a
// listener (its own page's only), and what closing a page does to its
// listeners and waits.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/dispatch/dispatch.hpp"
#include "browser/browser.hpp"
#include "browser/browser_context.hpp"
#include "browser/browser_type.hpp"
#include "browser/state.hpp"
#include "events/dialog.hpp"
#include "events/events.hpp"
#include "page/page.hpp"
#include "support/chromium.hpp"
#include "support/context_page.hpp"
#include "support/loopback_server.hpp"
#include "support/proc_util.hpp"
#include "support/run_task.hpp"

namespace {

using namespace kestrune;
using nlohmann::json;
using test_support::HttpResponse;
using test_support::LoopbackServer;
using test_support::run;
using test_support::wait_until;

// What one listener received, in the order it was called.
struct Received {
  std::mutex mutex;
  std::vector<std::string> texts;
  std::vector<std::shared_ptr<Dialog>> dialogs;

  void add(std::string text) {
    std::lock_guard lk(mutex);
    texts.push_back(std::move(text));
  }
  std::vector<std::string> all() {
    std::lock_guard lk(mutex);
    return texts;
  }
  std::size_t size() {
    std::lock_guard lk(mutex);
    return texts.size();
  }
};

// Console events as their texts; every other event as its name. Dialogs are kept.
PageListener into(std::shared_ptr<Received> r) {
  return [r](const PageEvent& e) {
    if (const auto* m = e.get_if<std::shared_ptr<ConsoleMessage>>()) {
      r->add((*m)->text());
      return;
    }
    if (const auto* d = e.get_if<std::shared_ptr<Dialog>>()) {
      std::lock_guard lk(r->mutex);
      r->dialogs.push_back(*d);
    }
    r->add(std::string(PageEvent::name_of(e.kind)));
  };
}

ContextListener errors_into(std::shared_ptr<Received> r) {
  return [r](const std::shared_ptr<WebError>& e) { r->add(e->message); };
}

class PageListenersChromium : public ::testing::Test {
 protected:
  void SetUp() override {
    KESTRUNE_REQUIRE_CHROMIUM();
    server_.route("/page", HttpResponse::text("<title>page</title>page"));
    server_.route("/chooser", HttpResponse::text("<input type=file style='position:absolute;left:0;top:0;"
                                                 "width:120px;height:40px'>"));
    server_.route("/file", HttpResponse{200,
                                        {{"Content-Type", "application/octet-stream"},
                                         {"Content-Disposition", "attachment; filename=x.txt"}},
                                        "payload"});
    auto launched = test_support::launch_test_chromium();
    ASSERT_TRUE(launched) << launched.error().text();
    browser_.emplace(std::move(*launched));
  }
  void TearDown() override {
    if (browser_) run(browser_->close());
    browser_.reset();
  }

  // A new page of the default context, as the context opens its pages.
  Page open_page() {
    auto page = run(test_support::open_default_context_page(*browser_));
    if (!page) throw std::runtime_error("open_page: " + page.error().text());
    return std::move(*page);
  }
  static json eval(const Page& page, std::string expression) {
    auto v = run(page.backend().evaluate(std::move(expression)));
    if (!v) throw std::runtime_error("evaluate: " + v.error().text());
    return std::move(*v);
  }
  static void go(const Page& page, const std::string& url) {
    auto r = run(page.goto_url(url));
    if (!r) throw std::runtime_error("goto " + url + ": " + r.error().text());
  }
  static bool listening(const Page& page, std::uint64_t id) { return page.backend().event_hub()->listeners->has(id); }

  LoopbackServer server_;
  std::optional<Browser> browser_;
};

std::vector<std::string> numbers(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back(std::to_string(i));
  return out;
}

TEST_F(PageListenersChromium, OnListenersGetEveryMatchingEventInOrder) {
  Page page = open_page();
  // The navigation returns once the page has loaded, which can be before its
  // load event has gone through the page's channel: the listeners below start
  // once it has.
  auto loaded = rt::spawn([](PageEventReceiver rx) -> rt::Task<Result<PageEvent>> {
    co_return co_await wait_for_page_event(rx, "load", 30000);
  }(page.backend().event_hub()->sender.subscribe()));
  go(page, server_.url("/page"));
  auto first_load = loaded.wait();
  ASSERT_TRUE(first_load.has_value() && first_load->has_value());
  auto a = std::make_shared<Received>();
  auto b = std::make_shared<Received>();
  auto loads = std::make_shared<Received>();
  auto errors = std::make_shared<Received>();
  auto wrong = std::make_shared<Received>();
  auto first = page.on("console", into(a));
  EXPECT_EQ(page.on("console", into(b)), first + 1);
  auto documents = std::make_shared<Received>();
  page.on("load", into(loads));
  page.on("domcontentloaded", into(documents));
  page.on("pageerror", into(errors));
  // Names are exact: none of these ever matches a page event.
  for (const char* name : {"Load", "DOMContentLoaded", "weberror", "console "}) page.on(name, into(wrong));

  eval(page, "for (let i = 0; i < 50; ++i) console.log(String(i)); true");
  ASSERT_TRUE(wait_until([&] { return a->size() == 50 && b->size() == 50; }));
  EXPECT_EQ(a->all(), numbers(0, 50));
  EXPECT_EQ(b->all(), numbers(0, 50));

  // One call per load event.
  go(page, server_.url("/page?1"));
  go(page, server_.url("/page?2"));
  EXPECT_TRUE(wait_until([&] { return loads->size() == 2 && documents->size() == 2; }));
  eval(page, "setTimeout(() => { throw new Error('boom'); }); true");
  EXPECT_TRUE(wait_until([&] { return errors->size() == 1; }));
  EXPECT_EQ(wrong->all(), std::vector<std::string>{});
  EXPECT_EQ(loads->all(), (std::vector<std::string>{"load", "load"}));
  EXPECT_EQ(documents->all(), (std::vector<std::string>{"domcontentloaded", "domcontentloaded"}));
}

TEST_F(PageListenersChromium, OnceListenerFiresForTheFirstMatchingEventOnly) {
  Page page = open_page();
  auto once = std::make_shared<Received>();
  auto id = page.once("console", into(once));
  // Events of other names (the navigation's) do not use it up.
  go(page, server_.url("/page"));
  EXPECT_TRUE(listening(page, id));
  EXPECT_EQ(once->size(), 0u);
  // Two matching events together: one call, then the entry is gone.
  eval(page, "console.log('first'); console.log('second'); true");
  ASSERT_TRUE(wait_until([&] { return !listening(page, id); }));
  EXPECT_EQ(once->all(), std::vector<std::string>{"first"});
  EXPECT_FALSE(page.off(id));
}

TEST_F(PageListenersChromium, OffStopsDeliveryAndIdsBelongToTheirPage) {
  Page page = open_page();
  Page other = open_page();
  go(page, server_.url("/page"));
  auto removed = std::make_shared<Received>();
  auto later = std::make_shared<Received>();
  auto id = page.on("console", into(removed));
  eval(page, "console.log('one'); true");
  ASSERT_TRUE(wait_until([&] { return removed->size() == 1; }));

  EXPECT_TRUE(page.off(id));
  EXPECT_FALSE(listening(page, id));
  EXPECT_FALSE(page.off(id));
  page.on("console", into(later));
  eval(page, "console.log('two'); console.log('three'); true");
  ASSERT_TRUE(wait_until([&] { return later->size() == 2; }));
  EXPECT_EQ(later->all(), (std::vector<std::string>{"two", "three"}));
  EXPECT_EQ(removed->all(), std::vector<std::string>{"one"});

  // Every page counts its own ids from 1; one page's id removes nothing on another.
  auto elsewhere = std::make_shared<Received>();
  auto other_id = other.on("console", into(elsewhere));
  EXPECT_EQ(other_id, 1u);
  EXPECT_FALSE(other.off(id + 1));
  EXPECT_TRUE(listening(page, id + 1));
  EXPECT_TRUE(other.off(other_id));
}

TEST_F(PageListenersChromium, ListenerAddedWhileEventsFlowSeesAnUnbrokenRunFromThen) {
  Page page = open_page();
  go(page, server_.url("/page"));
  auto early = std::make_shared<Received>();
  page.on("console", into(early));
  eval(page, "window.n = 0; window.timer = setInterval(() => console.log(String(n++)), 1); true");
  ASSERT_TRUE(wait_until([&] { return early->size() >= 20; }));
  // Everything `early` has seen was published before the new listener came.
  auto seen_before = static_cast<int>(early->size());
  auto late = std::make_shared<Received>();
  page.on("console", into(late));
  ASSERT_TRUE(wait_until([&] { return late->size() >= 100; }));
  eval(page, "clearInterval(window.timer); true");

  auto got = late->all();
  int start = std::stoi(got.front());
  EXPECT_GE(start, seen_before);
  EXPECT_EQ(got, numbers(start, start + static_cast<int>(got.size())));
}

TEST_F(PageListenersChromium, ContextListenersHearThePageErrorsOfEveryPage) {
  BrowserContext context = browser_->default_context();
  Page one = open_page();
  Page two = open_page();
  go(one, server_.url("/page"));
  go(two, server_.url("/page"));
  auto all = std::make_shared<Received>();
  auto first = std::make_shared<Received>();
  auto wrong = std::make_shared<Received>();
  std::mutex pages_mutex;
  std::vector<std::shared_ptr<PageState>> pages;
  auto all_id = context.on("weberror", [all, &pages_mutex, &pages](const std::shared_ptr<WebError>& e) {
    {
      std::lock_guard lk(pages_mutex);
      pages.push_back(e->page.lock());
    }
    all->add(e->message);
  });
  auto once_id = context.once("weberror", errors_into(first));
  EXPECT_EQ(once_id, all_id + 1);
  for (const char* name : {"page", "request", "WebError", "pageerror"}) context.on(name, errors_into(wrong));

  eval(one, "setTimeout(() => { throw new Error('from one'); }); true");
  ASSERT_TRUE(wait_until([&] { return all->size() == 1; }));
  eval(two, "setTimeout(() => { throw new Error('from two'); }); true");
  ASSERT_TRUE(wait_until([&] { return all->size() == 2; }));
  EXPECT_EQ(all->all(), (std::vector<std::string>{"from one", "from two"}));
  {
    std::lock_guard lk(pages_mutex);
    EXPECT_EQ(pages, (std::vector<std::shared_ptr<PageState>>{one.shared_state(), two.shared_state()}));
  }
  ASSERT_TRUE(wait_until([&] { return !context.hub()->listeners()->has(once_id); }));
  EXPECT_EQ(first->all(), std::vector<std::string>{"from one"});
  EXPECT_EQ(wrong->all(), std::vector<std::string>{});

  // Removed by id, a context listener hears no more.
  EXPECT_TRUE(context.off(all_id));
  EXPECT_FALSE(context.off(all_id));
  auto after = std::make_shared<Received>();
  context.on("weberror", errors_into(after));
  eval(one, "setTimeout(() => { throw new Error('later'); }); true");
  ASSERT_TRUE(wait_until([&] { return after->size() == 1; }));
  EXPECT_EQ(all->size(), 2u);
}

TEST_F(PageListenersChromium, DialogListenerTakesDialogsUntilRemoved) {
  Page page = open_page();
  go(page, server_.url("/page"));
  auto got = std::make_shared<Received>();
  auto id = page.on("dialog", into(got));
  eval(page, "setTimeout(() => { window.answer = confirm('sure?'); }); true");
  ASSERT_TRUE(wait_until([&] { return got->size() == 1; }));
  std::shared_ptr<Dialog> dialog;
  {
    std::lock_guard lk(got->mutex);
    dialog = got->dialogs.at(0);
  }
  EXPECT_EQ(dialog->message, "sure?");
  // Held for the listener, not answered by default.
  EXPECT_FALSE(dialog->handled.load());
  ASSERT_TRUE(run(Dialog::accept(dialog, std::nullopt)));
  EXPECT_TRUE(wait_until([&] { return eval(page, "window.answer === true") == true; }));

  // Without the listener the next dialog is dismissed by default.
  EXPECT_TRUE(page.off(id));
  EXPECT_EQ(eval(page, "confirm('again')"), false);
  EXPECT_EQ(got->size(), 1u);
}

TEST_F(PageListenersChromium, DialogListenerOfOnePageLeavesTheOtherPagesDialogsAlone) {
  Page listening_page = open_page();
  Page other = open_page();
  go(listening_page, server_.url("/page"));
  go(other, server_.url("/page"));
  auto got = std::make_shared<Received>();
  listening_page.on("dialog", into(got));
  // The other page's dialog is answered by default (dismissed), not held.
  EXPECT_EQ(eval(other, "confirm('not yours')"), false);
  eval(listening_page, "setTimeout(() => { window.answer = prompt('yours', 'd'); }); true");
  ASSERT_TRUE(wait_until([&] { return got->size() == 1; }));
  std::shared_ptr<Dialog> dialog;
  {
    std::lock_guard lk(got->mutex);
    dialog = got->dialogs.at(0);
  }
  EXPECT_EQ(dialog->message, "yours");
  ASSERT_TRUE(run(Dialog::accept(dialog, std::string("typed"))));
  EXPECT_TRUE(wait_until([&] { return eval(listening_page, "window.answer") == "typed"; }));
  EXPECT_EQ(got->size(), 1u);
}

TEST_F(PageListenersChromium, FileChooserAndDownloadListenersSwitchTheirEventsOn) {
  Page page = open_page();
  go(page, server_.url("/chooser"));
  const CdpPage& cdp = *page.backend().cdp();
  auto choosers = std::make_shared<Received>();
  std::shared_ptr<FileChooser> chooser;
  page.on("filechooser", [choosers, &chooser](const PageEvent& e) {
    if (const auto* c = e.get_if<std::shared_ptr<FileChooser>>()) chooser = *c;
    choosers->add(std::string(PageEvent::name_of(e.kind)));
  });
  // Switched on in the background; a round trip on the page's session after
  // the switch was sent finds it answered.
  ASSERT_TRUE(wait_until([&] { return cdp.file_chooser_enabled->load(); }));
  eval(page, "true");
  ASSERT_TRUE(run(page.backend().click_at(30, 20, "left", 1)));
  ASSERT_TRUE(wait_until([&] { return choosers->size() == 1; }));
  EXPECT_EQ(chooser->page.lock(), page.shared_state());

  auto downloads = std::make_shared<Received>();
  page.on("download", into(downloads));
  ASSERT_TRUE(wait_until([&] { return cdp.downloads_enabled->load(); }));
  eval(page, "true");
  eval(page, "{ const a = document.createElement('a'); a.href = '/file'; a.download = ''; "
             "document.body.appendChild(a); a.click(); } true");
  EXPECT_TRUE(wait_until([&] { return downloads->size() == 1; }));
  EXPECT_EQ(downloads->all(), std::vector<std::string>{"download"});
}

TEST_F(PageListenersChromium, ClosingThePageEndsItsListenersAndWaits) {
  Page page = open_page();
  go(page, server_.url("/page"));
  std::shared_ptr<ListenerSet> listeners = page.backend().event_hub()->listeners;
  auto closes = std::make_shared<Received>();
  auto once = std::make_shared<Received>();
  auto consoles = std::make_shared<Received>();
  page.on("close", into(closes));
  page.once("close", into(once));
  auto console_id = page.on("console", into(consoles));
  // A wait for an event this page never sends ("load" could still come from
  // the navigation above).
  auto waiting = rt::spawn([](PageEventReceiver rx) -> rt::Task<Result<PageEvent>> {
    co_return co_await wait_for_page_event(rx, "popup", 60000);
  }(page.backend().event_hub()->sender.subscribe()));
  ASSERT_TRUE(run(page.close()));
  // Every listener has ended (the console one without a call), and so has the wait.
  ASSERT_TRUE(wait_until([&] { return listeners->size() == 0; }));
  EXPECT_EQ(closes->all(), std::vector<std::string>{"close"});
  EXPECT_EQ(once->all(), std::vector<std::string>{"close"});
  EXPECT_EQ(consoles->size(), 0u);
  EXPECT_FALSE(page.off(console_id));
  auto waited = waiting.wait();
  ASSERT_TRUE(waited.has_value());
  ASSERT_FALSE(waited->has_value());
  EXPECT_EQ(waited->error(), CoreError::target_closed("event channel closed"));

  // A closed page still hands out ids; the listener ends at once, never called.
  auto late = page.on("console", into(consoles));
  EXPECT_EQ(late, console_id + 1);
  EXPECT_TRUE(wait_until([&] { return !listeners->has(late); }));
  EXPECT_FALSE(page.off(late));
  EXPECT_EQ(consoles->size(), 0u);
}

}  // namespace
