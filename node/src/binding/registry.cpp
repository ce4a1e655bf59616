/*
 * Collects export and class declarations into one process-wide table, then replays that table into
 * each JavaScript environment that loads the module. Declaring only appends records under a lock;
 * `register_module` later creates the values, defines the classes and keeps a reference to each
 * constructor in that environment's instance data. `new_instance` finds the constructor there, so
 * a native record can be wrapped only after its class has been registered in the same environment.
 * Wrapping also stamps the object with the class's type tag, and `unwrap` demands that tag before
 * it hands back the native pointer.
 */
#include "binding/registry.hpp"

#include "binding/node_host.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "runtime/runtime.hpp"

namespace kestrune::binding {

namespace {

struct ExportEntry {
  std::string name;
  ExportCreator create;
};

// Keyed by native type in `Declarations::classes`. The identity is handed out by address, so an
// entry must neither be erased nor moved once it is declared.
struct ClassEntry {
  detail::ClassIdentity identity;
  std::vector<PropertyRecord> records;
};

// Two independent locks, so an export's creator may look up a class identity while the export list
// is held for reading.
struct Declarations {
  std::shared_mutex exports_lock;
  std::vector<ExportEntry> exports;
  std::shared_mutex classes_lock;
  std::unordered_map<std::type_index, ClassEntry> classes;
};

// Built on first use, so static initializers in other source files can declare things in whatever
// order they run. The object is never destroyed, which keeps it usable during static destruction
// as well.
Declarations& declarations() {
  static Declarations* d = new Declarations();
  return *d;
}

// Per environment: the constructor of every class by its JavaScript name, and the flag that
// lets the default constructor run while the library itself builds an instance.
struct EnvState {
  std::unordered_map<std::string, napi_ref> constructors;
  // Read by `default_constructor` and raised only for the duration of one `napi_new_instance`
  // call. It needs no lock because one environment runs its JavaScript on one thread.
  bool factory = false;
};

std::atomic<int> g_live_envs{0};

// Null when the call fails or no data has been set yet; `register_module` takes null as the sign
// of a first load in this environment.
EnvState* env_state(napi_env env) {
  void* data = nullptr;
  if (napi_get_instance_data(env, &data) != napi_ok) return nullptr;
  return static_cast<EnvState*>(data);
}

// Finalizer of the instance data. It is the sole owner of the state once `napi_set_instance_data`
// has succeeded, and the references must go before the map that holds them.
void delete_env_state(napi_env env, void* data, void*) {
  auto* state = static_cast<EnvState*>(data);
  for (auto& [name, ref] : state->constructors) napi_delete_reference(env, ref);
  delete state;
}

void env_cleanup(void*) { g_live_envs.fetch_sub(1); }

// A type tag per class, derived from its JavaScript name (unique per module).
napi_type_tag tag_of(std::string_view name) {
  auto fnv = [](std::string_view s, uint64_t h) {
    // Reading bytes as unsigned keeps characters above 0x7f from being sign-extended into the
    // upper bits of the hash. The multiplication wraps modulo 2^64, which is well defined for
    // unsigned values.
    for (unsigned char c : s) {
      h ^= c;
      h *= 0x100000001b3ULL;
    }
    return h;
  };
  // Both 64-bit halves hash the same name and differ only in the starting value. The result
  // depends on nothing but the name, so every environment computes the same tag.
  return napi_type_tag{fnv(name, 0xcbf29ce484222325ULL), fnv(name, 0x6b657374'72756e65ULL)};
}

const char kNoConstructor[] = "Class contains no `constructor`, can not new it!";

// Runs for classes declared without a constructor callback. `new X()` from a script throws, while
// the same call made by `new_instance` passes because the flag is up; returning null then leaves
// the fresh `this` as the result.
napi_value default_constructor(napi_env env, napi_callback_info) {
  EnvState* state = env_state(env);
  if (state != nullptr && state->factory) return nullptr;
  napi_throw_error(env, nullptr, kNoConstructor);
  return nullptr;
}

// The virtual destructor of `WrappedBase` lets this one finalizer free a cell of any record type.
// Only the cell's share of the record is dropped, so a task holding another share keeps the record
// alive.
void finalize_wrapped(napi_env, void* data, void*) { delete static_cast<detail::WrappedBase*>(data); }

// Splits the records into statics, given to `napi_define_class`, and instance members, added to
// the prototype afterwards. The descriptors borrow the name pointers from `entry`, so the caller
// holds the class lock for the whole call.
JsResult<void> define_class(napi_env env, napi_value exports, EnvState& state, const ClassEntry& entry) {
  const std::string& name = entry.identity.name;
  const std::string failure = fmt::format("Failed to register class `{}`", name);
  napi_callback constructor = default_constructor;
  std::vector<napi_property_descriptor> statics;
  std::vector<napi_property_descriptor> instance;
  bool have_constructor = false;
  for (const PropertyRecord& r : entry.records) {
    if (r.is_constructor) {
      // The first constructor record decides: if its callback is null the default stays, and later
      // constructor records are ignored.
      if (!have_constructor && r.method != nullptr) constructor = r.method;
      have_constructor = true;
      continue;
    }
    napi_property_descriptor d{r.name.c_str(), nullptr, r.method, r.getter, r.setter, nullptr, r.attributes, nullptr};
    ((r.attributes & napi_static) != 0 ? statics : instance).push_back(d);
  }
  napi_value ctor = nullptr;
  if (auto s = napi_define_class(env, name.data(), name.size(), constructor, nullptr, statics.size(),
                                 statics.data(), &ctor);
      s != napi_ok) {
    return fail(s, failure);
  }
  // Instance members go on the prototype object after `constructor`, as plain functions and
  // accessors: a call with a foreign `this` then reaches the unwrap check (and its message)
  // instead of failing the engine's receiver check.
  napi_value prototype = nullptr;
  if (auto s = napi_get_named_property(env, ctor, "prototype", &prototype); s != napi_ok) return fail(s, failure);
  if (auto s = napi_define_properties(env, prototype, instance.size(), instance.data()); s != napi_ok) {
    return fail(s, failure);
  }
  napi_ref ref = nullptr;
  if (auto s = napi_create_reference(env, ctor, 1, &ref); s != napi_ok) return fail(s, failure);
  // Registering again in the same environment replaces the constructor, and the old reference is
  // deleted so that it does not pin the previous class.
  if (auto old = state.constructors.find(name); old != state.constructors.end()) {
    napi_delete_reference(env, old->second);
    old->second = ref;
  } else {
    state.constructors.emplace(name, ref);
  }
  // The constructor is stored before it is exported, so native code can still build instances when
  // this last step fails.
  if (auto s = napi_set_named_property(env, exports, name.c_str(), ctor); s != napi_ok) {
    return fail(s, failure);
  }
  return {};
}

}  // namespace

PropertyRecord method(std::string name, napi_callback callback) {
  return PropertyRecord{.name = std::move(name), .method = callback, .attributes = kInstanceAttributes};
}

PropertyRecord getter(std::string name, napi_callback callback) {
  return PropertyRecord{.name = std::move(name), .getter = callback, .attributes = kInstanceAttributes};
}

PropertyRecord static_method(std::string name, napi_callback callback) {
  return PropertyRecord{.name = std::move(name), .method = callback, .attributes = napi_static};
}

void declare_export(std::string name, ExportCreator create) {
  auto& d = declarations();
  std::unique_lock lock(d.exports_lock);
  d.exports.push_back(ExportEntry{std::move(name), std::move(create)});
}

// The lambda keeps its own copies of the names because it runs later, once per environment.
// Scripts see `js_name`; `native_name` appears only in the failure text.
void declare_function(std::string name, napi_callback callback, std::string native_name) {
  std::string js_name = name;
  declare_export(std::move(name), [js_name, callback, native_name](napi_env env) -> JsResult<napi_value> {
    napi_value fn = nullptr;
    if (auto s = napi_create_function(env, js_name.data(), js_name.size(), callback, nullptr, &fn); s != napi_ok) {
      return fail(s, fmt::format("Failed to register function `{}`", native_name));
    }
    return fn;
  });
}

namespace detail {

void declare_class(std::type_index type, std::string name, std::vector<PropertyRecord> records,
                   std::string native_name) {
  auto& d = declarations();
  std::unique_lock lock(d.classes_lock);
  // Declaring the same type again reuses the entry: its names and tag are overwritten and the new
  // records join the old ones.
  ClassEntry& entry = d.classes[type];
  // The fallback and the tag both read `name`, so they must come before the move two lines down.
  entry.identity.native_name = native_name.empty() ? name : std::move(native_name);
  entry.identity.tag = tag_of(name);
  entry.identity.name = std::move(name);
  for (auto& r : records) entry.records.push_back(std::move(r));
  // Stability keeps records of equal name in the order they were declared, which also settles
  // which constructor record comes first.
  std::stable_sort(entry.records.begin(), entry.records.end(),
                   [](const PropertyRecord& a, const PropertyRecord& b) { return a.name < b.name; });
}

const ClassIdentity* class_identity(std::type_index type) {
  auto& d = declarations();
  std::shared_lock lock(d.classes_lock);
  auto it = d.classes.find(type);
  // Entries are never removed, so the identity stays valid after the lock is released.
  return it == d.classes.end() ? nullptr : &it->second.identity;
}

// Takes ownership of `native`. On each failure path the unique pointer still owns it and frees it;
// only a successful wrap passes it to the garbage collector's finalizer.
JsResult<napi_value> new_instance(napi_env env, const ClassIdentity& identity, std::unique_ptr<WrappedBase> native) {
  const std::string& class_name = identity.name;
  EnvState* state = env_state(env);
  const auto it = state != nullptr ? state->constructors.find(class_name) : std::unordered_map<std::string, napi_ref>::iterator{};
  if (state == nullptr || it == state->constructors.end()) {
    return fail(napi_invalid_arg, fmt::format("Class `{}` is not registered in this environment", class_name));
  }
  napi_value ctor = nullptr;
  if (auto s = napi_get_reference_value(env, it->second, &ctor); s != napi_ok || ctor == nullptr) {
    return fail(s == napi_ok ? napi_generic_failure : s,
                fmt::format("Failed to get the constructor of class `{}`", class_name));
  }
  napi_value object = nullptr;
  state->factory = true;
  napi_status s = napi_new_instance(env, ctor, 0, nullptr, &object);
  // Lowered before the status is checked, so a failed construction cannot leave the default
  // constructor open to scripts.
  state->factory = false;
  if (s != napi_ok) return fail(s, fmt::format("Failed to construct an instance of class `{}`", class_name));
  if (auto ts = napi_type_tag_object(env, object, &identity.tag); ts != napi_ok) {
    return fail(ts, fmt::format("Failed to tag an instance of class `{}`", class_name));
  }
  if (auto ws = napi_wrap(env, object, native.get(), finalize_wrapped, nullptr, nullptr); ws != napi_ok) {
    return fail(ws, fmt::format("Failed to wrap a native object into class `{}`", class_name));
  }
  // The finalizer owns the cell from here on; without this release it would be deleted twice.
  native.release();
  return object;
}

// A failed engine call counts as no match. Functions report a type of their own, so a class
// constructor is rejected here too.
bool has_tag(napi_env env, napi_value value, const ClassIdentity& identity) {
  napi_valuetype type = napi_undefined;
  if (napi_typeof(env, value, &type) != napi_ok || type != napi_object) return false;
  bool matches = false;
  return napi_check_object_type_tag(env, value, &identity.tag, &matches) == napi_ok && matches;
}

JsResult<WrappedBase*> unwrap(napi_env env, napi_value value, const ClassIdentity& identity) {
  auto failure = [&] {
    return fmt::format("Failed to unwrap exclusive reference of `{}` type from napi value", identity.native_name);
  };
  // The tag makes an instance of another class (or a plain object) an error, never a
  // record of the wrong type.
  if (!has_tag(env, value, identity)) return fail(napi_invalid_arg, failure());
  void* data = nullptr;
  // A tagged object with no native data is reported as an invalid argument, since the engine's own
  // status would be ok. The returned pointer is borrowed and lives only as long as the JavaScript
  // object.
  if (auto s = napi_unwrap(env, value, &data); s != napi_ok || data == nullptr) {
    return fail(s == napi_ok ? napi_invalid_arg : s, failure());
  }
  return static_cast<WrappedBase*>(data);
}

}  // namespace detail

// Gives back one count and then deletes the reference, so `ref` must not be used afterwards. A
// failure in either step ends the process, as there is no caller to report it to.
void release_this_ref(napi_env env, napi_ref ref) {
  uint32_t count = 0;
  if (napi_reference_unref(env, ref, &count) != napi_ok || napi_delete_reference(env, ref) != napi_ok) {
    napi_fatal_error("kestrune", NAPI_AUTO_LENGTH, "failed to delete napi ref", NAPI_AUTO_LENGTH);
  }
}

// Registration goes on past individual failures and throws only the first of them at the end, so
// one bad export does not keep the others from being defined.
napi_value register_module(napi_env env, napi_value exports, std::span<const std::string_view> export_order) {
  std::optional<BindingError> first_failure;
  auto note = [&](JsResult<void> r) {
    if (!r && !first_failure) first_failure = std::move(r.error());
  };

  auto* state = env_state(env);
  const bool new_env = state == nullptr;
  if (new_env) {
    state = new EnvState();
    // When this fails the finalizer was never attached, so the state has to be deleted here.
    if (auto s = napi_set_instance_data(env, state, delete_env_state, nullptr); s != napi_ok) {
      delete state;
      throw_js_error(env, BindingError(s, "Failed to set the instance data of the environment"));
      return exports;
    }
    // Without a host the methods' tasks run on the runtime's workers, as they would anyway.
    (void)install_node_host(env);
  }

  auto& d = declarations();
  {
    // The pointers refer into `d.exports` and hold only while the shared lock prevents an append.
    // For the same reason a creator must not declare exports. With declarations a, b, c and an
    // order of c, a, the result is c, a, b.
    std::vector<const ExportEntry*> ordered;
    std::shared_lock lock(d.exports_lock);
    for (std::string_view name : export_order) {
      for (const ExportEntry& e : d.exports) {
        if (e.name == name) ordered.push_back(&e);
      }
    }
    for (const ExportEntry& e : d.exports) {
      if (std::find(export_order.begin(), export_order.end(), e.name) == export_order.end()) ordered.push_back(&e);
    }
    for (const ExportEntry* e : ordered) {
      auto value = e->create(env);
      if (!value) {
        note(std::unexpected(std::move(value.error())));
        continue;
      }
      if (auto s = napi_set_named_property(env, exports, e->name.c_str(), *value); s != napi_ok) {
        note(fail(s, fmt::format("Failed to register export `{}`", e->name)));
      }
    }
  }
  {
    std::shared_lock lock(d.classes_lock);
    std::vector<const ClassEntry*> classes;
    for (const auto& [type, entry] : d.classes) classes.push_back(&entry);
    // The map's iteration order is unspecified; sorting gives every environment the same order of
    // exports.
    std::sort(classes.begin(), classes.end(), [](auto* a, auto* b) { return a->identity.name < b->identity.name; });
    for (const ClassEntry* entry : classes) note(define_class(env, exports, *state, *entry));
  }

  rt::Runtime::get();
  if (new_env) {
    // The runtime itself lives until the process ends (its threads must outlive static
    // destructors); the hook only keeps the count of live environments.
    g_live_envs.fetch_add(1);
    // The count goes up before the hook is added and is taken back if adding fails, because no
    // hook would then lower it.
    if (auto s = napi_add_env_cleanup_hook(env, env_cleanup, state); s != napi_ok) {
      g_live_envs.fetch_sub(1);
      note(fail(s, "Failed to add env cleanup hook"));
    }
  }

  if (first_failure) throw_js_error(env, *first_failure);
  return exports;
}

int live_environments() { return g_live_envs.load(); }

}  // namespace kestrune::binding
