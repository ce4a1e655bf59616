#include "backend/watched_reader.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/host_loop.hpp"
#include "runtime/notify.hpp"
#include "runtime/runtime.hpp"

namespace kestrune {

struct WatchedReadState {
  std::mutex m;
  int fd = -1;  // open until the worker ends
  std::shared_ptr<ReaderStream> stream;
  std::vector<char> chunk = std::vector<char>(65536);
  bool ended = false;  // end of file, a read error or the stream's end: the worker closes
  std::unique_ptr<rt::HostLoop::Watch> watch;  // the host's watch, dropped by the worker at the end
  std::atomic<bool> host_watching{false};
  std::atomic<std::uint64_t> reads{0};  // reads that found bytes, by anyone
  rt::Notify host_changed;              // the host started or stopped watching, or saw the end
  // Messages the host read and left to the worker: what is not a reply (its
  // parsing and routing are the worker's work, not the JavaScript thread's)
  // and whatever came after it. `handing_over` while the worker delivers a
  // batch of them outside the lock: later messages queue behind it.
  std::deque<std::pair<std::string, bool>> handed_over;
  bool handing_over = false;
  bool hand_over_posted = false;
};

namespace {

namespace asio = boost::asio;
using Descriptor = asio::posix::stream_descriptor;
using ReadState = WatchedReadState;

// What one turn reads at most before it lets other work run.
constexpr std::size_t kReadTurnBudget = 4 << 20;
// How often the worker looks for bytes a watching host has left unread: soon
// after the host starts watching or bytes were found waiting, then less and
// less often while the host keeps up (a long call then costs few wake-ups).
constexpr auto kHostStallCheck = std::chrono::milliseconds(10);
constexpr auto kHostStallCheckMax = std::chrono::milliseconds(100);

// Delivers what the host handed over, in order; takes and releases st.m.
void deliver_handed_over(ReadState& st) {
  std::unique_lock lk(st.m);
  st.hand_over_posted = false;
  while (!st.handed_over.empty() && !st.handing_over) {
    std::deque<std::pair<std::string, bool>> batch;
    batch.swap(st.handed_over);
    st.handing_over = true;
    lk.unlock();
    const auto token = st.stream->deliveries_begin();
    for (const auto& [message, text] : batch) st.stream->deliver(message, text);
    st.stream->deliveries_end(token);
    lk.lock();
    st.handing_over = false;
  }
}

// Requires st.m. Reads and delivers what the socket holds now; true when
// the turn's budget ran out with more possibly waiting. The worker, woken once
// per arrival, reads until the socket is empty; the host's loop keeps calling
// while bytes wait, so it stops after a read that ended its messages (the
// read that would find the socket empty costs a system call per reply). The
// host delivers replies itself and leaves the rest to the worker.
bool read_now(ReadState& st, bool on_host = false) {
  struct Deliver final : ReaderStream::Emit {
    ReadState& st;
    bool on_host;
    Deliver(ReadState& s, bool h) : st(s), on_host(h) {}
    void operator()(std::string_view message, bool text) override {
      if (on_host && (st.handing_over || !st.handed_over.empty() || !st.stream->host_takes(message, text))) {
        st.handed_over.emplace_back(std::string(message), text);
        return;
      }
      st.stream->deliver(message, text);
    }
  };
  Deliver deliver(st, on_host);
  const bool until_empty = !on_host;
  const auto token = st.stream->deliveries_begin();
  std::size_t total = 0;
  bool more = false;
  // On the worker, what the host handed over goes first.
  if (!on_host) {
    while (!st.handed_over.empty()) {
      auto [message, text] = std::move(st.handed_over.front());
      st.handed_over.pop_front();
      st.stream->deliver(message, text);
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
      st.stream->bytes_read(st.fd);
      if (!st.stream->feed(std::string_view(st.chunk.data(), static_cast<std::size_t>(n)), deliver)) {
        st.ended = true;
        break;
      }
      if (!until_empty && static_cast<std::size_t>(n) < st.chunk.size() && !st.stream->partial()) break;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    st.ended = true;  // end of file, or an error that ends the connection
  }
  st.stream->deliveries_end(token);
  return more;
}

// Requires st.m: when the host left messages, the worker is asked for them.
void post_hand_over(const std::shared_ptr<ReadState>& st) {
  if (st->handed_over.empty() || st->hand_over_posted) return;
  st->hand_over_posted = true;
  asio::post(rt::executor(), [weak = std::weak_ptr<ReadState>(st)] {
    if (auto state = weak.lock()) deliver_handed_over(*state);
  });
}

// The host's turn: waits a moment for the worker when it is reading, then
// reads what is there. Messages left to the worker pause the host's watch: a
// reply behind them goes through the worker anyway, and while events flow
// the host reading too would only wake two threads for each of them.
rt::HostLoop::WatchTurn host_read(const std::weak_ptr<ReadState>& weak) {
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
bool ended(ReadState& st) {
  std::lock_guard lk(st.m);
  return st.ended;
}

rt::Task<void> reader(std::shared_ptr<Descriptor> socket, std::shared_ptr<ReadState> st, bool read_first) {
  // Whether the runtime's reactor watches the socket: not while the host
  // does, or every message would wake this thread as well.
  bool registered = true;
  bool pending_seen = false;
  std::uint64_t reads_seen = 0;
  auto check_every = std::chrono::duration_cast<rt::Clock::duration>(kHostStallCheck);
  for (;;) {
    if (st->host_watching.load()) {
      if (registered) {
        socket->release();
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
    if (!registered || read_first) {
      read_first = false;
      if (!registered) {
        boost::system::error_code ec;
        socket->assign(st->fd, ec);
        if (ec) break;
        registered = true;
      }
      // What came while the host watched (or before the reader began) is
      // read before the first wait.
      std::lock_guard lk(st->m);
      if (!st->ended) more = read_now(*st);
      if (st->ended) break;
    }
    if (!more) {
      boost::system::error_code ec;
      co_await socket->async_wait(Descriptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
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
  deliver_handed_over(*st);
  if (registered) {
    boost::system::error_code ignored;
    socket->close(ignored);
  } else {
    ::close(st->fd);
  }
  st->stream->ended();
}

// Feeds bytes read before the reader began; false when they end the stream.
bool feed_early(ReadState& st, std::string_view early) {
  struct Deliver final : ReaderStream::Emit {
    ReaderStream& stream;
    explicit Deliver(ReaderStream& s) : stream(s) {}
    void operator()(std::string_view message, bool text) override { stream.deliver(message, text); }
  };
  Deliver deliver(*st.stream);
  const auto token = st.stream->deliveries_begin();
  const bool going = st.stream->feed(early, deliver);
  st.stream->deliveries_end(token);
  return going;
}

}  // namespace

void WatchedReader::shut_down() const {
  auto st = state_.lock();
  if (!st) return;
  // The descriptor stays open until the reader has marked the end.
  std::lock_guard lk(st->m);
  if (!st->ended) ::shutdown(st->fd, SHUT_RDWR);
}

std::expected<WatchedReader, std::string> start_watched_reader(int fd, std::shared_ptr<ReaderStream> stream,
                                                               bool host_may_read, std::string early) {
  auto socket = std::make_shared<Descriptor>(rt::executor());
  boost::system::error_code ec;
  socket->assign(fd, ec);
  if (ec) {
    ::close(fd);
    return std::unexpected(ec.message());
  }
  auto st = std::make_shared<ReadState>();
  st->fd = fd;
  st->stream = std::move(stream);
  if (!early.empty() && !feed_early(*st, early)) st->ended = true;
  // A connection made on a host's thread (the JavaScript thread) is watched
  // by that host as well.
  if (auto host = rt::HostLoop::current();
      host_may_read && !st->ended && host && host->on_host_thread() && !host->detached()) {
    std::weak_ptr<ReadState> weak = st;
    st->watch = host->watch_readable(
        fd, [weak] { return host_read(weak); },
        [weak](bool watching) {
          if (auto state = weak.lock()) {
            state->host_watching = watching;
            state->host_changed.notify_one();
          }
        });
  }
  // Bytes may already wait that no readiness will announce again.
  const bool read_first = !early.empty();
  WatchedReader handle(st);
  rt::spawn(reader(std::move(socket), std::move(st), read_first)).detach();
  return handle;
}

}  // namespace kestrune
