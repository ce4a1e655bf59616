/*
 * Looks up elements once, without waiting, and separates "no match" from real failures. The single
 * lookup asks the engine for its first match and turns errors that query_found_nothing accepts
 * into an empty optional. The lookup of all matches first has them marked in the page, then
 * fetches them one by one by token and index, and removes the marks at the end.
 */
#include "page/query_selector.hpp"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "page/matched_elements.hpp"
#include "page/resolution.hpp"
#include "util/text.hpp"
#include "values/selectors.hpp"

namespace kestrune {

// The error kind is tested before the text, so an InvalidSelector counts whatever its reason says.
// For other kinds the letter case does not matter: "Node Not Found" matches too.
bool query_found_nothing(const CoreError& e) {
  if (e.is<CoreError::InvalidSelector>()) return true;
  const std::string lowered = text::ascii_lowercase(e.text());
  return lowered.find("not found") != std::string::npos || lowered.find("no element found") != std::string::npos;
}

namespace {

// The engine's first match (not strict) as an element; InvalidSelector
// "no element found" when the engine answers null.
rt::Task<Result<AnyElement>> first_match(const AnyPage& page, const std::string& selector) {
  auto handle = co_await page.engine_handle();
  if (!handle) co_return std::unexpected(std::move(handle.error()));
  // The final false asks for the first match without the strict check for several.
  auto expression = sel_one_expression(selector, *handle, false);
  if (!expression) co_return std::unexpected(std::move(expression.error()));
  auto element = co_await page.evaluate_to_element(std::move(*expression), std::nullopt);
  if (element) co_return std::move(*element);
  // A selector the engine rejects is an invalid selector; another thrown error keeps its
  // kind; a value that is no element means no match.
  if (element.error().is<CoreError::Evaluation>()) {
    if (auto lasting = lasting_failure(element.error(), page, selector)) co_return std::unexpected(std::move(*lasting));
    co_return std::unexpected(std::move(element.error()));
  }
  co_return std::unexpected(CoreError::invalid_selector(selector, "no element found"));
}

}  // namespace

rt::Task<Result<std::optional<AnyElement>>> query_selector_element(AnyPage page, std::string selector) {
  auto element = co_await first_match(page, selector);
  if (element) co_return std::optional<AnyElement>(std::move(*element));
  // An InvalidSelector made by first_match ends here as an empty optional, not as an error.
  if (query_found_nothing(element.error())) co_return std::optional<AnyElement>();
  co_return std::unexpected(std::move(element.error()));
}

rt::Task<Result<std::vector<AnyElement>>> query_selector_all_elements(AnyPage page, std::string selector) {
  auto matches = co_await parse_matched_elements(page, std::nullopt, selector);
  if (!matches) co_return std::unexpected(std::move(matches.error()));
  std::vector<AnyElement> out;
  out.reserve(matches->elements.size());
  // The failure is kept instead of returned at once, because returning from the loop would leave
  // the marks in the page's DOM.
  std::optional<CoreError> failure;
  for (const auto& match : matches->elements) {
    auto element = co_await page.evaluate_to_element(marked_match_expression(matches->token, match.index), std::nullopt);
    if (!element) {
      failure = std::move(element.error());
      break;
    }
    out.push_back(std::move(*element));
  }
  // The result is ignored: a failed cleanup neither discards the fetched elements nor hides an
  // earlier failure.
  auto cleanup = co_await page.evaluate(remove_marks_expression(matches->token));
  (void)cleanup;
  if (failure) co_return std::unexpected(std::move(*failure));
  co_return out;
}

}  // namespace kestrune
