/*
 * Builds and parses HTTP/2 frames and turns header lists into HPACK blocks and back. Outgoing
 * frames are appended to a byte vector, header first and payload after it; the writer fills its
 * buffer that way and hands it to the stream in one write. Incoming bytes collect in the reader's
 * buffer, where one frame at a time is cut out, checked and, if a decoder is set, given its
 * decoded header fields. Views in a returned frame point into that buffer, so a caller must finish
 * with them before reading again. The HPACK objects carry table state from block to block, so
 * blocks must be processed in the order they travel on the connection.
 */
#include "client/h2frame.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "base/bytes.h"
#include "base/gotext.h"

namespace skiffgate::client::h2 {

namespace {

// The index is the error code, so the order must match ErrCode: kCancel is 8 and "CANCEL" is the
// ninth entry. The sentinels below are built from the same table and depend on the same order.
constexpr const char* kCodeNames[] = {
    "NO_ERROR",           "PROTOCOL_ERROR",  "INTERNAL_ERROR",     "FLOW_CONTROL_ERROR",
    "SETTINGS_TIMEOUT",   "STREAM_CLOSED",   "FRAME_SIZE_ERROR",   "REFUSED_STREAM",
    "CANCEL",             "COMPRESSION_ERROR", "CONNECT_ERROR",    "ENHANCE_YOUR_CALM",
    "INADEQUATE_SECURITY", "HTTP_1_1_REQUIRED",
};
constexpr size_t kNumCodes = std::size(kCodeNames);

// The largest header block joined from CONTINUATION frames; far above any decoded list we
// accept, so only a peer that floods us hits it.
constexpr size_t kMaxHeaderBlock = size_t{1} << 20;

// One sentinel per entry of kCodeNames, at the same index. They are built once, on first use,
// because ConnErrorCode recognises an error by comparing it with the very sentinels that ConnError
// wrapped.
const std::vector<base::Error>& sentinels() {
  static const std::vector<base::Error> s = [] {
    std::vector<base::Error> v;
    for (const char* name : kCodeNames) v.push_back(base::NewSentinel(name));
    return v;
  }();
  return s;
}

// Every Append function starts here. The length must already be final, since the header goes out
// before the payload and is not patched afterwards.
void appendHeader(std::vector<uint8_t>& out, uint32_t length, FrameType type, uint8_t flags,
                  uint32_t stream_id) {
  uint8_t h[kFrameHeaderLen];
  EncodeFrameHeader(FrameHeader{length, type, flags, stream_id}, h);
  out.insert(out.end(), h, h + kFrameHeaderLen);
}

void append(std::vector<uint8_t>& out, std::span<const uint8_t> b) {
  out.insert(out.end(), b.begin(), b.end());
}

bool isPseudo(std::string_view name) { return !name.empty() && name[0] == ':'; }

// Field names travel in lower case in HTTP/2 (RFC 9113 section 8.2); an upper-case name makes
// the message malformed.
bool validFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name.substr(isPseudo(name) ? 1 : 0)) {
    if (c >= 'A' && c <= 'Z') return false;
    // The cast matters where char is signed: a byte such as 0xc3 would be negative there and would
    // be refused as a control character. As written, bytes from 0x80 up are accepted.
    if (static_cast<unsigned char>(c) <= 0x20 || c == ':' || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

std::string FrameTypeName(FrameType t) {
  switch (t) {
    case FrameType::kData: return "DATA";
    case FrameType::kHeaders: return "HEADERS";
    case FrameType::kPriority: return "PRIORITY";
    case FrameType::kRSTStream: return "RST_STREAM";
    case FrameType::kSettings: return "SETTINGS";
    case FrameType::kPushPromise: return "PUSH_PROMISE";
    case FrameType::kPing: return "PING";
    case FrameType::kGoAway: return "GOAWAY";
    case FrameType::kWindowUpdate: return "WINDOW_UPDATE";
    case FrameType::kContinuation: return "CONTINUATION";
  }
  return fmt::format("UNKNOWN_FRAME_TYPE_{}", static_cast<unsigned>(t));
}

std::string ErrCodeName(uint32_t code) {
  if (code < kNumCodes) return kCodeNames[code];
  return fmt::format("unknown error code {:#x}", code);
}

// A code outside the table is mapped to INTERNAL_ERROR before indexing, so the lookup stays in
// range. An error built from such a code therefore comes back from ConnErrorCode as
// kInternalError, though its text still shows the original number.
const base::Error& ConnErrorSentinel(ErrCode code) {
  auto i = static_cast<uint32_t>(code);
  if (i >= kNumCodes) i = static_cast<uint32_t>(ErrCode::kInternalError);
  return sentinels()[i];
}

base::Error ConnError(ErrCode code, std::string_view reason) {
  return base::Error::Wrap(
      fmt::format("http2: connection error: {}: {}", ErrCodeName(code), reason),
      ConnErrorSentinel(code));
}

// Tries the sentinels in code order, so the index of the match is the code itself.
std::optional<ErrCode> ConnErrorCode(const base::Error& err) {
  const auto& s = sentinels();
  for (size_t i = 0; i < s.size(); i++) {
    if (base::Is(err, s[i])) return static_cast<ErrCode>(i);
  }
  return std::nullopt;
}

// The length is written as 24 bits, high byte first: 16384 is 0x004000 and becomes 00 40 00.
// Higher bits are dropped, so callers must keep lengths at or below kMaxFrameSizeLimit. The top
// bit of the stream id is reserved and is sent as zero.
void EncodeFrameHeader(const FrameHeader& h, uint8_t out[kFrameHeaderLen]) {
  out[0] = static_cast<uint8_t>(h.length >> 16);
  out[1] = static_cast<uint8_t>(h.length >> 8);
  out[2] = static_cast<uint8_t>(h.length);
  out[3] = static_cast<uint8_t>(h.type);
  out[4] = h.flags;
  base::StoreU32(out + 5, h.stream_id & 0x7fffffff);
}

FrameHeader DecodeFrameHeader(const uint8_t in[kFrameHeaderLen]) {
  FrameHeader h;
  h.length = uint32_t{in[0]} << 16 | uint32_t{in[1]} << 8 | in[2];
  // FrameType has a fixed underlying type, so a byte with no enumerator is still a valid value and
  // keeps its number. Parse relies on this to pass unknown types through.
  h.type = static_cast<FrameType>(in[3]);
  h.flags = in[4];
  h.stream_id = base::LoadU32(in + 5) & 0x7fffffff;
  return h;
}

// The match is exact and case-sensitive, so look names up in lower case. The returned view points
// into the field's own value and lasts only as long as that field is unchanged.
std::optional<std::string_view> FindField(std::span<const HeaderField> fields,
                                          std::string_view name) {
  for (const HeaderField& f : fields) {
    if (f.name == name) return std::string_view(f.value);
  }
  return std::nullopt;
}

void AppendData(std::vector<uint8_t>& out, uint32_t stream_id, std::span<const uint8_t> data,
                bool end_stream, uint8_t pad_len) {
  uint8_t flags = end_stream ? kFlagEndStream : 0;
  size_t len = data.size();
  if (pad_len > 0) {
    flags |= kFlagPadded;
    // The pad-length byte counts as payload too: 10 bytes of data with pad_len 5 give a length of
    // 16.
    len += 1 + pad_len;
  }
  appendHeader(out, static_cast<uint32_t>(len), FrameType::kData, flags, stream_id);
  if (pad_len > 0) out.push_back(pad_len);
  append(out, data);
  if (pad_len > 0) out.insert(out.end(), pad_len, 0);
}

void AppendHeaders(std::vector<uint8_t>& out, uint32_t stream_id, std::span<const uint8_t> block,
                   bool end_stream, uint32_t max_frame) {
  // A zero limit would make the loop below take zero bytes each time and never finish, so it falls
  // back to the default.
  if (max_frame == 0) max_frame = kDefaultMaxFrameSize;
  size_t first = std::min<size_t>(block.size(), max_frame);
  uint8_t flags = end_stream ? kFlagEndStream : 0;
  // With a block of 40000 bytes and a limit of 16384, HEADERS carries 16384 bytes without this
  // flag, then CONTINUATION frames carry 16384 and 7232, the last one with END_HEADERS. An empty
  // block satisfies the test at once and gives a single empty HEADERS frame with the flag set.
  if (first == block.size()) flags |= kFlagEndHeaders;
  appendHeader(out, static_cast<uint32_t>(first), FrameType::kHeaders, flags, stream_id);
  append(out, block.first(first));
  block = block.subspan(first);
  while (!block.empty()) {
    size_t n = std::min<size_t>(block.size(), max_frame);
    AppendContinuation(out, stream_id, block.first(n), n == block.size());
    block = block.subspan(n);
  }
}

// The flags alone decide the layout. Without kFlagPadded, pad_len is ignored; with it, the
// pad-length byte is written even when pad_len is 0.
void AppendHeadersFrame(std::vector<uint8_t>& out, uint32_t stream_id, uint8_t flags,
                        std::span<const uint8_t> fragment, uint8_t pad_len) {
  bool padded = (flags & kFlagPadded) != 0;
  bool priority = (flags & kFlagPriority) != 0;
  // A 10-byte fragment with pad_len 3 and priority gives 10 + 4 + 5 = 19. The parts follow in the
  // order Parse strips them: pad length, priority, fragment, padding.
  size_t len = fragment.size() + (padded ? 1 + pad_len : 0) + (priority ? 5 : 0);
  appendHeader(out, static_cast<uint32_t>(len), FrameType::kHeaders, flags, stream_id);
  if (padded) out.push_back(pad_len);
  if (priority) out.insert(out.end(), 5, 0);
  append(out, fragment);
  if (padded) out.insert(out.end(), pad_len, 0);
}

void AppendContinuation(std::vector<uint8_t>& out, uint32_t stream_id,
                        std::span<const uint8_t> fragment, bool end_headers) {
  appendHeader(out, static_cast<uint32_t>(fragment.size()), FrameType::kContinuation,
               end_headers ? kFlagEndHeaders : 0, stream_id);
  append(out, fragment);
}

void AppendSettings(std::vector<uint8_t>& out, std::span<const Setting> settings) {
  // Each setting takes six bytes, two for the id and four for the value. An empty list gives a
  // SETTINGS frame with no payload, which Parse accepts.
  appendHeader(out, static_cast<uint32_t>(settings.size() * 6), FrameType::kSettings, 0, 0);
  for (const Setting& s : settings) {
    base::AppendU16(out, s.id);
    base::AppendU32(out, s.value);
  }
}

void AppendSettingsAck(std::vector<uint8_t>& out) {
  appendHeader(out, 0, FrameType::kSettings, kFlagAck, 0);
}

void AppendWindowUpdate(std::vector<uint8_t>& out, uint32_t stream_id, uint32_t increment) {
  appendHeader(out, 4, FrameType::kWindowUpdate, 0, stream_id);
  base::AppendU32(out, increment & 0x7fffffff);
}

void AppendPing(std::vector<uint8_t>& out, bool ack, const std::array<uint8_t, 8>& data) {
  appendHeader(out, 8, FrameType::kPing, ack ? kFlagAck : 0, 0);
  out.insert(out.end(), data.begin(), data.end());
}

void AppendGoAway(std::vector<uint8_t>& out, uint32_t last_stream_id, ErrCode code,
                  std::span<const uint8_t> debug) {
  // The fixed part is the last stream id and the error code, four bytes each; the debug data fills
  // the rest.
  appendHeader(out, static_cast<uint32_t>(8 + debug.size()), FrameType::kGoAway, 0, 0);
  base::AppendU32(out, last_stream_id & 0x7fffffff);
  base::AppendU32(out, static_cast<uint32_t>(code));
  append(out, debug);
}

void AppendRSTStream(std::vector<uint8_t>& out, uint32_t stream_id, ErrCode code) {
  appendHeader(out, 4, FrameType::kRSTStream, 0, stream_id);
  base::AppendU32(out, static_cast<uint32_t>(code));
}

void AppendRawFrame(std::vector<uint8_t>& out, const FrameHeader& h,
                    std::span<const uint8_t> payload) {
  // The length comes from h and not from payload.size(), so a test can announce a length that
  // differs from the bytes that follow.
  appendHeader(out, h.length, h.type, h.flags, h.stream_id);
  append(out, payload);
}

// FrameReader

FrameReader::FrameReader(base::Reader& r) : r_(r) {}

// Keeps start_ <= end_ <= buf_.size(), with the unread bytes between start_ and end_. n counts
// from start_ and includes what is already buffered. Moving or growing the buffer invalidates
// views given out earlier, which is why a Frame is valid only until the next call.
base::Error FrameReader::Fill(size_t n) {
  if (end_ - start_ >= n) return {};
  // Move what is left to the front when the frame would not fit behind it.
  if (start_ > 0 && buf_.size() - start_ < n) {
    // The source and destination can overlap, hence memmove. For example, in a 32768-byte buffer
    // with start_ at 30000 and end_ at 32768, a 16393-byte frame does not fit behind start_, so
    // the 2768 unread bytes move to the front.
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (buf_.size() - start_ < n) {
    // Room for the frame plus a little more, so the next header comes with it.
    buf_.resize(std::max<size_t>(start_ + n + kFrameHeaderLen, 32 * 1024));
  }
  while (end_ - start_ < n) {
    // Offers the whole free tail and not just the missing bytes, so one read may bring in several
    // frames. The surplus stays buffered for later calls.
    base::Result<size_t> got = r_.Read(std::span(buf_).subspan(end_));
    if (!got.ok()) {
      const base::Error& e = got.error();
      if (!base::Is(e, base::ErrEOF)) return e;
      // A clean end only between frames.
      bool clean = end_ == start_ && !base::Is(e, base::ErrUnexpectedEOF);
      return clean ? base::ErrEOF : base::ErrUnexpectedEOF;
    }
    end_ += *got;
  }
  return {};
}

// Must run before the first ReadFrame, since the preface is not a frame. Bytes that arrived along
// with it stay in the buffer and become the first frame.
base::Error FrameReader::ReadClientPreface() {
  base::Error err = Fill(kClientPreface.size());
  if (err) {
    if (base::Is(err, base::ErrEOF)) {
      return ConnError(ErrCode::kProtocolError, "connection ended before the client preface");
    }
    return err;
  }
  bool ok = std::memcmp(buf_.data() + start_, kClientPreface.data(), kClientPreface.size()) == 0;
  if (!ok) return ConnError(ErrCode::kProtocolError, "bad client preface");
  // The preface is consumed only after it matched; on a mismatch the bytes remain buffered.
  start_ += kClientPreface.size();
  return {};
}

base::Result<Frame> FrameReader::ReadOne() {
  base::Error err = Fill(kFrameHeaderLen);
  if (err) return err;
  Frame f;
  f.header = DecodeFrameHeader(buf_.data() + start_);
  // Checked before the payload is requested, so an announced length cannot make the buffer grow
  // beyond what max_read_ allows.
  if (f.header.length > max_read_) {
    return ConnError(ErrCode::kFrameSizeError,
                     fmt::format("{} frame of {} bytes is larger than {}",
                                 FrameTypeName(f.header.type), f.header.length, max_read_));
  }
  // The header has not been consumed yet, so the count covers header and payload together. The
  // payload view is taken only after this call, because Fill may move or reallocate the buffer.
  err = Fill(kFrameHeaderLen + f.header.length);
  // The header has already arrived, so an end of stream here falls inside a frame and is not a
  // clean end.
  if (err) return base::Is(err, base::ErrEOF) ? base::ErrUnexpectedEOF : err;
  f.payload = std::span<const uint8_t>(buf_).subspan(start_ + kFrameHeaderLen, f.header.length);
  start_ += kFrameHeaderLen + f.header.length;
  // Resetting the offsets of an empty buffer saves a later move. The bytes themselves stay in
  // place, so f.payload remains valid for Parse and the caller.
  if (start_ == end_) start_ = end_ = 0;
  err = Parse(f);
  if (err) return err;
  return f;
}

// Checks the stream id first, then the layout by type, and fills only the members of f that belong
// to that type. The frame is already consumed, so a failure does not leave it in the buffer.
base::Error FrameReader::Parse(Frame& f) {
  const FrameHeader& h = f.header;
  std::string type = FrameTypeName(h.type);
  auto protocol = [&](std::string_view what) {
    return ConnError(ErrCode::kProtocolError, fmt::format("{} {}", type, what));
  };
  auto size = [&]() {
    return ConnError(ErrCode::kFrameSizeError,
                     fmt::format("{} frame with a payload of {} bytes", type, h.length));
  };
  // WINDOW_UPDATE is in neither list because it is valid both on stream 0, for the connection, and
  // on a single stream. Unknown types are not restricted either.
  bool needsStream = h.type == FrameType::kData || h.type == FrameType::kHeaders ||
                     h.type == FrameType::kPriority || h.type == FrameType::kRSTStream ||
                     h.type == FrameType::kContinuation || h.type == FrameType::kPushPromise;
  bool needsZero = h.type == FrameType::kSettings || h.type == FrameType::kPing ||
                   h.type == FrameType::kGoAway;
  if (needsStream && h.stream_id == 0) return protocol("on stream 0");
  if (needsZero && h.stream_id != 0) return protocol(fmt::format("on stream {}", h.stream_id));

  std::span<const uint8_t> p = f.payload;
  // Strips the padding of DATA and HEADERS.
  auto unpad = [&]() -> bool {
    if (!h.Has(kFlagPadded)) return true;
    if (p.empty()) return false;
    size_t pad = p[0];
    p = p.subspan(1);
    // The pad-length byte is already removed here. In a 10-byte payload nine bytes remain, so a
    // pad of 9 leaves empty data and a pad of 10 is refused.
    if (pad > p.size()) return false;
    p = p.first(p.size() - pad);
    return true;
  };

  switch (h.type) {
    case FrameType::kData:
      if (!unpad()) return protocol("padding exceeds the payload");
      f.data = p;
      return {};
    case FrameType::kHeaders:
      if (!unpad()) return protocol("padding exceeds the payload");
      if (h.Has(kFlagPriority)) {
        // Measured after the padding is gone, so the five priority bytes cannot be taken from
        // padding. They are skipped without being interpreted.
        if (p.size() < 5) return size();
        p = p.subspan(5);
      }
      f.data = p;
      return {};
    case FrameType::kContinuation:
      f.data = p;
      return {};
    case FrameType::kPriority:
      return h.length == 5 ? base::Error() : size();
    case FrameType::kRSTStream:
      if (h.length != 4) return size();
      f.error_code = base::LoadU32(p.data());
      return {};
    case FrameType::kSettings: {
      if (h.Has(kFlagAck)) return h.length == 0 ? base::Error() : size();
      // Zero passes too: an empty SETTINGS frame is valid and leaves f.settings empty. The check
      // also guarantees that the loop below reads whole six-byte entries.
      if (h.length % 6 != 0) return size();
      f.settings.reserve(h.length / 6);
      for (size_t i = 0; i < p.size(); i += 6) {
        Setting s{base::LoadU16(p.data() + i), base::LoadU32(p.data() + i + 2)};
        switch (s.id) {
          case kSettingEnablePush:
          case kSettingEnableConnectProtocol:
            if (s.value > 1) {
              return protocol(fmt::format("setting {:#x} = {} is not 0 or 1", s.id, s.value));
            }
            break;
          case kSettingInitialWindowSize:
            if (s.value > kMaxWindow) {
              return ConnError(ErrCode::kFlowControlError,
                               fmt::format("initial window size {} is too large", s.value));
            }
            break;
          case kSettingMaxFrameSize:
            if (s.value < kDefaultMaxFrameSize || s.value > kMaxFrameSizeLimit) {
              return protocol(fmt::format("max frame size {} is out of range", s.value));
            }
            break;
          // Other identifiers, known or not, are kept with their value unchecked. Repeated
          // identifiers are kept as well, in order, so a caller that applies them in turn ends
          // with the last value.
          default:
            break;
        }
        f.settings.push_back(s);
      }
      return {};
    }
    case FrameType::kPushPromise:
      return protocol("received, but server push is disabled");
    case FrameType::kPing:
      if (h.length != 8) return size();
      std::copy_n(p.begin(), 8, f.ping.begin());
      return {};
    case FrameType::kGoAway:
      if (h.length < 8) return size();
      f.last_stream_id = base::LoadU32(p.data()) & 0x7fffffff;
      f.error_code = base::LoadU32(p.data() + 4);
      f.debug = p.subspan(8);
      return {};
    case FrameType::kWindowUpdate:
      if (h.length != 4) return size();
      // The reserved bit is cleared before the zero test, so 0x80000000 also counts as an
      // increment of 0.
      f.increment = base::LoadU32(p.data()) & 0x7fffffff;
      if (f.increment == 0) return protocol(fmt::format("of 0 on stream {}", h.stream_id));
      return {};
  }
  return {};  // unknown types are returned as they are, for the caller to ignore
}

// Without a decoder this is ReadOne, and the caller sees HEADERS and CONTINUATION as separate
// frames. With one, a call may read several frames and return them as a single HEADERS frame.
base::Result<Frame> FrameReader::ReadFrame() {
  base::Result<Frame> r = ReadOne();
  if (!r.ok() || decoder_ == nullptr) return r;
  Frame& f = *r;
  // The loop below consumes the CONTINUATION frames that belong to a block, so one seen here has
  // no open block.
  if (f.type() == FrameType::kContinuation) {
    return ConnError(ErrCode::kProtocolError, "CONTINUATION without a header block before it");
  }
  if (f.type() != FrameType::kHeaders) return r;

  // A block that fits one frame is decoded straight from the read buffer; only a split block is
  // copied into block_.
  std::span<const uint8_t> block = f.data;
  if (!f.Has(kFlagEndHeaders)) {
    // The copy must come before the next ReadOne, which may move or overwrite the bytes that
    // f.data points to.
    block_.assign(f.data.begin(), f.data.end());
    const uint32_t stream = f.stream_id();
    for (;;) {
      base::Result<Frame> c = ReadOne();
      if (!c.ok()) return c.error();
      if (c->type() != FrameType::kContinuation || c->stream_id() != stream) {
        return ConnError(ErrCode::kProtocolError,
                         fmt::format("{} on stream {} inside the header block of stream {}",
                                     FrameTypeName(c->type()), c->stream_id(), stream));
      }
      // The total is tested before the fragment is added. The limit is 1048576 bytes, or 64 full
      // frames of 16384; exactly that much passes and one more byte fails.
      if (block_.size() + c->data.size() > kMaxHeaderBlock) {
        return ConnError(ErrCode::kEnhanceYourCalm, "header block too large");
      }
      block_.insert(block_.end(), c->data.begin(), c->data.end());
      if (c->Has(kFlagEndHeaders)) break;
    }
    // Tells the caller that the block is complete, although the first frame arrived without the
    // flag.
    f.header.flags |= kFlagEndHeaders;
    // The HEADERS frame's own views may point into a buffer moved by the reads above.
    f.payload = {};
    block = block_;
  }
  base::Result<std::vector<HeaderField>> fields = decoder_->Decode(block);
  // The raw fragment is dropped once decoded; from here on the header list is found in f.fields.
  f.data = {};
  if (!fields.ok()) return ConnError(ErrCode::kCompressionError, fields.error().text());
  // A message with an invalid field name, or a pseudo-header after a regular field, is
  // malformed.
  bool regular = false;
  for (const HeaderField& hf : *fields) {
    if (!validFieldName(hf.name)) {
      return ConnError(ErrCode::kProtocolError,
                       fmt::format("invalid header field name {}", base::Quote(hf.name)));
    }
    // Pseudo-headers must form the start of the list: ":status" after "server" is refused. Whether
    // the right ones are present is left to the caller.
    if (isPseudo(hf.name)) {
      if (regular) {
        return ConnError(ErrCode::kProtocolError,
                         fmt::format("pseudo-header {} after a regular field", hf.name));
      }
    } else {
      regular = true;
    }
  }
  f.fields = std::move(*fields);
  return r;
}

// FrameWriter

base::Error FrameWriter::Flush() {
  base::Result<size_t> n = w_.Write(buf_);
  buf_.clear();
  return n.ok() ? base::Error() : n.error();
}

base::Error FrameWriter::WriteData(uint32_t stream_id, std::span<const uint8_t> data,
                                   bool end_stream, uint8_t pad_len) {
  AppendData(buf_, stream_id, data, end_stream, pad_len);
  return Flush();
}

base::Error FrameWriter::WriteHeaders(uint32_t stream_id, std::span<const uint8_t> block,
                                      bool end_stream, uint32_t max_frame) {
  // The HEADERS frame and its CONTINUATION frames leave in one write, so a caller holding its lock
  // for this call keeps other frames out of the block, as the protocol demands.
  AppendHeaders(buf_, stream_id, block, end_stream, max_frame);
  return Flush();
}

base::Error FrameWriter::WriteSettings(std::span<const Setting> settings) {
  AppendSettings(buf_, settings);
  return Flush();
}

base::Error FrameWriter::WriteSettingsAck() {
  AppendSettingsAck(buf_);
  return Flush();
}

base::Error FrameWriter::WriteWindowUpdate(uint32_t stream_id, uint32_t increment) {
  AppendWindowUpdate(buf_, stream_id, increment);
  return Flush();
}

base::Error FrameWriter::WritePing(bool ack, const std::array<uint8_t, 8>& data) {
  AppendPing(buf_, ack, data);
  return Flush();
}

base::Error FrameWriter::WriteGoAway(uint32_t last_stream_id, ErrCode code,
                                     std::span<const uint8_t> debug) {
  AppendGoAway(buf_, last_stream_id, code, debug);
  return Flush();
}

base::Error FrameWriter::WriteRSTStream(uint32_t stream_id, ErrCode code) {
  AppendRSTStream(buf_, stream_id, code);
  return Flush();
}

base::Error FrameWriter::WriteRaw(std::span<const uint8_t> bytes) {
  // Goes directly to the stream without passing through buf_.
  base::Result<size_t> n = w_.Write(bytes);
  return n.ok() ? base::Error() : n.error();
}

// HPACK

HpackEncoder::HpackEncoder(size_t table_size) {
  // A constructor has no error to return, so a failed allocation is recorded as a null d_, and the
  // later calls report it.
  if (nghttp2_hd_deflate_new(&d_, table_size) != 0) d_ = nullptr;
}

HpackEncoder::~HpackEncoder() {
  if (d_) nghttp2_hd_deflate_del(d_);
}

// Each block may refer to table entries added by earlier ones, so blocks must be sent in the order
// they were encoded. On failure, out gets its old length back.
base::Error HpackEncoder::Encode(std::span<const HeaderField> fields, std::vector<uint8_t>& out) {
  if (!d_) return base::Error::New("hpack: encoder unavailable");
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size());
  for (const HeaderField& f : fields) {
    nghttp2_nv nv{};
    // nghttp2_nv takes non-const pointers, hence the casts. The entries borrow the strings in
    // fields, which must stay unchanged until the deflater has run.
    nv.name = reinterpret_cast<uint8_t*>(const_cast<char*>(f.name.data()));
    nv.namelen = f.name.size();
    nv.value = reinterpret_cast<uint8_t*>(const_cast<char*>(f.value.data()));
    nv.valuelen = f.value.size();
    nv.flags = f.sensitive ? NGHTTP2_NV_FLAG_NO_INDEX : NGHTTP2_NV_FLAG_NONE;
    nva.push_back(nv);
  }
  size_t bound = nghttp2_hd_deflate_bound(d_, nva.data(), nva.size());
  size_t at = out.size();
  // Reserves the worst-case size behind the existing content, so the deflater writes in place; the
  // vector is then cut to the bytes really produced.
  out.resize(at + bound);
  ssize_t n = nghttp2_hd_deflate_hd(d_, out.data() + at, bound, nva.data(), nva.size());
  if (n < 0) {
    out.resize(at);
    return base::Errorf("hpack: {}", nghttp2_strerror(static_cast<int>(n)));
  }
  out.resize(at + static_cast<size_t>(n));
  return {};
}

base::Error HpackEncoder::SetPeerTableSize(size_t n) {
  if (!d_) return base::Error::New("hpack: encoder unavailable");
  // The deflater announces the new size to the peer's decoder at the start of the next block it
  // encodes.
  int rv = nghttp2_hd_deflate_change_table_size(d_, n);
  if (rv != 0) return base::Errorf("hpack: {}", nghttp2_strerror(rv));
  return {};
}

HpackDecoder::HpackDecoder(size_t table_size, size_t max_header_list)
    : max_list_(max_header_list) {
  if (nghttp2_hd_inflate_new(&d_) != 0) {
    d_ = nullptr;
    return;
  }
  // A new inflater already starts with a 4096-byte table, so only another size needs setting.
  if (table_size != kDefaultHeaderTableSize) nghttp2_hd_inflate_change_table_size(d_, table_size);
}

HpackDecoder::~HpackDecoder() {
  if (d_) nghttp2_hd_inflate_del(d_);
}

// Each pass of the loop yields at most one field and moves past the bytes it used. The dynamic
// table lives in d_ and carries over to the next block, so no block may be skipped.
base::Result<std::vector<HeaderField>> HpackDecoder::Decode(std::span<const uint8_t> block) {
  if (!d_) return base::Error::New("hpack: decoder unavailable");
  std::vector<HeaderField> out;
  size_t listSize = 0;
  const uint8_t* in = block.data();
  size_t left = block.size();
  for (;;) {
    nghttp2_nv nv;
    int flags = 0;
    // The final 1 says that the input holds the whole block, which lets nghttp2 report its end.
    ssize_t rv = nghttp2_hd_inflate_hd2(d_, &nv, &flags, in, left, 1);
    if (rv < 0) return base::Errorf("hpack: {}", nghttp2_strerror(static_cast<int>(rv)));
    in += rv;
    left -= static_cast<size_t>(rv);
    if (flags & NGHTTP2_HD_INFLATE_EMIT) {
      // ":method" with "GET" counts as 7 + 3 + 32 = 42. The total is tested before the field is
      // stored, so the returned list stays within the limit.
      listSize += nv.namelen + nv.valuelen + 32;
      if (listSize > max_list_) {
        // The decoder stays mid-block; its state cannot be trusted any more.
        nghttp2_hd_inflate_end_headers(d_);
        return base::Errorf("hpack: header list larger than {} bytes", max_list_);
      }
      // The name and value belong to the inflater and last only until it is called again, so they
      // are copied into strings.
      out.push_back(HeaderField{
          std::string(reinterpret_cast<const char*>(nv.name), nv.namelen),
          std::string(reinterpret_cast<const char*>(nv.value), nv.valuelen),
          (nv.flags & NGHTTP2_NV_FLAG_NO_INDEX) != 0,
      });
    }
    if (flags & NGHTTP2_HD_INFLATE_FINAL) {
      nghttp2_hd_inflate_end_headers(d_);
      break;
    }
    // After the last field, left may be 0 while the final flag comes only with the next call, so a
    // pass that emitted a field goes round once more. No field, no final flag and no input left
    // means the loop could not advance.
    if ((flags & NGHTTP2_HD_INFLATE_EMIT) == 0 && left == 0) {
      return base::Error::New("hpack: truncated header block");
    }
  }
  return out;
}

}  // namespace skiffgate::client::h2
