#pragma once
// The outgoing side of a stream socket that many senders share: the
// browser's debugging pipe, a plain WebSocket. Senders on any thread write
// their bytes themselves when nobody else is writing and nothing waits in the
// queue (which saves waking a worker to write them); otherwise the bytes wait
// in order for the socket's writer task.
#include <cstddef>
#include <expected>
#include <memory>
#include <string>

#include "runtime/mpsc.hpp"
#include "runtime/runtime.hpp"

namespace kestrune {

struct SocketOutbox;

// An outbox writing to `write_fd` (taken over: closed once nothing more can be
// written); senders wait while `queue_limit` messages are queued. Its writer
// task is started here.
std::shared_ptr<SocketOutbox> start_socket_outbox(int write_fd, std::size_t queue_limit);

// Hands one message's bytes to the socket: written at once when nothing is
// queued and nothing is being written, else queued for the writer task
// (waiting while the queue is full). Closed once writing has stopped or the
// outbox is closing.
rt::Task<std::expected<void, rt::Closed>> outbox_send(std::shared_ptr<SocketOutbox> outbox, std::string bytes);
// Takes the writer's role for a sender that writes at once, from any thread:
// true when nothing is queued or waiting, nothing is being written and the
// outbox is neither stopped nor closing.
bool outbox_claim(SocketOutbox& outbox);
// Writes what the socket takes of `bytes` now, with the role taken by
// outbox_claim, and gives the role back; the rest goes to the writer task.
// Empty bytes only give the role back.
void outbox_write_claimed(SocketOutbox& outbox, std::string bytes);
// Hands bytes to the socket without waiting for room (a short reply of the
// connection's own, such as a WebSocket pong): written at once when the role
// is free, else queued behind what waits. False once writing has stopped or
// the outbox is closing.
bool outbox_post(SocketOutbox& outbox, std::string bytes);
// Nothing more is sent: the writer writes what is queued, then shuts the
// socket down; later sends fail.
void outbox_close(SocketOutbox& outbox);
// The connection has ended (its reader saw the end): nothing more is written,
// waiting senders fail, and the descriptor closes as soon as nobody writes.
void outbox_stop(SocketOutbox& outbox);

}  // namespace kestrune
