// The JavaScript class Response: the response to one network request, as a page saw it.
#include <node_api.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "binding/call.hpp"
#include "binding/registry.hpp"
#include "binding/values.hpp"
#include "classes.hpp"
#include "header_folding.hpp"
#include "json_values.hpp"
#include "network_records.hpp"
#include "network/network.hpp"
#include "util/json.hpp"

namespace kestrune::binding {

namespace {

using ResponseRecord = NetworkRecord<Response>;

// The reads of a response report a core error's text alone.
template <class T>
Outcome<T> plain(Result<T> r) {
  // A failed core result becomes a JavaScript error here, so a coroutine that ends in plain()
  // needs no error branch of its own. On success the value is moved out of the by-value parameter,
  // which spares a copy of a large body.
  if (!r) return std::unexpected(js_error_from_core_text(r.error()));
  return std::move(*r);
}

// The clamp comes first because the cast to a 32-bit integer below would otherwise wrap:
// 4294967496 would turn into 200, whereas clamped it gives 2147483647.
napi_value response_status(napi_env env, napi_callback_info info) {
  return sync_method<ResponseRecord>(env, info, 0, [](Call& call, ResponseRecord& self) -> JsResult<napi_value> {
    // A status outside the 32-bit range saturates at its nearer end.
    const auto status = std::clamp<std::int64_t>(self.record->status(), std::numeric_limits<std::int32_t>::min(),
                                                 std::numeric_limits<std::int32_t>::max());
    napi_value v = nullptr;
    if (auto s = napi_create_int32(call.env, static_cast<std::int32_t>(status), &v); s != napi_ok)
      return fail(s, "Failed to create napi number value");
    return v;
  });
}

napi_value response_status_text(napi_env env, napi_callback_info info) {
  return sync_method<ResponseRecord>(
      env, info, 0, [](Call& call, ResponseRecord& self) { return js_string(call.env, self.record->status_text()); });
}

napi_value response_url(napi_env env, napi_callback_info info) {
  return sync_method<ResponseRecord>(
      env, info, 0, [](Call& call, ResponseRecord& self) { return js_string(call.env, self.record->url()); });
}

// Works on the unclamped core status. Both ends of the range count, so 200 and 299 give true while
// 304 and 404 give false. A status of 0 is accepted as well, apart from the range.
napi_value response_ok(napi_env env, napi_callback_info info) {
  return sync_method<ResponseRecord>(env, info, 0, [](Call& call, ResponseRecord& self) {
    auto status = self.record->status();
    return js_boolean(call.env, status == 0 || (status >= 200 && status <= 299));
  });
}

napi_value response_from_service_worker(napi_env env, napi_callback_info info) {
  return sync_method<ResponseRecord>(env, info, 0, [](Call& call, ResponseRecord& self) {
    return js_boolean(call.env, self.record->from_service_worker());
  });
}

napi_value response_headers(napi_env env, napi_callback_info info) {
  return sync_method<ResponseRecord>(env, info, 0, [](Call& call, ResponseRecord& self) {
    // Copying into a std::map fixes the order of the names by their bytes, so an uppercase name
    // comes before a lowercase one. A map holds one value for a name; the range constructor would
    // keep the first of two equal names.
    std::map<std::string, std::string> entries(self.record->headers().begin(), self.record->headers().end());
    return string_object(call.env, entries);
  });
}

// The bytes are copied into memory that Node owns, so the buffer stays valid after `bytes` is
// gone. `data` receives the address of that copy, which is not needed here.
JsResult<napi_value> buffer_of(napi_env env, const Bytes& bytes) {
  napi_value buffer = nullptr;
  void* data = nullptr;
  if (auto s = napi_create_buffer_copy(env, bytes.size(), bytes.data(), &data, &buffer); s != napi_ok)
    return fail(s, "Failed to create napi buffer");
  return buffer;
}

// An asynchronous read of the response: `read` is a coroutine over the core response.
template <class T, class Read, class Convert>
napi_value response_read(napi_env env, napi_callback_info info, Read read, Convert convert) {
  // The work is split in two. The first callable runs with the call at hand and only builds a
  // factory; `convert` gets an env and turns the finished T into a JavaScript value. The coroutine
  // in between has no env, so anything that needs Node-API belongs in `convert`.
  return async_method<ResponseRecord>(
      env, info, 0,
      [read](Call&, std::shared_ptr<ResponseRecord> self) -> JsResult<OutcomeFactory<T>> {
        // The factory captures the core response rather than the record, so the shared pointer
        // keeps the response alive until the read has been started. From then on the coroutine's
        // own parameter holds it.
        return [read, response = self->record]() { return read(response); };
      },
      convert);
}

// The read coroutines take the shared pointer by value on purpose. The parameter then lives in the
// coroutine frame, and the response outlasts each suspension; a reference could dangle after the
// first co_await.
rt::Task<Outcome<Bytes>> read_body(std::shared_ptr<Response> r) { co_return plain(co_await r->body()); }
rt::Task<Outcome<std::string>> read_text(std::shared_ptr<Response> r) { co_return plain(co_await r->text()); }

// Parses the text that text() delivers, so a failed read is reported before any parsing starts. A
// parse failure goes through plain() like a read failure. Nesting is limited by kMaxJsonDepth,
// which bounds the value that json_to_js later has to walk.
rt::Task<Outcome<nlohmann::json>> read_json(std::shared_ptr<Response> r) {
  auto text = co_await r->text();
  if (!text) co_return std::unexpected(js_error_from_core_text(text.error()));
  co_return plain(json::parse_core(*text, json::ParseOptions{.max_depth = kMaxJsonDepth}));
}

rt::Task<Outcome<HeaderList>> read_all_headers(std::shared_ptr<Response> r) {
  co_return plain(co_await r->all_headers());
}

// Unlike read_all_headers, this hands the awaited value on without plain(). The list reaches
// header_pairs_to_js as it is, with no grouping by name.
rt::Task<Outcome<HeaderList>> read_header_list(std::shared_ptr<Response> r) {
  co_return co_await r->raw_headers();
}

rt::Task<Outcome<std::optional<std::string>>> read_http_version(std::shared_ptr<Response> r) {
  co_return co_await r->http_version();
}

rt::Task<Outcome<std::optional<ServerAddr>>> read_server_addr(std::shared_ptr<Response> r) {
  co_return co_await r->server_addr();
}

rt::Task<Outcome<std::optional<SecurityDetails>>> read_security_details(std::shared_ptr<Response> r) {
  co_return co_await r->security_details();
}

// Converts its error with js_error_from_core instead of the text-only conversion that plain()
// uses, so a failed finish is reported differently from a failed body read.
rt::Task<Outcome<void>> read_finished(std::shared_ptr<Response> r) {
  auto done = co_await r->finished();
  if (!done) co_return std::unexpected(js_error_from_core(done.error()));
  co_return Outcome<void>{};
}

napi_value response_body(napi_env env, napi_callback_info info) {
  return response_read<Bytes>(env, info, read_body, [](napi_env env, Bytes b) { return buffer_of(env, b); });
}

napi_value response_text(napi_env env, napi_callback_info info) {
  return response_read<std::string>(env, info, read_text, [](napi_env env, std::string t) { return js_string(env, t); });
}

napi_value response_json(napi_env env, napi_callback_info info) {
  return response_read<nlohmann::json>(env, info, read_json,
                                       [](napi_env env, nlohmann::json v) { return json_to_js(env, v); });
}

// Uses the same HeaderList type as headersArray, but groups it by name before it becomes one
// object, since an object can hold a name only once.
napi_value response_all_headers(napi_env env, napi_callback_info info) {
  return response_read<HeaderList>(env, info, read_all_headers, [](napi_env env, HeaderList headers) {
    return string_object(env, group_headers_by_name(headers));
  });
}

napi_value response_headers_array(napi_env env, napi_callback_info info) {
  return response_read<HeaderList>(env, info, read_header_list,
                                   [](napi_env env, HeaderList headers) { return header_pairs_to_js(env, headers); });
}

// headerValue (the values joined, or null) and headerValues (each value on its own).
template <bool All>
napi_value header_lookup(napi_env env, napi_callback_info info) {
  return async_method<ResponseRecord>(
      env, info, 1,
      [](Call& call, std::shared_ptr<ResponseRecord> self) -> JsResult<OutcomeFactory<NamedHeaders>> {
        // The name is read before the task is created, because the arguments can be reached only
        // during the call. A value that cannot be read as a string fails here and no headers are
        // fetched.
        auto name = read_string(call.env, call.arg(0));
        if (!name) return std::unexpected(std::move(name.error()));
        // The name travels with the task and comes back in NamedHeaders, because the converter
        // below has no access to the call's arguments.
        return [response = self->record, name = std::move(*name)]() { return read_named_headers(response, name); };
      },
      [](napi_env env, NamedHeaders found) -> JsResult<napi_value> {
        // The branch is chosen at compile time, so each instance contains just one of the two
        // conversions. Both start from the same read_named_headers result.
        if constexpr (All) {
          std::vector<std::string> values = header_values(found.headers, found.name);
          napi_value array = nullptr;
          if (auto s = napi_create_array_with_length(env, values.size(), &array); s != napi_ok)
            return fail(s, "Failed to create napi Array");
          // The index is 32 bits wide because napi_set_element takes a uint32_t. With no values
          // the loop does not run and the caller gets an empty array, not null.
          for (uint32_t i = 0; i < values.size(); ++i) {
            auto v = js_string(env, values[i]);
            if (!v) return v;
            if (auto s = napi_set_element(env, array, i, *v); s != napi_ok)
              return fail(s, fmt::format("Failed to set element with index `{}`", i));
          }
          return array;
        } else {
          return joined_header_to_js(env, found);
        }
      });
}

napi_value response_http_version(napi_env env, napi_callback_info info) {
  return response_read<std::optional<std::string>>(env, info, read_http_version,
                                                    [](napi_env env, std::optional<std::string> v) {
                                                      // An unknown version becomes an empty string, unlike
                                                      // serverAddr and securityDetails, which give null
                                                      // when there is nothing to report.
                                                      return js_string(env, v.value_or(""));
                                                    });
}

napi_value response_server_addr(napi_env env, napi_callback_info info) {
  return response_read<std::optional<ServerAddr>>(
      env, info, read_server_addr, [](napi_env env, std::optional<ServerAddr> addr) -> JsResult<napi_value> {
        if (!addr) return js_null(env);
        napi_value object = nullptr;
        if (auto s = napi_create_object(env, &object); s != napi_ok) return fail(s, "Failed to create object");
        // Both values are created before the first property is defined, so a failed conversion
        // returns before the object has been touched.
        auto ip = js_string(env, addr->ip_address);
        if (!ip) return ip;
        auto port = js_number(env, addr->port);
        if (!port) return port;
        if (auto r = define_own_property(env, object, "ipAddress", *ip); !r) return std::unexpected(std::move(r.error()));
        if (auto r = define_own_property(env, object, "port", *port); !r) return std::unexpected(std::move(r.error()));
        return object;
      });
}

// Gives null when there are no details at all. When there are details but a field is missing, the
// object simply lacks that key: with only a protocol and an issuer it has two properties, and the
// others read as undefined in JavaScript.
napi_value response_security_details(napi_env env, napi_callback_info info) {
  return response_read<std::optional<SecurityDetails>>(
      env, info, read_security_details,
      [](napi_env env, std::optional<SecurityDetails> details) -> JsResult<napi_value> {
        if (!details) return js_null(env);
        napi_value object = nullptr;
        if (auto s = napi_create_object(env, &object); s != napi_ok) return fail(s, "Failed to create object");
        // An absent value counts as success and defines nothing. The object is captured by
        // reference, so the helpers must not outlive this converter.
        auto text = [&](const char* key, const std::optional<std::string>& v) -> JsResult<void> {
          if (!v) return {};
          auto s = js_string(env, *v);
          if (!s) return std::unexpected(std::move(s.error()));
          return define_own_property(env, object, key, *s);
        };
        auto number = [&](const char* key, const std::optional<double>& v) -> JsResult<void> {
          if (!v) return {};
          auto n = js_number(env, *v);
          if (!n) return std::unexpected(std::move(n.error()));
          return define_own_property(env, object, key, *n);
        };
        // The braced list is evaluated completely, from left to right, before the loop starts.
        // That order is the order in which the keys are defined. The loop only looks at the
        // results and returns the first error, so a failure in one field does not stop the later
        // ones from being attempted.
        for (auto r : {text("protocol", details->protocol), text("subjectName", details->subject_name),
                       text("issuer", details->issuer), number("validFrom", details->valid_from),
                       number("validTo", details->valid_to)})
          if (!r) return std::unexpected(std::move(r.error()));
        return object;
      });
}

// Passes this record's page along, so the Request object is made with the same page as the
// response it came from.
napi_value response_request(napi_env env, napi_callback_info info) {
  return sync_method<ResponseRecord>(env, info, 0, [](Call& call, ResponseRecord& self) {
    return request_to_js(call.env, self.record->request(), self.page);
  });
}

// The frame is not stored in the response. It is found through the request's frame id in the
// record's page, so a response without a request has no frame and gives null.
napi_value response_frame(napi_env env, napi_callback_info info) {
  return sync_method<ResponseRecord>(env, info, 0, [](Call& call, ResponseRecord& self) -> JsResult<napi_value> {
    const auto& request = self.record->request();
    if (!request) return js_null(call.env);
    return frame_to_js(call.env, find_frame_by_id(self.page, request->frame_id()));
  });
}

napi_value response_finished(napi_env env, napi_callback_info info) {
  return async_method<ResponseRecord>(
      env, info, 0,
      [](Call&, std::shared_ptr<ResponseRecord> self) -> JsResult<OutcomeFactory<void>> {
        return [response = self->record]() { return read_finished(response); };
      },
      [](napi_env env) { return js_null(env); });
}

// Ties each JavaScript name to its callback, so a new callback has to be listed here as well. All
// entries are methods: even `url` and `status` must be called with parentheses, unlike the getters
// of Route. headerValue and headerValues are two instances of one template.
const ClassDeclaration<ResponseRecord> response_class(
    "Response", {
                    method("allHeaders", response_all_headers),
                    method("body", response_body),
                    method("finished", response_finished),
                    method("frame", response_frame),
                    method("fromServiceWorker", response_from_service_worker),
                    method("headerValue", header_lookup<false>),
                    method("headerValues", header_lookup<true>),
                    method("headers", response_headers),
                    method("headersArray", response_headers_array),
                    method("httpVersion", response_http_version),
                    method("json", response_json),
                    method("ok", response_ok),
                    method("request", response_request),
                    method("securityDetails", response_security_details),
                    method("serverAddr", response_server_addr),
                    method("status", response_status),
                    method("statusText", response_status_text),
                    method("text", response_text),
                    method("url", response_url),
                });

}  // namespace

// A missing response becomes JavaScript null, so callers may pass an empty pointer. Otherwise the
// record takes over both the response and the page.
JsResult<napi_value> response_to_js(napi_env env, std::shared_ptr<Response> response, std::optional<Page> page) {
  if (!response) return js_null(env);
  return to_js(env, ResponseRecord{std::move(response), std::move(page)});
}

}  // namespace kestrune::binding
