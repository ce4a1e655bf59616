/*
 * Turns text into nlohmann values and back, reads fields out of values of unknown shape, and words
 * the faults of record readers. parse runs one Parser over the text: value looks at the next byte
 * and hands over to the routine for that kind, and array and object call value again one level
 * deeper. These routines share one read position, and a false result means the fault is already
 * stored. The writer walks a value recursively and appends to a single string. The accessors
 * answer a missing or wrongly typed value with null, nullptr, an empty optional or a fallback, not
 * an exception.
 */
#include "util/json.hpp"
#include "util/json_depth.hpp"

#include <locale.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/text.hpp"

namespace kestrune::json {

// ---- Reader -----------------------------------------------------------------------

namespace {

// Serves both as the message and as the mark is_too_deep looks for, so array and object must
// report exactly this text.
constexpr std::string_view kTooDeep = "recursion limit exceeded";

// A recursive descent reader for a single run. Each routine starts with pos_ on the first byte of
// its construct and, on success, leaves it just past the last one.
class Parser {
 public:
  // Keeps a view of the text and a reference to the options, so both must outlive the parser.
  Parser(std::string_view text, const ParseOptions& options) : s_(text), opt_(options) {}

  std::expected<Json, JsonError> run() {
    Json out;
    // Dereferencing err_ relies on each path that returns false having gone through fail_here or
    // fail_at.
    if (!value(out, 0)) return std::unexpected(std::move(*err_));
    skip_ws();
    // One document may be followed by white space only: "1 2" fails at the 2.
    if (pos_ < s_.size()) {
      fail_here("trailing characters");
      return std::unexpected(std::move(*err_));
    }
    return out;
  }

 private:
  std::string_view s_;
  const ParseOptions& opt_;
  std::size_t pos_ = 0;
  std::optional<JsonError> err_;

  // Line and column of the byte at `at` (1-based; at the end: the bytes of the last line).
  JsonError error_at(std::string description, std::size_t at) const {
    // Lines are counted from the start of the text for each fault, so successful reads pay nothing
    // for positions. Columns count bytes, not characters.
    std::size_t line = 1, line_start = 0;
    const std::size_t end = std::min(at, s_.size());
    for (std::size_t i = 0; i < end; ++i)
      if (s_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    const std::size_t column = at < s_.size() ? at - line_start + 1 : end - line_start;
    return JsonError{std::move(description), line, column};
  }
  // Returns false so that a caller can store the fault and leave in one statement.
  bool fail_here(std::string description) {
    err_ = error_at(std::move(description), pos_);
    return false;
  }
  bool fail_at(std::string description, std::size_t at) {
    err_ = error_at(std::move(description), at);
    return false;
  }

  void skip_ws() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
        ++pos_;
      else
        break;
    }
  }

  // Only arrays and objects use depth, the number of containers already open around this value.
  // out has no settled content when the result is false.
  bool value(Json& out, std::size_t depth) {
    skip_ws();
    if (pos_ >= s_.size()) return fail_here("EOF while parsing a value");
    switch (s_[pos_]) {
      case '{':
        return object(out, depth);
      case '[':
        return array(out, depth);
      case '"': {
        std::string str;
        if (!string(str)) return false;
        out = std::move(str);
        return true;
      }
      case 't':
        return literal("true", out, Json(true));
      case 'f':
        return literal("false", out, Json(false));
      case 'n':
        return literal("null", out, Json(nullptr));
      default:
        if (s_[pos_] == '-' || (s_[pos_] >= '0' && s_[pos_] <= '9')) return number(out);
        return fail_here("expected value");
    }
  }

  // Compares byte by byte to tell a cut word from a wrong one: "nul" reports the end of the input,
  // "nulx" points at the x. What follows the word is left to the caller, so "truex" fails there as
  // trailing characters.
  bool literal(std::string_view word, Json& out, Json v) {
    for (std::size_t k = 0; k < word.size(); ++k) {
      if (pos_ + k >= s_.size()) return fail_at("EOF while parsing a value", s_.size());
      if (s_[pos_ + k] != word[k]) return fail_at("expected ident", pos_ + k);
    }
    pos_ += word.size();
    out = std::move(v);
    return true;
  }

  // Checks the JSON grammar first and converts afterwards, because from_chars alone would accept
  // forms that JSON forbids, such as "01" or "1.".
  bool number(Json& out) {
    const std::size_t start = pos_;
    bool neg = false;
    if (s_[pos_] == '-') {
      neg = true;
      ++pos_;
    }
    auto digit = [&] { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
    if (!digit()) return pos_ >= s_.size() ? fail_here("EOF while parsing a value") : fail_here("invalid number");
    // A leading zero must stand alone before a fraction or exponent: "0.5" passes, "01" fails at
    // the 1.
    if (s_[pos_] == '0') {
      ++pos_;
      if (digit()) return fail_here("invalid number");
    } else {
      while (digit()) ++pos_;
    }
    bool is_float = false;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      is_float = true;
      ++pos_;
      if (!digit()) return pos_ >= s_.size() ? fail_here("EOF while parsing a value") : fail_here("invalid number");
      while (digit()) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      // An exponent makes the number a double even when its value is whole, so 1e2 is stored as
      // 100.0.
      is_float = true;
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digit()) return pos_ >= s_.size() ? fail_here("EOF while parsing a value") : fail_here("invalid number");
      while (digit()) ++pos_;
    }
    const char* first = s_.data() + start;
    const char* last = s_.data() + pos_;
    if (!is_float) {
      // The sign picks the storage: -5 becomes int64 and 5 becomes uint64, which is why the
      // integer accessors below look at both kinds.
      if (neg) {
        std::int64_t i = 0;
        auto r = std::from_chars(first, last, i);
        if (r.ec == std::errc() && r.ptr == last) {
          out = i;
          return true;
        }
      } else {
        std::uint64_t u = 0;
        // 18446744073709551615 still fits here; 18446744073709551616 does not and goes on to the
        // double conversion below.
        auto r = std::from_chars(first, last, u);
        if (r.ec == std::errc() && r.ptr == last) {
          out = u;
          return true;
        }
      }
      // Too large for 64 bits: read as a double.
    }
    double d = 0;
    auto r = std::from_chars(first, last, d);
    // from_chars gives the same error for overflow and underflow and leaves d unchanged, so the
    // number is converted again to tell them apart.
    if (r.ec == std::errc::result_out_of_range) {
      // Overflow is a fault; underflow reads as (signed) zero or the nearest subnormal.
      static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
      // strtod_l needs a terminating null, which a view into the text does not have.
      std::string copy(first, last);
      d = strtod_l(copy.c_str(), nullptr, c_locale);
      // 1e400 comes back as infinity and fails at its last digit, while 1e-400 comes back as 0 and
      // is kept.
      if (std::isinf(d)) return fail_at("number out of range", pos_ > 0 ? pos_ - 1 : 0);
    } else if (r.ec != std::errc()) {
      return fail_at("invalid number", start);
    }
    out = d;
    return true;
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads 4 hex digits after "\u" at pos_.
  bool hex4(std::uint32_t& v) {
    // Shifts in four bits per digit, so "00e9" gives 0xE9. On a fault pos_ stands on the offending
    // byte, which gives the fault its position.
    v = 0;
    for (int k = 0; k < 4; ++k) {
      if (pos_ >= s_.size()) return fail_here("EOF while parsing a string");
      int h = hex(s_[pos_]);
      if (h < 0) return fail_here("invalid escape");
      v = (v << 4) | static_cast<std::uint32_t>(h);
      ++pos_;
    }
    return true;
  }

  // Appends the decoded text to out, which callers pass in empty. Object keys go through here too
  // and follow the same escape and UTF-8 rules.
  bool string(std::string& out) {
    ++pos_;  // opening quote
    while (true) {
      // Copy the plain run at once.
      std::size_t run = pos_;
      while (run < s_.size()) {
        const auto c = static_cast<unsigned char>(s_[run]);
        // The run ends at whatever needs a decision: the closing quote, an escape, a raw control
        // character or the start of a multi-byte character.
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++run;
      }
      out.append(s_.substr(pos_, run - pos_));
      pos_ = run;
      if (pos_ >= s_.size()) return fail_here("EOF while parsing a string");
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return fail_at("control character (\\u0000-\\u001F) found while parsing a string", pos_);
      if (c >= 0x80) {
        std::size_t i = pos_;
        // next_code_point moves i past the character, whose bytes are then copied unchanged; pos_
        // stays at its first byte so that a fault points there.
        if (!text::next_code_point(s_, i)) {
          // Cut short by the end of the input: keep reporting the end.
          if (i >= s_.size()) return fail_at("EOF while parsing a string", s_.size());
          return fail_at("invalid unicode code point", pos_);
        }
        out.append(s_.substr(pos_, i - pos_));
        pos_ = i;
        continue;
      }
      // Escape.
      ++pos_;
      if (pos_ >= s_.size()) return fail_here("EOF while parsing a string");
      // Steps past the escape letter at once, hence pos_ - 1 in the fault for an unknown letter;
      // for 'u' it puts pos_ on the first hex digit.
      const char e = s_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::uint32_t cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            // A leading surrogate needs its trailing half; without it the
            // character is unreadable and becomes U+FFFD.
            if (pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
              // Marks the backslash of the second escape, so that it can be read again if it is no
              // trailing half.
              const std::size_t save = pos_;
              pos_ += 2;
              std::uint32_t lo;
              if (!hex4(lo)) return false;
              if (lo >= 0xDC00 && lo <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
              } else {
                pos_ = save;  // read the second escape on its own
                cp = 0xFFFD;
              }
            } else {
              cp = 0xFFFD;
            }
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            cp = 0xFFFD;
          }
          text::append_utf8(out, static_cast<char32_t>(cp));
          break;
        }
        default:
          return fail_at("invalid escape", pos_ - 1);
      }
    }
  }

  bool array(Json& out, std::size_t depth) {
    // Checked before the bracket is consumed, so the fault points at it. With max_depth 1, [1]
    // passes (0 + 1) and the inner bracket of [[1]] fails (1 + 1 > 1). This check also bounds the
    // parser's own recursion.
    if (depth + 1 > opt_.max_depth) return fail_here(std::string(kTooDeep));
    ++pos_;
    out = Json::array();
    skip_ws();
    if (pos_ >= s_.size()) return fail_here("EOF while parsing a list");
    // The empty array is settled before the loop, because inside it each round must begin with a
    // value.
    if (s_[pos_] == ']') {
      ++pos_;
      return true;
    }
    while (true) {
      Json item;
      if (!value(item, depth + 1)) return false;
      out.get_ref<Json::array_t&>().push_back(std::move(item));
      skip_ws();
      if (pos_ >= s_.size()) return fail_here("EOF while parsing a list");
      if (s_[pos_] == ']') {
        ++pos_;
        return true;
      }
      if (s_[pos_] != ',') return fail_here("expected `,` or `]`");
      ++pos_;
      skip_ws();
      // Without this check value would meet the bracket and report "expected value". If the text
      // ends after the comma, the next call of value reports that.
      if (pos_ < s_.size() && s_[pos_] == ']') return fail_here("trailing comma");
    }
  }

  bool object(Json& out, std::size_t depth) {
    if (depth + 1 > opt_.max_depth) return fail_here(std::string(kTooDeep));
    ++pos_;
    out = Json::object();
    // The reference stays valid through the loop, since nested values are read into item and out
    // is not assigned again.
    auto& obj = out.get_ref<Json::object_t&>();
    skip_ws();
    if (pos_ >= s_.size()) return fail_here("EOF while parsing an object");
    if (s_[pos_] == '}') {
      ++pos_;
      return true;
    }
    while (true) {
      if (pos_ >= s_.size()) return fail_here("EOF while parsing an object");
      // The empty object has already returned, so a closing brace here can only follow a comma.
      if (s_[pos_] != '"') return fail_here(s_[pos_] == '}' ? "trailing comma" : "key must be a string");
      const std::size_t key_end_hint = pos_;
      std::string key;
      if (!string(key)) return false;
      skip_ws();
      if (pos_ >= s_.size()) return fail_here("EOF while parsing an object");
      if (s_[pos_] != ':') return fail_here("expected `:`");
      ++pos_;
      Json item;
      if (!value(item, depth + 1)) return false;
      // Looked up only after the value was read, so a syntax fault inside the value is reported
      // before the repeated key. In {"a":1,"a":2} the duplicate is reported at column 12, the last
      // byte of the second value.
      auto it = obj.find(key);
      if (it != obj.end()) {
        if (opt_.reject_duplicate_keys)
          return fail_at(fmt::format("duplicate field `{}`", key), pos_ > 0 ? pos_ - 1 : key_end_hint);
        // emplace would leave the existing member as it is, so the later value has to be assigned.
        it->second = std::move(item);
      } else {
        obj.emplace(std::move(key), std::move(item));
      }
      skip_ws();
      if (pos_ >= s_.size()) return fail_here("EOF while parsing an object");
      if (s_[pos_] == '}') {
        ++pos_;
        return true;
      }
      if (s_[pos_] != ',') return fail_here("expected `,` or `}`");
      ++pos_;
      skip_ws();
    }
  }
};

}  // namespace

std::string too_deep_text() {
  // Names the fixed limit kMaxDepth, not the max_depth a particular read was given.
  return fmt::format("Value nested deeper than {} levels cannot be represented as JSON", kMaxDepth);
}

// Works only while the description is unchanged; a caller that adds its own words to the text must
// ask first.
bool is_too_deep(const JsonError& e) { return e.description == kTooDeep; }

std::expected<Json, JsonError> parse(std::string_view text, const ParseOptions& options) {
  try {
    return Parser(text, options).run();
  } catch (const std::exception& e) {  // allocation failure
    // Line and column 0 lie outside the 1-based positions of parse faults.
    return std::unexpected(JsonError{e.what(), 0, 0});
  }
}

Result<Json> parse_core(std::string_view text, const ParseOptions& options) {
  auto r = parse(text, options);
  if (!r) return std::unexpected(CoreError::from_json(r.error()));
  // The tree is moved out, since returning *r alone would copy it.
  return std::move(*r);
}

// ---- Writer -----------------------------------------------------------------------

namespace {

// Appends the quoted literal to what out already holds. Plain ASCII is copied in runs, as in the
// reader; a slash and byte 0x7F go out unescaped.
void put_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t run = i;
    while (run < s.size()) {
      const auto c = static_cast<unsigned char>(s[run]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++run;
    }
    out.append(s.substr(i, run - i));
    i = run;
    if (i >= s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t j = i;
      // A valid character is copied as it is, an invalid sequence becomes one U+FFFD. Either way i
      // continues from j, so the loop relies on next_code_point advancing j on failure too.
      if (text::next_code_point(s, j))
        out.append(s.substr(i, j - i));
      else
        out += "\xEF\xBF\xBD";
      i = j;
      continue;
    }
    ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
  }
  out += '"';
}

template <class J>
void put_value(std::string& out, const J& v, int indent, int level) {
  // An indent of 0 means compact output, and the callers below then skip this step altogether.
  auto newline = [&](int lvl) {
    out += '\n';
    out.append(static_cast<std::size_t>(indent * lvl), ' ');
  };
  // Json and OrderedJson share the value_t enumeration, so one template serves both. get_ref reads
  // the stored value without conversion, so each case must name exactly the type that is stored.
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      return;
    case nlohmann::json::value_t::boolean:
      out += v.template get_ref<const typename J::boolean_t&>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.template get_ref<const typename J::number_integer_t&>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.template get_ref<const typename J::number_unsigned_t&>());
      return;
    case nlohmann::json::value_t::number_float:
      out += text::json_number(v.template get_ref<const typename J::number_float_t&>());
      return;
    case nlohmann::json::value_t::string:
      put_string(out, v.template get_ref<const typename J::string_t&>());
      return;
    // JSON has no binary type, so the bytes are written as an array of numbers, on one line even
    // in pretty output.
    case nlohmann::json::value_t::binary: {
      const auto& bin = v.template get_ref<const typename J::binary_t&>();
      out += '[';
      for (std::size_t i = 0; i < bin.size(); ++i) {
        if (i) out += ',';
        out += std::to_string(bin[i]);
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::array: {
      const auto& arr = v.template get_ref<const typename J::array_t&>();
      // Empty containers return early so that pretty output shows [] and not brackets on separate
      // lines.
      if (arr.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& item : arr) {
        if (!first) out += ',';
        first = false;
        // With an indent of 2 at level 0, items start after two spaces and the closing bracket
        // returns to column one: [1] becomes "[\n  1\n]".
        if (indent) newline(level + 1);
        put_value(out, item, indent, level + 1);
      }
      if (indent) newline(level);
      out += ']';
      return;
    }
    case nlohmann::json::value_t::object: {
      const auto& obj = v.template get_ref<const typename J::object_t&>();
      if (obj.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      // Members come in the container's own order: ascending keys for Json, insertion order for
      // OrderedJson.
      for (const auto& [key, item] : obj) {
        if (!first) out += ',';
        first = false;
        if (indent) newline(level + 1);
        put_string(out, key);
        out += indent ? ": " : ":";
        put_value(out, item, indent, level + 1);
      }
      if (indent) newline(level);
      out += '}';
      return;
    }
  }
  // Reached only if the type matches no case; writing null keeps the surrounding text valid JSON.
  out += "null";
}

}  // namespace

std::string write(const Json& v) {
  std::string out;
  put_value(out, v, 0, 0);
  return out;
}
std::string write(const OrderedJson& v) {
  std::string out;
  put_value(out, v, 0, 0);
  return out;
}
std::string write_pretty(const Json& v) {
  std::string out;
  put_value(out, v, 2, 0);
  return out;
}
std::string write_pretty(const OrderedJson& v) {
  std::string out;
  put_value(out, v, 2, 0);
  return out;
}
std::string quote(std::string_view s) {
  std::string out;
  put_string(out, s);
  return out;
}

void append_quoted(std::string& out, std::string_view s) { put_string(out, s); }

// ---- Lenient access -----------------------------------------------------------------

namespace {
// One shared null that lives until the program ends, so accessors can return a reference even when
// there is nothing to refer to.
const Json& null_value() {
  static const Json null_json;
  return null_json;
}
}  // namespace

// The pointer leads into v and is valid only while v and that member exist. Unlike member, this
// tells a missing key from one that holds null.
const Json* find(const Json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  const auto& obj = v.get_ref<const Json::object_t&>();
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &it->second;
}

const Json& member(const Json& v, std::string_view key) {
  const Json* m = find(v, key);
  return m ? *m : null_value();
}

const Json& member(const Json& v, std::initializer_list<std::string_view> path) {
  const Json* cur = &v;
  // After a missing step cur is the shared null, which is no object, so the remaining keys also
  // give null: for {"a":5} the path a, b ends in null. An empty path gives v itself.
  for (auto key : path) cur = &member(*cur, key);
  return *cur;
}

const Json& element(const Json& v, std::size_t i) {
  if (!v.is_array()) return null_value();
  const auto& arr = v.get_ref<const Json::array_t&>();
  // An index past the end gives null instead of the undefined behaviour of operator[].
  return i < arr.size() ? arr[i] : null_value();
}

std::optional<std::string_view> as_str(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  // The view points into v, so it must not outlive v or a change to its string.
  return std::string_view(v.get_ref<const std::string&>());
}

std::optional<std::string> as_string(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  return v.get_ref<const std::string&>();
}

std::string string_or(const Json& v, std::string_view fallback) {
  if (!v.is_string()) return std::string(fallback);
  return v.get_ref<const std::string&>();
}

std::optional<bool> as_bool(const Json& v) {
  if (!v.is_boolean()) return std::nullopt;
  return v.get<bool>();
}

std::optional<std::int64_t> as_i64(const Json& v) {
  // Unsigned storage must be tested first, because is_number_integer is true for it as well.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    // 9223372036854775807 passes; one more would turn negative in the cast, so it gives none.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::uint64_t> as_u64(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // Only signed storage is left here, such as a value built in code from an int, since the parser
  // stores non-negative integers as unsigned.
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i < 0) return std::nullopt;
    return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

std::optional<double> as_f64(const Json& v) {
  if (v.is_number_float()) return v.get<double>();
  // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
  if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
  return std::nullopt;
}

bool is_integer(const Json& v) { return v.is_number_integer(); }  // true for unsigned storage too
bool is_float(const Json& v) { return v.is_number_float(); }

// ---- Faults of record readers ------------------------------------------------------

std::string describe_float(double v) {
  std::string s = text::plain_decimal(v);
  // Marks a whole value as floating point, so that 2.0 is not shown like the integer 2. Infinity
  // and NaN have no point either and are left alone.
  if (std::isfinite(v) && s.find('.') == std::string::npos) s += ".0";
  return fmt::format("floating point `{}`", s);
}

// Scalars are shown with their value, containers only by kind, which keeps the message short
// however large the value found is.
std::string describe(const Json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return "null";
    case nlohmann::json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      return describe_float(v.get<double>());
    case nlohmann::json::value_t::string:
      return "string " + text::quoted(v.get_ref<const std::string&>());
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::binary:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
  }
  return "null";
}

// This and the fault makers below fill in the description only; line and column keep the defaults
// of JsonError.
JsonError missing_field(std::string_view key) { return {fmt::format("missing field `{}`", key)}; }

JsonError duplicate_field(std::string_view key) { return {fmt::format("duplicate field `{}`", key)}; }

// For faults where the value is at hand; a caller that has only a description uses
// invalid_type_text directly.
JsonError invalid_type(const Json& found, std::string_view expected) {
  return invalid_type_text(describe(found), expected);
}

JsonError invalid_type_text(std::string_view found_description, std::string_view expected) {
  return {fmt::format("invalid type: {}, expected {}", found_description, expected)};
}

JsonError invalid_value(std::string_view found_description, std::string_view expected) {
  return {fmt::format("invalid value: {}, expected {}", found_description, expected)};
}

JsonError invalid_length(std::size_t length, std::string_view expected) {
  return {fmt::format("invalid length {}, expected {}", length, expected)};
}

JsonError unknown_variant(std::string_view variant, std::span<const std::string_view> expected) {
  switch (expected.size()) {
    case 0:
      return {fmt::format("unknown variant `{}`, there are no variants", variant)};
    case 1:
      return {fmt::format("unknown variant `{}`, expected `{}`", variant, expected[0])};
    case 2:
      return {fmt::format("unknown variant `{}`, expected `{}` or `{}`", variant, expected[0], expected[1])};
    default: {
      // From three names on they are listed with commas: a, b and c give "expected one of `a`,
      // `b`, `c`".
      std::string s = fmt::format("unknown variant `{}`, expected one of ", variant);
      for (std::size_t i = 0; i < expected.size(); ++i) {
        if (i) s += ", ";
        s += fmt::format("`{}`", expected[i]);
      }
      return {std::move(s)};
    }
  }
}

JsonError unknown_variant(std::string_view variant, std::initializer_list<std::string_view> expected) {
  // The span refers to the caller's list, which lives through this call; the names are copied into
  // the text before it returns.
  return unknown_variant(variant, std::span<const std::string_view>(expected.begin(), expected.size()));
}

}  // namespace kestrune::json
