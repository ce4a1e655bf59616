#include "backend/cdp/pipe.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <deque>
#include <mutex>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "backend/cdp/connection.hpp"
#include "backend/cdp/framing.hpp"
#include "backend/cdp/router.hpp"
#include "runtime/host_loop.hpp"
#include "runtime/notify.hpp"
#include "runtime/wait_list.hpp"

namespace kestrune {

namespace {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

constexpr std::string_view kClosedReason = detail::kPipeClosedReason;

// The bare system text of an Io error ("... (os error N)").
std::string os_text(const CoreError& e) {
  if (auto* io = e.get_if<CoreError::Io>()) return io->text;
  return e.text();
}

// The reading side of the pipe. The runtime's worker reads it, except while a
// host loop (the JavaScript thread) watches it: the host watches while its own
// tasks wait for replies, reads what it finds there itself, and so resumes
// those tasks without a worker in between. Meanwhile the worker only checks,
// every kHostStallCheck, that nothing has waited unread a whole check long (the
// host is busy elsewhere, in JavaScript for one); then it reads itself. Whoever
// holds `m` reads everything the socket holds, in order, so the two never split
// or reorder a message.
struct PipeReadState {
  std::mutex m;
  int fd = -1;  // the reader socket's descriptor, open until the worker ends
  NulFramer framer;
  std::vector<char> chunk = std::vector<char>(65536);
  bool ended = false;  // end of file or a read error: the worker closes
  std::shared_ptr<CdpRouter> router;
  std::unique_ptr<rt::HostLoop::Watch> watch;  // the host's watch, dropped by the worker at the end
  std::atomic<bool> host_watching{false};
  std::atomic<std::uint64_t> reads{0};  // reads that found bytes, by anyone
  rt::Notify host_changed;              // the host started or stopped watching, or saw the end
  // Messages the host read and left to the worker: events (their parsing and
  // routing are the worker's work, not the JavaScript thread's) and whatever
  // came after them. `handing_over` while the worker dispatches a batch of
  // them outside the lock: later messages queue behind it.
  std::deque<std::string> handed_over;
  bool handing_over = false;
  bool hand_over_posted = false;
};

// What one turn reads at most before it lets other work run.
constexpr std::size_t kReadTurnBudget = 4 << 20;
// How often the worker looks for bytes a watching host has left unread: soon
// after the host starts watching or bytes were found waiting, then less and
// less often while the host keeps up (a long call then costs few wake-ups).
constexpr auto kHostStallCheck = std::chrono::milliseconds(10);
constexpr auto kHostStallCheckMax = std::chrono::milliseconds(100);

// The browser writes a reply with its id first; anything else is handed to
// the worker (a wrong guess costs time, never order).
bool reply_text(std::string_view message) { return message.starts_with("{\"id\":"); }

// Dispatches what the host handed over, in order; takes and releases st.m.
void dispatch_handed_over(PipeReadState& st) {
  std::unique_lock lk(st.m);
  st.hand_over_posted = false;
  while (!st.handed_over.empty() && !st.handing_over) {
    std::deque<std::string> batch;
    batch.swap(st.handed_over);
    st.handing_over = true;
    lk.unlock();
    const std::uint64_t events_before = st.router->events_dispatched();
    for (const auto& message : batch) st.router->dispatch_message(message);
    if (st.router->events_dispatched() != events_before) st.router->mark_events_dispatched();
    lk.lock();
    st.handing_over = false;
  }
}

// Requires st.m. Reads and dispatches what the socket holds now; true when
// the turn's budget ran out with more possibly waiting. The worker, woken once
// per arrival, reads until the socket is empty; the host's loop keeps calling
// while bytes wait, so it stops after a read that ended its messages (the
// read that would find the socket empty costs a system call per reply). The
// host dispatches replies itself and leaves the rest to the worker.
bool read_now(PipeReadState& st, bool on_host = false) {
  const bool until_empty = !on_host;
  const std::uint64_t events_before = st.router->events_dispatched();
  std::size_t total = 0;
  bool more = false;
  auto dispatch = [&](std::string_view message) {
    if (on_host && (st.handing_over || !st.handed_over.empty() || !reply_text(message))) {
      st.handed_over.emplace_back(message);
      return;
    }
    st.router->dispatch_message(message);
  };
  // On the worker, what the host handed over goes first.
  if (!on_host) {
    while (!st.handed_over.empty()) {
      auto message = std::move(st.handed_over.front());
      st.handed_over.pop_front();
      st.router->dispatch_message(message);
    }
  }
  while (!st.ended) {
    if (total >= kReadTurnBudget) {
      more = true;
      break;
    }
    ssize_t n = ::recv(st.fd, st.chunk.data(), st.chunk.size(), MSG_DONTWAIT);
    if (n > 0) {
      total += static_cast<std::size_t>(n);
      st.reads.fetch_add(1, std::memory_order_relaxed);
      st.framer.feed(std::string_view(st.chunk.data(), static_cast<std::size_t>(n)), dispatch);
      if (!until_empty && static_cast<std::size_t>(n) < st.chunk.size() && st.framer.buffered() == 0) break;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    st.ended = true;  // end of file, or an error that ends the connection
  }
  if (st.router->events_dispatched() != events_before) st.router->mark_events_dispatched();
  return more;
}

// Requires st.m: when the host left messages, the worker is asked for them.
void post_hand_over(const std::shared_ptr<PipeReadState>& st) {
  if (st->handed_over.empty() || st->hand_over_posted) return;
  st->hand_over_posted = true;
  asio::post(rt::executor(), [weak = std::weak_ptr<PipeReadState>(st)] {
    if (auto state = weak.lock()) dispatch_handed_over(*state);
  });
}

// The host's turn: waits a moment for the worker when it is reading, then
// reads what is there. Events in it pause the host's watch: a reply behind
// events goes through the worker anyway, and while events flow the host
// reading too would only wake two threads for each of them.
rt::HostLoop::WatchTurn host_read(const std::weak_ptr<PipeReadState>& weak) {
  using Turn = rt::HostLoop::WatchTurn;
  auto st = weak.lock();
  if (!st) return Turn::Stop;
  std::unique_lock lk(st->m, std::try_to_lock);
  if (!lk.owns_lock()) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
    while (!lk.try_lock()) {
      if (std::chrono::steady_clock::now() >= give_up) {
        lk.lock();
        break;
      }
    }
  }
  bool handed = false;
  if (!st->ended) {
    read_now(*st, true);
    handed = !st->handed_over.empty();
    post_hand_over(st);
  }
  if (!st->ended) return handed ? Turn::Pause : Turn::Keep;
  lk.unlock();
  st->host_changed.notify_one();  // the worker closes
  return Turn::Stop;
}

bool readable_now(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && p.revents != 0;
}

// Requires nothing; true once the connection has ended.
bool ended(PipeReadState& st) {
  std::lock_guard lk(st.m);
  return st.ended;
}

rt::Task<void> pipe_reader(std::shared_ptr<Socket> socket, std::shared_ptr<PipeReadState> st,
                           std::shared_ptr<SocketOutbox> box) {
  // Whether the runtime's reactor watches the socket: not while the host
  // does, or every message would wake this thread as well.
  bool registered = true;
  bool pending_seen = false;
  std::uint64_t reads_seen = 0;
  auto check_every = std::chrono::duration_cast<rt::Clock::duration>(kHostStallCheck);
  for (;;) {
    if (st->host_watching.load()) {
      if (registered) {
        boost::system::error_code ignored;
        socket->release(ignored);
        registered = false;
      }
      auto changed = st->host_changed.notified();
      if (ended(*st)) break;
      if (!st->host_watching.load()) continue;
      auto wait = changed.wait();
      auto woken = co_await rt::with_timeout(check_every, std::move(wait));
      if (woken) {
        check_every = kHostStallCheck;
        continue;
      }
      // Bytes that have waited a whole check with nobody reading: the host
      // is busy elsewhere, so they are read here.
      const bool pending = readable_now(st->fd);
      const auto reads = st->reads.load();
      if (pending && pending_seen && reads == reads_seen) {
        std::lock_guard lk(st->m);
        if (!st->ended) read_now(*st);
        if (st->ended) break;
      }
      pending_seen = pending && st->reads.load() == reads;
      reads_seen = st->reads.load();
      check_every = pending ? std::chrono::duration_cast<rt::Clock::duration>(kHostStallCheck)
                            : std::min<rt::Clock::duration>(check_every * 2, kHostStallCheckMax);
      continue;
    }
    bool more = false;
    if (!registered) {
      boost::system::error_code ec;
      socket->assign(asio::local::stream_protocol(), st->fd, ec);
      if (ec) break;
      registered = true;
      // What came while the host watched is read before the first wait.
      std::lock_guard lk(st->m);
      if (!st->ended) more = read_now(*st);
      if (st->ended) break;
    }
    if (!more) {
      boost::system::error_code ec;
      co_await socket->async_wait(Socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      // A host that watches now reads this itself.
      if (st->host_watching.load()) continue;
      std::lock_guard lk(st->m);
      if (!st->ended) more = read_now(*st);
      if (st->ended) break;
    }
    // Only this thread collects the socket's readiness, so none is missed
    // between a read and the next wait; a full turn goes on after other work
    // has had its turn.
    while (more) {
      auto ex = co_await asio::this_coro::executor;
      co_await asio::post(ex, asio::use_awaitable);
      std::lock_guard lk(st->m);
      more = read_now(*st);
      if (st->ended) break;
    }
    if (ended(*st)) break;
  }
  std::unique_ptr<rt::HostLoop::Watch> watch;
  {
    std::lock_guard lk(st->m);
    st->ended = true;
    watch = std::move(st->watch);
  }
  watch.reset();
  // What the host read before the end is delivered before the end.
  dispatch_handed_over(*st);
  // The browser's end is gone: nothing can be written any more, and both
  // descriptors close now rather than with the transport's last handle.
  outbox_stop(*box);
  if (registered) {
    boost::system::error_code ignored;
    socket->close(ignored);
  } else {
    ::close(st->fd);
  }
  st->router->close(kClosedReason);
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
  auto box = start_socket_outbox(write_fd, detail::kCdpOutgoingQueue);

  auto router = CdpRouter::create();
  auto conn = std::make_shared<detail::CdpConnection>();
  conn->kind = detail::CdpConnection::Kind::Pipe;
  conn->pipe = box;
  conn->router = router;
  auto read_state = std::make_shared<PipeReadState>();
  read_state->fd = (*reader)->native_handle();
  read_state->router = router;
  // A connection made on a host's thread (the JavaScript thread) is watched
  // by that host as well.
  if (auto host = rt::HostLoop::current(); host && host->on_host_thread() && !host->detached()) {
    std::weak_ptr<PipeReadState> weak = read_state;
    read_state->watch = host->watch_readable(
        read_state->fd, [weak] { return host_read(weak); },
        [weak](bool watching) {
          if (auto st = weak.lock()) {
            st->host_watching = watching;
            st->host_changed.notify_one();
          }
        });
  }
  rt::spawn(pipe_reader(std::move(*reader), std::move(read_state), std::move(box))).detach();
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
