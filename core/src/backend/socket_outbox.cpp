#include "backend/socket_outbox.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <mutex>
#include <string_view>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/wait_list.hpp"

namespace kestrune {

namespace {

namespace asio = boost::asio;

// Writes what the socket takes now, without waiting: the count written, or
// the error that ends writing.
std::expected<std::size_t, boost::system::error_code> write_now(int fd, std::string_view bytes) {
  for (;;) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return std::unexpected(boost::system::error_code(errno, boost::system::system_category()));
  }
}


}  // namespace

// The outgoing queue and the role of its writer. Whoever holds the role
// (`writing`) is the only one writing to the socket: the writer task with a
// batch of everything queued, or a sender that found the queue empty and the
// role free and writes its own command at once, which saves the hand-over to
// the writer task. A sender writes only what the socket takes without
// waiting; the rest goes back to the head of the queue for the writer task.
//
// The writer's descriptor is a duplicate of the reader's that the runtime
// watches only while a write waits for room: registered for good, the worker
// would wake for every message the browser sends.
struct SocketOutbox {
  SocketOutbox(int write_fd, std::size_t queue_limit) : fd(write_fd), limit(queue_limit) {}
  ~SocketOutbox() {
    if (fd >= 0) ::close(fd);
  }
  SocketOutbox(const SocketOutbox&) = delete;
  SocketOutbox& operator=(const SocketOutbox&) = delete;

  int fd = -1;  // closed by release_locked
  std::size_t limit;  // messages queued at most before senders wait
  std::mutex m;
  std::deque<std::string> queue;  // messages waiting for the writer task, in order
  bool writing = false;           // the writer's role is taken
  bool stopped = false;           // a write failed or the socket is shut: nothing more is written
  bool closing = false;           // nothing more is sent: write what is queued, then shut down
  rt::detail::WaitList room{m};   // senders waiting while the queue is full
  rt::detail::WaitList work{m};   // the writer task waiting for messages

  // Requires the lock: nothing will be written any more.
  void stop_locked() {
    stopped = true;
    queue.clear();
    room.wake_all();
    work.wake_all();
  }

  // Requires the lock: once stopped, the descriptor is closed as soon as
  // nobody writes to it, so it does not wait for the last handle to go.
  void release_locked() {
    if (!stopped || writing || fd < 0) return;
    ::close(std::exchange(fd, -1));
  }
};

bool outbox_claim(SocketOutbox& box) {
  std::lock_guard lk(box.m);
  if (box.stopped || box.closing || box.writing || !box.queue.empty() || !box.room.empty()) return false;
  box.writing = true;
  return true;
}

void outbox_write_claimed(SocketOutbox& box, std::string bytes) {
  auto written = bytes.empty() ? std::expected<std::size_t, boost::system::error_code>(0) : write_now(box.fd, bytes);
  std::lock_guard lk(box.m);
  box.writing = false;
  if (!written) {
    // As when a batch fails: the writer stops and later sends fail; this
    // command waits for the connection's end like every other one.
    box.stop_locked();
    box.release_locked();
  } else if (box.stopped) {
    box.release_locked();  // the browser's end went while this was written
  } else {
    if (*written < bytes.size()) box.queue.push_front(bytes.substr(*written));
    // The writer task waits for the role to be free when there is more to
    // write or the socket is to be shut down.
    if (!box.queue.empty() || box.closing) box.work.wake_all();
  }
}

rt::Task<std::expected<void, rt::Closed>> outbox_send(std::shared_ptr<SocketOutbox> box, std::string bytes) {
  bool my_turn = false;
  for (;;) {
    rt::detail::WaitTicket ticket;
    bool write_here = false;
    {
      std::lock_guard lk(box->m);
      if (box->stopped || box->closing) co_return std::unexpected(rt::Closed{});
      // A sender woken for room goes ahead of later arrivals.
      const bool room = box->queue.size() < box->limit && (box->room.empty() || my_turn);
      if (!room) {
        ticket = box->room.arm();
      } else if (box->queue.empty() && !box->writing) {
        box->writing = true;
        write_here = true;
      } else {
        box->queue.push_back(std::move(bytes));
        box->work.wake_all();
        co_return std::expected<void, rt::Closed>{};
      }
    }
    if (write_here) {
      outbox_write_claimed(*box, std::move(bytes));
      co_return std::expected<void, rt::Closed>{};
    }
    co_await ticket.wait();
    my_turn = true;
  }
}

void outbox_close(SocketOutbox& box) {
  std::lock_guard lk(box.m);
  box.closing = true;
  box.work.wake_all();
}

namespace {


// Waits until the socket takes more (or has failed).
rt::Task<boost::system::error_code> wait_for_room(int fd) {
  asio::posix::stream_descriptor room(rt::executor());
  boost::system::error_code ec;
  // Registered on a duplicate: releasing the registration leaves `fd` as it is.
  int watched = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (watched < 0) co_return boost::system::error_code(errno, boost::system::system_category());
  room.assign(watched, ec);
  if (ec) {
    ::close(watched);
    co_return ec;
  }
  co_await room.async_wait(asio::posix::stream_descriptor::wait_write, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

rt::Task<void> outbox_writer(std::shared_ptr<SocketOutbox> box) {
  std::string batch;
  batch.reserve(8192);
  for (;;) {
    rt::detail::WaitTicket ticket;
    bool shut_down = false;
    {
      std::lock_guard lk(box->m);
      if (box->stopped) co_return;
      if (!box->queue.empty() && !box->writing) {
        // Everything queued goes out in one write, in order.
        box->writing = true;
        batch.clear();
        for (const auto& message : box->queue) batch += message;
        box->queue.clear();
        box->room.wake_all();
      } else if (box->closing && box->queue.empty() && !box->writing) {
        box->stop_locked();
        shut_down = true;
      } else {
        ticket = box->work.arm();
      }
    }
    if (shut_down) {
      // Every handle is gone: the connection ends, which the reader sees.
      ::shutdown(box->fd, SHUT_RDWR);
      std::lock_guard lk(box->m);
      box->release_locked();
      co_return;
    }
    if (ticket) {
      co_await ticket.wait();
      continue;
    }
    // What the socket takes now is written at once; the rest waits for room.
    boost::system::error_code ec;
    std::size_t done = 0;
    while (!ec && done < batch.size()) {
      auto written = write_now(box->fd, std::string_view(batch).substr(done));
      if (!written) {
        ec = written.error();
        break;
      }
      done += *written;
      if (done == batch.size()) break;
      if (*written == 0) ec = co_await wait_for_room(box->fd);
    }
    std::lock_guard lk(box->m);
    box->writing = false;
    if (ec) box->stop_locked();  // later sends fail
    if (box->stopped) {
      box->release_locked();
      co_return;
    }
  }
}

}  // namespace

std::shared_ptr<SocketOutbox> start_socket_outbox(int write_fd, std::size_t queue_limit) {
  auto box = std::make_shared<SocketOutbox>(write_fd, queue_limit);
  rt::spawn(outbox_writer(box)).detach();
  return box;
}

bool outbox_post(SocketOutbox& box, std::string bytes) {
  {
    std::lock_guard lk(box.m);
    if (box.stopped || box.closing) return false;
    if (box.writing || !box.queue.empty()) {
      box.queue.push_back(std::move(bytes));
      box.work.wake_all();
      return true;
    }
    box.writing = true;
  }
  outbox_write_claimed(box, std::move(bytes));
  return true;
}

void outbox_stop(SocketOutbox& box) {
  std::lock_guard lk(box.m);
  box.stop_locked();
  box.release_locked();
}

}  // namespace kestrune
