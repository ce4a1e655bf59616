#pragma once
// The Page methods defined outside page.cpp, which lists the class, by the file that
// defines them.
#include <node_api.h>

namespace kestrune::binding {

// What the page is and where it stands (page_identity.cpp).
napi_value page_context(napi_env env, napi_callback_info info);
napi_value page_frame(napi_env env, napi_callback_info info);
napi_value page_frames(napi_env env, napi_callback_info info);
napi_value page_locator(napi_env env, napi_callback_info info);
napi_value page_metrics(napi_env env, napi_callback_info info);
napi_value page_title(napi_env env, napi_callback_info info);
napi_value page_content(napi_env env, napi_callback_info info);
napi_value page_url(napi_env env, napi_callback_info info);

// Navigation and history (page_navigation.cpp).
napi_value page_go_back(napi_env env, napi_callback_info info);
napi_value page_go_forward(napi_env env, napi_callback_info info);
napi_value page_goto(napi_env env, napi_callback_info info);
napi_value page_reload(napi_env env, napi_callback_info info);

// Evaluation and scripts (page_evaluation.cpp).
napi_value page_add_init_script(napi_env env, napi_callback_info info);
napi_value page_add_script_tag(napi_env env, napi_callback_info info);
napi_value page_add_style_tag(napi_env env, napi_callback_info info);
napi_value page_evaluate(napi_env env, napi_callback_info info);
napi_value page_evaluate_handle(napi_env env, napi_callback_info info);
napi_value page_remove_init_script(napi_env env, napi_callback_info info);

// Element queries and reads by selector (page_queries.cpp).
napi_value page_dollar(napi_env env, napi_callback_info info);
napi_value page_dollar_dollar(napi_env env, napi_callback_info info);
napi_value page_query_selector(napi_env env, napi_callback_info info);
napi_value page_query_selector_all(napi_env env, napi_callback_info info);

// Actions that need more than the shared element methods (page_actions.cpp).
napi_value page_type_str(napi_env env, napi_callback_info info);

// Builders on the main frame (page_builders.cpp).
napi_value page_frame_locator(napi_env env, napi_callback_info info);
napi_value page_get_by_alt_text(napi_env env, napi_callback_info info);
napi_value page_get_by_label(napi_env env, napi_callback_info info);
napi_value page_get_by_placeholder(napi_env env, napi_callback_info info);
napi_value page_get_by_role(napi_env env, napi_callback_info info);
napi_value page_get_by_test_id(napi_env env, napi_callback_info info);
napi_value page_get_by_text(napi_env env, napi_callback_info info);
napi_value page_get_by_title(napi_env env, napi_callback_info info);

// Request interception (page_routes.cpp).
napi_value page_route(napi_env env, napi_callback_info info);
napi_value page_route_from_har(napi_env env, napi_callback_info info);
napi_value page_unroute(napi_env env, napi_callback_info info);
napi_value page_unroute_all(napi_env env, napi_callback_info info);

// Functions the page's scripts call (page_bindings.cpp).
napi_value page_expose_function(napi_env env, napi_callback_info info);

// Handlers that locator actions run first (page_locator_handlers.cpp).
napi_value page_add_locator_handler(napi_env env, napi_callback_info info);
napi_value page_remove_locator_handler(napi_env env, napi_callback_info info);

}  // namespace kestrune::binding
