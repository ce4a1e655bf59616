/*
 * Turns a tree of `SerializedValue` nodes into live JavaScript values by recursive descent.
 * `Rehydrator::run` guards the depth and dispatches on the node's type, and the `convert`
 * overloads build the value, calling `run` again for the children of arrays and objects. Each
 * container enters the id table before its children are converted, which is how shared and cyclic
 * references resolve. Errors travel back as results, and the first one abandons the whole tree.
 * Byte buffers are moved out of the tree, so a tree should be converted only once.
 */
#include "binding/rehydrate.hpp"

#include "binding/values.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace kestrune::binding {

namespace {

// Values nested deeper fail instead of exhausting the stack of the JavaScript thread.
constexpr int kMaxDepth = 1000;

// The length is passed explicitly, so text with embedded zero characters survives and the view
// needs no terminator.
JsResult<napi_value> create_js_string(napi_env env, std::string_view text) {
  napi_value v = nullptr;
  if (auto s = napi_create_string_utf8(env, text.data(), text.size(), &v); s != napi_ok) return fail(s, "");
  return v;
}

JsResult<napi_value> create_double(napi_env env, double d) {
  napi_value v = nullptr;
  if (auto s = napi_create_double(env, d, &v); s != napi_ok) return fail(s, "create_double");
  return v;
}

JsResult<napi_value> get_global(napi_env env) {
  napi_value global = nullptr;
  if (auto s = napi_get_global(env, &global); s != napi_ok) return fail(s, "get_global");
  return global;
}

// Looks the name up at the time of the call, so a script that has replaced a global such as `URL`
// gets its replacement used. The key is made as a JavaScript string because a `string_view` need
// not be zero-terminated.
JsResult<napi_value> get_global_property(napi_env env, std::string_view name) {
  auto global = get_global(env);
  if (!global) return global;
  auto key = create_js_string(env, name);
  if (!key) return key;
  napi_value v = nullptr;
  if (auto s = napi_get_property(env, *global, *key, &v); s != napi_ok) return fail(s, "get_global_property");
  return v;
}

// Calls a global constructor with `new`. If the constructor throws, the engine reports a non-ok
// status and the caller receives a failure instead of a value.
JsResult<napi_value> new_instance(napi_env env, std::string_view constructor, std::initializer_list<napi_value> args) {
  auto ctor = get_global_property(env, constructor);
  if (!ctor) return ctor;
  napi_value v = nullptr;
  if (auto s = napi_new_instance(env, *ctor, args.size(), args.begin(), &v); s != napi_ok) {
    return fail(s, "new_instance");
  }
  return v;
}

JsResult<void> set_property(napi_env env, napi_value object, std::string_view key, napi_value value) {
  auto k = create_js_string(env, key);
  if (!k) return std::unexpected(std::move(k.error()));
  if (auto s = napi_set_property(env, object, *k, value); s != napi_ok) return fail(s, "set_property");
  return {};
}

// Runs when the external buffer is collected. The vector comes in through `hint` because the data
// pointer may be the shared static byte, which must not be freed.
void free_bytes(napi_env, void*, void* hint) { delete static_cast<Bytes*>(hint); }

// Hands the bytes to an external array buffer (no copy); copies them when the environment
// refuses external buffers.
JsResult<napi_value> make_array_buffer(napi_env env, Bytes bytes) {
  // The vector is moved to the heap so that its storage can outlive this call for as long as
  // JavaScript holds the buffer.
  auto* owned = new Bytes(std::move(bytes));
  napi_value buffer = nullptr;
  // An empty vector may have no storage; give the buffer a valid pointer anyway.
  static uint8_t empty = 0;
  void* data = owned->empty() ? static_cast<void*>(&empty) : owned->data();
  napi_status s = napi_create_external_arraybuffer(env, data, owned->size(), free_bytes, owned, &buffer);
  // On success `free_bytes` owns the vector, so this path must not reach the delete below.
  if (s == napi_ok) return buffer;
  if (s == napi_no_external_buffers_allowed) {
    void* copy = nullptr;
    s = napi_create_arraybuffer(env, owned->size(), &copy, &buffer);
    // The copy is skipped for zero bytes, where either pointer may be null.
    if (s == napi_ok && !owned->empty()) std::memcpy(copy, owned->data(), owned->size());
  }
  // Reached after a copy or a failure; in both cases no finalizer holds the vector.
  delete owned;
  if (s != napi_ok) return fail(s, "Failed to create arraybuffer");
  return buffer;
}

std::string_view typed_array_constructor(TypedArrayKind kind) {
  switch (kind) {
    case TypedArrayKind::I8: return "Int8Array";
    case TypedArrayKind::U8: return "Uint8Array";
    case TypedArrayKind::U8Clamped: return "Uint8ClampedArray";
    case TypedArrayKind::I16: return "Int16Array";
    case TypedArrayKind::U16: return "Uint16Array";
    case TypedArrayKind::I32: return "Int32Array";
    case TypedArrayKind::U32: return "Uint32Array";
    case TypedArrayKind::F32: return "Float32Array";
    case TypedArrayKind::F64: return "Float64Array";
    case TypedArrayKind::BI64: return "BigInt64Array";
    case TypedArrayKind::BUI64: return "BigUint64Array";
  }
  // Reached only by a value outside the enumerators, which is then viewed as plain bytes.
  return "Uint8Array";
}

// Holds the state of one conversion: the environment, the caller's id table and the current depth.
// It keeps a reference to the table, which must therefore outlive it.
class Rehydrator {
 public:
  Rehydrator(napi_env env, IdTable& ids) : env_(env), ids_(ids) {}

  // Arrays and objects count as levels; the values inside the deepest one do not.
  JsResult<napi_value> run(SerializedValue& value) {
    const bool container = value.is<SerializedValue::Array>() || value.is<SerializedValue::Object>();
    // The outermost container enters at depth 0 and the 1000th nested one at 999. The 1001st finds
    // 1000 and fails, while a number inside the 1000th is still converted.
    if (container && depth_ >= kMaxDepth) {
      return fail(napi_invalid_arg,
                  fmt::format("Value nested deeper than {} levels cannot be represented as JSON", kMaxDepth));
    }
    if (container) ++depth_;
    // The visitor takes the node by mutable reference because the byte-carrying overloads move
    // their contents out.
    auto out = std::visit([this](auto& v) { return convert(v); }, value.value());
    // Failures come back as values, so this also runs after a failed child and the depth stays
    // balanced.
    if (container) --depth_;
    return out;
  }

 private:
  JsResult<napi_value> convert(SerializedValue::Bool& v) {
    napi_value out = nullptr;
    if (auto s = napi_get_boolean(env_, v.value, &out); s != napi_ok) return fail(s, "get_boolean");
    return out;
  }
  JsResult<napi_value> convert(SerializedValue::Number& v) { return create_double(env_, v.value); }
  JsResult<napi_value> convert(SerializedValue::Str& v) { return create_js_string(env_, v.value); }
  JsResult<napi_value> convert(SerializedValue::Special& v) {
    napi_value out = nullptr;
    switch (v.value) {
      case SpecialValue::Null:
        if (auto s = napi_get_null(env_, &out); s != napi_ok) return fail(s, "get_null");
        return out;
      case SpecialValue::Undefined:
        if (auto s = napi_get_undefined(env_, &out); s != napi_ok) return fail(s, "get_undefined");
        return out;
      case SpecialValue::NaN: return create_double(env_, std::numeric_limits<double>::quiet_NaN());
      case SpecialValue::Infinity: return create_double(env_, std::numeric_limits<double>::infinity());
      case SpecialValue::NegInfinity: return create_double(env_, -std::numeric_limits<double>::infinity());
      case SpecialValue::NegZero: return create_double(env_, -0.0);
    }
    // Every listed case returns, so only a value outside the enumerators gets here.
    return fail(napi_invalid_arg, "rehydrate: unknown special value");
  }
  JsResult<napi_value> convert(SerializedValue::Date& v) { return construct_from_text("Date", v.value); }
  JsResult<napi_value> convert(SerializedValue::Url& v) { return construct_from_text("URL", v.value); }
  JsResult<napi_value> convert(SerializedValue::BigInt& v) {
    auto text = create_js_string(env_, v.value);
    if (!text) return text;
    auto big_int = get_global_property(env_, "BigInt");
    if (!big_int) return big_int;
    auto global = get_global(env_);
    if (!global) return global;
    napi_value out = nullptr;
    // `BigInt` is called as a plain function because it throws when used with `new`. Decimal text
    // keeps all its digits, which a detour through a double would lose above 2^53.
    if (auto s = napi_call_function(env_, *global, *big_int, 1, &*text, &out); s != napi_ok) {
      return fail(s, "call_function");
    }
    return out;
  }
  JsResult<napi_value> convert(SerializedValue::Error& v) {
    auto message = create_js_string(env_, v.value.m);
    if (!message) return message;
    // The constructor sets only the message. The loop then overwrites the name and the stack,
    // since the new error's own stack would describe this conversion and not the original failure.
    auto error = new_instance(env_, "Error", {*message});
    if (!error) return error;
    for (auto [key, text] : {std::pair{"name", &v.value.n}, std::pair{"stack", &v.value.s}}) {
      auto s = create_js_string(env_, *text);
      if (!s) return s;
      if (auto r = set_property(env_, *error, key, *s); !r) return std::unexpected(std::move(r.error()));
    }
    return error;
  }
  JsResult<napi_value> convert(SerializedValue::RegExp& v) {
    auto pattern = create_js_string(env_, v.value.p);
    if (!pattern) return pattern;
    auto flags = create_js_string(env_, v.value.f);
    if (!flags) return flags;
    return new_instance(env_, "RegExp", {*pattern, *flags});
  }
  JsResult<napi_value> convert(SerializedValue::TypedArray& v) {
    auto buffer = make_array_buffer(env_, std::move(v.value.b));
    if (!buffer) return buffer;
    // The view covers the whole buffer, so its length is the byte count divided by the element
    // size: 16 bytes give a `Float64Array` of 2 elements. With 12 bytes the constructor throws and
    // the conversion fails.
    return new_instance(env_, typed_array_constructor(v.value.k), {*buffer});
  }
  JsResult<napi_value> convert(SerializedValue::ArrayBuffer& v) { return make_array_buffer(env_, std::move(v.value.b)); }
  JsResult<napi_value> convert(SerializedValue::Array& v) {
    napi_value array = nullptr;
    if (auto s = napi_create_array_with_length(env_, v.items.size(), &array); s != napi_ok) {
      return fail(s, "create_array");
    }
    // Must come before the loop: an array with id 1 that holds a reference to id 1 then finds
    // itself. After a failed item the id still maps to the partly filled array.
    ids_[v.id] = array;
    for (size_t i = 0; i < v.items.size(); ++i) {
      auto item = run(v.items[i]);
      if (!item) return item;
      const auto index = static_cast<uint32_t>(std::min<size_t>(i, 4294967295u));
      if (auto s = napi_set_element(env_, array, index, *item); s != napi_ok) return fail(s, "array set_element");
    }
    return array;
  }
  JsResult<napi_value> convert(SerializedValue::Object& v) {
    napi_value object = nullptr;
    if (auto s = napi_create_object(env_, &object); s != napi_ok) return fail(s, "create_object");
    // Registered while still empty, so an entry can refer back to the object that contains it.
    ids_[v.id] = object;
    for (PropertyEntry& entry : v.entries) {
      auto item = run(entry.v);
      if (!item) return item;
      if (auto r = define_own_property(env_, object, entry.k, *item); !r) return std::unexpected(std::move(r.error()));
    }
    return object;
  }
  // A handle anywhere in the tree makes the whole conversion fail, not only its own slot.
  JsResult<napi_value> convert(SerializedValue::Handle&) {
    return fail(napi_invalid_arg, "rehydrate: bare Handle in return value — use evaluateHandle()");
  }
  JsResult<napi_value> convert(SerializedValue::Reference& v) {
    // Finds only containers already reached in this walk or put in the table by the caller, so a
    // reference to a later id fails. The same `napi_value` is returned, which preserves object
    // identity.
    auto it = ids_.find(v.id);
    if (it == ids_.end()) return fail(napi_invalid_arg, fmt::format("wire back-reference to unknown id {}", v.id));
    return it->second;
  }

  // Parsing is left to the constructor. Malformed text makes `URL` throw, which becomes a failure,
  // whereas `Date` yields an invalid date and succeeds.
  JsResult<napi_value> construct_from_text(std::string_view constructor, const std::string& text) {
    auto s = create_js_string(env_, text);
    if (!s) return s;
    return new_instance(env_, constructor, {*s});
  }

  napi_env env_;
  IdTable& ids_;
  int depth_ = 0;
};

}  // namespace

// Values converted with the same table can refer to each other's containers, provided their ids do
// not collide. The table stores raw `napi_value` handles, so it must not be used after the handle
// scope they were made in has closed.
JsResult<napi_value> rehydrate(napi_env env, SerializedValue& value, IdTable& ids) {
  return Rehydrator(env, ids).run(value);
}

// The table lasts for this call only, so references resolve within this one value.
JsResult<napi_value> rehydrate(napi_env env, SerializedValue& value) {
  IdTable ids;
  return rehydrate(env, value, ids);
}

}  // namespace kestrune::binding
