#pragma once
// The script and style elements that Frame and Page add to a document: the
// arguments both read and the expression that adds the element.
#include <node_api.h>

#include <optional>
#include <string>
#include <string_view>

#include "binding/call.hpp"
#include "error.hpp"

namespace kestrune::binding {

struct TagArgs {
  std::optional<std::string> url;
  std::optional<std::string> content;
  std::optional<std::string> type;  // script elements only
};

// (url, content) and, `with_type`, the script's type, each a string or absent.
JsResult<TagArgs> read_tag_args(Call& call, bool with_type);

// An expression adding a link (url) or style (content) element to the head; a
// link's load is awaited, and its failure rejects with `load_failure`. Fails
// with the "url-or-content" error when neither is given. Every inserted text
// is a single-quoted literal of its escaped text.
Result<std::string> style_tag_expression(const TagArgs& args, std::string_view load_failure);
// The same for a script element, of the given type or "text/javascript".
Result<std::string> script_tag_expression(const TagArgs& args, std::string_view load_failure);

}  // namespace kestrune::binding
