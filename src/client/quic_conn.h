#pragma once
// quicConn: one QUIC connection (ngtcp2 with its GnuTLS back end) with HTTP/3 on top (nghttp3),
// in the client role (connectQUIC, the CONNECT-IP request of requestH3) or the server role (the
// test server). Both sides send SETTINGS that enable extended CONNECT and HTTP datagrams; HTTP
// datagrams (RFC 9297) travel in QUIC DATAGRAM frames as the quarter stream ID of their request
// stream followed by the payload (for CONNECT-IP: the context ID, then the IP packet).
//
// Threads: one thread of the connection drives ngtcp2 and nghttp3 (neither is thread-safe);
// every public operation is safe from any thread and hands its work to that thread through a
// queue and an eventfd. The one exception is sending on an idle connection: a sender whose
// packets find the send queue empty while the thread sleeps in poll, after a millisecond
// without a packet written, takes the thread's lock and writes them itself, sparing the
// wake-up before they leave. The thread ends, and the
// client's UDP socket is closed, when the connection fails or closes; close() also joins it.
//
// Client role: Dial opens a UDP socket ("udp4"/"udp6", the socket control applied before it is
// used), runs the handshake bounded by the context and returns once it is complete. Request
// sends the extended CONNECT once the server's SETTINGS have arrived and allow it, and returns
// the final response. What the server sends on the request stream afterwards is read as
// capsules: the three configuration capsules land in their queues (each holds the latest
// unread assignment: every capsule carries the complete set), DATAGRAM capsules and HTTP
// datagrams with context ID 0 in the packet queue; unknown capsule types and datagrams with
// another context ID are dropped.
//
// Server role: a listener (the test server) owns the shared UDP socket, hands each
// connection its packets (Input) and gives it a send function; the connection reports
// requests, request-stream DATA and HTTP datagrams through its hooks, called on its thread.
//
// The data path: the connection's thread writes a burst of QUIC packets of one size into one
// buffer, as much as ngtcp2's pacing allows at a time, and sends it with one system call
// (UDP_SEGMENT, quic_udp.h); it reads coalesced datagrams (UDP_GRO) and hands every packet of a
// wake-up to ngtcp2 before it writes. Packets wait in fixed rings of slots both ways, so no
// packet allocates, and cross between threads a batch at a time: a batch to send goes in under
// one lock with at most one wake-up, the packets of a receive reach the reader together and are
// lent to it in place. A full send ring holds its writer back briefly rather than dropping, so
// that TCP inside the tunnel meets back pressure instead of losses. Path MTU discovery (ngtcp2's, the handshake at its 1200 bytes) probes 1350
// bytes first, then 1452 and 1472 (a 1500-byte path over IPv6 and IPv4), and MaxPacket follows.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/net.h"
#include "base/netip.h"
#include "base/result.h"
#include "base/sync.h"
#include "base/unique_fd.h"
#include "capsule/capsule.h"
#include "client/quic_udp.h"
#include "client/tls.h"

namespace skiffgate::client {

// The QUIC settings of every connection.
inline constexpr size_t kQUICInitialPacketSize = 1350;
inline constexpr auto kQUICKeepAlive = std::chrono::seconds(10);
inline constexpr auto kQUICIdleTimeout = std::chrono::seconds(30);

// The server's SETTINGS do not allow a CONNECT-IP request (no extended CONNECT or no HTTP
// datagrams), or the server's QUIC transport does not accept DATAGRAM frames.
inline const base::Error ErrNoH3Datagrams =
    base::NewSentinel("h3: the server does not support extended CONNECT with HTTP datagrams");

// One HTTP field (pseudo-header fields included, such as ":status").
struct H3Field {
  std::string name;
  std::string value;
};

// A request or response header section.
struct H3Message {
  int status = 0;  // responses
  std::vector<H3Field> fields;
  // The value of the first field of this name (names compare without regard to case).
  std::optional<std::string> Header(std::string_view name) const;
};

class quicConn : public std::enable_shared_from_this<quicConn> {
 public:
  // ---- client role --------------------------------------------------------------------------
  struct ClientConfig {
    base::AddrPort addr;        // the server
    std::string network;        // "udp4" or "udp6"
    base::Control control;      // run on the socket before it is bound; may be empty
    TLSClientConfig tls;        // server name, trust, ALPN (["h3"]) and session cache
  };
  // Opens the socket and runs the handshake. Errors: the context's error when it ended first;
  // the socket's error (a refused port: "read udp ...: connection refused", IsErrno
  // ECONNREFUSED); "tls: failed to verify certificate: ..."; "quic: ..." for the rest. Every
  // resource is released before an error returns.
  static base::Result<std::shared_ptr<quicConn>> Dial(const base::Context& ctx,
                                                     const ClientConfig& cfg);

  // Sends an extended CONNECT with these fields (pseudo-header fields first) once the server's
  // SETTINGS have arrived, and waits for the final response (1xx responses are skipped). Only
  // one request per connection. Fails with ErrNoH3Datagrams when the server cannot carry
  // CONNECT-IP; with the context's error when ctx ends first; with the connection's error.
  base::Result<H3Message> Request(const base::Context& ctx, std::vector<H3Field> fields);

  // The latest unread assignment of each kind; closed (Recv gives nullopt) when the connection
  // or the request stream ends.
  base::Chan<std::vector<capsule::AssignedPrefix>>& addressAssigns() { return addresses_; }
  base::Chan<std::vector<capsule::RouteRange>>& routeAdvertisements() { return routes_; }
  base::Chan<std::vector<capsule::AssignedDNS>>& dnsAssigns() { return dns_; }
  // Waits for the next IP packet from the server (context ID 0) and copies it into out (cut to
  // its size). ErrClosed once the session has ended and what it left is read;
  // ErrDeadlineExceeded when the deadline comes first. Packets that find the queue full (1024
  // packets) are dropped. One reader at a time.
  base::Result<size_t> ReadPacket(
      std::span<uint8_t> out, std::optional<std::chrono::steady_clock::time_point> deadline = {});
  // Queues one IP packet as an HTTP datagram with context ID 0 on the request stream. Packets
  // are held back until the request is answered; a full queue drops them (as a full link
  // would). ErrClosed once the connection has ended.
  base::Error SendPacket(std::span<const uint8_t> pkt);
  // Queues a batch of IP packets under one lock with at most one wake-up of the connection's
  // thread: fill(i, room) writes packet i of n into room (a queue slot behind the context ID)
  // and returns its length, or 0 to leave it out. A full queue holds the caller back until the
  // connection's thread makes room, for up to kSendWait; what still does not fit is dropped.
  // Returns how many were queued, or ErrClosed once the connection has ended.
  template <typename Fill>
  base::Result<size_t> SendPackets(size_t n, Fill&& fill);
  // How long SendPackets waits for room. Congestion control and pacing empty a full queue
  // (1024 packets) within a few milliseconds on any path that carries traffic: waiting for it,
  // rather than dropping, gives the sender's TCP the back pressure of a full device queue
  // instead of losses to recover from. A connection that stalls costs a writer this long per
  // batch, then drops as a full link would.
  static constexpr auto kSendWait = std::chrono::milliseconds(50);
  // Waits for IP packets from the server as ReadPacket does, then lends views of up to
  // out.size() of them, valid until the next ReadPackets or ReadPacket.
  base::Result<size_t> ReadPackets(std::span<std::span<const uint8_t>> out);
  // The largest IP packet that fits one DATAGRAM frame on this path (0 before the handshake).
  size_t MaxPacket() const { return max_packet_.load(std::memory_order_acquire); }
  // Says that the next packet sent is likely answered within a round trip: until `until`, or
  // until the answer (an IP packet) comes, the connection's thread watches its socket without
  // sleeping, and hands the answer to the reader's stand-in (SetDeliver) when the reader
  // waits for it. Any thread; a close or the deadline ends the watch.
  void ExpectAnswer(std::chrono::steady_clock::time_point until);
  // The reader's stand-in for an expected answer that comes while the reader waits in
  // ReadPackets (packetRing::SetDeliver): it runs on the connection's thread, saving the
  // reader's wake-up. Set and removed by the reading thread.
  void SetDeliver(packetRing::DeliverFunc deliver) { in_.SetDeliver(std::move(deliver)); }

  // ---- server role --------------------------------------------------------------------------
  struct ServerHooks {
    // A request's header section (pseudo-header fields first), after the client's SETTINGS.
    std::function<void(quicConn&, int64_t stream, const H3Message& req)> request;
    // DATA of a request stream; fin when the client ended its side.
    std::function<void(int64_t stream, std::span<const uint8_t> data, bool fin)> data;
    // An HTTP datagram of a request stream: its payload (context ID first).
    std::function<void(int64_t stream, std::span<const uint8_t> payload)> datagram;
    // A request stream closed or was reset.
    std::function<void(int64_t stream)> stream_close;
    // The connection ended.
    std::function<void(const base::Error&)> closed;
  };
  struct ServerConfig {
    Credentials certificate;                                 // chain and key
    std::shared_ptr<const std::vector<uint8_t>> ticket_key;  // resumption; may be empty
    ServerHooks hooks;
    // Sends UDP datagrams to the client (the listener's socket): burst holds packets of
    // `segment` bytes, the last may be shorter (udpSender sends them either way). Thread-safe.
    std::function<void(std::span<const uint8_t> burst, size_t segment)> send;
    // A UDP socket of the connection's own, bound to the listener's address and connected to
    // the client (may be empty): the kernel gives it the client's datagrams in place of the
    // listener, so the connection's thread reads and sends them itself, without the
    // listener's hand-over; what still reaches the listener comes through Input. Closed when
    // the connection ends.
    base::UniqueFd socket;
  };
  // A server connection for the client's first Initial packet (which Input must then be given).
  // local and remote are the listener's and the client's addresses.
  static base::Result<std::shared_ptr<quicConn>> Accept(std::span<const uint8_t> first,
                                                       const base::AddrPort& local,
                                                       const base::AddrPort& remote,
                                                       ServerConfig cfg);
  // One UDP datagram from the client (copied; a full queue drops it, as a full socket would).
  void Input(std::span<const uint8_t> pkt);
  // Answers a request; with a 2xx status the stream stays open for capsules.
  void Respond(int64_t stream, int status, std::vector<H3Field> fields);
  // Queues DATA on a request stream (capsules).
  void SendData(int64_t stream, std::vector<uint8_t> bytes);
  // Queues an HTTP datagram (payload: context ID and data) for a request stream; held back
  // until the peer's SETTINGS have arrived. A full queue holds the caller back as SendPackets
  // does (not a hook on the connection's own thread, which alone could make room: there it
  // drops).
  void SendDatagram(int64_t stream, std::span<const uint8_t> payload);
  // Whether SendDatagram would queue a datagram now, without holding its caller back or
  // dropping it (the send queue has room).
  bool DatagramGoesNow() const { return out_.HasRoom(); }
  // Resets a request stream with an HTTP/3 error code.
  void ResetStream(int64_t stream, uint64_t code);
  // Closes the connection at once with this application error code.
  void Abort(uint64_t code);

  // ---- both ---------------------------------------------------------------------------------
  // Closes the connection with application error 0 and an empty reason, stops the thread and
  // closes the socket. Safe to call more than once and from any thread (not from a hook);
  // later calls return ErrClosed.
  base::Error close();
  // Set once the connection has ended (closed by either side, timed out or failed).
  const base::Event& Done() const { return done_; }
  // Why the connection ended; empty while it runs.
  base::Error Err() const;
  // Whether the TLS handshake resumed an earlier session.
  bool DidResume() const { return resumed_.load(); }
  // The negotiated ALPN protocol.
  std::string ALPN() const;

  ~quicConn();
  quicConn(const quicConn&) = delete;
  quicConn& operator=(const quicConn&) = delete;

  struct Impl;

 private:
  struct Private {};

 public:
  quicConn(Private, bool server);

 private:
  friend struct Impl;
  // A connection of either role with its wake-up, and the start of its thread.
  static base::Result<std::shared_ptr<quicConn>> create(bool server);
  void start();
  void post(std::function<void()> task);
  void wakeUp();  // the connection's thread, from any thread
  // Packets to send went into an empty queue: written on this thread when the connection's
  // thread waits in poll on a quiet connection, with a wake-up of that thread only when it has
  // to look again (a timer moved earlier, packets left over, an answer to watch for);
  // otherwise the thread is woken to write them.
  void sendNow();
  void runTasks();  // the connection's thread: work posted since the last turn

  const bool server_;
  std::unique_ptr<Impl> impl_;  // after start: touched under drive_mu_ only

  // The wake-up of the connection's thread and the work handed to it.
  base::UniqueFd wake_;
  std::mutex mu_;
  std::deque<std::function<void()>> tasks_;  // guarded by mu_
  bool ended_ = false;                       // guarded by mu_
  base::Error err_;                          // guarded by mu_
  std::string alpn_;                         // guarded by mu_
  std::thread thread_;
  std::atomic<std::thread::id> loop_id_{};  // the thread's id, for calls from its own hooks
  // Held by whoever drives ngtcp2 and nghttp3 (impl_): the connection's thread, but while it
  // waits in poll a sender that finds the send queue empty may take it (try_lock only: no
  // thread ever waits for it but the connection's own) and write its packets itself.
  std::mutex drive_mu_;
  // ExpectAnswer's deadline, steady nanoseconds; 0 when no answer is awaited.
  std::atomic<int64_t> answer_until_{0};
  std::once_flag close_once_;
  std::atomic<bool> closed_{false};

  base::Event handshake_done_;
  base::Event done_;
  std::atomic<bool> resumed_{false};
  std::atomic<size_t> max_packet_{0};

  // Client request: the answer, guarded by mu_, and the event that says it is in.
  base::Event response_ready_;
  std::optional<base::Result<H3Message>> response_;  // guarded by mu_

  base::Chan<std::vector<capsule::AssignedPrefix>> addresses_{1};
  base::Chan<std::vector<capsule::RouteRange>> routes_{1};
  base::Chan<std::vector<capsule::AssignedDNS>> dns_{1};
  // Packets between the connection's thread and the others, each in a slot of its own: IP
  // packets to send (client: context ID first) or HTTP datagrams (server: tagged with the
  // stream); IP packets received (client: staged by the connection's thread, its only
  // producer, and published a receive at a time); UDP datagrams received (server). The
  // received ring is deeper: a download's bursts outran the device writer at 1024 and each
  // overflow cost the flows inside a loss (a ring's pages are touched only as it fills, and it
  // starts again at its first slot when empty, so an idle tunnel pays nothing for the depth).
  packetRing out_{1024, kSlotBytes};
  packetRing in_{2048, kSlotBytes};
  packetRing input_{1024, kSlotBytes};

 public:
  // The largest packet a slot holds: a tunnel packet of the largest path we discover, or one
  // UDP datagram of a QUIC packet.
  static constexpr size_t kSlotBytes = 2048;
};

template <typename Fill>
base::Result<size_t> quicConn::SendPackets(size_t n, Fill&& fill) {
  size_t queued = 0, done = 0;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  for (;;) {
    bool was_empty = false;
    size_t took = 0;
    const size_t first = done;
    queued += out_.PushBatch(
        n - first,
        [&fill, first](size_t i, std::span<uint8_t> slot) -> size_t {
          slot[0] = 0;  // context ID 0: an IP packet
          const size_t len = fill(first + i, slot.subspan(1));
          return len == 0 ? 0 : len + 1;
        },
        &was_empty, &took);
    done += took;
    // The thread empties the queue on every turn: only a batch that finds it empty needs it.
    if (was_empty && took > 0) sendNow();
    if (done == n || out_.Closed()) break;
    // Full: wait for the connection's thread to make room.
    if (!deadline) deadline = std::chrono::steady_clock::now() + kSendWait;
    if (!out_.WaitRoom(*deadline)) break;
  }
  if (queued == 0 && out_.Closed()) return base::ErrClosed;
  return queued;
}

}  // namespace skiffgate::client
