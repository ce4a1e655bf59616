/*
 * Runs a selector in a page and turns the engine's JSON reply into typed entries. The selector is
 * parsed first, then a fresh token goes into the `sel` expression, the page evaluates it and
 * read_matched_elements checks the answer; the first error ends the call. The returned token links
 * the later steps: the two expression builders at the end need that same token to address one
 * match or to remove the marks.
 */
#include "page/matched_elements.hpp"

#include <atomic>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/json.hpp"
#include "util/json_depth.hpp"
#include "values/selectors.hpp"

namespace kestrune {

namespace {

CoreError results_error(std::string_view reason) {
  return CoreError::backend(fmt::format("Parse selector results: {}", reason));
}

// Points at the three values in either shape, so one type check serves both:
// {"index":0,"tag":"a","text":"x"} and [0,"a","x"] give the same entry. Extra object members are
// ignored, but an array must have exactly three items.
std::optional<MatchedElement> read_entry(const nlohmann::json& item) {
  const nlohmann::json* index = nullptr;
  const nlohmann::json* tag = nullptr;
  const nlohmann::json* text = nullptr;
  if (item.is_object()) {
    auto i = item.find("index");
    auto g = item.find("tag");
    auto t = item.find("text");
    if (i == item.end() || g == item.end() || t == item.end()) return std::nullopt;
    index = &*i;
    tag = &*g;
    text = &*t;
  } else if (item.is_array() && item.size() == 3) {
    index = &item[0];
    tag = &item[1];
    text = &item[2];
  } else {
    return std::nullopt;
  }
  // A negative or floating-point index is refused here instead of being converted by get().
  if (!index->is_number_unsigned() || !tag->is_string() || !text->is_string()) return std::nullopt;
  return MatchedElement{index->get<std::uint64_t>(), tag->get<std::string>(), text->get<std::string>()};
}

}  // namespace

Result<std::vector<MatchedElement>> read_matched_elements(const nlohmann::json& reply, std::string_view selector) {
  // No engine answer (null, or any value that is no text) lists nothing.
  if (!reply.is_string()) return std::vector<MatchedElement>();
  // The reply is a JSON string that itself holds JSON text, hence this second parse.
  auto read = json::parse(reply.get_ref<const std::string&>(), json::kOutside);
  if (!read) {
    if (json::is_too_deep(read.error())) return std::unexpected(results_error(json::too_deep_text()));
    return std::unexpected(results_error("invalid JSON"));
  }
  auto& parsed = *read;
  if (parsed.is_object()) {
    // The key's presence alone means failure, so even {"error":null} ends here, with the text
    // "null".
    if (auto it = parsed.find("error"); it != parsed.end()) {
      std::string text = it->is_string() ? it->get<std::string>() : it->dump();
      auto invalid = parsed.find("invalidSelector");
      // Only a boolean true blames the selector; 1 or "true" counts as an evaluation error.
      if (invalid != parsed.end() && invalid->is_boolean() && invalid->get<bool>())
        return std::unexpected(CoreError::invalid_selector(std::string(selector), std::move(text)));
      return std::unexpected(CoreError::evaluation(std::move(text)));
    }
    return std::unexpected(results_error("expected a list"));
  }
  if (!parsed.is_array()) return std::unexpected(results_error("expected a list"));
  std::vector<MatchedElement> out;
  out.reserve(parsed.size());
  for (const auto& item : parsed) {
    auto entry = read_entry(item);
    // One bad entry fails the whole list, so callers never get a partial result.
    if (!entry) return std::unexpected(results_error("entry lacks index, tag or text"));
    out.push_back(std::move(*entry));
  }
  return out;
}

std::string next_mark_token() {
  static std::atomic<std::uint64_t> counter{0};
  // Gives "q0", then "q1" and so on. Relaxed order is enough because only the uniqueness of each
  // number matters, not its order against other memory.
  return fmt::format("q{}", counter.fetch_add(1, std::memory_order_relaxed));
}

rt::Task<Result<MarkedMatches>> parse_matched_elements(const AnyPage& page, std::optional<std::string> frame_id,
                                                       std::string selector) {
  // A selector that does not parse fails before the page is asked for anything.
  auto parts = parse_selector(selector);
  if (!parts) co_return std::unexpected(std::move(parts.error()));
  auto handle = co_await page.engine_handle();
  if (!handle) co_return std::unexpected(std::move(handle.error()));
  MarkedMatches out{.token = next_mark_token(), .elements = {}};
  // The token stands between quotes without escaping, which works because it is just "q" and
  // digits.
  std::string expression = fmt::format("{}.sel({},'{}')", *handle, serialize_selector_parts(*parts), out.token);
  Result<nlohmann::json> reply = nlohmann::json();
  if (frame_id) {
    reply = co_await page.evaluate_in_frame(std::move(expression), *frame_id);
  } else {
    reply = co_await page.evaluate(std::move(expression));
  }
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto elements = read_matched_elements(*reply, selector);
  if (!elements) co_return std::unexpected(std::move(elements.error()));
  out.elements = std::move(*elements);
  co_return out;
}

std::string marked_match_expression(std::string_view token, std::uint64_t index) {
  // Doubled braces are fmt's escape for single ones. Token q3 and index 2 give
  // [data-zq-sel~='q3:2']; ~= compares whole space-separated words, so q3:20 does not match and an
  // element may carry several marks.
  return fmt::format("window.__zq.selOne([{{\"engine\":\"css\",\"body\":\"[data-zq-sel~='{}:{}']\"}}])", token, index);
}

std::string remove_marks_expression(std::string_view token) {
  return fmt::format("window.__zq.selUnmark('{}')", token);
}

}  // namespace kestrune
