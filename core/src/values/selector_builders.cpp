/*
 * Writes selector strings from typed arguments by appending to one output string. The attribute,
 * test id and role builders send their values through quote_attribute_value, which hands regular
 * expressions to format_regex_selector; build_text_selector makes the same choice itself but
 * quotes plain text with json_quote. The two quoting styles differ: json_quote also escapes
 * control characters, whereas quote_attribute_value touches just backslashes and double quotes.
 */
#include "values/selector_builders.hpp"

#include <fmt/format.h>

namespace kestrune {

std::string json_quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (const char ch : text) {
    // As a signed char, a UTF-8 byte from 0x80 up would be negative and pass the test for control
    // characters below.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\b': out += "\\b"; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\f': out += "\\f"; continue;
      case '\r': out += "\\r"; continue;
      default: break;
    }
    if (c < 0x20) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
  out += '"';
  return out;
}

std::string format_regex_selector(std::string_view source, std::string_view flags) {
  std::string out;
  out.reserve(source.size() + flags.size() + 2);
  out += '/';
  for (std::size_t i = 0; i < source.size(); ++i) {
    const char c = source[i];
    if (c == '\\' && i + 1 < source.size()) {
      out += c;
      out += source[++i];
    } else if (c == '\'') {
      out += "\\x27";
    } else if (c == '"') {
      // Source a>>b with flag i gives /a\x3e\x3eb/i. A single > stays as it is, and of three in a
      // row the first two are escaped and the third is copied.
      out += "\\x22";
    } else if (c == '>' && i + 1 < source.size() && source[i + 1] == '>') {
      out += "\\x3e\\x3e";
      ++i;
    } else {
      out += c;
    }
  }
  out += '/';
  out += flags;
  return out;
}

std::string quote_attribute_value(const TextMatcher& matcher, bool exact) {
  if (const auto* re = std::get_if<TextMatcher::Regex>(&matcher.value)) {
    return format_regex_selector(re->source, re->flags);
  }
  const std::string& text = std::get<TextMatcher::Text>(matcher.value).text;
  std::string out;
  // The three extra characters are the two quotes and the suffix.
  out.reserve(text.size() + 3);
  out += '"';
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  out += '"';
  out += exact ? 's' : 'i';
  return out;
}

std::string build_text_selector(std::string_view engine, const TextMatcher& matcher, bool exact) {
  if (const auto* re = std::get_if<TextMatcher::Regex>(&matcher.value)) {
    return fmt::format("{}={}", engine, format_regex_selector(re->source, re->flags));
  }
  return fmt::format("{}={}{}", engine, json_quote(std::get<TextMatcher::Text>(matcher.value).text),
                     exact ? "s" : "i");
}

std::string build_role_selector(std::string_view role, const RoleOptions& options) {
  std::string out = fmt::format("internal:role={}", role);
  // An unset option writes nothing, while one set to false is written out. Role button with the
  // exact name Save and disabled set to false gives
  // internal:role=button[name="Save"s][disabled=false].
  auto flag = [&out](std::string_view name, const std::optional<bool>& value) {
    if (value) out += fmt::format("[{}={}]", name, *value ? "true" : "false");
  };
  if (options.name) out += fmt::format("[name={}]", quote_attribute_value(*options.name, options.exact));
  flag("checked", options.checked);
  flag("disabled", options.disabled);
  flag("expanded", options.expanded);
  if (options.level) out += fmt::format("[level={}]", *options.level);
  flag("pressed", options.pressed);
  flag("selected", options.selected);
  flag("include-hidden", options.include_hidden);
  return out;
}

std::string build_attr_selector(std::string_view attribute, const TextMatcher& matcher, bool exact) {
  return fmt::format("internal:attr=[{}={}]", attribute, quote_attribute_value(matcher, exact));
}

std::string build_test_id_selector(const TextMatcher& matcher) {
  // The true affects a text matcher only; a regular expression is written with its own flags.
  return fmt::format("internal:testid=[data-testid={}]", quote_attribute_value(matcher, true));
}

}  // namespace kestrune
