#include "page/matched_elements.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "values/selectors.hpp"

namespace kestrune {

namespace {

CoreError results_error(std::string_view reason) {
  return CoreError::backend(fmt::format("Parse selector results: {}", reason));
}

}  // namespace

Result<std::vector<MatchedElement>> read_matched_elements(const nlohmann::json& reply) {
  if (!reply.is_string()) return std::unexpected(results_error("reply is not a text"));
  auto parsed = nlohmann::json::parse(reply.get<std::string>(), nullptr, false);
  if (parsed.is_discarded()) return std::unexpected(results_error("invalid JSON"));
  if (parsed.is_object()) {
    if (auto it = parsed.find("error"); it != parsed.end()) {
      return std::unexpected(CoreError::backend(it->is_string() ? it->get<std::string>() : it->dump()));
    }
    return std::unexpected(results_error("expected a list"));
  }
  if (!parsed.is_array()) return std::unexpected(results_error("expected a list"));
  std::vector<MatchedElement> out;
  out.reserve(parsed.size());
  for (const auto& item : parsed) {
    if (!item.is_object()) return std::unexpected(results_error("entry is not an object"));
    auto index = item.find("index");
    auto tag = item.find("tag");
    auto text = item.find("text");
    if (index == item.end() || !index->is_number_unsigned() || tag == item.end() || !tag->is_string() ||
        text == item.end() || !text->is_string())
      return std::unexpected(results_error("entry lacks index, tag or text"));
    out.push_back(MatchedElement{index->get<std::uint64_t>(), tag->get<std::string>(), text->get<std::string>()});
  }
  return out;
}

rt::Task<Result<std::vector<MatchedElement>>> parse_matched_elements(const AnyPage& page,
                                                                     std::optional<std::string> frame_id,
                                                                     std::string selector) {
  auto parts = parse_selector(selector);
  if (!parts) co_return std::unexpected(std::move(parts.error()));
  auto handle = co_await page.engine_handle();
  if (!handle) co_return std::unexpected(std::move(handle.error()));
  std::string expression = fmt::format("{}.sel({})", *handle, serialize_selector_parts(*parts));
  Result<nlohmann::json> reply = nlohmann::json();
  if (frame_id) {
    reply = co_await page.evaluate_in_frame(std::move(expression), *frame_id);
  } else {
    reply = co_await page.evaluate(std::move(expression));
  }
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return read_matched_elements(*reply);
}

std::string marked_match_expression(std::uint64_t index) {
  return fmt::format("window.__zq.selOne([{{\"engine\":\"css\",\"body\":\"[data-zq-sel='{}']\"}}])", index);
}

}  // namespace kestrune
