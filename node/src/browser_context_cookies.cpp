// BrowserContext cookies and storage state.
#include <node_api.h>

#include <functional>

#include <fmt/format.h>

#include "binding/call.hpp"
#include "binding/options.hpp"
#include "binding/values.hpp"
#include "browser_context_members.hpp"
#include "classes.hpp"

namespace kestrune::binding {

namespace {

// The JavaScript shape of a cookie on its way in. It is kept apart from the core CookieData
// because sameSite arrives as free text and needs mapping, which to_core does. The optional
// members can stay empty, while the two flags start as false.
struct CookieDataJs {
  std::string name;
  std::string value;
  std::string domain;
  std::string path;
  bool secure = false;
  bool http_only = false;
  std::optional<double> expires;
  std::optional<std::string> same_site;
  std::optional<std::string> url;
  static constexpr std::string_view kName = "CookieData";
  // Ties each JavaScript key to a member and to the reader for its type. The keys are what scripts
  // write, so httpOnly fills http_only and sameSite fills same_site.
  static constexpr auto fields() {
    using R = CookieDataJs;
    return std::tuple{field("name", &R::name, read_string),       field("value", &R::value, read_string),
                      field("domain", &R::domain, read_string),   field("path", &R::path, read_string),
                      field("secure", &R::secure, read_bool),     field("httpOnly", &R::http_only, read_bool),
                      field("expires", &R::expires, read_f64),    field("sameSite", &R::same_site, read_string),
                      field("url", &R::url, read_string)};
  }
  // Callable just on an rvalue, because it moves the strings out and leaves the record spent.
  // Callers write std::move(c).to_core() and must not read c afterwards.
  CookieData to_core() && {
    // The values are matched by position, so their order has to follow the members of CookieData.
    // The nullopt holds the place of same_site, which is filled in below.
    CookieData out{std::move(name), std::move(value), std::move(domain), std::move(path), secure, http_only,
                   expires,         std::nullopt,     std::move(url)};
    // The match is exact and case-sensitive, and an empty optional equals none of the three. "Lax"
    // becomes SameSite::Lax, while "lax" or a missing value leaves same_site empty and raises no
    // error.
    if (same_site == "Strict") out.same_site = SameSite::Strict;
    else if (same_site == "Lax") out.same_site = SameSite::Lax;
    else if (same_site == "None") out.same_site = SameSite::None;
    return out;
  }
};

// Holds the optional criteria for clearCookies. An absent field stays an empty optional, which is
// different from a field set to an empty string.
struct ClearCookieOptions {
  std::optional<std::string> name;
  std::optional<std::string> domain;
  std::optional<std::string> path;
  static constexpr std::string_view kName = "ClearCookieOptions";
  static constexpr auto fields() {
    using R = ClearCookieOptions;
    return std::tuple{field("name", &R::name, read_string), field("domain", &R::domain, read_string),
                      field("path", &R::path, read_string)};
  }
};

struct NapiStorageStateOptions {
  std::optional<std::string> path;
  std::optional<bool> indexed_db;
  static constexpr std::string_view kName = "NapiStorageStateOptions";
  static constexpr auto fields() {
    return std::tuple{field("path", &NapiStorageStateOptions::path, read_string),
                      field("indexedDb", &NapiStorageStateOptions::indexed_db, read_bool)};
  }
};

using VoidFactory = std::function<rt::Task<Result<void>>()>;

// Converter for tasks that carry no value: their promise resolves to undefined.
JsResult<napi_value> undefined_of(napi_env env) { return js_undefined(env); }

// Fixes the record type and the undefined result for the cookie members that return nothing, so
// that each of them supplies just the lambda that reads its arguments and returns the factory.
template <class Read>
napi_value void_method(napi_env env, napi_callback_info info, size_t argc, Read read) {
  return async_method<BrowserContextRecord>(env, info, argc, read, undefined_of);
}

// Takes the value as a JsResult so that a creating call such as js_string can be nested in the
// argument. If that call failed, its error is passed on and the property is not defined, which
// lets callers check once for both steps.
JsResult<void> set(napi_env env, napi_value object, std::string_view key, JsResult<napi_value> value) {
  if (!value) return std::unexpected(std::move(value.error()));
  return define_own_property(env, object, key, *value);
}

// Builds the outgoing counterpart of CookieDataJs with the same key names, so the fields of a
// cookie read from a context have the spelling that addCookies looks for.
JsResult<napi_value> cookie_to_js(napi_env env, const CookieData& c) {
  napi_value o = nullptr;
  if (auto s = napi_create_object(env, &o); s != napi_ok) return fail(s, "Failed to create object");
  // The whole list is evaluated before the loop starts, from left to right. The six properties are
  // therefore attempted even when an early one fails, and the loop then returns the first error in
  // that order.
  for (auto r : {set(env, o, "name", js_string(env, c.name)), set(env, o, "value", js_string(env, c.value)),
                 set(env, o, "domain", js_string(env, c.domain)), set(env, o, "path", js_string(env, c.path)),
                 set(env, o, "secure", js_boolean(env, c.secure)), set(env, o, "httpOnly", js_boolean(env, c.http_only))})
    if (!r) return std::unexpected(std::move(r.error()));
  // The optional properties are defined when a value exists and are otherwise left out entirely,
  // so a script finds no expires key rather than one holding null.
  if (c.expires)
    if (auto r = set(env, o, "expires", js_number(env, *c.expires)); !r) return std::unexpected(std::move(r.error()));
  if (c.same_site) {
    // Reverses the mapping in to_core. Strict and Lax are tested by name and the remaining case
    // falls through to "None". A cookie with no same_site never gets here, because of the test
    // above.
    const char* name = *c.same_site == SameSite::Strict ? "Strict" : *c.same_site == SameSite::Lax ? "Lax" : "None";
    if (auto r = set(env, o, "sameSite", js_string(env, name)); !r) return std::unexpected(std::move(r.error()));
  }
  if (c.url)
    if (auto r = set(env, o, "url", js_string(env, *c.url)); !r) return std::unexpected(std::move(r.error()));
  return o;
}

// Turns a vector into a JavaScript array of the same length and order by running convert on one
// element at a time. The first failure ends the loop and the partly filled array is dropped. An
// empty vector gives an empty array and not null.
template <class T, class Convert>
JsResult<napi_value> array_of(napi_env env, const std::vector<T>& items, Convert convert) {
  napi_value array = nullptr;
  if (auto s = napi_create_array_with_length(env, items.size(), &array); s != napi_ok)
    return fail(s, "Failed to create napi Array");
  // The index is a uint32_t because napi_set_element takes one. It also appears in the error text,
  // counted from zero, so a failure on the third element names index 2.
  for (uint32_t i = 0; i < items.size(); ++i) {
    auto element = convert(env, items[i]);
    if (!element) return element;
    if (auto s = napi_set_element(env, array, i, *element); s != napi_ok)
      return fail(s, fmt::format("Failed to set element with index `{}`", i));
  }
  return array;
}

JsResult<napi_value> cookies_to_js(napi_env env, const std::vector<CookieData>& cookies) {
  return array_of(env, cookies, cookie_to_js);
}

// Gives an object with the origin string and a localStorage array of name and value objects, not a
// plain key-to-value map.
JsResult<napi_value> origin_to_js(napi_env env, const OriginState& origin) {
  napi_value o = nullptr;
  if (auto s = napi_create_object(env, &o); s != napi_ok) return fail(s, "Failed to create object");
  // The result is not checked at this point. It is passed as it is to set further down, which
  // returns its error, so a failed entry still makes the whole conversion fail.
  auto entries = array_of(env, origin.local_storage,
                          [](napi_env env, const std::pair<std::string, std::string>& e) -> JsResult<napi_value> {
                            napi_value item = nullptr;
                            if (auto s = napi_create_object(env, &item); s != napi_ok)
                              return fail(s, "Failed to create object");
                            if (auto r = set(env, item, "name", js_string(env, e.first)); !r)
                              return std::unexpected(std::move(r.error()));
                            if (auto r = set(env, item, "value", js_string(env, e.second)); !r)
                              return std::unexpected(std::move(r.error()));
                            return item;
                          });
  if (auto r = set(env, o, "origin", js_string(env, origin.origin)); !r) return std::unexpected(std::move(r.error()));
  if (auto r = set(env, o, "localStorage", entries); !r) return std::unexpected(std::move(r.error()));
  return o;
}

// Reads the state and, when a path is given, also writes it to a file. The state is returned in
// both cases, so a script that saves to disk still receives the object.
rt::Task<Result<StorageState>> collect_state(BrowserContext context, std::optional<std::string> path) {
  auto state = co_await context.storage_state();
  // One exit for two cases: a failed read returns its error, and a read without a path returns the
  // state without touching the file system.
  if (!state || !path) co_return state;
  // The state is borrowed here and not moved, because it is returned at the end.
  auto text = storage_state_json(*state);
  if (!text) co_return std::unexpected(std::move(text.error()));
  // The write is a plain call and not awaited, so it has finished before the coroutine returns. A
  // failed write fails the whole call, even though the state itself was collected.
  if (auto written = write_storage_state_file(*path, *text); !written)
    co_return std::unexpected(std::move(written.error()));
  co_return state;
}

}  // namespace

napi_value context_cookies(napi_env env, napi_callback_info info) {
  return async_method<BrowserContextRecord>(
      env, info, 0,
      [](Call&, std::shared_ptr<BrowserContextRecord> self)
          -> JsResult<std::function<rt::Task<Result<std::vector<CookieData>>>()>> {
        return [context = self->context]() { return context.cookies(); };
      },
      [](napi_env env, std::vector<CookieData> cookies) { return cookies_to_js(env, cookies); });
}

napi_value context_add_cookies(napi_env env, napi_callback_info info) {
  return void_method(env, info, 1, [](Call& call, std::shared_ptr<BrowserContextRecord> self) -> JsResult<VoidFactory> {
    // The list is read completely before a factory exists. If the read fails, add_cookies is not
    // called, so nothing from the list has been sent to the context.
    auto read = read_list<read_record<CookieDataJs>>(call.env, call.arg(0));
    if (!read) return std::unexpected(std::move(read.error()));
    std::vector<CookieData> cookies;
    // Each element is emptied by the move, so the list must not be used after this loop.
    for (auto& c : *read) cookies.push_back(std::move(c).to_core());
    return [context = self->context, cookies = std::move(cookies)]() { return context.add_cookies(cookies); };
  });
}

napi_value context_clear_cookies(napi_env env, napi_callback_info info) {
  return void_method(env, info, 1, [](Call& call, std::shared_ptr<BrowserContextRecord> self) -> JsResult<VoidFactory> {
    auto options = read_optional_record<ClearCookieOptions>(call.env, call.arg(0));
    if (!options) return std::unexpected(std::move(options.error()));
    // Stays empty unless at least one criterion is present, so calling with no options and calling
    // with {} lead to the same request. With { domain: "a.test" } the filter exists and has just
    // its domain set. A field holding an empty string still counts as present, because the test
    // asks whether the optional has a value.
    std::optional<CookieFilter> filter;
    if (*options && ((*options)->name || (*options)->domain || (*options)->path))
      filter = CookieFilter{(*options)->name, (*options)->domain, (*options)->path};
    return [context = self->context, filter = std::move(filter)]() { return context.clear_cookies_filtered(filter); };
  });
}

napi_value context_delete_cookie(napi_env env, napi_callback_info info) {
  return void_method(env, info, 2, [](Call& call, std::shared_ptr<BrowserContextRecord> self) -> JsResult<VoidFactory> {
    auto name = read_string(call.env, call.arg(0));
    if (!name) return std::unexpected(std::move(name.error()));
    // The domain may be missing. The empty optional is then passed to the context as it is, rather
    // than replaced by an empty string.
    auto domain = read_optional_string(call.env, call.arg(1));
    if (!domain) return std::unexpected(std::move(domain.error()));
    return [context = self->context, name = std::move(*name), domain = std::move(*domain)]() {
      return context.delete_cookie(name, domain);
    };
  });
}

napi_value context_storage_state(napi_env env, napi_callback_info info) {
  return async_method<BrowserContextRecord>(
      env, info, 1,
      [](Call& call, std::shared_ptr<BrowserContextRecord> self)
          -> JsResult<std::function<rt::Task<Result<StorageState>>()>> {
        auto options = read_optional_record<NapiStorageStateOptions>(call.env, call.arg(0));
        if (!options) return std::unexpected(std::move(options.error()));
        // Without an options object there is no path, just as when the object leaves path out, and
        // collect_state then writes no file.
        std::optional<std::string> path = *options ? (*options)->path : std::nullopt;
        return [context = self->context, path = std::move(path)]() { return collect_state(context, path); };
      },
      [](napi_env env, StorageState state) -> JsResult<napi_value> {
        // Runs after the task has finished, with an env of its own, because JavaScript objects
        // cannot be built inside collect_state.
        napi_value o = nullptr;
        if (auto s = napi_create_object(env, &o); s != napi_ok) return fail(s, "Failed to create object");
        if (auto r = set(env, o, "cookies", cookies_to_js(env, state.cookies)); !r)
          return std::unexpected(std::move(r.error()));
        // The converters nest here: array_of calls origin_to_js for each origin, which calls
        // array_of again for its local storage. An error at the innermost level travels up through
        // both and is returned here.
        if (auto r = set(env, o, "origins", array_of(env, state.origins, origin_to_js)); !r)
          return std::unexpected(std::move(r.error()));
        return o;
      });
}

}  // namespace kestrune::binding
