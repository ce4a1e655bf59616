#pragma once
// A launched Firefox and its one WebDriver BiDi session.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "backend/async_tempdir.hpp"
#include "backend/bidi/transport.hpp"
#include "backend/child_process.hpp"
#include "error.hpp"
#include "runtime/lock.hpp"
#include "runtime/runtime.hpp"

namespace kestrune {

class BidiSession;

// What a Firefox launch hands to the browser that owns it.
struct BidiLaunch {
  // Killed (with its process group) when dropped without a close.
  ChildProcessRecord child;
  // "kestrune-firefox-…", removed with what Firefox wrote into it; none when
  // Firefox runs on the caller's profile folder, which stays.
  std::optional<AsyncTempDir> profile;
  std::shared_ptr<const BidiSession> session;
};

class BidiSession {
 public:
  std::string session_id = "unknown";
  std::string browser_name = "unknown";
  std::string browser_version = "unknown";
  BidiTransport transport;
  // Asked for at session start: every user context that does not say
  // otherwise accepts insecure certificates, the default one included.
  bool accepts_insecure_certs = false;
  // Held while Firefox creates a browsing context: two creations under way at
  // once can leave one of them unanswered.
  const std::shared_ptr<rt::Mutex<std::monostate>> context_creation = std::make_shared<rt::Mutex<std::monostate>>();

  // Starts Firefox with a profile of its own, reads its WebSocket address
  // from its standard error, connects, opens the session and subscribes to
  // the browsingContext, network, log, script and input events. `args` are
  // the caller's arguments; "--headless" among them is dropped (the flag
  // decides) and "--window-size=W,H" becomes "--width W --height H".
  // With `user_data_dir` Firefox runs on that folder (made when missing) as
  // its profile, whose preferences file the launch writes, and which stays.
  // With `accept_insecure_certs` the session asks for "acceptInsecureCerts".
  static rt::Task<Result<BidiLaunch>> launch(std::string executable, std::vector<std::string> args, bool headless,
                                             std::optional<std::string> user_data_dir = std::nullopt,
                                             bool accept_insecure_certs = false);
};

// The command line after the executable for a profile folder.
std::vector<std::string> firefox_arguments(std::string_view profile, const std::vector<std::string>& args,
                                           bool headless);
// The profile's preferences file for its downloads folder.
std::string firefox_user_js(std::string_view downloads_dir);
// The session address announced on one standard-error line, none when the
// line announces none.
std::optional<std::string> firefox_ws_address(std::string_view line);

}  // namespace kestrune
