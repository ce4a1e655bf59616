#pragma once
// Reading JavaScript values into native ones: the value kinds, lists, JSON values, Buffers,
// and option records read field by field in a fixed order.
//
// A record type R declares its JavaScript name and its fields in reading order:
//
//   struct GotoOptions {
//     std::optional<std::string> wait_until;
//     std::optional<double> timeout;
//     static constexpr std::string_view kName = "GotoOptions";
//     static constexpr auto fields() {
//       return std::tuple{field("waitUntil", &GotoOptions::wait_until, read_string),
//                         field("timeout", &GotoOptions::timeout, read_f64)};
//     }
//   };
//
// A member of type std::optional<X> is an optional field; any other member is required.
// Errors: a field's error gets " on Record.field" appended; an absent required field fails
// with "Missing field `f`" (status InvalidArg); the first failing field ends the reading.
#include <node_api.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "binding/js_error.hpp"

namespace kestrune::binding {

// "Undefined", "Null", "Boolean", "Number", "String", "Symbol", "Object", "Function",
// "External", "BigInt", or "Unknown".
std::string_view type_name(napi_valuetype type);
JsResult<napi_valuetype> type_of(napi_env env, napi_value value);
// undefined and null.
bool is_nullish(napi_env env, napi_value value);

JsResult<bool> read_bool(napi_env env, napi_value value);
// Any number, NaN and infinities included.
JsResult<double> read_f64(napi_env env, napi_value value);
// The fraction cut, wrapped to 32 bits; NaN and infinities give 0.
JsResult<int32_t> read_i32(napi_env env, napi_value value);
JsResult<uint32_t> read_u32(napi_env env, napi_value value);
JsResult<std::string> read_string(napi_env env, napi_value value);

// Nesting deeper than this fails instead of exhausting the stack.
inline constexpr int kMaxJsonDepth = 1000;
// The JSON form of a value: integers for whole numbers in [-2^31, 2^32), object keys sorted;
// NaN, infinities, undefined, functions, symbols, externals, BigInts and cycles fail with
// InvalidArg.
JsResult<nlohmann::json> read_json(napi_env env, napi_value value);

using StringOrNumber = std::variant<std::string, double>;
JsResult<StringOrNumber> read_string_or_number(napi_env env, napi_value value);

// A Node.js Buffer: holds a reference that keeps it alive while the bytes are in use. Must be
// dropped on the JavaScript thread.
class BufferRef {
 public:
  BufferRef() = default;
  BufferRef(napi_env env, napi_ref ref, const uint8_t* data, size_t size) : env_(env), ref_(ref), data_(data), size_(size) {}
  BufferRef(BufferRef&& other) noexcept { swap(other); }
  BufferRef& operator=(BufferRef&& other) noexcept {
    BufferRef(std::move(other)).swap(*this);
    return *this;
  }
  ~BufferRef() { reset(); }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  std::vector<uint8_t> copy() const { return std::vector<uint8_t>(data_, data_ + size_); }
  void reset();

 private:
  void swap(BufferRef& o) noexcept {
    std::swap(env_, o.env_);
    std::swap(ref_, o.ref_);
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
  }
  napi_env env_ = nullptr;
  napi_ref ref_ = nullptr;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};
JsResult<BufferRef> read_buffer(napi_env env, napi_value value);

// Sets an own, writable, enumerable, configurable data property whatever the key:
// "__proto__" stays an ordinary key and never changes the prototype. For objects built from
// page or network data.
JsResult<void> define_own_property(napi_env env, napi_value object, std::string_view key, napi_value value);

// The array's length ("Failed to get Array length", ArrayExpected, for a non-array) and its
// elements.
JsResult<uint32_t> array_length(napi_env env, napi_value value);
JsResult<napi_value> array_element(napi_env env, napi_value array, uint32_t index);

// A list of values of one kind; an element's error is returned as it is.
template <auto Reader>
auto read_list(napi_env env, napi_value value)
    -> JsResult<std::vector<typename decltype(Reader(env, value))::value_type>> {
  using T = typename decltype(Reader(env, value))::value_type;
  auto length = array_length(env, value);
  if (!length) return std::unexpected(std::move(length.error()));
  std::vector<T> out;
  out.reserve(*length);
  for (uint32_t i = 0; i < *length; ++i) {
    auto element = array_element(env, value, i);
    if (!element) return std::unexpected(std::move(element.error()));
    auto item = Reader(env, *element);
    if (!item) return std::unexpected(std::move(item.error()));
    out.push_back(std::move(*item));
  }
  return out;
}

JsResult<std::vector<std::string>> read_string_list(napi_env env, napi_value value);
JsResult<std::vector<std::vector<std::string>>> read_string_lists(napi_env env, napi_value value);

// ---- Records ----

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class R, class M, class Reader>
struct FieldSpec {
  std::string_view name;
  M R::*member;
  Reader read;
  static constexpr bool required = !is_optional<M>::value;
};

template <class R, class M, class Reader>
constexpr FieldSpec<R, M, Reader> field(std::string_view name, M R::*member, Reader read) {
  return {name, member, read};
}

// The value of a property, or nothing when it is undefined (missing or holding undefined).
// Own and inherited properties count and getters run.
JsResult<std::optional<napi_value>> get_field(napi_env env, napi_value object, std::string_view name);

BindingError missing_field(std::string_view name);

namespace detail {

template <class R, class F>
bool read_one_field(napi_env env, napi_value object, const F& f, R& out, std::optional<BindingError>& error) {
  auto value = get_field(env, object, f.name);
  if (!value) {
    error = std::move(value.error()).on_field(R::kName, f.name);
    return false;
  }
  if (!*value) {
    if constexpr (F::required) {
      error = missing_field(f.name);
      return false;
    }
    return true;
  }
  auto read = f.read(env, **value);
  if (!read) {
    error = std::move(read.error()).on_field(R::kName, f.name);
    return false;
  }
  out.*(f.member) = std::move(*read);
  return true;
}

}  // namespace detail

// Reads any value but undefined as a record R: a primitive reads as an object without the
// fields. Fields are read in order; the first error ends the reading.
template <class R>
JsResult<R> read_record(napi_env env, napi_value value) {
  R out{};
  std::optional<BindingError> error;
  std::apply([&](const auto&... f) { (detail::read_one_field(env, value, f, out, error) && ...); }, R::fields());
  if (error) return std::unexpected(std::move(*error));
  return out;
}

// An options argument: undefined and null give no record.
JsResult<bool> is_absent_argument(napi_env env, napi_value value);

template <class R>
JsResult<std::optional<R>> read_optional_record(napi_env env, napi_value value) {
  auto absent = is_absent_argument(env, value);
  if (!absent) return std::unexpected(std::move(absent.error()));
  if (*absent) return std::optional<R>();
  auto record = read_record<R>(env, value);
  if (!record) return std::unexpected(std::move(record.error()));
  return std::optional<R>(std::move(*record));
}

// Single optional arguments: undefined and null give no value; the error has no suffix.
template <auto Reader>
auto read_optional(napi_env env, napi_value value)
    -> JsResult<std::optional<typename decltype(Reader(env, value))::value_type>> {
  using T = typename decltype(Reader(env, value))::value_type;
  auto absent = is_absent_argument(env, value);
  if (!absent) return std::unexpected(std::move(absent.error()));
  if (*absent) return std::optional<T>();
  auto v = Reader(env, value);
  if (!v) return std::unexpected(std::move(v.error()));
  return std::optional<T>(std::move(*v));
}

}  // namespace kestrune::binding
