#include "backend/cdp/pipe.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <array>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "backend/cdp/connection.hpp"
#include "backend/cdp/framing.hpp"
#include "backend/cdp/router.hpp"

namespace kestrune {

namespace {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

constexpr std::string_view kClosedReason = "CDP transport closed (chrome exited)";

// The bare system text of an Io error ("... (os error N)").
std::string os_text(const CoreError& e) {
  if (auto* io = e.get_if<CoreError::Io>()) return io->text;
  return e.text();
}

rt::Task<void> pipe_writer(std::shared_ptr<Socket> socket, rt::mpsc::Receiver<std::string> rx) {
  std::string batch;
  batch.reserve(8192);
  for (;;) {
    auto first = co_await rx.recv();
    if (!first) {
      // Every handle is gone: the connection ends, which the reader sees.
      boost::system::error_code ignored;
      socket->shutdown(Socket::shutdown_both, ignored);
      co_return;
    }
    batch.clear();
    batch += *first;
    while (auto more = rx.try_recv()) batch += *more;
    boost::system::error_code ec;
    co_await asio::async_write(*socket, asio::buffer(batch), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;  // dropping the queue makes later sends fail
  }
}

rt::Task<void> pipe_reader(std::shared_ptr<Socket> socket, std::shared_ptr<CdpRouter> router) {
  NulFramer framer;
  std::vector<char> chunk(32768);
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await socket->async_read_some(asio::buffer(chunk),
                                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec || n == 0) break;
    framer.feed(std::string_view(chunk.data(), n), [&](std::string_view m) { router->dispatch_message(m); });
  }
  router->close(kClosedReason);
}

Result<std::shared_ptr<Socket>> register_socket(int fd) {
  auto socket = std::make_shared<Socket>(rt::executor());
  boost::system::error_code ec;
  socket->assign(asio::local::stream_protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return std::unexpected(CoreError::backend(
        fmt::format("Failed to register the CDP pipe with the runtime: {}", ec.message())));
  }
  return socket;
}

}  // namespace

Result<CdpPipeTransport> CdpPipeTransport::over_socket(UniqueFd fd) {
  if (auto nb = set_nonblocking(fd.get()); !nb) {
    return std::unexpected(CoreError::backend(fmt::format("set_nonblocking: {}", os_text(nb.error()))));
  }
  // Reader and writer get a descriptor each, so each works on its own object.
  int write_fd = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
  if (write_fd < 0) {
    return std::unexpected(CoreError::backend(fmt::format(
        "Failed to register the CDP pipe with the runtime: {}", os_text(CoreError::from_io(errno)))));
  }
  auto reader = register_socket(fd.release());
  if (!reader) {
    ::close(write_fd);
    return std::unexpected(std::move(reader.error()));
  }
  auto writer = register_socket(write_fd);
  if (!writer) return std::unexpected(std::move(writer.error()));

  auto router = CdpRouter::create();
  auto [tx, rx] = rt::mpsc::channel<std::string>(detail::kCdpOutgoingQueue);
  auto conn = std::make_shared<detail::CdpConnection>();
  conn->kind = detail::CdpConnection::Kind::Pipe;
  conn->tx = std::move(tx);
  conn->router = router;
  rt::spawn(pipe_writer(std::move(*writer), std::move(rx))).detach();
  rt::spawn(pipe_reader(std::move(*reader), std::move(router))).detach();
  return CdpPipeTransport(std::move(conn));
}

rt::Task<Result<std::pair<CdpPipeTransport, ChildProcessRecord>>> CdpPipeTransport::launch(
    std::string executable, std::string user_data_dir, std::vector<std::string> args) {
  auto pair = make_socket_pair();
  if (!pair) co_return std::unexpected(CoreError::backend(fmt::format("socketpair: {}", os_text(pair.error()))));
  auto& [ours, theirs] = *pair;

  SpawnOptions opts;
  opts.program = std::move(executable);
  opts.args.reserve(args.size() + 3);
  opts.args.push_back("--user-data-dir=" + user_data_dir);
  opts.args.push_back("--remote-debugging-pipe");
  for (auto& a : args) opts.args.push_back(std::move(a));
  opts.args.push_back("--no-startup-window");
  opts.std_in = Stdio::null();
  opts.std_out = Stdio::null();
  opts.std_err = Stdio::pipe();
  // The child's end lands on both 3 and 4.
  opts.child_fds = {theirs.get(), theirs.get()};
  setsid_pre_exec(opts);

  auto child = spawn_process(opts);
  if (!child) {
    co_return std::unexpected(CoreError::backend(
        fmt::format("Failed to launch Chrome with --remote-debugging-pipe: {}", os_text(child.error()))));
  }
  auto record = ChildProcessRecord::leader(std::move(*child));
  // Only the browser holds its end now, so its exit shows here as end-of-file.
  theirs.reset();

  auto transport = over_socket(std::move(ours));
  if (!transport) co_return std::unexpected(std::move(transport.error()));  // drops the record: kills it
  co_return std::pair{std::move(*transport), std::move(record)};
}

}  // namespace kestrune
