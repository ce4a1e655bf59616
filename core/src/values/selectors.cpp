/*
 * Turns selector text into a list of parts and writes that list as JSON inside a selOne call.
 * parse_selector trims the text, split_parts cuts it at separators, and classify gives each piece
 * its engine and an owned body. serialize_selector_parts then uses wire_name and
 * write_escaped_body, and sel_one_expression joins both halves. strict_mode_violation works in the
 * other direction and reads a match count out of an error's text.
 */
#include "values/selectors.hpp"

#include <array>
#include <charconv>

#include "util/text.hpp"

namespace kestrune {

namespace {

// Indexed by the number of the SelectorEngine, so the entries must stay in the order of the
// enumerators; a new engine needs its name at the same position.
constexpr std::array<std::string_view, 23> kWireNames{
    "css",          "text",         "role",          "testid",         "label",
    "placeholder",  "alt",          "title",         "xpath",          "id",
    "nth",          "visible",      "has",           "has-text",       "has-not",
    "has-not-text", "internal:and", "internal:or",   "internal:text",  "internal:label",
    "internal:attr", "internal:testid", "internal:role",
};

// Pairs an opening text with its engine. Two openings may share one engine: has= and internal:has=
// both give Has, and both are therefore serialized as "has".
struct Prefix {
  std::string_view text;
  SelectorEngine engine;
};

// No prefix is a prefix of another, so the order of the trials does not matter.
constexpr Prefix kPrefixes[] = {
    {"css=", SelectorEngine::Css},
    {"text=", SelectorEngine::Text},
    {"role=", SelectorEngine::Role},
    {"testid=", SelectorEngine::Testid},
    {"label=", SelectorEngine::Label},
    {"placeholder=", SelectorEngine::Placeholder},
    {"alt=", SelectorEngine::Alt},
    {"title=", SelectorEngine::Title},
    {"xpath=", SelectorEngine::Xpath},
    {"id=", SelectorEngine::Id},
    {"nth=", SelectorEngine::Nth},
    {"visible=", SelectorEngine::Visible},
    {"has=", SelectorEngine::Has},
    {"internal:has=", SelectorEngine::Has},
    {"has-text=", SelectorEngine::HasText},
    {"internal:has-text=", SelectorEngine::HasText},
    {"has-not=", SelectorEngine::HasNot},
    {"internal:has-not=", SelectorEngine::HasNot},
    {"has-not-text=", SelectorEngine::HasNotText},
    {"internal:has-not-text=", SelectorEngine::HasNotText},
    {"internal:and=", SelectorEngine::InternalAnd},
    {"internal:or=", SelectorEngine::InternalOr},
    {"internal:text=", SelectorEngine::InternalText},
    {"internal:label=", SelectorEngine::InternalLabel},
    {"internal:attr=", SelectorEngine::InternalAttr},
    {"internal:testid=", SelectorEngine::InternalTestid},
    {"internal:role=", SelectorEngine::InternalRole},
};

// The match is exact, including case and the equals sign directly after the name. css=div gives
// the body div; a part with no known prefix is kept whole as a CSS selector, so foo=bar becomes
// the CSS body foo=bar.
SelectorPart classify(std::string_view part) {
  for (const auto& p : kPrefixes) {
    if (part.starts_with(p.text)) return {std::string(part.substr(p.text.size())), p.engine};
  }
  return {std::string(part), SelectorEngine::Css};
}

// Splits at ">>" outside quoted stretches. A backslash makes the next byte
// ordinary; an unclosed quote runs to the end.
std::vector<std::string_view> split_parts(std::string_view s) {
  // The returned views point into s and are valid only as long as its text is.
  std::vector<std::string_view> out;
  if (s.find(">>") == std::string_view::npos) {
    out.push_back(s);
    return out;
  }
  std::size_t start = 0;
  char quote = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    // Tested before the quotes, so an escaped quote neither opens nor closes a stretch. A
    // backslash as the very last byte has nothing to escape and is passed over as an ordinary
    // byte.
    if (c == '\\' && i + 1 < s.size()) {
      i += 2;
      continue;
    }
    if (quote != 0) {
      if (c == quote) quote = 0;
      ++i;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      ++i;
      continue;
    }
    if (c == '>' && i + 1 < s.size() && s[i + 1] == '>') {
      // For "a >> b" the separator is found at index 2: "a " is stored and the next part starts at
      // 4, leaving " b" for the end. The blanks are trimmed by parse_selector.
      out.push_back(s.substr(start, i - start));
      i += 2;
      start = i;
      continue;
    }
    ++i;
  }
  out.push_back(s.substr(start));
  return out;
}

constexpr char kHex[] = "0123456789abcdef";

void push_u_escape(std::string& out, unsigned code) {
  out += "\\u00";
  out += kHex[(code >> 4) & 0xF];
  out += kHex[code & 0xF];
}

void write_escaped_body(std::string& out, std::string_view body) {
  for (std::size_t i = 0; i < body.size(); ++i) {
    const auto c = static_cast<unsigned char>(body[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      push_u_escape(out, c);
    } else if (c == 0xC2 && i + 1 < body.size() && static_cast<unsigned char>(body[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(body[i + 1]) <= 0x9F) {
      // U+0080..U+009F, the C1 controls.
      push_u_escape(out, static_cast<unsigned char>(body[i + 1]));
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
}

}  // namespace

std::string_view wire_name(SelectorEngine engine) { return kWireNames[static_cast<std::size_t>(engine)]; }

Result<std::vector<SelectorPart>> parse_selector(std::string_view selector) {
  const std::string_view trimmed = text::trim(selector);
  if (trimmed.empty()) return std::unexpected(CoreError::invalid_selector("", "selector cannot be empty"));
  std::vector<SelectorPart> parts;
  for (std::string_view raw : split_parts(trimmed)) {
    raw = text::trim(raw);
    // Drops the empty pieces that a leading, trailing or doubled separator leaves: "a >> >> b"
    // gives two parts.
    if (raw.empty()) continue;
    parts.push_back(classify(raw));
  }
  return parts;
}

std::string serialize_selector_parts(std::span<const SelectorPart> parts) {
  std::string out;
  out.reserve(parts.size() * 40 + 2);
  out += '[';
  bool first = true;
  for (const auto& p : parts) {
    if (!first) out += ',';
    first = false;
    out += R"({"engine":")";
    out += wire_name(p.engine);
    out += R"(","body":")";
    write_escaped_body(out, p.body);
    out += "\"}";
  }
  out += ']';
  return out;
}

Result<std::string> sel_one_expression(std::string_view selector, std::string_view engine_ref, bool strict) {
  auto parts = parse_selector(selector);
  if (!parts) return std::unexpected(std::move(parts.error()));
  std::string out(engine_ref);
  out += ".selOne(";
  out += serialize_selector_parts(*parts);
  // With css=div, engine reference E and strict set, the result is
  // E.selOne([{"engine":"css","body":"div"}],true). The reference is inserted as code, without
  // quoting.
  out += strict ? ",true)" : ",false)";
  return out;
}

std::optional<std::uint64_t> strict_mode_violation(const CoreError& error) {
  static constexpr std::string_view kPrefix = "strict mode violation:";
  // Held in a local because the view taken below points into it.
  const std::string message = error.text();
  const auto at = message.find(kPrefix);
  if (at == std::string::npos) return std::nullopt;
  const std::string_view rest = text::trim(std::string_view(message).substr(at + kPrefix.size()));
  std::size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  if (digits == 0) return std::nullopt;
  std::uint64_t count = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + digits, count);
  // A run of digits too large for 64 bits ends as no count rather than a wrong one.
  if (ec != std::errc() || end != rest.data() + digits) return std::nullopt;
  return count;
}

}  // namespace kestrune
