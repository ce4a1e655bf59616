/*
 * Converts JavaScript values into native ones through Node-API calls, with failures handed back as
 * the error side of a JsResult instead of being thrown. Strings go through a shared copy helper
 * and the three number readers through one template, so their error texts have one form. JSON
 * reading is a recursive walk that carries the containers it is currently inside. The list and
 * record templates of the header build on the plain readers, array access and property lookup
 * defined here. Calls can run script (getters, toJSON), so a reader may fail with a JavaScript
 * exception still pending.
 */
#include "binding/values.hpp"

#include <cmath>

#include <fmt/format.h>

namespace kestrune::binding {

namespace {

// Copies a JavaScript string as UTF-8 in two calls: the first, without a buffer, only measures the
// bytes, the second fills. A value that is not a string fails in the first call with an empty
// message, so callers check the type beforehand when they want a readable error.
JsResult<std::string> string_of(napi_env env, napi_value value) {
  size_t length = 0;
  if (auto s = napi_get_value_string_utf8(env, value, nullptr, 0, &length); s != napi_ok) {
    return fail(s, "");
  }
  std::string out(length, '\0');
  size_t written = 0;
  // The size passed counts the terminating NUL, hence length + 1; it lands on the string's own
  // terminator. For "é" the length is 2 and the size 3. Passing just length would cut off the end
  // of the text.
  if (auto s = napi_get_value_string_utf8(env, value, out.data(), length + 1, &written); s != napi_ok) {
    return fail(s, "");
  }
  out.resize(written);
  return out;
}

// Looks up global[object][name] afresh at each call, so a replaced global is what gets used. The
// result is not checked to be a function; calling something else fails at the call.
JsResult<napi_value> global_function(napi_env env, const char* object, const char* name) {
  napi_value global = nullptr;
  napi_value holder = nullptr;
  napi_value fn = nullptr;
  if (auto s = napi_get_global(env, &global); s != napi_ok) return fail(s, "get_global");
  if (auto s = napi_get_named_property(env, global, object, &holder); s != napi_ok) return fail(s, object);
  if (auto s = napi_get_named_property(env, holder, name, &fn); s != napi_ok) return fail(s, name);
  return fn;
}

// How a value is shown in the text conversion error.
JsResult<std::string> render_for_error(napi_env env, napi_value value, napi_valuetype type) {
  // Booleans, numbers and BigInts are shown by their string form, so 5n gives "5". Symbols take
  // the default branch and are shown by type name, because coercing a symbol to a string throws.
  switch (type) {
    case napi_boolean:
    case napi_number:
    case napi_bigint: {
      napi_value text = nullptr;
      if (auto s = napi_coerce_to_string(env, value, &text); s != napi_ok) return fail(s, "");
      return string_of(env, text);
    }
    case napi_object: {
      auto stringify = global_function(env, "JSON", "stringify");
      if (!stringify) return std::unexpected(std::move(stringify.error()));
      napi_value json = nullptr;
      napi_value undefined = nullptr;
      napi_get_undefined(env, &undefined);
      // A throwing stringify (a cycle, a BigInt, a throwing toJSON) leaves its exception
      // pending, which the caller then receives.
      if (auto s = napi_call_function(env, undefined, *stringify, 1, &value, &json); s != napi_ok) {
        return fail(s, "");
      }
      // JSON.stringify gives undefined instead of a string when, for instance, toJSON returns
      // undefined. Reading that as a string would fail, so the word is put in by hand and the text
      // becomes "Object undefined".
      napi_valuetype json_type = napi_undefined;
      napi_typeof(env, json, &json_type);
      auto text = json_type == napi_string ? string_of(env, json) : JsResult<std::string>("undefined");
      if (!text) return text;
      return fmt::format("Object {}", *text);
    }
    case napi_function: {
      napi_value name = nullptr;
      std::string text;
      napi_valuetype name_type = napi_undefined;
      // The name is an ordinary property that can hold any value, so it is used only when it is a
      // string. An unnamed function, or a name that cannot be read, ends up as "anonymous".
      if (napi_get_named_property(env, value, "name", &name) == napi_ok &&
          napi_typeof(env, name, &name_type) == napi_ok && name_type == napi_string) {
        if (auto n = string_of(env, name)) text = std::move(*n);
      }
      if (text.empty()) text = "anonymous";
      return fmt::format("function {}(..) ", text);
    }
    default:
      return std::string(type_name(type));
  }
}

// Keeps the status of the failed call and adds words for the reader, for example "Failed to
// convert napi value String into 32-bit integer".
BindingError number_error(napi_status status, napi_valuetype type, std::string_view words) {
  return BindingError(status, fmt::format("Failed to convert napi value {} into {}", type_name(type), words));
}

// Runs one of the napi_get_value_* functions and looks up the value's type only after a failure,
// so the usual path costs a single call. Nothing is coerced: the string "5" is an error for the
// number readers built on this.
template <class T, class Get>
JsResult<T> read_number_kind(napi_env env, napi_value value, std::string_view words, Get get) {
  T out{};
  if (auto s = get(env, value, &out); s != napi_ok) {
    napi_valuetype type = napi_undefined;
    napi_typeof(env, value, &type);
    return std::unexpected(number_error(s, type, words));
  }
  return out;
}

// Meant for non-finite numbers only: any other value would also come out as one of the infinities.
// NaN has to be tested first since it compares false with everything.
std::string number_name(double d) {
  if (std::isnan(d)) return "NaN";
  return d > 0 ? "Infinity" : "-Infinity";
}

// Walks a value depth first: read() handles the primitives and sends objects to read_container(),
// which guards against depth and cycles before read_members() calls read() again for the children.
// The first error stops the whole walk and is returned without the path to the value.
class JsonReader {
 public:
  explicit JsonReader(napi_env env) : env_(env) {}

  JsResult<nlohmann::json> read(napi_value value) {
    auto type = type_of(env_, value);
    if (!type) return std::unexpected(std::move(type.error()));
    switch (*type) {
      case napi_null:
        return nlohmann::json(nullptr);
      case napi_boolean: {
        bool b = false;
        if (auto s = napi_get_value_bool(env_, value, &b); s != napi_ok) return fail(s, "Failed to read a boolean");
        return nlohmann::json(b);
      }
      case napi_string: {
        auto text = string_of(env_, value);
        if (!text) return std::unexpected(std::move(text.error()));
        return nlohmann::json(std::move(*text));
      }
      case napi_number: {
        double d = 0;
        if (auto s = napi_get_value_double(env_, value, &d); s != napi_ok) return fail(s, "Failed to read a number");
        // This check must come before the integer test below: an infinity equals its own
        // truncation, and JSON has no form for it or for NaN.
        if (!std::isfinite(d)) {
          return fail(napi_invalid_arg, fmt::format("{} cannot be represented as a JSON number", number_name(d)));
        }
        // Within these bounds the cast to int64_t is exact. 3.0 becomes the integer 3 and
        // 4294967295 stays an integer, while 4294967296 and 1.5 are kept as doubles. Negative zero
        // passes the test too and loses its sign.
        if (d == std::trunc(d) && d >= -2147483648.0 && d <= 4294967295.0) {
          return nlohmann::json(static_cast<int64_t>(d));
        }
        return nlohmann::json(d);
      }
      case napi_object:
        return read_container(value);
      default:
        return fail(napi_invalid_arg, fmt::format("{} cannot be represented as a JSON value", type_name(*type)));
    }
  }

 private:
  JsResult<nlohmann::json> read_container(napi_value value) {
    // The size is the number of containers around this one, so 1000 nested levels are accepted and
    // the next one fails. Checking here also bounds the ancestor scan below.
    if (ancestors_.size() >= static_cast<size_t>(kMaxJsonDepth)) {
      return fail(napi_invalid_arg,
                  fmt::format("Value nested deeper than {} levels cannot be represented as JSON", kMaxJsonDepth));
    }
    // Only the containers on the path from the root are compared, by identity. An object used
    // twice side by side, as in {a: x, b: x}, is therefore no cycle and is written out twice.
    for (napi_value ancestor : ancestors_) {
      bool same = false;
      if (napi_strict_equals(env_, ancestor, value, &same) == napi_ok && same) {
        return fail(napi_invalid_arg, "Cyclic value cannot be represented as JSON");
      }
    }
    ancestors_.push_back(value);
    auto out = read_members(value);
    // Runs on failure as well, since errors come back as values; the list thus always matches the
    // current path.
    ancestors_.pop_back();
    return out;
  }

  // Arrays and objects treat undefined differently: an undefined element or a hole in an array
  // makes the reading fail, because dropping it would shift the later indexes, while an undefined
  // object member is left out. An object's toJSON is not called, so a Date reads as an empty
  // object.
  JsResult<nlohmann::json> read_members(napi_value value) {
    bool is_array = false;
    if (auto s = napi_is_array(env_, value, &is_array); s != napi_ok) return fail(s, "Failed to check for an array");
    if (is_array) {
      auto length = array_length(env_, value);
      if (!length) return std::unexpected(std::move(length.error()));
      nlohmann::json out = nlohmann::json::array();
      for (uint32_t i = 0; i < *length; ++i) {
        auto element = array_element(env_, value, i);
        if (!element) return std::unexpected(std::move(element.error()));
        auto item = read(*element);
        if (!item) return item;
        out.push_back(std::move(*item));
      }
      return out;
    }
    napi_value names = nullptr;
    // Lists the enumerable string keys, inherited ones included; symbol keys are left out.
    if (auto s = napi_get_property_names(env_, value, &names); s != napi_ok) {
      return fail(s, "Failed to get the property names of an object");
    }
    auto count = array_length(env_, names);
    if (!count) return std::unexpected(std::move(count.error()));
    nlohmann::json out = nlohmann::json::object();
    for (uint32_t i = 0; i < *count; ++i) {
      auto key = array_element(env_, names, i);
      if (!key) return std::unexpected(std::move(key.error()));
      auto key_text = string_of(env_, *key);
      if (!key_text) return std::unexpected(std::move(key_text.error()));
      napi_value member = nullptr;
      if (auto s = napi_get_property(env_, value, *key, &member); s != napi_ok) {
        return fail(s, fmt::format("Failed to get property with field `{}`", *key_text));
      }
      napi_valuetype member_type = napi_undefined;
      if (auto s = napi_typeof(env_, member, &member_type); s != napi_ok) return fail(s, "");
      if (member_type == napi_undefined) continue;
      auto item = read(member);
      if (!item) return item;
      out[*key_text] = std::move(*item);
    }
    return out;
  }

  // Both fields serve a single conversion. The handles in ancestors_ are valid only within the
  // scope of the current native call, so a reader must not be kept beyond it.
  napi_env env_;
  std::vector<napi_value> ancestors_;
};

}  // namespace

// The names end up in error texts seen by scripts. Leaving out a default case lets the compiler
// warn when the enum gains a value; until then such a value gives "Unknown".
std::string_view type_name(napi_valuetype type) {
  switch (type) {
    case napi_undefined: return "Undefined";
    case napi_null: return "Null";
    case napi_boolean: return "Boolean";
    case napi_number: return "Number";
    case napi_string: return "String";
    case napi_symbol: return "Symbol";
    case napi_object: return "Object";
    case napi_function: return "Function";
    case napi_external: return "External";
    case napi_bigint: return "BigInt";
  }
  return "Unknown";
}

JsResult<napi_valuetype> type_of(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  if (auto s = napi_typeof(env, value, &type); s != napi_ok) return fail(s, "");
  return type;
}

// A failed type query counts as not nullish here, whereas is_absent_argument reports it as an
// error.
bool is_nullish(napi_env env, napi_value value) {
  auto type = type_of(env, value);
  return type && (*type == napi_undefined || *type == napi_null);
}

// Accepts real booleans only; truthiness is not applied, so 0 and "" fail.
JsResult<bool> read_bool(napi_env env, napi_value value) {
  bool out = false;
  if (auto s = napi_get_value_bool(env, value, &out); s != napi_ok) {
    return fail(s, "Failed to convert napi value into boolean");
  }
  return out;
}

JsResult<double> read_f64(napi_env env, napi_value value) {
  return read_number_kind<double>(env, value, "number", napi_get_value_double);
}

// Out of range numbers wrap instead of failing: 2147483648 reads as -2147483648. A caller that
// needs a range check must read a double.
JsResult<int32_t> read_i32(napi_env env, napi_value value) {
  return read_number_kind<int32_t>(env, value, "32-bit integer", napi_get_value_int32);
}

// Negative numbers wrap as well: -1 reads as 4294967295.
JsResult<uint32_t> read_u32(napi_env env, napi_value value) {
  return read_number_kind<uint32_t>(env, value, "unsigned 32-bit integer", napi_get_value_uint32);
}

// Does not coerce: the number 5 fails with "Failed to convert JavaScript value `5` into string".
// Building that text can run script for an object, and if that throws, the error of the rendering
// is returned in place of this one.
JsResult<std::string> read_string(napi_env env, napi_value value) {
  auto type = type_of(env, value);
  if (!type) return std::unexpected(std::move(type.error()));
  if (*type == napi_string) return string_of(env, value);
  auto shown = render_for_error(env, value, *type);
  if (!shown) return std::unexpected(std::move(shown.error()));
  return fail(napi_string_expected, fmt::format("Failed to convert JavaScript value `{}` into string", *shown));
}

JsResult<nlohmann::json> read_json(napi_env env, napi_value value) { return JsonReader(env).read(value); }

// Checks the type up front instead of trying one reader after the other, so "5" stays a string and
// 5 a number.
JsResult<StringOrNumber> read_string_or_number(napi_env env, napi_value value) {
  auto type = type_of(env, value);
  if (!type) return std::unexpected(std::move(type.error()));
  if (*type == napi_number) {
    auto d = read_f64(env, value);
    if (!d) return std::unexpected(std::move(d.error()));
    return StringOrNumber(*d);
  }
  if (*type == napi_string) {
    auto s = string_of(env, value);
    if (!s) return std::unexpected(std::move(s.error()));
    return StringOrNumber(std::move(*s));
  }
  return fail(napi_invalid_arg, "Value is none of these types `String`, `Number`, ");
}

// Clearing the fields makes a second call harmless, and a moved-from object, whose reference is
// null after the swap, deletes nothing when destroyed.
void BufferRef::reset() {
  if (ref_ != nullptr) napi_delete_reference(env_, ref_);
  env_ = nullptr;
  ref_ = nullptr;
  data_ = nullptr;
  size_ = 0;
}

// The bytes are not copied: the result points into the Buffer, and later writes by script show
// through. The strong reference keeps the Buffer from being collected meanwhile.
JsResult<BufferRef> read_buffer(napi_env env, napi_value value) {
  napi_ref ref = nullptr;
  if (auto s = napi_create_reference(env, value, 1, &ref); s != napi_ok) {
    return fail(s, "Failed to create reference from Buffer");
  }
  void* data = nullptr;
  size_t size = 0;
  if (auto s = napi_get_buffer_info(env, value, &data, &size); s != napi_ok) {
    // No BufferRef owns the reference yet, so it has to be deleted by hand or the value would stay
    // alive.
    napi_delete_reference(env, ref);
    return fail(s, "Failed to get Buffer pointer and length");
  }
  return BufferRef(env, ref, static_cast<const uint8_t*>(data), size);
}

JsResult<void> define_own_property(napi_env env, napi_value object, std::string_view key, napi_value value) {
  napi_value k = nullptr;
  if (auto s = napi_create_string_utf8(env, key.data(), key.size(), &k); s != napi_ok) return fail(s, "");
  // The key goes in the second slot as a JavaScript string and the C string slot stays null, so
  // keys need no terminator and may contain NULs. The attributes must be spelled out, because a
  // defined property is read-only and hidden by default.
  napi_property_descriptor d{nullptr, k, nullptr, nullptr, nullptr, value,
                             static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable),
                             nullptr};
  if (auto s = napi_define_properties(env, object, 1, &d); s != napi_ok) return fail(s, "set_property");
  return {};
}

JsResult<uint32_t> array_length(napi_env env, napi_value value) {
  uint32_t length = 0;
  if (auto s = napi_get_array_length(env, value, &length); s != napi_ok) return fail(s, "Failed to get Array length");
  return length;
}

// An index past the end or a hole is no error: it gives undefined, which the reader of the element
// then has to judge.
JsResult<napi_value> array_element(napi_env env, napi_value array, uint32_t index) {
  napi_value element = nullptr;
  if (auto s = napi_get_element(env, array, index, &element); s != napi_ok) {
    return fail(s, fmt::format("Failed to get element with index `{}`", index));
  }
  return element;
}

JsResult<std::vector<std::string>> read_string_list(napi_env env, napi_value value) {
  return read_list<read_string>(env, value);
}

// Uses the list reader itself as the element reader, so [["a"], "b"] fails on its second element,
// which is not an array.
JsResult<std::vector<std::vector<std::string>>> read_string_lists(napi_env env, napi_value value) {
  return read_list<read_string_list>(env, value);
}

// Only undefined counts as missing. A null is returned as a value and reaches the field's reader,
// so {timeout: null} fails for a number field even when the field is optional.
JsResult<std::optional<napi_value>> get_field(napi_env env, napi_value object, std::string_view name) {
  napi_value key = nullptr;
  if (auto s = napi_create_string_utf8(env, name.data(), name.size(), &key); s != napi_ok) {
    return fail(s, fmt::format("Failed to create property key with `{}`", name));
  }
  napi_value value = nullptr;
  if (auto s = napi_get_property(env, object, key, &value); s != napi_ok) {
    return fail(s, fmt::format("Failed to get property with field `{}`", name));
  }
  auto type = type_of(env, value);
  if (!type) return std::unexpected(std::move(type.error()));
  if (*type == napi_undefined) return std::optional<napi_value>();
  return std::optional<napi_value>(value);
}

// The record reader returns this as it stands, without the " on Record.field" suffix.
BindingError missing_field(std::string_view name) {
  return BindingError(napi_invalid_arg, fmt::format("Missing field `{}`", name));
}

// Looser than get_field: for a whole argument, null means absent just like undefined.
JsResult<bool> is_absent_argument(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  if (auto s = napi_typeof(env, value, &type); s != napi_ok) {
    return fail(s, "Failed to convert napi value into an optional value");
  }
  return type == napi_undefined || type == napi_null;
}

}  // namespace kestrune::binding
