/*
 * Reads WebDriver BiDi remote values and evaluation results from parsed JSON, turns them into
 * plain JSON and writes debug texts. A tag is resolved to a type, fields_of gives that type's
 * payload fields, and read_field stores them; RemoteValue::fmt_debug walks the same table, so
 * reading and printing agree on fields and order. Records and tagged values may come as an object
 * or as a positional array. Reading recurses through lists, nodes and shadow roots, and the first
 * error ends it. Entries of objects and maps stay raw JSON until to_json interprets them.
 */
#include "values/remote_value.hpp"

#include <array>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "util/json.hpp"
#include "util/text.hpp"

namespace kestrune::bidi {

namespace {

template <class T>
using Read = std::expected<T, JsonError>;

// Indexed by the numeric value of RemoteValueType, as is kNames, so the order must match the enum.
// The position is also the number resolve_tag accepts as a tag: 0 is undefined, 6 is array.
constexpr std::array<std::string_view, kRemoteValueTypes> kTags = {
    "undefined", "null",      "string",   "number",     "boolean",     "bigint",   "array",
    "object",    "node",      "window",   "regexp",     "date",        "map",      "set",
    "symbol",    "function",  "error",    "promise",    "typedarray",  "arraybuffer",
    "nodelist",  "htmlcollection", "weakmap", "weakset", "generator",  "proxy",    "iterator",
    "weakref"};

constexpr std::array<std::string_view, kRemoteValueTypes> kNames = {
    "Undefined", "Null",     "String",   "Number",     "Boolean",    "BigInt",   "Array",
    "Object",    "Node",     "Window",   "RegExp",     "Date",       "Map",      "Set",
    "Symbol",    "Function", "Error",    "Promise",    "TypedArray", "ArrayBuffer",
    "NodeList",  "HtmlCollection", "WeakMap", "WeakSet", "Generator", "Proxy",   "Iterator",
    "WeakRef"};

// ---- Field kinds of the variant payloads ---------------------------------------------

enum class FieldKind : std::uint8_t { AnyJson, Bool, OptText, OptRemoteList, OptJsonList, OptNode, Window, RegExp };

// One payload field of a variant. The kinds starting with Opt take null as absent. The required
// flag matters only in object form, because the array form needs a place for each field, with null
// standing for an absent optional one.
struct FieldSpec {
  std::string_view key;   // JSON key
  std::string_view name;  // name in debug texts
  FieldKind kind;
  bool required;
};

constexpr FieldSpec kValueAny{"value", "value", FieldKind::AnyJson, true};
constexpr FieldSpec kValueBool{"value", "value", FieldKind::Bool, true};
constexpr FieldSpec kValueRemoteList{"value", "value", FieldKind::OptRemoteList, false};
constexpr FieldSpec kValueJsonList{"value", "value", FieldKind::OptJsonList, false};
constexpr FieldSpec kValueNode{"value", "value", FieldKind::OptNode, false};
constexpr FieldSpec kValueWindow{"value", "value", FieldKind::Window, true};
constexpr FieldSpec kValueRegExp{"value", "value", FieldKind::RegExp, true};
constexpr FieldSpec kHandle{"handle", "handle", FieldKind::OptText, false};
constexpr FieldSpec kInternalId{"internalId", "internal_id", FieldKind::OptText, false};
constexpr FieldSpec kSharedId{"sharedId", "shared_id", FieldKind::OptText, false};

// The first count entries are in use. A variant with a fourth field would mean widening this array
// and the seen array in read_payload_object.
struct FieldList {
  std::array<FieldSpec, 3> fields{};
  std::size_t count = 0;
};

// The order within a list is the positional order of the array form and the print order of
// fmt_debug, so moving a field changes which input is accepted. Node starts with sharedId and ends
// with value, while Array starts with value.
constexpr FieldList fields_of(RemoteValueType type) {
  using T = RemoteValueType;
  switch (type) {
    case T::Undefined:
    case T::Null:
      return {};
    case T::String:
    case T::Number:
    case T::BigInt:
    case T::Date:
      return {{kValueAny}, 1};
    case T::Boolean:
      return {{kValueBool}, 1};
    case T::Array:
      return {{kValueRemoteList, kHandle, kInternalId}, 3};
    case T::Object:
      return {{kValueJsonList, kHandle, kInternalId}, 3};
    case T::Node:
      return {{kSharedId, kHandle, kValueNode}, 3};
    case T::Window:
      return {{kValueWindow, kHandle}, 2};
    case T::RegExp:
      return {{kValueRegExp}, 1};
    case T::Map:
      return {{kValueJsonList, kHandle}, 2};
    case T::Set:
    case T::NodeList:
    case T::HtmlCollection:
      return {{kValueRemoteList, kHandle}, 2};
    // What remains, such as Symbol, Function and WeakRef, has just an optional handle. A newly
    // added type would land here too.
    default:
      return {{kHandle}, 1};
  }
}

std::string elements_text(std::size_t n) { return n == 1 ? "1 element" : fmt::format("{} elements", n); }
std::string in_sequence(std::size_t n) { return elements_text(n) + " in sequence"; }
std::string variant_name_text(RemoteValueType type) {
  return fmt::format("struct variant RemoteValue::{}", remote_value_name(type));
}

// ---- Scalar readers ----------------------------------------------------------------------

Read<std::optional<std::string>> read_opt_text(const Json& v) {
  if (v.is_null()) return std::optional<std::string>();
  if (!v.is_string()) return std::unexpected(json::invalid_type(v, "a string"));
  return std::optional<std::string>(v.get<std::string>());
}

Read<std::string> read_text(const Json& v) {
  if (!v.is_string()) return std::unexpected(json::invalid_type(v, "a string"));
  return v.get<std::string>();
}

Read<std::uint32_t> read_u32(const Json& v) {
  // Unsigned numbers are tested first because is_number_integer is true for them as well, and
  // reading a large one as int64 could make it negative.
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > std::numeric_limits<std::uint32_t>::max())
      return std::unexpected(json::invalid_value(fmt::format("integer `{}`", n), "u32"));
    return static_cast<std::uint32_t>(n);
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    // A 7 stored as signed passes, and -1 is refused as an invalid value. A float such as 1.0
    // matches neither branch and is an invalid type.
    if (n < 0 || n > std::numeric_limits<std::uint32_t>::max())
      return std::unexpected(json::invalid_value(fmt::format("integer `{}`", n), "u32"));
    return static_cast<std::uint32_t>(n);
  }
  return std::unexpected(json::invalid_type(v, "u32"));
}

Read<std::optional<std::uint32_t>> read_opt_u32(const Json& v) {
  if (v.is_null()) return std::optional<std::uint32_t>();
  auto n = read_u32(v);
  if (!n) return std::unexpected(std::move(n.error()));
  return std::optional<std::uint32_t>(*n);
}

// Goes through RemoteValue::deserialize, so nested lists recurse and an item may use a numeric
// tag. One bad item discards the whole list.
Read<std::vector<RemoteValue>> read_remote_list(const Json& v) {
  if (!v.is_array()) return std::unexpected(json::invalid_type(v, "a sequence"));
  std::vector<RemoteValue> out;
  out.reserve(v.size());
  for (const Json& item : v) {
    auto value = RemoteValue::deserialize(item);
    if (!value) return std::unexpected(std::move(value.error()));
    out.push_back(std::move(*value));
  }
  return out;
}

// A nested record in object form (members in key order) or array form (every
// field by position): `read` gets each field's index and value.
template <class ReadField>
std::optional<JsonError> read_record(const Json& v, std::span<const std::string_view> keys, std::string_view name,
                                     std::vector<bool>& seen, ReadField read) {
  // In object form unknown keys are skipped and missing ones are not reported: the caller checks
  // seen afterwards for the fields it requires. seen must come in with one false entry per key.
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      for (std::size_t i = 0; i < keys.size(); ++i) {
        if (it.key() != keys[i]) continue;
        if (seen[i]) return json::duplicate_field(keys[i]);
        seen[i] = true;
        if (auto err = read(i, it.value(), false)) return err;
        break;
      }
    }
    return std::nullopt;
  }
  if (v.is_array()) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      // A short array fails even where the missing fields are optional. With the two RegExpValue
      // keys, an array of one element reads pattern, then fails at i = 1 with a length of 1; three
      // elements fail below with a length of 3.
      if (i >= v.size())
        return json::invalid_length(i, fmt::format("struct {} with {}", name, elements_text(keys.size())));
      seen[i] = true;
      if (auto err = read(i, v[i], true)) return err;
    }
    if (v.size() > keys.size()) return json::invalid_length(v.size(), in_sequence(keys.size()));
    return std::nullopt;
  }
  return json::invalid_type(v, fmt::format("struct {}", name));
}

// ---- Debug text pieces -----------------------------------------------------------------

void debug_json(std::string& out, const Json& v);

void debug_text_value(std::string& out, const std::optional<std::string>& s) {
  if (!s) {
    out += "None";
    return;
  }
  out += "Some(";
  out += text::quoted(*s);
  out += ')';
}

// Writes the members without the Object prefix, which debug_json adds; node attributes are printed
// through this directly.
void debug_json_object(std::string& out, const Json& v) {
  out += '{';
  bool first = true;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!first) out += ", ";
    first = false;
    out += text::quoted(it.key());
    out += ": ";
    debug_json(out, it.value());
  }
  out += '}';
}

void debug_json(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean:
      out += v.get<bool>() ? "Bool(true)" : "Bool(false)";
      return;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      out += "Number(";
      out += json::write(v);
      out += ')';
      return;
    case Json::value_t::string:
      out += "String(";
      out += text::quoted(v.get_ref<const std::string&>());
      out += ')';
      return;
    case Json::value_t::array: {
      out += "Array [";
      bool first = true;
      for (const Json& item : v) {
        if (!first) out += ", ";
        first = false;
        debug_json(out, item);
      }
      out += ']';
      return;
    }
    case Json::value_t::object:
      out += "Object ";
      debug_json_object(out, v);
      return;
    default:
      out += "Null";
      return;
  }
}

// Prints an absent list as None and an empty one as Some([]), keeping the two apart. The write
// callback appends one item to out.
template <class Item, class Write>
void debug_opt_list(std::string& out, const std::optional<std::vector<Item>>& list, Write write) {
  if (!list) {
    out += "None";
    return;
  }
  out += "Some([";
  bool first = true;
  for (const Item& item : *list) {
    if (!first) out += ", ";
    first = false;
    write(out, item);
  }
  out += "])";
}

// ---- Plain JSON ------------------------------------------------------------------------

Json entries_to_object(const std::optional<std::vector<Json>>& entries) {
  // The entry ["a", {"type": "number", "value": 1}] becomes the member a with the number 1. When a
  // key repeats, the later entry replaces the earlier one.
  Json out = Json::object();
  if (!entries) return out;
  for (const Json& entry : *entries) {
    // Entries that are not pairs are left out, since this function has no way to report an error.
    if (!entry.is_array() || entry.size() != 2) continue;
    std::string key;
    const Json& raw_key = entry[0];
    if (raw_key.is_string()) {
      key = raw_key.get<std::string>();
    } else {
      // A key that is not plain text is read as a remote value, and if that fails the entry is
      // dropped. A key of type string with the value k ends up as k.
      auto read = RemoteValue::from_json_value(raw_key);
      if (!read) continue;
      auto plain = read->to_json();
      if (plain && plain->is_string()) key = plain->get<std::string>();
    }
    auto value = RemoteValue::from_json_value(entry[1]);
    // A value that does not read as a remote value is kept as raw JSON, while one that reads but
    // has no plain form, such as a function, becomes null.
    if (!value) {
      out[key] = entry[1];
    } else {
      auto plain = value->to_json();
      out[key] = plain ? std::move(*plain) : Json(nullptr);
    }
  }
  return out;
}

// Keeps positions: an item without a plain form becomes null and is not dropped, so 1, undefined,
// 2 gives [1, null, 2]. An absent list gives an empty array.
Json list_to_array(const std::optional<std::vector<RemoteValue>>& list) {
  Json out = Json::array();
  if (!list) return out;
  for (const RemoteValue& item : *list) {
    auto plain = item.to_json();
    out.push_back(plain ? std::move(*plain) : Json(nullptr));
  }
  return out;
}

// ---- The reader ---------------------------------------------------------------------------

// Reads one payload field into the value.
std::optional<JsonError> read_field(RemoteValue& out, const FieldSpec& field, const Json& v) {
  // On null the list, entries and node kinds return without touching out, which therefore has to
  // come in freshly built.
  switch (field.kind) {
    case FieldKind::AnyJson:
      out.value = v;
      return std::nullopt;
    case FieldKind::Bool:
      if (!v.is_boolean()) return json::invalid_type(v, "a boolean");
      out.boolean = v.get<bool>();
      return std::nullopt;
    case FieldKind::OptText: {
      auto text = read_opt_text(v);
      if (!text) return std::move(text.error());
      // The target is picked by key, and a key other than handle and internalId falls to
      // shared_id. A new OptText field needs a branch here and in RemoteValue::fmt_debug.
      std::optional<std::string>& target =
          field.key == "handle" ? out.handle : (field.key == "internalId" ? out.internal_id : out.shared_id);
      target = std::move(*text);
      return std::nullopt;
    }
    case FieldKind::OptRemoteList: {
      if (v.is_null()) return std::nullopt;
      auto list = read_remote_list(v);
      if (!list) return std::move(list.error());
      out.list = std::move(*list);
      return std::nullopt;
    }
    case FieldKind::OptJsonList:
      if (v.is_null()) return std::nullopt;
      if (!v.is_array()) return json::invalid_type(v, "a sequence");
      // The items are stored unread, so a malformed entry inside an object or map does not fail
      // here; entries_to_object deals with it later.
      out.entries = std::vector<Json>(v.begin(), v.end());
      return std::nullopt;
    case FieldKind::OptNode: {
      if (v.is_null()) return std::nullopt;
      auto node = NodeProperties::deserialize(v);
      if (!node) return std::move(node.error());
      // Held through a pointer since a node contains RemoteValues in turn; copies of the value
      // share the one immutable node.
      out.node = std::make_shared<const NodeProperties>(std::move(*node));
      return std::nullopt;
    }
    case FieldKind::Window: {
      auto window = WindowProxyProperties::deserialize(v);
      if (!window) return std::move(window.error());
      out.window = std::move(*window);
      return std::nullopt;
    }
    case FieldKind::RegExp: {
      auto regexp = RegExpValue::deserialize(v);
      if (!regexp) return std::move(regexp.error());
      out.regexp = std::move(*regexp);
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// The payload in object form: every member of `object` but "type".
Read<RemoteValue> read_payload_object(RemoteValueType type, const Json& object) {
  RemoteValue out;
  out.type = type;
  const FieldList list = fields_of(type);
  std::array<bool, 3> seen{};
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it.key() == "type") continue;
    // A member that matches no field runs through this loop and is ignored without an error.
    for (std::size_t i = 0; i < list.count; ++i) {
      if (it.key() != list.fields[i].key) continue;
      if (seen[i]) return std::unexpected(json::duplicate_field(list.fields[i].key));
      seen[i] = true;
      if (auto err = read_field(out, list.fields[i], it.value())) return std::unexpected(std::move(*err));
      break;
    }
  }
  // Has to wait until the members are read, as they may come in any order. {"type": "array"}
  // passes with no list, while {"type": "string"} fails for its missing value.
  for (std::size_t i = 0; i < list.count; ++i) {
    if (list.fields[i].required && !seen[i]) return std::unexpected(json::missing_field(list.fields[i].key));
  }
  return out;
}

// The payload in array form: the elements after the tag.
Read<RemoteValue> read_payload_array(RemoteValueType type, const Json& array) {
  RemoteValue out;
  out.type = type;
  // Leaves out the tag. The array must not be empty or this would wrap; read_remote_value checks
  // that first.
  const std::size_t given = array.size() - 1;
  const FieldList list = fields_of(type);
  // Undefined and Null take a bare tag: ["null"] reads, ["null", 1] fails with a length of 1. The
  // object form ignores such extras.
  if (list.count == 0) {
    if (given != 0) return std::unexpected(json::invalid_length(given, in_sequence(0)));
    return out;
  }
  for (std::size_t i = 0; i < list.count; ++i) {
    // Optional fields need a place too. ["array"] fails at i = 0 with a length of 0 against 3
    // elements, while ["array", null, null, null] reads as an array with no list, handle or
    // internal id.
    if (i >= given)
      return std::unexpected(json::invalid_length(
          i, fmt::format("{} with {}", variant_name_text(type), elements_text(list.count))));
    if (auto err = read_field(out, list.fields[i], array[i + 1])) return std::unexpected(std::move(*err));
  }
  if (given > list.count) return std::unexpected(json::invalid_length(given, in_sequence(list.count)));
  return out;
}

// Finds the type by name, or by position in kTags when accept_index is set. The number 2 then
// means string; without the flag it is an invalid type.
Read<RemoteValueType> resolve_tag(const Json& tag, bool accept_index) {
  if (tag.is_string()) return remote_value_type_tag(tag.get_ref<const std::string&>());
  if (accept_index && tag.is_number_unsigned()) {
    auto index = tag.get<std::uint64_t>();
    // The bound keeps the cast within the tables, as the lookups in kTags and kNames do not check
    // their index. The 28 in the message is written by hand and has to follow kRemoteValueTypes.
    if (index >= kRemoteValueTypes)
      return std::unexpected(json::invalid_value(fmt::format("integer `{}`", index), "variant index 0 <= i < 28"));
    return static_cast<RemoteValueType>(index);
  }
  return std::unexpected(json::invalid_type(tag, "variant identifier"));
}

// accept_index covers the outermost tag alone. Nested values go through RemoteValue::deserialize,
// so {"type": 2, "value": "a"} inside a list reads even when the flag is false.
Read<RemoteValue> read_remote_value(const Json& v, bool accept_index) {
  if (v.is_object()) {
    auto tag_member = v.find("type");
    if (tag_member == v.end()) return std::unexpected(json::missing_field("type"));
    auto type = resolve_tag(*tag_member, accept_index);
    if (!type) return std::unexpected(std::move(type.error()));
    return read_payload_object(*type, v);
  }
  if (v.is_array()) {
    if (v.empty()) return std::unexpected(json::missing_field("type"));
    auto type = resolve_tag(v[0], accept_index);
    if (!type) return std::unexpected(std::move(type.error()));
    return read_payload_array(*type, v);
  }
  return std::unexpected(json::invalid_type(v, "internally tagged enum RemoteValue"));
}

// The lambda tells fields apart by their index in keys, which is also their place in array form: 0
// and 2 are numbers, 1 and 3 are texts. Reordering keys means changing the tests. None of the four
// may be absent or null.
Read<StackFrame> read_stack_frame(const Json& v) {
  static constexpr std::array<std::string_view, 4> keys = {"columnNumber", "functionName", "lineNumber", "url"};
  StackFrame out;
  std::vector<bool> seen(keys.size());
  auto err = read_record(v, keys, "StackFrame", seen, [&](std::size_t i, const Json& field, bool) -> std::optional<JsonError> {
    if (i == 0 || i == 2) {
      auto n = read_u32(field);
      if (!n) return std::move(n.error());
      (i == 0 ? out.column_number : out.line_number) = *n;
      return std::nullopt;
    }
    auto s = read_text(field);
    if (!s) return std::move(s.error());
    (i == 1 ? out.function_name : out.url) = std::move(*s);
    return std::nullopt;
  });
  if (err) return std::unexpected(std::move(*err));
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (!seen[i]) return std::unexpected(json::missing_field(keys[i]));
  }
  return out;
}

// In array form the frames sit one level deeper: [[]] is a trace with no frames, while [] fails
// for its length.
Read<StackTrace> read_stack_trace(const Json& v) {
  static constexpr std::array<std::string_view, 1> keys = {"callFrames"};
  StackTrace out;
  std::vector<bool> seen(keys.size());
  auto err = read_record(v, keys, "StackTrace", seen, [&](std::size_t, const Json& field, bool) -> std::optional<JsonError> {
    if (!field.is_array()) return json::invalid_type(field, "a sequence");
    for (const Json& item : field) {
      auto frame = read_stack_frame(item);
      if (!frame) return std::move(frame.error());
      out.call_frames.push_back(std::move(*frame));
    }
    return std::nullopt;
  });
  if (err) return std::unexpected(std::move(*err));
  if (!seen[0]) return std::unexpected(json::missing_field("callFrames"));
  return out;
}

}  // namespace

std::string_view remote_value_tag(RemoteValueType type) { return kTags[static_cast<std::size_t>(type)]; }

std::string_view remote_value_name(RemoteValueType type) { return kNames[static_cast<std::size_t>(type)]; }

// The match is exact, case included: regexp is found, RegExp is an unknown variant. The error is
// built with the full list of tags.
std::expected<RemoteValueType, JsonError> remote_value_type_tag(std::string_view tag) {
  for (std::size_t i = 0; i < kTags.size(); ++i) {
    if (kTags[i] == tag) return static_cast<RemoteValueType>(i);
  }
  return std::unexpected(json::unknown_variant(tag, std::span<const std::string_view>(kTags)));
}

// ---- Nested records ------------------------------------------------------------------------

std::expected<NodeProperties, JsonError> NodeProperties::deserialize(const Json& v) {
  // The position of a key is both its case in the switch below and its place in array form, so
  // inserting one in the middle shifts both.
  static constexpr std::array<std::string_view, 8> keys = {"nodeType",  "childNodeCount", "localName",  "attributes",
                                                           "nodeValue", "children",       "shadowRoot", "namespaceURI"};
  NodeProperties out;
  std::vector<bool> seen(keys.size());
  auto err = read_record(v, keys, "NodeProperties", seen, [&](std::size_t i, const Json& field, bool) -> std::optional<JsonError> {
    switch (i) {
      case 0:
      case 1: {
        auto n = read_u32(field);
        if (!n) return std::move(n.error());
        (i == 0 ? out.node_type : out.child_node_count) = *n;
        return std::nullopt;
      }
      case 2:
      case 4:
      case 7: {
        auto s = read_opt_text(field);
        if (!s) return std::move(s.error());
        (i == 2 ? out.local_name : i == 4 ? out.node_value : out.namespace_uri) = std::move(*s);
        return std::nullopt;
      }
      case 3:
        if (field.is_null()) return std::nullopt;
        if (!field.is_object()) return json::invalid_type(field, "a map");
        out.attributes = field;
        return std::nullopt;
      case 5: {
        // Null leaves children absent, while an empty array is stored as a present, empty list.
        if (field.is_null()) return std::nullopt;
        auto list = read_remote_list(field);
        if (!list) return std::move(list.error());
        out.children = std::move(*list);
        return std::nullopt;
      }
      // Index 6, the shadow root, is what remains. It is a full remote value and may bring a node
      // with children of its own.
      default: {
        if (field.is_null()) return std::nullopt;
        auto root = RemoteValue::deserialize(field);
        if (!root) return std::move(root.error());
        out.shadow_root = std::make_shared<const RemoteValue>(std::move(*root));
        return std::nullopt;
      }
    }
  });
  if (err) return std::unexpected(std::move(*err));
  // These two alone are required. In array form read_record has marked all eight as seen, so the
  // checks matter for objects.
  if (!seen[0]) return std::unexpected(json::missing_field("nodeType"));
  if (!seen[1]) return std::unexpected(json::missing_field("childNodeCount"));
  return out;
}

std::expected<WindowProxyProperties, JsonError> WindowProxyProperties::deserialize(const Json& v) {
  static constexpr std::array<std::string_view, 1> keys = {"context"};
  WindowProxyProperties out;
  std::vector<bool> seen(keys.size());
  auto err = read_record(v, keys, "WindowProxyProperties", seen, [&](std::size_t, const Json& field, bool) -> std::optional<JsonError> {
    auto s = read_text(field);
    if (!s) return std::move(s.error());
    out.context = std::move(*s);
    return std::nullopt;
  });
  if (err) return std::unexpected(std::move(*err));
  if (!seen[0]) return std::unexpected(json::missing_field("context"));
  return out;
}

// In object form flags may be null or absent, but the array form needs both places: ["a", null]
// reads, ["a"] does not.
std::expected<RegExpValue, JsonError> RegExpValue::deserialize(const Json& v) {
  static constexpr std::array<std::string_view, 2> keys = {"pattern", "flags"};
  RegExpValue out;
  std::vector<bool> seen(keys.size());
  auto err = read_record(v, keys, "RegExpValue", seen, [&](std::size_t i, const Json& field, bool) -> std::optional<JsonError> {
    if (i == 0) {
      auto s = read_text(field);
      if (!s) return std::move(s.error());
      out.pattern = std::move(*s);
      return std::nullopt;
    }
    auto s = read_opt_text(field);
    if (!s) return std::move(s.error());
    out.flags = std::move(*s);
    return std::nullopt;
  });
  if (err) return std::unexpected(std::move(*err));
  if (!seen[0]) return std::unexpected(json::missing_field("pattern"));
  return out;
}

// ---- RemoteValue --------------------------------------------------------------------------

std::expected<RemoteValue, JsonError> RemoteValue::deserialize(const Json& v) { return read_remote_value(v, true); }

// Refuses a numeric tag at the top, unlike deserialize. entries_to_object reads through this, so
// an entry's value tagged with a number stays raw JSON.
std::expected<RemoteValue, JsonError> RemoteValue::from_json_value(const Json& v) {
  return read_remote_value(v, false);
}

// An empty result means the type has no plain JSON form, which includes Undefined and Null;
// list_to_array and entries_to_object write null for it. Handles and internal ids are not carried
// over.
std::optional<Json> RemoteValue::to_json() const {
  using T = RemoteValueType;
  switch (type) {
    case T::String:
    case T::BigInt:
    case T::Date:
      return value;
    case T::Number:
      // JSON has no literal for NaN or the infinities, so they come as strings and turn into null.
      // The string -0 becomes a float, since an integer zero would lose the sign. Other content is
      // passed on unchanged.
      if (value.is_string()) {
        const auto& s = value.get_ref<const std::string&>();
        if (s == "NaN" || s == "Infinity" || s == "-Infinity") return Json(nullptr);
        if (s == "-0") return Json(-0.0);
      }
      return value;
    case T::Boolean:
      return Json(boolean);
    case T::Array:
    case T::Set:
    case T::NodeList:
    case T::HtmlCollection:
      return list_to_array(list);
    case T::Object:
    case T::Map:
      return entries_to_object(entries);
    case T::Node: {
      Json out = Json::object();
      // Gives a summary: children, attributes and shadow root are left out, and so are members
      // without a value. A node with neither shared id nor properties gives an empty object.
      if (shared_id) out["sharedId"] = *shared_id;
      if (node) {
        out["nodeType"] = node->node_type;
        if (node->local_name) out["localName"] = *node->local_name;
        if (node->node_value) out["nodeValue"] = *node->node_value;
      }
      return out;
    }
    case T::Window:
      return Json{{"context", window ? window->context : std::string()}};
    case T::RegExp:
      if (!regexp) return std::nullopt;
      // Pattern a with flags g gives /a/g, and without flags /a/. The pattern goes in as it is,
      // with no escaping of slashes.
      return Json(fmt::format("/{}/{}", regexp->pattern, regexp->flags.value_or("")));
    default:
      return std::nullopt;
  }
}

// The shared id is optional in the input, so being a Node is not enough to be referred to. The
// handle is passed along even when absent.
std::optional<NodeReference> RemoteValue::node_reference() const {
  if (type != RemoteValueType::Node || !shared_id) return std::nullopt;
  return NodeReference{*shared_id, handle};
}

// ---- Debug texts ---------------------------------------------------------------------------

void NodeProperties::fmt_debug(std::string& out) const {
  // The fields are written out by hand in the order of the keys in deserialize, so a new key needs
  // a piece here as well. Doubled braces come out as single ones.
  out += fmt::format("NodeProperties {{ node_type: {}, child_node_count: {}, local_name: ", node_type,
                     child_node_count);
  debug_text_value(out, local_name);
  out += ", attributes: ";
  if (attributes) {
    out += "Some(";
    debug_json_object(out, *attributes);
    out += ')';
  } else {
    out += "None";
  }
  out += ", node_value: ";
  debug_text_value(out, node_value);
  out += ", children: ";
  debug_opt_list(out, children, [](std::string& o, const RemoteValue& v) { v.fmt_debug(o); });
  out += ", shadow_root: ";
  if (shadow_root) {
    out += "Some(";
    shadow_root->fmt_debug(out);
    out += ')';
  } else {
    out += "None";
  }
  out += ", namespace_uri: ";
  debug_text_value(out, namespace_uri);
  out += " }";
}

void WindowProxyProperties::fmt_debug(std::string& out) const {
  out += "WindowProxyProperties { context: ";
  out += text::quoted(context);
  out += " }";
}

void RegExpValue::fmt_debug(std::string& out) const {
  out += "RegExpValue { pattern: ";
  out += text::quoted(pattern);
  out += ", flags: ";
  debug_text_value(out, flags);
  out += " }";
}

// Prints the name, then the fields from fields_of, absent ones included: a Set read from its tag
// alone gives Set { value: None, handle: None }. Undefined and Null have no fields and print the
// bare name.
void RemoteValue::fmt_debug(std::string& out) const {
  out += remote_value_name(type);
  const FieldList spec = fields_of(type);
  if (spec.count == 0) return;
  out += " { ";
  for (std::size_t i = 0; i < spec.count; ++i) {
    const FieldSpec& field = spec.fields[i];
    if (i > 0) out += ", ";
    out += field.name;
    out += ": ";
    switch (field.kind) {
      case FieldKind::AnyJson:
        debug_json(out, value);
        break;
      case FieldKind::Bool:
        out += boolean ? "true" : "false";
        break;
      case FieldKind::OptText:
        debug_text_value(out, field.key == "handle" ? handle : (field.key == "internalId" ? internal_id : shared_id));
        break;
      case FieldKind::OptRemoteList:
        debug_opt_list(out, list, [](std::string& o, const RemoteValue& v) { v.fmt_debug(o); });
        break;
      case FieldKind::OptJsonList:
        debug_opt_list(out, entries, [](std::string& o, const Json& v) { debug_json(o, v); });
        break;
      case FieldKind::OptNode:
        if (node) {
          out += "Some(";
          node->fmt_debug(out);
          out += ')';
        } else {
          out += "None";
        }
        break;
      case FieldKind::Window:
        // The reader does not leave window unset, as its field is required. A Window built without
        // it prints nothing after the colon, and the same holds for RegExp below.
        if (window) window->fmt_debug(out);
        break;
      case FieldKind::RegExp:
        if (regexp) regexp->fmt_debug(out);
        break;
    }
  }
  out += " }";
}

std::string RemoteValue::debug_text() const {
  std::string out;
  fmt_debug(out);
  return out;
}

// ---- Evaluation results ---------------------------------------------------------------------

std::expected<ExceptionDetails, JsonError> ExceptionDetails::deserialize(const Json& v) {
  // This is also the order of the array form, with text last at index 4, so [null, null, null,
  // null, "boom"] is as short as it gets.
  static constexpr std::array<std::string_view, 5> keys = {"columnNumber", "exception", "lineNumber", "stackTrace",
                                                           "text"};
  ExceptionDetails out;
  std::vector<bool> seen(keys.size());
  auto err = read_record(v, keys, "ExceptionDetails", seen, [&](std::size_t i, const Json& field, bool) -> std::optional<JsonError> {
    switch (i) {
      case 0:
      case 2: {
        auto n = read_opt_u32(field);
        if (!n) return std::move(n.error());
        (i == 0 ? out.column_number : out.line_number) = *n;
        return std::nullopt;
      }
      case 1: {
        if (field.is_null()) return std::nullopt;
        auto value = RemoteValue::deserialize(field);
        if (!value) return std::move(value.error());
        out.exception = std::move(*value);
        return std::nullopt;
      }
      case 3: {
        if (field.is_null()) return std::nullopt;
        auto trace = read_stack_trace(field);
        if (!trace) return std::move(trace.error());
        out.stack_trace = std::move(*trace);
        return std::nullopt;
      }
      default: {
        auto s = read_text(field);
        if (!s) return std::move(s.error());
        out.text = std::move(*s);
        return std::nullopt;
      }
    }
  });
  if (err) return std::unexpected(std::move(*err));
  // Text is the one required field; the others stay empty when absent or null.
  if (!seen[4]) return std::unexpected(json::missing_field("text"));
  return out;
}

// Finds the tag and the one payload member first, for either form, then reads that member as the
// tag says. The tag and member pointers refer into v.
std::expected<EvaluateResult, JsonError> EvaluateResult::deserialize(const Json& v) {
  static constexpr std::array<std::string_view, 2> tags = {"success", "exception"};
  const Json* tag = nullptr;
  const Json* member = nullptr;
  bool array_form = false;
  if (v.is_object()) {
    auto it = v.find("type");
    if (it == v.end()) return std::unexpected(json::missing_field("type"));
    tag = &*it;
  } else if (v.is_array()) {
    if (v.empty()) return std::unexpected(json::missing_field("type"));
    tag = &v[0];
    array_form = true;
  } else {
    return std::unexpected(json::invalid_type(v, "internally tagged enum EvaluateResult"));
  }
  // Numbers are not accepted as tags here, in contrast to RemoteValue::deserialize.
  if (!tag->is_string()) return std::unexpected(json::invalid_type(*tag, "variant identifier"));
  const auto& tag_text = tag->get_ref<const std::string&>();
  if (tag_text != tags[0] && tag_text != tags[1])
    return std::unexpected(json::unknown_variant(tag_text, std::span<const std::string_view>(tags)));
  const bool success = tag_text == tags[0];
  // The tag decides which member is needed; in object form the others are ignored, even the
  // payload of the other outcome.
  const std::string_view key = success ? "result" : "exceptionDetails";
  if (array_form) {
    // The tag counts in v.size() but not in the reported length: ["success"] reports 0, and
    // ["success", 1, 2] reports 2 against 1 element.
    if (v.size() < 2)
      return std::unexpected(json::invalid_length(
          0, fmt::format("struct variant EvaluateResult::{} with 1 element", success ? "Success" : "Exception")));
    if (v.size() > 2) return std::unexpected(json::invalid_length(v.size() - 1, in_sequence(1)));
    member = &v[1];
  } else {
    auto it = v.find(key);
    if (it == v.end()) return std::unexpected(json::missing_field(key));
    member = &*it;
  }
  // The success flag tells which of result and exception_details was filled; the other keeps its
  // default.
  EvaluateResult out;
  out.success = success;
  if (success) {
    auto result = RemoteValue::deserialize(*member);
    if (!result) return std::unexpected(std::move(result.error()));
    out.result = std::move(*result);
  } else {
    auto details = ExceptionDetails::deserialize(*member);
    if (!details) return std::unexpected(std::move(details.error()));
    out.exception_details = std::move(*details);
  }
  return out;
}

}  // namespace kestrune::bidi
