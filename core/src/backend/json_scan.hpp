#pragma once
// Reads single top-level members out of a JSON text without parsing it.
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace kestrune::json_scan {

// Raw bytes of the value of the first top-level member named `key`, or nothing.
// Only members of the outermost object are matched; the key's closing quote must
// be followed directly by the colon. White space after the colon stays in the
// raw value.
std::optional<std::string_view> find_field(std::string_view text, std::string_view key);

// What find_field gives for each of `keys`, in one pass over the text:
// `found[i]` for `keys[i]` (both spans of one size).
void find_fields(std::string_view text, std::span<const std::string_view> keys,
                 std::span<std::optional<std::string_view>> found);

// End (exclusive) of the value starting at `start`: the first comma, closing
// brace or closing bracket at nesting 0 outside strings, or the end of the text.
std::size_t value_extent(std::string_view text, std::size_t start);

// Text of a raw string value: blanks and tabs stripped at both ends, then the
// bytes between the two enclosing double quotes with escapes left undecoded.
// A raw value that is not a string gives "". Nothing when the bytes are not
// valid UTF-8.
std::optional<std::string_view> string_text(std::string_view raw);

// `string_text` of the member `key`, "" when absent or invalid.
std::string_view field_text(std::string_view text, std::string_view key);

// Decimal digits at the very start of `raw` (no white space skipped), with
// 64-bit wrap-around; 0 when it starts with anything else.
unsigned long long leading_number(std::string_view raw);

}  // namespace kestrune::json_scan
