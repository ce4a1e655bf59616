/*
 * Debug text is put together from the inside out: callers render nested values first and pass them
 * in as finished strings. Variants and lists share one bracket writer, while records write their
 * own braces and field names. In the multi-line form both shift a nested part's later lines four
 * blanks deeper.
 */
#include "util/debug_text.hpp"

#include "util/text.hpp"

namespace kestrune {

namespace {

// Indents every line after the first by four blanks: a nested value's own lines
// sit one level deeper than the line that holds it.
void append_indented(std::string& out, std::string_view s) {
  // The blanks follow each newline, so "[\n    2,\n]" comes out with "2," at eight blanks and the
  // closing bracket at four. The first line gets none, as it continues a line the caller has
  // already indented.
  for (char c : s) {
    out += c;
    if (c == '\n') out += "    ";
  }
}

}  // namespace

std::string debug_record(std::string_view name, std::span<const DebugField> fields, bool multiline) {
  std::string out(name);
  if (fields.empty()) return out;
  if (multiline) {
    out += " {\n";
    for (const auto& f : fields) {
      out += "    ";
      out += f.name;
      out += ": ";
      append_indented(out, f.value);
      out += ",\n";
    }
    out += '}';
  } else {
    out += " { ";
    bool first = true;
    for (const auto& f : fields) {
      if (!first) out += ", ";
      first = false;
      out += f.name;
      out += ": ";
      out += f.value;
    }
    out += " }";
  }
  return out;
}

// The span borrows the list's array, which outlives this call, so no field is copied.
std::string debug_record(std::string_view name, std::initializer_list<DebugField> fields, bool multiline) {
  return debug_record(name, std::span<const DebugField>(fields.begin(), fields.size()), multiline);
}

namespace {

std::string delimited(std::string_view open, std::span<const std::string> items, std::string_view close,
                      bool multiline) {
  std::string out(open);
  // An empty list takes the other branch and stays "[]" in both forms.
  if (multiline && !items.empty()) {
    out += '\n';
    for (const auto& item : items) {
      out += "    ";
      append_indented(out, item);
      out += ",\n";
    }
  } else {
    bool first = true;
    for (const auto& item : items) {
      if (!first) out += ", ";
      first = false;
      out += item;
    }
  }
  out += close;
  return out;
}

}  // namespace

std::string debug_variant(std::string_view name, std::initializer_list<std::string> values, bool multiline) {
  if (values.size() == 0) return std::string(name);
  return delimited(std::string(name) + "(", std::span<const std::string>(values.begin(), values.size()), ")",
                   multiline);
}

std::string debug_list(std::span<const std::string> items, bool multiline) {
  return delimited("[", items, "]", multiline);
}

std::string debug_quoted(std::string_view s) { return text::quoted(s); }
std::string debug_f64_text(double d) { return text::debug_f64(d); }

}  // namespace kestrune
