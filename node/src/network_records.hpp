#pragma once
// What the Request and Response classes share: the native record of an instance, the
// shape of their tasks, and plain objects of string entries.
#include <node_api.h>

#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include "binding/call.hpp"
#include "binding/js_error.hpp"
#include "binding/values.hpp"
#include "header_folding.hpp"
#include "network/network.hpp"
#include "page/page.hpp"
#include "runtime/runtime.hpp"

namespace kestrune::binding {

// A core network record and the page whose frames `frame` searches.
template <class T>
struct NetworkRecord {
  std::shared_ptr<T> record;
  std::optional<Page> page;
};

template <class T>
using Outcome = std::expected<T, BindingError>;
template <class T>
using OutcomeFactory = std::function<rt::Task<Outcome<T>>()>;

// A header name as the caller gave it, and all of a record's headers.
struct NamedHeaders {
  std::string name;
  HeaderList headers;
};

// Reads every header of a request or response for a look-up by `name`.
template <class Record>
rt::Task<Outcome<NamedHeaders>> read_named_headers(std::shared_ptr<Record> record, std::string name) {
  auto headers = co_await record->all_headers();
  if (!headers) co_return std::unexpected(js_error_from_core_text(headers.error()));
  co_return NamedHeaders{std::move(name), std::move(*headers)};
}

// The values of the looked-up header joined as one string, or null when it is absent.
inline JsResult<napi_value> joined_header_to_js(napi_env env, const NamedHeaders& found) {
  auto joined = join_header_values(found.headers, found.name);
  if (!joined) return js_null(env);
  return js_string(env, *joined);
}

// A new plain object with one own string property per entry, in the entries' order
// ("__proto__" stays a key).
template <class Map>
JsResult<napi_value> string_object(napi_env env, const Map& entries) {
  auto object = js_object(env);
  if (!object) return object;
  for (const auto& [name, value] : entries) {
    auto v = js_string(env, value);
    if (!v) return v;
    if (auto r = define_own_property(env, *object, name, *v); !r) return std::unexpected(std::move(r.error()));
  }
  return object;
}

}  // namespace kestrune::binding
