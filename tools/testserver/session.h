#pragma once
// One CONNECT-IP session on a capsule byte stream, whatever carries it (the upgraded HTTP/1.1
// connection or one HTTP/2 stream): it sends the assignments, reads the client's capsules,
// hands packets to the answerer's port, and queues what goes back. One thread (the caller of
// Run) reads; a writer thread of the session writes, so that a write blocked by the client's
// flow control never stops the reading (which is what brings the window updates in).
//
// Everything queued for the client, and the faults that fire after a number of packets, go
// through one outbox in order: a reply is on the wire before the reset or close it precedes.
//
// On an idle session a lone packet from the answerer's own thread (a forwarder's device
// reader) is written on that thread instead of waking the writer: on an idle tunnel the
// wake-up costs more than the write. A thread reading the client's capsules never waits on a
// write, so its reading goes on whatever the client's flow control does: it writes a lone
// packet inline (an answer the answerer made on it) only when the stream says the write goes
// at once.
//
// A transport that receives the client's bytes on a thread of its own (HTTP/2's frame reader)
// may offer them to the session there (Offer) instead of queueing them for the session's
// reads: on an idle session that saves waking the session's thread for a lone packet.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/io.h"
#include "base/sync.h"
#include "capsule/capsule.h"
#include "testserver/answer.h"

namespace skiffgate::testserver {

class Server;

// The byte stream of one session, as the transport provides it.
class Stream {
 public:
  virtual ~Stream() = default;
  // The client's capsule bytes.
  virtual base::Reader& reader() = 0;
  // Writes capsule bytes to the client; may block on flow control. An error ends the writer.
  virtual base::Error Write(std::span<const uint8_t> bytes) = 0;
  // Whether a Write of n bytes would go now, without waiting for the client (its flow control
  // windows, a full socket); asked by the writing role's holder just before it writes.
  virtual bool WritesNow(size_t /*n*/) { return false; }
  // Where the stream may offer the client's bytes while the session's reader waits on an empty
  // buffer (nullptr: nowhere). A stream that can offer calls offer(bytes) on its own thread,
  // with nothing of its own queued for reading and the session's read waiting, and queues for
  // reading only what offer did not take (its count from the front). Setting nullptr waits for
  // an offer under way; no offer follows it.
  using OfferFn = std::function<size_t(std::span<const uint8_t>)>;
  virtual void OfferTo(OfferFn offer) { (void)offer; }
  // Faults: reset the stream (HTTP/1.1: reset the TCP connection); send GOAWAY (HTTP/2 only);
  // close the connection.
  virtual void Reset(uint32_t code) = 0;
  virtual void GoAway(uint32_t code, uint32_t last_stream) = 0;
  virtual void CloseConnection() = 0;
  // Unblocks a Write in progress and makes later ones fail (the session is ending).
  virtual void Abort() = 0;
  // The session has ended: end the server's side of the stream.
  virtual void Finish() = 0;
};

class Session {
 public:
  Session(Server& srv, uint64_t conn, std::string transport, Stream& stream);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Runs the session until the client's side ends or fails; returns why (ErrEOF: a clean end).
  base::Error Run();

  // Queues bytes for the client without blocking; false when the outbox is full or closed.
  bool Queue(std::vector<uint8_t> bytes);
  // Queues the current assignments (as the options allow).
  void QueueAssignments();

 private:
  struct Item {
    std::vector<uint8_t> bytes;
    std::function<void()> action;  // a fault, run in order by the writer
  };
  // What goes to the client, in order, and who is writing it. An inline write takes the
  // writing role like the writer thread does, so the stream has one writer at a time, and
  // whatever was queued meanwhile goes out after it.
  struct Outbox {
    static constexpr size_t kMaxItems = 4096;
    std::mutex mu;
    std::deque<Item> q;      // guarded by mu
    bool writing = false;    // guarded by mu: the writer thread or an inline caller is in a write
    bool closed = false;     // guarded by mu: the session is ending; nothing more is queued
    base::Error err;         // guarded by mu: the first failed write; later items are dropped
    std::chrono::steady_clock::time_point last_end;  // guarded by mu: when the last write ended
    base::Signal kick;        // raised when q gained items, the writing role was left, or closed

    // Queues an item; false when the outbox is full, closed or failed.
    bool Push(Item item);
    void Close();
  };

  // The capsules of the current assignments, in the order the options ask for; the addresses
  // are the session's own when it leased them from a pool.
  std::vector<uint8_t> AssignmentCapsules() const;
  void writeLoop();
  // Hands on the packets of the whole capsules at the front of `in` (cut where a fault is due,
  // so that the fault follows its packet); returns the bytes they took. A capsule too large to
  // take sets *end (when given) and is not consumed.
  size_t consume(std::span<const uint8_t> in, std::vector<std::span<const uint8_t>>& pkts,
                 base::Error* end);
  // The transport's offer of the client's bytes (OfferTo): what consume takes, when the
  // session's read buffer is empty and no fault is set to follow a packet.
  size_t offer(std::span<const uint8_t> bytes);
  // The answerer's packets for the client: written on the caller's thread when the session is
  // idle, else queued. False when they were dropped (outbox full, closed or failed).
  bool deliver(std::span<const std::span<const uint8_t>> pkts);
  void afterPacket();
  void logCapsule(std::string_view msg, uint64_t type, size_t len) const;

  Server& srv_;
  const uint64_t conn_;
  const std::string transport_;
  Stream& stream_;
  std::shared_ptr<Outbox> out_ = std::make_shared<Outbox>();
  std::unique_ptr<Port> port_;
  // The addresses leased from the server's pools, given back when the session ends.
  std::optional<std::vector<capsule::AssignedPrefix>> leased_;
  base::Timer resend_;
  // The reading thread's, and an offer's while the reading thread waits in a read of its
  // stream (the stream's lock orders them).
  uint64_t packets_ = 0;
  std::vector<std::span<const uint8_t>> offered_;  // an offer's packets
  bool debug_ = false;
  std::atomic<bool> buffer_empty_{false};  // the reading thread's buffer holds no bytes
  std::thread writer_;
};

}  // namespace skiffgate::testserver
