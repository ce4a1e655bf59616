/*
 * Runs runtime tasks on the JavaScript thread, driven by libuv handles. Other threads signal an
 * async handle, whose callback runs the queued jobs inside a Node-API callback scope, while a
 * prepare handle switches descriptor polling on and off with the presence of live tasks. A watch
 * has two halves: the PollWatch its user holds and the PollState shared with the host, whose
 * address the poll handle carries. The handles and the watch list belong to the loop's thread; the
 * async handle's pointer is also read by wake(), under a mutex. Teardown is asynchronous: the host
 * owns itself through self_ until its async and prepare handles have closed.
 */
#include "binding/node_host.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "binding/uv_subset.hpp"
#include "runtime/host_loop.hpp"
#include "runtime/runtime.hpp"

namespace kestrune::binding {

namespace {

// The handle types are opaque here, so libuv is asked for their size at run time. The memory is
// zeroed; null means out of memory, which callers test before the init call.
uv_handle_s* new_handle(int type) { return static_cast<uv_handle_s*>(std::calloc(1, uv_handle_size(type))); }
void free_handle(uv_handle_s* handle) { std::free(handle); }

class NodeHost;

// One descriptor watched on the loop.
struct PollState {
  // Cleared by close_watch, and null in the record it leaves on the closing handle, so on_poll
  // returns early in both cases.
  NodeHost* host = nullptr;  // while the watch is open
  uv_handle_s* poll = nullptr;
  int fd = -1;  // the watch's own duplicate
  std::function<rt::HostLoop::WatchTurn()> on_ready;
  std::function<void(bool)> on_watching;
  // True between a successful uv_poll_start and the next stop. It makes repeated starts and stops
  // harmless, and on_watching hears of changes only.
  bool started = false;
  std::chrono::steady_clock::time_point paused_until{};
  bool done = false;  // on_ready asked to stop, or the watch was dropped
};

class NodeHost final : public rt::HostLoop {
 public:
  explicit NodeHost(napi_env env) : env_(env) {}

  JsResult<void> open();
  // Runs the queued jobs inside a callback scope, so that promises settled there run their
  // reactions before the loop goes on.
  void run_jobs(const std::function<void()>& first = {});
  void close(napi_async_cleanup_hook_handle hook);
  napi_env env() const { return env_; }

  std::unique_ptr<Watch> watch_readable(int fd, std::function<WatchTurn()> on_ready,
                                        std::function<void(bool)> on_watching) override;
  void close_watch(const std::shared_ptr<PollState>& state);
  // Watches run while tasks of this host are live: a reply then wakes this thread, and
  // events alone never do.
  void update_watches();

 protected:
  // May run on another thread: uv_async_send is made for that. The lock keeps close() from closing
  // the handle between the test and the send.
  void wake() override {
    std::lock_guard lk(wake_m_);
    if (async_ != nullptr) uv_async_send(async_);
  }

 private:
  static void on_async(uv_handle_s* handle);
  static void on_prepare(uv_handle_s* handle);
  static void on_poll(uv_handle_s* handle, int status, int events);
  static void on_closed(uv_handle_s* handle);
  void start_watch(PollState& state);
  static void stop_watch(PollState& state);

  napi_env env_;
  uv_loop_s* loop_ = nullptr;
  std::mutex wake_m_;
  uv_handle_s* async_ = nullptr;  // under wake_m_ once open
  uv_handle_s* prepare_ = nullptr;
  napi_async_context context_ = nullptr;
  napi_ref resource_ = nullptr;
  std::vector<std::shared_ptr<PollState>> watches_;
  bool watching_ = false;
  bool any_paused_ = false;  // some watch waits for its pause to end
  // Kept by the loop's handles until the last of them has closed.
  std::shared_ptr<NodeHost> self_;
  // Counts the async and prepare handles still closing. Poll handles are freed by their own
  // callback and are not counted.
  int closing_ = 0;
  napi_async_cleanup_hook_handle hook_ = nullptr;

  friend JsResult<void> binding::install_node_host(napi_env env);
};

class PollWatch final : public rt::HostLoop::Watch {
 public:
  PollWatch(std::weak_ptr<NodeHost> host, std::shared_ptr<PollState> state)
      : host_(std::move(host)), state_(std::move(state)) {}
  ~PollWatch() override {
    auto host = host_.lock();
    if (!host) return;
    // Closed on the loop's thread; a host already gone has closed it itself.
    host->post([host, state = state_] {
      // The thread is checked again inside the job, because libuv handles must be closed on their
      // loop's thread. The captured state outlives this object.
      if (host->on_host_thread() && !host->detached()) host->close_watch(state);
    });
  }

 private:
  std::weak_ptr<NodeHost> host_;
  std::shared_ptr<PollState> state_;
};

JsResult<void> NodeHost::open() {
  if (auto s = napi_get_uv_event_loop(env_, &loop_); s != napi_ok || loop_ == nullptr) {
    return fail(s, "Failed to get the environment's event loop");
  }
  napi_value resource = nullptr;
  napi_value name = nullptr;
  if (auto s = napi_create_object(env_, &resource); s != napi_ok) return fail(s, "Failed to create object");
  if (auto s = napi_create_string_utf8(env_, "kestrune_host", NAPI_AUTO_LENGTH, &name); s != napi_ok) {
    return fail(s, "Failed to create napi string value");
  }
  if (auto s = napi_async_init(env_, resource, name, &context_); s != napi_ok) {
    return fail(s, "Failed to create the host's async context");
  }
  // A strong reference (count 1) keeps the resource object, since run_jobs needs it to open
  // callback scopes long after this call's handles are gone.
  if (auto s = napi_create_reference(env_, resource, 1, &resource_); s != napi_ok) {
    return fail(s, "failed to create napi ref");
  }
  async_ = new_handle(kestrune_uv_async);
  prepare_ = new_handle(kestrune_uv_prepare);
  if (async_ == nullptr || prepare_ == nullptr || uv_async_init(loop_, async_, on_async) != 0) {
    // Freed directly because neither handle has been initialised with the loop. After a successful
    // init the memory may go only once the handle has closed.
    free_handle(async_);
    free_handle(prepare_);
    async_ = prepare_ = nullptr;
    return fail(napi_generic_failure, "Failed to set up the host's event loop handles");
  }
  uv_handle_set_data(async_, this);
  // An unreferenced handle does not keep the loop alive, so an idle host lets the process exit.
  uv_unref(async_);
  uv_prepare_init(loop_, prepare_);
  uv_handle_set_data(prepare_, this);
  // Prepare callbacks run just before the loop polls for I/O, so the watches match the live tasks
  // before it can block.
  uv_prepare_start(prepare_, on_prepare);
  uv_unref(prepare_);
  return {};
}

void NodeHost::run_jobs(const std::function<void()>& first) {
  napi_handle_scope handles = nullptr;
  if (napi_open_handle_scope(env_, &handles) != napi_ok) return;
  napi_value resource = nullptr;
  napi_callback_scope scope = nullptr;
  // Without a callback scope the jobs still run; `scoped` then says there is none to close. The
  // scopes close in the reverse order of opening.
  const bool scoped = napi_get_reference_value(env_, resource_, &resource) == napi_ok &&
                      napi_open_callback_scope(env_, resource, context_, &scope) == napi_ok;
  run_queued(first);
  if (scoped) napi_close_callback_scope(env_, scope);
  napi_close_handle_scope(env_, handles);
}

void NodeHost::on_async(uv_handle_s* handle) {
  auto* host = static_cast<NodeHost*>(uv_handle_get_data(handle));
  // libuv may merge several sends into one callback, so one call here can stand for many wakes.
  host->run_jobs();
}

void NodeHost::on_prepare(uv_handle_s* handle) { static_cast<NodeHost*>(uv_handle_get_data(handle))->update_watches(); }

void NodeHost::update_watches() {
  const bool want = live_tasks() > 0;
  // With tasks live and watching_ already true this returns at once, unless a pause is pending.
  // With no live tasks a pause does not matter.
  if (want == watching_ && (!want || !any_paused_)) return;
  watching_ = want;
  // Cleared before the loop; start_watch sets it again for a watch whose pause is still running.
  any_paused_ = false;
  for (auto& state : watches_) {
    if (state->done) continue;
    if (want) {
      start_watch(*state);
    } else {
      stop_watch(*state);
    }
  }
}

void NodeHost::start_watch(PollState& state) {
  if (state.started || state.done) return;
  // A paused watch starts again on the first turn of the loop after its pause.
  if (std::chrono::steady_clock::now() < state.paused_until) {
    any_paused_ = true;
    return;
  }
  if (uv_poll_start(state.poll, kestrune_uv_readable, on_poll) != 0) return;
  state.started = true;
  if (state.on_watching) state.on_watching(true);
}

void NodeHost::stop_watch(PollState& state) {
  if (!state.started) return;
  uv_poll_stop(state.poll);
  state.started = false;
  if (state.on_watching) state.on_watching(false);
}

void NodeHost::on_poll(uv_handle_s* handle, int status, int) {
  auto* raw = static_cast<PollState*>(uv_handle_get_data(handle));
  NodeHost* host = raw->host;
  if (host == nullptr || raw->done) return;
  // Kept alive across the call: on_ready may end in the watch being dropped.
  std::shared_ptr<PollState> state;
  for (auto& s : host->watches_) {
    if (s.get() == raw) state = s;
  }
  if (!state) return;
  if (status < 0) {
    // A negative status is a libuv error. The watch ends without a call to on_ready, and `done`
    // keeps start_watch from reviving it.
    state->done = true;
    stop_watch(*state);
    return;
  }
  host->run_jobs([&] {
    const auto turn = state->on_ready();
    // The watch may have been closed during the call; its poll pointer is then null and must not
    // be used.
    if (state->done) return;
    if (turn == WatchTurn::Stop) {
      state->done = true;
      stop_watch(*state);
    } else if (turn == WatchTurn::Pause) {
      state->paused_until = std::chrono::steady_clock::now() + kWatchPause;
      stop_watch(*state);
      // Makes update_watches visit the watches again even though the presence of live tasks has
      // not changed.
      host->any_paused_ = true;
    }
  });
}

void NodeHost::on_closed(uv_handle_s* handle) {
  auto* host = static_cast<NodeHost*>(uv_handle_get_data(handle));
  free_handle(handle);
  if (host == nullptr) return;
  // Goes 2, 1, 0. Removing the hook tells Node that this cleanup has finished, so it waits for the
  // last close, and nothing may touch the host after the reset below.
  if (--host->closing_ == 0) {
    napi_remove_async_cleanup_hook(host->hook_);
    host->self_.reset();  // may delete the host
  }
}

std::unique_ptr<rt::HostLoop::Watch> NodeHost::watch_readable(int fd, std::function<WatchTurn()> on_ready,
                                                              std::function<void(bool)> on_watching) {
  if (!on_host_thread() || detached() || loop_ == nullptr) return nullptr;
  // The watch owns a duplicate, so the caller may close its own descriptor while the loop still
  // polls. CLOEXEC keeps the duplicate out of executed programs.
  int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return nullptr;
  auto state = std::make_shared<PollState>();
  state->poll = new_handle(kestrune_uv_poll);
  if (state->poll == nullptr || uv_poll_init(loop_, state->poll, own) != 0) {
    free_handle(state->poll);
    ::close(own);
    return nullptr;
  }
  state->host = this;
  state->fd = own;
  state->on_ready = std::move(on_ready);
  state->on_watching = std::move(on_watching);
  // A raw pointer is enough: watches_ owns the state until close_watch gives the handle other
  // data.
  uv_handle_set_data(state->poll, state.get());
  uv_unref(state->poll);
  watches_.push_back(state);
  // Needed when watching is already on, as update_watches would see no change and return early.
  if (watching_) start_watch(*state);
  return std::make_unique<PollWatch>(std::static_pointer_cast<NodeHost>(shared_from_this()), std::move(state));
}

void NodeHost::close_watch(const std::shared_ptr<PollState>& state) {
  std::erase(watches_, state);
  if (state->poll == nullptr) return;
  // Stopped before the callbacks are dropped, so on_watching still receives its false if the watch
  // was running.
  stop_watch(*state);
  state->done = true;
  state->on_ready = nullptr;
  state->on_watching = nullptr;
  uv_handle_s* poll = std::exchange(state->poll, nullptr);
  // The handle's close callback frees it and its descriptor; the state goes with the last
  // reference, so the handle keeps only what it needs.
  auto* keep = new PollState();
  keep->fd = std::exchange(state->fd, -1);
  state->host = nullptr;
  uv_handle_set_data(poll, keep);
  // uv_close finishes later. The descriptor stays open until the callback, so its number cannot be
  // reused while the loop still holds the handle.
  uv_close(poll, [](uv_handle_s* handle) {
    auto* kept = static_cast<PollState*>(uv_handle_get_data(handle));
    if (kept->fd >= 0) ::close(kept->fd);
    delete kept;
    free_handle(handle);
  });
}

void NodeHost::close(napi_async_cleanup_hook_handle hook) {
  hook_ = hook;
  detach();
  {
    std::lock_guard lk(wake_m_);
    // No more wakes: the handle is about to close.
    closing_ = 2;
    uv_close(async_, on_closed);
    async_ = nullptr;
  }
  uv_close(prepare_, on_closed);
  prepare_ = nullptr;
  // Iterates over a copy, because close_watch erases from watches_.
  for (auto state : std::vector(watches_)) close_watch(state);
  if (context_ != nullptr) napi_async_destroy(env_, context_);
  if (resource_ != nullptr) napi_delete_reference(env_, resource_);
  context_ = nullptr;
  resource_ = nullptr;
  rt::HostLoop::install(nullptr);
}

void cleanup_host(napi_async_cleanup_hook_handle handle, void* arg) {
  auto* host = static_cast<NodeHost*>(arg);
  host->close(handle);
}

}  // namespace

JsResult<void> install_node_host(napi_env env) {
  auto host = std::make_shared<NodeHost>(env);
  if (auto opened = host->open(); !opened) return opened;
  // A deliberate ownership cycle, broken in on_closed. It is made after open() has succeeded, so a
  // host that fails to open is deleted on return.
  host->self_ = host;
  if (auto s = napi_add_async_cleanup_hook(env, cleanup_host, host.get(), nullptr); s != napi_ok) {
    // Without a hook the host could outlive its loop: tasks stay on the workers.
    host->detach();
    return fail(s, "Failed to add the host's cleanup hook");
  }
  rt::HostLoop::install(host);
  return {};
}

bool can_settle_here(napi_env env) {
  if (!rt::on_worker_thread()) return false;
  auto host = rt::HostLoop::current();
  if (!host || host->detached() || !host->on_host_thread()) return false;
  // A different environment has its own napi_env, and its promises must not be settled from this
  // one. The cast relies on the current host being the NodeHost installed above.
  return static_cast<NodeHost*>(host.get())->env() == env;
}

}  // namespace kestrune::binding
