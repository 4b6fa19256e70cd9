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
// wake-up costs more than the write. The reading thread never writes, so its reading goes on
// whatever the client's flow control does.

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
    std::thread::id reading;  // the thread of Run, which never writes inline
    base::Signal kick;        // raised when q gained items, the writing role was left, or closed

    // Queues an item; false when the outbox is full, closed or failed.
    bool Push(Item item);
    void Close();
  };

  // The capsules of the current assignments, in the order the options ask for; the addresses
  // are the session's own when it leased them from a pool.
  std::vector<uint8_t> AssignmentCapsules() const;
  void writeLoop();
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
  uint64_t packets_ = 0;  // reading thread only
  std::thread writer_;
};

}  // namespace skiffgate::testserver
