#pragma once
// The text of CDP commands and the first look at incoming CDP messages.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.hpp"

namespace kestrune {

// Per CDP session: the main frame's current document and how far it has loaded.
struct NavigationState {
  static constexpr std::uint8_t kCommitted = 1;
  static constexpr std::uint8_t kDomContentLoaded = 2;
  static constexpr std::uint8_t kLoad = 4;

  std::string loader_id;
  std::uint64_t started_count = 0;
  std::uint64_t navigated_count = 0;
  bool crashed = false;
  std::uint8_t lifecycle = 0;
  // Whether the current document came over the network: a document request
  // (one whose id is its loader id) with the document's loader id arrived after
  // the previous main-frame commit.
  bool document_from_network = false;
  // The main frame's id, from its latest commit (empty before one was seen).
  std::string main_frame_id;
  // The ids of the main frame's document requests since its last commit
  // (of any frame while its id is unknown), oldest first, at most
  // kDocumentRequests: other frames' requests, however many, do not push
  // the main frame's out.
  std::vector<std::string> document_requests;
  static constexpr std::size_t kDocumentRequests = 32;
  // Moves within a document (a fragment, a history entry of the same
  // document), of any frame.
  std::uint64_t within_document_count = 0;

  bool operator==(const NavigationState&) const = default;
};

// A NavigationState behind its lock. Hold the lock only to read or make one
// update, never across a suspension point.
struct LockedNavigationState {
  std::mutex mutex;
  NavigationState state;

  std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex); }
};

// `{"id":N,"method":"M","params":P[,"sessionId":"S"]}` followed by one NUL byte.
// The method and session id are JSON-escaped; the parameters are written
// compactly with object members in ascending key order (invalid UTF-8 in a
// text becomes U+FFFD).
std::string write_command_text(std::uint64_t id, std::string_view method, const nlohmann::json& params,
                               std::optional<std::string_view> session_id);
// The same around parameters already written as one JSON object's text.
std::string write_command_with_params(std::uint64_t id, std::string_view method, std::string_view params_text,
                                      std::optional<std::string_view> session_id);

// An incoming reply: its positive id and the result or the error it carries.
struct ScannedReply {
  std::uint64_t id = 0;
  Result<nlohmann::json> result;
};

// An incoming event: the texts of its top-level method and session id.
struct ScannedEvent {
  std::string_view method;
  std::string_view session_id;
};

// Tells replies from events by scanning top-level fields only.
std::variant<ScannedReply, ScannedEvent> scan_message(std::string_view message);

// Applies one event of the session to its navigation state. Returns whether
// the session's waiters must be woken; the lock is released on return.
bool update_navigation_state(LockedNavigationState& nav, std::string_view method,
                             std::string_view message);

// The domain of a method: its text before the first dot, or nothing.
std::optional<std::string_view> method_domain(std::string_view method);

}  // namespace kestrune
