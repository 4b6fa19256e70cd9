#pragma once
// netstack: the userspace TCP/IP stack that terminates the device's direct traffic. It accepts
// TCP connections and UDP flows to any destination address (its interfaces are promiscuous and
// may send from any source), hands each new one to a handler, and offers stream and datagram
// connection objects over them. IPv4 and IPv6; TCP with MSS, flow control both ways,
// retransmission on a timer and on three duplicate acknowledgements, CUBIC congestion control,
// half-close, and the options a device's SYN offers: window scaling with receive windows that
// grow with the reader, timestamps with PAWS, and SACK both ways. Segments larger than the MTU
// from the device (TSO) are taken whole. Incoming IP fragments are dropped; outgoing UDP datagrams larger
// than the MTU are fragmented.
//
// Threads: the protocol work of a Stack runs in turns, one at a time under the stack's lock: on
// its owner thread, which also runs the timers, or on the thread that brought the work while
// the stack is idle (a packet injected with nothing queued ahead of it, a connection's write,
// read or close, a handler's answer): handing it to the owner would cost a wake-up and a
// context switch more than the work. A thread that finds a turn in progress queues its work for
// the owner instead. TCP data injected packet by packet is acknowledged by the owner's next
// turn, so that what arrives while it wakes is answered with one ACK; a batch (one device read)
// is answered at the end of its own turn. Everything here is thread-safe unless a
// comment says otherwise. Time (retransmission, TIME-WAIT, deadlines) comes from the Clock
// given in Options, so tests drive it with a FakeClock.
//
// Lifetimes: the Stack owns its protocol state; connection objects keep what they need alive
// and fail with ErrClosed once the Stack is closed or their interface removed. Close the Stack
// (or destroy it) only after the handlers it started have been told to stop: Close cancels
// their contexts and waits for them to return.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/io.h"
#include "base/netip.h"
#include "base/result.h"
#include "base/sync.h"

namespace skiffgate::direct::netstack {

using NICID = int32_t;

// The network protocol of an injected packet.
enum class NetProto { kIPv4, kIPv6 };

// One transport flow as the device sees it: src is the device's end (the stack's peer) and dst
// the address and port the device wanted to reach, which the stack answers from.
struct FlowID {
  base::AddrPort src;
  base::AddrPort dst;
};

struct stackCore;
struct tcpEndpoint;
struct udpEndpoint;
struct tcpPending;

// A link endpoint that is a queue: packets injected into it go to the stack as received, and
// packets the stack sends wait in a queue of `size` entries until ReadOutbound takes them. A
// full queue drops the packet (TCP retransmits; the device would drop it under load as well).
// Attached to at most one interface of one Stack at a time.
class QueueEndpoint {
 public:
  QueueEndpoint(size_t size, uint32_t mtu);
  ~QueueEndpoint();
  QueueEndpoint(const QueueEndpoint&) = delete;
  QueueEndpoint& operator=(const QueueEndpoint&) = delete;

  uint32_t MTU() const { return mtu_; }

  // Lets TCP segments of this endpoint's connections grow to `bytes` (IP header included, at
  // most 65535), beyond the MTU, for a reader that hands them to a device which segments them
  // itself (TSO); then ReadOutbound's buffer must hold MaxPacket() bytes. Only connections whose
  // device takes segments of the MTU's size use it, and only for new data. Off (0) by default;
  // set it before the endpoint is attached.
  void SetMaxTCPPacket(uint32_t bytes) {
    max_tcp_.store(std::min<uint32_t>(bytes, 65535), std::memory_order_relaxed);
  }
  // The longest packet the stack writes to this endpoint.
  uint32_t MaxPacket() const {
    return std::max(mtu_, max_tcp_.load(std::memory_order_relaxed));
  }

  // Has the stack write this endpoint's packets itself with `write`, in order, instead of
  // keeping them for ReadOutbound: the thread of each turn of its work writes what the turn
  // produced at its end, outside the stack's lock (a large burst is written as it grows). This
  // spares a hand-off to a reading thread for every burst, which costs more than the write
  // of a small packet. write must not block for long; it may run on any thread that sends
  // through the stack or injects into it, and must not inject into this stack itself (the
  // turn it runs in is writing). Set it before the endpoint is attached; Close waits for a write in
  // progress, and nothing is written after it.
  void SetWriter(std::function<void(std::span<const uint8_t>)> write) { writer_ = std::move(write); }

  // Takes the TCP checksums of injected packets as right instead of summing them again: for a
  // device whose packets this machine's own kernel made (a TUN device), where nothing on the
  // way can corrupt them and the reader may have just computed them itself (segmenting the
  // kernel's super-packets), as the kernel trusts its own loopback traffic. The sum was the
  // largest cost of an incoming segment. Off by default; set it before the endpoint is attached.
  void SetTrustedChecksums(bool on) { trusted_csum_ = on; }

  // Copies one IP packet into the stack (the caller may reuse its buffer at once). Dropped when
  // the endpoint is not attached, closed, or the stack's input queue is full.
  void InjectInbound(NetProto proto, std::span<const uint8_t> pkt);
  // Copies the packets of one device read into the stack, in order (each packet's IP version
  // gives its protocol; one that is neither IPv4 nor IPv6 is dropped as malformed). A stack
  // that is idle takes the whole batch in one turn on this thread and answers its TCP data
  // with one ACK at the end, written from here: handed over one by one, the segments of a
  // burst would wake the owner for an ACK every segment or two.
  void InjectInboundBatch(std::span<const std::span<const uint8_t>> pkts);

  // Waits for the next outgoing packet and copies it into buf, which must hold MaxPacket() bytes.
  // Errors: ctx's error when it ends first; ErrClosed once the endpoint is closed and drained;
  // "netstack: short buffer" when buf cannot hold the packet (the packet is dropped).
  base::Result<size_t> ReadOutbound(const base::Context& ctx, std::span<uint8_t> buf);

  // Waits for outgoing packets and takes every one queued, up to bufs.size(), by swapping
  // buffers: on return bufs[0..n) hold the packets (each vector's size is the packet's length)
  // and the queue keeps the caller's old vectors, whose capacity it reuses. So buffers circulate
  // between the queue and its reader, and neither copies nor allocates per packet once each
  // has held an MTU-sized packet. Errors as ReadOutbound's.
  base::Result<size_t> ReadOutboundBatch(const base::Context& ctx,
                                         std::span<std::vector<uint8_t>> bufs);

  // Packets waiting in the outgoing queue.
  size_t Queued() const;
  // Packets the outgoing queue dropped because it was full.
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

  // Detaches nothing by itself (remove the interface for that); ends ReadOutbound once the
  // queue is drained and drops packets written afterwards. Closing twice does nothing.
  void Close();

 private:
  friend struct stackCore;
  friend class Stack;
  // Called in a turn of the stack's work: queues a copy of pkt. False when full or closed.
  bool writeOutbound(std::span<const uint8_t> pkt);
  // With a writer: writes every queued packet, taking them in batches whose buffers (spare_)
  // change places with the queue's. One flush at a time, in queue order.
  void flush();

  const size_t size_;
  const uint32_t mtu_;
  std::atomic<uint32_t> max_tcp_{0};

  mutable std::mutex out_mu_;
  std::vector<std::vector<uint8_t>> slots_;  // guarded by out_mu_; ring of size_ buffers
  size_t head_ = 0;                          // guarded by out_mu_
  size_t count_ = 0;                         // guarded by out_mu_
  bool closed_ = false;                      // guarded by out_mu_
  base::Signal ready_;
  std::atomic<uint64_t> dropped_{0};
  std::function<void(std::span<const uint8_t>)> writer_;  // set before attaching
  bool trusted_csum_ = false;                              // set before attaching
  std::mutex flush_mu_;  // held while writer_ runs
  // guarded by flush_mu_: what flush swaps with the queue's buffers, 64 packets at a time
  std::vector<std::vector<uint8_t>> spare_ = std::vector<std::vector<uint8_t>>(64);

  std::mutex attach_mu_;
  std::shared_ptr<stackCore> core_;  // guarded by attach_mu_; set while attached
  NICID nic_ = 0;                    // guarded by attach_mu_
};

// A stream connection terminated by the stack. One reader and one writer may work at the same
// time; Close, CloseWrite and the deadline setters may be called from any thread and wake
// blocked calls. Errors: ErrEOF once the device has finished sending and everything was read;
// ErrTimeout (wrapped) at a deadline; ErrClosed (wrapped) after Close, after the Stack closed or
// the interface went away; ECONNRESET when the device reset the connection; ETIMEDOUT when it
// stopped acknowledging; EPIPE for a write after CloseWrite.
class TCPConn final : public base::ReadWriteCloser {
 public:
  ~TCPConn() override;
  TCPConn(const TCPConn&) = delete;
  TCPConn& operator=(const TCPConn&) = delete;

  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  // Returns once all of buf is in the send buffer (waiting while it is full).
  base::Result<size_t> Write(std::span<const uint8_t> buf) override;
  // Closes both directions: a FIN after the data already written, or a reset when received
  // data was left unread. Later calls fail with ErrClosed; closing again does nothing.
  base::Error Close() override;
  // Sends a FIN after the data already written; reading goes on.
  base::Error CloseWrite();

  // The forms that never wait, for an event loop that watches many connections. TryRead
  // returns 0 when nothing is there yet (buf must not be empty); TryWrite the count that fit
  // into the send buffer, 0 when it is full. Errors as Read's and Write's.
  base::Result<size_t> TryRead(std::span<uint8_t> buf);
  base::Result<size_t> TryWrite(std::span<const uint8_t> buf);
  // Calls f once a TryRead that returned 0 or a TryWrite that did not take everything may go
  // on (data, the device's FIN, a reset, room in the send buffer), and once for the first of
  // these after SetNotify. f runs at the end of a turn of the stack's work, outside its lock,
  // on that turn's thread: it must not block, and may call into the stack. Null for none;
  // after SetNotify(nullptr) returns, f may still be running on another thread.
  void SetNotify(std::function<void()> f);

  // Deadlines on the stack's clock; base::kNoDeadline (the zero time point) for none.
  void SetDeadline(base::TimePoint t);
  void SetReadDeadline(base::TimePoint t);
  void SetWriteDeadline(base::TimePoint t);

  const FlowID& ID() const { return id_; }

 private:
  friend struct stackCore;
  TCPConn(std::shared_ptr<stackCore> core, std::shared_ptr<tcpEndpoint> ep, FlowID id);
  base::Result<size_t> read(std::span<uint8_t> buf, bool wait);
  base::Result<size_t> write(std::span<const uint8_t> buf, bool wait);

  std::shared_ptr<stackCore> core_;
  std::shared_ptr<tcpEndpoint> ep_;
  const FlowID id_;
  std::mutex read_mu_;   // one reader at a time
  std::mutex write_mu_;  // one writer at a time
  base::Timer read_timer_;   // guarded by read_mu_
  base::Timer write_timer_;  // guarded by write_mu_
};

// A datagram connection bound to one UDP flow: Read returns the next datagram from the device
// (truncated to buf), Write sends one datagram to the device from the flow's destination. A
// read deadline ends a waiting Read with ErrTimeout; Close ends it with ErrClosed. Writes never
// wait: a datagram the outgoing queue cannot take is lost, as on any UDP path. Errors: ErrClosed
// (wrapped) after Close, the Stack's close or the interface's removal; EMSGSIZE for a datagram
// above 65507 bytes (IPv4) or 65527 (IPv6).
class UDPConn final : public base::ReadWriteCloser {
 public:
  ~UDPConn() override;
  UDPConn(const UDPConn&) = delete;
  UDPConn& operator=(const UDPConn&) = delete;

  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  base::Result<size_t> Write(std::span<const uint8_t> buf) override;
  base::Error Close() override;
  void SetReadDeadline(base::TimePoint t);
  void SetDeadline(base::TimePoint t) { SetReadDeadline(t); }

  const FlowID& ID() const { return id_; }

 private:
  friend struct stackCore;
  UDPConn(std::shared_ptr<stackCore> core, std::shared_ptr<udpEndpoint> ep, FlowID id);

  std::shared_ptr<stackCore> core_;
  std::shared_ptr<udpEndpoint> ep_;
  const FlowID id_;
  std::mutex read_mu_;
  base::Timer read_timer_;         // guarded by read_mu_
  std::mutex write_mu_;
  std::vector<uint8_t> write_buf_;  // guarded by write_mu_; the packet being built
};

// One TCP connection request (a SYN from the device), handed to the TCP handler: on a handler
// thread (HandlerMode::kThread: one per request in progress, and one that has returned waits a
// few seconds for the next request), or at the end of the turn that took the SYN
// (HandlerMode::kInline). The device sees SYN-ACK only after Accept, and a reset after Refuse
// (or, on a handler thread, when the handler returns without either). Retransmitted SYNs of a
// request in progress are ignored. A request may be copied and answered from any thread.
class TCPRequest {
 public:
  const FlowID& ID() const { return id_; }
  // Ends when the Stack closes, the interface goes away or the device resets the request.
  const base::Context& Context() const { return ctx_; }
  // Lets the handshake complete and returns the connection (reads and writes wait for the
  // handshake to finish). Errors: ErrClosed (wrapped) when the Stack is closed, ECONNRESET when
  // the device gave up on the request, "netstack: request already answered".
  base::Result<std::unique_ptr<TCPConn>> Accept();
  // Answers the SYN with a reset; nothing when already answered.
  void Refuse();

 private:
  friend struct stackCore;
  TCPRequest(std::shared_ptr<stackCore> core, std::shared_ptr<tcpPending> p, FlowID id,
             base::Context ctx)
      : core_(std::move(core)), p_(std::move(p)), id_(std::move(id)), ctx_(std::move(ctx)) {}
  std::shared_ptr<stackCore> core_;
  std::shared_ptr<tcpPending> p_;
  FlowID id_;
  base::Context ctx_;
};
using TCPHandler = std::function<void(TCPRequest& req)>;
// Where the TCP handler runs. kThread: on a handler thread, which may block (a dial that waits
// for its connection); the request is refused when the handler returns without an answer.
// kInline: on the thread of the turn that took the SYN, once the stack's lock is released; the
// handler must not block: it keeps a copy of the request and answers it later, from any
// thread. A handler thread costs a wake-up per request and one more per answer.
enum class HandlerMode { kThread, kInline };

// The first datagram of a new UDP flow, handed to the UDP handler in a turn of the stack's work
// (on the owner thread or the thread that injected the datagram; the stack's lock is not held):
// the handler must not block (start a task for the flow's work). It returns true when it took
// the flow; a flow not taken is answered with ICMP port unreachable. CreateEndpoint binds a
// connection to the flow; the first datagram is already queued in it.
class UDPRequest {
 public:
  const FlowID& ID() const { return id_; }
  // The first datagram; valid only during the handler call.
  std::span<const uint8_t> Payload() const { return payload_; }
  // Errors: ErrClosed (wrapped) when the Stack is closed, "netstack: endpoint already created".
  base::Result<std::unique_ptr<UDPConn>> CreateEndpoint();

 private:
  friend struct stackCore;
  UDPRequest(stackCore* core, FlowID id, NICID nic, std::span<const uint8_t> payload)
      : core_(core), id_(std::move(id)), nic_(nic), payload_(payload) {}
  stackCore* core_;
  FlowID id_;
  NICID nic_;
  std::span<const uint8_t> payload_;
  bool created_ = false;
};
// True when the flow was taken.
using UDPHandler = std::function<bool(UDPRequest& req)>;

struct Options {
  // Where time comes from; RealClock() when null. Must outlive the Stack.
  base::Clock* clock = nullptr;
  // Each TCP connection's receive buffer: the most the window grows to as the reader keeps up
  // (65535 at most for a device that does not scale windows). 0: 4 MiB. At most 1 GiB.
  size_t receive_buffer = 0;
  // Each TCP connection's send buffer. 0: 256 KiB.
  size_t send_buffer = 0;
};

// Counters of what the stack dropped, for tests and diagnostics.
struct Stats {
  uint64_t malformed = 0;       // bad headers, lengths or checksums
  uint64_t fragments = 0;       // incoming IP fragments (not reassembled)
  uint64_t unhandled = 0;       // other protocols, no interface, not for us
  uint64_t input_overflow = 0;  // the input queue was full
  uint64_t no_route = 0;        // outgoing packets without a route
  uint64_t tcp_in_flight_drops = 0;  // SYNs beyond the in-flight limit
  uint64_t retransmits = 0;     // TCP segments sent again
  uint64_t tcp_requests = 0;    // TCP requests waiting for their handler's answer now
  uint64_t handler_threads = 0;  // handler threads not yet ended, idle ones included
  uint64_t idle_handlers = 0;    // handler threads waiting for the next request
};

class Stack {
 public:
  // Starts the owner thread.
  explicit Stack(Options opts = {});
  // Close.
  ~Stack();
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  // Creates interface id on ep (attaching ep). Errors: a duplicate id or name, an endpoint
  // already attached, a closed stack: "netstack: ..." texts.
  base::Error CreateNIC(NICID id, std::string name, std::shared_ptr<QueueEndpoint> ep);
  // Removes the interface and its routes and addresses; its connections fail with ErrClosed and
  // its pending requests are cancelled. Error for an unknown id.
  base::Error RemoveNIC(NICID id);
  // Promiscuous: packets to any destination are taken (else only to the interface's addresses).
  base::Error SetPromiscuousMode(NICID id, bool on);
  // Spoofing: packets may leave with any source (else only the interface's addresses).
  base::Error SetSpoofing(NICID id, bool on);
  base::Error AddAddress(NICID id, const base::Addr& addr);
  // Sends packets for dst through the interface; the longest matching prefix wins.
  base::Error AddRoute(const base::Prefix& dst, NICID id);
  // The name given to the interface, or empty.
  std::string NICName(NICID id) const;

  // The TCP forwarder: each SYN for which no connection exists goes to handler, with at most
  // max_in_flight requests waiting for an answer (further SYNs are dropped, so the device
  // retries). Set before packets arrive; a null handler refuses everything.
  void SetTCPHandler(TCPHandler handler, int max_in_flight,
                     HandlerMode mode = HandlerMode::kThread);
  // The UDP forwarder: the first datagram of each new flow goes to handler.
  void SetUDPHandler(UDPHandler handler);

  // Stops the owner thread, fails every connection with ErrClosed, cancels the requests in
  // progress and waits for their handlers to return. Calling it again does nothing.
  void Close();

  // Waits until the owner thread has handled everything posted before the call (packets,
  // connection work, timers that are due on the clock). For tests.
  void Settle();

  Stats GetStats() const;

 private:
  std::shared_ptr<stackCore> core_;
};

}  // namespace skiffgate::direct::netstack
