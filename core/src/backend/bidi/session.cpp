/*
 * Starts a Firefox process and opens a WebDriver BiDi session with it. BidiSession::launch
 * prepares a profile folder with a user.js, spawns Firefox with its standard error piped, reads
 * that pipe until a WebSocket address shows up, connects, then sends session.new and
 * session.subscribe in that order. Once there is a temporary profile or a process to clean up, a
 * failed step goes through abandon before its error is returned. The helpers outside the anonymous
 * namespace are pure text work: they build the command line and user.js and pick the address out
 * of a line.
 */
#include "backend/bidi/session.hpp"

#include <filesystem>
#include <fstream>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/bidi/firefox_preferences.hpp"
#include "backend/websocket.hpp"
#include "util/output_tail.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace kestrune {

namespace {

namespace asio = boost::asio;

// The timeout error in read_ws_address repeats this as 15000 milliseconds, so the two change
// together. The deadline is checked between reads, so the wait can run over by about one
// kLineWait.
constexpr auto kAddressWait = std::chrono::seconds(15);
constexpr auto kLineWait = std::chrono::seconds(1);
constexpr std::size_t kStderrBuffer = 8192;

// Escapes the value and adds the surrounding quotes itself: a"b comes out as "a\"b". Other bytes
// pass through unchanged.
std::string pref_text(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}

// Callers put a prefix such as "tempdir: " in front, so Io and Backend errors give their bare text
// here and other kinds their full text().
std::string error_text(const CoreError& e) {
  if (const auto* io = e.get_if<CoreError::Io>()) return io->text;
  if (const auto* backend = e.get_if<CoreError::Backend>()) return backend->text;
  return e.text();
}

// Stops a Firefox started for a launch that failed, then removes its profile.
rt::Task<CoreError> abandon(ChildProcessRecord* record, const std::optional<AsyncTempDir>& profile, CoreError error) {
  // The process is gone before its profile is removed, so it cannot write into the folder
  // meanwhile. A null record means nothing was spawned; an empty profile means there is no
  // temporary folder to delete.
  if (record) co_await record->kill_and_wait();
  if (profile) co_await profile->remove();
  co_return error;
}

// The first session address Firefox announces on standard error.
rt::Task<Result<std::string>> read_ws_address(ChildProcess& child, UniqueFd stderr_fd) {
  auto ex = co_await asio::this_coro::executor;
  // release() passes ownership of the descriptor to the stream, which closes it when this
  // coroutine ends.
  asio::posix::stream_descriptor pipe(ex, stderr_fd.release());
  // Outlives the single reads: bytes that arrived after a line break wait here for the next round.
  std::string buffer;
  // What Firefox wrote before it ended tells why (no display, say).
  OutputTail seen;
  const auto deadline = rt::Clock::now() + kAddressWait;
  for (;;) {
    if (rt::Clock::now() >= deadline)
      co_return std::unexpected(CoreError::timeout(15000, std::string("waiting for Firefox BiDi WebSocket URL in stderr")));
    // Held in a named variable because the coroutine reaches pipe and buffer through the lambda
    // object, which has to live until the await is over.
    auto read_line = [&pipe, &buffer]() -> rt::Task<std::pair<boost::system::error_code, std::size_t>> {
      boost::system::error_code ec;
      auto n = co_await asio::async_read_until(pipe, asio::dynamic_buffer(buffer, kStderrBuffer), '\n',
                                               asio::redirect_error(asio::use_awaitable, ec));
      co_return std::pair{ec, n};
    };
    auto read = co_await rt::with_timeout(kLineWait, read_line());
    if (read && !read->first) {
      // The count includes the line break: with "a\nbc" in the buffer it is 2, and "bc" stays for
      // the next read.
      std::string line = buffer.substr(0, read->second);
      buffer.erase(0, read->second);
      if (!text::is_utf8(line))
        co_return std::unexpected(CoreError::backend("Firefox stderr read error: stream did not contain valid UTF-8"));
      if (auto address = firefox_ws_address(line)) co_return std::move(*address);
      seen.add(line);
      continue;
    }
    // The buffer is full at kStderrBuffer bytes without a line break. It has to be emptied, or the
    // next read would fail the same way at once. Invalid UTF-8 is no error here, since the cut can
    // fall inside a character.
    if (read && read->first == asio::error::not_found) {
      // A line longer than the buffer: examined as far as it goes.
      std::string line = std::exchange(buffer, std::string());
      if (auto address = firefox_ws_address(line); address && text::is_utf8(line)) co_return std::move(*address);
      seen.add(line);
      continue;
    }
    // End of stream and an aborted read are not failures yet: the exit check below decides what
    // they mean.
    if (read && read->first && read->first != asio::error::eof && read->first != asio::error::operation_aborted)
      co_return std::unexpected(CoreError::backend(fmt::format("Firefox stderr read error: {}", read->first.message())));
    // The end of the stream, or a second without a whole line.
    auto exited = child.has_exited();
    // A check that itself fails counts as still running, so the loop goes on until the deadline.
    if (exited && *exited) {
      auto status = child.try_wait();
      std::string status_text = status && *status ? (*status)->text() : std::string("unknown");
      seen.add(std::exchange(buffer, std::string()));  // a last line without its line break
      seen.end();
      const std::string lines = co_await seen.text_at_end(std::chrono::milliseconds(0));
      co_return std::unexpected(OutputTail::with_output(
          CoreError::backend(fmt::format("Firefox exited during startup with status: {}", status_text)), lines));
    }
    // After the end of the stream each read returns at once; the pause keeps the loop from
    // spinning while Firefox is still alive.
    if (read && read->first == asio::error::eof) co_await rt::sleep(std::chrono::milliseconds(50));
  }
}

}  // namespace

std::vector<std::string> firefox_arguments(std::string_view profile, const std::vector<std::string>& args,
                                           bool headless) {
  // Port 0 leaves the choice of a free port to the system, which is why the address has to be read
  // from standard error.
  std::vector<std::string> out = {"--remote-debugging-port", "0", "--profile", std::string(profile), "--no-remote"};
  if (headless) out.push_back("--headless");
  constexpr std::string_view kWindowSize = "--window-size=";
  for (const auto& arg : args) {
    if (arg == "--headless") continue;
    // "--window-size=800,600" becomes "--width 800 --height 600", as four separate arguments. A
    // size without a comma is dropped whole.
    if (arg.size() >= kWindowSize.size() && arg.starts_with(kWindowSize)) {
      std::string_view size = std::string_view(arg).substr(kWindowSize.size());
      auto comma = size.find(',');
      if (comma == std::string_view::npos) continue;
      out.push_back("--width");
      out.emplace_back(size.substr(0, comma));
      out.push_back("--height");
      out.emplace_back(size.substr(comma + 1));
      continue;
    }
    out.push_back(arg);
  }
  return out;
}

std::string firefox_user_js(std::string_view downloads_dir) {
  // Already quoted and escaped, so {0} stands without quotes in the template.
  const std::string path = pref_text(downloads_dir);
  std::string out = fmt::format(
      "// Downloads land in the profile's own folder without a question.\n"
      "user_pref(\"browser.download.folderList\", 2);\n"
      "user_pref(\"browser.download.dir\", {0});\n"
      "user_pref(\"browser.download.lastDir\", {0});\n"
      "user_pref(\"browser.download.useDownloadDir\", true);\n"
      "user_pref(\"browser.download.manager.showWhenStarting\", false);\n"
      "user_pref(\"browser.download.alwaysOpenPanel\", false);\n"
      "user_pref(\"browser.helperApps.alwaysAsk.force\", false);\n"
      "user_pref(\"browser.helperApps.neverAsk.saveToDisk\", \"application/octet-stream, application/pdf\");\n",
      path);
  out += kFirefoxPreferences;
  return out;
}

std::optional<std::string> firefox_ws_address(std::string_view line) {
  auto at = line.find("ws://");
  if (at == std::string_view::npos) return std::nullopt;
  std::string address(text::trim(line.substr(at)));
  // An address ending in "/" gains "session", one ending in "/session" stays as it is, any other
  // gains "/session".
  if (!address.ends_with("/session")) address += address.ends_with('/') ? "session" : "/session";
  return address;
}

rt::Task<Result<BidiLaunch>> BidiSession::launch(std::string executable, std::vector<std::string> args,
                                                 bool headless, std::optional<std::string> user_data_dir,
                                                 bool accept_insecure_certs) {
  // Stays empty when the caller gave a folder, so no clean-up path ever removes that folder.
  std::optional<AsyncTempDir> profile;
  std::filesystem::path profile_path;
  if (user_data_dir) {
    std::error_code absolute_error;
    // The path goes onto the command line and into user.js, so it is made absolute; if that fails,
    // it is used as given.
    profile_path = std::filesystem::absolute(*user_data_dir, absolute_error);
    if (absolute_error) profile_path = *user_data_dir;
  } else {
    auto made = AsyncTempDir::create("kestrune-firefox-");
    if (!made) co_return std::unexpected(CoreError::backend(fmt::format("tempdir: {}", error_text(made.error()))));
    // Read before the move below empties `made`.
    profile_path = made->path();
    profile = std::move(*made);
  }
  const std::filesystem::path downloads = profile_path / "downloads";
  std::error_code ec;
  // Also creates the profile folder itself when missing, as the parent of downloads; user.js is
  // written into it next.
  std::filesystem::create_directories(downloads, ec);
  if (ec)
    co_return std::unexpected(co_await abandon(
        nullptr, profile, CoreError::backend(fmt::format("downloads dir: {}", text::os_error_text(ec.value())))));
  {
    // The block closes the file before Firefox is spawned. An existing user.js in the folder is
    // replaced, not extended.
    std::ofstream prefs(profile_path / "user.js", std::ios::binary | std::ios::trunc);
    if (prefs) prefs << firefox_user_js(downloads.native());
    if (!prefs) {
      // Copied at once, before later calls can change errno; a zero is reported as EIO.
      int err = errno;
      co_return std::unexpected(co_await abandon(
          nullptr, profile, CoreError::backend(fmt::format("write prefs: {}", text::os_error_text(err ? err : EIO)))));
    }
  }

  SpawnOptions opts;
  opts.program = executable;
  opts.args = firefox_arguments(profile_path.native(), args, headless);
  opts.env.emplace_back("MOZ_CRASHREPORTER_DISABLE", "1");
  opts.std_in = Stdio::null();
  opts.std_out = Stdio::null();
  opts.std_err = Stdio::pipe();
  setsid_pre_exec(opts);
  auto child = spawn_process(opts);
  if (!child)
    co_return std::unexpected(co_await abandon(
        nullptr, profile, CoreError::backend(fmt::format("Firefox launch: {}", error_text(child.error())))));
  child->set_kill_on_drop(true);
  // Taken out while `child` still owns it, since the next line moves the child into the record.
  UniqueFd stderr_fd = child->take_std_err();
  auto record = ChildProcessRecord::leader(std::move(*child));
  if (!stderr_fd.valid()) co_return std::unexpected(co_await abandon(&record, profile, CoreError::backend("Firefox: no stderr handle")));

  auto address = co_await read_ws_address(record.child, std::move(stderr_fd));
  if (!address) co_return std::unexpected(co_await abandon(&record, profile, std::move(address.error())));
  auto ws = co_await WsConnection::open(*address);
  if (!ws)
    co_return std::unexpected(co_await abandon(
        &record, profile, CoreError::backend(fmt::format("BiDi WebSocket connect to {}: {}", *address, ws.error()))));

  // Filled in here while it is still mutable: BidiLaunch hands it out as const.
  auto session = std::make_shared<BidiSession>();
  session->transport = BidiTransport::start(std::move(*ws));
  // "ignore" leaves a page's dialogs open instead of letting the browser answer them by itself.
  Json capabilities = {{"alwaysMatch", {{"unhandledPromptBehavior", {{"default", "ignore"}}}, {"webSocketUrl", true}}}};
  if (accept_insecure_certs) capabilities["alwaysMatch"]["acceptInsecureCerts"] = true;
  session->accepts_insecure_certs = accept_insecure_certs;
  Json new_params = {{"capabilities", std::move(capabilities)}};
  auto opened = co_await session->transport.send("session.new", std::move(new_params));
  if (!opened) co_return std::unexpected(co_await abandon(&record, profile, std::move(opened.error())));
  // A field missing from the reply keeps its "unknown" default and does not fail the launch.
  if (auto id = json::as_str(json::member(*opened, "sessionId"))) session->session_id = std::string(*id);
  const Json& caps = json::member(*opened, "capabilities");
  if (auto name = json::as_str(json::member(caps, "browserName"))) session->browser_name = std::string(*name);
  if (auto version = json::as_str(json::member(caps, "browserVersion"))) session->browser_version = std::string(*version);
  // A bare module name subscribes to all events of that module. The session has to exist first, so
  // this follows session.new.
  Json events = {{"events", {"browsingContext", "network", "log", "script", "input"}}};
  auto subscribed = co_await session->transport.send("session.subscribe", std::move(events));
  if (!subscribed) co_return std::unexpected(co_await abandon(&record, profile, std::move(subscribed.error())));
  co_return BidiLaunch{std::move(record), std::move(profile), std::move(session)};
}

}  // namespace kestrune
