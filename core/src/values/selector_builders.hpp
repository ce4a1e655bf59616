#pragma once
// The selector texts that locator builders write: quoted texts, regular
// expressions, getBy bodies and role filters. Pure text composition: nothing
// here parses or validates what it writes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kestrune {

// The text argument of the getBy builders and of a role's name: a text, or a
// regular expression's source and flags as the caller gave them.
struct TextMatcher {
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };
  struct Regex {
    std::string source;
    std::string flags;
    bool operator==(const Regex&) const = default;
  };
  std::variant<Text, Regex> value;

  static TextMatcher text(std::string t) { return {Text{std::move(t)}}; }
  static TextMatcher regex(std::string source, std::string flags = "") {
    return {Regex{std::move(source), std::move(flags)}};
  }
  bool operator==(const TextMatcher&) const = default;
};

struct RoleOptions {
  std::optional<TextMatcher> name;
  bool exact = false;  // applies to a text name
  std::optional<bool> checked;
  std::optional<bool> disabled;
  std::optional<bool> expanded;
  std::optional<bool> pressed;
  std::optional<bool> selected;
  std::optional<bool> include_hidden;
  std::optional<std::int32_t> level;
};

// A JSON string literal: `"` and `\` escaped, \b \t \n \f \r, other controls
// below U+0020 as \u00XX; everything else (U+007F, non-ASCII) unchanged.
std::string json_quote(std::string_view text);

// "/source/flags". The characters that would end a selector part early or open
// a quoted stretch are written as escapes the page's regular expression reads
// the same way: ' as \x27, " as \x22, >> as \x3e\x3e. A backslash and the
// character after it are copied as a pair, so an escape of the source stays one.
std::string format_regex_selector(std::string_view source, std::string_view flags);

// A text as "text"s (exact) or "text"i, backslashes doubled and quotes
// escaped; a regular expression as `format_regex_selector` (exact unused).
std::string quote_attribute_value(const TextMatcher& matcher, bool exact);

// "<engine>=<value>": a JSON string literal with the suffix s or i, or a
// regular expression.
std::string build_text_selector(std::string_view engine, const TextMatcher& matcher, bool exact);

// "internal:role=<role>" followed by the given filters in a fixed order: name,
// checked, disabled, expanded, level, pressed, selected, include-hidden.
std::string build_role_selector(std::string_view role, const RoleOptions& options);

// "internal:attr=[<attribute>=<quoted value>]" (title, alt, placeholder).
std::string build_attr_selector(std::string_view attribute, const TextMatcher& matcher, bool exact);
// "internal:testid=[data-testid=<quoted value>]", always exact.
std::string build_test_id_selector(const TextMatcher& matcher);

}  // namespace kestrune
