#pragma once
// The reading side of a connection to a browser (the debugging pipe, a plain
// WebSocket) that the JavaScript thread may read as well. The runtime's worker
// reads it, except while a host loop (the JavaScript thread) watches it: the
// host watches while its own tasks wait for replies, reads what it finds there
// itself, and so resumes those tasks without a worker in between. Meanwhile
// the worker only checks, every so often, that nothing has waited unread a
// whole check long (the host is busy elsewhere, in JavaScript for one); then
// it reads itself. Whoever holds the reader's lock reads everything the socket
// holds, in order, so the two never split or reorder a message. The host
// delivers replies itself and leaves everything else, and whatever comes after
// it, to the worker, in order.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace kestrune {

// A connection's framing and where its messages go.
class ReaderStream {
 public:
  virtual ~ReaderStream() = default;

  class Emit {
   public:
    virtual void operator()(std::string_view message, bool text) = 0;

   protected:
    ~Emit() = default;
  };
  // Takes the next bytes read and emits each whole message; false once the
  // stream has ended by its own rules (the peer's close, a broken protocol).
  virtual bool feed(std::string_view bytes, Emit& emit) = 0;
  // Whether bytes of an unfinished message are held.
  virtual bool partial() const = 0;
  // Whether the host may deliver `message` itself: a reply. A wrong guess
  // costs time, never order.
  virtual bool host_takes(std::string_view message, bool text) const = 0;
  // Delivers one message, on whichever thread read it.
  virtual void deliver(std::string_view message, bool text) = 0;
  // Around each run of deliveries on one thread: what begins answers is
  // handed to ends.
  virtual std::uint64_t deliveries_begin() { return 0; }
  virtual void deliveries_end(std::uint64_t) {}
  // After each read that found bytes, with the descriptor read.
  virtual void bytes_read(int) {}
  // The connection has ended (end of file, a read error, or feed said so):
  // everything read has been delivered and the descriptor is closed. Once,
  // on a worker.
  virtual void ended() = 0;
};

struct WatchedReadState;

// A started reader, for shutting its socket down.
class WatchedReader {
 public:
  // Shuts the socket down, reading and writing: the reader meets the end of
  // the stream. Nothing once the reader has ended.
  void shut_down() const;

 private:
  friend std::expected<WatchedReader, std::string> start_watched_reader(int, std::shared_ptr<ReaderStream>, bool,
                                                                        std::string);
  explicit WatchedReader(std::weak_ptr<WatchedReadState> state) : state_(std::move(state)) {}
  std::weak_ptr<WatchedReadState> state_;
};

// Starts reading `fd` (a non-blocking stream socket, taken over) on the
// runtime's worker, `early` (bytes already read from it) first. With
// `host_may_read`, and when the calling thread is a host's (the JavaScript
// thread), that host watches it too. Fails, with the descriptor closed and
// nothing started, when the runtime cannot watch the descriptor.
std::expected<WatchedReader, std::string> start_watched_reader(int fd, std::shared_ptr<ReaderStream> stream,
                                                               bool host_may_read, std::string early = {});

}  // namespace kestrune
