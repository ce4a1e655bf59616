/*
 * Exercises the waits for dialogs, file choosers and downloads directly on their listener lists,
 * with no browser behind them. A wait runs as a spawned task that registers itself in a list; the
 * test dispatches an event into the same list and joins the task for its result. Spawning does not
 * mean the task has registered yet, so where delivery must be certain the bodies poll the list's
 * snapshot before they dispatch. Default handling shows up as a count in the dialog's responder,
 * which is how a dialog given to a wait is told from one that was answered on its own.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>

#include "page/event_waits.hpp"
#include "support/run_task.hpp"
#include "support/test_file_scope.hpp"

namespace kestrune {
namespace KESTRUNE_TEST_FILE {

using namespace std::chrono_literals;
using test_support::run;

struct CountingResponder {
  // Held by shared pointer so that copies of the struct and the responders made from it count in
  // one place; a test can still read the number after a coroutine's own copy is gone.
  std::shared_ptr<std::atomic<int>> answered = std::make_shared<std::atomic<int>>(0);
  DialogResponder responder() const {
    return [answered = answered](DialogAction) -> rt::Task<Result<void>> {
      answered->fetch_add(1);
      co_return Result<void>();
    };
  }
};

std::shared_ptr<Dialog> make_dialog(const std::shared_ptr<DialogList>& list, const CountingResponder& r) {
  return std::make_shared<Dialog>("m", "", r.responder(), std::weak_ptr<PageState>{}, list, DialogType::Alert);
}

// A page's permanent entry: there while the page lives, takes nothing without listeners.
void add_page_entry(const std::shared_ptr<DialogList>& list) {
  // Returning false declines the dialog. The entry also takes up one place in the list, so one
  // armed wait makes the size 2 and two armed waits make it 3.
  list->add_handler([](const std::shared_ptr<Dialog>&) { return false; });
}

TEST(EventWaits, KindsAndTimeoutTexts) {
  EXPECT_EQ(event_wait_kind("dialog"), EventWaitKind::Dialog);
  EXPECT_EQ(event_wait_kind("filechooser"), EventWaitKind::FileChooser);
  EXPECT_EQ(event_wait_kind("download"), EventWaitKind::Download);
  // The match is case-sensitive, and a name that is not recognised falls back to Download instead
  // of failing.
  EXPECT_EQ(event_wait_kind("Dialog"), EventWaitKind::Download);
  EXPECT_EQ(event_wait_closed_reason(EventWaitKind::FileChooser), "page closed while waiting for filechooser");

  // Zero is a real limit here, not "no limit": with nothing dispatched, a wait that took 0 as
  // endless would hang this loop.
  for (std::uint64_t ms : {0u, 20u}) {
    auto dialogs = std::make_shared<DialogList>();
    auto choosers = std::make_shared<FileChooserList>();
    auto downloads = std::make_shared<DownloadList>();
    auto d = run(wait_for_dialog(dialogs, nullptr, ms));
    auto f = run(wait_for_file_chooser(choosers, nullptr, ms));
    auto w = run(wait_for_download(downloads, nullptr, ms));
    ASSERT_FALSE(d);
    ASSERT_FALSE(f);
    ASSERT_FALSE(w);
    const std::string t = "Timeout " + std::to_string(ms) + "ms exceeded while waiting for ";
    EXPECT_EQ(d.error().text(), t + "dialog");
    EXPECT_EQ(f.error().text(), t + "filechooser");
    EXPECT_EQ(w.error().text(), t + "download");
    // Nothing is left in the lists.
    EXPECT_TRUE(dialogs->handlers.snapshot().empty());
    EXPECT_TRUE(choosers->snapshot().empty());
    // Download waits have a list of their own, apart from the ordinary download handlers.
    EXPECT_TRUE(downloads->waits.snapshot().empty());
  }
}

TEST(EventWaits, TwoDialogWaitsGetTheSameDialogWhichStaysParked) {
  auto list = std::make_shared<DialogList>();
  add_page_entry(list);
  CountingResponder responder;
  auto dialog = make_dialog(list, responder);
  auto body = [](std::shared_ptr<DialogList> list,
                 std::shared_ptr<Dialog> dialog) -> rt::Task<std::pair<Result<std::shared_ptr<Dialog>>,
                                                                       Result<std::shared_ptr<Dialog>>>> {
    // The 60 s limit is only a backstop; the dispatch is what ends both waits.
    auto first = rt::spawn(wait_for_dialog(list, nullptr, 60000));
    auto second = rt::spawn(wait_for_dialog(list, nullptr, 60000));
    while (list->handlers.snapshot().size() < 3) co_await rt::sleep(1ms);
    dispatch_dialog(list, dialog);
    auto a = co_await first.join();
    auto b = co_await second.join();
    co_return std::make_pair(std::move(*a), std::move(*b));
  };
  auto [a, b] = run(body(list, dialog));
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(a->get(), dialog.get());
  EXPECT_EQ(b->get(), dialog.get());
  // A wait hands the dialog over unanswered, so it still counts as pending and its responder has
  // not been called.
  EXPECT_EQ(list->pending().size(), 1u);
  EXPECT_EQ(responder.answered->load(), 0);
}

TEST(EventWaits, DownloadWaitsEachTakeTheirOwnDownloadInArmingOrder) {
  auto list = std::make_shared<DownloadList>();
  auto heard = std::make_shared<std::atomic<int>>(0);
  list->handlers.push([heard](const std::shared_ptr<Download>&) {
    ++*heard;
    return true;  // a listener that takes every download takes none from a wait
  });
  using Got = std::vector<Result<std::shared_ptr<Download>>>;
  auto body = [](std::shared_ptr<DownloadList> list) -> rt::Task<std::pair<Got, std::vector<std::string>>> {
    std::vector<rt::JoinHandle<Result<std::shared_ptr<Download>>>> waits;
    // Waits are armed one at a time, each seen in the list before the next is spawned. Spawning
    // three together would leave their order to the scheduler, and index i would no longer mean
    // the i-th wait armed.
    for (int i = 0; i < 3; ++i) {
      waits.push_back(rt::spawn(wait_for_download(list, nullptr, 60000)));
      while (list->waits.snapshot().size() < static_cast<std::size_t>(i + 1)) co_await rt::sleep(1ms);
    }
    std::vector<std::string> guids;
    // Four downloads meet three waits: g0, g1 and g2 go to waits 0, 1 and 2, and g3 finds no wait
    // left.
    for (int i = 0; i < 4; ++i) {
      guids.push_back("g" + std::to_string(i));
      auto download = Download::create({}, guids.back(), "http://x/", "f", "/tmp", nullptr);
      list->push(download);
    }
    Got got;
    for (auto& w : waits) {
      auto joined = co_await w.join();
      got.push_back(std::move(*joined));
    }
    co_return std::make_pair(std::move(got), std::move(guids));
  };
  auto [got, guids] = run(body(list));
  ASSERT_EQ(got.size(), 3u);
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_TRUE(got[i]) << got[i].error().text();
    EXPECT_EQ((*got[i])->guid(), guids[i]) << "wait " << i;
  }
  // The listener hears the three downloads taken by waits as well as the spare one, and the list
  // keeps all four.
  EXPECT_EQ(heard->load(), 4);
  EXPECT_TRUE(list->waits.snapshot().empty());
  EXPECT_EQ(list->size(), 4u);
}

TEST(EventWaits, FilteredOutAndEndedWaitsLeaveTheDialogToDefaultHandling) {
  auto list = std::make_shared<DialogList>();
  add_page_entry(list);
  CountingResponder responder;
  auto body = [](std::shared_ptr<DialogList> list, CountingResponder responder) -> rt::Task<Result<std::shared_ptr<Dialog>>> {
    // The filter turns the dialog down, so the wait can end only by its 50 ms time-out.
    EventFilter<Dialog> other_page = [](const Dialog&) { return false; };
    auto waiting = rt::spawn(wait_for_dialog(list, std::move(other_page), 50));
    while (list->handlers.snapshot().size() < 2) co_await rt::sleep(1ms);
    dispatch_dialog(list, make_dialog(list, responder));
    auto r = co_await waiting.join();
    co_return std::move(*r);
  };
  auto r = run(body(list, responder));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<CoreError::Timeout>());
  // The default answer may come after the wait has ended, so it is polled for, for about two
  // seconds at least before giving up.
  for (int i = 0; i < 2000 && responder.answered->load() == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(responder.answered->load(), 1);
  EXPECT_TRUE(list->pending().empty());
}

// Dialogs that arrive as their waits give up: each one is either returned by
// its wait or handled by default, never lost and never both.
TEST(EventWaits, StressNoDialogIsLost) {
  struct Round {
    bool returned = false;
    std::shared_ptr<std::atomic<int>> answered;
  };
  auto body = []() -> rt::Task<std::vector<Round>> {
    std::vector<Round> rounds;
    // The fixed seed repeats the same limits and pauses on each run; the interleaving still
    // depends on scheduling.
    std::mt19937 rng(7);
    for (int i = 0; i < 300; ++i) {
      auto list = std::make_shared<DialogList>();
      add_page_entry(list);
      CountingResponder responder;
      // The limit is 1 or 2 ms and the pause 0 to 2499 microseconds, so dispatches fall before,
      // near and after the moment the wait gives up.
      auto waiting = rt::spawn(wait_for_dialog(list, nullptr, 1 + rng() % 2));
      const auto pause = std::chrono::microseconds(rng() % 2500);
      co_await rt::sleep(pause);
      dispatch_dialog(list, make_dialog(list, responder));
      auto r = co_await waiting.join();
      // The first test asks whether the join worked, the second whether the wait returned a
      // dialog.
      rounds.push_back(Round{r && r->has_value(), responder.answered});
    }
    co_return rounds;
  };
  auto rounds = run(body());
  for (const auto& round : rounds) {
    if (!round.returned) {
      for (int i = 0; i < 2000 && round.answered->load() == 0; ++i) std::this_thread::sleep_for(1ms);
    }
    // A returned dialog must have no answer and an unreturned one exactly one, so both a loss and
    // a double handling fail.
    EXPECT_EQ(round.returned ? 0 : 1, round.answered->load());
  }
}

}  // namespace KESTRUNE_TEST_FILE
}  // namespace kestrune
