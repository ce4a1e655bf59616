// The locator action loop and the locator handlers it runs first.
#include "page/action_loop.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "page/element_states.hpp"
#include "page/locator.hpp"
#include "page/resolution.hpp"
#include "values/selectors.hpp"

namespace kestrune {

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kEngine = "window.__zq";
constexpr std::array<std::string_view, 4> kRetryableWords{"not connected", "not found", "detached", "error:not"};
constexpr std::array<milliseconds, 7> kBackoff{milliseconds(0),   milliseconds(0),   milliseconds(20),
                                               milliseconds(50),  milliseconds(100), milliseconds(100),
                                               milliseconds(500)};

constexpr milliseconds kHandlerGoneWait{30000};
constexpr milliseconds kHandlerPoll{50};

// A failure no later pass can mend: a closed page, a selector the engine
// rejected, or a frame host that is not a frame.
bool ends_the_action(const CoreError& error, const Page& page) {
  if (error.is_target_closed() || page.is_closed() || page.backend().has_ended()) return true;
  if (const auto* invalid = error.get_if<CoreError::InvalidSelector>()) return invalid->reason != "no element found";
  return false;
}

// The error an action ends with: the closed-target error once the page has
// ended, whatever the last command said; else the error itself.
CoreError ending_error(CoreError error, const Page& page) {
  if (!error.is_target_closed() && (page.is_closed() || page.backend().has_ended())) return CoreError::target_closed();
  return error;
}

// Releases the page object a pass held; nobody waits for the answer.
void release_element(const AnyElement& element, const AnyPage& page) {
  rt::spawn([](AnyElement element, AnyPage page) -> rt::Task<void> {
    auto handle = co_await element.remote_handle();
    if (handle) (void)co_await page.release_handle(std::move(*handle));
  }(element, page));
}

// Releases a pass's element however the pass ends, its cancellation at the
// deadline included.
struct PassElement {
  AnyElement element;
  AnyPage page;
  ~PassElement() { release_element(element, page); }
};

// How one pass ended: the action's outcome, or none for another pass.
using PassOutcome = std::optional<Result<void>>;

rt::Task<PassOutcome> action_pass(Locator locator, unsigned attempt, std::optional<Clock::time_point> deadline,
                                  std::shared_ptr<std::atomic<bool>> performed, ActFn act) {
  const Page& owner = locator.page();
  co_await run_locator_handlers(owner);

  if (auto pause = action_backoff(attempt); pause.count() > 0) {
    auto cut = std::chrono::duration_cast<Clock::duration>(pause);
    if (deadline) cut = std::min(cut, std::max(Clock::duration::zero(), *deadline - Clock::now()));
    if (cut > Clock::duration::zero()) co_await rt::sleep(std::chrono::ceil<milliseconds>(cut));
  }

  // Frame-entering parts are followed again in every pass: a frame that
  // appears or is replaced later is waited for.
  auto target = co_await locator.resolve_frame();
  if (!target) {
    if (ends_the_action(target.error(), owner))
      co_return PassOutcome(std::unexpected(ending_error(std::move(target.error()), owner)));
    co_return std::nullopt;
  }
  const Page& page = target->frame.page();
  const AnyPage& backend = page.backend();
  auto installed = co_await backend.ensure_engine();
  if (!installed) {
    if (ends_the_action(installed.error(), page))
      co_return PassOutcome(std::unexpected(ending_error(std::move(installed.error()), page)));
    co_return std::nullopt;
  }
  auto expression = sel_one_expression(target->selector, kEngine, locator.strict());
  if (!expression)
    co_return PassOutcome(std::unexpected(CoreError::invalid_selector(locator.selector(), expression.error().text())));
  const auto frame_id = frame_argument(target->frame);
  auto element = co_await resolve_strict(backend, std::move(*expression), locator.selector(), frame_id);
  if (!element) {
    if (auto count = strict_mode_violation(element.error()))
      co_return PassOutcome(std::unexpected(CoreError::strict_mode_violation(locator.selector(), *count)));
    if (ends_the_action(element.error(), page))
      co_return PassOutcome(std::unexpected(ending_error(std::move(element.error()), page)));
    co_return std::nullopt;
  }

  const PassElement held{*element, backend};
  ActionTarget pass{*element, page, frame_id, deadline, std::move(performed)};
  auto acted = co_await act(pass);
  if (acted) co_return PassOutcome(Result<void>());
  if (!acted.error().retry || page.is_closed() || page.backend().has_ended())
    co_return PassOutcome(std::unexpected(ending_error(std::move(acted.error().error), page)));
  co_return std::nullopt;
}

rt::Task<Result<void>> action_loop_task(Locator locator, std::optional<std::uint64_t> timeout_ms, std::string context,
                                        ActFn act) {
  const Page& owner = locator.page();
  const std::uint64_t timeout = timeout_ms.value_or(owner.default_timeout());
  std::optional<Clock::time_point> deadline;
  if (timeout != 0) {
    // A time-out too large for the clock never ends.
    const auto now = Clock::now();
    const auto room = std::chrono::duration_cast<milliseconds>(Clock::time_point::max() - now);
    if (timeout < static_cast<std::uint64_t>(room.count())) deadline = now + milliseconds(timeout);
  }
  auto performed = std::make_shared<std::atomic<bool>>(false);
  for (unsigned attempt = 0;; attempt = std::min(attempt + 1, 1000u)) {
    if (deadline && Clock::now() >= *deadline)
      co_return std::unexpected(CoreError::timeout(timeout, context));
    // A page whose browser went (Firefox says nothing of its pages then) is as closed.
    if (owner.is_closed() || owner.backend().has_ended()) co_return std::unexpected(CoreError::target_closed());

    auto pass = action_pass(locator, attempt, deadline, performed, act);
    if (!deadline) {
      auto outcome = co_await std::move(pass);
      if (outcome) co_return std::move(*outcome);
      continue;
    }
    // Every command of the pass is bounded by what is left of the time-out:
    // one still unanswered at the deadline ends the action at once (its late
    // reply is dropped), unless the act had already been performed and only
    // its after-wait was running.
    auto bounded = co_await rt::with_deadline(*deadline, std::move(pass));
    if (!bounded) {
      if (performed->load()) co_return Result<void>();
      co_return std::unexpected(CoreError::timeout(timeout, context));
    }
    if (*bounded) co_return std::move(**bounded);
  }
}

// The shared visibility test, on the first current match without waiting.
rt::Task<bool> handler_element_visible(const Locator& locator) {
  auto value = co_await locator.eval_on_element_now(std::string(element_state_body(ElementState::Visible)));
  co_return value && *value && (*value)->is_boolean() && (*value)->get<bool>();
}

struct HandlerCopy {
  std::string selector;
  std::shared_ptr<const LocatorHandlerFn> callback;
  std::uint64_t id = 0;
  bool no_wait_after = false;
};

// Clears the page's running flag however the run ends, cancellation included.
struct RunningFlag {
  Page page;
  ~RunningFlag() {
    std::lock_guard lk(page.state().locator_handlers_mutex);
    page.state().locator_handlers_running = false;
  }
};

rt::Task<void> run_handlers_task(Page page) {
  std::vector<HandlerCopy> copies;
  {
    PageState& state = page.state();
    std::lock_guard lk(state.locator_handlers_mutex);
    if (state.locator_handlers.empty() || state.locator_handlers_running) co_return;
    state.locator_handlers_running = true;
    for (const auto& entry : state.locator_handlers)
      copies.push_back({entry->selector, entry->handler, entry->id, entry->no_wait_after});
  }
  RunningFlag running{page};
  auto main = page.main_frame();
  if (!main) co_return;
  for (const auto& copy : copies) {
    Locator locator = main->locator(copy.selector);
    if (!co_await handler_element_visible(locator)) continue;
    {
      std::lock_guard lk(page.state().locator_handlers_mutex);
      auto& list = page.state().locator_handlers;
      auto it = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e->id == copy.id; });
      if (it == list.end() || ((*it)->times && *(*it)->times == 0)) continue;
      if ((*it)->times) --*(*it)->times;
    }
    if (copy.callback && *copy.callback) co_await (*copy.callback)(locator);
    {
      std::lock_guard lk(page.state().locator_handlers_mutex);
      auto& list = page.state().locator_handlers;
      std::erase_if(list, [&](const auto& e) { return e->id == copy.id && e->times && *e->times == 0; });
    }
    if (copy.no_wait_after) continue;
    const auto until = Clock::now() + kHandlerGoneWait;
    while (Clock::now() < until && !page.is_closed() && co_await handler_element_visible(locator))
      co_await rt::sleep(kHandlerPoll);
  }
}

}  // namespace

bool loop_retries(const CoreError& error) {
  if (error.is<CoreError::Evaluation>() || error.is_target_closed()) return false;
  const std::string text = error.text();
  return std::any_of(kRetryableWords.begin(), kRetryableWords.end(),
                     [&](std::string_view word) { return text.find(word) != std::string::npos; });
}

milliseconds action_backoff(unsigned attempt) { return kBackoff[std::min<std::size_t>(attempt, kBackoff.size() - 1)]; }

rt::Task<Result<void>> run_action_loop(Locator locator, std::optional<std::uint64_t> timeout_ms, std::string context,
                                       ActFn act) {
  return action_loop_task(std::move(locator), timeout_ms, std::move(context), std::move(act));
}

rt::Task<void> run_locator_handlers(Page page) { return run_handlers_task(std::move(page)); }

}  // namespace kestrune
