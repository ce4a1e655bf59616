/*
 * Drives a CdpRouter without a browser: commands are prepared, raw message text is handed to
 * dispatch_message, and outcomes are read through await_reply, callbacks or event receivers.
 * Command ids count up from 1 in each new router, so the literal ids in the replies depend on the
 * order in which a test prepares its commands. A pending entry links a command to its reply, and
 * pending_count shows which outcomes remove that entry and which leave it. The reply timeout is
 * set before the wait it should govern, because a wait keeps the deadline it started with.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "support/run_task.hpp"

#include "backend/cdp/router.hpp"
#include "util/json.hpp"
#include "support/test_file_scope.hpp"

namespace KESTRUNE_TEST_FILE {

using namespace kestrune;
using namespace std::chrono_literals;

namespace {

// Drops the final byte, which follows the JSON text in a prepared command, so that the rest can be
// compared with a literal.
std::string text_of(const PreparedCommand& c) { return c.bytes.substr(0, c.bytes.size() - 1); }

using test_support::run;

// Takes what is already queued and stops at the first empty try_recv, without waiting. Tests can
// call it right after dispatch_message because events are queued by the time that call returns. An
// event lacking a string "method" would make get throw.
std::vector<std::string> drain(CdpEventReceiver& rx) {
  std::vector<std::string> out;
  while (auto ev = rx.try_recv()) out.push_back((**ev)["method"].get<std::string>());
  return out;
}

}  // namespace

TEST(CdpRouter, IdsAndReplies) {
  auto router = CdpRouter::create();
  auto first = router->prepare_command(std::nullopt, "Browser.getVersion", Json::object());
  ASSERT_TRUE(first);
  EXPECT_EQ(text_of(*first), R"({"id":1,"method":"Browser.getVersion","params":{}})");
  // Uses up id 2. The returned command is discarded at once, yet its entry stays pending, which is
  // why three are counted below and one is left at the end.
  ASSERT_TRUE(router->prepare_command(std::nullopt, "X.y", Json::object()));
  auto third = router->prepare_command("S1", "Page.enable", Json::object());
  ASSERT_TRUE(third);
  EXPECT_EQ(third->id, 3u);
  EXPECT_EQ(router->pending_count(), 3u);

  // Replies come out of order and before anyone awaits them, so an outcome must be kept until
  // await_reply collects it. This one has both an error and a result, and the error decides.
  router->dispatch_message(R"({"id":3,"error":{"code":-32601,"message":"'Page.enable' wasn't found"},"result":{}})");
  router->dispatch_message(R"({"id":1,"result":{"product":"Chrome/1.2"}})");
  router->dispatch_message(R"({"id":77,"result":{}})");  // nobody waits: dropped
  EXPECT_EQ(router->pending_count(), 1u);

  auto r1 = run(router->await_reply(std::move(first->reply), "Browser.getVersion"));
  ASSERT_TRUE(r1);
  EXPECT_EQ((*r1)["product"], "Chrome/1.2");
  auto r3 = run(router->await_reply(std::move(third->reply), "Page.enable"));
  ASSERT_FALSE(r3);
  // Only the peer's message reaches the text; the code -32601 does not.
  EXPECT_EQ(r3.error().text(), "protocol error (CDP): 'Page.enable' wasn't found");
}

TEST(CdpRouter, DeadlineAndLateReply) {
  auto router = CdpRouter::create();
  router->set_reply_timeout(30ms);
  auto cmd = router->prepare_command(std::nullopt, "Runtime.evaluate", Json::object());
  ASSERT_TRUE(cmd);
  auto r = run(router->await_reply(std::move(cmd->reply), "Runtime.evaluate"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CoreError::timeout(30, "waiting for Runtime.evaluate response"));
  // The entry stays until its reply arrives.
  EXPECT_EQ(router->pending_count(), 1u);
  // The late reply has no waiter left, but it still matches id 1 and clears the entry.
  router->dispatch_message(R"({"id":1,"result":{}})");
  EXPECT_EQ(router->pending_count(), 0u);
}

TEST(CdpRouter, EventsReachSubscribers) {
  auto router = CdpRouter::create();
  auto by_method = router->subscribe_method("Page.lifecycleEvent");
  auto by_method_too = router->subscribe_method("Page.lifecycleEvent");
  auto by_domain = router->subscribe_domain("Page");
  auto all = router->subscribe_all();

  // The session was never registered with the router; its events must reach subscribers all the
  // same.
  router->dispatch_message(R"({"method":"Page.lifecycleEvent","params":{"name":"load"},"sessionId":"unregistered"})");
  router->dispatch_message(R"({"method":"Page.frameNavigated","params":{}})");
  router->dispatch_message(R"({"method":"Network.requestWillBeSent","params":{}})");
  router->dispatch_message(R"({"method":"Page.broken","params":{)");  // not JSON: nobody gets it
  // Without a dot there is no domain to match, so of these receivers only the one for all events
  // gets it.
  router->dispatch_message(R"({"method":"NoDot"})");

  // Each receiver has a queue of its own: draining this one must not take the event away from the
  // second subscriber to the same method.
  EXPECT_EQ(drain(by_method), std::vector<std::string>{"Page.lifecycleEvent"});
  EXPECT_EQ(drain(by_method_too), std::vector<std::string>{"Page.lifecycleEvent"});
  EXPECT_EQ(drain(by_domain), (std::vector<std::string>{"Page.lifecycleEvent", "Page.frameNavigated"}));
  EXPECT_EQ(drain(all), (std::vector<std::string>{"Page.lifecycleEvent", "Page.frameNavigated",
                                                  "Network.requestWillBeSent", "NoDot"}));

  // Subscribers of one message share one parsed value.
  router->dispatch_message(R"({"method":"Page.lifecycleEvent","params":{}})");
  auto a = by_method.try_recv();
  auto b = by_domain.try_recv();
  ASSERT_TRUE(a && b);
  // Compares addresses, not contents. As the value is shared, a receiver that changed it would
  // change it for the others too.
  EXPECT_EQ(a->get(), b->get());
}

// A message nested deeper than the library reads is a fault of that message
// alone: a reply fails its command, an event reaches nobody, and the router
// goes on with the next ones.
TEST(CdpRouter, DeepMessagesFailAloneAndTheRouterGoesOn) {
  // One million balanced brackets: well-formed JSON, but far beyond the 1000 levels named in the
  // expected error.
  const std::string deep = std::string(1000000, '[') + std::string(1000000, ']');
  auto router = CdpRouter::create();
  auto events = router->subscribe_domain("Page");
  auto deep_reply = router->prepare_command(std::nullopt, "Runtime.evaluate", Json::object());
  auto next_reply = router->prepare_command(std::nullopt, "Runtime.evaluate", Json::object());
  ASSERT_TRUE(deep_reply && next_reply);

  // The id comes before the deep part and must still be recognised, so that command 1 fails with
  // the nesting error instead of waiting for its deadline.
  router->dispatch_message(R"({"id":1,"result":{"result":{"value":)" + deep + "}}}");
  router->dispatch_message(R"({"method":"Page.deep","params":{"value":)" + deep + "}}");
  // The same depth with nothing closed, so this event is both too deep and cut short.
  router->dispatch_message(R"({"method":"Page.deep","params":{"value":)" + std::string(1000000, '['));
  router->dispatch_message(R"({"method":"Page.after","params":{}})");
  router->dispatch_message(R"({"id":2,"result":{"ok":true}})");

  auto failed = run(router->await_reply(std::move(deep_reply->reply), "Runtime.evaluate"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(),
            "protocol error (CDP): Value nested deeper than 1000 levels cannot be represented as JSON");
  auto answered = run(router->await_reply(std::move(next_reply->reply), "Runtime.evaluate"));
  ASSERT_TRUE(answered) << answered.error().text();
  EXPECT_EQ(*answered, (Json{{"ok", true}}));
  EXPECT_EQ(drain(events), std::vector<std::string>{"Page.after"});
  // The reply that failed to convert removed its entry just as the good one did.
  EXPECT_EQ(router->pending_count(), 0u);
}

TEST(CdpRouter, NavigationStateOfRegisteredSession) {
  auto router = CdpRouter::create();
  auto state = std::make_shared<LockedNavigationState>();
  auto notify = std::make_shared<rt::Notify>();
  router->register_session("S", state, notify);
  auto sub = router->subscribe_method("Page.frameNavigated");

  // The coroutine takes the pointer as a parameter, which is copied into its frame. A capture
  // would live in the temporary lambda and dangle once this statement ends.
  auto woken = rt::spawn([](std::shared_ptr<rt::Notify> n) -> rt::Task<bool> {
    auto registered = n->notified();
    co_await registered.wait();
    co_return true;
  }(notify));
  // An invalid event still moves the state on (and wakes the waiter) but reaches no subscriber.
  for (int i = 0; i < 200 && !woken.is_finished(); ++i) {
    // The trailing comma makes this invalid JSON. It is sent repeatedly because the waiter may not
    // have registered yet when the first one goes out; 200 rounds of 5 ms allow it about a second.
    router->dispatch_message(R"({"method":"Page.frameNavigated","params":{"frame":{"loaderId":"L"}},"sessionId":"S",)");
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(woken.wait().value_or(false));
  EXPECT_EQ(state->state.loader_id, "L");
  EXPECT_EQ(state->state.lifecycle, NavigationState::kCommitted);
  EXPECT_FALSE(sub.try_recv());
  // Other sessions leave it alone.
  auto before = state->state.navigated_count;
  router->dispatch_message(R"({"method":"Page.frameNavigated","params":{"frame":{"loaderId":"M"}},"sessionId":"T"})");
  // Compared with a count taken just before, since the loop above may have sent its event any
  // number of times.
  EXPECT_EQ(state->state.navigated_count, before);
  // A second record of the same session gets the first one's state, which
  // the session's events keep moving on.
  auto again = router->register_session("S", std::make_shared<LockedNavigationState>(), std::make_shared<rt::Notify>());
  // The objects passed to the second registration are not used, so a caller has to work with the
  // returned pair and not with its own arguments.
  EXPECT_EQ(again.state, state);
  EXPECT_EQ(again.notify, notify);
  router->dispatch_message(R"({"method":"Page.frameNavigated","params":{"frame":{"loaderId":"N"}},"sessionId":"S"})");
  EXPECT_EQ(state->state.loader_id, "N");
}

TEST(CdpRouter, CloseFailsWaitersAndLaterCommands) {
  auto router = CdpRouter::create();
  auto events = router->subscribe_domain("Page");
  auto cmd = router->prepare_command(std::nullopt, "Target.getTargets", Json::object());
  ASSERT_TRUE(cmd);
  // Queued before the close on purpose: the receiver must still deliver it afterwards.
  router->dispatch_message(R"({"method":"Page.loadEventFired","params":{}})");
  router->close("CDP transport closed (chrome exited)");

  // The wait starts only after the close, so the failure has to be stored with the command and not
  // just sent to those already waiting.
  auto r = run(router->await_reply(std::move(cmd->reply), "Target.getTargets"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Target page, context or browser has been closed: CDP transport closed (chrome exited)");
  // After the close a command is refused while being prepared, so there is no reply to wait for.
  auto later = router->prepare_command(std::nullopt, "Target.getTargets", Json::object());
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(), CoreError::target_closed("CDP transport closed (chrome exited)"));

  // The stream hands out what it holds, then ends.
  auto ev = run(events.recv());
  ASSERT_TRUE(ev);
  auto end = run(events.recv());
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().kind, rt::broadcast::RecvError::Kind::Closed);
  // Subscribing after the close still returns a receiver, but one that has already ended, so recv
  // reports Closed instead of waiting forever.
  auto late_sub = router->subscribe_method("X.y");
  EXPECT_EQ(run(late_sub.recv()).error().kind, rt::broadcast::RecvError::Kind::Closed);
}

// A detached session's commands fail at once; other sessions' and the
// browser's own keep waiting for their replies.
TEST(CdpRouter, DetachedSessionFailsItsWaitingCommands) {
  auto router = CdpRouter::create();
  // Prepared in this order the commands get ids 1, 2 and 3; the replies below rely on that.
  auto gone = router->prepare_command(std::string_view("S"), "Runtime.evaluate", Json::object());
  auto other = router->prepare_command(std::string_view("S2"), "Runtime.evaluate", Json::object());
  auto browser = router->prepare_command(std::nullopt, "Target.getTargets", Json::object());
  ASSERT_TRUE(gone && other && browser);
  // The detached session is named inside params, not in an outer sessionId. It was never
  // registered here, so its pending command alone must be enough to find what to fail.
  router->dispatch_message(R"({"method":"Target.detachedFromTarget","params":{"sessionId":"S","targetId":"T"}})");
  auto failed = run(router->await_reply(std::move(gone->reply), "Runtime.evaluate"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), CoreError::target_closed("target detached"));
  // The failed command's entry is gone; those of S2 and the browser remain.
  EXPECT_EQ(router->pending_count(), 2u);
  router->dispatch_message(R"({"id":2,"result":{"v":2}})");
  router->dispatch_message(R"({"id":3,"result":{"v":3}})");
  EXPECT_EQ((*run(router->await_reply(std::move(other->reply), "Runtime.evaluate")))["v"], 2);
  EXPECT_EQ((*run(router->await_reply(std::move(browser->reply), "Target.getTargets")))["v"], 3);
}

// A crashed target answers nothing: its session's waiting commands fail at
// once with the crash, and so does every later command to it; other
// sessions and the browser's own go on.
TEST(CdpRouter, CrashedSessionFailsItsCommandsNowAndLater) {
  auto router = CdpRouter::create();
  for (const char* session : {"S", "S2"})
    router->register_session(session, std::make_shared<LockedNavigationState>(), std::make_shared<NavigationNotify>());
  auto pending = router->prepare_command(std::string_view("S"), "Runtime.evaluate", Json::object());
  auto other = router->prepare_command(std::string_view("S2"), "Runtime.evaluate", Json::object());
  ASSERT_TRUE(pending && other);
  // Unlike the detach event, this one names its session in the outer sessionId, and its params are
  // empty.
  router->dispatch_message(R"({"method":"Inspector.targetCrashed","params":{},"sessionId":"S"})");
  const auto crashed = CoreError::target_closed("target crashed");
  auto failed = run(router->await_reply(std::move(pending->reply), "Runtime.evaluate"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), crashed);
  EXPECT_EQ(failed.error().js_message(), "TargetClosedError: Target page, context or browser has been closed: target crashed");
  auto later = router->prepare_command(std::string_view("S"), "Runtime.evaluate", Json::object());
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(), crashed);
  // Only the command of S2 is left: the crash removed the pending one, and the refused one added
  // no entry.
  EXPECT_EQ(router->pending_count(), 1u);
  router->dispatch_message(R"({"id":2,"result":{"v":2}})");
  EXPECT_EQ((*run(router->await_reply(std::move(other->reply), "Runtime.evaluate")))["v"], 2);
  EXPECT_TRUE(router->prepare_command(std::string_view("S2"), "Runtime.evaluate", Json::object()));
  EXPECT_TRUE(router->prepare_command(std::nullopt, "Target.closeTarget", Json::object()));
}

// One timer watches every waiting command: a shorter deadline that comes
// later still fires first, an answered command never times out, and the
// timer goes on serving commands after it fired.
TEST(CdpRouter, EachCommandTimesOutAtItsOwnDeadline) {
  auto router = CdpRouter::create();
  router->set_reply_timeout(10s);
  auto slow = router->prepare_command(std::nullopt, "Slow.call", Json::object());
  auto answered = router->prepare_command(std::nullopt, "Answered.call", Json::object());
  ASSERT_TRUE(slow && answered);
  // Started here: each wait has taken its 10 s deadline by the time it returns.
  auto slow_wait = rt::detail::start(rt::detail::new_task_control(true), router->await_reply(std::move(slow->reply), "Slow.call"));
  auto answered_wait = rt::detail::start(rt::detail::new_task_control(true), router->await_reply(std::move(answered->reply), "Answered.call"));

  // Changes the limit only for waits that start from here on; the two above keep their 10 s.
  // Moving this line above them would leave no long deadline to overtake.
  router->set_reply_timeout(50ms);
  auto quick = router->prepare_command(std::nullopt, "Quick.call", Json::object());
  ASSERT_TRUE(quick);
  auto r = run(router->await_reply(std::move(quick->reply), "Quick.call"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CoreError::timeout(50, "waiting for Quick.call response"));
  // Firing the 50 ms deadline must end that one wait and not sweep up the others held by the same
  // timer.
  EXPECT_FALSE(slow_wait.is_finished());
  EXPECT_FALSE(answered_wait.is_finished());

  // Id 2 is Answered.call: ids follow the order of preparation, not the order of waiting.
  router->dispatch_message(R"({"id":2,"result":{"ok":true}})");
  auto got = answered_wait.wait();
  // Two layers: the outer one says the task finished normally, the inner one that the command got
  // a result.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((**got)["ok"], true);

  // The timer still serves later commands.
  auto again = router->prepare_command(std::nullopt, "Again.call", Json::object());
  ASSERT_TRUE(again);
  auto r2 = run(router->await_reply(std::move(again->reply), "Again.call"));
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error(), CoreError::timeout(50, "waiting for Again.call response"));

  // The long deadline has not passed: a reply still reaches its waiter.
  EXPECT_FALSE(slow_wait.is_finished());
  router->dispatch_message(R"({"id":1,"result":{"late":false}})");
  auto slow_got = slow_wait.wait();
  ASSERT_TRUE(slow_got && *slow_got);
  EXPECT_EQ((**slow_got)["late"], false);
  // The timed-out entries wait for their late replies.
  EXPECT_EQ(router->pending_count(), 2u);
}

// A waiter that stops waiting leaves its entry; the timer and a late reply
// find it without harm.
TEST(CdpRouter, AbandonedWaitKeepsItsEntry) {
  // Two ways to stop waiting: an outer time limit that drops the wait, and cancelling the task
  // that runs it. Both must leave the router in the same state.
  enum class GiveUp { OwnTimeLimit, Abort };
  for (GiveUp how : {GiveUp::OwnTimeLimit, GiveUp::Abort}) {
    SCOPED_TRACE(how == GiveUp::Abort ? "abort" : "own time limit");
    auto router = CdpRouter::create();
    // Longer than the 10 ms limit below, so in that case the caller gives up first and not the
    // router.
    router->set_reply_timeout(60ms);
    auto cmd = router->prepare_command(std::nullopt, "Gone.call", Json::object());
    ASSERT_TRUE(cmd);
    // The caller gives up before the reply deadline.
    if (how == GiveUp::OwnTimeLimit) {
      // The empty outer result comes from with_timeout; a deadline reported by the router would
      // have been an error inside a present value.
      auto gave_up = run(rt::with_timeout(10ms, router->await_reply(std::move(cmd->reply), "Gone.call")));
      EXPECT_FALSE(gave_up.has_value());
    } else {
      auto waiter = rt::spawn(router->await_reply(std::move(cmd->reply), "Gone.call"));
      waiter.abort();
      auto joined = waiter.wait();
      ASSERT_FALSE(joined.has_value());
      EXPECT_EQ(joined.error().kind, rt::TaskError::Kind::Cancelled);
    }
    // Its deadline passes while nobody waits, and the timer goes on serving.
    auto later = router->prepare_command(std::nullopt, "Later.call", Json::object());
    ASSERT_TRUE(later);
    // This wait also carries the test past the abandoned deadline. With the time limit, the first
    // wait began at 0 ms and is due at 60; this one starts at 10 ms or later and ends at 70 or
    // later.
    auto r = run(router->await_reply(std::move(later->reply), "Later.call"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), CoreError::timeout(60, "waiting for Later.call response"));
    // The abandoned command and the timed-out one both keep their entries, and the reply to id 1
    // then removes just the first.
    EXPECT_EQ(router->pending_count(), 2u);
    router->dispatch_message(R"({"id":1,"result":{}})");
    EXPECT_EQ(router->pending_count(), 1u);
  }
}

// A command waited for by a callback hears exactly one outcome, whatever ends
// the wait: its reply, its deadline, the connection's end, a refusal, or the
// router going away with it unanswered.
TEST(CdpRouter, CallbackWaitersHearExactlyOnce) {
  // Collects what a callback is told, under a lock because the call may come from another thread
  // than the test's. The callback holds a bare pointer to this object, so each block declares it
  // before the router: destroyed in reverse order, the router goes first and can still report to
  // it.
  struct Heard {
    std::mutex m;
    std::condition_variable cv;
    // A list and not a single slot, so that a second call shows up as a size of 2 instead of
    // overwriting the first.
    std::vector<CdpReply> replies;
    ReplyWaiter::Callback callback() {
      return [this](CdpReply reply) {
        std::lock_guard lock(m);
        replies.push_back(std::move(reply));
        cv.notify_all();
      };
    }
    // Waits up to 5 s for the first reply, then moves out everything heard so far. If nothing came
    // the list is empty, and the caller's size check fails instead of the test hanging.
    std::vector<CdpReply> wait_for_one() {
      std::unique_lock lock(m);
      cv.wait_for(lock, 5s, [&] { return !replies.empty(); });
      return std::move(replies);
    }
  };
  const auto closed = CoreError::target_closed("CDP transport closed (chrome exited)");
  // Filled in by prepare_callback_command and then passed to watch_reply. The blocks can share it
  // because each call that needs it sets it anew.
  std::uint64_t id = 0;
  {  // the reply; a late duplicate changes nothing
    Heard heard;
    auto router = CdpRouter::create();
    // The params are given as JSON text here, where prepare_command takes a Json value; the
    // resulting message has the same form.
    auto text = router->prepare_callback_command(std::nullopt, "Runtime.evaluate", "{}", heard.callback(), id);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->substr(0, text->size() - 1), R"({"id":1,"method":"Runtime.evaluate","params":{}})");
    router->watch_reply(id);
    router->dispatch_message(R"({"id":1,"result":{"v":1}})");
    // The first reply already took the entry, so this one matches nothing. Both are sent before
    // the check so that a second call could be noticed.
    router->dispatch_message(R"({"id":1,"result":{"v":2}})");
    auto got = heard.wait_for_one();
    ASSERT_EQ(got.size(), 1u);
    ASSERT_TRUE(got[0]);
    EXPECT_EQ((*got[0])["v"], 1);
  }
  {  // the deadline, counted from watch_reply
    Heard heard;
    auto router = CdpRouter::create();
    router->set_reply_timeout(30ms);
    ASSERT_TRUE(router->prepare_callback_command(std::nullopt, "Runtime.evaluate", "{}", heard.callback(), id));
    router->watch_reply(id);
    auto got = heard.wait_for_one();
    ASSERT_EQ(got.size(), 1u);
    ASSERT_FALSE(got[0]);
    EXPECT_EQ(got[0].error(), CoreError::timeout(30, "waiting for Runtime.evaluate response"));
    // The callback has already heard the timeout, but the entry was kept; the late reply clears
    // it.
    router->dispatch_message(R"({"id":1,"result":{}})");
    EXPECT_EQ(router->pending_count(), 0u);
  }
  {  // the connection's end, then a refusal of the next command
    Heard heard, refused;
    auto router = CdpRouter::create();
    // No watch_reply follows, so no deadline is running: the close must reach the callback by
    // itself.
    ASSERT_TRUE(router->prepare_callback_command(std::nullopt, "Target.getTargets", "{}", heard.callback(), id));
    router->close("CDP transport closed (chrome exited)");
    auto got = heard.wait_for_one();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].error(), closed);
    // A refusal is told twice, once as the return value and once through the callback. A caller
    // that handles both would treat one failure as two.
    auto later = router->prepare_callback_command(std::nullopt, "Target.getTargets", "{}", refused.callback(), id);
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error(), closed);
    got = refused.wait_for_one();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].error(), closed);
  }
  {  // a crashed session refuses
    Heard heard;
    auto router = CdpRouter::create();
    router->register_session("S", std::make_shared<LockedNavigationState>(), std::make_shared<NavigationNotify>());
    router->dispatch_message(R"({"method":"Inspector.targetCrashed","params":{},"sessionId":"S"})");
    ASSERT_FALSE(router->prepare_callback_command(std::string_view("S"), "Runtime.evaluate", "{}",
                                                  heard.callback(), id));
    auto got = heard.wait_for_one();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].error(), CoreError::target_closed("target crashed"));
    // The refused command was never entered as pending, so nothing is left to be answered or timed
    // out.
    EXPECT_EQ(router->pending_count(), 0u);
  }
  {  // the router goes with the command unanswered
    Heard heard;
    auto router = CdpRouter::create();
    ASSERT_TRUE(router->prepare_callback_command(std::nullopt, "Runtime.evaluate", "{}", heard.callback(), id));
    // Gives up the test's hold on the router while the command is pending. The callback must be
    // told then, since no reply or deadline can reach it any more.
    router.reset();
    auto got = heard.wait_for_one();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].error().text(), CoreError::backend("Response channel dropped for Runtime.evaluate").text());
  }
}

}  // namespace KESTRUNE_TEST_FILE
