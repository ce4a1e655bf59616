#pragma once
// The few libuv functions the add-on calls on its environment's event loop. Node exports
// them to add-ons, but its headers are not part of the Node-API headers the build uses, so
// they are declared here from libuv's stable 1.x interface: handles are opaque and sized at
// run time (uv_handle_size), their user data goes through uv_handle_set_data.
#include <cstddef>

extern "C" {
struct uv_loop_s;
struct uv_handle_s;

enum kestrune_uv_handle_type { kestrune_uv_async = 1, kestrune_uv_poll = 8, kestrune_uv_prepare = 9 };
inline constexpr int kestrune_uv_readable = 1;

using kestrune_uv_async_cb = void (*)(uv_handle_s* handle);
using kestrune_uv_prepare_cb = void (*)(uv_handle_s* handle);
using kestrune_uv_poll_cb = void (*)(uv_handle_s* handle, int status, int events);
using kestrune_uv_close_cb = void (*)(uv_handle_s* handle);

std::size_t uv_handle_size(int type);
void uv_handle_set_data(uv_handle_s* handle, void* data);
void* uv_handle_get_data(const uv_handle_s* handle);
void uv_close(uv_handle_s* handle, kestrune_uv_close_cb close_cb);
void uv_unref(uv_handle_s* handle);

int uv_async_init(uv_loop_s* loop, uv_handle_s* async, kestrune_uv_async_cb cb);
int uv_async_send(uv_handle_s* async);
int uv_prepare_init(uv_loop_s* loop, uv_handle_s* prepare);
int uv_prepare_start(uv_handle_s* prepare, kestrune_uv_prepare_cb cb);
int uv_poll_init(uv_loop_s* loop, uv_handle_s* handle, int fd);
int uv_poll_start(uv_handle_s* handle, int events, kestrune_uv_poll_cb cb);
int uv_poll_stop(uv_handle_s* handle);
}
