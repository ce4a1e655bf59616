/*
 * Opens CDP connections over a WebSocket, either to a given URL or to a browser it starts itself.
 * launch spawns the browser, polls its user-data folder for the file that names the debugging
 * endpoint, then goes through connect like any other caller. connect hands the open socket to
 * start, which ties a router and an outgoing queue to a detached session task. That task feeds
 * incoming text to the router and closes it when the socket ends.
 */
#include "backend/cdp/ws.hpp"

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "backend/cdp/connection.hpp"
#include "backend/cdp/framing.hpp"
#include "backend/cdp/router.hpp"
#include "backend/websocket.hpp"
#include "util/text.hpp"

namespace kestrune {

namespace {

constexpr std::string_view kClosedReason = "CDP transport closed (websocket ended)";
constexpr auto kPortFileTimeout = std::chrono::seconds(10);
constexpr auto kPortFilePoll = std::chrono::milliseconds(50);

// Reads and writes the connection until it ends, then closes the router.
rt::Task<void> ws_session(WsConnection ws, rt::mpsc::Receiver<std::string> rx, std::shared_ptr<CdpRouter> router) {
  // Binary messages are dropped, as CDP speaks JSON text. The lambda holds its own copy of the
  // router, because the outer one is still needed after the run.
  auto on_message = [router](std::string_view data, bool text) {
    if (text) router->dispatch_message(data);
  };
  co_await ws.run(std::move(rx), std::move(on_message));
  // Reached however the run ended; without it, commands still waiting for a reply would not learn
  // that the connection is gone.
  router->close(kClosedReason);
}

std::shared_ptr<detail::CdpConnection> start(WsConnection ws) {
  auto router = CdpRouter::create();
  auto [tx, rx] = rt::mpsc::channel<std::string>(detail::kCdpOutgoingQueue);
  auto conn = std::make_shared<detail::CdpConnection>();
  conn->kind = detail::CdpConnection::Kind::WebSocket;
  conn->tx = std::move(tx);
  conn->router = router;
  // The router is moved only here, after the connection took its copy. The detached task holds the
  // receiver and the router but not the connection, so it does not keep the connection alive.
  rt::spawn(ws_session(std::move(ws), std::move(rx), std::move(router))).detach();
  return conn;
}

// Nothing for a file that cannot be opened, fails while being read or is not UTF-8; launch treats
// all of these as "not ready yet" and tries again.
std::optional<std::string> read_text_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string text = buf.str();
  if (!text::is_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace

rt::Task<Result<CdpWsTransport>> CdpWsTransport::connect(std::string url, WsHeaders headers) {
  // Parsed only to report a malformed URL under its own message before any network work; the text
  // itself goes on to open.
  if (auto parsed = parse_ws_url(url); !parsed)
    co_return std::unexpected(CoreError::backend(fmt::format("WebSocket request build: {}", parsed.error())));
  // Messages of up to 64 MiB, each frame of up to 16 MiB.
  const WsLimits limits{.max_message = 64u * 1024 * 1024, .max_frame = 16u * 1024 * 1024};
  auto conn = co_await WsConnection::open(url, std::move(headers), limits);
  if (!conn) co_return std::unexpected(CoreError::backend(fmt::format("WebSocket connect to {}: {}", url, conn.error())));
  co_return CdpWsTransport(start(std::move(*conn)));
}

rt::Task<Result<std::pair<CdpWsTransport, ChildProcessRecord>>> CdpWsTransport::launch(
    std::string executable, std::string user_data_dir, std::vector<std::string> args,
    std::optional<std::string> scratch_dir) {
  SpawnOptions opts;
  opts.program = std::move(executable);
  // Room for the three fixed switches around the caller's arguments.
  opts.args.reserve(args.size() + 3);
  opts.args.push_back("--user-data-dir=" + user_data_dir);
  opts.args.push_back("--remote-debugging-port=0");
  for (auto& a : args) opts.args.push_back(std::move(a));
  opts.args.push_back("--no-startup-window");
  opts.std_in = Stdio::null();
  opts.std_out = Stdio::null();
  opts.std_err = Stdio::pipe();
  if (scratch_dir) opts.env.emplace_back("TMPDIR", std::move(*scratch_dir));
  setsid_pre_exec(opts);

  auto child = spawn_process(opts);
  if (!child) {
    const auto* io = child.error().get_if<CoreError::Io>();
    co_return std::unexpected(
        CoreError::backend(fmt::format("Chrome launch: {}", io ? io->text : child.error().text())));
  }
  // From here the record owns the browser, so each early return below also kills its process group
  // through the record's destructor.
  auto record = ChildProcessRecord::leader(std::move(*child));

  const std::string port_file = (std::filesystem::path(user_data_dir) / "DevToolsActivePort").string();
  const auto deadline = rt::Clock::now() + kPortFileTimeout;
  std::string url;
  // With a poll every 50 ms and a limit of 10 s, this makes about 200 reads at most.
  for (;;) {
    if (rt::Clock::now() >= deadline) {
      co_return std::unexpected(CoreError::timeout(10000, std::string("waiting for DevToolsActivePort")));
    }
    // Named first: g++ 12 destroys a capturing lambda twice when it is a
    // temporary argument inside a co_await expression.
    auto read_port_file = [port_file] { return read_text_file(port_file); };
    // File reading blocks, so it runs away from the tasks' own threads.
    auto text = co_await rt::spawn_blocking(std::move(read_port_file));
    if (text) {
      // A file that is there but does not yet yield a URL counts as missing, and the loop goes on.
      if (auto found = devtools_active_port_url(*text)) {
        url = std::move(*found);
        break;
      }
    }
    auto exited = record.child.has_exited();
    if (exited && *exited) {
      // The group goes first, while the leader's id is still reserved.
      (void)record.child.kill_group();
      // Collects the exit status, which frees the process id; hence the group kill above has to
      // come before it.
      auto status = record.child.try_wait();
      std::string status_text = status && *status ? (*status)->text() : std::string("unknown");
      co_return std::unexpected(CoreError::backend(
          fmt::format("Chrome exited with status {} before providing DevToolsActivePort", status_text)));
    }
    co_await rt::sleep(kPortFilePoll);
  }

  auto transport = co_await connect(std::move(url));
  // A failed connection drops the record, so no browser is left running without an owner.
  if (!transport) co_return std::unexpected(std::move(transport.error()));
  co_return std::pair{std::move(*transport), std::move(record)};
}

}  // namespace kestrune
