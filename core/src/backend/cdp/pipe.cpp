#include "backend/cdp/pipe.hpp"

#include <fcntl.h>

#include <cerrno>

#include <fmt/format.h>

#include "backend/cdp/connection.hpp"
#include "backend/cdp/framing.hpp"
#include "backend/cdp/router.hpp"
#include "backend/watched_reader.hpp"

namespace kestrune {

namespace {

constexpr std::string_view kClosedReason = detail::kPipeClosedReason;

// The bare system text of an Io error ("... (os error N)").
std::string os_text(const CoreError& e) {
  if (auto* io = e.get_if<CoreError::Io>()) return io->text;
  return e.text();
}

// The pipe's messages end with a NUL; the browser writes a reply with its id
// first, so the JavaScript thread takes those where it reads them and leaves
// events to the worker.
class PipeStream final : public ReaderStream {
 public:
  PipeStream(std::shared_ptr<CdpRouter> router, std::shared_ptr<SocketOutbox> box)
      : router_(std::move(router)), box_(std::move(box)) {}

  bool feed(std::string_view bytes, Emit& emit) override {
    framer_.feed(bytes, [&](std::string_view message) { emit(message, true); });
    return true;
  }
  bool partial() const override { return framer_.buffered() != 0; }
  bool host_takes(std::string_view message, bool) const override { return message.starts_with("{\"id\":"); }
  void deliver(std::string_view message, bool) override { router_->dispatch_message(message); }
  std::uint64_t deliveries_begin() override { return router_->events_dispatched(); }
  void deliveries_end(std::uint64_t before) override {
    if (router_->events_dispatched() != before) router_->mark_events_dispatched();
  }
  void ended() override {
    // The browser's end is gone: nothing can be written any more, and the
    // writing descriptor closes now rather than with the transport's last
    // handle.
    outbox_stop(*box_);
    router_->close(kClosedReason);
  }

 private:
  NulFramer framer_;
  std::shared_ptr<CdpRouter> router_;
  std::shared_ptr<SocketOutbox> box_;
};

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
  auto box = start_socket_outbox(write_fd, detail::kCdpOutgoingQueue);
  auto router = CdpRouter::create();
  auto conn = std::make_shared<detail::CdpConnection>();
  conn->kind = detail::CdpConnection::Kind::Pipe;
  conn->pipe = box;
  conn->router = router;
  auto started = start_watched_reader(fd.release(), std::make_shared<PipeStream>(router, box), true);
  if (!started) {
    outbox_stop(*box);
    return std::unexpected(
        CoreError::backend(fmt::format("Failed to register the CDP pipe with the runtime: {}", started.error())));
  }
  return CdpPipeTransport(std::move(conn));
}

rt::Task<Result<std::pair<CdpPipeTransport, ChildProcessRecord>>> CdpPipeTransport::launch(
    std::string executable, std::string user_data_dir, std::vector<std::string> args,
    std::optional<std::string> scratch_dir) {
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
  if (scratch_dir) opts.env.emplace_back("TMPDIR", std::move(*scratch_dir));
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
