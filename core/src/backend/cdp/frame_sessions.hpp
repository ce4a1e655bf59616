#pragma once
// The frames of a page that the browser runs in processes of their own (frames
// of another site in a browser that isolates sites). Each such frame is a
// target of its own, attached through the page's session (or the session of
// the frame above it) with a flat session of its own: its documents, script
// contexts and elements are reached through that session only. The page keeps
// one record per such session: the frames it holds, their script contexts, and
// the page objects its calls answered.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "events/frame_info.hpp"
#include "runtime/lock.hpp"
#include "runtime/notify.hpp"
#include "runtime/runtime.hpp"

namespace kestrune {

struct CdpPage;

// One frame target's session.
struct CdpFrameSession {
  std::string session_id;
  // The same, as the commands of a page record or an element take it.
  std::shared_ptr<const std::optional<std::string>> session;
  // The target's id, which is its top frame's id.
  std::string target_id;
  // Frame id -> the id of that frame's default context in this session.
  std::shared_ptr<rt::RwLock<std::unordered_map<std::string, std::int64_t>>> contexts =
      std::make_shared<rt::RwLock<std::unordered_map<std::string, std::int64_t>>>();
  // Set once the page-side engine is registered for this session's documents.
  std::shared_ptr<std::atomic<bool>> engine_installed = std::make_shared<std::atomic<bool>>(false);
  // Set once its set-up has answered (its frames are known from then on).
  std::atomic<bool> ready{false};
};

// The frame sessions of one page. The lock is held for single look-ups and
// updates only.
class CdpFrameSessions {
 public:
  CdpFrameSessions() = default;
  CdpFrameSessions(const CdpFrameSessions&) = delete;
  CdpFrameSessions& operator=(const CdpFrameSessions&) = delete;

  // A new session: its top frame is held by it from now on.
  void add(std::shared_ptr<CdpFrameSession> session, FrameInfo top);
  // Forgets a session, its frames and its objects; the record, to end its
  // tasks, when it was known.
  std::shared_ptr<CdpFrameSession> remove(const std::string& session_id);
  // Forgets every session (the page ended); their records.
  std::vector<std::shared_ptr<CdpFrameSession>> take_all();
  // Keeps a task of a session, ended with it; a session already gone ends it at once.
  void keep_task(const std::string& session_id, std::function<void()> abort);

  std::shared_ptr<CdpFrameSession> session(const std::string& session_id) const;
  // The session that holds a frame; none for a frame of the page's own session.
  std::shared_ptr<CdpFrameSession> of_frame(const std::string& frame_id) const;
  // The session whose calls answered a page object; none for the page's own.
  std::shared_ptr<CdpFrameSession> of_object(std::string_view object_id) const;

  // A frame a session reported (attached or navigated): name and URL kept
  // when the report has none.
  void note_frame(const std::string& session_id, FrameInfo info);
  // A frame that left a session (removed, or moved into a process of its own).
  void forget_frame(const std::string& session_id, const std::string& frame_id);
  // Notes the page objects a session's reply names, so later calls on them go there.
  void note_objects(const std::string& session_id, const nlohmann::json& reply);
  // The frames every session holds, top frames first.
  std::vector<FrameInfo> frames() const;
  // The parent of a frame any session holds.
  std::optional<std::string> parent_of(const std::string& frame_id) const;

  // Marks a session's set-up answered and wakes the waits for it.
  void mark_ready(const std::string& session_id);
  // Whether every one of `target_ids` has a session that is set up (an id
  // without a session counts as not ready).
  bool all_ready(const std::vector<std::string>& target_ids) const;
  rt::Notify& changed() { return changed_; }

 private:
  struct Held {
    std::string session_id;
    FrameInfo info;
  };
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<CdpFrameSession>> sessions_;
  std::map<std::string, std::vector<std::function<void()>>> tasks_;
  std::unordered_map<std::string, Held> frames_;
  // "<session key>.<context>" of an object id -> session id.
  std::unordered_map<std::string, std::string> objects_;
  rt::Notify changed_;
};

// The part of a page object's id that names the script context it lives in
// (all but the last dot-separated field); none for an id without one.
std::optional<std::string_view> object_context_key(std::string_view object_id);

// A copy of the page record whose commands go to another session.
CdpPage page_in_session(const CdpPage& page, const std::shared_ptr<CdpFrameSession>& session);

// The page record whose commands reach a frame: a copy bound to the frame's
// own session (its context table and engine flag with it) when a frame
// session holds the frame, else the page's record itself.
CdpPage page_for_frame(const CdpPage& page, const std::string& frame_id);
// The same for the session whose calls answered a page object.
CdpPage page_for_object(const CdpPage& page, std::string_view object_id);
// Notes the page objects of a reply that `routed` (from page_for_frame or
// page_for_object) received, when it is bound to a frame session.
void note_reply_objects(const CdpPage& page, const CdpPage& routed, const nlohmann::json& reply);

// Starts the page's task that gives every frame target attached through the
// page's session (or a frame session of the page) its own set-up: its domains
// enabled, its frame events fed into the page's frame records, the engine as
// the page has it, and then its release. Ends with the page.
void spawn_frame_session_task(const CdpPage& page);

// Waits until every frame target of the page the browser lists (type
// "iframe" under `page_target_id`) has a set-up session in the page's record,
// at most `limit`: a target that goes meanwhile holds nothing up for longer.
rt::Task<void> await_frame_sessions(CdpPage page, std::string page_target_id,
                                    std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

}  // namespace kestrune
