// The HTTP/2 side: extended CONNECT (RFC 8441) with :protocol connect-ip on the template path.
// The connection's thread reads every frame; each CONNECT-IP stream runs a session on a thread
// of its own, reading the stream's DATA from an inbound buffer and writing DATA within the
// client's windows. Receive window goes back to the client as the session consumes the data
// (unless -stall-data), so the windows the client sees are the server's real ones.

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "client/h2frame.h"
#include "testserver/http.h"
#include "testserver/server_internal.h"
#include "testserver/session.h"

namespace skiffgate::testserver {

namespace h2 = client::h2;
namespace log = base::log;
using base::Error;
using base::Result;

namespace {

// The connection receive window the server keeps open (the streams' windows are the limit).
constexpr int64_t kConnWindow = 16 << 20;
// Stream 0 stands for the connection itself; writeWindowUpdates then returns connection window
// alone.
constexpr uint32_t kNoStream = 0;

class H2Stream;

}  // namespace

// One HTTP/2 connection: its streams, both directions' windows and the frame writer. mu_ guards
// the stream table and send state, wmu_ guards whatever goes onto the wire. No method holds both
// at once, so a write stuck on a full socket does not stop the reading thread from taking in
// window updates.
class H2Conn {
 public:
  H2Conn(Server& srv, Conn& c)
      : srv_(srv), c_(c), o_(srv.opts_), tls_(*c.tls), fr_(tls_), fw_(tls_) {
    // The reader keeps a pointer to dec_, whose header table lives as long as the connection. A
    // max_frame of 0 leaves the reader's own limit in place.
    fr_.SetDecoder(&dec_);
    if (o_.max_frame != 0) fr_.SetMaxReadFrameSize(o_.max_frame);
    our_initial_window_ = o_.initial_window;
  }

  void Serve();

  // ---- used by streams ----
  // Frame writes, each whole under wmu_.
  Error writeData(uint32_t id, std::span<const uint8_t> data, bool end_stream) {
    std::lock_guard lock(wmu_);
    return fw_.WriteData(id, data, end_stream);
  }
  // Everything the windows allow as DATA frames of at most max_frame bytes, in one write.
  Error writeDataFrames(uint32_t id, std::span<const uint8_t> data, uint32_t max_frame) {
    std::lock_guard lock(wmu_);
    // The buffer is reused from call to call. With max_frame 16384, 40000 bytes become frames of
    // 16384, 16384 and 7232. None carries END_STREAM; Finish sends that in an empty frame. The
    // caller must already have taken the bytes out of both send windows.
    dbuf_.clear();
    for (size_t off = 0; off < data.size();) {
      size_t m = std::min<size_t>(data.size() - off, max_frame);
      h2::AppendData(dbuf_, id, data.subspan(off, m), false);
      off += m;
    }
    return fw_.WriteRaw(dbuf_);
  }
  Error writeRST(uint32_t id, uint32_t code) {
    std::lock_guard lock(wmu_);
    return fw_.WriteRSTStream(id, static_cast<h2::ErrCode>(code));
  }
  Error writeGoAway(uint32_t last, uint32_t code) {
    std::lock_guard lock(wmu_);
    return fw_.WriteGoAway(last, static_cast<h2::ErrCode>(code));
  }
  // Returns consumed bytes of a stream to the client.
  void consumed(H2Stream& st, uint32_t n);
  // Takes no lock, so it can also break off a write that is holding wmu_.
  void closeConnection() { tls_.Close(); }
  bool socketWritable() { return tls_.NetConn().file().WritableNow(); }
  // Drops the table's reference only; the session's thread still holds its own. DATA arriving
  // later for this id counts as DATA of a stream that is gone.
  void streamDone(uint32_t id) {
    std::lock_guard lock(mu_);
    streams_.erase(id);
  }

  std::mutex mu_;
  std::condition_variable cond_;  // a send window grew, or a stream or the connection failed
  // Shared by all streams and grown only by WINDOW_UPDATE on stream 0; a change of the client's
  // initial window leaves it alone.
  int64_t conn_send_window_ = h2::kDefaultWindow;  // guarded by mu_
  uint32_t peer_max_frame_ = h2::kDefaultMaxFrameSize;  // guarded by mu_
  Error dead_;                                      // guarded by mu_: the connection is over

  Server& srv_;
  Conn& c_;
  const Options& o_;
  // Atomic because the reading thread charges it in onData while session threads add to it in
  // consumed.
  std::atomic<int64_t> conn_recv_window_{h2::kDefaultWindow};
  std::atomic<uint32_t> our_initial_window_;

 private:
  Error onFrame(h2::Frame& f);
  Error onSettings(const h2::Frame& f);
  Error onHeaders(h2::Frame& f);
  Error onData(const h2::Frame& f);
  Error writeHeaders(uint32_t id, const std::vector<h2::HeaderField>& fields, bool end_stream);
  Error writeWindowUpdates(uint32_t id, uint32_t n);
  void recordFrame(const h2::Frame& f);
  // Returns a shared reference, so the stream stays alive for the caller even if its session
  // removes it from the table right after the lock is released. Callers must not hold mu_.
  std::shared_ptr<H2Stream> stream(uint32_t id) {
    std::lock_guard lock(mu_);
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  client::TLSConn& tls_;
  h2::HpackDecoder dec_;
  h2::FrameReader fr_;  // reading thread only

  std::mutex wmu_;
  h2::FrameWriter fw_;   // guarded by wmu_
  std::vector<uint8_t> dbuf_;  // guarded by wmu_: the frames of one writeDataFrames
  // Header compression has state: blocks must reach the client in the order they were encoded,
  // hence the same lock as the writer.
  h2::HpackEncoder enc_;  // guarded by wmu_

  std::map<uint32_t, std::shared_ptr<H2Stream>> streams_;  // guarded by mu_
  int64_t peer_initial_window_ = h2::kDefaultWindow;       // guarded by mu_

  // Reading thread only.
  uint32_t last_stream_ = 0;
  // The window-raising fault fires once per connection, whichever stream reaches the threshold
  // first.
  bool raised_ = false;
  // Threads of ended sessions stay here too, until Serve joins them all.
  std::vector<std::thread> sessions_;
};

namespace {

// One CONNECT-IP stream, shared by two threads. The reading thread fills the inbound buffer
// through Push, and the session empties it through Read. Sending state lies under the connection's
// mu_, because a writer must check the stream's window and the connection's together.
class H2Stream final : public Stream, public base::Reader {
 public:
  H2Stream(H2Conn& conn, uint32_t id, int64_t send_window, int64_t recv_window)
      : conn_(conn), id_(id), send_window_(send_window), recv_window_(recv_window) {}

  uint32_t id() const { return id_; }
  base::Reader& reader() override { return *this; }

  // The session's reads: what the client sent on this stream.
  Result<size_t> Read(std::span<uint8_t> out) override {
    size_t n;
    {
      std::unique_lock lock(in_mu_);
      // Tells Push that the session is idle and the next bytes may be offered to it directly. Set
      // and cleared under in_mu_, so Push sees it in step with the buffer.
      waiting_ = true;
      in_cv_.wait(lock, [&] { return in_off_ < in_.size() || in_err_; });
      waiting_ = false;
      // An error or end of stream is reported only once the buffer is empty, so bytes received
      // before it still reach the session.
      if (in_off_ == in_.size()) return in_err_;
      n = std::min(out.size(), in_.size() - in_off_);
      std::memcpy(out.data(), in_.data() + in_off_, n);
      in_off_ += n;
      // The buffer is reset only when fully drained; until then a partial read just moves in_off_
      // and avoids shifting the rest.
      if (in_off_ == in_.size()) {
        in_.clear();
        in_off_ = 0;
      }
    }
    // Called after in_mu_ is released: it may write a frame, and Push should not have to wait for
    // the socket.
    conn_.consumed(*this, static_cast<uint32_t>(n));
    return n;
  }

  // The session's writes: DATA within the client's windows and frame size.
  Error Write(std::span<const uint8_t> bytes) override {
    // Each round sends what the windows allow and then waits for more. Empty input returns success
    // without looking at the stream's state.
    while (!bytes.empty()) {
      size_t n;
      uint32_t max_frame;
      {
        std::unique_lock lock(conn_.mu_);
        // One condition serves every stream of the connection, so a wake-up may be meant for
        // another; the predicate checks again. The stream's window can be negative after a
        // SETTINGS change, hence the test for more than zero.
        conn_.cond_.wait(lock, [&] {
          return write_err_ || conn_.dead_ || (conn_.conn_send_window_ > 0 && send_window_ > 0);
        });
        if (write_err_) return write_err_;
        if (conn_.dead_) return conn_.dead_;
        // With 50000 bytes to send, a connection window of 65535 and a stream window of 30000, n
        // is 30000. That leaves 35535 and 0, and the last 20000 bytes wait for a WINDOW_UPDATE on
        // the stream.
        n = static_cast<size_t>(std::min<int64_t>(
            {static_cast<int64_t>(bytes.size()), conn_.conn_send_window_, send_window_}));
        max_frame = conn_.peer_max_frame_;
        // Taken while the lock is still held, so two sessions cannot spend the same connection
        // window. The frames are written after it is released.
        conn_.conn_send_window_ -= static_cast<int64_t>(n);
        send_window_ -= static_cast<int64_t>(n);
      }
      RETURN_IF_ERROR(conn_.writeDataFrames(id_, bytes.first(n), max_frame));
      bytes = bytes.subspan(n);
    }
    return Error();
  }

  // Within both send windows and the socket has room.
  bool WritesNow(size_t n) override {
    {
      // The answer is a snapshot that reserves nothing: another session may use up the connection
      // window first, and Write then waits as usual.
      std::lock_guard lock(conn_.mu_);
      const auto want = static_cast<int64_t>(n);
      if (write_err_ || conn_.dead_ || conn_.conn_send_window_ < want || send_window_ < want) {
        return false;
      }
    }
    return conn_.socketWritable();
  }

  void Reset(uint32_t code) override {
    // Set before the frame goes out, so that Finish does not add an END_STREAM to a stream already
    // reset.
    reset_ = true;
    conn_.writeRST(id_, code);
    fail(Error::New(fmt::format("stream reset by the server: {}", h2::ErrCodeName(code))));
  }
  // The argument order differs between the two calls: code first here, last stream first in
  // writeGoAway.
  void GoAway(uint32_t code, uint32_t last) override { conn_.writeGoAway(last, code); }
  void CloseConnection() override { conn_.closeConnection(); }
  void Abort() override {
    // Ends the sending side only and wakes a blocked Write. An error that is already set is kept,
    // so the first cause is the one reported.
    std::lock_guard lock(conn_.mu_);
    if (!write_err_) write_err_ = base::ErrClosed;
    conn_.cond_.notify_all();
  }
  void Finish() override {
    // The client's side ended: end ours too, unless the stream was reset either way.
    if (!reset_) conn_.writeData(id_, {}, true);
    conn_.streamDone(id_);
  }

  void OfferTo(OfferFn offer) override {
    // Waits for an offer in progress, so once this returns the previous function is no longer
    // running. For the same reason it must not be called from inside an offer: the mutex is not
    // recursive.
    std::lock_guard lock(offer_mu_);
    offer_ = std::move(offer);
  }

  // ---- the connection's reading thread ----
  void Push(std::span<const uint8_t> data, bool end) {
    if (!end && !data.empty()) {
      // The session waits on an empty buffer: it may take the bytes here, and the session's
      // thread sleeps on. Nothing else adds to the buffer meanwhile (this thread alone does).
      std::lock_guard offering(offer_mu_);
      bool idle;
      {
        std::lock_guard lock(in_mu_);
        idle = offer_ && waiting_ && in_off_ == in_.size() && !in_err_;
      }
      if (idle) {
        // Runs without in_mu_ but with offer_mu_ held. The session may take just a part; the rest
        // goes into the buffer below and wakes Read. The min keeps subspan within the data.
        const size_t taken = std::min(offer_(data), data.size());
        // Bytes taken here do not pass through Read, so their window has to be returned here.
        conn_.consumed(*this, static_cast<uint32_t>(taken));
        data = data.subspan(taken);
        if (data.empty()) return;
      }
    }
    std::lock_guard lock(in_mu_);
    // The first end or failure is final: whatever comes after it is dropped.
    if (in_err_) return;
    in_.insert(in_.end(), data.begin(), data.end());
    // Set under the same lock as the insert, so Read hands out the last bytes before it reports
    // the end.
    if (end) in_err_ = base::ErrEOF;
    in_cv_.notify_all();
  }
  void PeerReset(uint32_t code) {
    // Keeps Finish from sending on a stream the client has already reset.
    reset_ = true;
    fail(Error::New(fmt::format("stream reset: {}", h2::ErrCodeName(code))));
  }
  // The stream is over for reading and writing.
  void fail(const Error& err) {
    {
      // The two locks are taken one after the other, not nested. Each side keeps its first error,
      // so a stream that had reached its end before the failure still reads as ended.
      std::lock_guard lock(in_mu_);
      if (!in_err_) in_err_ = err;
      in_cv_.notify_all();
    }
    std::lock_guard lock(conn_.mu_);
    if (!write_err_) write_err_ = err;
    conn_.cond_.notify_all();
  }

  H2Conn& conn_;
  const uint32_t id_;
  // Signed, because a smaller initial window from the client can push it below zero.
  int64_t send_window_;               // guarded by conn_.mu_
  Error write_err_;                   // guarded by conn_.mu_
  std::atomic<int64_t> recv_window_;  // what the client may still send
  std::atomic<bool> reset_{false};
  uint64_t received_ = 0;             // the connection's reading thread only
  std::atomic<uint32_t> unacked_{0};  // consumed but not yet returned (session thread)

 private:
  std::mutex offer_mu_;  // held over an offer
  OfferFn offer_;        // guarded by offer_mu_
  std::mutex in_mu_;
  std::condition_variable in_cv_;
  bool waiting_ = false;     // guarded by in_mu_: the session's read waits for bytes
  std::vector<uint8_t> in_;  // guarded by in_mu_
  size_t in_off_ = 0;        // guarded by in_mu_
  Error in_err_;             // guarded by in_mu_: end of stream or failure, after the data
};

}  // namespace

void H2Conn::consumed(H2Stream& st, uint32_t n) {
  // With stall_data nothing is ever returned, so the client runs out of window.
  if (o_.stall_data || n == 0) return;
  uint32_t unacked = st.unacked_.fetch_add(n) + n;
  // Return window in steps, not per read.
  uint32_t step = std::max<uint32_t>(1, std::min<uint32_t>(our_initial_window_ / 2, 1 << 16));
  // The step is half the initial window, at most 65536 and at least 1: an initial window of 65535
  // gives 32767, 1 MiB gives 65536, and 1 gives 1. Smaller amounts stay in unacked_ and go out
  // with a later call.
  if (unacked < step) return;
  st.unacked_.fetch_sub(unacked);
  // The counts rise before the frame is written. The client may use the new window at once, and
  // onData would otherwise take its DATA for a violation.
  st.recv_window_ += unacked;
  conn_recv_window_ += unacked;
  writeWindowUpdates(st.id(), unacked);
}

Error H2Conn::writeWindowUpdates(uint32_t id, uint32_t n) {
  std::lock_guard lock(wmu_);
  // DATA is charged to both windows, so the same amount goes back to the connection and to the
  // stream.
  RETURN_IF_ERROR(fw_.WriteWindowUpdate(0, n));
  if (id != kNoStream) return fw_.WriteWindowUpdate(id, n);
  return Error();
}

Error H2Conn::writeHeaders(uint32_t id, const std::vector<h2::HeaderField>& fields, bool end_stream) {
  uint32_t max_frame;
  {
    // Copied out and released before wmu_ is taken, so that the two locks are not held together.
    std::lock_guard lock(mu_);
    max_frame = peer_max_frame_;
  }
  std::lock_guard lock(wmu_);
  std::vector<uint8_t> block;
  RETURN_IF_ERROR(enc_.Encode(fields, block));
  return fw_.WriteHeaders(id, block, end_stream, max_frame);
}

void H2Conn::recordFrame(const h2::Frame& f) {
  FrameEvent e;
  e.conn = c_.id;
  e.type = static_cast<uint8_t>(f.type());
  e.flags = f.header.flags;
  e.stream = f.stream_id();
  e.length = f.header.length;
  switch (f.type()) {
    case h2::FrameType::kWindowUpdate: e.value = f.increment; break;
    case h2::FrameType::kRSTStream:
    case h2::FrameType::kGoAway: e.value = f.error_code; break;
    case h2::FrameType::kSettings:
      for (const auto& s : f.settings) e.settings.emplace_back(s.id, s.value);
      break;
    default: break;
  }
  bool data = f.type() == h2::FrameType::kData;
  srv_.record([&](Seen& s) {
    // The list of events is capped, but data_bytes goes on counting past the cap. It adds the
    // frame length, padding included.
    if (s.frames.size() < kMaxFrameEvents) s.frames.push_back(std::move(e));
    if (data) s.data_bytes += f.header.length;
  });
  // Checked first, so that no log fields are built per frame when debug logging is off.
  if (srv_.log_.Enabled(log::Level::Debug)) {
    srv_.log_.Debug("frame received", log::Int("conn", static_cast<int64_t>(c_.id)),
                    log::String("type", h2::FrameTypeName(f.type())),
                    log::Int("stream", f.stream_id()), log::Int("length", f.header.length),
                    log::Int("flags", f.header.flags));
  }
}

// Runs the connection on the calling thread: preface, our settings, then one frame after another
// until an error, of which a plain end of input is one. Afterwards it fails the open streams and
// joins their sessions, so it returns only when no session is left.
void H2Conn::Serve() {
  Error err = fr_.ReadClientPreface();
  if (!err) {
    std::vector<h2::Setting> settings;
    // Without this setting a client may not send an extended CONNECT.
    if (!o_.no_connect_protocol) settings.push_back({h2::kSettingEnableConnectProtocol, 1});
    settings.push_back({h2::kSettingInitialWindowSize, our_initial_window_});
    if (o_.max_frame != 0) settings.push_back({h2::kSettingMaxFrameSize, o_.max_frame});
    std::lock_guard lock(wmu_);
    err = fw_.WriteSettings(settings);
    // SETTINGS cannot change the connection's window, so it takes a WINDOW_UPDATE: 16777216 less
    // the protocol's default of 65535 is 16711681.
    if (!err) err = fw_.WriteWindowUpdate(0, static_cast<uint32_t>(kConnWindow - h2::kDefaultWindow));
    conn_recv_window_ = kConnWindow;
  }
  while (!err) {
    auto f = fr_.ReadFrame();
    if (!f.ok()) {
      err = f.error();
      break;
    }
    recordFrame(*f);
    err = onFrame(*f);
  }

  // Only protocol errors found on this side are answered with GOAWAY. An ordinary end of input is
  // not even logged.
  if (auto code = h2::ConnErrorCode(err)) {
    srv_.log_.Debug("connection error", log::Int("conn", static_cast<int64_t>(c_.id)), log::Err(err));
    writeGoAway(last_stream_, static_cast<uint32_t>(*code));
  } else if (!base::Is(err, base::ErrEOF)) {
    srv_.log_.Debug("connection ended", log::Int("conn", static_cast<int64_t>(c_.id)), log::Err(err));
  }
  // Closing first unblocks session writers stuck in the TLS connection.
  tls_.Close();
  // The streams are copied out first because fail takes mu_ itself; calling it under the lock
  // would deadlock.
  std::vector<std::shared_ptr<H2Stream>> streams;
  {
    std::lock_guard lock(mu_);
    // Also stops a Write on a stream that has left the table or has no error of its own yet.
    dead_ = err ? err : base::ErrClosed;
    for (auto& [id, st] : streams_) streams.push_back(st);
    cond_.notify_all();
  }
  for (auto& st : streams) st->fail(base::ErrEOF);
  // Sessions hold references to this object, so they must be finished before the caller destroys
  // it. The close and the fail calls above are what wakes them.
  for (auto& t : sessions_) t.join();
}

// An error returned from here ends the whole connection. Frames that need no action return
// success, and so do types not listed.
Error H2Conn::onFrame(h2::Frame& f) {
  switch (f.type()) {
    case h2::FrameType::kSettings:
      if (f.Has(h2::kFlagAck)) return Error();
      return onSettings(f);
    case h2::FrameType::kPing:
      if (f.Has(h2::kFlagAck)) return Error();
      {
        std::lock_guard lock(wmu_);
        return fw_.WritePing(true, f.ping);
      }
    case h2::FrameType::kWindowUpdate: {
      // Looked up before mu_ is taken, since stream() locks it too. An update for a stream that is
      // gone has no effect.
      std::shared_ptr<H2Stream> st = f.stream_id() == 0 ? nullptr : stream(f.stream_id());
      std::lock_guard lock(mu_);
      if (f.stream_id() == 0) {
        conn_send_window_ += f.increment;
      } else if (st) {
        st->send_window_ += f.increment;
      }
      // Wakes all writers: connection window may help any of them, and the streams share one
      // condition.
      cond_.notify_all();
      return Error();
    }
    case h2::FrameType::kHeaders:
      return onHeaders(f);
    case h2::FrameType::kData:
      return onData(f);
    case h2::FrameType::kRSTStream:
      if (auto st = stream(f.stream_id())) st->PeerReset(f.error_code);
      return Error();
    case h2::FrameType::kGoAway:
      srv_.log_.Debug("client sent GOAWAY", log::Int("conn", static_cast<int64_t>(c_.id)),
                      log::String("code", h2::ErrCodeName(f.error_code)));
      return Error();
    default:
      return Error();
  }
}

Error H2Conn::onSettings(const h2::Frame& f) {
  std::optional<uint32_t> table;
  {
    std::lock_guard lock(mu_);
    for (const auto& s : f.settings) {
      if (s.id == h2::kSettingInitialWindowSize) {
        // The change applies to open streams as a difference. Going from 65535 to 10000 is -55535,
        // so a stream with 20000 left stands at -35535 and its writer waits until updates bring it
        // above zero.
        int64_t delta = static_cast<int64_t>(s.value) - peer_initial_window_;
        peer_initial_window_ = s.value;
        for (auto& [id, st] : streams_) st->send_window_ += delta;
      } else if (s.id == h2::kSettingMaxFrameSize) {
        peer_max_frame_ = s.value;
      } else if (s.id == h2::kSettingHeaderTableSize) {
        // Remembered for later, because the encoder belongs to wmu_ and mu_ is held here.
        table = s.value;
      }
    }
    cond_.notify_all();
  }
  // The acknowledgement follows once the values are in force, under the same lock as the table
  // size, so no header block slips in between.
  std::lock_guard lock(wmu_);
  if (table) RETURN_IF_ERROR(enc_.SetPeerTableSize(*table));
  return fw_.WriteSettingsAck();
}

Error H2Conn::onData(const h2::Frame& f) {
  // Flow control counts the whole payload, padding included, and not just f.data.
  uint32_t len = f.header.length;
  auto st = stream(f.stream_id());
  bool violation = (conn_recv_window_ -= len) < 0;
  // The subtraction stands left of the || so that the stream is charged even when the connection's
  // window is already exceeded.
  if (st) violation = (st->recv_window_ -= len) < 0 || violation;
  // Exceeding a window is counted and logged for the tests to see; the frame is then handled like
  // any other.
  if (violation) {
    srv_.record([](Seen& s) { s.flow_control_errors++; });
    srv_.log_.Debug("DATA beyond the window", log::Int("conn", static_cast<int64_t>(c_.id)),
                    log::Int("stream", f.stream_id()));
  }
  // Padding, and DATA of streams that are gone, are consumed here and now.
  uint32_t at_once = st ? len - static_cast<uint32_t>(f.data.size()) : len;
  // A frame of length 100 with 90 bytes of data returns 10 now and the other 90 as the session
  // consumes them. For a stream that is gone all 100 go back, to the connection only.
  if (at_once > 0 && !o_.stall_data) {
    conn_recv_window_ += at_once;
    if (st) st->recv_window_ += at_once;
    RETURN_IF_ERROR(writeWindowUpdates(st ? st->id() : kNoStream, at_once));
  }
  if (!st) return Error();
  st->Push(f.data, f.Has(h2::kFlagEndStream));
  st->received_ += len;
  if (o_.raise_window_after > 0 && !raised_ && st->received_ >= o_.raise_window_after) {
    raised_ = true;
    // Open streams shift by the difference, as the client will do on its side: 65535 to 1048576
    // adds 983041. This happens before SETTINGS is written, so the server's count does not lag
    // behind what the client may send.
    int64_t delta = static_cast<int64_t>(o_.raise_window_to) - our_initial_window_;
    our_initial_window_ = o_.raise_window_to;
    {
      std::lock_guard lock(mu_);
      for (auto& [id, s] : streams_) s->recv_window_ += delta;
    }
    srv_.log_.Debug("fault: raising the initial window", log::Int("conn", static_cast<int64_t>(c_.id)),
                    log::Int("window", o_.raise_window_to));
    std::vector<h2::Setting> settings = {{h2::kSettingInitialWindowSize, o_.raise_window_to}};
    std::lock_guard lock(wmu_);
    RETURN_IF_ERROR(fw_.WriteSettings(settings));
  }
  return Error();
}

Error H2Conn::onHeaders(h2::Frame& f) {
  uint32_t id = f.stream_id();
  if (auto st = stream(id)) {
    // Trailers: the client's side of the stream ends.
    if (f.Has(h2::kFlagEndStream)) st->Push({}, true);
    return Error();
  }
  // Client streams have odd ids that increase, so an even id or one not above the last is a
  // connection error.
  if (id % 2 == 0 || id <= last_stream_) {
    return h2::ConnError(h2::ErrCode::kProtocolError, fmt::format("HEADERS on stream {}", id));
  }
  last_stream_ = id;

  Request req;
  req.conn = c_.id;
  req.stream = id;
  req.transport = "h2";
  // A repeated pseudo-header overwrites the earlier one; a missing one stays empty and fails the
  // well_formed test.
  for (const auto& field : f.fields) {
    if (field.name == ":method") {
      req.method = field.value;
    } else if (field.name == ":protocol") {
      req.protocol = field.value;
    } else if (field.name == ":scheme") {
      req.scheme = field.value;
    } else if (field.name == ":path") {
      req.path = field.value;
    } else if (field.name == ":authority") {
      req.authority = field.value;
    } else {
      req.headers.push_back({field.name, field.value, field.sensitive});
    }
  }
  bool well_formed = req.method == "CONNECT" && req.protocol == "connect-ip" &&
                     req.scheme == "https" && !req.authority.empty() && !req.path.empty();
  Verdict v = Decide(req, o_, well_formed);
  bool at_response = o_.fault_after == kAtResponse;
  bool goaway = at_response && !o_.goaway.empty();
  // A name that does not parse counts as code 0. With code 0 and a last stream of at least this
  // id, the GOAWAY goes out and the request is still answered.
  uint32_t goaway_code = goaway ? ParseErrCode(o_.goaway).value_or(0) : 0;
  // A GOAWAY that does not cover the stream leaves it unanswered.
  bool unanswered = goaway && (goaway_code != 0 || o_.goaway_last_stream < id);
  // Faults have an order: an unanswered GOAWAY wins over the reset, and a refusal is sent rather
  // than replaced by a reset.
  bool reset = !unanswered && v.status == 0 && at_response && !o_.reset_stream.empty();
  req.status = unanswered || reset ? 0 : v.status == 0 ? 200 : v.status;
  srv_.log_.Debug("request", log::Int("conn", static_cast<int64_t>(c_.id)), log::String("transport", "h2"),
                  log::Int("stream", id), log::String("method", req.method),
                  log::String("protocol", req.protocol), log::String("path", req.path),
                  log::String("authority", req.authority), log::String("user", req.user),
                  log::Bool("authorized", req.authorized), log::Int("status", req.status));
  // Recorded before any answer is written, as a test may look for the request as soon as it sees
  // the response.
  srv_.record([&](Seen& s) { s.requests.push_back(req); });

  if (goaway) {
    srv_.log_.Debug("fault: goaway", log::Int("conn", static_cast<int64_t>(c_.id)));
    RETURN_IF_ERROR(writeGoAway(o_.goaway_last_stream, goaway_code));
    if (unanswered) return Error();
  }
  if (reset) {
    srv_.log_.Debug("fault: reset instead of the answer", log::Int("conn", static_cast<int64_t>(c_.id)));
    // No H2Stream exists yet at this point, so there is nothing to remove from the table.
    return writeRST(id, ParseErrCode(o_.reset_stream).value_or(0));
  }
  if (o_.interim != 0) {
    RETURN_IF_ERROR(writeHeaders(id, {{":status", std::to_string(o_.interim)}}, false));
  }
  if (v.status != 0) {
    std::vector<h2::HeaderField> fields = {{":status", std::to_string(v.status)}};
    for (const auto& [k, val] : v.headers) {
      std::string name = k;
      // HTTP/2 requires lower-case field names, while the verdict's headers also serve HTTP/1.1.
      // The unsigned char parameter keeps tolower's argument in its valid range.
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
      fields.push_back({name, val});
    }
    fields.push_back({"content-length", "0"});
    return writeHeaders(id, fields, true);
  }

  std::vector<h2::HeaderField> fields;
  if (!o_.omit_status) fields.push_back({":status", "200"});
  if (o_.capsule_protocol) fields.push_back({"capsule-protocol", *o_.capsule_protocol});
  // Accepts and ends the stream in the same frame; no stream object or session is created.
  if (o_.end_stream) return writeHeaders(id, fields, true);

  std::shared_ptr<H2Stream> st;
  {
    // The table is also changed by streamDone on session threads, and peer_initial_window_ is
    // guarded by the same lock.
    std::lock_guard lock(mu_);
    st = std::make_shared<H2Stream>(*this, id, peer_initial_window_, our_initial_window_);
    streams_[id] = st;
  }
  RETURN_IF_ERROR(writeHeaders(id, fields, false));
  // If the request itself ended the client's side, the end is in place before the session starts,
  // and its first Read reports it.
  if (f.Has(h2::kFlagEndStream)) st->Push({}, true);
  // The thread shares ownership of the stream, which therefore outlives its table entry. The plain
  // this is valid because Serve joins the thread before it returns.
  sessions_.emplace_back([this, st] {
    Session session(srv_, c_.id, "h2", *st);
    Error end = session.Run();
    srv_.log_.Debug("session ended", log::Int("conn", static_cast<int64_t>(c_.id)),
                    log::Int("stream", st->id()), log::Err(end));
  });
  return Error();
}

// The connection can live on the stack because Serve returns only after its session threads have
// ended.
void ServeH2(Server& srv, Conn& c) {
  H2Conn conn(srv, c);
  conn.Serve();
}

}  // namespace skiffgate::testserver
