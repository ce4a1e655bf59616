/*
 * Resolves selectors to elements and decides which errors callers get to see. Each path evaluates
 * in the page or frame, then sends failures through lasting_failure, which keeps closed pages and
 * rejected selectors apart from a plain "no element found". Strict resolution through
 * resolve_marked_element marks all matches, counts them, and removes the marks before it reports
 * an element or a violation.
 */
#include "page/resolution.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "page/matched_elements.hpp"
#include "values/selectors.hpp"

namespace kestrune {

namespace {

// Marks the engine's message inside a longer error text; engine_rejection cuts everything up to
// and including it.
constexpr std::string_view kEngineRejection = "InvalidSelectorError: ";

// The engine's own message when it rejected a selector.
std::optional<std::string> engine_rejection(const CoreError& error) {
  // An error that already has the right kind carries its reason, so no text search is needed.
  if (const auto* invalid = error.get_if<CoreError::InvalidSelector>()) return invalid->reason;
  const std::string text = error.text();
  const auto at = text.find(kEngineRejection);
  if (at == std::string::npos) return std::nullopt;
  std::string message = text.substr(at + kEngineRejection.size());
  // Keeps the first line only, which drops a stack trace: "Error: InvalidSelectorError: bad
  // token\n at f" gives "bad token".
  if (auto end = message.find('\n'); end != std::string::npos) message.resize(end);
  return message;
}

// Whether an evaluation to an element failed only because the value was none.
bool answered_nothing(const CoreError& error) {
  const auto* p = error.get_if<CoreError::Protocol>();
  // Compares the whole message, so this text must stay equal to what the backends report. If they
  // differ, first_match returns an error where it should return none.
  return p && p->message == "JS did not return a DOM element";
}

// Expects exactly one match, hence index 0. The marks are removed before the result is examined,
// so they go on success and on failure alike.
rt::Task<Result<AnyElement>> fetch_marked(const AnyPage& page, const std::optional<std::string>& frame_id,
                                          const std::string& selector, const MarkedMatches& matches) {
  auto element = co_await page.evaluate_to_element(marked_match_expression(matches.token, 0), frame_id);
  (void)co_await run_in_frame(page, remove_marks_expression(matches.token), frame_id);
  if (!element) {
    if (auto lasting = lasting_failure(element.error(), page, selector)) co_return std::unexpected(std::move(*lasting));
    co_return std::unexpected(CoreError::invalid_selector(selector, "could not resolve matched element"));
  }
  co_return std::move(*element);
}

}  // namespace

CoreError no_element_found_error(std::string selector) {
  return CoreError::invalid_selector(std::move(selector), "no element found");
}

// The order matters. A closed page wins over the error's text, since an evaluation cut off by the
// closing can fail with any message. None means the caller may choose its own error.
std::optional<CoreError> lasting_failure(const CoreError& error, const AnyPage& page, std::string_view selector) {
  if (error.is_target_closed()) return error;
  if (page.is_closed()) return CoreError::target_closed();
  if (auto message = engine_rejection(error)) return CoreError::invalid_selector(std::string(selector), *message);
  return std::nullopt;
}

rt::Task<Result<nlohmann::json>> evaluate_with_frame_id(const AnyPage& page, std::string expression,
                                                        std::optional<std::string> frame_id) {
  if (frame_id) co_return co_await page.evaluate_in_frame(std::move(expression), std::move(*frame_id));
  co_return co_await page.evaluate(std::move(expression));
}

rt::Task<Result<void>> run_in_frame(const AnyPage& page, std::string expression, std::optional<std::string> frame_id) {
  auto value = co_await evaluate_with_frame_id(page, std::move(expression), std::move(frame_id));
  if (!value) co_return std::unexpected(std::move(value.error()));
  co_return Result<void>();
}

rt::Task<Result<std::optional<AnyElement>>> first_match(const AnyPage& page, std::optional<std::string> frame_id,
                                                        std::string selector) {
  // Parsing comes first, so a malformed selector fails before anything is installed or run in the
  // page.
  auto parts = parse_selector(selector);
  if (!parts) co_return std::unexpected(std::move(parts.error()));
  auto installed = co_await page.ensure_engine();
  if (!installed) co_return std::unexpected(std::move(installed.error()));
  auto element = co_await page.evaluate_to_element(
      fmt::format("window.__zq.selOne({})", serialize_selector_parts(*parts)), std::move(frame_id));
  if (element) co_return std::optional<AnyElement>(std::move(*element));
  // Only the answer "no DOM element" becomes an empty optional; every other error goes on to the
  // caller.
  if (answered_nothing(element.error())) co_return std::optional<AnyElement>();
  co_return std::unexpected(std::move(element.error()));
}

rt::Task<Result<AnyElement>> resolve_strict(const AnyPage& page, std::string expression, std::string selector,
                                            std::optional<std::string> frame_id) {
  auto element = co_await page.evaluate_to_element(std::move(expression), std::move(frame_id));
  if (element) co_return std::move(*element);
  // Tested before lasting_failure and the fallback, which would otherwise replace the report with
  // "no element found".
  if (element.error().text().find("strict mode violation") != std::string::npos)
    co_return std::unexpected(std::move(element.error()));
  if (auto lasting = lasting_failure(element.error(), page, selector)) co_return std::unexpected(std::move(*lasting));
  co_return std::unexpected(no_element_found_error(std::move(selector)));
}

rt::Task<Result<AnyElement>> resolve_marked_element(const AnyPage& page, std::optional<std::string> frame_id,
                                                    std::string selector, bool strict) {
  if (!strict) {
    // The selector is copied here because the error paths below still need it, while the frame id
    // is not used again on this branch.
    auto element = co_await first_match(page, std::move(frame_id), selector);
    if (element && *element) co_return std::move(**element);
    if (!element) {
      // Returned ahead of lasting_failure, so the selector's own error stays even if the page has
      // closed since.
      if (element.error().is<CoreError::InvalidSelector>()) co_return std::unexpected(std::move(element.error()));
      if (auto lasting = lasting_failure(element.error(), page, selector))
        co_return std::unexpected(std::move(*lasting));
    }
    co_return std::unexpected(no_element_found_error(std::move(selector)));
  }
  auto matches = co_await parse_matched_elements(page, frame_id, selector);
  if (!matches) {
    if (auto lasting = lasting_failure(matches.error(), page, selector)) co_return std::unexpected(std::move(*lasting));
    co_return std::unexpected(std::move(matches.error()));
  }
  if (matches->elements.empty()) co_return std::unexpected(no_element_found_error(std::move(selector)));
  // The frame id goes along because the marks live in that frame's document, and both the fetch
  // and the cleanup must run there.
  if (matches->elements.size() == 1) co_return co_await fetch_marked(page, frame_id, selector, *matches);
  (void)co_await run_in_frame(page, remove_marks_expression(matches->token), frame_id);
  co_return std::unexpected(CoreError::strict_mode_violation(std::move(selector), matches->elements.size()));
}

}  // namespace kestrune
