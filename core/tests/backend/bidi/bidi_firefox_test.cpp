// The Firefox backend against a real headless Firefox and pages served on
// 127.0.0.1: launch and profile, pages and user contexts, the engine, cookies
// and closing.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/bidi/browser.hpp"
#include "backend/bidi/session.hpp"
#include "backend/dispatch/dispatch.hpp"
#include "browser/state.hpp"
#include "support/chromium.hpp"
#include "support/loopback_server.hpp"
#include "support/proc_util.hpp"
#include "support/run_task.hpp"
#include "support/scratch_dir.hpp"
#include "util/json.hpp"
#include "support/test_file_scope.hpp"

namespace KESTRUNE_TEST_FILE {

using namespace kestrune;
using test_support::HttpResponse;
using test_support::LoopbackServer;
using test_support::run;

namespace {

// FIREFOX_PATH wins if it is set and not empty; otherwise the default path is used.
std::string firefox_path() {
  if (const char* p = std::getenv("FIREFOX_PATH"); p && *p) return p;
  return "/usr/bin/firefox-esr";
}

// A macro because GTEST_FAIL and GTEST_SKIP return from the function they stand in. It therefore
// works only in functions returning void, and a helper function would let the test run on. A
// missing browser fails the test where browsers are required and skips it elsewhere.
#define REQUIRE_FIREFOX()                                                                  \
  do {                                                                                     \
    if (::access(firefox_path().c_str(), X_OK) != 0) {                                     \
      if (::test_support::browsers_required())                                             \
        GTEST_FAIL() << "firefox not found at " << firefox_path() << " (CI is set)";       \
      else                                                                                 \
        GTEST_SKIP() << "firefox not found at " << firefox_path();                         \
    }                                                                                      \
  } while (0)

// Binary mode and a stream copy keep NUL bytes, which the /proc command line read below depends
// on. A missing file reads as an empty string.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Folders this process's browsers leave in its temporary folder.
std::vector<std::string> leftovers() {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error code, a folder that cannot be opened gives an empty list instead of an
  // exception.
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::temp_directory_path(), ec)) {
    std::string name = e.path().filename().native();
    if (name.starts_with("kestrune-firefox-") || name.starts_with("kestrune-downloads-")) out.push_back(name);
  }
  return out;
}

// Throws with the launch error's text on failure, so a test that goes on past this call has a
// running browser.
AnyBrowser launch_firefox(std::vector<std::string> args = {}) {
  auto launched = run(BidiSession::launch(firefox_path(), std::move(args), true));
  if (!launched) throw std::runtime_error(launched.error().text());
  return AnyBrowser(AnyBrowser::Bidi{BidiBrowser::from_launch(std::move(*launched))});
}

// One evaluation in the page's document, by value.
Json page_value(const AnyPage& page, std::string expression) {
  // Sends script.evaluate directly instead of using the page's own evaluate, so looking at the
  // engine does not depend on the code being tested. With resultOwnership "none" the browser keeps
  // no handle for the result.
  Json params = {{"expression", std::move(expression)},
                 {"target", {{"context", *page.bidi()->context_id}}},
                 {"awaitPromise", true},
                 {"resultOwnership", "none"}};
  auto reply = run(page.bidi()->send_command("script.evaluate", std::move(params)));
  // An error comes back as a string in angle brackets, so a failed comparison prints the reason
  // next to the expected value.
  if (!reply) return Json("<" + reply.error().text() + ">");
  return json::member(*reply, {"result", "value"});
}

// A server that records the Cookie header of each request for /seen.
struct CookieSite {
  LoopbackServer server;
  std::mutex mutex;
  std::vector<std::string> cookies;
  CookieSite() {
    // The hook keeps a pointer to this object, so a CookieSite must stay where it was made.
    // Requests for other paths are passed on without being recorded.
    server.set_hook([this](const test_support::HttpRequest& r) -> std::optional<HttpResponse> {
      if (r.path() != "/seen") return std::nullopt;
      std::lock_guard lk(mutex);
      cookies.push_back(r.header("cookie"));
      return HttpResponse::text("<html><body>seen</body></html>");
    });
  }
  std::string last() {
    std::lock_guard lk(mutex);
    return cookies.empty() ? std::string("<none>") : cookies.back();
  }
};

}  // namespace

TEST(FirefoxProfile, ArgumentsPreferencesAndAddresses) {
  using Args = std::vector<std::string>;
  // Each row pairs the given arguments with what must follow the fixed ones. A size of "1280,720"
  // becomes separate width and height arguments, a size without a height is dropped whole, and a
  // given --headless is not repeated, since the fixed part already has it.
  const std::vector<std::pair<Args, Args>> rows = {
      {{"--window-size=1280,720"}, {"--width", "1280", "--height", "720"}},
      {{"--window-size=1280"}, {}},
      {{"--headless", "--x"}, {"--x"}},
  };
  for (const auto& [given, tail] : rows) {
    Args expected = {"--remote-debugging-port", "0", "--profile", "/p", "--no-remote", "--headless"};
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(firefox_arguments("/p", given, true), expected) << given.front();
  }

  // The file differs only in the downloads path, written escaped.
  std::string a = firefox_user_js("/one/downloads");
  std::string b = firefox_user_js("/two/downloads");
  // Turns each "/two/" into "/one/", after which the two files must be equal. The replacement does
  // not contain the searched text, so the loop ends.
  for (std::size_t at; (at = b.find("/two/")) != std::string::npos;) b.replace(at, 5, "/one/");
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.find("strict_origin_policy"), std::string::npos);
  EXPECT_NE(a.find(R"(user_pref("browser.download.dir", "/one/downloads");)"), std::string::npos);
  // The quote and the backslash each gain a backslash in the preference string: /q"b\s is written
  // as /q\"b\\s.
  EXPECT_NE(firefox_user_js(R"(/q"b\s)").find(R"("/q\"b\\s")"), std::string::npos);
  EXPECT_TRUE(a.ends_with("\n"));

  const std::vector<std::pair<std::string, std::optional<std::string>>> lines = {
      {"WebDriver BiDi listening on ws://127.0.0.1:4321\n", "ws://127.0.0.1:4321/session"},
      {"WebDriver BiDi listening on ws://127.0.0.1:4321/ \n", "ws://127.0.0.1:4321/session"},
      {"x ws://127.0.0.1:4321/session", "ws://127.0.0.1:4321/session"},
      {"Read port: 4321", std::nullopt},
  };
  for (const auto& [line, address] : lines) EXPECT_EQ(firefox_ws_address(line), address) << line;
}

TEST(FirefoxLaunch, VersionProfileAndCleanStop) {
  REQUIRE_FIREFOX();
  // Declared before the browser, so it is destroyed after it.
  test_support::ScratchDir scratch;
  AnyBrowser browser = launch_firefox({"--window-size=1280,720"});
  const BidiBrowser& b = *browser.bidi();
  ASSERT_TRUE(browser.version());
  // Tied to one major version: a Firefox that reports another one fails here.
  EXPECT_TRUE(browser.version()->starts_with("firefox/153")) << *browser.version();

  const std::filesystem::path profile = b.profile->path();
  EXPECT_TRUE(profile.filename().native().starts_with("kestrune-firefox-"));
  const std::string prefs = read_file(profile / "user.js");
  // The written file must match the generator's output exactly, with the downloads folder placed
  // inside the profile.
  EXPECT_EQ(prefs, firefox_user_js((profile / "downloads").native()));
  pid_t pid = 0;
  {
    // The lock on the process slot lasts for this block only. The pid is copied out so that the
    // checks after the stop need not touch the slot again.
    auto slot = run(b.process->lock());
    ASSERT_TRUE(*slot);
    pid = (*slot)->child.pid();
  }
  std::string cmdline = read_file("/proc/" + std::to_string(pid) + "/cmdline");
  // Linux separates the arguments in /proc/<pid>/cmdline with NUL bytes. Each one is appended as a
  // single char, because a string literal with NULs inside would be cut at the first when
  // converted to std::string.
  const std::string size_args = std::string("--width") + '\0' + "1280" + '\0' + "--height" + '\0' + "720";
  EXPECT_NE(cmdline.find(size_args), std::string::npos);

  // A page makes a downloads folder for its user context.
  auto page = run(browser.new_page("about:blank", std::nullopt, std::nullopt));
  ASSERT_TRUE(page) << page.error().text();
  // Shows that there is something to remove; without this, the empty list expected after the stop
  // would prove nothing.
  EXPECT_FALSE(leftovers().empty());

  run(browser.stop(std::nullopt));
  // Looks at the whole process group and not just the parent, because Firefox runs its content in
  // child processes that could outlive it.
  EXPECT_TRUE(test_support::group_members(pid).empty());
  EXPECT_FALSE(std::filesystem::exists(profile));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST(FirefoxLaunch, FirefoxThatExitsAtOnceIsReported) {
  test_support::ScratchDir scratch;
  const auto fake = scratch.dir() / "firefox";
  {
    // The inner scope closes the file before it is launched; Linux refuses to execute a file that
    // is still open for writing.
    std::ofstream out(fake);
    out << "#!/bin/sh\nexit 3\n";
  }
  // A newly written file has no execute permission, and without it the launch would fail before
  // the script could exit with 3.
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  LaunchConfig config;
  config.executable_path = fake.native();
  config.browser = BrowserKind::Firefox;
  config.backend = BackendKind::Bidi;
  BrowserState state = BrowserState::create(LaunchMode{}, std::move(config));
  // Timed to show that the exit itself is noticed. The error must come within 10 seconds and carry
  // the script's exit status.
  const auto start = std::chrono::steady_clock::now();
  auto launched = run(state.launch_default());
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error().text(), "backend error: Firefox exited during startup with status: exit status: 3");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // A failed launch must leave neither a registered browser nor a profile folder behind.
  EXPECT_TRUE(state.browsers.empty());
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// One browser serves the whole suite, since starting Firefox is slow. The tests share its state,
// so they close the pages and user contexts they make and skip over pages they do not know.
class FirefoxPages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without Firefox the pointer stays null. SetUp then fails or skips each test before its body
    // can use the pointer, and the teardown returns early.
    if (::access(firefox_path().c_str(), X_OK) != 0) return;
    browser_ = new AnyBrowser(launch_firefox());
  }
  static void TearDownTestSuite() {
    if (!browser_) return;
    run(browser_->stop(std::nullopt));
    delete browser_;
    browser_ = nullptr;
  }
  void SetUp() override { REQUIRE_FIREFOX(); }

  // Throws if the page cannot be made, so a test that expects a refusal must call the browser
  // directly. The page's event tasks are started here with empty handlers.
  static AnyPage new_page(std::optional<std::string> user_context = std::nullopt, std::string url = "about:blank") {
    auto page = run(browser_->new_page(std::move(url), std::move(user_context), std::nullopt));
    if (!page) throw std::runtime_error(page.error().text());
    spawn_page_event_tasks(*page, ContextHandlers{});
    return std::move(*page);
  }
  // Returns the new context's id. With `insecure` set, its pages load despite certificate errors.
  static std::string user_context(bool insecure = false) {
    auto made = run(browser_->create_context(std::nullopt, std::nullopt, insecure));
    if (!made) throw std::runtime_error(made.error().text());
    return *made;
  }

  static AnyBrowser* browser_;
};
AnyBrowser* FirefoxPages::browser_ = nullptr;

TEST_F(FirefoxPages, EngineIsSentOncePerDocument) {
  LoopbackServer site;
  site.route("/", HttpResponse::text("<html><body>hi</body></html>"));
  AnyPage page = new_page();
  const BidiPage& p = *page.bidi();
  ASSERT_TRUE(run(page.ensure_engine()));
  EXPECT_EQ(page_value(page, "typeof window.__zq"), "object");
  auto handle = run(page.engine_handle());
  ASSERT_TRUE(handle);
  EXPECT_EQ(*handle, "window.__zq");
  // Marked, and the page can neither remove nor replace the engine it has.
  EXPECT_TRUE(p.injected_contexts->contains(*p.context_id));
  // In sloppy mode a refused delete or assignment is silently ignored, so the script runs to its
  // end. "function" shows that the original engine is still in place, because the empty object
  // would have no selOne.
  EXPECT_EQ(page_value(page, "delete window.__zq; window.__zq = {}; typeof window.__zq.selOne"), "function");
  ASSERT_TRUE(run(page.ensure_engine()));
  EXPECT_EQ(page_value(page, "typeof window.__zq.selOne"), "function");

  // A new document: the mark goes with the old one.
  Json nav = {{"context", *p.context_id}, {"url", site.url("/")}, {"wait", "complete"}};
  // Sent as a raw command, so the mark has to be cleared by the browser's events and not by the
  // page's own navigation code.
  ASSERT_TRUE(run(p.send_command("browsingContext.navigate", std::move(nav))));
  // The event may be handled after the reply to the navigation, hence the polling. A mark left
  // behind would make ensure_engine skip a document that has no engine.
  ASSERT_TRUE(test_support::wait_until([&] { return !p.injected_contexts->contains(*p.context_id); }));
  ASSERT_TRUE(run(page.ensure_engine()));
  EXPECT_EQ(page_value(page, "typeof window.__zq"), "object");

  // A page getter that throws: reported, and the document stays unmarked.
  AnyPage other = new_page();
  // The property is configurable so that the test can delete it later and try again on the same
  // document.
  page_value(other, "Object.defineProperty(window, '__zq', {get() { throw new Error('getter boom'); }, "
                    "configurable: true}); 1");
  auto failed = run(other.ensure_engine());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::Evaluation);
  EXPECT_NE(failed.error().text().find("getter boom"), std::string::npos) << failed.error().text();
  // Staying unmarked is what lets the next ensure_engine send the engine again, which succeeds
  // once the getter is gone.
  EXPECT_FALSE(other.bidi()->injected_contexts->contains(*other.bidi()->context_id));
  page_value(other, "delete window.__zq; 1");
  EXPECT_TRUE(run(other.ensure_engine()));
  ASSERT_TRUE(run(page.close(false)));
  ASSERT_TRUE(run(other.close(false)));
}

TEST_F(FirefoxPages, ConcurrentPagesInDefaultAndNamedContexts) {
  const std::string one = user_context();
  const std::string two = user_context();
  // The owners alternate, so pages of the same context are not made next to each other: indexes 1
  // and 4 belong to `one`, 2 and 5 to `two`, and 0 and 3 to the default context.
  std::vector<std::optional<std::string>> owners = {std::nullopt, one, two, std::nullopt, one, two};
  std::vector<rt::JoinHandle<Result<AnyPage>>> tasks;
  // All the tasks are spawned before the first is waited for, so the page creations overlap.
  for (const auto& owner : owners) tasks.push_back(rt::spawn(browser_->new_page("about:blank", owner, std::nullopt)));
  std::map<std::string, std::string> made;  // context id -> user context
  std::vector<AnyPage> pages;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    auto r = tasks[i].wait();
    // Two results are nested here: the outer one tells whether the task finished, the inner one
    // whether the page was made.
    ASSERT_TRUE(r && *r) << (r ? (*r).error().text() : r.error().message);
    const BidiPage& p = *(*r)->bidi();
    EXPECT_EQ(*p.user_context, owners[i].value_or("default"));
    made[*p.context_id] = *p.user_context;
    pages.push_back(std::move(**r));
  }
  // The map is keyed by context id, so two tasks given the same page would leave fewer than six
  // entries.
  EXPECT_EQ(made.size(), owners.size());
  // Pages of one user context share its downloads folder.
  EXPECT_EQ(pages[1].bidi()->downloads_dir, pages[4].bidi()->downloads_dir);
  EXPECT_NE(pages[1].bidi()->downloads_dir, pages[2].bidi()->downloads_dir);

  auto listed = run(browser_->list_pages());
  ASSERT_TRUE(listed) << listed.error().text();
  std::size_t found = 0;
  for (const auto& page : *listed) {
    auto it = made.find(*page.bidi()->context_id);
    // The shared browser may have pages that this test did not make; they are passed over, and the
    // count below makes sure that all six of its own were listed.
    if (it == made.end()) continue;
    ++found;
    EXPECT_EQ(*page.bidi()->user_context, it->second);
  }
  EXPECT_EQ(found, made.size());
  for (const auto& page : pages) EXPECT_TRUE(run(page.close(false)));
  EXPECT_TRUE(run(browser_->close_context(one)));
  EXPECT_TRUE(run(browser_->close_context(two)));
}

TEST_F(FirefoxPages, CookiesStayInTheirUserContext) {
  CookieSite site;
  const std::string mine = user_context();
  const std::string theirs = user_context();
  AnyPage blank = new_page(mine);
  // Set while the page shows about:blank: the cookie is the site's all the same.
  CookieData cookie{.name = "k", .value = "v1", .url = site.server.url("/")};
  ASSERT_TRUE(run(blank.set_cookies(cookie)));
  // This cookie names its domain and path, where the first gave a URL; both forms must end up on
  // the same site.
  CookieData second{.name = "k2", .value = "v2", .domain = "127.0.0.1", .path = "/"};
  ASSERT_TRUE(run(blank.set_cookies(second)));

  auto read = run(blank.cookies());
  ASSERT_TRUE(read) << read.error().text();
  std::set<std::string> names;
  for (const auto& c : *read) {
    names.insert(c.name);
    if (c.name == "k") {
      EXPECT_EQ(c.domain, "127.0.0.1");
      EXPECT_EQ(c.value, "v1");
    }
  }
  EXPECT_EQ(names, (std::set<std::string>{"k", "k2"}));

  AnyPage visit = new_page(mine, site.server.url("/seen"));
  // The helper returns after the page has loaded, so the request for /seen has already been
  // recorded.
  EXPECT_EQ(site.last(), "k=v1; k2=v2");
  AnyPage stranger = new_page(theirs, site.server.url("/seen"));
  EXPECT_EQ(site.last(), "");

  // Filtered deletion takes exactly the one cookie.
  ASSERT_TRUE(run(blank.delete_cookie(second)));
  read = run(blank.cookies());
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ(read->front().name, "k");
  ASSERT_TRUE(run(blank.delete_cookies()));
  read = run(blank.cookies());
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->empty());

  for (const auto* page : {&blank, &visit, &stranger}) EXPECT_TRUE(run(page->close(false)));
  EXPECT_TRUE(run(browser_->close_context(mine)));
  EXPECT_TRUE(run(browser_->close_context(theirs)));
}

TEST_F(FirefoxPages, SelfSignedPagesLoadOnlyWhereCertificateErrorsAreIgnored) {
  LoopbackServer site(LoopbackServer::Options{.tls = true});
  site.route("/", HttpResponse::text("<html><body>secure</body></html>"));
  const std::string lenient = user_context(true);
  AnyPage page = new_page(lenient, site.url("/"));
  EXPECT_EQ(page_value(page, "document.body.textContent"), "secure");

  // Calls the browser directly because the helper would throw. The default context does not ignore
  // certificate errors, so the same address must be refused there.
  auto refused = run(browser_->new_page(site.url("/"), std::nullopt, std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("browsingContext.navigate"), std::string::npos) << refused.error().text();
  EXPECT_TRUE(run(page.close(false)));
  EXPECT_TRUE(run(browser_->close_context(lenient)));
}

TEST_F(FirefoxPages, ClosingPagesAndUserContexts) {
  AnyPage page = new_page();
  ASSERT_TRUE(run(page.close(false)));
  EXPECT_TRUE(page.is_closed());
  // The context is gone: a second close sends nothing and succeeds.
  EXPECT_TRUE(run(page.close(false)));

  // Firefox reports the user context's pages destroyed with or before its
  // reply: the close ends on those reports, not on its time limit.
  const std::string owner = user_context();
  AnyPage a = new_page(owner);
  AnyPage b = new_page(owner);
  // The limit is raised to 60000 ms so that the two ways of ending can be told apart. A close that
  // ran into the limit would take a minute, far over the 20 seconds allowed below.
  const auto previous = browser_->bidi()->context_close_wait_ms->exchange(60000);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(run(browser_->close_context(owner)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  // The limit belongs to the browser that the suite shares, so the old value is put back for the
  // other tests.
  browser_->bidi()->context_close_wait_ms->store(previous);
  // The pages learn of their closing through their own event tasks, which may lag behind the
  // return of close_context.
  EXPECT_TRUE(test_support::wait_until([&] { return a.is_closed() && b.is_closed(); }));

  auto listed = run(browser_->list_pages());
  ASSERT_TRUE(listed);
  for (const auto& p : *listed) {
    EXPECT_NE(*p.bidi()->context_id, *a.bidi()->context_id);
    EXPECT_NE(*p.bidi()->context_id, *b.bidi()->context_id);
  }
}

}  // namespace KESTRUNE_TEST_FILE

#undef REQUIRE_FIREFOX
