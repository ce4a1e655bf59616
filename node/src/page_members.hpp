#pragma once
// The Page members defined outside page.cpp, which lists the class.
#include <node_api.h>

namespace kestrune::binding {

// Screenshots, PDF documents, content and text snapshots (page_capture.cpp).
napi_value page_screenshot(napi_env env, napi_callback_info info);
napi_value page_screenshot_element(napi_env env, napi_callback_info info);
napi_value page_pdf(napi_env env, napi_callback_info info);

}  // namespace kestrune::binding
