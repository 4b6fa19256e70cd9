#pragma once
// HTTP/2 framing (RFC 9113) and header compression (RFC 7541), role-neutral: the client's
// extended-CONNECT connection uses it, and so does the test server (tools/testserver), so keep
// the API stable and make only additive changes.
//
// What is here:
//   - wire constants: frame types, flags, SETTINGS identifiers, error codes and their registered
//     names (ErrCodeName);
//   - encoders that append one frame to a growable buffer (Append*), and FrameWriter, which
//     writes one frame per call to a base::Writer through a reused buffer;
//   - FrameReader, which reads one frame at a time from a base::Reader through its own buffer,
//     checks the frame's layout (sizes, stream 0 rules, padding, setting values), and can join a
//     header block with its CONTINUATION frames and decode it with HPACK;
//   - HpackEncoder and HpackDecoder, thin owners of nghttp2's deflater and inflater (only the
//     HPACK part of nghttp2 is used: the framing and flow control are ours).
//
// Which frames a peer sends and when (preface, settings exchange, flow control) is the business
// of the connection that uses these pieces.
//
// Errors: a frame that breaks the protocol yields a connection error wrapping the sentinel of its
// code (ConnErrorSentinel); ConnErrorCode recovers the code, so a server can answer with the
// matching GOAWAY. Read errors of the underlying stream come back unchanged (base::ErrEOF at a
// clean end between frames, base::ErrUnexpectedEOF inside a frame).
//
// Thread safety: none of these types is synchronised. One thread reads with a FrameReader; a
// FrameWriter must be guarded by the caller's lock when several threads write.

#include <nghttp2/nghttp2.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "base/result.h"

namespace skiffgate::client::h2 {

// The 24 bytes a client sends first.
inline constexpr std::string_view kClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

inline constexpr size_t kFrameHeaderLen = 9;
// SETTINGS_MAX_FRAME_SIZE: its initial value and the largest value allowed.
inline constexpr uint32_t kDefaultMaxFrameSize = 16384;
inline constexpr uint32_t kMaxFrameSizeLimit = 16777215;
// The initial flow-control window of every stream and of the connection.
inline constexpr uint32_t kDefaultWindow = 65535;
// The largest flow-control window.
inline constexpr uint32_t kMaxWindow = 0x7fffffff;
// The default HPACK dynamic table size (SETTINGS_HEADER_TABLE_SIZE).
inline constexpr uint32_t kDefaultHeaderTableSize = 4096;

enum class FrameType : uint8_t {
  kData = 0x0,
  kHeaders = 0x1,
  kPriority = 0x2,
  kRSTStream = 0x3,
  kSettings = 0x4,
  kPushPromise = 0x5,
  kPing = 0x6,
  kGoAway = 0x7,
  kWindowUpdate = 0x8,
  kContinuation = 0x9,
};

// "DATA", "HEADERS", ...; "UNKNOWN_FRAME_TYPE_<n>" for other types.
std::string FrameTypeName(FrameType t);

// Flags, by the frame types that define them.
inline constexpr uint8_t kFlagEndStream = 0x1;   // DATA, HEADERS
inline constexpr uint8_t kFlagAck = 0x1;         // SETTINGS, PING
inline constexpr uint8_t kFlagEndHeaders = 0x4;  // HEADERS, PUSH_PROMISE, CONTINUATION
inline constexpr uint8_t kFlagPadded = 0x8;      // DATA, HEADERS, PUSH_PROMISE
inline constexpr uint8_t kFlagPriority = 0x20;   // HEADERS

// SETTINGS identifiers.
inline constexpr uint16_t kSettingHeaderTableSize = 0x1;
inline constexpr uint16_t kSettingEnablePush = 0x2;
inline constexpr uint16_t kSettingMaxConcurrentStreams = 0x3;
inline constexpr uint16_t kSettingInitialWindowSize = 0x4;
inline constexpr uint16_t kSettingMaxFrameSize = 0x5;
inline constexpr uint16_t kSettingMaxHeaderListSize = 0x6;
inline constexpr uint16_t kSettingEnableConnectProtocol = 0x8;  // RFC 8441

// Error codes (RST_STREAM and GOAWAY).
enum class ErrCode : uint32_t {
  kNoError = 0x0,
  kProtocolError = 0x1,
  kInternalError = 0x2,
  kFlowControlError = 0x3,
  kSettingsTimeout = 0x4,
  kStreamClosed = 0x5,
  kFrameSizeError = 0x6,
  kRefusedStream = 0x7,
  kCancel = 0x8,
  kCompressionError = 0x9,
  kConnectError = 0xa,
  kEnhanceYourCalm = 0xb,
  kInadequateSecurity = 0xc,
  kHTTP11Required = 0xd,
};

// The registered name of an error code ("NO_ERROR", "CANCEL", "HTTP_1_1_REQUIRED"), or
// "unknown error code 0x1f" for a code outside the registry.
std::string ErrCodeName(uint32_t code);
inline std::string ErrCodeName(ErrCode code) { return ErrCodeName(static_cast<uint32_t>(code)); }

// A connection error of this code: "http2: connection error: PROTOCOL_ERROR: <reason>", wrapping
// the code's sentinel.
base::Error ConnError(ErrCode code, std::string_view reason);
// The sentinel every connection error of this code wraps (one per registered code; unknown codes
// share the INTERNAL_ERROR sentinel).
const base::Error& ConnErrorSentinel(ErrCode code);
// The code of a connection error anywhere in err's chain; nullopt when err is not one.
std::optional<ErrCode> ConnErrorCode(const base::Error& err);

struct FrameHeader {
  uint32_t length = 0;  // 24 bits
  FrameType type = FrameType::kData;
  uint8_t flags = 0;
  uint32_t stream_id = 0;  // 31 bits; the reserved bit is dropped on reading

  bool Has(uint8_t flag) const { return (flags & flag) != 0; }
};

// Encodes a frame header into exactly 9 bytes.
void EncodeFrameHeader(const FrameHeader& h, uint8_t out[kFrameHeaderLen]);
// Decodes 9 bytes; the reserved bit of the stream id is ignored.
FrameHeader DecodeFrameHeader(const uint8_t in[kFrameHeaderLen]);

struct Setting {
  uint16_t id = 0;
  uint32_t value = 0;
  bool operator==(const Setting&) const = default;
};

// One header field. sensitive marks a field the encoder must never index (credentials); on
// decoding it tells that the peer sent it as never-indexed.
struct HeaderField {
  std::string name;
  std::string value;
  bool sensitive = false;
  bool operator==(const HeaderField&) const = default;
};

// The value of the first field with this name, or nullopt.
std::optional<std::string_view> FindField(std::span<const HeaderField> fields,
                                          std::string_view name);

// Encoders: each appends one whole frame (header and payload) to out. They do not check the
// peer's SETTINGS_MAX_FRAME_SIZE; the caller splits its payloads.
//
// DATA; pad_len > 0 adds the PADDED flag, the pad-length byte and pad_len zero bytes.
void AppendData(std::vector<uint8_t>& out, uint32_t stream_id, std::span<const uint8_t> data,
                bool end_stream, uint8_t pad_len = 0);
// A header block as one HEADERS frame followed by as many CONTINUATION frames as max_frame
// requires (each fragment at most max_frame bytes); END_HEADERS on the last frame, END_STREAM
// on the HEADERS frame when asked. No padding, no priority.
void AppendHeaders(std::vector<uint8_t>& out, uint32_t stream_id, std::span<const uint8_t> block,
                   bool end_stream, uint32_t max_frame = kDefaultMaxFrameSize);
// One HEADERS frame with exactly these flags (tests and scripted peers: padding, priority,
// a missing END_HEADERS). With kFlagPadded, pad_len zero bytes follow; with kFlagPriority, five
// zero priority bytes precede the fragment.
void AppendHeadersFrame(std::vector<uint8_t>& out, uint32_t stream_id, uint8_t flags,
                        std::span<const uint8_t> fragment, uint8_t pad_len = 0);
void AppendContinuation(std::vector<uint8_t>& out, uint32_t stream_id,
                        std::span<const uint8_t> fragment, bool end_headers);
void AppendSettings(std::vector<uint8_t>& out, std::span<const Setting> settings);
void AppendSettingsAck(std::vector<uint8_t>& out);
void AppendWindowUpdate(std::vector<uint8_t>& out, uint32_t stream_id, uint32_t increment);
void AppendPing(std::vector<uint8_t>& out, bool ack, const std::array<uint8_t, 8>& data);
void AppendGoAway(std::vector<uint8_t>& out, uint32_t last_stream_id, ErrCode code,
                  std::span<const uint8_t> debug = {});
void AppendRSTStream(std::vector<uint8_t>& out, uint32_t stream_id, ErrCode code);
// Any frame, as given (unknown types, malformed frames for tests).
void AppendRawFrame(std::vector<uint8_t>& out, const FrameHeader& h,
                    std::span<const uint8_t> payload);

// One frame as read. The views point into the FrameReader's buffer and are valid until its next
// call. Which members are filled depends on the type:
struct Frame {
  FrameHeader header;
  // The whole payload as received (padding included), for every type.
  std::span<const uint8_t> payload;
  // DATA: the data without padding. HEADERS and CONTINUATION: the header block fragment
  // (without padding and priority). PUSH_PROMISE is refused (see FrameReader).
  std::span<const uint8_t> data;
  // HEADERS read with a decoder: the decoded header list of the whole block (CONTINUATION
  // frames already joined; header.flags carry END_HEADERS then).
  std::vector<HeaderField> fields;
  // SETTINGS without ACK: the settings in the order received.
  std::vector<Setting> settings;
  // PING: the opaque data.
  std::array<uint8_t, 8> ping{};
  // GOAWAY: last stream id and debug data; GOAWAY and RST_STREAM: the error code.
  uint32_t last_stream_id = 0;
  uint32_t error_code = 0;
  std::span<const uint8_t> debug;
  // WINDOW_UPDATE: the increment (never 0: a zero increment is an error).
  uint32_t increment = 0;

  FrameType type() const { return header.type; }
  uint32_t stream_id() const { return header.stream_id; }
  bool Has(uint8_t flag) const { return header.Has(flag); }
};

class HpackDecoder;

// Reads frames from a stream through an internal buffer that grows to the largest frame seen.
// Frame layout checks (each failure is a connection error of the code named):
//   - a length above the maximum (SetMaxReadFrameSize): FRAME_SIZE_ERROR;
//   - DATA, HEADERS, PRIORITY, RST_STREAM, CONTINUATION on stream 0; SETTINGS, PING, GOAWAY on
//     any other stream: PROTOCOL_ERROR;
//   - padding that does not fit the frame: PROTOCOL_ERROR;
//   - fixed sizes (PRIORITY 5, RST_STREAM 4, PING 8, WINDOW_UPDATE 4, GOAWAY at least 8,
//     SETTINGS a multiple of 6, an ACK empty): FRAME_SIZE_ERROR;
//   - a WINDOW_UPDATE increment of 0, ENABLE_PUSH or ENABLE_CONNECT_PROTOCOL above 1, a
//     MAX_FRAME_SIZE outside 16384..16777215: PROTOCOL_ERROR; INITIAL_WINDOW_SIZE above
//     2^31-1: FLOW_CONTROL_ERROR;
//   - PUSH_PROMISE: PROTOCOL_ERROR (neither of our roles accepts server push).
// With a decoder (SetDecoder), HEADERS frames come back whole: CONTINUATION frames are read and
// joined (any other frame in between, or one on another stream, is a PROTOCOL_ERROR, as is a
// CONTINUATION without a HEADERS before it); the block is decoded into Frame::fields, and a
// decoding failure is a COMPRESSION_ERROR (the decoder's state is then lost).
class FrameReader {
 public:
  explicit FrameReader(base::Reader& r);

  // The largest frame payload accepted; the default is kDefaultMaxFrameSize.
  void SetMaxReadFrameSize(uint32_t n) { max_read_ = n; }
  uint32_t MaxReadFrameSize() const { return max_read_; }
  // Decode header blocks with this decoder (owned by the caller, outliving the reader).
  void SetDecoder(HpackDecoder* d) { decoder_ = d; }

  // Reads and checks the 24-byte client preface (servers). Any other bytes: a PROTOCOL_ERROR.
  base::Error ReadClientPreface();
  // Reads the next frame.
  base::Result<Frame> ReadFrame();

  // Bytes buffered but not yet returned as frames.
  size_t Buffered() const { return end_ - start_; }

 private:
  // Makes at least n bytes available from start_, reading as needed.
  base::Error Fill(size_t n);
  base::Result<Frame> ReadOne();
  base::Error Parse(Frame& f);

  base::Reader& r_;
  uint32_t max_read_ = kDefaultMaxFrameSize;
  HpackDecoder* decoder_ = nullptr;
  std::vector<uint8_t> buf_;
  size_t start_ = 0;
  size_t end_ = 0;
  std::vector<uint8_t> block_;  // a header block being joined from CONTINUATION frames
};

// Writes one frame per call through a reused buffer: each frame reaches the stream in a single
// Write. Not synchronised; hold a lock around it when several threads write.
class FrameWriter {
 public:
  explicit FrameWriter(base::Writer& w) : w_(w) {}

  base::Error WriteData(uint32_t stream_id, std::span<const uint8_t> data, bool end_stream,
                        uint8_t pad_len = 0);
  base::Error WriteHeaders(uint32_t stream_id, std::span<const uint8_t> block, bool end_stream,
                           uint32_t max_frame = kDefaultMaxFrameSize);
  base::Error WriteSettings(std::span<const Setting> settings);
  base::Error WriteSettingsAck();
  base::Error WriteWindowUpdate(uint32_t stream_id, uint32_t increment);
  base::Error WritePing(bool ack, const std::array<uint8_t, 8>& data);
  base::Error WriteGoAway(uint32_t last_stream_id, ErrCode code,
                          std::span<const uint8_t> debug = {});
  base::Error WriteRSTStream(uint32_t stream_id, ErrCode code);
  // Raw bytes (the client preface, or several frames appended by the caller) in one write.
  base::Error WriteRaw(std::span<const uint8_t> bytes);

 private:
  base::Error Flush();

  base::Writer& w_;
  std::vector<uint8_t> buf_;
};

// HPACK encoder over nghttp2's deflater. Fields marked sensitive are encoded never-indexed.
class HpackEncoder {
 public:
  // table_size: the largest dynamic table the encoder uses (the peer's
  // SETTINGS_HEADER_TABLE_SIZE may lower it through SetPeerTableSize).
  explicit HpackEncoder(size_t table_size = kDefaultHeaderTableSize);
  ~HpackEncoder();
  HpackEncoder(const HpackEncoder&) = delete;
  HpackEncoder& operator=(const HpackEncoder&) = delete;

  // Appends the header block for fields to out.
  base::Error Encode(std::span<const HeaderField> fields, std::vector<uint8_t>& out);
  // The peer announced SETTINGS_HEADER_TABLE_SIZE n.
  base::Error SetPeerTableSize(size_t n);

 private:
  nghttp2_hd_deflater* d_ = nullptr;
};

// HPACK decoder over nghttp2's inflater, with a limit on the decoded header list size (the
// RFC 9113 measure: name and value lengths plus 32 per field).
class HpackDecoder {
 public:
  explicit HpackDecoder(size_t table_size = kDefaultHeaderTableSize,
                        size_t max_header_list = 65536);
  ~HpackDecoder();
  HpackDecoder(const HpackDecoder&) = delete;
  HpackDecoder& operator=(const HpackDecoder&) = delete;

  // Decodes one complete header block. Errors: "hpack: ..." (a bad block, or a list larger than
  // the limit). After an error the decoder's table may be out of step with the peer's: the
  // connection cannot go on.
  base::Result<std::vector<HeaderField>> Decode(std::span<const uint8_t> block);

 private:
  nghttp2_hd_inflater* d_ = nullptr;
  size_t max_list_;
};

}  // namespace skiffgate::client::h2
