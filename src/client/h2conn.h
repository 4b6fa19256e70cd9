#pragma once
// Internal to the client package: one HTTP/2 connection carrying exactly one extended CONNECT
// stream (stream 1), presented as a plain byte stream so that the stream session can run the
// capsule protocol on it.
//
// Reads: an unpadded DATA frame of the stream is read from the TLS connection straight into the
// caller's buffer; every other frame goes whole through the frame reader, which is fed through
// a gate that never reads past the end of a frame, so that it holds no bytes between frames. A
// read takes, after its first bytes, whatever more has already arrived, across frames.
//
// Flow control, both ways: we open a receive window of 1 MiB on the stream and the connection
// and hand the server back what it used in steps of 256 KiB; we send no more than the server's
// windows allow, in DATA frames no larger than its SETTINGS_MAX_FRAME_SIZE.
//
// Threads: one thread reads (Read, and so nextFrame, which also answers PING and SETTINGS and
// returns receive window); one thread writes DATA (the capsule writer's task); wmu_ makes each
// frame write atomic. Close may run on any thread: it makes waiting writers fail, sends
// RST_STREAM (CANCEL) within one second and closes the TLS connection, which ends a blocked
// read.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/io.h"
#include "base/result.h"
#include "client/h2frame.h"
#include "client/tls.h"

namespace skiffgate::client {

class h2Conn : public base::ReadWriteCloser {
 public:
  // The stream whose DATA this connection carries.
  static constexpr uint32_t kStream = 1;
  // Our receive window, for the stream (SETTINGS_INITIAL_WINDOW_SIZE) and the connection.
  static constexpr uint32_t kReceiveWindow = 1 << 20;
  // Received bytes are returned to the server once this many have accumulated.
  static constexpr uint32_t kWindowUpdateStep = 262144;

  explicit h2Conn(std::shared_ptr<TLSConn> nc);

  // The preface, the settings exchange and the CONNECT request; returns the final status (200)
  // or the error that ends the request: "the server does not support extended CONNECT over
  // HTTP/2", "stream reset: CANCEL", "GOAWAY: PROTOCOL_ERROR", "bad :status \"x\"", the
  // not-a-VPN error, the moved error, or an I/O or framing error.
  base::Result<int> handshake(std::string_view authority, std::string_view path,
                              std::string_view client, std::string_view password);
  // Handles a connection-level or non-DATA frame.
  base::Error control(const h2::Frame& f);
  // Reads one frame and files it.
  base::Error nextFrame();

  // The DATA of stream 1. Read returns base::ErrEOF once the server ended the stream.
  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  base::Result<size_t> Write(std::span<const uint8_t> buf) override;
  base::Error Close() override;

  // For tests: the send windows and the server's frame size limit.
  struct Windows {
    int64_t conn, stream, init;
    uint32_t maxFrame;
  };
  Windows windows();

 private:
  base::Error writeFrames(const std::vector<uint8_t>& bytes);  // takes wmu_

  // What fr_ reads from: the bytes of one frame at a time (h2Conn::gateRead).
  class gate : public base::Reader {
   public:
    explicit gate(h2Conn& c) : c_(c) {}
    base::Result<size_t> Read(std::span<uint8_t> buf) override { return c_.gateRead(buf); }

   private:
    h2Conn& c_;
  };

  // The reading thread's frame cursor. readHeader completes the next frame's header (false:
  // wait was false and it has not all arrived); payload reads the current frame's payload, at
  // most buf's size (0: wait was false and nothing has arrived). The end of the stream is
  // base::ErrEOF between frames and base::ErrUnexpectedEOF inside one.
  base::Result<bool> readHeader(bool wait);
  base::Result<size_t> payload(std::span<uint8_t> buf, bool wait);
  base::Result<size_t> gateRead(std::span<uint8_t> buf);
  // Counts a received DATA frame against the receive windows and returns them when due.
  base::Error received(uint32_t length, bool end);
  // Records a read failure for the reader and any waiting writer.
  void failRead(const base::Error& err);

  std::shared_ptr<TLSConn> nc_;
  h2::HpackDecoder dec_;
  gate gate_{*this};
  h2::FrameReader fr_;  // reading thread only
  h2::HpackEncoder enc_;

  std::mutex wmu_;                 // serialises every frame write
  std::vector<uint8_t> wbuf_;      // guarded by wmu_

  std::mutex mu_;
  std::condition_variable cond_;   // windows grew, settings changed, or err_ was set
  int64_t connWindow_ = h2::kDefaultWindow;  // guarded by mu_
  int64_t strWindow_ = h2::kDefaultWindow;   // guarded by mu_
  int64_t initWindow_ = h2::kDefaultWindow;  // guarded by mu_
  uint32_t maxFrame_ = h2::kDefaultMaxFrameSize;  // guarded by mu_
  base::Error err_;                          // guarded by mu_: the first fatal error

  // Reading thread only.
  std::span<const uint8_t> data_;  // unconsumed padded DATA payload, a view into fr_'s buffer
  base::Error rerr_;
  uint32_t unacked_ = 0;
  uint8_t hdr_[h2::kFrameHeaderLen] = {};  // the current frame's header as it arrives
  size_t hdrHave_ = 0;    // bytes of hdr_ read
  bool inFrame_ = false;  // hdr_ is complete; the frame's payload is being read
  h2::FrameHeader cur_;   // the current frame's header, once inFrame_
  size_t hdrServed_ = 0;  // bytes of hdr_ handed to fr_ (all of them for a direct DATA frame)
  size_t left_ = 0;       // payload bytes of the current frame not yet read
  bool direct_ = false;   // the current frame is DATA read into the caller's buffer
};

}  // namespace skiffgate::client
