#pragma once
// Names of page objects held by the library, and the result of a utility call.
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "values/serialized_value.hpp"

namespace kestrune {

// The backend's name for one page object.
class RemoteHandle {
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
  RemoteHandle(V&& v) : value_(std::forward<V>(v)) {}

  const Value& value() const { return value_; }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value_);
  }
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&value_);
  }
  // The same page object in the form a utility call takes.
  UtilityHandle to_utility_handle() const;

  bool operator==(const RemoteHandle&) const = default;

 private:
  Value value_;
};

// Cdp("id"), Bidi { shared_id: "s", handle: Some("h") }, WebKit("id").
std::string debug_text(const RemoteHandle& h, bool multiline = false);

// What a utility call gives back: a value, or a page object with a flag telling
// whether it is a DOM node.
class UtilityResult {
 public:
  struct Value {
    SerializedValue value;
    bool operator==(const Value&) const = default;
  };
  struct Handle {
    RemoteHandle handle;
    bool is_element = false;
    bool operator==(const Handle&) const = default;
  };
  using Variant = std::variant<Value, Handle>;

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  UtilityResult(V&& v) : value_(std::forward<V>(v)) {}

  const Variant& value() const { return value_; }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value_);
  }
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&value_);
  }
  bool operator==(const UtilityResult&) const = default;

 private:
  Variant value_;
};

// Value(Str("a")), Handle { handle: Cdp("id"), is_element: true }.
std::string debug_text(const UtilityResult& r, bool multiline = false);

}  // namespace kestrune
