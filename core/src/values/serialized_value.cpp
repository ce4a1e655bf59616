/*
 * Converts SerializedValue to and from JSON and renders it as debug text. Tagged JSON is read by
 * read_value and read_tagged, which call each other through read_items and read_entries for nested
 * containers; plain JSON is turned into the same values by plain_value, which numbers the
 * containers from the caller's counter. write_value produces the tagged text again. Reading and
 * writing share the name tables, and both ways of reading stop at the same depth limit with the
 * same error text.
 */
#include "values/serialized_value.hpp"

#include <array>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/debug_text.hpp"
#include "util/json.hpp"
#include "util/json_depth.hpp"
#include "util/text.hpp"

namespace kestrune {

namespace {

// Position in this table is the number of the SpecialValue, and the debug table beside it follows
// the same order. The reader casts a found position to the enumeration and json_name goes the
// opposite way, so reordering one side alone would change what a name means.
constexpr std::array<std::string_view, 6> kSpecialJsonNames{"null", "undefined", "NaN", "Infinity", "-Infinity", "-0"};
constexpr std::array<std::string_view, 6> kSpecialDebugNames{"Null",     "Undefined",   "NaN",
                                                             "Infinity", "NegInfinity", "NegZero"};
// Ordered like TypedArrayKind for the same reason: read_typed_array casts the position of the name
// it finds, and the writer indexes with the kind.
constexpr std::array<std::string_view, 11> kKindJsonNames{"i8",  "ui8", "ui8c", "i16",  "ui16", "i32",
                                                          "ui32", "f32", "f64",  "bi64", "bui64"};
constexpr std::array<std::string_view, 11> kKindDebugNames{"I8",  "U8",  "U8Clamped", "I16",  "U16",  "I32",
                                                           "U32", "F32", "F64",       "BI64", "BUI64"};

// The expected form named in the error when read_value meets a bare array or a kind of JSON value
// it has no reading for.
constexpr std::string_view kIsomorphic =
    "an isomorphic SerializedValue: raw bool/number/string, or single-key tagged object";

void write_json_string(std::string& out, std::string_view s) { out += json::quote(s); }

// The readers work on JSON that is already parsed, so there is no text position to report and both
// numbers are zero.
JsonError read_error(std::string description) { return JsonError{std::move(description), 0, 0}; }

JsonError too_deep_error() { return read_error(json::too_deep_text()); }

// ---- Reading ----------------------------------------------------------------------

// Failures inside the readers; a depth failure travels through every level
// unwrapped, so its text stays short and plain.
struct Failure {
  JsonError error;
  // Set only by read_value at the depth limit. nested and SerializedValue::deserialize test it to
  // keep this failure apart from ordinary ones.
  bool too_deep = false;
};

using Read = std::expected<SerializedValue, Failure>;

// For ordinary failures only, as it clears the flag. Code that hands on a failure from a deeper
// reader must move the whole Failure instead, or a depth failure would lose its mark.
std::unexpected<Failure> fail(JsonError e) { return std::unexpected(Failure{std::move(e), false}); }

// Declared ahead because the container readers below call it and it calls them through
// read_tagged. The depth is the number of tagged objects already entered on the way to v: 0 for
// the outermost value, 1 for the items of an outermost array.
Read read_value(const Json& v, std::size_t depth);

// A unit-variant name given as a string, or as a one-member object whose value is null.
template <std::size_t N>
std::expected<std::size_t, JsonError> read_variant_name(const Json& v, const std::array<std::string_view, N>& names) {
  // Gives the position in the table, which the callers cast to their enumeration. The comparison
  // is exact, including case.
  auto lookup = [&](std::string_view name) -> std::expected<std::size_t, JsonError> {
    for (std::size_t i = 0; i < N; ++i) {
      if (names[i] == name) return i;
    }
    return std::unexpected(json::unknown_variant(name, std::span<const std::string_view>(names)));
  };
  if (v.is_string()) return lookup(v.get_ref<const std::string&>());
  if (v.is_object()) {
    if (v.size() != 1) return std::unexpected(json::invalid_value("map", "map with a single key"));
    auto it = v.begin();
    auto idx = lookup(it.key());
    // The name is judged before its value: with an unknown key and a value other than null, the
    // unknown name is what gets reported.
    if (!idx) return idx;
    if (!it.value().is_null()) return std::unexpected(json::invalid_type(it.value(), "unit"));
    return idx;
  }
  return std::unexpected(json::invalid_type(v, "string or map"));
}

// Reads a record with named fields from an object (by name, others ignored) or
// from an array (fields in order). `read_field(i, value)` reads field i.
template <std::size_t N, class F>
std::expected<void, Failure> read_record(const Json& v, std::string_view record,
                                         const std::array<std::string_view, N>& fields, F&& read_field) {
  if (v.is_object()) {
    // Remembers which fields were present, so absence can be told after the loop whatever order
    // the members come in.
    std::array<bool, N> seen{};
    for (const auto& [key, value] : v.items()) {
      for (std::size_t i = 0; i < N; ++i) {
        if (fields[i] != key) continue;
        // The first field that fails ends the reading. Fields read before it have already been
        // stored through the callback, so callers must discard their partly filled record.
        if (auto r = read_field(i, value); !r) return r;
        seen[i] = true;
      }
    }
    // Runs after the present members were read, so a member of the wrong type is reported ahead of
    // a missing one. Several missing fields yield the first in declared order.
    for (std::size_t i = 0; i < N; ++i) {
      if (!seen[i]) return fail(json::missing_field(fields[i]));
    }
    return {};
  }
  if (v.is_array()) {
    for (std::size_t i = 0; i < N; ++i) {
      if (i >= v.size()) {
        // The reported length is the number of elements that were there: a two-field record given
        // one element reads field 0 and then fails with length 1.
        return fail(json::invalid_length(i, fmt::format("struct {} with {} elements", record, N)));
      }
      if (auto r = read_field(i, v[i]); !r) return r;
    }
    // Surplus elements are noticed only after the N fields were read, so a fault in one of those
    // wins. Unlike unknown object members, they are an error.
    if (v.size() > N) {
      return fail(json::invalid_length(v.size(), "fewer elements in array"));
    }
    return {};
  }
  return fail(json::invalid_type(v, fmt::format("struct {}", record)));
}

// The target is assigned only after the type test, so it keeps its earlier content on failure.
std::expected<void, Failure> read_string(const Json& v, std::string& out) {
  if (!v.is_string()) return fail(json::invalid_type(v, "a string"));
  out = v.get_ref<const std::string&>();
  return {};
}

std::expected<ErrorValue, Failure> read_error_value(const Json& v) {
  ErrorValue e;
  // The positions in the callback follow the field list just before it: 0 is m, 1 is n and 2 is s.
  // Changing the list means changing this choice too.
  auto r = read_record<3>(v, "ErrorValue", {"m", "n", "s"}, [&](std::size_t i, const Json& f) {
    return read_string(f, i == 0 ? e.m : i == 1 ? e.n : e.s);
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return e;
}

std::expected<RegExpValue, Failure> read_regexp_value(const Json& v) {
  // The type meant here has the members p and f; the RegExpValue in the bidi namespace is a
  // separate one with a pattern and optional flags.
  RegExpValue e;
  auto r = read_record<2>(v, "RegExpValue", {"p", "f"},
                          [&](std::size_t i, const Json& f) { return read_string(f, i == 0 ? e.p : e.f); });
  if (!r) return std::unexpected(std::move(r.error()));
  return e;
}

std::expected<Bytes, Failure> decode_base64(const std::string& b64) {
  // Only the decoder's message is kept; it is wrapped as a read error so that the callers have a
  // single failure type to pass on.
  auto bytes = text::base64_decode(b64);
  if (!bytes) return fail(read_error(bytes.error().text()));
  return std::move(*bytes);
}

std::expected<TypedArrayValue, Failure> read_typed_array(const Json& v) {
  std::string b64;
  // The starting kind never reaches a result, because a record without k fails before the value is
  // built.
  TypedArrayKind kind = TypedArrayKind::U8;
  // Both fields are read before any decoding, since they may arrive in either order. A bad kind is
  // therefore reported ahead of bad base64. The record name given here serves only the error
  // texts.
  auto r = read_record<2>(v, "TypedArrayWireOwned", {"b", "k"},
                          [&](std::size_t i, const Json& f) -> std::expected<void, Failure> {
                            if (i == 0) return read_string(f, b64);
                            auto k = read_variant_name(f, kKindJsonNames);
                            if (!k) return fail(std::move(k.error()));
                            kind = static_cast<TypedArrayKind>(*k);
                            return {};
                          });
  if (!r) return std::unexpected(std::move(r.error()));
  auto bytes = decode_base64(b64);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return TypedArrayValue{std::move(*bytes), kind};
}

std::expected<ArrayBufferValue, Failure> read_array_buffer(const Json& v) {
  std::string b64;
  // A single field, so the callback ignores its index. The array form with one element, the base64
  // text, is accepted as well.
  auto r = read_record<1>(v, "ArrayBufferWireOwned", {"b"},
                          [&](std::size_t, const Json& f) { return read_string(f, b64); });
  if (!r) return std::unexpected(std::move(r.error()));
  auto bytes = decode_base64(b64);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return ArrayBufferValue{std::move(*bytes)};
}

std::expected<std::vector<SerializedValue>, Failure> read_items(const Json& v, std::size_t depth) {
  if (!v.is_array()) return fail(json::invalid_type(v, "a sequence"));
  std::vector<SerializedValue> items;
  items.reserve(v.size());
  for (const auto& item : v) {
    // The depth goes on unchanged: read_value already added one when it entered the object that
    // holds this list. The first bad item ends the reading and drops the items before it.
    auto r = read_value(item, depth);
    if (!r) return std::unexpected(std::move(r.error()));
    items.push_back(std::move(*r));
  }
  return items;
}

std::expected<std::vector<PropertyEntry>, Failure> read_entries(const Json& v, std::size_t depth) {
  if (!v.is_array()) return fail(json::invalid_type(v, "a sequence"));
  std::vector<PropertyEntry> entries;
  entries.reserve(v.size());
  for (const auto& item : v) {
    PropertyEntry entry;
    // Each entry is either an object with k and v or a two-element array in that order. Entries
    // keep their order, and a repeated key is stored again rather than merged.
    auto r = read_record<2>(item, "PropertyEntry", {"k", "v"},
                            [&](std::size_t i, const Json& f) -> std::expected<void, Failure> {
                              if (i == 0) return read_string(f, entry.k);
                              auto value = read_value(f, depth);
                              // Moves the Failure as a whole so that the depth mark survives.
                              if (!value) return std::unexpected(std::move(value.error()));
                              entry.v = std::move(*value);
                              return {};
                            });
    if (!r) return std::unexpected(std::move(r.error()));
    entries.push_back(std::move(entry));
  }
  return entries;
}

using Tagged = std::expected<SerializedValue, std::variant<SerializedValueError, Failure>>;

std::unexpected<std::variant<SerializedValueError, Failure>> tag_error(SerializedValueError e) {
  return std::unexpected(std::variant<SerializedValueError, Failure>(std::move(e)));
}

// Wraps a failure of a nested reader; a depth failure passes through unchanged.
std::unexpected<std::variant<SerializedValueError, Failure>> nested(Failure f) {
  if (f.too_deep) return std::unexpected(std::variant<SerializedValueError, Failure>(std::move(f)));
  // In text form this adds "nested decode: " in front, once for each enclosing container that the
  // failure passes through.
  return tag_error(SerializedValueError::NestedDecode{std::move(f.error)});
}

std::expected<std::uint32_t, std::variant<SerializedValueError, Failure>> container_id(const Json& object,
                                                                                        std::string_view tag) {
  auto it = object.find("id");
  std::optional<std::uint64_t> id;
  if (it != object.end()) id = json::as_u64(*it);
  // A missing id and one that is not an unsigned integer share this error; the tag in it tells
  // which kind of container lacked the number.
  if (!id) return tag_error(SerializedValueError::InvalidTag{std::string(tag), "must be paired with numeric id"});
  // Compared before the cast, which would silently wrap: 4294967296 would become id 0.
  if (*id > std::numeric_limits<std::uint32_t>::max()) return tag_error(SerializedValueError::IdOutOfRange{});
  return static_cast<std::uint32_t>(*id);
}

Tagged read_tagged(const Json& object, std::size_t depth) {
  using SVE = SerializedValueError;
  // Gives a pointer into the object, or null when the key is absent.
  auto find = [&](const char* key) -> const Json* {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
  };
  // The tags are tried in a fixed order and the first one present decides; further members are
  // ignored. An object with both ref and a is thus a Reference, and its list is not read.
  if (const Json* v = find("ref")) {
    auto id = json::as_u64(*v);
    if (!id) return tag_error(SVE::InvalidTag{"ref", "must be a u64, got " + json::write(*v)});
    if (*id > std::numeric_limits<std::uint32_t>::max()) return tag_error(SVE::IdOutOfRange{});
    return SerializedValue::Reference{static_cast<std::uint32_t>(*id)};
  }
  if (const Json* v = find("v")) {
    // Accepts the two spellings of read_variant_name: {"v":"NaN"} and {"v":{"NaN":null}} give the
    // same value.
    auto idx = read_variant_name(*v, kSpecialJsonNames);
    if (!idx) return nested(Failure{std::move(idx.error())});
    return SerializedValue::Special{static_cast<SpecialValue>(*idx)};
  }
  // These three tags share one shape, a plain string that is stored as received without being
  // parsed. The first letter is enough to tell them apart below; another tag added to the list
  // would need a letter of its own.
  for (const char* tag : {"d", "u", "bi"}) {
    const Json* v = find(tag);
    if (v == nullptr) continue;
    if (!v->is_string()) return tag_error(SVE::InvalidTag{tag, "must be string"});
    std::string s = v->get<std::string>();
    if (tag[0] == 'd') return SerializedValue::Date{std::move(s)};
    if (tag[0] == 'u') return SerializedValue::Url{std::move(s)};
    return SerializedValue::BigInt{std::move(s)};
  }
  if (const Json* v = find("e")) {
    auto e = read_error_value(*v);
    if (!e) return nested(std::move(e.error()));
    return SerializedValue::Error{std::move(*e)};
  }
  if (const Json* v = find("r")) {
    auto r = read_regexp_value(*v);
    if (!r) return nested(std::move(r.error()));
    return SerializedValue::RegExp{std::move(*r)};
  }
  if (const Json* v = find("a")) {
    // The content is read before the id, so a faulty item is reported even when the id is missing
    // too.
    auto items = read_items(*v, depth);
    if (!items) return nested(std::move(items.error()));
    auto id = container_id(object, "a");
    if (!id) return std::unexpected(std::move(id.error()));
    return SerializedValue::Array{*id, std::move(*items)};
  }
  if (const Json* v = find("o")) {
    // Same order as for arrays: entries first, then the id that belongs to the container.
    auto entries = read_entries(*v, depth);
    if (!entries) return nested(std::move(entries.error()));
    auto id = container_id(object, "o");
    if (!id) return std::unexpected(std::move(id.error()));
    return SerializedValue::Object{*id, std::move(*entries)};
  }
  // The number is an index into the handles that travel beside the value. That list is not known
  // here, so only the 32-bit range is checked.
  if (const Json* v = find("h")) {
    auto index = json::as_u64(*v);
    if (!index) return tag_error(SVE::InvalidTag{"h", "must be u64"});
    if (*index > std::numeric_limits<std::uint32_t>::max()) return tag_error(SVE::IdOutOfRange{});
    return SerializedValue::Handle{static_cast<std::uint32_t>(*index)};
  }
  if (const Json* v = find("ta")) {
    auto ta = read_typed_array(*v);
    if (!ta) return nested(std::move(ta.error()));
    return SerializedValue::TypedArray{std::move(*ta)};
  }
  if (const Json* v = find("ab")) {
    auto ab = read_array_buffer(*v);
    if (!ab) return nested(std::move(ab.error()));
    return SerializedValue::ArrayBuffer{std::move(*ab)};
  }
  // The names are collected for the error text only; an empty object also ends here, with an empty
  // list.
  std::vector<std::string> keys;
  keys.reserve(object.size());
  for (const auto& [k, _] : object.items()) keys.push_back(k);
  return tag_error(SVE::NoRecognisedTag{std::move(keys)});
}

Read read_value(const Json& v, std::size_t depth) {
  switch (v.type()) {
    case Json::value_t::boolean: return SerializedValue::Bool{v.get<bool>()};
    // JSON numbers become doubles, so integers beyond 2^53 may be rounded: 9007199254740993 is
    // stored as 9007199254740992. The bi tag carries large integers as text instead.
    case Json::value_t::number_unsigned: return SerializedValue::Number{static_cast<double>(v.get<std::uint64_t>())};
    case Json::value_t::number_integer: return SerializedValue::Number{static_cast<double>(v.get<std::int64_t>())};
    case Json::value_t::number_float: return SerializedValue::Number{v.get<double>()};
    case Json::value_t::string: return SerializedValue::Str{v.get<std::string>()};
    // A bare null is accepted and equals {"v":"null"}; write_value produces the tagged form for
    // both.
    case Json::value_t::null: return SerializedValue::Special{SpecialValue::Null};
    // A list must come with its id as {"a":[...],"id":1}; a bare array has none and is refused.
    case Json::value_t::array: return fail(json::invalid_type(v, kIsomorphic));
    case Json::value_t::object: break;
    default: return fail(json::invalid_type(v, kIsomorphic));
  }
  // Every tagged object counts as a level, not just containers. At the limit a bare null or number
  // is still read, as it returned above, while {"v":"undefined"} fails.
  if (depth >= kMaxSerializedDepth) return std::unexpected(Failure{too_deep_error(), true});
  auto r = read_tagged(v, depth + 1);
  if (r) return std::move(*r);
  // A Failure from read_tagged comes from nested, which lets only the depth failure through, so it
  // is handed on with its mark.
  if (auto* f = std::get_if<Failure>(&r.error())) return std::unexpected(std::move(*f));
  // Other errors are flattened to their text, because the level above knows only read failures.
  // That level then wraps the text again as a nested decode.
  return fail(read_error(std::get<SerializedValueError>(r.error()).text()));
}

// ---- Plain JSON ---------------------------------------------------------------------

std::expected<SerializedValue, JsonError> plain_value(const Json& v, std::int32_t& counter, std::size_t depth) {
  // Counts up first, so a counter of 0 gives the first container id 1. It stops at the largest
  // 32-bit signed value, since going past it would be undefined overflow, and a negative counter
  // gives id 0.
  auto next_id = [&] {
    if (counter < std::numeric_limits<std::int32_t>::max()) ++counter;
    return static_cast<std::uint32_t>(counter < 0 ? 0 : counter);
  };
  switch (v.type()) {
    case Json::value_t::null: return SerializedValue::Special{SpecialValue::Null};
    case Json::value_t::boolean: return SerializedValue::Bool{v.get<bool>()};
    case Json::value_t::number_unsigned: return SerializedValue::Number{static_cast<double>(v.get<std::uint64_t>())};
    case Json::value_t::number_integer: return SerializedValue::Number{static_cast<double>(v.get<std::int64_t>())};
    case Json::value_t::number_float: {
      const double d = v.get<double>();
      // JSON text cannot express these numbers, but a value built in the program can hold them.
      // They need a Special, because a Number that is not finite is written as null.
      if (std::isnan(d)) return SerializedValue::Special{SpecialValue::NaN};
      if (std::isinf(d)) return SerializedValue::Special{d > 0 ? SpecialValue::Infinity : SpecialValue::NegInfinity};
      // Negative zero compares equal to 0.0, so only the sign bit can tell it apart.
      if (d == 0.0 && std::signbit(d)) return SerializedValue::Special{SpecialValue::NegZero};
      return SerializedValue::Number{d};
    }
    case Json::value_t::string: return SerializedValue::Str{v.get<std::string>()};
    case Json::value_t::array: {
      // Only containers are tested here; a scalar is accepted at whatever level it stands.
      if (depth >= kMaxSerializedDepth) return std::unexpected(too_deep_error());
      // The id is taken before the items are converted, so a parent is numbered ahead of its
      // children: [[1],[2]] from counter 0 gives 1 to the outer array and 2 and 3 to the inner
      // ones. The counter keeps its advance if an item fails.
      SerializedValue::Array a{next_id(), {}};
      a.items.reserve(v.size());
      for (const auto& item : v) {
        auto r = plain_value(item, counter, depth + 1);
        if (!r) return r;
        a.items.push_back(std::move(*r));
      }
      return a;
    }
    case Json::value_t::object: {
      if (depth >= kMaxSerializedDepth) return std::unexpected(too_deep_error());
      // Draws on the same counter as arrays, so ids are shared between both kinds: {"a":[]} from 0
      // gives the object 1 and the array 2. Plain JSON is a tree, hence no Reference arises.
      SerializedValue::Object o{next_id(), {}};
      o.entries.reserve(v.size());
      for (const auto& [k, item] : v.items()) {
        auto r = plain_value(item, counter, depth + 1);
        if (!r) return r;
        o.entries.push_back(PropertyEntry{k, std::move(*r)});
      }
      return o;
    }
    // Kinds without a JSON text form, such as binary, become Null here, whereas read_value refuses
    // them.
    default: return SerializedValue::Special{SpecialValue::Null};
  }
}

// ---- Writing ------------------------------------------------------------------------

void write_bytes(std::string& out, const Bytes& b) {
  // The base64 alphabet has no character that JSON must escape, so bare quotes are enough.
  out += '"';
  out += text::base64_encode(std::span<const std::uint8_t>(b));
  out += '"';
}

void write_value(std::string& out, const SerializedValue& value) {
  // Each branch writes the shape that read_tagged or read_value accepts for that alternative, so a
  // change to a tag has to be made on both sides. Output is appended to what the string already
  // holds.
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, SerializedValue::Bool>) {
          out += v.value ? "true" : "false";
        } else if constexpr (std::is_same_v<T, SerializedValue::Number>) {
          out += text::json_number(v.value);  // "null" when not finite
        } else if constexpr (std::is_same_v<T, SerializedValue::Str>) {
          write_json_string(out, v.value);
        } else if constexpr (std::is_same_v<T, SerializedValue::Special>) {
          out += R"({"v":")";
          // Taken from the fixed table, whose names contain nothing to escape.
          out += json_name(v.value);
          out += "\"}";
        } else if constexpr (std::is_same_v<T, SerializedValue::Date>) {
          out += R"({"d":)";
          write_json_string(out, v.value);
          out += '}';
        } else if constexpr (std::is_same_v<T, SerializedValue::Url>) {
          out += R"({"u":)";
          write_json_string(out, v.value);
          out += '}';
        } else if constexpr (std::is_same_v<T, SerializedValue::BigInt>) {
          out += R"({"bi":)";
          write_json_string(out, v.value);
          out += '}';
        } else if constexpr (std::is_same_v<T, SerializedValue::Error>) {
          out += R"({"e":{"m":)";
          write_json_string(out, v.value.m);
          out += R"(,"n":)";
          write_json_string(out, v.value.n);
          out += R"(,"s":)";
          write_json_string(out, v.value.s);
          out += "}}";
        } else if constexpr (std::is_same_v<T, SerializedValue::RegExp>) {
          out += R"({"r":{"p":)";
          write_json_string(out, v.value.p);
          out += R"(,"f":)";
          write_json_string(out, v.value.f);
          out += "}}";
        } else if constexpr (std::is_same_v<T, SerializedValue::TypedArray>) {
          out += R"({"ta":{"b":)";
          write_bytes(out, v.value.b);
          out += R"(,"k":")";
          out += json_name(v.value.k);
          out += "\"}}";
        } else if constexpr (std::is_same_v<T, SerializedValue::ArrayBuffer>) {
          out += R"({"ab":{"b":)";
          write_bytes(out, v.value.b);
          out += "}}";
        } else if constexpr (std::is_same_v<T, SerializedValue::Array>) {
          // An array with id 1 holding true and "x" is written as {"a":[true,"x"],"id":1}.
          out += R"({"a":[)";
          bool first = true;
          for (const auto& item : v.items) {
            if (!first) out += ',';
            first = false;
            write_value(out, item);
          }
          out += R"(],"id":)";
          out += std::to_string(v.id);
          out += '}';
        } else if constexpr (std::is_same_v<T, SerializedValue::Object>) {
          // Entries are a list of records rather than JSON members, which preserves their order
          // and any repeated keys: {"o":[{"k":"n","v":true}],"id":2}.
          out += R"({"o":[)";
          bool first = true;
          for (const auto& e : v.entries) {
            if (!first) out += ',';
            first = false;
            out += R"({"k":)";
            write_json_string(out, e.k);
            out += R"(,"v":)";
            write_value(out, e.v);
            out += '}';
          }
          out += R"(],"id":)";
          out += std::to_string(v.id);
          out += '}';
        } else if constexpr (std::is_same_v<T, SerializedValue::Handle>) {
          out += R"({"h":)";
          out += std::to_string(v.index);
          out += '}';
        } else {
          // Makes the build fail when the variant gains an alternative without a branch above,
          // instead of writing it as a reference.
          static_assert(std::is_same_v<T, SerializedValue::Reference>);
          out += R"({"ref":)";
          out += std::to_string(v.id);
          out += '}';
        }
      },
      value.value());
}

}  // namespace

// ---- Names ------------------------------------------------------------------------------

std::string_view json_name(SpecialValue v) { return kSpecialJsonNames[static_cast<std::size_t>(v)]; }
// Differs from the JSON name in more than case for some values: "-0" is NegZero and "-Infinity" is
// NegInfinity.
std::string_view debug_name(SpecialValue v) { return kSpecialDebugNames[static_cast<std::size_t>(v)]; }
std::string_view json_name(TypedArrayKind k) { return kKindJsonNames[static_cast<std::size_t>(k)]; }
std::string_view debug_name(TypedArrayKind k) { return kKindDebugNames[static_cast<std::size_t>(k)]; }

// ---- SerializedValueError -------------------------------------------------------------

std::string SerializedValueError::text() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, InvalidTag>) {
          return fmt::format("invalid tag {}: {}", text::quoted(e.tag), e.message);
        } else if constexpr (std::is_same_v<T, IdOutOfRange>) {
          return "id companion out of range: out of range integral type conversion attempted";
        } else if constexpr (std::is_same_v<T, NestedDecode>) {
          return "nested decode: " + e.error.text();
        } else if constexpr (std::is_same_v<T, NoRecognisedTag>) {
          std::string keys;
          for (std::size_t i = 0; i < e.keys.size(); ++i) {
            if (i > 0) keys += ", ";
            keys += text::quoted(e.keys[i]);
          }
          return fmt::format("no recognised tag in object (keys: [{}])", keys);
        } else {
          // Covers the remaining TooDeep case with the same text that read_value reports, so both
          // entry points word it alike.
          return too_deep_error().description;
        }
      },
      value_);
}

// ---- SerializedValue ----------------------------------------------------------------------

std::expected<SerializedValue, JsonError> SerializedValue::from_json_value(const Json& v) {
  // Starts at depth 0 and accepts scalars as well as tagged objects. The depth mark is dropped
  // here; callers of this function see the limit only in the error's text.
  auto r = read_value(v, 0);
  if (!r) return std::unexpected(std::move(r.error().error));
  return std::move(*r);
}

std::expected<SerializedValue, SerializedValueError> SerializedValue::deserialize(const Json& object) {
  if (!object.is_object()) {
    return std::unexpected(SerializedValueError::NestedDecode{json::invalid_type(object, "a map")});
  }
  // Skips read_value, which would have counted this object, so the depth starts at 1. The limit is
  // thereby the same as in from_json_value.
  auto r = read_tagged(object, 1);
  if (r) return std::move(*r);
  if (auto* f = std::get_if<Failure>(&r.error())) {
    // Gives the depth failure a kind of its own, so a caller can recognise it without comparing
    // texts.
    if (f->too_deep) return std::unexpected(SerializedValueError::TooDeep{});
    return std::unexpected(SerializedValueError::NestedDecode{std::move(f->error)});
  }
  return std::unexpected(std::move(std::get<SerializedValueError>(r.error())));
}

std::expected<SerializedValue, JsonError> SerializedValue::from_plain_json(const Json& v, std::int32_t& counter) {
  // Passing the same counter to successive calls continues the numbering where the last one
  // stopped.
  return plain_value(v, counter, 0);
}

void SerializedValue::serialize(std::string& out) const { write_value(out, *this); }

std::string SerializedValue::serialize() const {
  std::string out;
  write_value(out, *this);
  return out;
}

void SerializedValue::serialize_list(std::span<const SerializedValue> values, std::string& out) {
  // The list is a bare JSON array without tag or id, unlike an Array value; no values give [].
  out += '[';
  bool first = true;
  for (const auto& v : values) {
    if (!first) out += ',';
    first = false;
    write_value(out, v);
  }
  out += ']';
}

// ---- UtilityHandle ------------------------------------------------------------------------

// ---- Debug texts ------------------------------------------------------------------------

std::string debug_text(SpecialValue v, bool) { return std::string(debug_name(v)); }
// The flag is unnamed because a single word has only one layout.
std::string debug_text(TypedArrayKind k, bool) { return std::string(debug_name(k)); }

std::string debug_text(const ErrorValue& e, bool ml) {
  return debug_record("ErrorValue", {{"m", debug_of(e.m)}, {"n", debug_of(e.n)}, {"s", debug_of(e.s)}}, ml);
}

std::string debug_text(const RegExpValue& r, bool ml) {
  return debug_record("RegExpValue", {{"p", debug_of(r.p)}, {"f", debug_of(r.f)}}, ml);
}

std::string debug_text(const TypedArrayValue& t, bool ml) {
  return debug_record("TypedArrayValue", {{"b", debug_of(t.b, ml)}, {"k", debug_of(t.k, ml)}}, ml);
}

std::string debug_text(const ArrayBufferValue& a, bool ml) {
  return debug_record("ArrayBufferValue", {{"b", debug_of(a.b, ml)}}, ml);
}

std::string debug_text(const PropertyEntry& e, bool ml) {
  // The value goes straight back to debug_text below, so entries and values recurse through each
  // other.
  return debug_record("PropertyEntry", {{"k", debug_of(e.k)}, {"v", debug_text(e.v, ml)}}, ml);
}

std::string debug_text(const SerializedValue& value, bool ml) {
  // Alternatives with one content are shown as variants, while arrays and objects are records
  // naming their id. The id comes first here, although the JSON text puts it last.
  return std::visit(
      [&](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        using SV = SerializedValue;
        if constexpr (std::is_same_v<T, SV::Bool>) {
          return debug_variant("Bool", {debug_of(v.value)}, ml);
        } else if constexpr (std::is_same_v<T, SV::Number>) {
          return debug_variant("Number", {debug_of(v.value)}, ml);
        } else if constexpr (std::is_same_v<T, SV::Str>) {
          return debug_variant("Str", {debug_of(v.value)}, ml);
        } else if constexpr (std::is_same_v<T, SV::Special>) {
          return debug_variant("Special", {debug_of(v.value)}, ml);
        } else if constexpr (std::is_same_v<T, SV::Date>) {
          return debug_variant("Date", {debug_of(v.value)}, ml);
        } else if constexpr (std::is_same_v<T, SV::Url>) {
          return debug_variant("Url", {debug_of(v.value)}, ml);
        } else if constexpr (std::is_same_v<T, SV::BigInt>) {
          return debug_variant("BigInt", {debug_of(v.value)}, ml);
        } else if constexpr (std::is_same_v<T, SV::Error>) {
          return debug_variant("Error", {debug_of(v.value, ml)}, ml);
        } else if constexpr (std::is_same_v<T, SV::RegExp>) {
          return debug_variant("RegExp", {debug_of(v.value, ml)}, ml);
        } else if constexpr (std::is_same_v<T, SV::TypedArray>) {
          return debug_variant("TypedArray", {debug_of(v.value, ml)}, ml);
        } else if constexpr (std::is_same_v<T, SV::ArrayBuffer>) {
          return debug_variant("ArrayBuffer", {debug_of(v.value, ml)}, ml);
        } else if constexpr (std::is_same_v<T, SV::Array>) {
          return debug_record("Array", {{"id", debug_of(v.id)}, {"items", debug_of(v.items, ml)}}, ml);
        } else if constexpr (std::is_same_v<T, SV::Object>) {
          return debug_record("Object", {{"id", debug_of(v.id)}, {"entries", debug_of(v.entries, ml)}}, ml);
        } else if constexpr (std::is_same_v<T, SV::Handle>) {
          return debug_variant("Handle", {debug_of(v.index)}, ml);
        } else {
          // The last branch takes whatever is left and has no static_assert as write_value does,
          // so a new alternative needs its own branch above.
          return debug_variant("Reference", {debug_of(v.id)}, ml);
        }
      },
      value.value());
}

std::string debug_text(const UtilityHandle& handle, bool ml) {
  return std::visit(
      [&](const auto& h) -> std::string {
        using T = std::decay_t<decltype(h)>;
        if constexpr (std::is_same_v<T, UtilityHandle::Cdp>) {
          return debug_variant("Cdp", {debug_of(h.object_id)}, ml);
        } else if constexpr (std::is_same_v<T, UtilityHandle::Bidi>) {
          // Shown as a record because it has two members; the other kinds hold a single object id.
          return debug_record("Bidi", {{"shared_id", debug_of(h.shared_id)}, {"handle", debug_of(h.handle, ml)}}, ml);
        } else {
          return debug_variant("WebKit", {debug_of(h.object_id)}, ml);
        }
      },
      handle.value());
}

CoreError utility_parse_inner_error(const JsonError& e) {
  // Marks the stage where the inner text was not JSON at all; the function below covers a result
  // that could not be read as a value. Both are backend errors, so the prefix is what separates
  // them.
  return CoreError::backend("call_utility_evaluate: parse inner JSON: " + e.text());
}

CoreError utility_parse_result_error(const JsonError& e) {
  return CoreError::backend("call_utility_evaluate: parse result: " + e.text());
}

}  // namespace kestrune
