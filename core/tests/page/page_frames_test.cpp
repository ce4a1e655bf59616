// The core page's frame cache and frame tracker, on a scripted backend page whose
// frame events the test publishes itself; and the browser context registries.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "backend/cdp/page.hpp"
#include "browser/browser_context.hpp"
#include "events/frame_cache.hpp"
#include "page/frame.hpp"
#include "page/page.hpp"
#include "support/recording_cdp.hpp"
#include "support/run_task.hpp"
#include "support/proc_util.hpp"
#include "util/json.hpp"

namespace {

using namespace kestrune;
using nlohmann::json;
using test_support::run;

// A parent of nullopt makes the frame a candidate for main frame. An empty name or url stands for
// "not reported", which the cache treats differently from a new value.
FrameInfo frame(std::string id, std::optional<std::string> parent, std::string name = "", std::string url = "") {
  return FrameInfo{std::move(id), std::move(parent), std::move(name), std::move(url)};
}

// Takes the cache mutex itself, so a caller must not already hold it. The ids are copied out as
// strings while the lock is held, and the result stays valid after later cache changes.
std::vector<std::string> live_ids(FrameCache& cache) {
  std::lock_guard lock(cache.mutex);
  std::vector<std::string> out;
  for (const auto& id : cache.live_frame_ids()) out.push_back(*id);
  return out;
}

// One step of a table: an event applied to the cache.
struct Step {
  // Detach reads only info.frame_id; the other two hand the whole info to the cache.
  enum Kind { Attach, Upsert, Detach } kind;
  FrameInfo info;
};

// One row of the table: the steps run in order on a fresh cache, and the expectations are checked
// once after the last step, not between steps.
struct CacheCase {
  const char* name;
  std::vector<Step> steps;
  std::vector<std::string> live;  // live ids: the main frame, then first-seen order
  // Stays nullopt when only frames with a parent were seen. A row that attaches "f" under "m" but
  // never "m" itself expects no main frame.
  std::optional<std::string> main;
  // frame id -> {name, url} of the entries afterwards
  std::map<std::string, std::pair<std::string, std::string>> entries;
};

TEST(FrameCacheTable, AttachUpsertDetach) {
  const std::vector<CacheCase> cases = {
      {"first parentless frame is the main frame, listed first though seen late; later ones do not replace it",
       {{Step::Attach, frame("child", "main")}, {Step::Attach, frame("main", std::nullopt)},
        {Step::Attach, frame("popup", std::nullopt)}},
       {"main", "child", "popup"},
       "main",
       {}},
      {"an attach with empty name and url keeps the known ones",
       {{Step::Attach, frame("f", "m", "named", "http://a/")}, {Step::Attach, frame("f", "m")}},
       {"f"},
       std::nullopt,
       {{"f", {"named", "http://a/"}}}},
      {"a navigation replaces the url and keeps the name when it has none",
       {{Step::Attach, frame("m", std::nullopt, "n", "http://a/")},
        {Step::Upsert, frame("m", std::nullopt, "", "http://b/")}},
       {"m"},
       "m",
       {{"m", {"n", "http://b/"}}}},
      {"a detached frame is not revived by a navigation, only by an attach",
       {{Step::Attach, frame("m", std::nullopt)}, {Step::Attach, frame("f", "m")}, {Step::Detach, frame("f", {})},
        {Step::Upsert, frame("f", "m", "", "http://late/")}},
       {"m"},
       "m",
       {{"f", {"", "http://late/"}}}},
      {"re-attached frame comes back at its first-seen place",
       {{Step::Attach, frame("a", "m")}, {Step::Attach, frame("b", "m")}, {Step::Detach, frame("a", {})},
        {Step::Attach, frame("a", "m")}},
       {"a", "b"},
       std::nullopt,
       {}},
      {"a navigation of an unknown frame enters it live; detaching an unknown id changes nothing",
       {{Step::Detach, frame("ghost", {})}, {Step::Upsert, frame("n", std::nullopt, "", "http://n/")}},
       {"n"},
       "n",
       {{"n", {"", "http://n/"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameCache cache;
    for (const auto& s : c.steps) {
      // The cache methods are called with its mutex held. The lock lasts for one step, so it is
      // free again when live_ids takes it after the loop.
      std::lock_guard lock(cache.mutex);
      switch (s.kind) {
        case Step::Attach: cache.attach(s.info); break;
        case Step::Upsert: cache.upsert(s.info); break;
        case Step::Detach: cache.mark_detached(s.info.frame_id); break;
      }
    }
    EXPECT_EQ(live_ids(cache), c.live);
    EXPECT_EQ(cache.main_frame_id(), c.main);
    // Only the ids a row lists are checked, so an empty map checks no entries at all. A detached
    // frame can be listed too: its entry stays in the map and still takes a new url, although it
    // is missing from the live ids.
    for (const auto& [id, expected] : c.entries) {
      // Stops the test here on a missing id, because the at() calls below would throw instead of
      // reporting which id was absent.
      ASSERT_TRUE(cache.frames.contains(id)) << id;
      EXPECT_EQ(cache.frames.at(id).info.name, expected.first) << id;
      EXPECT_EQ(cache.frames.at(id).info.url, expected.second) << id;
    }
  }
}

// A child frame reported detached fails every call; the main frame never does
// while its page lives, whatever reached the cache.
TEST(FrameCacheTable, DetachedChildFramesNeverTheMainFrame) {
  FrameCache cache;
  {
    std::lock_guard lock(cache.mutex);
    cache.attach(frame("m", std::nullopt));
    cache.attach(frame("f", "m"));
    cache.attach(frame("g", "m"));
    cache.mark_detached("f");
    // Marks the main frame itself as detached, to show below that the mark has no effect on what
    // is_detached answers for it.
    cache.mark_detached("m");
  }
  EXPECT_TRUE(cache.is_detached("f"));
  EXPECT_FALSE(cache.is_detached("g"));
  EXPECT_FALSE(cache.is_detached("m"));
  // An id the cache never saw counts as not detached, so a frame handle is not refused merely
  // because its events have not arrived yet.
  EXPECT_FALSE(cache.is_detached("unknown"));
  EXPECT_EQ(frame_detached_error(), CoreError::target_closed("frame was detached"));
}

// A CDP page on the recording peer: Page.getFrameTree answers `tree`.
struct ScriptedPage {
  // The tree is captured by value and served on each Page.getFrameTree. Any other command gets an
  // empty result, so page setup succeeds without a browser.
  explicit ScriptedPage(json tree = json::object())
      : peer([tree](const json& cmd) -> json {
          if (cmd["method"] == "Page.getFrameTree") return {{"result", {{"frameTree", tree}}}};
          return {{"result", json::object()}};
        }),
        backend(AnyPage::CdpPipe{
            CdpPage::create({.transport = peer.transport(), .target_id = "T", .session_id = std::string("S")})
                .value()}) {}
  // Publishes straight into the page's event channel, bypassing the peer and any protocol parsing.
  // The tracker picks events up on its own, so a test has to wait for their effect after calling
  // this.
  void emit(PageEvent::Kind kind, PageEvent::Payload payload) const {
    backend.cdp()->cells.event_context.emit(PageEvent{kind, std::move(payload)});
  }
  // Must be declared before backend: members are initialised in declaration order, and backend is
  // built from peer.transport(). Destruction runs the other way, so the peer outlives the page
  // using it.
  test_support::RecordingCdp peer;
  AnyPage backend;
};

// Wraps the plain Page::create call in a task so that run can execute it. The backend is taken by
// value, which lets the coroutine own it until it finishes.
rt::Task<Page> make_page(AnyPage backend) { co_return Page::create(std::move(backend), std::nullopt); }

std::vector<std::string> frame_ids(const std::vector<Frame>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) out.push_back(f.frame_id());
  return out;
}

TEST(PageFrames, TrackerFollowsFrameEventsForEveryPageState) {
  ScriptedPage scripted;
  Page first = run(make_page(scripted.backend));
  Page second = run(make_page(scripted.backend));
  EXPECT_TRUE(scripted.backend.frame_tracking_started()->load());
  // Two Page objects made from one backend share a single cache, and the backend's weak slot leads
  // to the same state, so events need to be tracked only once.
  EXPECT_EQ(first.frame_cache(), second.frame_cache());
  EXPECT_EQ(scripted.backend.weak_page_slot().get().lock(), second.shared_state());

  // Before anything is known: no URL, no frames, and main_frame names the problem.
  EXPECT_EQ(first.url(), "");
  EXPECT_TRUE(first.frames().empty());
  auto none = first.main_frame();
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().text().find("no main frame id available"), std::string::npos);

  // Both share the page's one state: a time-out set through one is the other's.
  EXPECT_EQ(first.shared_state(), second.shared_state());
  EXPECT_EQ(first.default_timeout(), 30000u);
  EXPECT_EQ(first.default_navigation_timeout(), std::nullopt);
  // With no argument and no navigation default, the general default of 30000 applies. Once the
  // navigation default is 7 it wins over the general default of 5, and an explicit 0 is kept as a
  // value rather than read as "not given".
  EXPECT_EQ(first.navigation_timeout(std::nullopt), 30000u);
  second.set_default_timeout(5);
  second.set_default_navigation_timeout(7);
  EXPECT_EQ(first.default_timeout(), 5u);
  EXPECT_EQ(first.navigation_timeout(std::nullopt), 7u);
  EXPECT_EQ(second.navigation_timeout(0), 0u);

  scripted.emit(PageEvent::Kind::FrameAttached, frame("M", std::nullopt, "", "http://h/"));
  scripted.emit(PageEvent::Kind::FrameAttached, frame("C", "M", "kid", "http://h/kid"));
  scripted.emit(PageEvent::Kind::FrameNavigated, frame("M", std::nullopt, "", "http://h/next"));
  scripted.emit(PageEvent::Kind::FrameDetached, std::string("C"));
  scripted.emit(PageEvent::Kind::FrameDetached, std::string("unknown"));
  scripted.emit(PageEvent::Kind::FrameNavigated, frame("C", "M", "", "http://h/again"));
  // The url changes only after C was attached, so seeing the new url together with a single frame
  // proves that C's detach was applied. The last two events may still be pending at this point.
  ASSERT_TRUE(test_support::wait_until([&] { return second.url() == "http://h/next" && second.frames().size() == 1; }));
  // Published after the others: once it is in, every earlier event was applied.
  scripted.emit(PageEvent::Kind::FrameAttached, frame("D", "M"));
  // M and D make two. Had the late navigation revived C, the list compared below would hold it as
  // well.
  ASSERT_TRUE(test_support::wait_until([&] { return second.frames().size() == 2; }));
  EXPECT_EQ(frame_ids(first.frames()), (std::vector<std::string>{"M", "D"}));
  auto main = first.main_frame();
  ASSERT_TRUE(main);
  EXPECT_EQ(main->frame_id(), "M");
  EXPECT_TRUE(main->is_main_frame());
  EXPECT_FALSE(first.frames()[1].is_main_frame());
  EXPECT_EQ(first.frame_cache()->frames.at("C").info.url, "http://h/again");
}

TEST(PageFrames, MainFrameFromTheBackendEntersTheCache) {
  ScriptedPage scripted;
  Page page = run(make_page(scripted.backend));
  // Sets the id on the backend without publishing any frame event, so main_frame has to take it
  // from there and add the frame to the cache itself.
  scripted.backend.cdp()->main_frame_id->set("T");
  auto main = page.main_frame();
  ASSERT_TRUE(main);
  EXPECT_EQ(main->frame_id(), "T");
  EXPECT_TRUE(main->is_main_frame());
  EXPECT_EQ(frame_ids(page.frames()), (std::vector<std::string>{"T"}));
}

TEST(PageFrames, TrackerThatFellBehindRereadsTheFrameTreeAndGoesOn) {
  // M has no parentId and so becomes the main frame; K is its child. Neither appears in any
  // published event, which makes them markers for a re-read tree.
  json tree = {{"frame", {{"id", "M"}, {"url", "http://h/tree"}}},
               {"childFrames", json::array({{{"frame", {{"id", "K"}, {"parentId", "M"}, {"name", "k"}}}}})}};
  ScriptedPage scripted(tree);
  Page page = run(make_page(scripted.backend));
  {
    // The tracker blocks on the cache while far more events than the channel
    // holds are published, so it falls behind.
    std::lock_guard lock(page.frame_cache()->mutex);
    // Each lost frame names M as its parent, so none of them can become the main frame in place of
    // the one from the tree.
    for (int i = 0; i < 600; ++i) {
      scripted.emit(PageEvent::Kind::FrameAttached, frame("lost-" + std::to_string(i), "M"));
    }
  }
  // No event carries this url, so it can only come from the Page.getFrameTree answer. The lock was
  // released first because the tracker needs it to go on.
  ASSERT_TRUE(test_support::wait_until([&] { return page.url() == "http://h/tree"; }));
  scripted.emit(PageEvent::Kind::FrameAttached, frame("after", "M"));
  // Searches for one id instead of comparing the whole list, since some of the lost frames may
  // have been applied too.
  ASSERT_TRUE(test_support::wait_until([&] {
    auto ids = frame_ids(page.frames());
    return std::find(ids.begin(), ids.end(), "after") != ids.end();
  }));
  auto ids = frame_ids(page.frames());
  EXPECT_NE(std::find(ids.begin(), ids.end(), "K"), ids.end());
}

TEST(PageFrames, TrackerEndsWithTheChannelAndTheCacheKeepsItsFrames) {
  std::shared_ptr<FrameCache> cache;
  std::weak_ptr<PageState> weak;
  {
    ScriptedPage scripted;
    Page page = run(make_page(scripted.backend));
    // This copy keeps the cache alive past the page, while the weak pointer next to it only
    // observes whether the page state is gone.
    cache = page.frame_cache();
    weak = page.shared_state();
    scripted.emit(PageEvent::Kind::FrameAttached, frame("M", std::nullopt, "", "http://h/"));
    ASSERT_TRUE(test_support::wait_until([&] { return page.url() == "http://h/"; }));
  }
  // Nothing of the page is kept alive by its tracker; the cache keeps what it knew.
  EXPECT_TRUE(weak.expired());
  // The tracker drops its reference on its own time after the channel closes, hence the wait. A
  // count of 1 means only this test still holds the cache.
  ASSERT_TRUE(test_support::wait_until([&] { return cache.use_count() == 1; }));
  EXPECT_EQ(live_ids(*cache), std::vector<std::string>{"M"});
}

// ---- browser contexts ------------------------------------------------------------

TEST(BrowserContexts, NamesKeysAndLookups) {
  // The name splits at the first colon only, so "a:b:c" gives "a" and "b:c". Without a colon the
  // instance is "default", whereas a leading colon gives an empty instance, not the default one.
  const std::vector<std::tuple<std::string, std::string, std::string>> names = {
      {"context-3", "default", "context-3"}, {"main:ctx", "main", "ctx"}, {"a:b:c", "a", "b:c"},
      {":x", "", "x"},                       {"default", "default", "default"},
      {"default:default", "default", "default"}};
  for (const auto& [full, instance, context] : names) {
    EXPECT_EQ(split_context_name(full), std::make_pair(instance, context)) << full;
  }
  EXPECT_EQ(context_key("default", "context-3"), "default:context-3");

  BrowserState state;
  EXPECT_EQ(lookup_instance(state, "x").error(), CoreError::invalid_argument("instance", "'x' not found"));
  EXPECT_EQ(lookup_named_context(state, "nosuch:ctx").error(),
            CoreError::invalid_argument("instance", "'nosuch' not found. It will be created on first use."));

  BrowserContextOptions options;
  options.emulation.viewport = ScreenSize{800, 600};
  EXPECT_EQ(viewport_from_options(options), (ViewportEmulation{800, 600, 1.0, false, false}));
  options.emulation.viewport_disabled = true;
  // The disabled flag wins even though the 800 by 600 viewport is still set in the same options.
  EXPECT_EQ(viewport_from_options(options), std::nullopt);
}

TEST(BrowserContexts, HandlesShareHubAndClosedFlagButNotTimeouts) {
  auto state = std::make_shared<rt::RwLock<BrowserState>>();
  BrowserContext a = BrowserContext::create(state, "context-0");
  // The short and the full name lead to the same key, "default:context-0", which is why both
  // handles find the same hub and closed flag.
  BrowserContext b = BrowserContext::create(state, "default:context-0");
  EXPECT_EQ(a.hub(), b.hub());
  a.mark_closed();
  EXPECT_TRUE(b.is_closed());
  a.set_default_timeout(5);
  EXPECT_EQ(b.default_timeout(), 0u);
  EXPECT_EQ(a.key(), "default:context-0");
  EXPECT_EQ(b.name(), "default:context-0");

  // Made while the state is write-locked: a hub and flag of its own.
  auto guard = state->try_write();
  ASSERT_TRUE(guard);
  // The guard is still held here, so create cannot reach the shared registries and returns a
  // separate handle rather than waiting for the lock.
  BrowserContext lone = BrowserContext::create(state, "context-0");
  EXPECT_NE(lone.hub(), a.hub());
  EXPECT_FALSE(lone.is_closed());
}

TEST(BrowserContexts, OptionStore) {
  ContextRegistries r;
  EXPECT_EQ(load_context_options(*r.options, "default:c"), std::nullopt);
  BrowserContextOptions with_video;
  with_video.record_video = RecordVideoOptions{"/v", std::nullopt};
  save_context_options(*r.record_video, *r.options, "default:c", with_video);
  BrowserContextOptions without;
  without.base_url = "http://b/";
  // Saving replaces the stored options as a whole, but options without record_video leave the
  // earlier video entry in place, so "/v" survives.
  save_context_options(*r.record_video, *r.options, "default:c", without);
  EXPECT_EQ(r.record_video->options.at("default:c").dir, "/v");
  EXPECT_EQ(load_context_options(*r.options, "default:c")->base_url, "http://b/");

  // Concurrent read-merge-writes lose nothing.
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        // The callback edits the options inside one update, so no other thread's write can fall
        // between the read and the store. With 8 threads adding 100 entries each, a single lost
        // update would leave fewer than 800.
        update_context_options(*r.options, "default:m", [&](BrowserContextOptions& o) {
          // The first update finds no permissions and starts from an empty list; later ones keep
          // what is there.
          o.emulation.permissions = o.emulation.permissions.value_or(std::vector<std::string>{});
          o.emulation.permissions->push_back(std::to_string(t));
        });
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(load_context_options(*r.options, "default:m")->emulation.permissions->size(), 800u);
}

}  // namespace
