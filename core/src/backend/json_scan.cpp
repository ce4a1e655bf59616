/*
 * Finds members by scanning bytes, tracking bracket depth and skipping strings and escapes, with
 * no allocation. find_field and find_fields locate a key at depth 1 and let value_extent mark
 * where its value ends; string_text and leading_number then interpret such a raw slice. The
 * results are views into the caller's text, which must outlive them. Malformed JSON is not
 * reported.
 */
#include "backend/json_scan.hpp"

#include "util/text.hpp"

namespace kestrune::json_scan {

// In {"a":[1,2],"b":3} with start 5, the bracket raises depth to 1, so the comma inside is passed
// over; the one at index 10 is met at depth 0 and ends the value [1,2].
std::size_t value_extent(std::string_view text, std::size_t start) {
  int depth = 0;
  bool in_string = false;
  bool escape = false;
  for (std::size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (escape) {
      escape = false;
      continue;
    }
    if (c == '\\') {
      escape = true;
      continue;
    }
    if (in_string) {
      if (c == '"') in_string = false;
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '{':
      case '[':
        ++depth;
        break;
      case '}':
      case ']':
        // A closing bracket at depth 0 belongs to the enclosing object or array, so it ends the
        // value without being part of it.
        if (depth == 0) return i;
        --depth;
        break;
      case ',':
        if (depth == 0) return i;
        break;
      default:
        break;
    }
  }
  return text.size();
}

std::optional<std::string_view> find_field(std::string_view text, std::string_view key) {
  const std::size_t n = text.size();
  const std::size_t k = key.size();
  int depth = 0;
  bool in_string = false;
  bool escape = false;
  for (std::size_t i = 0; i < n; ++i) {
    // A match needs the key, two quotes, a colon and at least one value byte. The rest only gets
    // shorter, so the search can end here, and this check keeps the indexing below in range.
    if (n - i < k + 4) return std::nullopt;
    const char c = text[i];
    if (escape) {
      escape = false;
      continue;
    }
    if (c == '\\') {
      escape = true;
      continue;
    }
    if (in_string) {
      if (c == '"') in_string = false;
      continue;
    }
    switch (c) {
      case '"':
        // Enough bytes remain for the quote, key, quote and colon.
        if (depth == 1 && text.compare(i + 1, k, key) == 0 && text[i + 1 + k] == '"' &&
            text[i + 2 + k] == ':') {
          // Skips the opening quote, the key, the closing quote and the colon. For "b" at index 11
          // of {"a":[1,2],"b":3}, start is 15 and the value is 3.
          const std::size_t start = i + k + 3;
          return text.substr(start, value_extent(text, start) - start);
        }
        in_string = true;
        break;
      case '{':
      case '[':
        ++depth;
        break;
      case '}':
      case ']':
        --depth;
        break;
      default:
        break;
    }
  }
  return std::nullopt;
}

void find_fields(std::string_view text, std::span<const std::string_view> keys,
                 std::span<std::optional<std::string_view>> found) {
  // Old results are cleared first, because a filled slot below means the key was already found;
  // that also makes the first of duplicate members win.
  for (auto& f : found) f.reset();
  std::size_t missing = keys.size();
  const std::size_t n = text.size();
  int depth = 0;
  for (std::size_t i = 0; i < n && missing > 0; ++i) {
    const char c = text[i];
    if (c == '\\') {
      ++i;  // the escaped byte
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
      continue;
    }
    if (c == '}' || c == ']') {
      --depth;
      continue;
    }
    if (c != '"') continue;
    if (depth == 1) {
      for (std::size_t k = 0; k < keys.size(); ++k) {
        const std::string_view key = keys[k];
        // Enough bytes must remain for the quote, key, quote and colon and
        // one more, as find_field asks.
        if (found[k] || n - i < key.size() + 4) continue;
        if (text.compare(i + 1, key.size(), key) == 0 && text[i + 1 + key.size()] == '"' &&
            text[i + 2 + key.size()] == ':') {
          const std::size_t start = i + key.size() + 3;
          // The index is not moved past the value: the main loop walks through it as well, to keep
          // depth right. The inner loop goes on too, so a name listed twice in keys fills both
          // slots.
          found[k] = text.substr(start, value_extent(text, start) - start);
          --missing;
        }
      }
    }
    // Over the string to its closing quote.
    for (++i; i < n && text[i] != '"'; ++i) {
      // An escaped quote must not end the string, so the byte after a backslash is skipped.
      if (text[i] == '\\') ++i;
    }
  }
}

std::optional<std::string_view> string_text(std::string_view raw) {
  std::size_t b = 0;
  std::size_t e = raw.size();
  while (b < e && (raw[b] == ' ' || raw[b] == '\t')) ++b;
  while (e > b && (raw[e - 1] == ' ' || raw[e - 1] == '\t')) --e;
  // The length test rejects a lone quote, which would otherwise count as both the opening and the
  // closing one. Line feeds are not stripped, so a value followed by one gives "" here.
  if (e - b < 2 || raw[b] != '"' || raw[e - 1] != '"') return std::string_view{};
  std::string_view inner = raw.substr(b + 1, e - b - 2);
  if (!text::is_utf8(inner)) return std::nullopt;
  return inner;
}

// An absent member, a value that is not a string and invalid UTF-8 all become "", so callers that
// must tell them apart need find_field and string_text.
std::string_view field_text(std::string_view text, std::string_view key) {
  auto raw = find_field(text, key);
  if (!raw) return {};
  return string_text(*raw).value_or(std::string_view{});
}

// "42,7" gives 42, and "-5" gives 0 because the sign is not a digit.
unsigned long long leading_number(std::string_view raw) {
  unsigned long long v = 0;
  for (char c : raw) {
    if (c < '0' || c > '9') break;
    v = v * 10 + static_cast<unsigned long long>(c - '0');
  }
  return v;
}

}  // namespace kestrune::json_scan
