#pragma once
// The Page members defined outside page.cpp, which lists the class.
#include <node_api.h>

namespace kestrune::binding {

// Screenshots and PDF documents (page_capture.cpp).
napi_value page_screenshot(napi_env env, napi_callback_info info);
napi_value page_screenshot_element(napi_env env, napi_callback_info info);
napi_value page_pdf(napi_env env, napi_callback_info info);

// Content, Markdown, text snapshots and highlights (page_content.cpp).
napi_value page_set_content(napi_env env, napi_callback_info info);
napi_value page_markdown(napi_env env, napi_callback_info info);
napi_value page_aria_snapshot(napi_env env, napi_callback_info info);
napi_value page_snapshot_for_ai(napi_env env, napi_callback_info info);
napi_value page_hide_highlight(napi_env env, napi_callback_info info);

}  // namespace kestrune::binding
