/*
 * Builds the text of outgoing commands and sorts incoming messages with targeted field scans, so
 * that only a reply's result is parsed into a JSON tree. A scanned event holds just its method and
 * session id; update_navigation_state goes back to the raw message for the few fields it needs.
 * There, document requests are collected until a main-frame commit consumes them and resets the
 * lifecycle, and lifecycle events then add their bits. Events of a session must therefore be
 * applied in the order they arrived.
 */
#include "backend/cdp/message.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "backend/json_scan.hpp"
#include "util/json.hpp"
#include "util/json_depth.hpp"

namespace kestrune {


std::string write_command_text(std::uint64_t id, std::string_view method, const nlohmann::json& params,
                               std::optional<std::string_view> session_id) {
  return write_command_with_params(id, method, json::write(params), session_id);
}

std::string write_command_with_params(std::uint64_t id, std::string_view method, std::string_view params_text,
                                      std::optional<std::string_view> session_id) {
  std::string out;
  // The fixed text takes 45 bytes when a session id is present, which leaves 19 of the 64 for the
  // id's digits. Escapes may need more; the string then simply grows.
  out.reserve(params_text.size() + method.size() + (session_id ? session_id->size() : 0) + 64);
  out += "{\"id\":";
  // A 64-bit id has at most 20 digits, so the conversion cannot run out of room and `ec` needs no
  // check.
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, id);
  out.append(digits, end);
  out += ",\"method\":";
  json::append_quoted(out, method);
  out += ",\"params\":";
  out += params_text;
  if (session_id) {
    out += ",\"sessionId\":";
    json::append_quoted(out, *session_id);
  }
  out += '}';
  // The NUL counts towards the string's size, so a sender that writes size() bytes includes it.
  out.push_back('\0');
  return out;
}

std::variant<ScannedReply, ScannedEvent> scan_message(std::string_view message) {
  // The top-level members either kind may need, found in one pass.
  static constexpr std::array<std::string_view, 5> kKeys{"id", "error", "result", "method", "sessionId"};
  std::array<std::optional<std::string_view>, kKeys.size()> found;
  json_scan::find_fields(message, kKeys, found);
  // The names bind by position and must stay in the order of kKeys.
  const auto& [raw_id, error, raw_result, raw_method, raw_session] = found;
  std::uint64_t id = 0;
  // Without an id the value stays 0, and anything with id 0 is taken for an event below.
  if (raw_id) id = json_scan::leading_number(*raw_id);
  if (id > 0) {
    // An error wins over a result. Its text is empty when it has no "message" member, and "CDP
    // error" when that member yields no text.
    if (error) {
      std::string text;
      if (auto raw_message = json_scan::find_field(*error, "message")) {
        auto t = json_scan::string_text(*raw_message);
        text = t ? std::string(*t) : std::string("CDP error");
      }
      return ScannedReply{id, std::unexpected(CoreError::protocol("CDP", std::move(text)))};
    }
    // A reply that has no result member succeeds with an empty object.
    nlohmann::json result = nlohmann::json::object();
    if (raw_result) {
      auto parsed = json::parse(*raw_result, json::kOutside);
      if (parsed) {
        result = std::move(*parsed);
      } else if (json::is_too_deep(parsed.error())) {
        // Beyond what the library reads: this command fails, the connection goes on.
        return ScannedReply{id, std::unexpected(CoreError::protocol("CDP", json::too_deep_text()))};
      }
    }
    return ScannedReply{id, std::move(result)};
  }
  auto text_of = [](const std::optional<std::string_view>& raw) {
    return raw ? json_scan::string_text(*raw).value_or(std::string_view{}) : std::string_view{};
  };
  // These are views, not copies: the message's buffer must outlive the event. A missing field
  // becomes an empty view.
  return ScannedEvent{text_of(raw_method), text_of(raw_session)};
}

bool update_navigation_state(LockedNavigationState& nav, std::string_view method,
                             std::string_view message) {
  if (method == "Page.frameStartedNavigating") {
    auto lock = nav.lock();
    // No frame id is read here, so the start of a child frame's navigation counts as well.
    nav.state.started_count += 1;
    return true;
  }
  if (method == "Inspector.targetCrashed") {
    auto lock = nav.lock();
    nav.state.crashed = true;
    return true;
  }
  if (method == "Page.frameNavigated") {
    auto params = json_scan::find_field(message, "params");
    if (!params) return false;
    auto frame = json_scan::find_field(*params, "frame");
    // A frame with a parentId is a child frame; its commit must not replace the main frame's
    // document.
    if (!frame || json_scan::find_field(*frame, "parentId")) return false;
    // Copied because the state outlives the message, and before locking to keep the locked part
    // short.
    std::string loader_id(json_scan::field_text(*frame, "loaderId"));
    std::string frame_id(json_scan::field_text(*frame, "id"));
    auto lock = nav.lock();
    auto& seen = nav.state.document_requests;
    // Must run before the list is cleared. With requests [A, B] seen, a commit of loader B gives
    // true; a following commit of loader C with no new request gives false.
    nav.state.document_from_network = std::find(seen.begin(), seen.end(), loader_id) != seen.end();
    seen.clear();
    if (!frame_id.empty()) nav.state.main_frame_id = std::move(frame_id);
    nav.state.loader_id = std::move(loader_id);
    // Assigned rather than or-ed, so the previous document's bits go: 7 becomes 1.
    nav.state.lifecycle = NavigationState::kCommitted;
    nav.state.navigated_count += 1;
    return true;
  }
  if (method == "Network.requestWillBeSent") {
    // Recorded here, in arrival order, and not only by the page's network task,
    // which may run behind: a navigation that has committed can tell whether
    // its document's request is still to be recorded there. The request comes
    // before its document's commit.
    auto params = json_scan::find_field(message, "params");
    if (!params) return false;
    auto request_id = json_scan::field_text(*params, "requestId");
    // Only a document's own request has its loader id as request id; scripts, images and the like
    // stop here.
    if (request_id.empty() || request_id != json_scan::field_text(*params, "loaderId")) return false;
    auto frame_id = json_scan::field_text(*params, "frameId");
    auto lock = nav.lock();
    if (!nav.state.main_frame_id.empty() && frame_id != nav.state.main_frame_id) return false;
    auto& seen = nav.state.document_requests;
    // A redirect keeps its request id.
    if (std::find(seen.begin(), seen.end(), request_id) != seen.end()) return false;
    // At 32 entries the oldest goes before the new one is added.
    if (seen.size() >= NavigationState::kDocumentRequests) seen.erase(seen.begin());
    seen.emplace_back(request_id);
    // No wake-up is needed: the list is only used at the next commit, which wakes the waiters
    // itself.
    return false;
  }
  if (method == "Page.navigatedWithinDocument") {
    auto lock = nav.lock();
    nav.state.within_document_count += 1;
    return true;
  }
  if (method == "Page.lifecycleEvent") {
    auto params = json_scan::find_field(message, "params");
    if (!params) return false;
    auto name = json_scan::field_text(*params, "name");
    std::uint8_t flag = 0;
    if (name == "DOMContentLoaded") {
      flag = NavigationState::kDomContentLoaded;
    } else if (name == "load") {
      flag = NavigationState::kLoad;
    } else {
      return false;
    }
    auto loader_id = json_scan::field_text(*params, "loaderId");
    auto lock = nav.lock();
    // A late event of the previous document carries another loader id; without this test its
    // "load" would mark the new document as loaded.
    if (loader_id != nav.state.loader_id) return false;
    // Bits add up within one document: 1 after the commit, 3 with DOMContentLoaded, 7 with load.
    nav.state.lifecycle |= flag;
    return true;
  }
  return false;
}

// "Page.frameNavigated" gives "Page". A text that starts with a dot gives an empty domain, not
// nothing.
std::optional<std::string_view> method_domain(std::string_view method) {
  auto dot = method.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  return method.substr(0, dot);
}

}  // namespace kestrune
