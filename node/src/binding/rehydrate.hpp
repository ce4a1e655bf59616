#pragma once
// Evaluation results (serialized values) rebuilt as JavaScript values, on the JavaScript
// thread.
#include <node_api.h>

#include <cstdint>
#include <unordered_map>

#include "binding/js_error.hpp"
#include "values/serialized_value.hpp"

namespace kestrune::binding {

// The containers already built in one conversion, by id: a Reference gives back the very
// same object, so shared and cyclic structures keep their shape.
using IdTable = std::unordered_map<uint32_t, napi_value>;

// Rebuilds `value` (whose byte buffers are moved into the new array buffers). Object entries
// become own data properties in entry order ("__proto__" included). A Handle anywhere fails
// (InvalidArg); a constructor that throws (BigInt of a bad text, a typed array of a byte
// length its element size does not divide) fails with PendingException, its exception
// still pending for the caller to take.
JsResult<napi_value> rehydrate(napi_env env, SerializedValue& value, IdTable& ids);
JsResult<napi_value> rehydrate(napi_env env, SerializedValue& value);

}  // namespace kestrune::binding
