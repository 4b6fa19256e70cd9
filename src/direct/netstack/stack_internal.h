#pragma once
// The stack's insides: the core shared by the Stack, its connections and endpoints; the TCP
// control block; the byte rings; flow keys. Everything in stackCore marked "guarded by mu_" is
// touched in turns of the stack's work (on the owner thread, or on another thread that found the
// stack idle: stackCore::turn) and, briefly, by API calls of other threads; protocol decisions
// (state changes, what to send) are taken in turns alone.

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "direct/netstack/netstack.h"

namespace skiffgate::direct::netstack {

// Wrap-safe sequence number comparisons (RFC 9293 section 3.4).
inline bool SeqLT(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }
inline bool SeqLEQ(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) <= 0; }
inline bool SeqGT(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }
inline bool SeqGEQ(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) >= 0; }
// a <= b < c, modulo 2^32.
inline bool SeqBetween(uint32_t a, uint32_t b, uint32_t c) { return b - a < c - a; }

inline constexpr uint8_t kFIN = 0x01;
inline constexpr uint8_t kSYN = 0x02;
inline constexpr uint8_t kRST = 0x04;
inline constexpr uint8_t kPSH = 0x08;
inline constexpr uint8_t kACK = 0x10;

inline constexpr uint8_t kProtoTCP = 6;
inline constexpr uint8_t kProtoUDP = 17;
inline constexpr uint8_t kProtoICMPv4 = 1;
inline constexpr uint8_t kProtoICMPv6 = 58;

inline constexpr size_t kIPv4Header = 20;
inline constexpr size_t kIPv6Header = 40;
inline constexpr size_t kTCPHeader = 20;
inline constexpr size_t kUDPHeader = 8;

// A flow in raw form, for the connection tables: src is the device's end.
struct flowKey {
  std::array<uint8_t, 16> src{};
  std::array<uint8_t, 16> dst{};
  uint16_t sport = 0;
  uint16_t dport = 0;
  bool v6 = false;
  bool operator==(const flowKey& o) const {
    return sport == o.sport && dport == o.dport && v6 == o.v6 && src == o.src && dst == o.dst;
  }
};
struct flowKeyHash {
  size_t operator()(const flowKey& k) const noexcept;
};
FlowID toFlowID(const flowKey& k);
flowKey toFlowKey(const FlowID& id);
base::Addr srcAddr(const flowKey& k);
base::Addr dstAddr(const flowKey& k);

// The zeroed storage of a ring. Blocks of kMappedStorage bytes or more are mapped from the system
// and unmapped when freed, so a connection's grown buffer goes back to the system as it ends.
// From the allocator they would stay in its arenas: its mmap threshold rises to the largest block
// freed, and every later one comes from free lists that other connections' blocks fragment.
class ringStorage {
 public:
  static constexpr size_t kMappedStorage = 128 * 1024;
  ringStorage() = default;
  explicit ringStorage(size_t n);
  ringStorage(ringStorage&& o) noexcept { swap(o); }
  ringStorage& operator=(ringStorage&& o) noexcept {
    ringStorage(std::move(o)).swap(*this);
    return *this;
  }
  ~ringStorage();
  uint8_t* data() { return p_; }
  const uint8_t* data() const { return p_; }
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  void swap(ringStorage& o) noexcept {
    std::swap(p_, o.p_);
    std::swap(n_, o.n_);
  }

 private:
  uint8_t* p_ = nullptr;
  size_t n_ = 0;
};

// A byte ring of bounded capacity. Its storage grows on demand up to the capacity and is then
// reused, so a busy connection allocates nothing more while an idle one costs little.
class byteRing {
 public:
  explicit byteRing(size_t cap) : cap_(cap) {}
  size_t Size() const { return size_; }
  size_t Cap() const { return cap_; }
  size_t Free() const { return cap_ - size_; }
  // Appends as much of b as fits; the count appended.
  size_t Append(std::span<const uint8_t> b);
  // Copies out.size() bytes from offset off (off + out.size() <= Size()).
  void Peek(size_t off, std::span<uint8_t> out) const;
  void Consume(size_t n);
  // Drops the bytes and the storage.
  void Release();

 private:
  ringStorage buf_;
  size_t cap_;
  size_t head_ = 0;
  size_t size_ = 0;
};

// The receive side's byte ring. In-order bytes are committed at the tail; bytes that arrived
// ahead of a gap are written past the tail (at their offset in the window) and committed once the
// gap fills, so out-of-order data costs no copy and no allocation of its own. Storage grows on
// demand (keeping everything written, committed or not) up to the capacity and is then reused.
class rcvRing {
 public:
  explicit rcvRing(size_t cap) : cap_(cap) {}
  size_t Size() const { return size_; }
  size_t Cap() const { return cap_; }
  size_t Free() const { return cap_ - size_; }
  // Lowers the capacity; only before anything is written.
  void Limit(size_t cap) { cap_ = std::min(cap_, cap); }
  // Writes b at offset off from the head (off may lie past Size()); what lies beyond the
  // capacity is cut. The count written.
  size_t WriteAt(size_t off, std::span<const uint8_t> b);
  // Makes n more bytes, written before, part of the readable data.
  void Commit(size_t n) { size_ = std::min(size_ + n, cap_); }
  // Copies out.size() bytes from offset off (off + out.size() <= Size()).
  void Peek(size_t off, std::span<uint8_t> out) const;
  void Consume(size_t n);
  // Drops the bytes and the storage.
  void Release();

 private:
  void reserve(size_t n);
  ringStorage buf_;
  size_t cap_;
  size_t head_ = 0;
  size_t size_ = 0;
};

// A range of sequence space [start, end).
struct seqRange {
  uint32_t start = 0;
  uint32_t end = 0;
};

// TCP states by their RFC 9293 names. The forwarder plays LISTEN; the stack never opens
// connections, so there is no SYN-SENT.
enum class tcpState {
  kClosed,
  kSynReceived,
  kEstablished,
  kFinWait1,
  kFinWait2,
  kCloseWait,
  kClosing,
  kLastAck,
  kTimeWait,
};
const char* stateName(tcpState s);

// One incoming segment, as Process sees it.
struct tcpSegment {
  uint32_t seq = 0;
  uint32_t ack = 0;
  uint16_t wnd = 0;
  uint8_t flags = 0;
  uint16_t mss = 0;  // 0: no MSS option
  bool has_ws = false;  // window scale option (SYN only)
  uint8_t ws = 0;
  bool sack_ok = false;  // SACK-permitted (SYN only)
  bool has_ts = false;   // timestamps option
  uint32_t tsval = 0;
  uint32_t tsecr = 0;
  uint8_t nsack = 0;  // SACK blocks
  std::array<seqRange, 4> sack{};
  std::span<const uint8_t> payload;
  // Sequence space the segment takes: payload, SYN and FIN.
  uint32_t len() const {
    return static_cast<uint32_t>(payload.size()) + ((flags & kSYN) ? 1 : 0) +
           ((flags & kFIN) ? 1 : 0);
  }
};

// A SYN waiting for its handler's answer.
struct tcpPending {
  flowKey key;
  NICID nic = 0;
  uint32_t irs = 0;
  uint16_t wnd = 0;
  uint16_t mss = 0;
  // The SYN's options, answered in the SYN-ACK.
  bool has_ws = false;
  uint8_t ws = 0;
  bool sack_ok = false;
  bool has_ts = false;
  uint32_t tsval = 0;
  bool answered = false;  // guarded by stackCore::mu_
  bool reset = false;     // guarded by stackCore::mu_: the device gave up
  base::CancelFunc cancel;
};

// The TCP control block. Guarded by stackCore::mu_ (fields touched by connection calls of other
// threads say so; the rest belong to the turns).
struct tcpEndpoint : std::enable_shared_from_this<tcpEndpoint> {
  tcpEndpoint(size_t rcvbuf, size_t sndbuf) : snd(sndbuf), rcv(rcvbuf) {}

  flowKey key;
  NICID nic = 0;
  uint64_t id = 0;
  tcpState state = tcpState::kClosed;

  // Send side. The send ring holds the bytes from snd_una on (once the SYN is acknowledged).
  uint32_t iss = 0;
  uint32_t snd_una = 0;
  uint32_t snd_nxt = 0;
  uint32_t snd_max = 0;  // the highest snd_nxt so far (snd_nxt goes back on a timeout)
  uint32_t snd_wnd = 0;
  uint32_t snd_wl1 = 0;
  uint32_t snd_wl2 = 0;
  uint16_t mss = 536;
  // New data goes out in segments of up to this many bytes: mss, or a multiple of it when the
  // interface takes TCP packets above the MTU (the device segments them).
  uint32_t send_seg = 536;
  byteRing snd;           // written by TCPConn::Write
  bool fin_queued = false;  // set by CloseWrite/Close: a FIN follows the buffered data
  bool fin_sent = false;    // the FIN has gone out (at fin_seq) at least once
  uint32_t fin_seq = 0;

  // Options both sides agreed on in the handshake.
  bool ws_ok = false;     // window scaling (RFC 7323 section 2)
  uint8_t snd_wscale = 0;  // the device's shift, applied to the windows it sends
  uint8_t rcv_wscale = 0;  // ours, applied to the windows we send
  bool ts_ok = false;      // timestamps (RFC 7323 sections 3-5)
  bool sack_ok = false;    // selective acknowledgements (RFC 2018)
  uint32_t ts_offset = 0;  // our timestamp clock's random start
  uint32_t ts_recent = 0;  // the device's timestamp we echo
  base::TimePoint ts_recent_at{};
  uint32_t last_ack_sent = 0;

  // Congestion control: CUBIC (RFC 9438) growth with slow start (RFC 5681); loss recovery by
  // SACK (RFC 6675) when the device sends SACK blocks, else NewReno (RFC 6582).
  uint32_t cwnd = 0;
  uint32_t ssthresh = 0xffffffff;
  int dupacks = 0;
  bool in_recovery = false;
  // After a timeout, until everything sent before it is acknowledged: the data goes out again
  // from snd_una, and no fast recovery starts for the losses the timeout already answered.
  bool rto_recovery = false;
  uint32_t recover = 0;  // the recovery point: snd_max when the recovery or the timeout began
  double w_max = 0;      // CUBIC: the window before the last reduction, in segments
  double cubic_k = 0;    // seconds from the epoch's start until the window is back at w_max
  double w_est = 0;      // the window standard TCP would have, in segments
  double cwnd_frac = 0;  // growth below one byte, carried to the next ACK
  std::optional<base::TimePoint> epoch_start;
  // The device's SACK blocks above snd_una, in order and disjoint (RFC 6675's scoreboard).
  std::vector<seqRange> sacked;
  uint32_t high_rxt = 0;  // the highest byte retransmitted in this recovery
  // This recovery's retransmissions in the order sent, each with snd_max when it went out: one
  // is lost as well once enough sent after it is SACKed while it is not. At most kMaxRxtTracked.
  struct rxtRecord {
    uint32_t start = 0;
    uint32_t end = 0;
    uint32_t mark = 0;
  };
  std::vector<rxtRecord> rxts;

  // Retransmission timer (RFC 6298).
  base::Duration srtt{};
  base::Duration rttvar{};
  base::Duration rto = std::chrono::seconds(1);
  bool rtt_valid = false;
  bool timing = false;
  uint32_t rtt_seq = 0;
  base::TimePoint rtt_start{};
  int retries = 0;  // also the unanswered probes of a quiet FIN-WAIT-2
  // The retransmission timer; in FIN-WAIT-2, when the device is next probed.
  std::optional<base::TimePoint> rto_at;
  // The tail-loss probe (RFC 8985 section 7): when a flight that went quiet is probed, long
  // before the retransmission timer; probe_out while one is unanswered.
  std::optional<base::TimePoint> probe_at;
  bool probe_out = false;
  // TIME-WAIT, or an orphaned FIN-WAIT-2.
  std::optional<base::TimePoint> linger_at;
  // When the timer queue holds an entry for this endpoint, its time.
  std::optional<base::TimePoint> queued_at;

  // Receive side.
  uint32_t irs = 0;
  uint32_t rcv_nxt = 0;
  uint32_t rcv_adv = 0;  // right edge of the window last advertised
  rcvRing rcv;           // read by TCPConn::Read
  bool fin_received = false;
  // Data held past a gap, in order and disjoint, at most kMaxOutOfOrder ranges; ooo_last is the
  // start of the range that changed last (it leads the SACK blocks, RFC 2018 section 4).
  std::vector<seqRange> ooo;
  uint32_t ooo_last = 0;
  // The sequence number of a FIN that came behind a gap, taken once the data before it is in.
  std::optional<uint32_t> ooo_fin;
  // Receive window auto-tuning: the window offered is twice what the reader took in the last
  // round trip (rcv_space), within the buffer.
  uint32_t rcv_space = 0;
  uint64_t rcv_copied = 0;  // bytes the reader has taken; written by TCPConn::Read
  uint64_t space_mark = 0;
  base::TimePoint space_at{};
  // Delayed acknowledgements: bytes taken since our last ACK, and when one is due at the latest.
  uint32_t rcv_unacked = 0;
  uint32_t rcv_mss = 536;  // the largest segment the device has sent, up to the MSS
  std::optional<base::TimePoint> delack_at;

  // Set by connection calls.
  bool app_closed = false;   // Close: nothing more is read
  bool write_closed = false;  // CloseWrite or Close
  bool rst_pending = false;   // Close with unread data: the owner resets the connection
  // Why the connection failed; reads and writes return it.
  base::Error err;

  bool ack_now = false;
  bool in_output = false;
  bool removed = false;

  // A reader or writer found nothing to do and waits for readable or writable: new data and
  // acknowledgements raise the signal only then, once at the end of the turn that brought them
  // (wake_read, wake_write; listed in stackCore::wakes), outside the stack's lock. A raise per
  // segment cost the signal's lock each time and woke a reader for one segment at a time,
  // whose relay then wrote each one on its own; raised under the lock, the reader woke only to
  // wait for it.
  bool reader_waiting = false;
  bool writer_waiting = false;
  bool wake_read = false;
  bool wake_write = false;

  base::Signal readable;
  base::Signal writable;
  // TCPConn::SetNotify's function, called in place of the signals (mu_). Shared: a turn that
  // has taken it calls it after letting go of mu_.
  std::shared_ptr<const std::function<void()>> notify;
  std::atomic<int64_t> read_deadline{0};   // clock ns since epoch; 0: none
  std::atomic<int64_t> write_deadline{0};
};

struct udpEndpoint {
  explicit udpEndpoint(size_t cap) : q(cap) {}
  flowKey key;
  NICID nic = 0;
  // Datagrams as a 2-byte length and the bytes. Guarded by stackCore::mu_.
  byteRing q;
  bool closed = false;
  base::Error err;
  base::Signal readable;
  std::atomic<int64_t> read_deadline{0};
};

struct nicState {
  NICID id = 0;
  std::string name;
  std::shared_ptr<QueueEndpoint> ep;
  bool promiscuous = false;
  bool spoofing = false;
  std::vector<base::Addr> addrs;
};

struct route {
  base::Prefix dst;
  NICID nic = 0;
};

struct timerEntry {
  base::TimePoint when;
  uint64_t id;
  bool operator>(const timerEntry& o) const { return when > o.when; }
};

// What a turn hands out once it lets go of mu_: the readers and writers it woke (which: 1 read,
// 2 write; notify when the connection has one), and the new requests for an inline handler.
struct turnEnd {
  struct woke {
    std::shared_ptr<tcpEndpoint> ep;
    uint8_t which = 0;
    std::shared_ptr<const std::function<void()>> notify;
  };
  std::vector<woke> woken;
  std::vector<TCPRequest> requests;
  std::shared_ptr<const TCPHandler> handler;
};

// An injected packet waiting for the owner thread.
struct inSlot {
  NICID nic = 0;
  NetProto proto = NetProto::kIPv4;
  std::vector<uint8_t> data;
};

struct stackCore : std::enable_shared_from_this<stackCore> {
  explicit stackCore(const Options& opts);

  // ---- in turns (under mu_) ----
  void run();
  void processPacket(NICID nic, NetProto proto, std::span<const uint8_t> pkt);
  // verify: the checksum is summed (the interface does not trust its device's).
  void tcpInput(NICID nic, const flowKey& key, std::span<const uint8_t> tcp, bool verify);
  void udpInput(NICID nic, const flowKey& key, std::span<const uint8_t> udp,
                std::span<const uint8_t> ip, std::unique_lock<std::mutex>& lock);
  void synArrived(NICID nic, const flowKey& key, const tcpSegment& seg);
  // Process one segment on an endpoint (tcp_in.cc). False when the segment was a SYN that
  // ends a TIME-WAIT and must be handled as a new connection.
  bool Process(tcpEndpoint& ep, const tcpSegment& seg);
  // False when the segment must be dropped (it acknowledges what was never sent).
  bool processAck(tcpEndpoint& ep, const tcpSegment& seg);
  void processData(tcpEndpoint& ep, const tcpSegment& seg);

  // tcp_out.cc
  void tcpOutput(tcpEndpoint& ep);
  void sendSynAck(tcpEndpoint& ep);
  // Sends one segment of `len` data bytes from sequence number seq (and the FIN when it falls
  // in), without touching snd_nxt.
  void sendData(tcpEndpoint& ep, uint32_t seq, uint32_t len, bool fin);
  void sendAck(tcpEndpoint& ep);
  void sendRst(tcpEndpoint& ep);
  // A keepalive probe: an ACK one below snd_una, which the device must answer.
  void sendProbe(tcpEndpoint& ep);
  // Builds and sends one segment; its data (n bytes) comes from ring at offset off.
  void sendTCP(NICID nic, const flowKey& key, uint32_t seq, uint32_t ack, uint8_t flags,
               uint16_t wnd, uint16_t mss_opt, const byteRing* ring, size_t off, size_t n);
  // The same with the options already laid out (a multiple of 4 bytes, at most 40).
  void sendTCP(NICID nic, const flowKey& key, uint32_t seq, uint32_t ack, uint8_t flags,
               uint16_t wnd, std::span<const uint8_t> opts, const byteRing* ring, size_t off,
               size_t n);
  // One segment of a connection, with the timestamps and (on a pure ACK) SACK blocks it has
  // agreed to; the acknowledgement and window are the current ones.
  void sendSeg(tcpEndpoint& ep, uint32_t seq, uint8_t flags, const byteRing* ring, size_t off,
               size_t n);
  uint32_t tsNow(const tcpEndpoint& ep);
  void finSentNow(tcpEndpoint& ep, uint32_t seq);
  // Sends the first unacknowledged segment again (or a window probe) and moves snd_nxt past it.
  void sendFirst(tcpEndpoint& ep);
  uint16_t ourMSS(NICID nic, bool v6);
  // The reset that answers a segment without a connection (RFC 9293 section 3.10.7.1).
  void sendResetFor(NICID nic, const flowKey& key, const tcpSegment& seg);
  uint16_t advertise(tcpEndpoint& ep);
  void tcpTimers(tcpEndpoint& ep, base::TimePoint now);
  void onRetransmitTimeout(tcpEndpoint& ep);
  void armRto(tcpEndpoint& ep);
  // Arms the tail-loss probe where one may go; sends one that is due.
  void armProbe(tcpEndpoint& ep, base::TimePoint now);
  void sendTailProbe(tcpEndpoint& ep);
  void updateRtt(tcpEndpoint& ep, base::Duration sample);
  // Congestion control (tcp_cc.cc): growth on an acknowledgement of `acked` new bytes, and the
  // reduction on a loss found by acknowledgements (not by the timer).
  void growCwnd(tcpEndpoint& ep, uint32_t acked, base::TimePoint now);
  void onCongestion(tcpEndpoint& ep);
  // SACK recovery (tcp_cc.cc): takes the segment's SACK blocks into the scoreboard.
  void updateScoreboard(tcpEndpoint& ep, const tcpSegment& seg);
  // Retransmits lost holes and sends new data while the pipe has room (RFC 6675 section 5).
  void sackOutput(tcpEndpoint& ep);
  // Notes a retransmission of [start, end) in SACK recovery.
  void noteRetransmit(tcpEndpoint& ep, uint32_t start, uint32_t end);
  void enterTimeWait(tcpEndpoint& ep);
  // Ends the connection: err for the connection calls (none for a normal end), removal.
  void finish(tcpEndpoint& ep, base::Error err);
  void schedule(tcpEndpoint& ep);
  void wantOutput(const std::shared_ptr<tcpEndpoint>& ep);
  // Wakes the endpoint's waiting reader (data arrived) or writer (room in the send buffer) at
  // the end of this turn; nothing when none waits.
  void wakeReader(tcpEndpoint& ep);
  void wakeWriter(tcpEndpoint& ep);
  // For a connection with a notify function: tells it (at the end of this turn) of a change a
  // blocked call would see by its signal alone (the device's FIN, the connection's end).
  void wakeWatcher(tcpEndpoint& ep);
  // Moves wakes and new inline requests into a list of this thread's own, under mu_; after mu_
  // is released (a reader woken under it would only wait for it), raiseWakes raises the
  // signals and calls the notify functions, and handOver runs the inline handler for each
  // request and gives the list back. The two may nest (a notify function or handler may call
  // into the stack and run a turn), so each level has a list of its own.
  turnEnd& takeWakes();
  static void raiseWakes(turnEnd& e);
  static void handOver(turnEnd& e);
  void runTimers();
  uint32_t newISS(const flowKey& key);

  // IP output: fills the IP header in front of the transport header and payload already in pkt
  // (after kIPv4Header or kIPv6Header bytes) and the transport checksum at csum_off within it,
  // and sends the packet from the flow's destination to its source.
  void sendIP(NICID nic, const flowKey& key, uint8_t proto, std::span<uint8_t> pkt,
              size_t csum_off);
  // Writes one finished packet to the route's interface.
  bool emit(NICID nic, std::span<const uint8_t> pkt, const base::Addr& src);
  std::optional<NICID> routeFor(const base::Addr& dst);
  void sendPortUnreachable(NICID nic, std::span<const uint8_t> ip, bool v6);

  // ---- any thread ----
  void post();  // wake the owner thread
  bool inject(NICID nic, NetProto proto, std::span<const uint8_t> pkt);
  void injectBatch(NICID nic, std::span<const std::span<const uint8_t>> pkts);
  base::Result<std::unique_ptr<TCPConn>> accept(const std::shared_ptr<tcpPending>& p);
  void refuse(const std::shared_ptr<tcpPending>& p);
  void handlerDone(uint64_t id);
  base::Result<std::unique_ptr<UDPConn>> createUDP(UDPRequest& req);
  base::Error udpWrite(udpEndpoint& ep, std::vector<uint8_t>& buf, std::span<const uint8_t> data);
  void failNIC(NICID nic, const base::Error& err);
  void close();

  base::Clock& clock;
  // The time for the input side's work: a batch's turn reads the clock once for all its
  // packets (taking a device read takes microseconds, and reading the clock four or five times
  // a segment cost more than that), other work reads it each time. Under mu_.
  base::TimePoint inputNow() const { return batch_now ? *batch_now : clock.Now(); }
  std::optional<base::TimePoint> batch_now;  // mu_: set while a batch is taken
  const size_t rcvbuf;
  const size_t sndbuf;

  mutable std::mutex mu_;
  bool closed = false;  // guarded by mu_
  std::unordered_map<NICID, nicState> nics;  // guarded by mu_
  std::vector<route> routes;                  // guarded by mu_
  std::unordered_map<flowKey, std::shared_ptr<tcpEndpoint>, flowKeyHash> conns;  // mu_
  std::unordered_map<uint64_t, std::shared_ptr<tcpEndpoint>> byID;               // mu_
  std::unordered_map<flowKey, std::shared_ptr<tcpPending>, flowKeyHash> pending;  // mu_
  std::unordered_map<flowKey, std::shared_ptr<udpEndpoint>, flowKeyHash> udps;   // mu_
  std::vector<std::shared_ptr<tcpEndpoint>> out_list;  // mu_: endpoints with work to send
  // mu_: endpoints whose waiting reader or writer this turn wakes once it lets go of mu_.
  std::vector<std::shared_ptr<tcpEndpoint>> wakes;
  std::vector<std::shared_ptr<tcpPending>> refused;    // mu_: resets to send
  std::vector<timerEntry> timers;                      // mu_: a min-heap
  // mu_: Settle calls waiting. Shared: the waiter may return while Set is still inside.
  std::vector<std::shared_ptr<base::Event>> barriers;
  TCPHandler tcp_handler;   // mu_
  // mu_: the handler as the turns hand it out, and the requests it gets at this turn's end
  std::shared_ptr<const TCPHandler> inline_handler;
  std::vector<TCPRequest> new_requests;
  int max_in_flight = 1024;  // mu_
  UDPHandler udp_handler;   // mu_
  Stats stats;              // mu_
  uint64_t next_id = 0;     // mu_
  uint16_t ip_id = 0;       // mu_
  std::mt19937_64 rng;      // mu_
  uint64_t iss_secret = 0;

  // Handler threads: started by the owner, joined by it once they report done, or by close.
  // A thread that has answered a request waits a while for the next one (idle_handlers):
  // starting a thread costs more than the rest of a connection's set-up.
  std::unordered_map<uint64_t, std::jthread> handlers;  // mu_
  std::vector<uint64_t> handlers_done;                  // mu_
  struct handlerSlot {
    std::function<void()> job;  // mu_: the next request, handed over by the owner
    base::Signal go;
  };
  std::vector<handlerSlot*> idle_handlers;  // mu_
  // Runs one request's handler on an idle handler thread or a new one (owner, under mu_).
  void startHandler(std::function<void()> job);
  void handlerLoop(uint64_t id, std::function<void()> job);

  base::Context root_ctx;
  base::CancelFunc root_cancel;

  // Input queue: a ring of kInSlots buffers that keep their capacity.
  static constexpr size_t kInSlots = 1024;
  // The capacity a slot keeps once its packet is taken.
  static constexpr size_t kKeptSlot = 4096;
  // Packets a flush takes from an endpoint's queue at once; also the queue length (or half
  // the queue's size, if less) at which a burst is written before the turn ends.
  static constexpr size_t kFlushBatch = 64;
  std::mutex in_mu_;
  std::vector<inSlot> in_slots;  // slots are written by injectors at the tail, read at the head
  size_t in_head = 0;            // guarded by in_mu_
  size_t in_count = 0;           // guarded by in_mu_
  bool input_busy = false;       // guarded by mu_: a turn is taking the queued input
  // mu_: the connection the last TCP segment went to, held until the input is taken.
  std::shared_ptr<tcpEndpoint> input_ep;
  std::atomic<uint64_t> in_overflow{0};

  // Endpoints with a writer, flushed at the end of each turn (mu_); the thread in a turn,
  // whose packets that turn writes, and none outside one (mu_).
  std::vector<std::shared_ptr<QueueEndpoint>> writer_eps;
  std::thread::id turn_thread;

  // One turn of the stack's work, on whichever thread holds mu_: queued input, refused
  // requests, due timers, connection output; then the writers' endpoints are written (with
  // mu_ released meanwhile) and the timer re-armed for the earliest entry. lock holds mu_ on
  // entry and on return; false when the stack closed meanwhile.
  bool turn(std::unique_lock<std::mutex>& lock);
  // Runs a turn on the calling thread when mu_ is free, else wakes the owner for one (which
  // then finds the work whoever holds mu_ now left). The caller must not hold mu_. A hand-off
  // to the owner costs a wake-up and a context switch more than the work it hands over.
  void kick();
  // Queues a copy of an injected packet for a turn (first: the queue was empty). False when
  // the queue is full (the packet is dropped and counted).
  bool queueInput(NICID nic, NetProto proto, std::span<const uint8_t> pkt, bool& first);
  // The same with in_mu_ held, without telling whether the queue was empty.
  bool queueLocked(NICID nic, NetProto proto, std::span<const uint8_t> pkt);
  // Processes queued input, up to a budget (the owner is woken for the rest), unless another
  // turn is taking it (under mu_).
  void takeInput();

  base::Signal wake;
  base::Timer timer;  // armed for the earliest timer entry, at the end of a turn
  // The time the timer is armed for (mu_); the zero time point when the owner saw it fire.
  base::TimePoint armed_at{};
  std::vector<uint8_t> scratch;  // mu_: the packet being built
  std::jthread owner;
};

inline constexpr auto kTimeWait = std::chrono::seconds(30);  // 2 MSL
// How long a handler thread waits for the next request before it ends (real time: it bounds
// idle threads, not protocol timing), and how many may wait at once.
inline constexpr auto kHandlerIdle = std::chrono::seconds(5);
inline constexpr size_t kMaxIdleHandlers = 64;
// How long the device may stay quiet in FIN-WAIT-2 before the stack probes it.
inline constexpr auto kFinWait2Idle = std::chrono::seconds(10);

// Out-of-order ranges held, and SACK blocks kept on the send side, at most: a window of
// thousands of segments at 1% loss has dozens of holes at once.
inline constexpr size_t kMaxOutOfOrder = 256;
inline constexpr size_t kMaxSacked = 256;
// Retransmissions of one recovery watched for being lost again; beyond it the timer finds them.
inline constexpr size_t kMaxRxtTracked = 64;
// The longest an acknowledgement waits for a second segment to come.
inline constexpr auto kDelayedAck = std::chrono::milliseconds(40);
// Data past a hole that tells the device nothing new is SACKed at least every kSackEvery full
// segments, and within kSackDelay.
inline constexpr uint32_t kSackEvery = 16;
inline constexpr auto kSackDelay = std::chrono::milliseconds(1);
// The receive window the stack would offer now: within the free buffer, twice what the reader
// took in a round trip, and what the window field can say.
uint32_t rcvWndTarget(const tcpEndpoint& ep);
// Bytes SACKed, and the pipe (RFC 6675 section 4).
uint32_t sackedBytes(const tcpEndpoint& ep);
uint32_t pipeBytes(const tcpEndpoint& ep);
// Bytes SACKed below seq.
uint32_t sackedBelow(const tcpEndpoint& ep, uint32_t seq);

// The window we have advertised and must accept data into.
inline uint32_t rcvWnd(const tcpEndpoint& ep) {
  return SeqGT(ep.rcv_adv, ep.rcv_nxt) ? ep.rcv_adv - ep.rcv_nxt : 0;
}
// The retransmission time-out without back-off (RFC 6298 section 2).
base::Duration baseRto(const tcpEndpoint& ep);

// Error texts the connection calls return.
base::Error errReset(const char* op);
base::Error errClosed(const char* op);
base::Error errTimeout(const char* op);

inline int64_t toNs(base::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
inline base::TimePoint fromNs(int64_t ns) {
  return base::TimePoint(std::chrono::duration_cast<base::Duration>(std::chrono::nanoseconds(ns)));
}

// Waits for sig until the deadline (clock ns, 0 for none) passes; t is the caller's timer, kept
// between calls.
void waitSignal(base::Clock& clock, base::Signal& sig, int64_t deadline, base::Timer& t);


}  // namespace skiffgate::direct::netstack
