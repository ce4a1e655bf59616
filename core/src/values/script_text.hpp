#pragma once
// Script text that the page operations put into pages: the escaping of caller
// text spliced between single quotes in page-side source, and the source of an
// init script built from a function, a script text or a file.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "error.hpp"

namespace kestrune {

// The body of a single-quoted JavaScript string literal that reads back as
// `text`: backslash, both quotes, the backquote, tab, CR, LF, U+2028 and
// U+2029 are escaped, NUL becomes \x00 (so a following digit cannot extend it);
// everything else passes through. Bytes that are not UTF-8 pass through as they are.
std::string escape_js_string(std::string_view text);

// Statements, for a function run with an element as `this` (or held in the
// variable named `element`), that move the
// point held in the variables named `x` and `y` from the element's own
// viewport into the top-level viewport: the engine's rule (each enclosing
// frame's box plus its border and padding), or the frame boxes alone where
// the engine is missing. They also declare `__cut`: true when an enclosing
// frame's host cannot be read (a frame of another site), the point then left
// in the element's own viewport for the caller to place that frame.
std::string to_top_level_script(std::string_view x, std::string_view y, std::string_view element = "this");

// An expression for the bounding client rectangle of the element `element`
// names: through the engine's own getBoundingClientRect where the engine is
// present, so a page that replaced the method does not move the library's
// points and boxes.
std::string element_rect_script(std::string_view element);

// What an init script is made from.
struct InitScriptSource {
  struct Function {
    std::string source;  // the source text of a JavaScript function
  };
  struct Text {
    std::string text;  // a script
  };
  struct Path {
    std::filesystem::path path;  // a file holding the script
  };
  std::variant<Function, Text, Path> value;
};

// The script text of an init script:
// - a function is called with the argument as compact JSON ("undefined" without one): "(<source>)(<arg>)";
// - a text is used as it is;
// - a file's UTF-8 content gets a line feed and "//# sourceURL=<path>", the
//   path without any line terminator (CR, LF, U+2028, U+2029), so that it
//   cannot end the comment.
// A text or file with an argument fails with InvalidArgument ("arg", "Cannot
// evaluate a string with arguments"); an unreadable or non-UTF-8 file with Io.
Result<std::string> evaluation_script(const InitScriptSource& source, const std::optional<nlohmann::json>& arg);

}  // namespace kestrune
