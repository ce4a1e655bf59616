/*
 * Tracks the frames that the browser runs in other processes, each behind its own protocol
 * session, and routes a page's commands to the right session. One task per page listens for iframe
 * targets: an attach records the session and starts two event listeners and a set-up task, while a
 * detach or the page's end drops the record and aborts them. CdpFrameSessions keeps its tables
 * under one mutex and wakes waiters when sessions come, go or become ready; await_frame_sessions
 * builds on that. page_for_frame and page_for_object read the tables and return a page record
 * bound to the session found.
 */
#include "backend/cdp/frame_sessions.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include "backend/cdp/engine.hpp"
#include "backend/cdp/page.hpp"
#include "backend/cdp/page_events.hpp"
#include "backend/cdp/router.hpp"
#include "events/frame_cache.hpp"
#include "events/frame_tree.hpp"
#include "network/page_gone.hpp"
#include "runtime/runtime.hpp"
#include "util/json.hpp"

namespace kestrune {

// ---- The record ------------------------------------------------------------------------

void CdpFrameSessions::add(std::shared_ptr<CdpFrameSession> session, FrameInfo top) {
  {
    std::lock_guard lock(mutex_);
    // Copied out first, because the session pointer is moved into the table below while its id is
    // still needed as the key.
    const std::string id = session->session_id;
    frames_[top.frame_id] = Held{id, std::move(top)};
    sessions_[id] = std::move(session);
  }
  changed_.notify_waiters();
}

// Drops the session together with its frames, its object contexts and its tasks, so that no lookup
// leads to it any more. Returns null for an unknown id, which frame_targets_task uses to tell
// another page's session from its own.
std::shared_ptr<CdpFrameSession> CdpFrameSessions::remove(const std::string& session_id) {
  std::shared_ptr<CdpFrameSession> removed;
  std::vector<std::function<void()>> aborts;
  {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) return nullptr;
    removed = std::move(it->second);
    sessions_.erase(it);
    std::erase_if(frames_, [&](const auto& entry) { return entry.second.session_id == session_id; });
    std::erase_if(objects_, [&](const auto& entry) { return entry.second == session_id; });
    if (auto tasks = tasks_.find(session_id); tasks != tasks_.end()) {
      aborts = std::move(tasks->second);
      tasks_.erase(tasks);
    }
  }
  // Run after the lock is released, so that nothing an abort sets off can end up waiting for the
  // mutex held here.
  for (auto& abort : aborts) abort();
  changed_.notify_waiters();
  return removed;
}

// Empties the tables in one locked step and hands the sessions to the caller, who still has to
// take them off the list of hosts.
std::vector<std::shared_ptr<CdpFrameSession>> CdpFrameSessions::take_all() {
  std::vector<std::shared_ptr<CdpFrameSession>> out;
  std::map<std::string, std::vector<std::function<void()>>> tasks;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, session] : sessions_) out.push_back(std::move(session));
    sessions_.clear();
    frames_.clear();
    objects_.clear();
    tasks.swap(tasks_);
  }
  for (auto& [id, aborts] : tasks)
    for (auto& abort : aborts) abort();
  changed_.notify_waiters();
  return out;
}

// Ties a running task to its session. If the session was removed between the task's start and this
// call, no later removal would find the task, so it is aborted at once instead.
void CdpFrameSessions::keep_task(const std::string& session_id, std::function<void()> abort) {
  {
    std::lock_guard lock(mutex_);
    if (sessions_.contains(session_id)) {
      tasks_[session_id].push_back(std::move(abort));
      return;
    }
  }
  abort();
}

std::shared_ptr<CdpFrameSession> CdpFrameSessions::session(const std::string& session_id) const {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(session_id);
  return it == sessions_.end() ? nullptr : it->second;
}

// Goes from the frame to its session id and from there to the session. Null means that no frame
// session holds the frame, and routing then stays with the page's own session.
std::shared_ptr<CdpFrameSession> CdpFrameSessions::of_frame(const std::string& frame_id) const {
  std::lock_guard lock(mutex_);
  auto held = frames_.find(frame_id);
  if (held == frames_.end()) return nullptr;
  auto it = sessions_.find(held->second.session_id);
  return it == sessions_.end() ? nullptr : it->second;
}

std::shared_ptr<CdpFrameSession> CdpFrameSessions::of_object(std::string_view object_id) const {
  auto key = object_context_key(object_id);
  if (!key) return nullptr;
  std::lock_guard lock(mutex_);
  // A page that has noted no objects is done here, without building a key string.
  if (objects_.empty()) return nullptr;
  auto held = objects_.find(std::string(*key));
  if (held == objects_.end()) return nullptr;
  auto it = sessions_.find(held->second);
  return it == sessions_.end() ? nullptr : it->second;
}

// Merges what a report carries into what is known: a frame recorded with a url keeps it when a
// later Page.frameAttached, which has no url, arrives. A frame reported by a different session
// passes over to that one.
void CdpFrameSessions::note_frame(const std::string& session_id, FrameInfo info) {
  if (info.frame_id.empty()) return;
  std::lock_guard lock(mutex_);
  // A late report of a session already removed must not bring its frames back.
  if (!sessions_.contains(session_id)) return;
  // The entry is built from a copy of info, so its fields are still intact for the merge below
  // when the frame exists already.
  auto [it, added] = frames_.try_emplace(info.frame_id, Held{session_id, info});
  if (added) return;
  Held& held = it->second;
  held.session_id = session_id;
  if (info.parent_frame_id) held.info.parent_frame_id = std::move(info.parent_frame_id);
  if (!info.name.empty()) held.info.name = std::move(info.name);
  if (!info.url.empty()) held.info.url = std::move(info.url);
}

void CdpFrameSessions::forget_frame(const std::string& session_id, const std::string& frame_id) {
  std::lock_guard lock(mutex_);
  // A frame that moved on into another session is that session's now.
  if (auto it = frames_.find(frame_id); it != frames_.end() && it->second.session_id == session_id) frames_.erase(it);
}

namespace {

// Every "objectId" a reply names, as deep as it goes.
void collect_object_ids(const nlohmann::json& value, std::vector<std::string_view>& out, int depth = 0) {
  // Bounds the recursion: the reply itself is depth 0, so containers down to 8 levels below it are
  // searched and deeper ones are ignored.
  if (depth > 8) return;
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it.key() == "objectId" && it.value().is_string())
        out.push_back(it.value().get_ref<const std::string&>());
      else if (it.value().is_structured())
        collect_object_ids(it.value(), out, depth + 1);
    }
  } else if (value.is_array()) {
    for (const auto& item : value) collect_object_ids(item, out, depth + 1);
  }
}

}  // namespace

// Remembers which session answered with these objects, so that of_object can send later calls on
// them to the same place. What is stored is the context part of the id: "5.1.7" and "5.1.9" share
// the single entry "5.1". The reply is searched before the lock is taken.
void CdpFrameSessions::note_objects(const std::string& session_id, const nlohmann::json& reply) {
  std::vector<std::string_view> ids;
  collect_object_ids(reply, ids);
  if (ids.empty()) return;
  std::lock_guard lock(mutex_);
  if (!sessions_.contains(session_id)) return;
  for (auto id : ids)
    if (auto key = object_context_key(id)) objects_[std::string(*key)] = session_id;
}

// Lists the root frame of each session, the one whose id is the session's target id, before the
// frames inside them.
std::vector<FrameInfo> CdpFrameSessions::frames() const {
  std::vector<FrameInfo> tops;
  std::vector<FrameInfo> others;
  std::lock_guard lock(mutex_);
  for (const auto& [id, held] : frames_) {
    auto session = sessions_.find(held.session_id);
    const bool top = session != sessions_.end() && session->second->target_id == id;
    (top ? tops : others).push_back(held.info);
  }
  tops.insert(tops.end(), others.begin(), others.end());
  return tops;
}

// Gives nothing both for an unknown frame and for a known one without a recorded parent.
std::optional<std::string> CdpFrameSessions::parent_of(const std::string& frame_id) const {
  std::lock_guard lock(mutex_);
  auto it = frames_.find(frame_id);
  if (it == frames_.end()) return std::nullopt;
  return it->second.info.parent_frame_id;
}

// The flag is stored before the waiters are woken, so a waiter that checks all_ready again finds
// it set. session() takes and releases the lock itself, which is why none is held here.
void CdpFrameSessions::mark_ready(const std::string& session_id) {
  if (auto found = session(session_id)) found->ready.store(true);
  changed_.notify_waiters();
}

// Looks the target ids up as frame ids, since an iframe target has the id of its frame. A target
// without a recorded frame counts as not ready, and an empty list counts as ready.
bool CdpFrameSessions::all_ready(const std::vector<std::string>& target_ids) const {
  std::lock_guard lock(mutex_);
  for (const auto& target : target_ids) {
    auto held = frames_.find(target);
    if (held == frames_.end()) return false;
    auto it = sessions_.find(held->second.session_id);
    if (it == sessions_.end() || !it->second->ready.load()) return false;
  }
  return true;
}

// Cuts the last dotted part off an object id: "123.4.56" gives "123.4". An id without a dot, or
// with its last dot in front as in ".7", gives nothing. The view shares the argument's storage, so
// callers copy it before keeping it.
std::optional<std::string_view> object_context_key(std::string_view object_id) {
  auto dot = object_id.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return object_id.substr(0, dot);
}

// ---- Routing -----------------------------------------------------------------------------

namespace {

// Copies the page and swaps the three members that belong to a session; the rest, such as the
// transport, stays the page's. They have to change together, because a context id means something
// only in the session that reported it and the engine is registered per session.
CdpPage bound_to(const CdpPage& page, const std::shared_ptr<CdpFrameSession>& session) {
  CdpPage routed = page;
  routed.session_id = session->session;
  routed.execution_contexts = session->contexts;
  routed.engine_installed = session->engine_installed;
  return routed;
}

}  // namespace

// Falls back to the page's own record when there is no table or no frame session holds the frame,
// so the result can be used in either case.
CdpPage page_for_frame(const CdpPage& page, const std::string& frame_id) {
  if (!page.frame_sessions) return page;
  auto session = page.frame_sessions->of_frame(frame_id);
  return session ? bound_to(page, session) : page;
}

CdpPage page_for_object(const CdpPage& page, std::string_view object_id) {
  if (!page.frame_sessions) return page;
  auto session = page.frame_sessions->of_object(object_id);
  return session ? bound_to(page, session) : page;
}

void note_reply_objects(const CdpPage& page, const CdpPage& routed, const nlohmann::json& reply) {
  // Compares the shared pointers, not the ids: bound_to puts in another pointer, so equal ones
  // mean that the page's own session answered. Such objects need no entry, because page_for_object
  // falls back to the page for them.
  if (!page.frame_sessions || routed.session_id == page.session_id || !routed.session_id->has_value()) return;
  page.frame_sessions->note_objects(**routed.session_id, reply);
}

// ---- The tasks ---------------------------------------------------------------------------

namespace {

using rt::broadcast::RecvError;

// Waits past receive errors other than Closed, and gives null once the channel is closed, which
// ends the callers' loops. The receiver is taken by reference and has to outlive the await; both
// callers keep it in their own coroutine frame.
rt::Task<CdpEvent> next_event(CdpEventReceiver& rx) {
  for (;;) {
    auto r = co_await rx.recv();
    if (r) co_return std::move(*r);
    if (r.error().kind == RecvError::Kind::Closed) co_return nullptr;
  }
}

// Missing members become empty strings, which note_frame treats as not reported.
FrameInfo frame_info_of(const nlohmann::json& frame) {
  return FrameInfo{json::string_or(json::member(frame, "id")), json::as_string(json::member(frame, "parentId")),
                   json::string_or(json::member(frame, "name")), json::string_or(json::member(frame, "url"))};
}

// The page's frame records take a frame session's reports at once: events
// emitted before the page's frame tracking starts would otherwise be missed.
void record_frame(const std::shared_ptr<FrameCache>& cache, const FrameInfo& info, bool navigated) {
  if (!cache || info.frame_id.empty()) return;
  std::lock_guard lock(cache->mutex);
  if (navigated) cache->upsert(info);
  else cache->attach(info);
}

// A frame session's frame and script-context events: kept in its own context
// table (its context ids are its process's) and fed to the page's frame
// records. Its documents' load events are not the page's.
rt::Task<void> frame_session_events(CdpEventReceiver rx, std::shared_ptr<CdpFrameSession> session,
                                    std::shared_ptr<CdpFrameSessions> sessions, std::shared_ptr<FrameCache> cache,
                                    EventTaskContext events) {
  // The subscription covers a whole domain with the events of other sessions in it, so each
  // message is matched against this session's id first.
  const std::optional<std::string> filter(session->session_id);
  while (auto message = co_await next_event(rx)) {
    if (!strict_session_match(*message, filter)) continue;
    auto method = json::as_str(json::member(*message, "method"));
    if (!method || *method == "Page.domContentEventFired" || *method == "Page.loadEventFired") continue;
    const nlohmann::json& params = json::member(*message, "params");
    if (*method == "Page.frameAttached") {
      FrameInfo info{json::string_or(json::member(params, "frameId")),
                     json::as_string(json::member(params, "parentFrameId")), {}, {}};
      sessions->note_frame(session->session_id, info);
      record_frame(cache, info, false);
    } else if (*method == "Page.frameNavigated") {
      FrameInfo info = frame_info_of(json::member(params, "frame"));
      sessions->note_frame(session->session_id, info);
      record_frame(cache, info, true);
    } else if (*method == "Page.frameDetached") {
      if (auto id = json::as_str(json::member(params, "frameId"))) {
        sessions->forget_frame(session->session_id, std::string(*id));
        // With the reason "swap" the frame goes on in another process, so the page's records keep
        // it and only this session lets go of it. Other reasons mark it detached.
        if (cache && json::as_str(json::member(params, "reason")) != std::optional<std::string_view>("swap")) {
          std::lock_guard lock(cache->mutex);
          cache->mark_detached(std::string(*id));
        }
      }
    }
    co_await handle_frame_event(*message, *session->contexts, events);
  }
}

// A frame target's set-up: what a page session enables, the engine when the
// page has it, then its release. A target that was running already (a page
// adopted with its frames) reports its frames from its tree.
rt::Task<void> set_up_frame_session(CdpPage page, std::shared_ptr<CdpFrameSession> session, bool waiting) {
  SessionSetup setup{.session_id = session->session_id, .resume = waiting};
  // Marked before the awaits below, so that a utility call routed here during the set-up doesn't
  // register the engine a second time. If the set-up fails the mark is taken back, and a later
  // call registers it.
  if (page.engine_installed->load()) {
    setup.init_script = cdp_engine_source();
    session->engine_installed->store(true);
  }
  auto set_up = co_await CdpPage::init_session(page.transport, std::move(setup));
  if (!set_up) session->engine_installed->store(false);
  // A target that was waiting has reported nothing yet, and its frames will reach the listeners as
  // events. One already running may have reported them before the listeners existed, so they are
  // read from its tree.
  if (!waiting) {
    auto tree = co_await page.transport.send_command("Page.getFrameTree", nlohmann::json::object(),
                                                     session->session_id);
    if (tree) {
      std::vector<FrameInfo> frames;
      if (const nlohmann::json* top = json::find(*tree, "frameTree")) flatten_cdp_frame_tree(*top, frames);
      for (FrameInfo& frame : frames) {
        page.frame_sessions->note_frame(session->session_id, frame);
        // A frame without a url is noted for routing but not announced as navigated.
        if (frame.url.empty()) continue;
        // Recorded before the event goes out, so that a listener looking the frame up finds it.
        // The frame is moved into the event, so this must stay the last use.
        record_frame(page.cells.frame_cache, frame, true);
        page.cells.event_context.emit(PageEvent{PageEvent::Kind::FrameNavigated, std::move(frame)});
      }
    }
  }
  // Reached also when the set-up or the tree request failed, so that await_frame_sessions doesn't
  // sit out its limit for this frame.
  page.frame_sessions->mark_ready(session->session_id);
}

// Ends the page's frame sessions with its task.
struct EndFrameSessions {
  std::shared_ptr<CdpFrameSessions> sessions;
  std::shared_ptr<OutOfProcessFrames> hosts;
  std::string own;
  // Runs however the task ends, also when its coroutine is destroyed while waiting. The last call
  // takes back the host entry that spawn_frame_session_task made for the page's own session.
  ~EndFrameSessions() {
    for (const auto& session : sessions->take_all()) hosts->remove_host(session->session_id);
    hosts->remove_host(own);
  }
};

// Records the session before starting its tasks, because keep_task aborts at once a task whose
// session it doesn't know.
void attach_frame_session(const CdpPage& page, const nlohmann::json& params) {
  const nlohmann::json& info = json::member(params, "targetInfo");
  auto session_id = json::as_str(json::member(params, "sessionId"));
  auto target_id = json::as_str(json::member(info, "targetId"));
  if (!session_id || !target_id) return;
  auto session = std::make_shared<CdpFrameSession>();
  session->session_id = std::string(*session_id);
  session->session = std::make_shared<const std::optional<std::string>>(session->session_id);
  session->target_id = std::string(*target_id);
  page.out_of_process_frames->add(session->target_id);
  // Frame targets attached through this one are the page's too.
  page.out_of_process_frames->add_host(session->session_id);
  page.frame_sessions->add(session, FrameInfo{session->target_id, json::as_string(json::member(info, "parentFrameId")),
                                              {}, json::string_or(json::member(info, "url"))});
  // Taken before its domains are enabled, so that nothing they report is missed.
  auto& router = *page.transport.router();
  auto page_events = router.subscribe_domain("Page");
  auto runtime_events = router.subscribe_domain("Runtime");
  // The abort handle stays with the session, and the join handle is let go, so the task runs
  // unattended until it ends or the session is removed.
  auto keep = [&](rt::JoinHandle<void> handle) {
    page.frame_sessions->keep_task(session->session_id, handle.abort_handle());
    handle.detach();
  };
  keep(rt::spawn(frame_session_events(std::move(page_events), session, page.frame_sessions, page.cells.frame_cache,
                                      page.cells.event_context)));
  // Gets no frame cache: frame reports come in the Page domain, which the listener above handles.
  keep(rt::spawn(frame_session_events(std::move(runtime_events), session, page.frame_sessions, nullptr,
                                      page.cells.event_context)));
  // A missing flag counts as not waiting, and the frames are then read from the tree.
  const bool waiting = json::as_bool(json::member(params, "waitingForDebugger")) == std::optional<bool>(true);
  keep(rt::spawn(set_up_frame_session(page, session, waiting)));
}

rt::Task<void> frame_targets_task(CdpPage page, CdpEventReceiver targets) {
  using namespace boost::asio::experimental::awaitable_operators;
  const std::string own = page.session_id->value_or(std::string());
  EndFrameSessions on_exit{page.frame_sessions, page.out_of_process_frames, own};
  for (;;) {
    auto next = next_event(targets);
    auto gone = page.gone->wait();
    // Completes with whichever comes first and cancels the other; index 1 means that the page is
    // gone.
    auto first = co_await (std::move(next) || std::move(gone));
    if (first.index() == 1) co_return;
    CdpEvent message = std::move(std::get<0>(first));
    if (!message) co_return;
    auto method = json::as_str(json::member(*message, "method"));
    const nlohmann::json& params = json::member(*message, "params");
    if (method == std::optional<std::string_view>("Target.attachedToTarget")) {
      // This id, on the message itself, names the session that reported the attach; the one in
      // params is the new session.
      auto parent = json::as_str(json::member(*message, "sessionId"));
      if (!parent) continue;
      // Targets events of other pages arrive here too. An attach counts when it was reported by
      // the page's own session or by one of its frame sessions, which is how frames nested in such
      // frames are found.
      if (*parent != own && !page.frame_sessions->session(std::string(*parent))) continue;
      if (json::as_str(json::member(params, {"targetInfo", "type"})) != std::optional<std::string_view>("iframe"))
        continue;
      attach_frame_session(page, params);
    } else if (method == std::optional<std::string_view>("Target.detachedFromTarget")) {
      auto session_id = json::as_str(json::member(params, "sessionId"));
      if (!session_id) continue;
      const std::string id(*session_id);
      // The host entry is removed only if the session was this page's; otherwise it belongs to
      // another page's task.
      if (page.frame_sessions->remove(id)) page.out_of_process_frames->remove_host(id);
    }
  }
}

}  // namespace

// Waits, for at most about the given limit, until the iframe targets directly under the page are
// set up. It reports no outcome: a failed target request, a passed deadline and a page that is
// gone simply end the wait.
rt::Task<void> await_frame_sessions(CdpPage page, std::string page_target_id, std::chrono::milliseconds limit) {
  // Counted from before the target request, so the time that takes comes off the wait below.
  const auto deadline = rt::Clock::now() + limit;
  auto targets = co_await page.transport.send_command("Target.getTargets", nlohmann::json::object());
  if (!targets) co_return;
  std::vector<std::string> frames;
  const nlohmann::json& infos = json::member(*targets, "targetInfos");
  if (!infos.is_array()) co_return;
  for (const auto& info : infos) {
    if (json::as_str(json::member(info, "type")) != std::optional<std::string_view>("iframe")) continue;
    if (json::as_str(json::member(info, "parentId")) != std::optional<std::string_view>(page_target_id)) continue;
    if (auto id = json::as_str(json::member(info, "targetId"))) frames.emplace_back(*id);
  }
  while (!frames.empty()) {
    // The waiter is made before the check, so that a change between the check and the wait is not
    // lost. The end of the page wakes it as well, since take_all notifies after emptying the
    // tables.
    auto changed = page.frame_sessions->changed().notified();
    if (page.frame_sessions->all_ready(frames) || rt::Clock::now() >= deadline || page.gone->is_set()) co_return;
    auto wait = changed.wait();
    auto waited = co_await rt::with_deadline<void>(deadline, std::move(wait));
    if (!waited) co_return;
  }
}

void spawn_frame_session_task(const CdpPage& page) {
  // Without a session of its own the page has no id to match attach events against, so no task is
  // started.
  if (!page.session_id->has_value()) return;
  page.out_of_process_frames->add_host(**page.session_id);
  // The task holds the page's record's shared parts only while the page lives.
  rt::spawn(frame_targets_task(page, page.transport.router()->subscribe_domain("Target"))).detach();
}

}  // namespace kestrune
