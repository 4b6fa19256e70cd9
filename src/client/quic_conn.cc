#include "client/quic_conn.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/bytes.h"
#include "base/io.h"

namespace skiffgate::client {

namespace {

// AES-128-GCM first: every packet is sealed with it, and it costs less than AES-256-GCM with
// the same hardware help (ChaCha20 is far slower where AES-NI is there); the rest of NORMAL's
// TLS 1.3 suites stay for peers that have not got it.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "+AES-128-CCM:%DISABLE_TLS13_COMPAT_MODE";
constexpr size_t kMaxDatagramFrame = 65535;
constexpr uint64_t kStreamWindow = 1 << 20;
constexpr uint64_t kConnWindow = 4 << 20;
// A connection that has written nothing for this long is idle: a sender may write its packets
// itself (quicConn::sendNow).
constexpr ngtcp2_tstamp kQuietSpell = 1000000;  // 1 ms

// ngtcp2 wants nanoseconds from a clock that never steps back, hence steady_clock. Every timestamp
// given to it has to come from here, or expiry comparisons would mix clocks.
ngtcp2_tstamp now() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

void randomBytes(uint8_t* p, size_t n) { gnutls_rnd(GNUTLS_RND_RANDOM, p, n); }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Only for ngtcp2 codes: nghttp3 has error numbers and texts of its own, which its call sites
// format with nghttp3_strerror.
base::Error quicError(std::string_view what, int liberr) {
  return base::Error::New(fmt::format("quic: {}: {}", what, ngtcp2_strerror(liberr)));
}

}  // namespace

// Compares names without regard to case and returns the value of the first match, so later
// duplicates are hidden. A field that is absent gives nullopt, while one present with no value
// gives an empty string.
std::optional<std::string> H3Message::Header(std::string_view name) const {
  std::string want = lower(name);
  for (const auto& f : fields) {
    if (lower(f.name) == want) return f.value;
  }
  return std::nullopt;
}

// ---- the connection's state, touched by its thread only ------------------------------------

struct quicConn::Impl {
  // Per-stream state, created on first use by stream() and erased in h3StreamClose. The chunks in
  // out must stay where they are until acknowledged, since nghttp3 keeps pointers into them for
  // retransmission; the first `given` chunks are the ones it holds.
  struct Stream {
    std::deque<std::vector<uint8_t>> out;  // DATA handed to nghttp3 or waiting for it
    size_t given = 0;                      // chunks of out given to nghttp3
    uint64_t acked = 0;                    // acknowledged bytes of out.front()
    bool reader = false;                   // a data reader is attached (body open)
    H3Message msg;                         // the header section being received
    std::vector<uint8_t> cbuf;             // client: capsule bytes not yet complete
  };

  explicit Impl(quicConn* s) : self(s) {}
  // Teardown runs in the reverse order of setup: the HTTP/3 layer, the QUIC connection, then the
  // TLS session. Each may still be null when Dial or Accept returned early.
  ~Impl() {
    if (h3) nghttp3_conn_del(h3);
    if (conn) ngtcp2_conn_del(conn);
    if (tls) gnutls_deinit(tls);
  }

  quicConn* self;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  // GnuTLS holds the address of this member as its session pointer, and the crypto helpers find
  // the connection through it, so it must live as long as tls.
  ngtcp2_crypto_conn_ref ref{};
  nghttp3_conn* h3 = nullptr;
  // GnuTLS keeps only a pointer to the credentials. This reference keeps them alive until the
  // destructor body has ended the session.
  Credentials creds;
  std::shared_ptr<const std::vector<uint8_t>> ticket_key;
  std::shared_ptr<SessionCache> cache;
  std::string cache_key;

  base::UniqueFd sock;  // client; server: its own socket, when the listener gave one
  std::string sock_text;  // "udp 127.0.0.1:5000->127.0.0.1:443" for errors
  // path points into these two buffers, so they must not move and their lengths must be set before
  // setPath runs.
  sockaddr_storage local_ss{}, remote_ss{};
  socklen_t local_len = 0, remote_len = 0;
  ngtcp2_path path{};
  std::function<void(std::span<const uint8_t>, size_t)> send_fn;  // server
  ServerHooks hooks;                                       // server

  // Set by h3RecvSettings. Until then no datagram leaves, a client request waits and a server puts
  // requests into deferred.
  bool peer_settings = false;
  nghttp3_settings peer{};
  // SETTINGS_ENABLE_CONNECT_PROTOCOL as the server sent it, read from its control stream:
  // some nghttp3 releases drop that setting on the client side before recv_settings.
  bool peer_connect_protocol = false;
  bool control_seen = false;
  // Bytes seen so far at the start of each server-opened unidirectional stream, kept only until
  // peekControl has made up its mind about that stream.
  std::map<int64_t, std::vector<uint8_t>> uni_peek;

  // Reads the start of a unidirectional stream alongside nghttp3, without consuming anything from
  // it. For example the bytes 00 04 02 08 01 are stream type 0, frame type 4, length 2, then
  // setting 8 with value 1, which sets peer_connect_protocol. A piece that ends too early stays in
  // the buffer and parsing starts again from the front with the next one.
  void peekControl(int64_t sid, std::span<const uint8_t> data) {
    auto& buf = uni_peek[sid];
    buf.insert(buf.end(), data.begin(), data.end());
    base::ByteReader r(buf);
    uint64_t type = 0, frame = 0, len = 0;
    if (!r.ReadVarint(type)) return;
    if (type != 0x00) {  // not the control stream
      uni_peek.erase(sid);
      return;
    }
    if (!r.ReadVarint(frame) || !r.ReadVarint(len)) {
      if (buf.size() > 64) uni_peek.erase(sid);
      return;
    }
    // The control stream must open with SETTINGS. With another frame, or one too long to buffer,
    // peeking stops for good and only nghttp3's own view of the setting counts.
    if (frame != 0x04 || len > 4096) {
      control_seen = true;
      uni_peek.erase(sid);
      return;
    }
    std::span<const uint8_t> body;
    if (!r.ReadBytes(static_cast<size_t>(len), body)) return;  // wait for the rest
    base::ByteReader b(body);
    uint64_t id = 0, value = 0;
    // Settings come as identifier and value pairs; the loop ends when the body runs out, and
    // unknown identifiers are passed over.
    while (b.ReadVarint(id) && b.ReadVarint(value)) {
      if (id == 0x08 && value == 1) peer_connect_protocol = true;
    }
    control_seen = true;
    uni_peek.erase(sid);
  }
  std::map<int64_t, Stream> streams;
  std::vector<int64_t> deferred;  // server: requests waiting for the client's SETTINGS

  // client request
  std::optional<std::vector<H3Field>> pending_request;
  // -1 until tryStartRequest has submitted the request. It also stops a second request from
  // starting.
  int64_t req_stream = -1;
  // True once a final (not 1xx) response has come. Datagrams and capsules on the request stream
  // are ignored before that.
  bool answered = false;

  // What a DATAGRAM frame carries on this path (quarter stream ID and payload), as MaxPacket
  // reckons it: a larger datagram would never fit a packet and would hold up the queue.
  size_t dgram_room = SIZE_MAX;
  bool failed = false;     // the connection is over; the loop ends
  base::Error fail_err;
  bool send_close = false;  // write CONNECTION_CLOSE before ending
  ngtcp2_ccerr ccerr{};
  // One burst of packets on its way out, and the datagrams last read (client).
  std::vector<uint8_t> txbuf = std::vector<uint8_t>(kBurstBytes + kQUICMaxPacketSize);
  std::vector<uint8_t> rxbuf = std::vector<uint8_t>(65536);
  udpSender sender;  // client

  // ---- helpers ----
  void fail(base::Error err, bool close_frame, uint64_t app_code = 0, bool transport = false) {
    // The first failure wins: later ones, often only consequences of it, change neither the error
    // reported nor the close code.
    if (failed) return;
    failed = true;
    fail_err = std::move(err);
    send_close = close_frame;
    ngtcp2_ccerr_default(&ccerr);
    // Callers pass a negative ngtcp2 code cast to uint64_t; casting back to int restores it, and
    // ngtcp2 derives the transport error code from it. Without the flag, app_code goes to the peer
    // as an HTTP/3 application code.
    if (transport) {
      ngtcp2_ccerr_set_liberr(&ccerr, static_cast<int>(app_code), nullptr, 0);
    } else {
      ngtcp2_ccerr_set_application_error(&ccerr, app_code, nullptr, 0);
    }
  }

  // Sends packets of `segment` bytes (the last may be shorter) to the peer.
  void sendBurst(std::span<const uint8_t> burst, size_t segment) {
    if (send_fn && !sock.valid()) {
      send_fn(burst, segment);
      return;
    }
    int err = sender.Send(sock.get(), nullptr, 0, burst, segment);
    if ((err == ECONNREFUSED || err == ENETUNREACH || err == EHOSTUNREACH) &&
        !ngtcp2_conn_get_handshake_completed(conn)) {
      fail(base::ErrnoError("write " + sock_text, err), false);
    }
  }

  // Tells a rejected certificate from other TLS failures. A status of 0 means that no verification
  // problem was recorded; otherwise GnuTLS allocates the explanatory text, which is copied and
  // freed here.
  bool tlsVerifyFailed(base::Error& out) {
    if (!tls) return false;
    unsigned status = gnutls_session_get_verify_cert_status(tls);
    if (status == 0) return false;
    gnutls_datum_t text{};
    std::string why = "certificate rejected";
    if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) ==
        GNUTLS_E_SUCCESS) {
      why.assign(reinterpret_cast<const char*>(text.data), text.size);
      gnutls_free(text.data);
    }
    out = base::Errorf("tls: failed to verify certificate: {}", why);
    return true;
  }

  // The time of the packets being read: one clock reading per wake-up, not per packet.
  ngtcp2_tstamp rx_ts = 0;

  // Feeds one UDP datagram to ngtcp2, which runs the callbacks below before it returns. A callback
  // may therefore have called fail() already, with a more exact reason than the return code gives.
  void readPacket(std::span<const uint8_t> pkt) {
    if (failed) return;
    ngtcp2_pkt_info pi{};
    int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, pkt.data(), pkt.size(), rx_ts);
    if (rv == 0) return;
    // The peer has sent its close, so nothing is written back: in the draining period an endpoint
    // must stay silent.
    if (rv == NGTCP2_ERR_DRAINING) {
      const ngtcp2_ccerr* ce = ngtcp2_conn_get_ccerr(conn);
      fail(base::Error::New(fmt::format("quic: connection closed by the peer (error {:#x})",
                                        ce ? ce->error_code : 0)),
           false);
      return;
    }
    if (rv == NGTCP2_ERR_DROP_CONN) {
      fail(quicError("connection dropped", rv), false);
      return;
    }
    if (rv == NGTCP2_ERR_CRYPTO) {
      base::Error verr;
      if (tlsVerifyFailed(verr)) {
        fail(verr, true, static_cast<uint64_t>(rv), true);
        // fail() has just filled ccerr from the library code; this replaces it so that the
        // CONNECTION_CLOSE carries the TLS alert.
        ngtcp2_ccerr_set_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(conn), nullptr, 0);
        return;
      }
      fail(base::Error::New(fmt::format("quic: TLS handshake failed (alert {})",
                                        ngtcp2_conn_get_tls_alert(conn))),
           true);
      ngtcp2_ccerr_set_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(conn), nullptr, 0);
      return;
    }
    if (!failed) fail(quicError("reading a packet", rv), true, static_cast<uint64_t>(rv), true);
  }

  void handleExpiry() {
    if (failed) return;
    ngtcp2_tstamp t = now();
    // The loop calls this on every turn, whether or not poll ended by timeout, so a timer that is
    // not yet due must be left alone.
    if (ngtcp2_conn_get_expiry(conn) > t) return;
    int rv = ngtcp2_conn_handle_expiry(conn, t);
    if (rv == 0) return;
    // The idle timeout closes silently: both ends are expected to have dropped the connection, so
    // no close frame is sent.
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
      fail(base::Error::New("quic: no recent network activity"), false);
      return;
    }
    if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
      fail(base::Error::New("quic: handshake timed out"), false);
      return;
    }
    fail(quicError("timer", rv), true, static_cast<uint64_t>(rv), true);
  }

  // Whether an HTTP datagram waits and may go: only once both sides' SETTINGS are exchanged
  // (ours go out with the control stream when HTTP/3 starts), and a client's only once its
  // request is answered.
  bool datagramReady(packetRing::Packet& d) {
    if (!h3 || !peer_settings) return false;
    // A client datagram is addressed by its request stream, so there is no valid ID to send it
    // under before that stream exists.
    if (!self->server_ && (req_stream < 0 || !answered)) return false;
    // The batch is used up: its slots go back to the queue first, then the queue is asked for
    // more. Until then dg_used indexes into the same ready batch.
    if (dg_used == dg_ready) {
      releaseDatagrams();
      dg_ready = self->out_.Ready();
      if (dg_ready == 0) return false;
    }
    d = self->out_.At(dg_used);
    return true;
  }
  // The datagrams of the send queue this turn has seen (dg_ready) and used up (dg_used): the
  // queue's lock is taken once per batch, not per packet.
  size_t dg_ready = 0, dg_used = 0;
  // Gives the used slots back to the producers. Datagrams not yet used stay queued and are seen
  // again through a new Ready() call, so both counters restart at 0.
  void releaseDatagrams() {
    if (dg_used > 0) self->out_.Pop(dg_used);
    dg_ready = dg_used = 0;
  }

  // Writes the next QUIC packet into dest: a waiting HTTP datagram first, then stream data.
  // Returns its length, 0 when there is nothing to send or ngtcp2 says to wait (congestion,
  // pacing), or -1 when the connection failed.
  ngtcp2_ssize writeOne(uint8_t* dest, size_t destlen, ngtcp2_tstamp ts) {
    ngtcp2_pkt_info pi{};
    packetRing::Packet d;
    while (datagramReady(d)) {
      // The quarter stream ID goes in front of the slot's bytes without a copy.
      int64_t sid = self->server_ ? d.tag : req_stream;
      // Eight bytes hold the longest QUIC varint. Stream 8, for instance, is written as quarter
      // stream ID 2 in a single byte.
      uint8_t prefix[8];
      base::ByteWriter w(prefix);
      w.WriteVarint(static_cast<uint64_t>(sid) / 4);
      if (w.Length() + d.bytes.size() > dgram_room) {
        dg_used++;  // too large for this path: dropped, as a full link would
        continue;
      }
      ngtcp2_vec v[2] = {{prefix, w.Length()},
                         {const_cast<uint8_t*>(d.bytes.data()), d.bytes.size()}};
      int accepted = 0;
      ngtcp2_ssize n = ngtcp2_conn_writev_datagram(conn, &path, &pi, dest, destlen, &accepted,
                                                   NGTCP2_WRITE_DATAGRAM_FLAG_NONE, 0, v, 2, ts);
      if (n < 0) {
        // These two errors concern the one datagram and not the connection, so it is skipped and
        // the next one is tried.
        if (n == NGTCP2_ERR_INVALID_ARGUMENT || n == NGTCP2_ERR_INVALID_STATE) {
          dg_used++;  // too large for a frame or not allowed: dropped
          continue;
        }
        fail(quicError("writing a datagram", static_cast<int>(n)), true,
             static_cast<uint64_t>(n), true);
        return -1;
      }
      // ngtcp2 can write a packet, such as one with only acknowledgements, without taking the
      // datagram. It then stays at the head and is offered again on the next call.
      if (accepted) dg_used++;
      return n;  // 0: congestion or pacing, the rest waits for the next turn
    }
    for (;;) {
      int64_t stream_id = -1;
      int fin = 0;
      nghttp3_vec vec[16];
      nghttp3_ssize veccnt = 0;
      // Without connection-level credit nghttp3 is not asked for data. stream_id stays -1 and the
      // call below still writes acknowledgements, handshake data and other control frames.
      if (h3 && ngtcp2_conn_get_max_data_left(conn)) {
        veccnt = nghttp3_conn_writev_stream(h3, &stream_id, &fin, vec, 16);
        if (veccnt < 0) {
          fail(base::Error::New(fmt::format("h3: {}", nghttp3_strerror(static_cast<int>(veccnt)))),
               true, nghttp3_err_infer_quic_app_error_code(static_cast<int>(veccnt)));
          return -1;
        }
      }
      ngtcp2_ssize ndatalen = -1;
      // MORE lets several stream frames share a packet. ngtcp2 answers WRITE_MORE while there is
      // still room, and the loop comes round with the same dest until the packet is finished.
      uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      if (fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      ngtcp2_ssize n = ngtcp2_conn_writev_stream(
          conn, &path, &pi, dest, destlen, &ndatalen, flags, stream_id,
          reinterpret_cast<const ngtcp2_vec*>(vec), static_cast<size_t>(veccnt), ts);
      if (n < 0) {
        switch (n) {
          // Only this stream has run out of credit. nghttp3 stops offering it until
          // ngExtendMaxStreamData unblocks it; without the block the loop would get the same
          // stream back for ever.
          case NGTCP2_ERR_STREAM_DATA_BLOCKED:
            nghttp3_conn_block_stream(h3, stream_id);
            continue;
          case NGTCP2_ERR_STREAM_SHUT_WR:
            nghttp3_conn_shutdown_stream_write(h3, stream_id);
            continue;
          // Not a failure: the frame went into the unfinished packet. nghttp3 must learn how much
          // was taken, or it would offer the same bytes again.
          case NGTCP2_ERR_WRITE_MORE:
            if (nghttp3_conn_add_write_offset(h3, stream_id, static_cast<size_t>(ndatalen)) != 0) {
              fail(base::Error::New("h3: write offset"), true, NGHTTP3_H3_INTERNAL_ERROR);
              return -1;
            }
            continue;
          default:
            fail(quicError("writing", static_cast<int>(n)), true, static_cast<uint64_t>(n), true);
            return -1;
        }
      }
      // ndatalen stays -1 when the packet took no stream data. A value of 0 still counts, since a
      // frame may carry only the end of the stream.
      if (ndatalen >= 0 && stream_id >= 0 &&
          nghttp3_conn_add_write_offset(h3, stream_id, static_cast<size_t>(ndatalen)) != 0) {
        fail(base::Error::New("h3: write offset"), true, NGHTTP3_H3_INTERNAL_ERROR);
        return -1;
      }
      return n;
    }
  }

  // Writes what ngtcp2 and nghttp3 have to send, one send quantum at a time: packets of one
  // size gather in txbuf (the last of a burst may be shorter) and leave with one system call.
  // Once the quantum is written, ngtcp2 learns when the burst left and sets the time of the
  // next one, which its expiry (the loop's poll timeout) reports.
  void write() {
    if (failed) return;
    const ngtcp2_tstamp ts = now();
    // Packets are as large as the path allows, but a path MTU probe is larger: each packet is
    // given room up to the largest size we would ever send.
    const size_t mtu = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn);
    const size_t room = ngtcp2_conn_get_max_tx_udp_payload_size(conn);
    const size_t quantum =
        std::max(std::min(ngtcp2_conn_get_send_quantum(conn), kBurstBytes), mtu);
    uint8_t* buf = txbuf.data();
    size_t total = 0;    // bytes written this turn
    size_t off = 0;      // bytes of the burst in txbuf
    size_t seg = 0;      // the burst's packet size
    size_t count = 0;    // packets in the burst
    auto flush = [&] {
      if (off > 0) sendBurst(std::span<const uint8_t>(buf, off), seg);
      off = 0;
      count = 0;
    };
    while (!failed && total + mtu <= quantum) {
      ngtcp2_ssize n = writeOne(buf + off, room, ts);
      if (n <= 0) break;
      size_t len = static_cast<size_t>(n);
      total += len;
      if (count > 0 && len > seg) {
        // Larger than the burst's packets (a probe, say): the burst leaves first.
        size_t before = off;
        flush();
        std::memmove(buf, buf + before, len);
      }
      if (count == 0) seg = len;
      off += len;
      count++;
      // A probe larger than the path's packets leaves alone: if the path refuses it, nothing
      // else is lost with it.
      if (len < seg || len > mtu || count == kBurstSegments || off + room > kBurstBytes) flush();
    }
    flush();
    releaseDatagrams();
    if (!failed) ngtcp2_conn_update_pkt_tx_time(conn, ts);
    if (total > 0) last_tx = ts;
  }

  // Called once the loop has ended. Failures marked as silent, such as an idle timeout or a close
  // by the peer, skip it, and so does a connection already closing or draining.
  void writeClose() {
    if (!conn || !send_close) return;
    if (ngtcp2_conn_in_closing_period(conn) || ngtcp2_conn_in_draining_period(conn)) return;
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn, &path, &pi, txbuf.data(),
                                                        kQUICMaxPacketSize, &ccerr, now());
    if (n > 0) sendBurst(std::span<const uint8_t>(txbuf.data(), static_cast<size_t>(n)), 0);
  }

  // Works out how large an IP packet may be so that it fits in one DATAGRAM frame, and publishes
  // it through an atomic for other threads. It runs again on each turn after the handshake, since
  // path MTU discovery can raise the size, and once the request has its stream.
  void updateMaxPacket() {
    const ngtcp2_transport_params* rp = ngtcp2_conn_get_remote_transport_params(conn);
    // A peer that did not advertise DATAGRAM support gives 0, meaning that no packet fits.
    if (!rp || rp->max_datagram_frame_size == 0) {
      self->max_packet_.store(0);
      return;
    }
    const ngtcp2_cid* dcid = ngtcp2_conn_get_dcid(conn);
    size_t udp = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn);
    // Short header (flags, DCID, packet number up to 4 bytes), AEAD tag, DATAGRAM frame type
    // and length, then the quarter stream ID and context ID of the HTTP datagram.
    size_t overhead = 1 + (dcid ? dcid->datalen : 20) + 4 + 16;
    // With 1350-byte UDP payloads and an 18-byte connection ID the overhead is 39, which leaves a
    // frame of 1311 bytes. Frame type and length take 3, the quarter stream ID of stream 0 takes 1
    // and the context ID 1, so payload is 1306 and dgram_room 1308.
    size_t frame = std::min<size_t>(udp - overhead, rp->max_datagram_frame_size);
    size_t sid_len = base::VarintLen(static_cast<uint64_t>(std::max<int64_t>(req_stream, 0)) / 4);
    size_t payload = frame > 3 + sid_len + 1 ? frame - 3 - sid_len - 1 : 0;
    dgram_room = frame > 3 ? frame - 3 : 0;
    self->max_packet_.store(payload);
  }

  // When the last packet was written; whether this turn watches for an expected answer
  // (ExpectAnswer's deadline, read at the turn's start); and until when the thread sleeps in
  // poll (the connection's expiry; UINT64_MAX for none, 0 while it does not sleep), which
  // tells a sender whether what it wrote needs the thread to look again.
  ngtcp2_tstamp last_tx = 0;
  bool watching = false;
  int64_t watch_until = 0;
  ngtcp2_tstamp wait_until = 0;
  std::mutex& driveMu() { return self->drive_mu_; }
  int64_t answerUntil() const { return self->answer_until_.load(std::memory_order_acquire); }

  // The IP packets staged since the last call reach the reader (client). The expected answer
  // goes to the reader's stand-in when the reader waits, and ends the watch (unless it was
  // asked for again meanwhile). The answer may also come in the turn that a sender's wake-up
  // began, before the thread has started watching: it ends the watch all the same, or the
  // next turn would watch for an answer already here until the deadline.
  void publishReceived() {
    int64_t until = watching ? watch_until : answerUntil();
    if (!watching && until <= static_cast<int64_t>(now())) {
      self->in_.Publish();
      return;
    }
    if (self->in_.PublishOrDeliver() == 0) return;
    self->answer_until_.compare_exchange_strong(until, 0, std::memory_order_acq_rel);
    watching = false;
  }

  // A sender's turn (drive_mu_ held while the connection's thread waits in poll): writes what
  // waits and says whether the thread has to look again.
  bool senderWrite() {
    if (failed) return false;  // the thread is on its way out
    // Only a lone packet on a quiet connection: under load the thread's writing beside the
    // senders' reading is what keeps both ends busy.
    if (now() - last_tx < kQuietSpell) return true;
    write();
    if (failed) return true;
    if (!self->out_.Empty()) return true;  // held back (pacing, the request not yet answered)
    if (ngtcp2_conn_get_expiry(conn) < wait_until) return true;
    return answerUntil() != 0 && !watching;
  }

  // The connection is over: packets to send are refused from now on.
  void closeQueues() {
    self->out_.Close();
    self->input_.Close();
  }

  // Hands ngtcp2 the UDP datagrams a listener gave a server connection. A datagram that comes
  // in while a batch is read finds the queue not empty and so wakes nobody: the queue is looked
  // at again until it is seen empty, after which the next datagram wakes the thread.
  void readInput() {
    for (;;) {
      const size_t n = self->input_.Ready();
      if (n == 0 || failed) return;
      rx_ts = now();
      for (size_t i = 0; i < n && !failed; i++) readPacket(self->input_.At(i).bytes);
      // Slots are released only after the whole batch is read, because readPacket works directly
      // on their bytes.
      self->input_.Pop(n);
    }
  }

  // The addresses are stored as pointers into Impl, and the same path is given with every read and
  // write, so ngtcp2 sees no change of path.
  void setPath() {
    path.local = ngtcp2_addr{reinterpret_cast<sockaddr*>(&local_ss), local_len};
    path.remote = ngtcp2_addr{reinterpret_cast<sockaddr*>(&remote_ss), remote_len};
  }

  bool isServer() const { return self->server_; }
  // Keeps the first result only, so an error reported after an answer cannot replace it. The event
  // is set after the lock is released, when the waiter in Request can take the mutex at once.
  void setResponse(base::Result<H3Message> r) {
    {
      std::lock_guard lock(self->mu_);
      if (!self->response_) self->response_ = std::move(r);
    }
    self->response_ready_.Set();
  }
  // Records the ALPN result and the resumption flag before the event is set, so they are in place
  // when Dial returns.
  void handshakeDone() {
    gnutls_datum_t proto{};
    if (gnutls_alpn_get_selected_protocol(tls, &proto) == GNUTLS_E_SUCCESS) {
      std::lock_guard lock(self->mu_);
      self->alpn_.assign(reinterpret_cast<const char*>(proto.data), proto.size);
    }
    self->resumed_.store(gnutls_session_is_resumed(tls) != 0);
    self->handshake_done_.Set();
  }

  // ---- HTTP/3 ----
  Stream& stream(int64_t id) { return streams[id]; }

  void setupH3();
  void tryStartRequest();
  void onCapsuleBytes(int64_t sid, std::span<const uint8_t> data);
  void handleCapsule(uint64_t type, std::span<const uint8_t> value);
  void endSession(const base::Error& why);
  void onDatagram(std::span<const uint8_t> data);
  void serverRequest(int64_t sid);
  void submitResponse(int64_t sid, int status, const std::vector<H3Field>& fields);
  void queueData(int64_t sid, std::vector<uint8_t> bytes);
};

namespace {

using Impl = quicConn::Impl;

Impl* implOf(void* ud) { return static_cast<Impl*>(ud); }

// ---- nghttp3 callbacks ----

int h3AckedStreamData(nghttp3_conn*, int64_t sid, uint64_t datalen, void* ud, void*) {
  Impl* im = implOf(ud);
  auto it = im->streams.find(sid);
  if (it == im->streams.end()) return 0;
  auto& s = it->second;
  s.acked += datalen;
  // Counts acknowledged bytes against the oldest chunk and frees each one that is fully covered.
  // With chunks of 100 and 50 bytes, an acknowledgement of 120 frees the first and leaves acked at
  // 20 for the second. given drops too, because it is an index from the front of out.
  while (!s.out.empty() && s.given > 0 && s.acked >= s.out.front().size()) {
    s.acked -= s.out.front().size();
    s.out.pop_front();
    s.given--;
  }
  return 0;
}

// Last event of a stream. On a client the end of the request stream ends the session's queues and
// channels, though the connection itself goes on until it is closed.
int h3StreamClose(nghttp3_conn*, int64_t sid, uint64_t, void* ud, void*) {
  Impl* im = implOf(ud);
  im->streams.erase(sid);
  if (im->isServer()) {
    if (im->hooks.stream_close) im->hooks.stream_close(sid);
  } else if (sid == im->req_stream) {
    im->endSession(base::Error::New("h3: the request stream closed"));
  }
  return 0;
}

// Takes the payload of DATA frames. nghttp3_conn_read_stream leaves these bytes out of its return
// value, so flow-control credit is given back here; without it the peer would stall after one
// window. Client data that comes before the final response is counted but not parsed.
int h3RecvData(nghttp3_conn*, int64_t sid, const uint8_t* data, size_t len, void* ud, void*) {
  Impl* im = implOf(ud);
  ngtcp2_conn_extend_max_stream_offset(im->conn, sid, len);
  ngtcp2_conn_extend_max_offset(im->conn, len);
  if (im->isServer()) {
    if (im->hooks.data) im->hooks.data(sid, std::span<const uint8_t>(data, len), false);
  } else if (sid == im->req_stream && im->answered) {
    im->onCapsuleBytes(sid, std::span<const uint8_t>(data, len));
  }
  return 0;
}

// Credit for bytes nghttp3 held back earlier, for instance while a header block waited for QPACK
// updates, and has now processed.
int h3DeferredConsume(nghttp3_conn*, int64_t sid, size_t n, void* ud, void*) {
  Impl* im = implOf(ud);
  ngtcp2_conn_extend_max_stream_offset(im->conn, sid, n);
  ngtcp2_conn_extend_max_offset(im->conn, n);
  return 0;
}

// Starts each header section afresh, so fields of an interim response or of trailers do not mix
// with those of the section before.
int h3BeginHeaders(nghttp3_conn*, int64_t sid, void* ud, void*) {
  implOf(ud)->stream(sid).msg = H3Message{};
  return 0;
}

int h3RecvHeader(nghttp3_conn*, int64_t sid, int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value,
                 uint8_t, void* ud, void*) {
  nghttp3_vec n = nghttp3_rcbuf_get_buf(name);
  nghttp3_vec v = nghttp3_rcbuf_get_buf(value);
  auto& msg = implOf(ud)->stream(sid).msg;
  msg.fields.push_back(H3Field{std::string(reinterpret_cast<const char*>(n.base), n.len),
                               std::string(reinterpret_cast<const char*>(v.base), v.len)});
  return 0;
}

// On a server, passes the request on or defers it until the client's SETTINGS are known. On a
// client, turns the first final header section into the result of Request: "200" is read digit by
// digit as 2, 20, 200, while a non-digit gives -1 and a missing field 0, both reported as an
// error.
int h3EndHeaders(nghttp3_conn*, int64_t sid, int, void* ud, void*) {
  Impl* im = implOf(ud);
  if (im->isServer()) {
    if (im->peer_settings) {
      im->serverRequest(sid);
    } else {
      im->deferred.push_back(sid);
    }
    return 0;
  }
  if (sid != im->req_stream || im->answered) return 0;
  auto& msg = im->stream(sid).msg;
  int status = 0;
  if (auto st = msg.Header(":status")) {
    for (char c : *st) {
      if (c < '0' || c > '9' || status > 999) {
        status = -1;
        break;
      }
      status = status * 10 + (c - '0');
    }
  }
  // answered stays false, so the next header section is still taken as a possible final response.
  if (status >= 100 && status < 200) return 0;  // interim
  im->answered = true;
  msg.status = status;
  if (status <= 0) {
    im->setResponse(base::Error::New("h3: response without a valid :status"));
  } else {
    im->setResponse(msg);
  }
  return 0;
}

int h3EndStream(nghttp3_conn*, int64_t sid, void* ud, void*) {
  Impl* im = implOf(ud);
  if (im->isServer()) {
    if (im->hooks.data) im->hooks.data(sid, {}, true);
  } else if (sid == im->req_stream) {
    im->endSession(base::Error::New("h3: the server ended the request stream"));
  }
  return 0;
}

// nghttp3 no longer wants the peer's data on this stream, so the QUIC read side is shut, which
// asks the peer to stop sending.
int h3StopSending(nghttp3_conn*, int64_t sid, uint64_t code, void* ud, void*) {
  ngtcp2_conn_shutdown_stream_read(implOf(ud)->conn, 0, sid, code);
  return 0;
}

int h3ResetStream(nghttp3_conn*, int64_t sid, uint64_t code, void* ud, void*) {
  ngtcp2_conn_shutdown_stream_write(implOf(ud)->conn, 0, sid, code);
  return 0;
}

// Releases what had to wait for the peer's SETTINGS: deferred requests on a server, the pending
// request on a client. A deferred stream that has closed in the meantime is skipped by
// serverRequest.
int h3RecvSettings(nghttp3_conn*, const nghttp3_settings* settings, void* ud) {
  Impl* im = implOf(ud);
  im->peer_settings = true;
  im->peer = *settings;
  if (im->isServer()) {
    auto deferred = std::move(im->deferred);
    for (int64_t sid : deferred) im->serverRequest(sid);
  } else {
    im->tryStartRequest();
  }
  return 0;
}

// Lends nghttp3 the chunks it has not had yet, without copying them. With none left it returns
// WOULDBLOCK, which parks the stream until queueData resumes it. The end-of-data flag is never set
// here, so a body stays open until the stream is reset or the connection closes.
nghttp3_ssize h3ReadData(nghttp3_conn*, int64_t sid, nghttp3_vec* vec, size_t veccnt,
                         uint32_t*, void* ud, void*) {
  Impl* im = implOf(ud);
  auto it = im->streams.find(sid);
  if (it == im->streams.end()) return NGHTTP3_ERR_WOULDBLOCK;
  auto& s = it->second;
  size_t n = 0;
  while (n < veccnt && s.given < s.out.size()) {
    auto& chunk = s.out[s.given++];
    vec[n].base = chunk.data();
    vec[n].len = chunk.size();
    n++;
  }
  if (n == 0) return NGHTTP3_ERR_WOULDBLOCK;
  return static_cast<nghttp3_ssize>(n);
}

// ---- ngtcp2 callbacks ----

void ngRand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { randomBytes(dest, len); }

// Every connection ID gets its own random stateless reset token, which ngtcp2 sends to the peer
// along with the ID.
int ngNewConnectionID(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void*) {
  randomBytes(cid->data, cidlen);
  cid->datalen = cidlen;
  randomBytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  return 0;
}

// HTTP/3 must be set up before handshakeDone wakes Dial, so that the caller never gets a
// connection whose control streams failed to open.
int ngHandshakeCompleted(ngtcp2_conn*, void* ud) {
  Impl* im = implOf(ud);
  im->setupH3();
  if (im->failed) return NGTCP2_ERR_CALLBACK_FAILURE;
  im->updateMaxPacket();
  im->handshakeDone();
  return 0;
}

// Passes stream bytes to nghttp3, setting it up first if data arrives before the handshake
// callback has done so. A return of CALLBACK_FAILURE makes ngtcp2 fail the read, by which time
// fail() holds the actual reason.
int ngRecvStreamData(ngtcp2_conn* conn, uint32_t flags, int64_t sid, uint64_t, const uint8_t* data,
                     size_t len, void* ud, void*) {
  Impl* im = implOf(ud);
  if (!im->h3) im->setupH3();
  if (!im->h3) return NGTCP2_ERR_CALLBACK_FAILURE;
  // IDs ending in binary 11 (3, 7, 11) are unidirectional streams opened by the server. The peek
  // has to come before nghttp3 reads the same bytes, because that read may call h3RecvSettings and
  // start the request, which checks peer_connect_protocol.
  if (!im->isServer() && !im->control_seen && (sid & 0x3) == 0x3) {
    im->peekControl(sid, std::span<const uint8_t>(data, len));
  }
  nghttp3_ssize n =
      nghttp3_conn_read_stream(im->h3, sid, data, len, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
  if (n < 0) {
    im->fail(base::Error::New(fmt::format("h3: {}", nghttp3_strerror(static_cast<int>(n)))), true,
             nghttp3_err_infer_quic_app_error_code(static_cast<int>(n)));
    ngtcp2_ccerr_set_application_error(
        &im->ccerr, nghttp3_err_infer_quic_app_error_code(static_cast<int>(n)), nullptr, 0);
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  // n covers framing and other bytes nghttp3 used up itself; DATA payload is credited separately
  // in h3RecvData, so nothing is counted twice.
  ngtcp2_conn_extend_max_stream_offset(conn, sid, static_cast<uint64_t>(n));
  ngtcp2_conn_extend_max_offset(conn, static_cast<uint64_t>(n));
  return 0;
}

// Leads to h3AckedStreamData, which is what finally frees the chunks.
int ngAckedStreamData(ngtcp2_conn*, int64_t sid, uint64_t, uint64_t datalen, void* ud, void*) {
  Impl* im = implOf(ud);
  if (im->h3 && nghttp3_conn_add_ack_offset(im->h3, sid, datalen) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

// Passes the close to nghttp3, which then calls h3StreamClose. Without an application code from
// the peer, the close is reported as H3_NO_ERROR.
int ngStreamClose(ngtcp2_conn*, uint32_t flags, int64_t sid, uint64_t code, void* ud, void*) {
  Impl* im = implOf(ud);
  if (!(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) code = NGHTTP3_H3_NO_ERROR;
  if (!im->h3) return 0;
  int rv = nghttp3_conn_close_stream(im->h3, sid, code);
  // nghttp3 does not know every stream QUIC has, so an unknown one is no reason to fail.
  if (rv != 0 && rv != NGHTTP3_ERR_STREAM_NOT_FOUND) return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

int ngStreamReset(ngtcp2_conn*, int64_t sid, uint64_t, uint64_t, void* ud, void*) {
  Impl* im = implOf(ud);
  if (im->h3 && nghttp3_conn_shutdown_stream_read(im->h3, sid) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

int ngStreamStopSending(ngtcp2_conn*, int64_t sid, uint64_t, void* ud, void*) {
  Impl* im = implOf(ud);
  if (im->h3 && nghttp3_conn_shutdown_stream_read(im->h3, sid) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

// Counterpart of the block in writeOne: the peer has raised this stream's limit and nghttp3 may
// offer it again.
int ngExtendMaxStreamData(ngtcp2_conn*, int64_t sid, uint64_t, void* ud, void*) {
  Impl* im = implOf(ud);
  if (im->h3 && nghttp3_conn_unblock_stream(im->h3, sid) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

int ngExtendMaxLocalStreamsBidi(ngtcp2_conn*, uint64_t, void* ud) {
  implOf(ud)->tryStartRequest();
  return 0;
}

int ngRecvDatagram(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* ud) {
  implOf(ud)->onDatagram(std::span<const uint8_t>(data, len));
  return 0;
}

ngtcp2_conn* getConn(ngtcp2_crypto_conn_ref* ref) { return static_cast<Impl*>(ref->user_data)->conn; }

// Stores the session for later resumption whenever the server sends a ticket, which in TLS 1.3 is
// after the handshake. It returns 0 even when nothing could be saved, since a missing ticket only
// costs a full handshake next time.
int tlsTicketHook(gnutls_session_t session, unsigned htype, unsigned, unsigned, const gnutls_datum_t*) {
  if (htype != GNUTLS_HANDSHAKE_NEW_SESSION_TICKET) return 0;
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  Impl* im = static_cast<Impl*>(ref->user_data);
  if (!im->cache) return 0;
  gnutls_datum_t data{};
  if (gnutls_session_get_data2(session, &data) != GNUTLS_E_SUCCESS) return 0;
  im->cache->Put(im->cache_key, std::vector<uint8_t>(data.data, data.data + data.size));
  gnutls_free(data.data);
  return 0;
}

ngtcp2_callbacks callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    // A client may find no stream credit when its request is ready; this callback tries again once
    // the server grants some.
    cb.extend_max_local_streams_bidi = ngExtendMaxLocalStreamsBidi;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = ngRand;
  cb.get_new_connection_id = ngNewConnectionID;
  cb.handshake_completed = ngHandshakeCompleted;
  cb.recv_stream_data = ngRecvStreamData;
  cb.acked_stream_data_offset = ngAckedStreamData;
  cb.stream_close = ngStreamClose;
  cb.stream_reset = ngStreamReset;
  cb.stream_stop_sending = ngStreamStopSending;
  cb.extend_max_stream_data = ngExtendMaxStreamData;
  cb.recv_datagram = ngRecvDatagram;
  return cb;
}

// Path MTU discovery probes 1350 bytes first, so that a path of any usual size soon carries
// the packets of our start, then what a 1500-byte path carries over IPv6 and over IPv4 (full
// 1420-byte tunnel packets).
const uint16_t kPMTUDProbes[] = {kQUICInitialPacketSize, kQUICMaxPacketSize6, kQUICMaxPacketSize};

// Handshake limits are left to the caller's context, and packet sizes depend on whether the socket
// can do path MTU discovery. The probe table is passed by pointer, so it has to outlive the
// settings; at namespace scope it does.
void defaultSettings(ngtcp2_settings& s) {
  ngtcp2_settings_default(&s);
  s.initial_ts = now();
  s.handshake_timeout = UINT64_MAX;  // the dial's context bounds the handshake
  if (UDPOffloads().pmtud) {
    s.max_tx_udp_payload_size = kQUICMaxPacketSize;
    s.pmtud_probes = kPMTUDProbes;
    s.pmtud_probeslen = std::size(kPMTUDProbes);
  } else {
    // Without discovery every packet is 1350 bytes from the first one on.
    s.max_tx_udp_payload_size = kQUICInitialPacketSize;
    s.no_pmtud = 1;
    s.no_tx_udp_payload_size_shaping = 1;
  }
}

// The limits this side grants to the peer, not those it has to keep to itself.
void defaultParams(ngtcp2_transport_params& p, bool server) {
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = kStreamWindow;
  p.initial_max_stream_data_bidi_remote = kStreamWindow;
  p.initial_max_stream_data_uni = kStreamWindow;
  p.initial_max_data = kConnWindow;
  // A client grants none, because in HTTP/3 only clients open bidirectional streams.
  p.initial_max_streams_bidi = server ? 16 : 0;
  // One each for the control stream, the QPACK encoder and the QPACK decoder.
  p.initial_max_streams_uni = 3;
  p.max_idle_timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(kQUICIdleTimeout).count();
  p.max_datagram_frame_size = kMaxDatagramFrame;
}

}  // namespace

// ---- Impl: HTTP/3 --------------------------------------------------------------------------

void Impl::setupH3() {
  // Both the handshake callback and the first stream data may come here; the second call finds h3
  // set and does nothing.
  if (h3 || failed) return;
  nghttp3_callbacks cb{};
  cb.acked_stream_data = h3AckedStreamData;
  cb.stream_close = h3StreamClose;
  cb.recv_data = h3RecvData;
  cb.deferred_consume = h3DeferredConsume;
  cb.begin_headers = h3BeginHeaders;
  cb.recv_header = h3RecvHeader;
  cb.end_headers = h3EndHeaders;
  cb.end_stream = h3EndStream;
  cb.stop_sending = h3StopSending;
  cb.reset_stream = h3ResetStream;
  cb.recv_settings = h3RecvSettings;
  nghttp3_settings s;
  nghttp3_settings_default(&s);
  // Extended CONNECT and HTTP datagrams are both needed by the session; a client checks for the
  // same two in the server's SETTINGS.
  s.enable_connect_protocol = 1;
  s.h3_datagram = 1;
  s.qpack_max_dtable_capacity = 4096;
  s.qpack_blocked_streams = 16;
  int rv = self->server_ ? nghttp3_conn_server_new(&h3, &cb, &s, nullptr, this)
                         : nghttp3_conn_client_new(&h3, &cb, &s, nullptr, this);
  if (rv != 0) {
    fail(base::Error::New("h3: cannot create the connection"), true, NGHTTP3_H3_INTERNAL_ERROR);
    return;
  }
  if (self->server_) {
    // The same 16 that defaultParams grants in QUIC; the two numbers have to be changed together.
    nghttp3_conn_set_max_client_streams_bidi(h3, 16);
  }
  // nghttp3 can write nothing, not even SETTINGS, until it is bound to these three streams. A peer
  // that grants too few unidirectional streams makes the setup fail.
  int64_t ctrl = -1, enc = -1, dec = -1;
  if (ngtcp2_conn_open_uni_stream(conn, &ctrl, nullptr) != 0 ||
      ngtcp2_conn_open_uni_stream(conn, &enc, nullptr) != 0 ||
      ngtcp2_conn_open_uni_stream(conn, &dec, nullptr) != 0 ||
      nghttp3_conn_bind_control_stream(h3, ctrl) != 0 ||
      nghttp3_conn_bind_qpack_streams(h3, enc, dec) != 0) {
    fail(base::Error::New("h3: cannot open the control streams"), true,
         NGHTTP3_H3_INTERNAL_ERROR);
  }
}

// Tried whenever one of its conditions may have become true: the request was posted, SETTINGS
// arrived or stream credit was granted. It returns quietly while something is missing, and
// req_stream makes sure that it succeeds once at most.
void Impl::tryStartRequest() {
  if (self->server_ || !pending_request || !h3 || failed || req_stream >= 0) return;
  if (!peer_settings) return;  // the request waits for the server's SETTINGS
  const ngtcp2_transport_params* rp = ngtcp2_conn_get_remote_transport_params(conn);
  // All of it must hold: extended CONNECT by either reading of the SETTINGS, HTTP datagrams in
  // HTTP/3, and DATAGRAM frames in QUIC. If not, only the request fails, and the connection is
  // left open for the caller to close.
  if (!(peer.enable_connect_protocol || peer_connect_protocol) || !peer.h3_datagram || !rp ||
      rp->max_datagram_frame_size == 0) {
    pending_request.reset();
    setResponse(ErrNoH3Datagrams);
    return;
  }
  int64_t sid = -1;
  // pending_request is still untouched here, so the call from ngExtendMaxLocalStreamsBidi can
  // start over.
  if (ngtcp2_conn_open_bidi_stream(conn, &sid, nullptr) != 0) return;  // wait for credit
  std::vector<H3Field> fields = std::move(*pending_request);
  pending_request.reset();
  // The entries only point into fields, which must therefore live until the submit call. nghttp3
  // copies the strings there, as no NO_COPY flag is set.
  std::vector<nghttp3_nv> nva;
  nva.reserve(fields.size());
  for (const auto& f : fields) {
    nghttp3_nv nv{};
    nv.name = reinterpret_cast<const uint8_t*>(f.name.data());
    nv.namelen = f.name.size();
    nv.value = reinterpret_cast<const uint8_t*>(f.value.data());
    nv.valuelen = f.value.size();
    // Credentials never enter the peer's dynamic table.
    nv.flags = lower(f.name) == "authorization" ? NGHTTP3_NV_FLAG_NEVER_INDEX : NGHTTP3_NV_FLAG_NONE;
    nva.push_back(nv);
  }
  stream(sid).reader = true;
  nghttp3_data_reader dr{h3ReadData};
  int rv = nghttp3_conn_submit_request(h3, sid, nva.data(), nva.size(), &dr, nullptr);
  if (rv != 0) {
    fail(base::Error::New(fmt::format("h3: {}", nghttp3_strerror(rv))), true,
         NGHTTP3_H3_INTERNAL_ERROR);
    return;
  }
  req_stream = sid;
  // The quarter stream ID counts against the packet size: one byte up to stream 252 (63), two
  // bytes from stream 256 (64).
  updateMaxPacket();
}

// Can run several times, from the end of the stream, its close and the end of the loop. Request
// gets the error only when no answer has come, and the closed channels and queue release their
// readers.
void Impl::endSession(const base::Error& why) {
  if (!answered) setResponse(why);
  self->addresses_.Close();
  self->routes_.Close();
  self->dns_.Close();
  // Packets staged by the receive now in progress are published before the queue closes, so they
  // are not left behind.
  self->in_.Publish();
  self->in_.Close();
}

template <typename T>
void replaceLatest(base::Chan<T>& ch, T v) {
  // Each assignment carries the complete set: an unread older one is replaced.
  while (!ch.TrySend(std::move(v))) {
    // A closed channel refuses every send, so without this test the loop would not end.
    if (ch.Closed()) return;
    ch.TryRecv();
  }
}

// Handles one complete capsule from the request stream. The value points into the stream's buffer
// and is valid only during the call. A malformed assignment ends the whole connection, since the
// tunnel's addressing can no longer be relied on.
void Impl::handleCapsule(uint64_t type, std::span<const uint8_t> value) {
  switch (type) {
    case capsule::kTypeDatagram: {
      base::ByteReader r(value);
      uint64_t context = 0;
      // An IP packet may also come inside a capsule. It joins the same queue as those from
      // onDatagram, and a context other than 0 is dropped in the same way.
      if (r.ReadVarint(context) && context == 0) self->in_.Stage({}, r.ReadRest());
      return;
    }
    case capsule::kTypeAddressAssign: {
      auto a = capsule::ParseAddressAssign(value);
      if (!a.ok()) return fail(a.error(), true, NGHTTP3_H3_GENERAL_PROTOCOL_ERROR);
      replaceLatest(self->addresses_, std::move(*a));
      return;
    }
    case capsule::kTypeRouteAdvertisement: {
      auto r = capsule::ParseRouteAdvertisement(value);
      if (!r.ok()) return fail(r.error(), true, NGHTTP3_H3_GENERAL_PROTOCOL_ERROR);
      replaceLatest(self->routes_, std::move(*r));
      return;
    }
    case capsule::kTypeDNSAssign: {
      auto d = capsule::ParseDNSAssign(value);
      if (!d.ok()) return fail(d.error(), true, NGHTTP3_H3_GENERAL_PROTOCOL_ERROR);
      replaceLatest(self->dns_, std::move(*d));
      return;
    }
    default:
      return;  // other capsule types are ignored
  }
}

// Cuts the DATA bytes into capsules, which need not line up with DATA frames. A one-byte type, a
// one-byte length of 3 and 3 value bytes move off from 0 to 5; whatever is incomplete stays in
// cbuf for the next call.
void Impl::onCapsuleBytes(int64_t sid, std::span<const uint8_t> data) {
  auto& buf = stream(sid).cbuf;
  buf.insert(buf.end(), data.begin(), data.end());
  size_t off = 0;
  while (!failed) {
    base::ByteReader r(std::span<const uint8_t>(buf).subspan(off));
    uint64_t type = 0, len = 0;
    if (!r.ReadVarint(type) || !r.ReadVarint(len)) break;
    // Tested on the announced length, before the value is waited for, so a peer cannot make the
    // buffer grow without limit.
    if (len > capsule::kMaxValueLen) {
      fail(base::Errorf("{}: type {:#x}, {} bytes", capsule::ErrTooLarge, type, len), true,
           NGHTTP3_H3_GENERAL_PROTOCOL_ERROR);
      return;
    }
    if (r.Remaining() < len) break;
    std::span<const uint8_t> value;
    r.ReadBytes(static_cast<size_t>(len), value);
    off += r.Position();
    handleCapsule(type, value);
  }
  // The used bytes go in one erase after the loop. Erasing inside it would move the bytes under
  // the reader and cost a shift for each capsule.
  if (off > 0 && !failed) {
    auto& b = stream(sid).cbuf;
    b.erase(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(off));
  }
}

// The leading varint is the stream ID divided by four, so 2 stands for stream 8. A server hook
// gets the payload with the context ID still in front, while on a client the ID is checked and
// stripped here.
void Impl::onDatagram(std::span<const uint8_t> data) {
  base::ByteReader r(data);
  uint64_t qsid = 0;
  if (!r.ReadVarint(qsid)) return;
  int64_t sid = static_cast<int64_t>(qsid * 4);
  auto payload = r.ReadRest();
  if (self->server_) {
    if (streams.count(sid) && hooks.datagram) hooks.datagram(sid, payload);
    return;
  }
  if (sid != req_stream || !answered) return;  // not our request stream: dropped
  base::ByteReader p(payload);
  uint64_t context = 0;
  if (!p.ReadVarint(context) || context != 0) return;  // unknown context: dropped
  self->in_.Stage({}, p.ReadRest());  // handed over once the receive is through
}

void Impl::serverRequest(int64_t sid) {
  auto it = streams.find(sid);
  if (it == streams.end()) return;
  if (hooks.request) hooks.request(*self, sid, it->second.msg);
}

// Builds the header list and chooses the form by status: 1xx goes out as an interim response, 2xx
// keeps the body open for queueData, and with the rest the stream ends after the headers. A stream
// that closed before the posted task ran is ignored.
void Impl::submitResponse(int64_t sid, int status, const std::vector<H3Field>& fields) {
  if (!h3 || failed || !streams.count(sid)) return;
  std::string st = std::to_string(status);
  std::vector<nghttp3_nv> nva;
  auto add = [&](const std::string& n, const std::string& v) {
    nghttp3_nv nv{};
    nv.name = reinterpret_cast<const uint8_t*>(n.data());
    nv.namelen = n.size();
    nv.value = reinterpret_cast<const uint8_t*>(v.data());
    nv.valuelen = v.size();
    nv.flags = NGHTTP3_NV_FLAG_NONE;
    nva.push_back(nv);
  };
  // add() stores pointers only, so the name must be a string that outlives the list, not a
  // temporary.
  static const std::string kStatus = ":status";
  // Pseudo-header fields have to come before ordinary ones.
  add(kStatus, st);
  for (const auto& f : fields) add(f.name, f.value);
  bool open = status >= 200 && status < 300;
  if (status >= 100 && status < 200) {
    nghttp3_conn_submit_info(h3, sid, nva.data(), nva.size());
    return;
  }
  nghttp3_data_reader dr{h3ReadData};
  if (open) stream(sid).reader = true;
  nghttp3_conn_submit_response(h3, sid, nva.data(), nva.size(), open ? &dr : nullptr);
}

// Appends a chunk and resumes the stream, which h3ReadData may have parked. Before a reader is
// attached the chunk just waits in out, and the first read after the response picks it up.
void Impl::queueData(int64_t sid, std::vector<uint8_t> bytes) {
  auto it = streams.find(sid);
  if (it == streams.end() || !h3 || bytes.empty()) return;
  it->second.out.push_back(std::move(bytes));
  if (it->second.reader) nghttp3_conn_resume_stream(h3, sid);
}

// ---- quicConn ------------------------------------------------------------------------------

quicConn::quicConn(Private, bool server) : server_(server), impl_(std::make_unique<Impl>(this)) {}

quicConn::~quicConn() {
  if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();  // released from one of its own hooks: the thread is about to end
    return;
  }
  close();
}

// Hands work to the connection's thread from any thread, in order. Once the loop has ended the
// task is dropped without a word, so a caller that needs a result must also wait on done_.
void quicConn::post(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    tasks_.push_back(std::move(task));
  }
  uint64_t one = 1;
  // A failed write does no harm: the eventfd refuses only when its counter is full, and then it is
  // readable and the thread wakes anyway.
  [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
}

void quicConn::runTasks() {
  std::unique_lock lock(mu_);
  if (tasks_.empty()) return;  // the usual turn, without building a deque (which allocates)
  std::deque<std::function<void()>> tasks;
  // The tasks run without the lock, so they may post again; what they add waits for the next turn,
  // which the eventfd brings on at once.
  tasks.swap(tasks_);
  lock.unlock();
  for (auto& t : tasks) t();
}

base::Error quicConn::Err() const {
  std::lock_guard lock(const_cast<std::mutex&>(mu_));
  return err_;
}

std::string quicConn::ALPN() const {
  std::lock_guard lock(const_cast<std::mutex&>(mu_));
  return alpn_;
}

namespace {

// The thread of one connection: packets, posted work, timers, writes, until it ends. Every
// packet that came in during a wake-up reaches ngtcp2 before anything is written back, so one
// burst answers them all.
void runLoop(Impl* im, const std::function<void()>& drain,
             const std::function<void(base::Error)>& finish, int wake_fd) {
  std::unique_lock drive(im->driveMu());
  while (!im->failed) {
    im->write();
    if (im->failed) break;
    ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(im->conn);
    ngtcp2_tstamp t = now();
    int timeout = -1;
    if (expiry != UINT64_MAX) {
      timeout = expiry <= t ? 0 : static_cast<int>(std::min<uint64_t>((expiry - t + 999999) / 1000000, 60000));
    }
    // An expected answer is watched for without sleeping: waking a sleeping thread (and on
    // some machines its idle CPU) costs a good part of the round trip.
    im->watch_until = im->answerUntil();
    im->watching = im->sock.valid() && im->watch_until > static_cast<int64_t>(t);
    if (im->watching) timeout = 0;
    im->wait_until = timeout == 0 ? 0 : expiry;
    pollfd fds[2] = {{wake_fd, POLLIN, 0}, {im->sock.get(), POLLIN, 0}};
    int nfds = im->sock.valid() ? 2 : 1;
    drive.unlock();
    // A watching thread gives its CPU to any thread that waits for it (with two CPUs, as
    // likely as not the far end's, which is bringing the answer) before it looks again.
    if (im->watching) ::sched_yield();
    int rv = ::poll(fds, static_cast<nfds_t>(nfds), timeout);
    drive.lock();
    if (rv < 0 && errno != EINTR) {
      im->fail(base::ErrnoError("poll", errno), false);
      break;
    }
    if (fds[0].revents & POLLIN) {
      uint64_t v;
      [[maybe_unused]] ssize_t n = ::read(wake_fd, &v, sizeof v);
    }
    drain();  // posted work
    if (im->failed) break;
    im->readInput();
    if (nfds == 2 && (fds[1].revents & (POLLIN | POLLERR))) {
      for (int i = 0; i < 64 && !im->failed; i++) {
        size_t segment = 0;
        ssize_t n = RecvUDP(im->sock.get(), im->rxbuf, segment, nullptr);
        if (n < 0) {
          int err = static_cast<int>(-n);
          if (err == EAGAIN || err == EWOULDBLOCK) break;
          if (err == ECONNREFUSED && ngtcp2_conn_get_handshake_completed(im->conn)) continue;
          im->fail(base::ErrnoError("read " + im->sock_text, err), false);
          break;
        }
        im->rx_ts = now();  // one reading for all the datagrams of a receive
        ForEachDatagram(std::span<const uint8_t>(im->rxbuf.data(), static_cast<size_t>(n)),
                        segment, [im](std::span<const uint8_t> d) { im->readPacket(d); });
        // The IP packets of a receive reach the reader together: one lock, one wake-up.
        im->publishReceived();
      }
    }
    im->publishReceived();
    im->handleExpiry();
    if (!im->failed && ngtcp2_conn_get_handshake_completed(im->conn)) im->updateMaxPacket();
  }
  im->writeClose();
  // Senders that take the lock from now on find the connection failed and leave it alone.
  drive.unlock();
  finish(im->fail_err);
}

}  // namespace

namespace {

// The TLS session of a connection in either role, tied to its ngtcp2 connection.
base::Error initTLS(Impl* im, bool server) {
  if (gnutls_init(&im->tls, server ? GNUTLS_SERVER : GNUTLS_CLIENT) != GNUTLS_E_SUCCESS) {
    return base::Error::New("tls: init");
  }
  im->ref.get_conn = getConn;
  im->ref.user_data = im;
  // The pointer set here is the conn_ref and not Impl itself, as the ngtcp2 crypto helpers expect;
  // tlsTicketHook unwraps it in the same way.
  gnutls_session_set_ptr(im->tls, &im->ref);
  int rv = server ? ngtcp2_crypto_gnutls_configure_server_session(im->tls)
                  : ngtcp2_crypto_gnutls_configure_client_session(im->tls);
  // The priority string comes after the QUIC setup and replaces its default cipher choice.
  if (rv != 0 || gnutls_priority_set_direct(im->tls, kPriority, nullptr) != GNUTLS_E_SUCCESS) {
    return base::Error::New("tls: cannot configure the QUIC session");
  }
  return base::Error();
}

}  // namespace

// Makes the object and its wake-up descriptor only. The thread must not start until conn and tls
// exist, so Dial and Accept call start() last.
base::Result<std::shared_ptr<quicConn>> quicConn::create(bool server) {
  auto qc = std::make_shared<quicConn>(Private{}, server);
  int ev = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (ev < 0) return base::ErrnoError("eventfd", errno);
  qc->wake_.reset(ev);
  return qc;
}

// The loop's end: record why, release the waiters and close the socket.
static void finishConn(quicConn* self, Impl* im, base::Error err, std::mutex& mu, bool& ended,
                       base::Error& err_out, std::deque<std::function<void()>>& tasks) {
  {
    // ended and the error change under the same lock that post() takes, so a task is either run,
    // cleared here or refused, but never left in the queue.
    std::lock_guard lock(mu);
    ended = true;
    if (!err_out) err_out = err ? err : base::ErrClosed;
    tasks.clear();
  }
  im->closeQueues();
  im->endSession(err ? err : base::ErrClosed);
  im->sock.reset();
  if (im->hooks.closed) im->hooks.closed(err);
  (void)self;
}

void quicConn::start() {
  Impl* im = impl_.get();
  thread_ = std::thread([this, im] {
    // Lets SendDatagram recognise a call from this very thread, where waiting for room would block
    // the only thread that makes room.
    loop_id_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    runLoop(im, [this] { runTasks(); },
            [this, im](base::Error err) {
              finishConn(this, im, std::move(err), mu_, ended_, err_, tasks_);
              // Set last: whoever waits on done_ finds the error recorded and the closed hook
              // already run.
              done_.Set();
            },
            wake_.get());
  });
}

base::Result<std::shared_ptr<quicConn>> quicConn::Dial(const base::Context& ctx,
                                                       const ClientConfig& cfg) {
  if (auto e = ctx.Err()) return e;
  ASSIGN_OR_RETURN(auto qc, create(false));
  Impl* im = qc->impl_.get();

  // The socket: one family, the control first, then bound to the wildcard address and
  // connected to the server (so a refusal comes back as ECONNREFUSED).
  bool v4 = cfg.network == "udp4";
  // Non-blocking, so the receive loop ends with EAGAIN when the socket is empty.
  int fd = ::socket(v4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::ErrnoError("socket", errno);
  im->sock.reset(fd);
  if (cfg.control) {
    if (auto e = cfg.control(fd)) return e;
  }
  base::AddrPort remote(v4 ? cfg.addr.addr().Unmap() : cfg.addr.addr(), cfg.addr.port());
  base::AddrPort wildcard(v4 ? base::Addr::IPv4Unspecified() : base::Addr::IPv6Unspecified(), 0);
  sockaddr_storage ss;
  socklen_t sl;
  ToSockaddr(wildcard, ss, sl);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), sl) != 0) return base::ErrnoError("bind", errno);
  ToSockaddr(remote, im->remote_ss, im->remote_len);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&im->remote_ss), im->remote_len) != 0) {
    return base::ErrnoError("dial " + cfg.network + " " + remote.String(), errno);
  }
  TuneUDPSocket(fd, !v4);
  // Asked after connect, when the kernel has chosen the real source address in place of the
  // wildcard; ngtcp2 needs it for its path.
  im->local_len = sizeof im->local_ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&im->local_ss), &im->local_len);
  im->sock_text = cfg.network + " " + FromSockaddr(im->local_ss).String() + "->" + remote.String();
  im->setPath();

  // TLS.
  RETURN_IF_ERROR(initTLS(im, false));
  im->creds = cfg.tls.Trust ? cfg.tls.Trust : SystemTrust();
  if (!im->creds) return base::Error::New("tls: no trust anchors");
  gnutls_credentials_set(im->tls, GNUTLS_CRD_CERTIFICATE, im->creds.get());
  const std::string& name = cfg.tls.ServerName;
  if (!name.empty()) {
    // The server name extension carries DNS names only, so an IP literal is left out there, yet it
    // is still given to the certificate check below.
    if (!base::ParseAddr(name).ok()) {
      gnutls_server_name_set(im->tls, GNUTLS_NAME_DNS, name.data(), name.size());
    }
    gnutls_session_set_verify_cert(im->tls, name.c_str(), 0);
  } else {
    gnutls_session_set_verify_cert(im->tls, nullptr, 0);
  }
  std::vector<gnutls_datum_t> protos;
  for (const auto& p : cfg.tls.NextProtos) {
    protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())),
                      static_cast<unsigned>(p.size())});
  }
  if (!protos.empty()) {
    gnutls_alpn_set_protocols(im->tls, protos.data(), static_cast<unsigned>(protos.size()), 0);
  }
  if (cfg.tls.ClientSessionCache) {
    im->cache = cfg.tls.ClientSessionCache;
    // Sessions are kept per server name, or per address and port when there is no name, with a
    // prefix that keeps them apart from other entries in the cache.
    im->cache_key = "quic:" + (name.empty() ? remote.String() : name);
    // The cache hands out a copy of the serialised session: the stored one is never shared
    // with a live connection.
    if (auto data = im->cache->Get(im->cache_key)) {
      gnutls_session_set_data(im->tls, data->data(), data->size());
    }
    gnutls_handshake_set_hook_function(im->tls, GNUTLS_HANDSHAKE_NEW_SESSION_TICKET,
                                       GNUTLS_HOOK_POST, tlsTicketHook);
  }

  // QUIC.
  ngtcp2_cid dcid, scid;
  // The client invents the server's first connection ID. QUIC demands that it be unpredictable and
  // at least 8 bytes long, and the server's own choice replaces it with its first reply.
  dcid.datalen = 18;
  randomBytes(dcid.data, dcid.datalen);
  scid.datalen = 17;
  randomBytes(scid.data, scid.datalen);
  ngtcp2_settings settings;
  defaultSettings(settings);
  ngtcp2_transport_params params;
  defaultParams(params, false);
  ngtcp2_callbacks cb = callbacks(false);
  int rv = ngtcp2_conn_client_new(&im->conn, &dcid, &scid, &im->path, NGTCP2_PROTO_VER_V1, &cb,
                                  &settings, &params, nullptr, im);
  if (rv != 0) return quicError("new connection", rv);
  ngtcp2_conn_set_tls_native_handle(im->conn, im->tls);
  ngtcp2_conn_set_keep_alive_timeout(
      im->conn, std::chrono::duration_cast<std::chrono::nanoseconds>(kQUICKeepAlive).count());

  // From here on im belongs to the new thread. Each earlier return simply destroys qc, whose
  // close() then finds no thread to join.
  qc->start();

  int which = base::Select({base::OnDone(ctx), base::OnEvent(qc->handshake_done_),
                            base::OnEvent(qc->done_)});
  // The connection may have ended right after the handshake, with both events set; it is then
  // reported as an error and not handed out.
  if (which == 1 && !qc->done_.IsSet()) return qc;
  base::Error err = which == 0 ? ctx.Err() : qc->Err();
  // close() waits for the thread, so nothing runs on behalf of a dial that has already returned.
  qc->close();
  if (which == 1) err = qc->Err();
  return err;
}

// Posts the request and waits for the answer, the end of the connection or the context. A
// cancelled wait does not withdraw the request. The stored answer is never cleared, so a
// connection serves one request and a later call gets the same answer.
base::Result<H3Message> quicConn::Request(const base::Context& ctx, std::vector<H3Field> fields) {
  Impl* im = impl_.get();
  post([im, fields = std::move(fields)]() mutable {
    im->pending_request = std::move(fields);
    im->tryStartRequest();
  });
  int which = base::Select({base::OnDone(ctx), base::OnEvent(response_ready_), base::OnEvent(done_)});
  if (which == 0) return ctx.Err();
  std::lock_guard lock(mu_);
  // Looked at before err_, because an answer may have arrived just before the connection ended.
  if (response_) return *response_;
  return err_ ? err_ : base::ErrClosed;
}

void quicConn::wakeUp() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
}

void quicConn::sendNow() {
  // On the connection's own thread (a hook) the turn's write takes them.
  if (loop_id_.load(std::memory_order_relaxed) == std::this_thread::get_id()) return;
  std::unique_lock drive(drive_mu_, std::try_to_lock);
  if (!drive.owns_lock()) {
    wakeUp();  // the thread is at work, or about to sleep: the wake-up has it look again
    return;
  }
  const bool look_again = impl_->senderWrite();
  drive.unlock();
  if (look_again) wakeUp();
}

void quicConn::ExpectAnswer(std::chrono::steady_clock::time_point until) {
  // The send that follows wakes the thread into watching (sendNow).
  answer_until_.store(
      std::chrono::duration_cast<std::chrono::nanoseconds>(until.time_since_epoch()).count(),
      std::memory_order_release);
}

base::Error quicConn::SendPacket(std::span<const uint8_t> pkt) {
  static constexpr uint8_t kContextIP[] = {0};  // context ID 0: an IP packet
  bool was_empty = false;
  if (!out_.Push(kContextIP, pkt, 0, &was_empty)) {
    return out_.Closed() ? base::ErrClosed : base::Error();  // a full queue drops
  }
  // The thread empties the queue on every turn: only the first packet of a batch needs it.
  if (was_empty) sendNow();
  return base::Error();
}

base::Result<size_t> quicConn::ReadPacket(
    std::span<uint8_t> out, std::optional<std::chrono::steady_clock::time_point> deadline) {
  return in_.Read(out, deadline);
}

base::Result<size_t> quicConn::ReadPackets(std::span<std::span<const uint8_t>> out) {
  return in_.ReadBatch(out);
}

// ---- server role -----------------------------------------------------------------------------

base::Result<std::shared_ptr<quicConn>> quicConn::Accept(std::span<const uint8_t> first,
                                                         const base::AddrPort& local,
                                                         const base::AddrPort& remote,
                                                         ServerConfig cfg) {
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, first.data(), first.size()) != 0) {
    return base::Error::New("quic: not an Initial packet");
  }
  ASSIGN_OR_RETURN(auto qc, create(true));
  Impl* im = qc->impl_.get();
  im->hooks = std::move(cfg.hooks);
  im->send_fn = std::move(cfg.send);
  im->sock = std::move(cfg.socket);
  im->sock_text = "udp " + local.String() + "->" + remote.String();
  ToSockaddr(local, im->local_ss, im->local_len);
  ToSockaddr(remote, im->remote_ss, im->remote_len);
  im->setPath();

  RETURN_IF_ERROR(initTLS(im, true));
  im->creds = cfg.certificate;
  gnutls_credentials_set(im->tls, GNUTLS_CRD_CERTIFICATE, im->creds.get());
  gnutls_datum_t h3{reinterpret_cast<unsigned char*>(const_cast<char*>("h3")), 2};
  gnutls_alpn_set_protocols(im->tls, &h3, 1, GNUTLS_ALPN_MANDATORY);
  im->ticket_key = cfg.ticket_key;
  if (im->ticket_key) {
    gnutls_datum_t key{const_cast<unsigned char*>(im->ticket_key->data()),
                       static_cast<unsigned>(im->ticket_key->size())};
    gnutls_session_ticket_enable_server(im->tls, &key);
  }

  ngtcp2_cid scid;
  scid.datalen = 18;
  randomBytes(scid.data, scid.datalen);
  ngtcp2_settings settings;
  defaultSettings(settings);
  ngtcp2_transport_params params;
  defaultParams(params, true);
  params.original_dcid = hd.dcid;
  params.original_dcid_present = 1;
  params.stateless_reset_token_present = 1;
  randomBytes(params.stateless_reset_token, sizeof params.stateless_reset_token);
  ngtcp2_callbacks cb = callbacks(true);
  int rv = ngtcp2_conn_server_new(&im->conn, &hd.scid, &scid, &im->path, hd.version, &cb,
                                  &settings, &params, nullptr, im);
  if (rv != 0) return quicError("new connection", rv);
  ngtcp2_conn_set_tls_native_handle(im->conn, im->tls);

  qc->start();
  return qc;
}

// Called with each UDP datagram meant for this connection. One that finds the queue full is lost,
// and QUIC's retransmission makes up for it.
void quicConn::Input(std::span<const uint8_t> pkt) {
  bool was_empty = false;
  if (input_.Push({}, pkt, 0, &was_empty) && was_empty) wakeUp();
}

// Runs later on the connection's thread, so a stream that has closed by then makes it a no-op and
// the caller is not told.
void quicConn::Respond(int64_t stream, int status, std::vector<H3Field> fields) {
  Impl* im = impl_.get();
  post([im, stream, status, fields = std::move(fields)] { im->submitResponse(stream, status, fields); });
}

void quicConn::SendData(int64_t stream, std::vector<uint8_t> bytes) {
  Impl* im = impl_.get();
  post([im, stream, b = std::move(bytes)]() mutable { im->queueData(stream, std::move(b)); });
}

void quicConn::SendDatagram(int64_t stream, std::span<const uint8_t> payload) {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  for (;;) {
    bool was_empty = false;
    if (out_.Push({}, payload, stream, &was_empty)) {
      if (was_empty) sendNow();
      return;
    }
    if (payload.size() > kSlotBytes || out_.Closed() ||
        loop_id_.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
      return;  // dropped
    }
    if (!deadline) deadline = std::chrono::steady_clock::now() + kSendWait;
    if (!out_.WaitRoom(*deadline)) return;
  }
}

// Stops the stream in both directions. nghttp3 is told to discard further input before QUIC shuts
// the stream.
void quicConn::ResetStream(int64_t stream, uint64_t code) {
  Impl* im = impl_.get();
  post([im, stream, code] {
    if (im->h3) {
      nghttp3_conn_shutdown_stream_read(im->h3, stream);
      ngtcp2_conn_shutdown_stream(im->conn, 0, stream, code);
    }
  });
}

void quicConn::Abort(uint64_t code) {
  Impl* im = impl_.get();
  post([im, code] { im->fail(base::Error::New("quic: connection aborted"), true, code); });
}

// Only the first call does the work and waits for the thread; later ones return ErrClosed at once,
// possibly while it is still ending.
base::Error quicConn::close() {
  bool first = false;
  std::call_once(close_once_, [&] { first = true; });
  if (!first) return base::ErrClosed;
  closed_.store(true);
  Impl* im = impl_.get();
  if (thread_.joinable()) {
    // Application error 0 with an empty reason, then the loop ends and closes the socket.
    post([im] { im->fail(base::Error::New("quic: connection closed"), true, 0); });
    // Called from a hook this is the loop's own thread, which cannot join itself; the loop then
    // ends after the hook returns.
    if (thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }
  // Matters when the thread never started; otherwise finishConn has already closed the socket.
  im->sock.reset();
  return base::Error();
}

}  // namespace skiffgate::client
