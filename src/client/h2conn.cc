/*
 * Carries one CONNECT-IP stream over an HTTP/2 connection and presents it as a byte reader and
 * writer. handshake must succeed first: it exchanges SETTINGS, sends the CONNECT request and waits
 * for the answer. Read then copies unpadded DATA payloads straight from TLS into the caller's
 * buffer and leaves other frames to fr_, which gets its bytes through gateRead, so both paths
 * share one parsed header. The send windows and err_ are guarded by mu_, wbuf_ and the order of
 * writes by wmu_, and cond_ wakes writers when a window or err_ changes.
 */
#include "client/h2conn.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "base/gotext.h"
#include "client/dialer.h"
#include "client/stream_session.h"

namespace skiffgate::client {

namespace {

// How long Close may take to hand RST_STREAM to the connection.
constexpr auto kCloseWriteTimeout = std::chrono::seconds(1);

}  // namespace

h2Conn::h2Conn(std::shared_ptr<TLSConn> nc)
    : nc_(std::move(nc)), dec_(h2::kDefaultHeaderTableSize, 65536), fr_(gate_) {
  // Read applies the same limit to the DATA frames it takes without fr_.
  fr_.SetMaxReadFrameSize(h2::kMaxFrameSizeLimit);
  fr_.SetDecoder(&dec_);
}

// Copies all four values under one lock, so they belong to the same moment.
h2Conn::Windows h2Conn::windows() {
  std::lock_guard lock(mu_);
  return {connWindow_, strWindow_, initWindow_, maxFrame_};
}

// The caller holds wmu_; otherwise frames from the reading side, Write and Close could interleave
// on the connection.
base::Error h2Conn::writeFrames(const std::vector<uint8_t>& bytes) {
  base::Result<size_t> n = nc_->Write(bytes);
  return n.ok() ? base::Error() : n.error();
}

base::Result<int> h2Conn::handshake(std::string_view authority, std::string_view path,
                                    std::string_view client, std::string_view password) {
  {
    std::lock_guard lock(wmu_);
    // The preface has to be the first bytes on the connection, so it shares one write with the
    // SETTINGS and the window update behind it.
    wbuf_.assign(h2::kClientPreface.begin(), h2::kClientPreface.end());
    const h2::Setting settings[] = {{h2::kSettingEnablePush, 0},
                                    {h2::kSettingInitialWindowSize, kReceiveWindow}};
    h2::AppendSettings(wbuf_, settings);
    // The connection's window starts at 65535 and cannot be set by SETTINGS.
    h2::AppendWindowUpdate(wbuf_, 0, kReceiveWindow - h2::kDefaultWindow);
    base::Error err = writeFrames(wbuf_);
    wbuf_.clear();
    if (err) return err;
  }

  // The server's SETTINGS come first on a conforming connection; anything before them is
  // handled as it comes.
  for (;;) {
    base::Result<h2::Frame> f = fr_.ReadFrame();
    if (!f.ok()) return f.error();
    // An acknowledgement only answers our own SETTINGS and says nothing about what the server
    // supports.
    if (f->type() == h2::FrameType::kSettings && !f->Has(h2::kFlagAck)) {
      bool connect = false;
      for (const h2::Setting& s : f->settings) {
        if (s.id == h2::kSettingEnableConnectProtocol) connect = s.value == 1;
      }
      if (!connect) {
        return base::Error::New("the server does not support extended CONNECT over HTTP/2");
      }
      // Applying the settings before the request is built means that the encoder's table limit and
      // maxFrame_ already follow the server's values.
      base::Error err = control(*f);
      if (err) return err;
      break;
    }
    base::Error err = control(*f);
    if (err) return err;
  }

  // HTTP/2 requires the fields starting with a colon to come before the regular ones.
  std::vector<h2::HeaderField> fields = {
      {":method", "CONNECT"},
      {":protocol", "connect-ip"},
      {":scheme", "https"},
      {":path", std::string(path)},
      {":authority", std::string(authority)},
      {"capsule-protocol", "?1"},
      {"authorization", basicAuth(client, password), /*sensitive=*/true},
  };
  std::vector<uint8_t> block;
  base::Error err = enc_.Encode(fields, block);
  if (err) return err;
  uint32_t maxFrame;
  {
    // The value is copied out so that mu_ is released before wmu_ is taken. No method here holds
    // both, which rules out a deadlock from lock order.
    std::lock_guard lock(mu_);
    maxFrame = maxFrame_;
  }
  {
    std::lock_guard lock(wmu_);
    h2::AppendHeaders(wbuf_, kStream, block, /*end_stream=*/false, maxFrame);
    err = writeFrames(wbuf_);
    wbuf_.clear();
    if (err) return err;
  }

  for (;;) {
    base::Result<h2::Frame> f = fr_.ReadFrame();
    if (!f.ok()) return f.error();
    switch (f->type()) {
      case h2::FrameType::kRSTStream:
        return base::Errorf("stream reset: {}", h2::ErrCodeName(f->error_code));
      case h2::FrameType::kHeaders: {
        if (f->stream_id() != kStream) continue;
        // A missing status becomes an empty string and goes through the same number check as a
        // malformed one.
        std::string status(h2::FindField(f->fields, ":status").value_or(""));
        base::Result<int64_t> code = base::Atoi(status);
        if (!code.ok()) return base::Errorf("bad :status {}", base::Quote(status));
        if (*code >= 100 && *code <= 199) continue;  // informational; the final answer follows
        if (*code == 200) {
          auto cp = h2::FindField(f->fields, "capsule-protocol");
          // A 200 counts only when the stream stays open and the server confirms the capsule
          // protocol; a plain web server's 200 ends here.
          if (f->Has(h2::kFlagEndStream) || !cp || *cp != "?1") return notVPN(200);
          return 200;
        }
        std::string moved(h2::FindField(f->fields, "connect-ip-moved").value_or(""));
        return refused(static_cast<int>(*code), moved);
      }
      default: {
        // Settings, pings and window updates can arrive while the answer is pending and must still
        // take effect.
        base::Error cerr = control(*f);
        if (cerr) return cerr;
      }
    }
  }
}

// Handles the frames that concern the connection as a whole, for both handshake and nextFrame. A
// returned error ends the handshake or, through Read, the session's reads and writes.
base::Error h2Conn::control(const h2::Frame& f) {
  switch (f.type()) {
    case h2::FrameType::kGoAway:
      // A graceful GOAWAY that still covers our stream changes nothing for it.
      if (f.error_code != static_cast<uint32_t>(h2::ErrCode::kNoError) || f.last_stream_id == 0) {
        return base::Errorf("GOAWAY: {}", h2::ErrCodeName(f.error_code));
      }
      return {};
    case h2::FrameType::kPing: {
      if (f.Has(h2::kFlagAck)) return {};
      std::lock_guard lock(wmu_);
      h2::AppendPing(wbuf_, true, f.ping);
      base::Error err = writeFrames(wbuf_);
      wbuf_.clear();
      return err;
    }
    case h2::FrameType::kSettings: {
      if (f.Has(h2::kFlagAck)) return {};
      {
        std::lock_guard lock(mu_);
        for (const h2::Setting& s : f.settings) {
          // The window may go negative. With an initial window of 65535 and 60000 bytes sent, 5535
          // remain; a new initial value of 16384 adds -49151 and leaves -43616, and Write waits
          // until updates lift it above zero.
          if (s.id == h2::kSettingInitialWindowSize) {
            // A new initial window moves the open stream's window by the difference.
            strWindow_ += int64_t{s.value} - initWindow_;
            initWindow_ = s.value;
          } else if (s.id == h2::kSettingMaxFrameSize) {
            maxFrame_ = s.value;
          }
        }
      }
      cond_.notify_all();
      // The server's decoder table size bounds what our encoder may use.
      for (const h2::Setting& s : f.settings) {
        // The encoder is used only by handshake and this method, so it is updated outside both
        // locks.
        if (s.id == h2::kSettingHeaderTableSize) {
          base::Error err = enc_.SetPeerTableSize(s.value);
          if (err) return err;
        }
      }
      std::lock_guard lock(wmu_);
      // The acknowledgement goes out after the values have been applied, as it tells the server
      // that they are in force.
      h2::AppendSettingsAck(wbuf_);
      base::Error err = writeFrames(wbuf_);
      wbuf_.clear();
      return err;
    }
    case h2::FrameType::kWindowUpdate: {
      {
        std::lock_guard lock(mu_);
        // Stream 0 stands for the connection's window; updates for streams other than ours are
        // ignored.
        if (f.stream_id() == 0) {
          connWindow_ += f.increment;
        } else if (f.stream_id() == kStream) {
          strWindow_ += f.increment;
        }
      }
      cond_.notify_all();
      return {};
    }
    default:
      return {};
  }
}

// Collects the frame header, possibly over several calls: a partial one stays in hdr_ with its
// length in hdrHave_. Returns false when a read yields nothing, and true once the header is
// complete and decoded.
base::Result<bool> h2Conn::readHeader(bool wait) {
  while (hdrHave_ < h2::kFrameHeaderLen) {
    std::span<uint8_t> rest(hdr_ + hdrHave_, h2::kFrameHeaderLen - hdrHave_);
    base::Result<size_t> n = wait ? nc_->Read(rest) : nc_->ReadArrived(rest);
    if (!n.ok()) {
      const base::Error& e = n.error();
      if (!base::Is(e, base::ErrEOF)) return e;
      // A clean end only between frames.
      bool clean = hdrHave_ == 0 && !base::Is(e, base::ErrUnexpectedEOF);
      return clean ? base::ErrEOF : base::ErrUnexpectedEOF;
    }
    if (*n == 0) return false;
    hdrHave_ += *n;
  }
  // A header that is already decoded is left alone, since resetting left_ or hdrServed_ in the
  // middle of a frame would lose its position.
  if (!inFrame_) {
    cur_ = h2::DecodeFrameHeader(hdr_);
    inFrame_ = true;
    hdrServed_ = 0;
    left_ = cur_.length;
    direct_ = false;
  }
  return true;
}

base::Result<size_t> h2Conn::payload(std::span<uint8_t> buf, bool wait) {
  // Stopping at the frame's end keeps the next frame's header out of the caller's data.
  buf = buf.first(std::min(buf.size(), left_));
  size_t n = 0;
  if (!buf.empty()) {
    base::Result<size_t> r = wait ? nc_->Read(buf) : nc_->ReadArrived(buf);
    if (!r.ok()) {
      return base::Is(r.error(), base::ErrEOF) ? base::ErrUnexpectedEOF : r.error();
    }
    n = std::min(*r, buf.size());
    left_ -= n;
  }
  // A frame is finished when its payload is used up and its header has been passed on. Clearing
  // hdrHave_ lets readHeader start on the next one.
  if (left_ == 0 && hdrServed_ == h2::kFrameHeaderLen) {
    inFrame_ = false;
    hdrHave_ = 0;
  }
  return n;
}

// Gives the frame reader an unbroken byte stream even when Read has already taken the header from
// TLS: the header is replayed from hdr_, then the payload follows.
base::Result<size_t> h2Conn::gateRead(std::span<uint8_t> buf) {
  if (buf.empty()) return size_t{0};
  if (!inFrame_) {
    base::Result<bool> have = readHeader(true);
    if (!have.ok()) return have.error();
  }
  if (hdrServed_ < h2::kFrameHeaderLen) {
    const size_t n = std::min(buf.size(), h2::kFrameHeaderLen - hdrServed_);
    std::memcpy(buf.data(), hdr_ + hdrServed_, n);
    hdrServed_ += n;
    // A frame without payload, such as a SETTINGS acknowledgement, has to be closed here because
    // payload is not called for it.
    if (hdrServed_ == h2::kFrameHeaderLen && left_ == 0) {
      inFrame_ = false;
      hdrHave_ = 0;
    }
    return n;
  }
  return payload(buf, true);
}

base::Error h2Conn::received(uint32_t length, bool end) {
  unacked_ += length;  // padding counts against the window too
  // Credit is returned in batches, to the connection and the stream alike, to save small writes.
  // After the last frame none is needed, as no more data will come.
  if (unacked_ >= kWindowUpdateStep && !end) {
    std::lock_guard lock(wmu_);
    h2::AppendWindowUpdate(wbuf_, 0, unacked_);
    h2::AppendWindowUpdate(wbuf_, kStream, unacked_);
    base::Error err = writeFrames(wbuf_);
    wbuf_.clear();
    if (err) return err;
    unacked_ = 0;
  }
  return {};
}

void h2Conn::failRead(const base::Error& err) {
  rerr_ = err;
  {
    std::lock_guard lock(mu_);
    // The first error wins, so writers still see ErrClosed when a read fails after Close.
    if (!err_) err_ = err;
  }
  cond_.notify_all();  // writers waiting for window fail too
}

base::Error h2Conn::nextFrame() {
  base::Result<h2::Frame> r = fr_.ReadFrame();
  if (!r.ok()) return r.error();
  const h2::Frame& f = *r;
  switch (f.type()) {
    case h2::FrameType::kData: {
      if (f.stream_id() != kStream) return {};
      // Read empties data_ before it reads another frame, so the bytes are used up before the
      // frame reader moves on.
      data_ = f.data;
      const bool end = f.Has(h2::kFlagEndStream);
      RETURN_IF_ERROR(received(f.header.length, end));
      if (end) rerr_ = base::ErrEOF;  // after this frame's payload is delivered
      return {};
    }
    case h2::FrameType::kHeaders:
      // Trailers end the stream; other header blocks mean nothing to us.
      if (f.stream_id() == kStream && f.Has(h2::kFlagEndStream)) return base::ErrEOF;
      return {};
    case h2::FrameType::kRSTStream:
      if (f.stream_id() == kStream) {
        return base::Errorf("stream reset: {}", h2::ErrCodeName(f.error_code));
      }
      return {};
    default:
      return control(f);
  }
}

base::Result<size_t> h2Conn::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return size_t{0};
  size_t got = 0;
  // The first bytes may be waited for; after them only what has already arrived is taken.
  bool wait = true;
  // Bytes already copied are returned first; the error is stored in rerr_ and comes back from the
  // next call.
  auto fail = [&](const base::Error& err) -> base::Result<size_t> {
    failRead(err);
    if (got > 0) return got;
    return err;
  };
  while (got < buf.size()) {
    if (!data_.empty()) {
      // A padded DATA frame, read whole by fr_.
      const size_t n = std::min(buf.size() - got, data_.size());
      std::memcpy(buf.data() + got, data_.data(), n);
      data_ = data_.subspan(n);
      got += n;
      wait = false;
      continue;
    }
    // This check follows the one for data_, so the payload of the final frame is delivered before
    // the end of the stream.
    if (rerr_) break;
    if (direct_ && inFrame_) {
      base::Result<size_t> n = payload(buf.subspan(got), wait);
      if (!n.ok()) return fail(n.error());
      if (*n == 0 && inFrame_) return got;  // nothing more has arrived
      got += *n;
      wait = false;
      if (!inFrame_ && cur_.Has(h2::kFlagEndStream)) rerr_ = base::ErrEOF;
      continue;
    }
    base::Result<bool> have = readHeader(wait);
    if (!have.ok()) return fail(have.error());
    if (!*have) break;
    // Only a plain DATA frame of our stream can bypass fr_: padding has to be stripped, and an
    // oversized frame is left for the frame reader to judge.
    if (cur_.type == h2::FrameType::kData && cur_.stream_id == kStream &&
        !cur_.Has(h2::kFlagPadded) && cur_.length <= fr_.MaxReadFrameSize()) {
      direct_ = true;
      // Counting the header as served lets payload close the frame, since gateRead will not replay
      // it.
      hdrServed_ = h2::kFrameHeaderLen;
      const bool end = cur_.Has(h2::kFlagEndStream);
      if (base::Error err = received(cur_.length, end)) return fail(err);
      // An empty DATA frame has no payload to read, so it is closed on the spot.
      if (cur_.length == 0) {
        inFrame_ = false;
        hdrHave_ = 0;
        if (end) rerr_ = base::ErrEOF;
      }
      continue;
    }
    // Any other frame is read whole, which may wait: not with bytes in hand.
    if (!wait) break;
    if (base::Error err = nextFrame()) return fail(err);
  }
  if (got > 0) return got;
  return rerr_;
}

base::Result<size_t> h2Conn::Write(std::span<const uint8_t> buf) {
  size_t sent = 0;
  while (sent < buf.size()) {
    size_t n;
    uint32_t maxFrame;
    {
      std::unique_lock lock(mu_);
      // Both windows must be positive, and an error also ends the wait, so that Close or a failed
      // read releases a blocked writer.
      cond_.wait(lock, [&] { return err_ || (connWindow_ > 0 && strWindow_ > 0); });
      if (err_) return err_;
      // With 50000 bytes to send, windows of 100000 and 40000 and a maxFrame of 16384, n is 40000
      // and goes out as frames of 16384, 16384 and 7232 bytes. The other 10000 wait for the next
      // round.
      n = std::min<size_t>(buf.size() - sent,
                           static_cast<size_t>(std::min(connWindow_, strWindow_)));
      maxFrame = maxFrame_;
      // The credit is taken before mu_ is released, so two writers cannot spend the same bytes of
      // window.
      connWindow_ -= static_cast<int64_t>(n);
      strWindow_ -= static_cast<int64_t>(n);
    }
    // Everything the windows allow goes out in one write, as frames of at most maxFrame bytes.
    std::lock_guard lock(wmu_);
    for (size_t off = 0; off < n;) {
      size_t m = std::min<size_t>(n - off, maxFrame);
      h2::AppendData(wbuf_, kStream, buf.subspan(sent + off, m), false);
      off += m;
    }
    base::Error err = writeFrames(wbuf_);
    wbuf_.clear();
    if (err) return err;
    sent += n;
  }
  return sent;
}

base::Error h2Conn::Close() {
  {
    std::lock_guard lock(mu_);
    // Storing the error before anything else makes waiting writers give up instead of sending more
    // data.
    if (!err_) err_ = base::ErrClosed;
  }
  cond_.notify_all();
  // The deadline is set before wmu_ is requested, because a writer stuck in a TLS write may be
  // holding that lock.
  nc_->SetWriteDeadline(std::chrono::steady_clock::now() + kCloseWriteTimeout);
  {
    std::lock_guard lock(wmu_);
    wbuf_.clear();
    h2::AppendRSTStream(wbuf_, kStream, h2::ErrCode::kCancel);
    (void)writeFrames(wbuf_);
    wbuf_.clear();
  }
  return nc_->Close();
}

base::Result<std::unique_ptr<Session>> Dialer::requestH2(const base::Context& ctx,
                                                         std::string_view host,
                                                         std::shared_ptr<TLSConn> conn) const {
  base::StopFunc stop = deadlineHook(ctx, conn);
  // The negotiated protocol is checked before any HTTP/2 bytes are sent.
  if (conn->NegotiatedProtocol() != "h2") {
    std::string alpn = conn->NegotiatedProtocol();
    conn->Close();
    stop();
    return base::Errorf("the server does not speak HTTP/2 (ALPN {})", base::Quote(alpn));
  }
  auto h2 = std::make_shared<h2Conn>(conn);
  base::Result<int> status = h2->handshake(host, templatePath(), Client, Password);
  if (!status.ok() || *status != 200) {
    conn->Close();
    stop();
    return status.ok() ? notVPN(*status) : status.error();
  }
  auto r = std::make_unique<bufReader>(*h2, 4096);
  // The session and the bufReader refer to the h2Conn by plain reference; the shared pointer
  // captured in the close function keeps it alive for as long as the session holds that function.
  auto s = std::make_unique<streamSession>(client::Transport::kH2, std::move(r), *h2,
                                           [h2] { return h2->Close(); });
  return finish(ctx, std::move(s), stop, *conn);
}

}  // namespace skiffgate::client
