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

// Time-outs, emulation, viewport, headers, storage state and focus (page_settings.cpp).
napi_value page_default_timeout(napi_env env, napi_callback_info info);
napi_value page_set_default_timeout(napi_env env, napi_callback_info info);
napi_value page_set_default_navigation_timeout(napi_env env, napi_callback_info info);
napi_value page_is_closed(napi_env env, napi_callback_info info);
napi_value page_emulate_media(napi_env env, napi_callback_info info);
napi_value page_set_viewport_size(napi_env env, napi_callback_info info);
napi_value page_viewport_size(napi_env env, napi_callback_info info);
napi_value page_set_extra_http_headers(napi_env env, napi_callback_info info);
napi_value page_storage_state(napi_env env, napi_callback_info info);
napi_value page_bring_to_front(napi_env env, napi_callback_info info);

}  // namespace kestrune::binding
