#pragma once
// The WebDriver BiDi script records: the remote value that describes a
// JavaScript value, the records nested in it, and the outcome of an
// evaluation. Readers report the first fault as a data error (a JsonError
// without position); the texts follow the record reader conventions of
// util/json.hpp.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.hpp"

namespace kestrune::bidi {

using Json = nlohmann::json;

// The variants in their fixed order: the index is accepted as a tag.
enum class RemoteValueType : std::uint8_t {
  Undefined,
  Null,
  String,
  Number,
  Boolean,
  BigInt,
  Array,
  Object,
  Node,
  Window,
  RegExp,
  Date,
  Map,
  Set,
  Symbol,
  Function,
  Error,
  Promise,
  TypedArray,
  ArrayBuffer,
  NodeList,
  HtmlCollection,
  WeakMap,
  WeakSet,
  Generator,
  Proxy,
  Iterator,
  WeakRef,
};
inline constexpr std::size_t kRemoteValueTypes = 28;

// "undefined", "null", "string", …: the "type" text of a variant.
std::string_view remote_value_tag(RemoteValueType type);
// "Undefined", "Null", "String", …: the variant's name in texts.
std::string_view remote_value_name(RemoteValueType type);
// The variant whose tag text is exactly `tag`; "unknown variant …" otherwise.
std::expected<RemoteValueType, JsonError> remote_value_type_tag(std::string_view tag);

struct RemoteValue;

struct NodeProperties {
  std::uint32_t node_type = 0;
  std::uint32_t child_node_count = 0;
  std::optional<std::string> local_name;
  // Attribute values as received, whatever their kind; keys in byte order.
  std::optional<Json> attributes;
  std::optional<std::string> node_value;
  std::optional<std::vector<RemoteValue>> children;
  std::shared_ptr<const RemoteValue> shadow_root;
  std::optional<std::string> namespace_uri;

  static std::expected<NodeProperties, JsonError> deserialize(const Json& v);
  void fmt_debug(std::string& out) const;
};

struct WindowProxyProperties {
  std::string context;

  static std::expected<WindowProxyProperties, JsonError> deserialize(const Json& v);
  void fmt_debug(std::string& out) const;
};

// Source and flags of a regular expression, as BiDi describes it.
struct RegExpValue {
  std::string pattern;
  std::optional<std::string> flags;

  static std::expected<RegExpValue, JsonError> deserialize(const Json& v);
  void fmt_debug(std::string& out) const;
};

// An element reference: a node's shared id and, when it has one, its handle.
struct NodeReference {
  std::string shared_id;
  std::optional<std::string> handle;
  bool operator==(const NodeReference&) const = default;
};

// One script value. Which members carry data depends on the type:
//   String, Number, BigInt, Date   `value` as received (a Number may be the
//                                  text "NaN", "-0", "Infinity", "-Infinity")
//   Boolean                        `boolean`
//   Array, Set, NodeList, HtmlCollection   `list`, `handle` (Array: `internal_id`)
//   Object, Map                    `entries` as received, `handle` (Object: `internal_id`)
//   Node                           `shared_id`, `handle`, `node`
//   Window                         `window`, `handle`
//   RegExp                         `regexp`
//   every other type but Undefined and Null   `handle`
struct RemoteValue {
  RemoteValueType type = RemoteValueType::Undefined;
  Json value;
  bool boolean = false;
  std::optional<std::vector<RemoteValue>> list;
  std::optional<std::vector<Json>> entries;
  std::optional<std::string> handle;
  std::optional<std::string> internal_id;
  std::optional<std::string> shared_id;
  std::shared_ptr<const NodeProperties> node;
  std::optional<WindowProxyProperties> window;
  std::optional<RegExpValue> regexp;

  // A value nested in a record being read: a non-negative integer tag is
  // taken as the variant's index.
  static std::expected<RemoteValue, JsonError> deserialize(const Json& v);
  // A free-standing value: only a text is a tag.
  static std::expected<RemoteValue, JsonError> from_json_value(const Json& v);

  // The value as plain JSON; none for undefined, null and the kinds that
  // carry only a handle.
  std::optional<Json> to_json() const;
  // The element reference of a node with a shared id.
  std::optional<NodeReference> node_reference() const;

  // One-line debug text: `String { value: String("hi") }`.
  void fmt_debug(std::string& out) const;
  std::string debug_text() const;
};

struct StackFrame {
  std::uint32_t column_number = 0;
  std::string function_name;
  std::uint32_t line_number = 0;
  std::string url;
};

struct StackTrace {
  std::vector<StackFrame> call_frames;
};

struct ExceptionDetails {
  std::optional<std::uint32_t> column_number;
  std::optional<RemoteValue> exception;
  std::optional<std::uint32_t> line_number;
  std::optional<StackTrace> stack_trace;
  std::string text;

  static std::expected<ExceptionDetails, JsonError> deserialize(const Json& v);
};

// The outcome of script.evaluate and script.callFunction.
struct EvaluateResult {
  // Success: `result`; exception: `exception_details`.
  bool success = true;
  RemoteValue result;
  ExceptionDetails exception_details;

  static std::expected<EvaluateResult, JsonError> deserialize(const Json& v);
};

}  // namespace kestrune::bidi
