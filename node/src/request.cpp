// The JavaScript class Request: one network request a page made, as the browser reported
// it, with its redirects, its timing and the wait for its response.
#include <node_api.h>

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
#include "page/frame.hpp"
#include "util/text.hpp"

namespace kestrune::binding {

namespace {

using RequestRecord = NetworkRecord<Request>;

// Builds a plain object from name and number pairs, in the order given. The first step that fails
// ends it, and its error is returned in place of the half-filled object.
JsResult<napi_value> number_object(napi_env env, std::initializer_list<std::pair<const char*, double>> entries) {
  auto object = js_object(env);
  if (!object) return object;
  for (const auto& [name, value] : entries) {
    auto v = js_number(env, value);
    if (!v) return v;
    if (auto r = define_own_property(env, *object, name, *v); !r) return std::unexpected(std::move(r.error()));
  }
  return object;
}

// The body as text: none when there is no body or it is not UTF-8.
std::optional<std::string> post_text(const Request& request) {
  const auto& body = request.post_data();
  // A missing body and an empty one differ: an empty body is present and goes on to the checks
  // below.
  if (!body) return std::nullopt;
  std::string text(body->begin(), body->end());
  // The text is taken whole or not at all: a single byte that UTF-8 does not allow, such as 0xFF,
  // makes the result none.
  if (!text::is_utf8(text)) return std::nullopt;
  return text;
}

// Adapts a short function of environment and record to a method without arguments. The body is
// captured by reference, so it must run before this returns, as it does for a synchronous method.
template <class Body>
napi_value sync_member(napi_env env, napi_callback_info info, Body body) {
  return sync_method<RequestRecord>(env, info, 0, [&](Call& call, RequestRecord& self) { return body(call.env, self); });
}

napi_value request_url(napi_env env, napi_callback_info info) {
  return sync_member(env, info, [](napi_env env, RequestRecord& self) { return js_string(env, self.record->url()); });
}

napi_value request_method(napi_env env, napi_callback_info info) {
  return sync_member(env, info, [](napi_env env, RequestRecord& self) { return js_string(env, self.record->method()); });
}

napi_value request_resource_type(napi_env env, napi_callback_info info) {
  return sync_member(env, info,
                     [](napi_env env, RequestRecord& self) { return js_string(env, self.record->resource_type()); });
}

napi_value request_is_navigation(napi_env env, napi_callback_info info) {
  return sync_member(env, info,
                     [](napi_env env, RequestRecord& self) { return js_boolean(env, self.record->is_navigation()); });
}

// Answers null for every request and does not look at the record.
napi_value request_service_worker(napi_env env, napi_callback_info info) {
  return sync_member(env, info, [](napi_env env, RequestRecord&) { return js_null(env); });
}

// Reads the headers the record holds now, without waiting. allHeaders and headersArray go through
// a task instead.
napi_value request_headers(napi_env env, napi_callback_info info) {
  return sync_member(env, info,
                     [](napi_env env, RequestRecord& self) { return string_object(env, self.record->headers()); });
}

// Null has two meanings here: no body, or a body that is not UTF-8 text. postDataBuffer tells them
// apart, since it returns the bytes in the second case.
napi_value request_post_data(napi_env env, napi_callback_info info) {
  return sync_member(env, info, [](napi_env env, RequestRecord& self) -> JsResult<napi_value> {
    auto text = post_text(*self.record);
    if (!text) return js_null(env);
    return js_string(env, *text);
  });
}

napi_value request_post_data_buffer(napi_env env, napi_callback_info info) {
  return sync_member(env, info, [](napi_env env, RequestRecord& self) -> JsResult<napi_value> {
    const auto& body = self.record->post_data();
    if (!body) return js_null(env);
    napi_value buffer = nullptr;
    void* data = nullptr;
    // The bytes are copied, so a script that writes into the buffer does not change the record,
    // and the buffer stays valid after the record has gone. The `data` pointer is required by the
    // call but not used.
    if (auto s = napi_create_buffer_copy(env, body->size(), body->data(), &data, &buffer); s != napi_ok)
      return fail(s, "Failed to create napi buffer");
    return buffer;
  });
}

napi_value request_post_data_json(napi_env env, napi_callback_info info) {
  return sync_member(env, info, [](napi_env env, RequestRecord& self) -> JsResult<napi_value> {
    // Tested before parsing, so a missing or binary body gives null and not a parse error. Only
    // text that can't be read as JSON reaches the error below.
    if (!post_text(*self.record)) return js_null(env);
    auto value = self.record->post_data_json();
    if (!value) return std::unexpected(js_error_from_core_text(value.error()));
    return json_to_js(env, *value);
  });
}

napi_value request_failure(napi_env env, napi_callback_info info) {
  return sync_member(env, info, [](napi_env env, RequestRecord& self) -> JsResult<napi_value> {
    auto failure = self.record->failure();
    // Null means that no failure is recorded, which is also the case while the request is still
    // under way.
    if (!failure) return js_null(env);
    return string_object(env, std::map<std::string, std::string>{{"errorText", *failure}});
  });
}

napi_value request_timing(napi_env env, napi_callback_info info) {
  return sync_member(env, info, [](napi_env env, RequestRecord& self) {
    // The timing is copied once, so the fields below come from a single reading of the record even
    // if the request moves on meanwhile.
    const RequestTiming t = self.record->timing();
    return number_object(env, {{"startTime", t.start_time},
                               {"domainLookupStart", t.domain_lookup_start},
                               {"domainLookupEnd", t.domain_lookup_end},
                               {"connectStart", t.connect_start},
                               {"secureConnectionStart", t.secure_connection_start},
                               {"connectEnd", t.connect_end},
                               {"requestStart", t.request_start},
                               {"responseStart", t.response_start},
                               {"responseEnd", t.response_end}});
  });
}

// The start of a redirect chain has no earlier request, and request_to_js turns that null pointer
// into null. The page is passed along so that frame() can search it on the returned object too.
napi_value request_redirected_from(napi_env env, napi_callback_info info) {
  return sync_member(env, info, [](napi_env env, RequestRecord& self) {
    return request_to_js(env, self.record->redirected_from(), self.page);
  });
}

// The same in the other direction: null while no later request is known.
napi_value request_redirected_to(napi_env env, napi_callback_info info) {
  return sync_member(env, info, [](napi_env env, RequestRecord& self) {
    return request_to_js(env, self.record->redirected_to(), self.page);
  });
}

// The frame is searched for at each call, so one that has left the page since the request was made
// is no longer found.
napi_value request_frame(napi_env env, napi_callback_info info) {
  return sync_member(env, info, [](napi_env env, RequestRecord& self) {
    return frame_to_js(env, find_frame_by_id(self.page, self.record->frame_id()));
  });
}

// An asynchronous read: its failures reject with the core error's text alone.
template <class T, class Read, class Convert>
napi_value request_read(napi_env env, napi_callback_info info, Read read, Convert convert) {
  // T, the type of the result, must be named by the caller; `read` and `convert` are deduced.
  // `read` makes the task that waits, and `convert` turns its result into a JavaScript value.
  return async_method<RequestRecord>(
      env, info, 0,
      [read](Call&, std::shared_ptr<RequestRecord> self) -> JsResult<OutcomeFactory<T>> {
        // The shared pointer is captured and passed on, which keeps the record alive until the
        // task ends even if JavaScript drops its Request object.
        return [read, self]() { return read(self); };
      },
      convert);
}

// The record's error is turned into a JavaScript error here, because `convert` runs only on
// success.
rt::Task<Outcome<HeaderList>> read_all_headers(std::shared_ptr<RequestRecord> self) {
  auto headers = co_await self->record->all_headers();
  if (!headers) co_return std::unexpected(js_error_from_core_text(headers.error()));
  co_return std::move(*headers);
}

// The result is handed on directly, with no error to translate as in read_all_headers.
rt::Task<Outcome<HeaderList>> read_raw_headers(std::shared_ptr<RequestRecord> self) {
  co_return co_await self->record->raw_headers();
}

// Carries the page next to the response, because the converting step gets only the task's result
// and not the record it came from.
struct Answered {
  std::shared_ptr<Response> response;
  std::optional<Page> page;
};

rt::Task<Outcome<Answered>> read_response(std::shared_ptr<RequestRecord> self) {
  auto response = co_await self->record->response();
  // The pointer is passed on as it came, null included.
  co_return Answered{std::move(response), self->page};
}

rt::Task<Outcome<RequestSizes>> read_sizes(std::shared_ptr<RequestRecord> self) {
  auto sizes = co_await self->record->sizes();
  if (!sizes) co_return std::unexpected(js_error_from_core_text(sizes.error()));
  co_return *sizes;
}

// Fields that share a name are grouped before the object is built, since an object holds one value
// for each name.
napi_value request_all_headers(napi_env env, napi_callback_info info) {
  return request_read<HeaderList>(env, info, read_all_headers, [](napi_env env, HeaderList headers) {
    return string_object(env, group_headers_by_name(headers));
  });
}

// Gives one entry for each header in the list, so repeated names such as Set-Cookie stay separate
// and in order.
napi_value request_headers_array(napi_env env, napi_callback_info info) {
  return request_read<HeaderList>(env, info, read_raw_headers,
                                  [](napi_env env, HeaderList headers) { return header_pairs_to_js(env, headers); });
}

napi_value request_response(napi_env env, napi_callback_info info) {
  return request_read<Answered>(env, info, read_response, [](napi_env env, Answered answered) {
    return response_to_js(env, std::move(answered.response), std::move(answered.page));
  });
}

// Stops at the largest 32-bit value and does not wrap: 5,000,000,000 becomes 4,294,967,295, where
// a plain cast would give 705,032,704.
std::uint32_t saturated(std::uint64_t n) {
  return n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(n);
}

napi_value request_sizes(napi_env env, napi_callback_info info) {
  return request_read<RequestSizes>(env, info, read_sizes, [](napi_env env, RequestSizes s) {
    // A double holds each 32-bit whole number exactly, so nothing is lost on the way to
    // JavaScript.
    return number_object(env, {{"requestBodySize", double(saturated(s.request_body_size))},
                               {"requestHeadersSize", double(saturated(s.request_headers_size))},
                               {"responseBodySize", double(saturated(s.response_body_size))},
                               {"responseHeadersSize", double(saturated(s.response_headers_size))}});
  });
}

// Does not use request_read, which takes no arguments: the name must be read from the call before
// the task starts.
napi_value request_header_value(napi_env env, napi_callback_info info) {
  return async_method<RequestRecord>(
      env, info, 1,
      [](Call& call, std::shared_ptr<RequestRecord> self) -> JsResult<OutcomeFactory<NamedHeaders>> {
        auto name = read_string(call.env, call.arg(0));
        if (!name) return std::unexpected(std::move(name.error()));
        // Only the request itself is captured, not the page, since reading headers doesn't need
        // it. Both are passed as copies.
        return [request = self->record, name = std::move(*name)]() { return read_named_headers(request, name); };
      },
      [](napi_env env, NamedHeaders found) { return joined_header_to_js(env, found); });
}

// The strings are the names JavaScript sees, and some differ from the functions behind them:
// isNavigationRequest is served by request_is_navigation.
const ClassDeclaration<RequestRecord> request_class("Request", {
                                                                   method("allHeaders", request_all_headers),
                                                                   method("failure", request_failure),
                                                                   method("frame", request_frame),
                                                                   method("headerValue", request_header_value),
                                                                   method("headers", request_headers),
                                                                   method("headersArray", request_headers_array),
                                                                   method("isNavigationRequest", request_is_navigation),
                                                                   method("method", request_method),
                                                                   method("postData", request_post_data),
                                                                   method("postDataBuffer", request_post_data_buffer),
                                                                   method("postDataJSON", request_post_data_json),
                                                                   method("redirectedFrom", request_redirected_from),
                                                                   method("redirectedTo", request_redirected_to),
                                                                   method("resourceType", request_resource_type),
                                                                   method("response", request_response),
                                                                   method("serviceWorker", request_service_worker),
                                                                   method("sizes", request_sizes),
                                                                   method("timing", request_timing),
                                                                   method("url", request_url),
                                                               });

}  // namespace

// Returns a copy of the first frame whose id is exactly the same. A missing page or id gives none
// before a frame is looked at.
std::optional<Frame> find_frame_by_id(const std::optional<Page>& page, const std::optional<std::string>& frame_id) {
  if (!page || !frame_id) return std::nullopt;
  for (auto& frame : page->frames())
    if (frame.frame_id() == *frame_id) return frame;
  return std::nullopt;
}

// Turns each pair into an object with `name` and `value`, keeping the order and the duplicates. A
// failure at one entry drops the whole array and returns the error.
JsResult<napi_value> header_pairs_to_js(napi_env env, const HeaderList& headers) {
  napi_value array = nullptr;
  if (auto s = napi_create_array_with_length(env, headers.size(), &array); s != napi_ok)
    return fail(s, "Failed to create napi Array");
  // The array was created at its full length, so each index is filled in turn and an empty list
  // gives an empty array.
  for (uint32_t i = 0; i < headers.size(); ++i) {
    auto object = js_object(env);
    if (!object) return object;
    auto name = js_string(env, headers[i].first);
    if (!name) return name;
    auto value = js_string(env, headers[i].second);
    if (!value) return value;
    if (auto r = define_own_property(env, *object, "name", *name); !r) return std::unexpected(std::move(r.error()));
    if (auto r = define_own_property(env, *object, "value", *value); !r) return std::unexpected(std::move(r.error()));
    if (auto s = napi_set_element(env, array, i, *object); s != napi_ok)
      return fail(s, fmt::format("Failed to set element with index `{}`", i));
  }
  return array;
}

JsResult<napi_value> request_to_js(napi_env env, std::shared_ptr<Request> request, std::optional<Page> page) {
  // Lets callers pass a pointer that may be null, as the redirect methods do, without testing it
  // first.
  if (!request) return js_null(env);
  return to_js(env, RequestRecord{std::move(request), std::move(page)});
}

// Builds a new request from what the route holds, so the result is separate from a record that the
// page's events may carry for the same request.
JsResult<napi_value> route_request_to_js(napi_env env, const Route::Request& route) {
  RequestInit init;
  init.request_id = route.request_id;
  init.url = route.url;
  init.method = route.method;
  init.resource_type = route.resource_type;
  // An absent body stays absent, so postData gives null for it and not an empty string.
  if (route.post_data) init.post_data = Bytes(route.post_data->begin(), route.post_data->end());
  init.headers = HeaderMap(route.headers.begin(), route.headers.end());
  // No page is attached, so frame() on this object finds no frame, and requests reached from it
  // have no page either.
  return request_to_js(env, Request::create(std::move(init)), std::nullopt);
}

}  // namespace kestrune::binding
