#pragma once
// How the add-on declares its free functions and classes while it is loaded, turns the
// declarations into JavaScript values for each environment, and wraps native records into
// JavaScript instances.
//
// Declarations are process-wide and made by load-time initializers (static objects of
// `FunctionDeclaration` and `ClassDeclaration<T>` in the file of each function or class).
// The constructors, the factory flag and the type tags used when wrapping are per
// environment (main thread and every worker thread that loads the add-on).
#include <node_api.h>

#include <atomic>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include "binding/js_error.hpp"

namespace kestrune::binding {

// One property of a class: exactly one of getter or method is set.
struct PropertyRecord {
  std::string name;
  napi_callback getter = nullptr;
  napi_callback setter = nullptr;
  napi_callback method = nullptr;
  napi_property_attributes attributes = napi_default;
  bool is_constructor = false;
};

// Writable, enumerable and configurable (7): every instance method and getter.
inline constexpr auto kInstanceAttributes =
    static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable);

PropertyRecord method(std::string name, napi_callback callback);
PropertyRecord getter(std::string name, napi_callback callback);
// Defined on the constructor instead of the prototype (attributes: static alone).
PropertyRecord static_method(std::string name, napi_callback callback);

using ExportCreator = std::function<JsResult<napi_value>(napi_env)>;

// Appends a free export; `create` makes its value in each environment.
void declare_export(std::string name, ExportCreator create);
// A free JavaScript function. `native_name` is its name in the registration failure text
// "Failed to register function `{}`".
void declare_function(std::string name, napi_callback callback, std::string native_name);

namespace detail {

struct WrappedBase {
  virtual ~WrappedBase() = default;
};

// The heap cell attached to a JavaScript instance. The record is shared so that a task of
// an asynchronous method can keep it alive even when its environment is torn down (which
// finalizes every instance) while the task still runs.
template <class T>
struct Wrapped final : WrappedBase {
  explicit Wrapped(std::shared_ptr<T> r) : record(std::move(r)) {}
  std::shared_ptr<T> record;
};

// `native_name`, when not empty, is the name the unwrap failure gives the native type
// instead of the class name.
void declare_class(std::type_index type, std::string name, std::vector<PropertyRecord> records,
                   std::string native_name = {});

// A declared class as its instances are made and recognised: its JavaScript name, the
// name its unwrap failure gives the native type, and the type tag its instances carry.
struct ClassIdentity {
  std::string name;
  std::string native_name;
  napi_type_tag tag{};
};
// The identity of a declared native type, or nothing. Once declared, it stays at its
// address for the life of the process.
const ClassIdentity* class_identity(std::type_index type);
// The same for T, looked up once it has been declared.
template <class T>
const ClassIdentity* identity_of() {
  static std::atomic<const ClassIdentity*> known{nullptr};
  const ClassIdentity* id = known.load(std::memory_order_acquire);
  if (id == nullptr) {
    id = class_identity(typeid(T));
    if (id != nullptr) known.store(id, std::memory_order_release);
  }
  return id;
}
JsResult<napi_value> new_instance(napi_env env, const ClassIdentity& identity, std::unique_ptr<WrappedBase> native);
// Fails naming the native type in "Failed to unwrap exclusive reference of `{}` type from napi value".
JsResult<WrappedBase*> unwrap(napi_env env, napi_value value, const ClassIdentity& identity);
bool has_tag(napi_env env, napi_value value, const ClassIdentity& identity);

}  // namespace detail

// Declares the class of native records of type T. The records are defined on the
// prototype in ascending byte order of their names, whatever order they are given in.
template <class T>
void declare_class(std::string name, std::vector<PropertyRecord> records) {
  detail::declare_class(typeid(T), std::move(name), std::move(records));
}

// Load-time declaration objects: a static instance of one of these declares its function
// or class before the module entry runs.
struct FunctionDeclaration {
  FunctionDeclaration(std::string name, napi_callback callback, std::string native_name) {
    declare_function(std::move(name), callback, std::move(native_name));
  }
};

template <class T>
struct ClassDeclaration {
  ClassDeclaration(std::string name, std::vector<PropertyRecord> records) {
    declare_class<T>(std::move(name), std::move(records));
  }
  // A class whose unwrap failure names the native type `native_name`.
  ClassDeclaration(std::string name, std::string native_name, std::vector<PropertyRecord> records) {
    detail::declare_class(typeid(T), std::move(name), std::move(records), std::move(native_name));
  }
};

// Wraps a native record into a new JavaScript instance of its class. Every call makes a new
// object, even for the same record.
template <class T>
JsResult<napi_value> to_js(napi_env env, std::shared_ptr<T> record) {
  const detail::ClassIdentity* identity = detail::identity_of<T>();
  if (identity == nullptr) {
    return fail(napi_invalid_arg, std::string("No class is declared for native type ") + typeid(T).name());
  }
  return detail::new_instance(env, *identity, std::make_unique<detail::Wrapped<T>>(std::move(record)));
}

template <class T>
JsResult<napi_value> to_js(napi_env env, T record) {
  return to_js<T>(env, std::make_shared<T>(std::move(record)));
}

// The native record of an instance of T's class. Any other value, an instance of another
// class included, fails with "Failed to unwrap exclusive reference of `{}` type from napi
// value" and the status InvalidArg.
template <class T>
JsResult<std::shared_ptr<T>> unwrap_this(napi_env env, napi_value value) {
  const detail::ClassIdentity* identity = detail::identity_of<T>();
  if (identity == nullptr) {
    return fail(napi_invalid_arg, std::string("No class is declared for native type ") + typeid(T).name());
  }
  auto base = detail::unwrap(env, value, *identity);
  if (!base) return std::unexpected(std::move(base.error()));
  return static_cast<detail::Wrapped<T>*>(*base)->record;
}

// Whether a value is an instance of exactly T's class (checked by its type tag).
template <class T>
bool is_instance(napi_env env, napi_value value) {
  const detail::ClassIdentity* identity = detail::identity_of<T>();
  return identity != nullptr && detail::has_tag(env, value, *identity);
}

// Drops the reference an asynchronous method took on its `this`.
void release_this_ref(napi_env env, napi_ref ref);

// The module entry for one environment: defines the free exports (those named in
// `export_order` first, in that order, then the rest in declaration order), then the classes
// (by name), and registers the environment's clean-up. Returns `exports`.
napi_value register_module(napi_env env, napi_value exports, std::span<const std::string_view> export_order);

// Number of environments that have loaded the module and are not torn down yet.
int live_environments();

}  // namespace kestrune::binding
