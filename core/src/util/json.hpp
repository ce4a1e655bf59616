#pragma once
// JSON: nlohmann::json is the dynamic value (its objects keep keys in ascending
// byte order). This module adds a reader that reports line and column, rejects
// duplicate keys on request and stops at a depth limit; a writer that never
// throws (invalid UTF-8 is replaced) and writes numbers in the shortest
// round-trip form; lenient accessors that never throw on foreign data; and the
// texts of record-reading faults.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "error.hpp"

namespace kestrune {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

namespace json {

// ---- Reader -----------------------------------------------------------------------

struct ParseOptions {
  // Fail with "duplicate field `k`" when an object repeats a key; otherwise the
  // last value wins.
  bool reject_duplicate_keys = false;
  // Arrays and objects nested deeper than this fail with "recursion limit exceeded".
  std::size_t max_depth = 128;
};

// Reads one JSON document (surrounding white space allowed). Faults carry the
// 1-based line and column. Integers stay integers (negative: int64, others:
// uint64; larger ones become doubles); numbers with a fraction or exponent are
// doubles. Lone surrogate escapes in strings become U+FFFD.
std::expected<Json, JsonError> parse(std::string_view text, const ParseOptions& options = {});
// The same with the fault as a core error of the Json kind.
Result<Json> parse_core(std::string_view text, const ParseOptions& options = {});

// ---- Writer -----------------------------------------------------------------------

// Compact text. Never throws: invalid UTF-8 in strings and keys becomes U+FFFD;
// non-finite doubles are written as null; doubles keep ".0" when whole (2.0)
// and use "1e16"/"1e-7" exponents, never "1e+16".
std::string write(const Json& v);
std::string write(const OrderedJson& v);
// Two spaces per level, "name": value, a line break after each member.
std::string write_pretty(const Json& v);
std::string write_pretty(const OrderedJson& v);
// A JSON string literal for `s` (with the quotes), invalid UTF-8 replaced.
std::string quote(std::string_view s);
// The same literal appended to `out`.
void append_quoted(std::string& out, std::string_view s);

// ---- Lenient access (never throws) ------------------------------------------------

// The member `key` of an object, or a null value when `v` is not an object or lacks it.
const Json& member(const Json& v, std::string_view key);
// Nested members: member(member(v, a), b) ...
const Json& member(const Json& v, std::initializer_list<std::string_view> path);
// The element `i` of an array, or a null value.
const Json& element(const Json& v, std::size_t i);
// The member `key` when present (may be null), else nullptr.
const Json* find(const Json& v, std::string_view key);

std::optional<std::string_view> as_str(const Json& v);
// The text as a string of its own, or none when `v` is not a text.
std::optional<std::string> as_string(const Json& v);
// The text as a string of its own, or `fallback` when `v` is not a text.
std::string string_or(const Json& v, std::string_view fallback = {});
std::optional<bool> as_bool(const Json& v);
// An integer (signed or unsigned storage) that fits int64; never a double (3.0 is not an integer).
std::optional<std::int64_t> as_i64(const Json& v);
// A non-negative integer; never a double.
std::optional<std::uint64_t> as_u64(const Json& v);
// Any number, integers converted.
std::optional<double> as_f64(const Json& v);
bool is_integer(const Json& v);  // integer storage, signed or unsigned
bool is_float(const Json& v);    // double storage

// ---- Faults of record readers (no position) ------------------------------------------

// "null", "boolean `true`", "integer `3`", "floating point `2.5`",
// "string \"x\"", "sequence", "map".
std::string describe(const Json& v);
// "floating point `2.0`": the plain decimal form, ".0" added to whole values.
std::string describe_float(double v);

JsonError missing_field(std::string_view key);                                // missing field `k`
JsonError duplicate_field(std::string_view key);                              // duplicate field `k`
JsonError invalid_type(const Json& found, std::string_view expected);         // invalid type: <found>, expected <e>
JsonError invalid_type_text(std::string_view found_description, std::string_view expected);
JsonError invalid_value(std::string_view found_description, std::string_view expected);
JsonError invalid_length(std::size_t length, std::string_view expected);      // invalid length N, expected <e>
// unknown variant `v`, expected `a` | `a` or `b` | one of `a`, `b`, `c` | there are no variants
JsonError unknown_variant(std::string_view variant, std::span<const std::string_view> expected);
JsonError unknown_variant(std::string_view variant, std::initializer_list<std::string_view> expected);

}  // namespace json
}  // namespace kestrune
