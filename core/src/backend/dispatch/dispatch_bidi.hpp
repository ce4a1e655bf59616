#pragma once
// The Firefox arms of the backend-neutral operations, in the types the
// dispatch answers with. Included by the dispatch files only.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "backend/dispatch/dispatch.hpp"

namespace kestrune {

AnyElement bidi_any_element(BidiElement element);

// ---- Script and elements.
rt::Task<Result<std::optional<std::string>>> bidi_title(BidiPage page);
rt::Task<Result<nlohmann::json>> bidi_evaluate(BidiPage page, std::string expression);
rt::Task<Result<nlohmann::json>> bidi_evaluate_in_frame(BidiPage page, std::string expression, std::string frame_id);
rt::Task<Result<AnyElement>> bidi_evaluate_to_element(BidiPage page, std::string expression,
                                                      std::optional<std::string> frame_id);
rt::Task<Result<std::vector<FrameInfo>>> bidi_frame_tree(BidiPage page);
rt::Task<Result<AnyElement>> bidi_element_from_marker(BidiPage page, int64_t marker);
rt::Task<Result<void>> bidi_call_js_fn(BidiElement element, std::string declaration);
rt::Task<Result<void>> bidi_scroll_into_view(BidiElement element);
rt::Task<Result<void>> bidi_type_text(BidiElement element, std::string text);
rt::Task<Result<RemoteHandle>> bidi_remote_handle(BidiElement element);
// The document's markup; the empty text when it is not a text.
rt::Task<Result<std::string>> bidi_content(BidiPage page);
// Replaces the document of the page or of frame `frame_id` with `html`.
rt::Task<Result<void>> bidi_set_content(BidiPage page, std::string html, std::optional<std::string> frame_id);
// Lets go of the collector that keeps the page's response bodies.
rt::Task<void> bidi_remove_data_collector(BidiPage page);
std::optional<AnyElement> bidi_element_of_handle(const BidiPage& page, const RemoteHandle& handle);

}  // namespace kestrune
