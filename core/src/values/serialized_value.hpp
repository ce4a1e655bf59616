#pragma once
// The tagged JSON form in which JavaScript values cross between the pages and
// the library, in both directions, and the handle form of a page object that
// travels beside such a value.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "error.hpp"

namespace kestrune {

// Readers stop here instead of recursing without bound into values that a page
// or a file supplied: arrays and objects nested more deeply are refused with
// json::too_deep_text(). The same limit as for any JSON from outside.
inline constexpr std::size_t kMaxSerializedDepth = 1000;
// A tagged object adds up to three JSON levels per level of value ({"o":[{"k":..,"v":..}]}):
// parse page results with this JSON depth so that the value reader's own limit decides.
inline constexpr std::size_t kSerializedJsonDepth = 3 * kMaxSerializedDepth + 1;

enum class SpecialValue : std::uint8_t { Null, Undefined, NaN, Infinity, NegInfinity, NegZero };

// The name in the JSON form: "null", "undefined", "NaN", "Infinity", "-Infinity", "-0".
std::string_view json_name(SpecialValue v);
// The debug name: "Null", "Undefined", "NaN", "Infinity", "NegInfinity", "NegZero".
std::string_view debug_name(SpecialValue v);

enum class TypedArrayKind : std::uint8_t { I8, U8, U8Clamped, I16, U16, I32, U32, F32, F64, BI64, BUI64 };

// The name in the JSON form: "i8", "ui8", "ui8c", ... "bui64".
std::string_view json_name(TypedArrayKind k);
// The debug name: "I8", "U8", "U8Clamped", ... "BUI64".
std::string_view debug_name(TypedArrayKind k);

struct ErrorValue {
  std::string m;  // message
  std::string n;  // name
  std::string s;  // stack
  bool operator==(const ErrorValue&) const = default;
};

struct RegExpValue {
  std::string p;  // source
  std::string f;  // flags
  bool operator==(const RegExpValue&) const = default;
};

struct TypedArrayValue {
  Bytes b;  // the bytes of the array's view
  TypedArrayKind k = TypedArrayKind::U8;
  bool operator==(const TypedArrayValue&) const = default;
};

struct ArrayBufferValue {
  Bytes b;
  bool operator==(const ArrayBufferValue&) const = default;
};

struct PropertyEntry;

// The reader's own failures. The first four kinds keep their order; `TooDeep`
// is the depth limit of the readers.
class SerializedValueError {
 public:
  struct InvalidTag {
    std::string tag;
    std::string message;
    bool operator==(const InvalidTag&) const = default;
  };
  struct IdOutOfRange {
    bool operator==(const IdOutOfRange&) const = default;
  };
  struct NestedDecode {
    JsonError error;
    bool operator==(const NestedDecode&) const = default;
  };
  struct NoRecognisedTag {
    std::vector<std::string> keys;  // ascending byte order
    bool operator==(const NoRecognisedTag&) const = default;
  };
  struct TooDeep {
    bool operator==(const TooDeep&) const = default;
  };
  using Value = std::variant<InvalidTag, IdOutOfRange, NestedDecode, NoRecognisedTag, TooDeep>;

  template <class V>
    requires std::is_constructible_v<Value, V&&>
  SerializedValueError(V&& v) : value_(std::forward<V>(v)) {}

  const Value& value() const { return value_; }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value_);
  }
  // "invalid tag \"a\": must be paired with numeric id", "nested decode: ...", ...
  std::string text() const;
  bool operator==(const SerializedValueError&) const = default;

 private:
  Value value_;
};

class SerializedValue {
 public:
  struct Bool {
    bool value = false;
    bool operator==(const Bool&) const = default;
  };
  struct Number {
    double value = 0;
    bool operator==(const Number&) const = default;
  };
  struct Str {
    std::string value;
    bool operator==(const Str&) const = default;
  };
  struct Special {
    SpecialValue value = SpecialValue::Undefined;
    bool operator==(const Special&) const = default;
  };
  struct Date {
    std::string value;  // the date's toJSON text
    bool operator==(const Date&) const = default;
  };
  struct Url {
    std::string value;
    bool operator==(const Url&) const = default;
  };
  struct BigInt {
    std::string value;  // decimal text
    bool operator==(const BigInt&) const = default;
  };
  struct Error {
    ErrorValue value;
    bool operator==(const Error&) const = default;
  };
  struct RegExp {
    RegExpValue value;
    bool operator==(const RegExp&) const = default;
  };
  struct TypedArray {
    TypedArrayValue value;
    bool operator==(const TypedArray&) const = default;
  };
  struct ArrayBuffer {
    ArrayBufferValue value;
    bool operator==(const ArrayBuffer&) const = default;
  };
  struct Array {
    std::uint32_t id = 0;
    std::vector<SerializedValue> items;
    bool operator==(const Array&) const = default;
  };
  struct Object {
    std::uint32_t id = 0;
    std::vector<PropertyEntry> entries;
    bool operator==(const Object&) const;
  };
  // An index into the handle list that travels beside the value.
  struct Handle {
    std::uint32_t index = 0;
    bool operator==(const Handle&) const = default;
  };
  // The id of an enclosing or earlier Array or Object of the same value.
  struct Reference {
    std::uint32_t id = 0;
    bool operator==(const Reference&) const = default;
  };
  // The alternatives in their fixed order.
  using Value = std::variant<Bool, Number, Str, Special, Date, Url, BigInt, Error, RegExp, TypedArray, ArrayBuffer,
                             Array, Object, Handle, Reference>;

  SerializedValue() : value_(Special{SpecialValue::Undefined}) {}
  template <class V>
    requires std::is_constructible_v<Value, V&&> && (!std::is_same_v<std::remove_cvref_t<V>, SerializedValue>)
  SerializedValue(V&& v) : value_(std::forward<V>(v)) {}

  const Value& value() const { return value_; }
  Value& value() { return value_; }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value_);
  }
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&value_);
  }

  // Reads a parsed JSON value: raw booleans, numbers and strings, null as the
  // special null, objects by their tag. Arrays are refused.
  static std::expected<SerializedValue, JsonError> from_json_value(const nlohmann::json& v);
  // Reads one tagged JSON object (tags tested in the order ref, v, d, u, bi, e,
  // r, a, o, h, ta, ab; members not consumed by the tag are ignored).
  static std::expected<SerializedValue, SerializedValueError> deserialize(const nlohmann::json& object);
  // Converts an ordinary (untagged) JSON value: NaN, the infinities and -0 become
  // specials; arrays and objects take ids from `counter` (incremented before
  // use, held at its maximum) before their contents; object entries in key
  // order. Fails only past the depth limit.
  static std::expected<SerializedValue, JsonError> from_plain_json(const nlohmann::json& v, std::int32_t& counter);

  // The plain JSON form (serialized_value_json.cpp); none for values JSON cannot
  // hold: undefined, NaN, the infinities, -0, dates, URLs, big integers, errors,
  // regular expressions, binary data, handles, references, and any array or
  // object holding one. Object members in ascending key order, the last of equal
  // keys winning; integral numbers up to 2^53 in magnitude as integers.
  std::optional<nlohmann::json> to_json() const;

  // Appends the compact JSON form.
  void serialize(std::string& out) const;
  std::string serialize() const;
  // A JSON array of the values, comma-separated, no blanks.
  static void serialize_list(std::span<const SerializedValue> values, std::string& out);

  bool operator==(const SerializedValue&) const = default;

 private:
  Value value_;
};

struct PropertyEntry {
  std::string k;
  SerializedValue v;
  bool operator==(const PropertyEntry&) const = default;
};

inline bool SerializedValue::Object::operator==(const Object&) const = default;

// One page object in the handle list of a utility call.
class UtilityHandle {
 public:
  struct Cdp {
    std::string object_id;
    bool operator==(const Cdp&) const = default;
  };
  struct Bidi {
    std::string shared_id;
    std::optional<std::string> handle;
    bool operator==(const Bidi&) const = default;
  };
  struct WebKit {
    std::string object_id;
    bool operator==(const WebKit&) const = default;
  };
  using Value = std::variant<Cdp, Bidi, WebKit>;

  template <class V>
    requires std::is_constructible_v<Value, V&&>
  UtilityHandle(V&& v) : value_(std::forward<V>(v)) {}

  const Value& value() const { return value_; }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value_);
  }
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&value_);
  }
  bool operator==(const UtilityHandle&) const = default;

 private:
  Value value_;
};

// Debug texts (found by argument-dependent lookup; see util/debug_text.hpp):
// Bool(true), Number(1.0), Str("a"), Special(NegZero), Error(ErrorValue { m: "", n: "", s: "" }),
// TypedArray(TypedArrayValue { b: [1, 2], k: U8 }), Array { id: 1, items: [Reference(1)] },
// Object { id: 1, entries: [PropertyEntry { k: "a", v: Bool(true) }] };
// Cdp("id"), Bidi { shared_id: "s", handle: Some("h") }, WebKit("id").
// `multiline` gives the indented form, one field or item per line.
std::string debug_text(SpecialValue v, bool multiline);
std::string debug_text(TypedArrayKind k, bool multiline);
std::string debug_text(const ErrorValue& e, bool multiline);
std::string debug_text(const RegExpValue& r, bool multiline);
std::string debug_text(const TypedArrayValue& t, bool multiline);
std::string debug_text(const ArrayBufferValue& a, bool multiline);
std::string debug_text(const PropertyEntry& e, bool multiline);
std::string debug_text(const SerializedValue& v, bool multiline = false);
std::string debug_text(const UtilityHandle& h, bool multiline = false);

// Backend "call_utility_evaluate: parse inner JSON: <error text>".
CoreError utility_parse_inner_error(const JsonError& e);
// Backend "call_utility_evaluate: parse result: <error text>".
CoreError utility_parse_result_error(const JsonError& e);

}  // namespace kestrune
