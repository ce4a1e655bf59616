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

// A new plain object with one own string property per entry, in the entries' order
// ("__proto__" stays a key).
template <class Map>
JsResult<napi_value> string_object(napi_env env, const Map& entries) {
  napi_value object = nullptr;
  if (auto s = napi_create_object(env, &object); s != napi_ok) return fail(s, "Failed to create object");
  for (const auto& [name, value] : entries) {
    auto v = js_string(env, value);
    if (!v) return v;
    if (auto r = define_own_property(env, object, name, *v); !r) return std::unexpected(std::move(r.error()));
  }
  return object;
}

}  // namespace kestrune::binding
