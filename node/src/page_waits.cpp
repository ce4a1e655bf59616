// Page methods that wait: for the next request or response whose URL matches, and for a
// state of the page (a script's value, a navigation, a load state, a URL, an element, or
// time). Every wait ends when its page closes.
#include "page_waits.hpp"

#include <node_api.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "binding/arguments.hpp"
#include "binding/call.hpp"
#include "binding/js_callback.hpp"
#include "binding/options.hpp"
#include "binding/registry.hpp"
#include "binding/values.hpp"
#include "classes.hpp"
#include "json_values.hpp"
#include "network/network.hpp"
#include "page/locator.hpp"
#include "page/page.hpp"
#include "runtime/oneshot.hpp"

namespace kestrune::binding {

// The result lies between 1 and kNoWaitLimit, so callers can add it to the clock without a special
// case for "no limit". For example, 1500.9 gives 1500, while 0.4 is cut to 0 and so becomes
// kNoWaitLimit. An absent time-out takes the fallback through the same two steps.
std::uint64_t wait_limit_ms(const std::optional<double>& given, std::uint64_t fallback) {
  const std::uint64_t ms = given ? whole_millis(*given) : fallback;
  return ms == 0 ? kNoWaitLimit : std::min(ms, kNoWaitLimit);
}

namespace {

using nlohmann::json;

// The cap keeps the addition in range whatever the caller passes: a clock that counts nanoseconds
// in 64 bits spans about 292 years, and kNoWaitLimit is about 100.
rt::Clock::time_point deadline_after(std::uint64_t ms) {
  return rt::Clock::now() + std::chrono::milliseconds(std::min(ms, kNoWaitLimit));
}

// How often a wait that is not woken by the page's events looks whether the page closed.
constexpr auto kClosedPoll = std::chrono::milliseconds(100);

// ---- waitForRequest, waitForResponse -------------------------------------------------------

enum class NetworkKind { Request, Response };

std::string_view network_noun(NetworkKind kind) { return kind == NetworkKind::Request ? "request" : "response"; }

// What a request or response wait found.
struct NetworkMatch {
  // Exactly one of request and response is set in a candidate. Readers test request first and
  // otherwise take response, so setting both would hide the response.
  std::shared_ptr<Request> request;
  std::shared_ptr<Response> response;
  Page page;
};

// A predicate's answer as the wait reads it.
struct PredicateAnswer {
  // read_predicate_reply yields the first three kinds. TimedOut and Closed come from
  // ask_predicate, when no answer arrived in time.
  enum class Kind { Matched, Unmatched, Failed, TimedOut, Closed };
  Kind kind = Kind::Unmatched;
  std::string failure;  // for Failed: the display text
};

// Coercion can run the script's own toString and can throw, as it does for a Symbol. The exception
// is then taken off the environment, because a pending one would make later calls fail, and the
// text is left empty.
std::string string_of(napi_env env, napi_value value) {
  napi_value text = nullptr;
  if (napi_coerce_to_string(env, value, &text) != napi_ok) {
    take_pending_exception(env);
    return {};
  }
  auto read = read_string(env, text);
  return read ? *read : std::string();
}

// The reply of one predicate call, read on the JavaScript thread: a thrown value fails the
// wait, a returned value must be a boolean, a promise's value counts only when it is true
// (a rejection is false).
PredicateAnswer read_predicate_reply(napi_env env, napi_value value, napi_value exception, bool promised) {
  using Kind = PredicateAnswer::Kind;
  if (exception != nullptr) {
    if (promised) return {Kind::Unmatched, {}};
    // With `throw new Error("no")` the text starts "PendingException, Error: no", and the stack
    // follows on a new line when there is one.
    std::string text = "PendingException, " + string_of(env, exception);
    napi_valuetype type = napi_undefined;
    napi_value stack = nullptr;
    // The order of the tests matters: `type` first holds the type of the thrown value and is then
    // reused for that of its stack. A thrown string or number stops at the first part and gets no
    // stack.
    if (napi_typeof(env, exception, &type) == napi_ok && type == napi_object &&
        napi_get_named_property(env, exception, "stack", &stack) == napi_ok &&
        napi_typeof(env, stack, &type) == napi_ok && type == napi_string) {
      text += "\n" + string_of(env, stack);
    } else {
      // Reading `stack` may run a getter that throws, and that exception must not stay pending
      // once the failure has been reported.
      take_pending_exception(env);
    }
    return {Kind::Failed, std::move(text)};
  }
  napi_valuetype type = napi_undefined;
  bool flag = false;
  // No coercion takes place: a missing value, 1 or "yes" is not a boolean, and `flag` is then left
  // false.
  const bool is_bool = value != nullptr && napi_typeof(env, value, &type) == napi_ok && type == napi_boolean &&
                       napi_get_value_bool(env, value, &flag) == napi_ok;
  // The promised form is settled before the type check, so a promise of 1 is merely no match,
  // while a plain return of 1 fails the wait on the next line.
  if (promised) return {is_bool && flag ? Kind::Matched : Kind::Unmatched, {}};
  if (!is_bool) return {Kind::Failed, "InvalidArg, Value is none of these types `bool`, `Promise`, "};
  return {flag ? Kind::Matched : Kind::Unmatched, {}};
}

// Calls the predicate with a new instance of the record and waits for its answer, at most
// until the deadline or the page's close.
rt::Task<PredicateAnswer> ask_predicate(std::shared_ptr<JsCallback> predicate, NetworkMatch candidate,
                                        rt::Clock::time_point deadline) {
  using Kind = PredicateAnswer::Kind;
  // The channel carries the answer from the JavaScript thread, where the reply runs, to this task.
  auto channel = rt::oneshot::channel<PredicateAnswer>();
  auto& rx = channel.second;
  // The sender sits in a shared optional so that copies of the reply callback refer to the same
  // one and the first answer can empty it.
  auto sender = std::make_shared<std::optional<rt::oneshot::Sender<PredicateAnswer>>>(std::move(channel.first));
  // The candidate is captured by copy: the arguments are made when the call runs in JavaScript,
  // and this coroutine still needs its own candidate.page for the checks below.
  JsCallback::MakeArgs make_args = [candidate](napi_env env) -> JsResult<std::vector<napi_value>> {
    auto instance = candidate.request ? request_to_js(env, candidate.request, candidate.page)
                                      : response_to_js(env, candidate.response, candidate.page);
    if (!instance) return std::unexpected(std::move(instance.error()));
    return std::vector<napi_value>{*instance};
  };
  JsCallback::FormReply reply = [sender](napi_env env, napi_value value, napi_value exception, bool promised) {
    auto answer = read_predicate_reply(env, value, exception, promised);
    // The exchange empties the optional before sending, so a second reply finds no sender and does
    // nothing.
    if (auto taken = std::exchange(*sender, std::nullopt)) taken->send(std::move(answer));
  };
  // When the call can't be placed no reply will come, so the failure is returned at once and the
  // loop isn't entered.
  if (!predicate->call_with_form_reply(std::move(make_args), std::move(reply)))
    co_return PredicateAnswer{Kind::Failed, "GenericFailure, the predicate is no longer callable"};
  for (;;) {
    // Each round lasts at most kClosedPoll, because a page that closes does not wake the channel.
    // With 250 ms left, the rounds end after about 100, 200 and 250 ms.
    const auto until = std::min(deadline, rt::Clock::now() + kClosedPoll);
    // The receiver outlives the rounds: each one starts a new receive on the same channel, and the
    // predicate is not called again.
    auto next = rx.recv();
    auto got = co_await rt::with_deadline(until, std::move(next));
    // There are two layers here: the outer one is empty when the round ran out of time, the inner
    // one when the sender went away without an answer.
    if (got) {
      if (*got) co_return std::move(**got);
      co_return PredicateAnswer{Kind::Failed, "GenericFailure, the predicate's answer was lost"};
    }
    // The close is tested before the deadline, so a wait for which both hold reports the closed
    // page.
    if (candidate.page.is_closed()) co_return PredicateAnswer{Kind::Closed, {}};
    if (rt::Clock::now() >= deadline) co_return PredicateAnswer{Kind::TimedOut, {}};
  }
}

// Gives the failures of the network waits one shape: the generic status with the text as the
// message.
std::unexpected<BindingError> wait_failure(std::string text) {
  return std::unexpected(BindingError(napi_generic_failure, std::move(text)));
}

// A glob or pattern, compiled in the task, or a predicate.
struct NetworkWait {
  NetworkKind kind = NetworkKind::Request;
  // page_wait_for_network sets either pattern or predicate. The task looks at pattern first and
  // calls predicate without testing it, so one of them must be set.
  std::optional<UrlMatcherTaskArg> pattern;
  std::shared_ptr<JsCallback> predicate;
  // Already passed through wait_limit_ms, so "no limit" arrives here as kNoWaitLimit. A 0 would
  // time out at once.
  std::uint64_t timeout_ms = 0;
};

// Reads events in the order they arrive and returns the first that matches. While a predicate is
// being asked no further event is read, so predicate calls never overlap within one wait, and
// later events stay with the receiver until their turn.
rt::Task<std::expected<NetworkMatch, BindingError>> network_wait_task(Page page, std::shared_ptr<PageEventReceiver> rx,
                                                                      NetworkWait wait) {
  const std::string_view noun = network_noun(wait.kind);
  std::optional<UrlMatcher> matcher;
  if (wait.pattern) {
    // A pattern that does not compile ends the wait here, before the deadline is set and before an
    // event is read.
    auto built = to_core_url_matcher(std::move(*wait.pattern));
    if (!built) co_return wait_failure(built.error().js_message());
    matcher = std::move(*built);
  }
  // One deadline covers the whole wait, the predicate's time included: with a limit of 30 s, a
  // predicate that takes 20 s to say no leaves 10 s for the events after it.
  const auto deadline = deadline_after(wait.timeout_ms);
  const auto timed_out = [noun] { return wait_failure(fmt::format("Timeout while waiting for {}", noun)); };
  const auto closed = [noun] { return wait_failure(fmt::format("page closed while waiting for {}", noun)); };
  for (;;) {
    // Tested in each round, so that a steady run of events that don't match can't carry the wait
    // past its deadline.
    if (rt::Clock::now() >= deadline) co_return timed_out();
    auto next = rx->recv();
    auto got = co_await rt::with_deadline(deadline, std::move(next));
    if (!got) co_return timed_out();
    // The outer layer was the deadline; this inner one is the receiver's own error. Anything but
    // Lagged means that no more events will come, which is reported as a closed page.
    if (!*got) {
      // Events dropped for a slow wait are skipped.
      if ((*got).error().kind == rt::broadcast::RecvError::Kind::Lagged) continue;
      co_return closed();
    }
    // Refers into `got`, so it is valid for this round only. The candidate takes its own shared
    // pointer to the record.
    const PageEvent& event = **got;
    NetworkMatch candidate{nullptr, nullptr, page};
    std::string url;
    // Both the wanted kind and the event's kind must agree. A response seen by a request wait
    // falls through to the last branch and is skipped.
    if (wait.kind == NetworkKind::Request && event.kind == PageEvent::Kind::Request) {
      auto record = event.get_if<std::shared_ptr<Request>>();
      // An event without the expected record, or with a null one, can't be matched or handed to
      // JavaScript.
      if (!record || !*record) continue;
      candidate.request = *record;
      url = candidate.request->url();
    } else if (wait.kind == NetworkKind::Response && event.kind == PageEvent::Kind::Response) {
      auto record = event.get_if<std::shared_ptr<Response>>();
      if (!record || !*record) continue;
      candidate.response = *record;
      url = candidate.response->url();
    } else {
      continue;
    }
    // A compiled matcher is decided here in the task, without a trip to the JavaScript thread.
    if (matcher) {
      if (matcher->matches(url)) co_return candidate;
      continue;
    }
    // The deadline is handed on unchanged, so asking the predicate does not extend the wait.
    auto answer = co_await ask_predicate(wait.predicate, candidate, deadline);
    switch (answer.kind) {
      case PredicateAnswer::Kind::Matched: co_return candidate;
      // Inside the switch, `continue` applies to the surrounding loop: the next event is read.
      case PredicateAnswer::Kind::Unmatched: continue;
      case PredicateAnswer::Kind::Failed: co_return wait_failure(std::move(answer.failure));
      case PredicateAnswer::Kind::TimedOut: co_return timed_out();
      case PredicateAnswer::Kind::Closed: co_return closed();
    }
  }
}

// Serves both network waits. The first callback reads the arguments while JavaScript values are
// still usable and returns a factory for the task; the second turns the match into a Request or
// Response object.
template <NetworkKind Kind>
napi_value page_wait_for_network(napi_env env, napi_callback_info info) {
  using Made = std::function<rt::Task<std::expected<NetworkMatch, BindingError>>()>;
  return async_method<PageRecord>(
      env, info, 2,
      [](Call& call, std::shared_ptr<PageRecord> self) -> JsResult<Made> {
        auto url = read_url_matcher(call.env, call.arg(0));
        if (!url) return std::unexpected(std::move(url.error()));
        auto timeout = read_optional_f64(call.env, call.arg(1));
        if (!timeout) return std::unexpected(std::move(timeout.error()));
        // A time-out left out takes the page's default as it stands at this call; changing the
        // default later does not affect a wait under way.
        NetworkWait wait{Kind, std::nullopt, nullptr, wait_limit_ms(*timeout, self->page.default_timeout())};
        if (auto* text = std::get_if<std::string>(&*url)) {
          wait.pattern = UrlMatcherTaskArg{std::move(*text)};
        } else if (auto* pattern = std::get_if<JsRegExpLike>(&*url)) {
          wait.pattern = UrlMatcherTaskArg{std::move(*pattern)};
        } else {
          // What is neither a string nor a pattern is a function here. It is wrapped because the
          // task calls it long after this call's own values have gone.
          auto predicate = JsCallback::create(call.env, std::get<JsFunction>(*url).value, "Page wait predicate");
          if (!predicate) return std::unexpected(std::move(predicate.error()));
          wait.predicate = std::move(*predicate);
        }
        // Subscribed now: a request sent before the task first runs is not lost.
        auto rx = std::make_shared<PageEventReceiver>(self->page.backend().event_hub()->sender.subscribe());
        // std::function needs a copyable target, so the receiver is captured through a shared
        // pointer. The factory passes copies on and keeps its own captures.
        return [page = self->page, rx, wait]() { return network_wait_task(page, rx, wait); };
      },
      [](napi_env env, NetworkMatch match) -> JsResult<napi_value> {
        if (match.request) return request_to_js(env, match.request, match.page);
        return response_to_js(env, match.response, match.page);
      });
}

// ---- state waits ----------------------------------------------------------------------------

// What JavaScript counts as true, for a value that came back as JSON.
bool truthy(const json& value) {
  // For example, "" and 0 are false, while "0", "false" and an empty array are true.
  switch (value.type()) {
    case json::value_t::null:
    case json::value_t::discarded: return false;
    case json::value_t::boolean: return value.get<bool>();
    case json::value_t::number_integer: return value.get<std::int64_t>() != 0;
    case json::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
    case json::value_t::number_float: {
      const double number = value.get<double>();
      // NaN is the one number that differs from itself, so the second test makes it false.
      // Negative zero equals 0 and is false too.
      return number != 0 && number == number;
    }
    case json::value_t::string: return !value.get_ref<const std::string&>().empty();
    // Arrays and objects count as true even when they are empty.
    default: return true;
  }
}

// Evaluates the expression again and again until its value is truthy, and returns that value.
// timeout_ms sets the deadline, shown_ms only appears in the error: a time-out of 0 is shown as 0
// but waits for kNoWaitLimit.
rt::Task<Result<json>> wait_for_function_task(Page page, std::string expression, std::uint64_t timeout_ms,
                                              std::uint64_t shown_ms) {
  constexpr auto kPoll = std::chrono::milliseconds(50);
  const auto deadline = deadline_after(timeout_ms);
  for (;;) {
    // Comes before the deadline test, so a closed page is reported as closed even when the time
    // has also run out.
    if (page.is_closed()) co_return std::unexpected(CoreError::target_closed());
    if (rt::Clock::now() >= deadline)
      co_return std::unexpected(CoreError::timeout(shown_ms, fmt::format("waiting for function: {}", expression)));
    // A page whose script does not yield gives no answer: the wait ends at
    // its deadline all the same.
    auto look = page.backend().evaluate(expression);
    // The outer layer tells whether an answer came in time, the inner one whether the script
    // succeeded.
    auto value = co_await rt::with_deadline(deadline, std::move(look));
    if (!value)
      co_return std::unexpected(CoreError::timeout(shown_ms, fmt::format("waiting for function: {}", expression)));
    // A script that throws, or a page between documents, is asked again; a
    // page that crashed or whose browser went does not come back.
    if (*value && truthy(**value)) co_return std::move(**value);
    if (!*value && (*value).error().is_target_closed()) co_return std::unexpected(std::move((*value).error()));
    // The pause is 50 ms or what is left, and never negative, since the deadline may have passed
    // during the evaluation.
    const auto pause = std::min<rt::Clock::duration>(kPoll, std::max(deadline - rt::Clock::now(), rt::Clock::duration(0)));
    // The cast cuts a fraction of a millisecond, and the extra one makes up for it. With 12.6 ms
    // left the sleep is 13 ms and the next round reports the time-out; without it, a remainder
    // below 1 ms would give a sleep of zero and a busy loop.
    co_await rt::sleep(std::chrono::duration_cast<std::chrono::milliseconds>(pause) + std::chrono::milliseconds(1));
  }
}

napi_value page_wait_for_function(napi_env env, napi_callback_info info) {
  return async_method<PageRecord>(
      env, info, 2,
      [](Call& call, std::shared_ptr<PageRecord> self) -> JsResult<std::function<rt::Task<Result<json>>()>> {
        auto expression = read_string(call.env, call.arg(0));
        if (!expression) return std::unexpected(std::move(expression.error()));
        auto timeout = read_optional_f64(call.env, call.arg(1));
        if (!timeout) return std::unexpected(std::move(timeout.error()));
        // Kept apart from `ms` so that the error names the time-out as it was given, with 0
        // staying 0.
        const std::uint64_t shown = *timeout ? whole_millis(**timeout) : self->page.default_timeout();
        const std::uint64_t ms = wait_limit_ms(*timeout, self->page.default_timeout());
        return [page = self->page, expression = std::move(*expression), ms, shown]() {
          return wait_for_function_task(page, expression, ms, shown);
        };
      },
      [](napi_env env, json value) { return json_to_js(env, value); });
}

// The next navigation of the main frame, whatever its URL (a reload counts),
// and then its document's load: a navigation whose page never loads fails at
// the deadline like goto. A move within the document counts once committed
// (its document has loaded already).
rt::Task<Result<void>> wait_for_navigation_task(Page page, std::shared_ptr<PageEventReceiver> rx,
                                                std::uint64_t timeout_ms, std::uint64_t shown_ms) {
  constexpr auto kLoadPoll = std::chrono::milliseconds(50);
  // Both phases, the navigation and the load, share this deadline: a navigation seen after 20 s of
  // 30 leaves 10 s for the load.
  const auto deadline = deadline_after(timeout_ms);
  const auto late = [shown_ms] { return CoreError::timeout(shown_ms, "waiting for navigation"); };
  for (;;) {
    if (rt::Clock::now() >= deadline) co_return std::unexpected(late());
    auto next = rx->recv();
    auto got = co_await rt::with_deadline(deadline, std::move(next));
    // Running out of time is not reported here; the test at the top of the loop does it.
    if (!got) continue;
    if (!*got) {
      if ((*got).error().kind == rt::broadcast::RecvError::Kind::Lagged) continue;
      co_return std::unexpected(CoreError::target_closed());
    }
    if ((**got).kind != PageEvent::Kind::FrameNavigated) continue;
    // A frame without a parent is the main frame. Navigations of inner frames leave the loop
    // running.
    if (auto* frame = (**got).get_if<FrameInfo>(); frame && !frame->parent_frame_id) break;
  }
  for (;;) {
    if (page.is_closed()) co_return std::unexpected(CoreError::target_closed());
    // The load is found by asking the document, not by an event, so a document that finished
    // before this phase began is still noticed.
    auto look = page.backend().evaluate("document.readyState");
    auto state = co_await rt::with_deadline(deadline, std::move(look));
    if (!state) co_return std::unexpected(late());
    // A failed evaluation, or a state such as "loading" or "interactive", leads to another look.
    // Whether the page has gone for good is decided at the top of the loop.
    if (*state && **state == "complete") co_return Result<void>{};
    // Gives up when the next look would fall on or after the deadline: with 40 ms left the wait
    // fails now and does not sleep 50 ms first.
    if (rt::Clock::now() + kLoadPoll >= deadline) co_return std::unexpected(late());
    co_await rt::sleep(kLoadPoll);
  }
}

napi_value page_wait_for_navigation(napi_env env, napi_callback_info info) {
  return async_method<PageRecord>(
      env, info, 1,
      [](Call& call, std::shared_ptr<PageRecord> self) -> JsResult<std::function<rt::Task<Result<void>>()>> {
        auto timeout = read_optional_f64(call.env, call.arg(0));
        if (!timeout) return std::unexpected(std::move(timeout.error()));
        const std::uint64_t shown = *timeout ? whole_millis(**timeout) : self->page.default_timeout();
        const std::uint64_t ms = wait_limit_ms(*timeout, self->page.default_timeout());
        // Subscribed now: a navigation that starts before the task first runs counts.
        auto rx = std::make_shared<PageEventReceiver>(self->page.backend().event_hub()->sender.subscribe());
        return [page = self->page, rx, ms, shown]() { return wait_for_navigation_task(page, rx, ms, shown); };
      },
      js_undefined);
}

// Takes only the optional state; it reads no time-out and sets no deadline, leaving the wait to
// the page's own method.
napi_value page_wait_for_load_state(napi_env env, napi_callback_info info) {
  return async_method<PageRecord>(
      env, info, 1,
      [](Call& call, std::shared_ptr<PageRecord> self) -> JsResult<std::function<rt::Task<Result<void>>()>> {
        auto state = read_optional_string(call.env, call.arg(0));
        if (!state) return std::unexpected(std::move(state.error()));
        return [page = self->page, state = std::move(*state)]() { return page.wait_for_load_state(state); };
      },
      js_undefined);
}

// The matcher is built inside the task, so a bad pattern comes out as the task's own error before
// the page starts waiting.
rt::Task<Result<void>> wait_for_url_task(Page page, UrlMatcherTaskArg url) {
  auto matcher = to_core_url_matcher(std::move(url));
  if (!matcher) co_return std::unexpected(std::move(matcher.error()));
  co_return co_await page.wait_for_url(std::move(*matcher));
}

napi_value page_wait_for_url(napi_env env, napi_callback_info info) {
  return async_method<PageRecord>(
      env, info, 1,
      [](Call& call, std::shared_ptr<PageRecord> self) -> JsResult<std::function<rt::Task<Result<void>>()>> {
        // Unlike the request and response waits, this one accepts no predicate.
        auto url = read_string_or_regex(call.env, call.arg(0));
        if (!url) return std::unexpected(std::move(url.error()));
        // Either alternative, a string or a pattern, is moved into the one argument type that the
        // task understands.
        UrlMatcherTaskArg arg = std::visit([](auto&& v) { return UrlMatcherTaskArg{std::move(v)}; }, std::move(*url));
        return [page = self->page, arg = std::move(arg)]() { return wait_for_url_task(page, arg); };
      },
      js_undefined);
}

// A selector that gives no locator fails at once, without waiting.
rt::Task<Result<void>> wait_for_selector_task(Page page, std::string selector, WaitForOptions options) {
  auto locator = page.locator(selector);
  if (!locator) co_return std::unexpected(std::move(locator.error()));
  auto waited = co_await locator->wait_for(std::move(options));
  // When the page closed during the wait, this error replaces whatever the locator reported. A
  // wait that succeeded is left alone even if the page has closed since.
  if (!waited && page.is_closed()) co_return std::unexpected(CoreError::target_closed());
  co_return waited;
}

napi_value page_wait_for_selector(napi_env env, napi_callback_info info) {
  return async_method<PageRecord>(
      env, info, 2,
      [](Call& call, std::shared_ptr<PageRecord> self) -> JsResult<std::function<rt::Task<Result<void>>()>> {
        auto selector = read_string(call.env, call.arg(0));
        if (!selector) return std::unexpected(std::move(selector.error()));
        auto options = read_optional_record<WaitOptions>(call.env, call.arg(1));
        if (!options) return std::unexpected(std::move(options.error()));
        // Without an options object the state stays as WaitForOptions sets it, and only the
        // time-out is filled in.
        WaitForOptions core;
        std::optional<double> timeout;
        if (*options) {
          core.state = std::move((*options)->state);
          timeout = (*options)->timeout;
        }
        // The page's default time-out applies; 0 waits without limit.
        const std::uint64_t ms = timeout ? whole_millis(*timeout) : self->page.default_timeout();
        // The number goes to the locator as it is, 0 included, and not through wait_limit_ms as in
        // the other waits.
        core.timeout = ms;
        return [page = self->page, selector = std::move(*selector), core = std::move(core)]() {
          return wait_for_selector_task(page, selector, core);
        };
      },
      js_undefined);
}

// The cap keeps a huge number of milliseconds in the range the timer arithmetic can hold. Here 0
// means no pause, not an endless one.
rt::Task<Result<void>> sleep_task(std::uint64_t ms) {
  co_await rt::sleep(std::chrono::milliseconds(std::min(ms, kNoWaitLimit)));
  co_return Result<void>{};
}

napi_value page_wait_for_timeout(napi_env env, napi_callback_info info) {
  return async_method<PageRecord>(
      env, info, 1,
      [](Call& call, std::shared_ptr<PageRecord>) -> JsResult<std::function<rt::Task<Result<void>>()>> {
        // The time is a required number with no default to fall back on.
        auto time = read_f64(call.env, call.arg(0));
        if (!time) return std::unexpected(std::move(time.error()));
        return [ms = whole_millis(*time)]() { return sleep_task(ms); };
      },
      js_undefined);
}

// The strings are the names JavaScript sees. waitForRequest and waitForResponse are the same
// template, compiled once for each kind.
const ClassDeclaration<PageRecord> page_wait_members("Page", {
                                                                  method("waitForFunction", page_wait_for_function),
                                                                  method("waitForLoadState", page_wait_for_load_state),
                                                                  method("waitForNavigation", page_wait_for_navigation),
                                                                  method("waitForRequest",
                                                                         page_wait_for_network<NetworkKind::Request>),
                                                                  method("waitForResponse",
                                                                         page_wait_for_network<NetworkKind::Response>),
                                                                  method("waitForSelector", page_wait_for_selector),
                                                                  method("waitForTimeout", page_wait_for_timeout),
                                                                  method("waitForUrl", page_wait_for_url),
                                                              });

}  // namespace

}  // namespace kestrune::binding
