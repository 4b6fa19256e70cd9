/*
 * Checks HTTP/2 framing and HPACK coding on byte vectors in memory, with no socket involved. In
 * most tests the append functions or an encoder build wire bytes, a MemReader deals them out in
 * pieces of a chosen size, and a FrameReader turns them into a frame or an error that is compared
 * with the expected one. The writer test goes the other way and looks at which writes reach a
 * MemWriter. HPACK encoders and decoders carry a dynamic table from block to block, so a pair has
 * to process the same blocks in the same order.
 */
#include "client/h2frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/testing/hex.h"

namespace skiffgate::client::h2 {
namespace {

using Bytes = std::vector<uint8_t>;
using base::hex;

// Takes the characters as they are, where hex() reads digits, so text such as the client preface
// can be used as wire data.
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Hands out fixed bytes at most `chunk` at a time, then ends.
class MemReader : public base::Reader {
 public:
  // A chunk must be above zero: with 0, Read would keep returning 0 bytes and not reach the end of
  // the data. The default leaves the caller's buffer and the remaining data as the only limits.
  // The reader holds its own copy, so one wire vector can serve several readers.
  explicit MemReader(Bytes data, size_t chunk = SIZE_MAX) : data_(std::move(data)), chunk_(chunk) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    // The end is reported by a call of its own, after the last bytes are out. With 10 bytes and a
    // chunk of 7, the calls return 7, 3 and then ErrEOF.
    if (pos_ == data_.size()) return base::ErrEOF;
    size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
    std::copy_n(data_.begin() + static_cast<ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    return n;
  }

 private:
  Bytes data_;
  size_t chunk_;
  size_t pos_ = 0;
};

// Keeps what each call passed as a separate element, so a test can count the calls as well as
// compare the bytes. The bytes are copied because the span belongs to the caller.
class MemWriter : public base::Writer {
 public:
  base::Result<size_t> Write(std::span<const uint8_t> b) override {
    writes.emplace_back(b.begin(), b.end());
    return b.size();
  }
  std::vector<Bytes> writes;
};

TEST(H2Frame, EncodersMatchTheWire) {
  struct Case {
    const char* name;
    Bytes got;
    const char* want;
  };
  // Runs one append function on an empty vector, which lets the table below hold finished bytes
  // instead of callbacks.
  auto enc = [](auto f) {
    Bytes b;
    f(b);
    return b;
  };
  // The expected strings are grouped as length (3 bytes), type, flags, stream id (4 bytes) and
  // payload. The length covers the whole payload: for the padded DATA frame it is 4, made of one
  // pad length byte, one data byte and two bytes of padding. For GOAWAY it is 9: last stream id 4,
  // error code 4, debug data 1.
  Case cases[] = {
      {"client settings",
       enc([](Bytes& b) {
         Setting s[] = {{kSettingEnablePush, 0}, {kSettingInitialWindowSize, 1048576}};
         AppendSettings(b, s);
       }),
       "00000c 04 00 00000000  0002 00000000  0004 00100000"},
      {"settings ack", enc([](Bytes& b) { AppendSettingsAck(b); }), "000000 04 01 00000000"},
      {"window update", enc([](Bytes& b) { AppendWindowUpdate(b, 0, 983041); }),
       "000004 08 00 00000000 000f0001"},
      {"ping ack", enc([](Bytes& b) { AppendPing(b, true, {1, 2, 3, 4, 5, 6, 7, 8}); }),
       "000008 06 01 00000000 0102030405060708"},
      {"goaway", enc([](Bytes& b) { AppendGoAway(b, 1, ErrCode::kEnhanceYourCalm, hex("ab")); }),
       "000009 07 00 00000000 00000001 0000000b ab"},
      {"rst_stream", enc([](Bytes& b) { AppendRSTStream(b, 1, ErrCode::kCancel); }),
       "000004 03 00 00000001 00000008"},
      {"data end_stream", enc([](Bytes& b) { AppendData(b, 1, hex("aabb"), true); }),
       "000002 00 01 00000001 aabb"},
      {"data padded", enc([](Bytes& b) { AppendData(b, 3, hex("aa"), false, 2); }),
       "000004 00 08 00000003 02 aa 0000"},
      {"headers end_headers", enc([](Bytes& b) { AppendHeaders(b, 1, hex("8284"), false); }),
       "000002 01 04 00000001 8284"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, hex(c.want));
  }
  // The reserved bit is never written and is ignored on reading.
  uint8_t h[kFrameHeaderLen];
  // The length is far above the default read limit of 16384, yet it passes both ways: the limit
  // belongs to FrameReader, not to the header coding.
  EncodeFrameHeader({0x123456, FrameType::kData, 0x9, 0xffffffff}, h);
  EXPECT_EQ(Bytes(h, h + 9), hex("123456 00 09 7fffffff"));
  FrameHeader d = DecodeFrameHeader(h);
  EXPECT_EQ(d.length, 0x123456u);
  EXPECT_EQ(d.stream_id, 0x7fffffffu);
}

TEST(H2Frame, ErrorCodeNames) {
  EXPECT_EQ(ErrCodeName(0), "NO_ERROR");
  EXPECT_EQ(ErrCodeName(ErrCode::kCancel), "CANCEL");
  // 0xd is the last code with a name here; the two after it check the fallback text, which prints
  // the number in hex.
  EXPECT_EQ(ErrCodeName(0xd), "HTTP_1_1_REQUIRED");
  EXPECT_EQ(ErrCodeName(0xe), "unknown error code 0xe");
  EXPECT_EQ(ErrCodeName(0x1f), "unknown error code 0x1f");
  // The error is wrapped on purpose: both the code and the match against the sentinel must be
  // found through the added context.
  base::Error e = base::Errorf("read: {}", ConnError(ErrCode::kFlowControlError, "x"));
  EXPECT_EQ(e.text(), "read: http2: connection error: FLOW_CONTROL_ERROR: x");
  EXPECT_EQ(ConnErrorCode(e), ErrCode::kFlowControlError);
  EXPECT_TRUE(base::Is(e, ConnErrorSentinel(ErrCode::kFlowControlError)));
  // An error that carries no HTTP/2 code gives nullopt, which keeps it apart from NO_ERROR, whose
  // value is 0.
  EXPECT_EQ(ConnErrorCode(base::ErrEOF), std::nullopt);
}

// Every kind of frame survives encoding and reading back, also when the stream hands out one
// byte per read.
TEST(H2Frame, ReadBackEveryType) {
  Bytes wire;
  Setting settings[] = {{kSettingMaxFrameSize, 20000}, {kSettingEnableConnectProtocol, 1}};
  AppendSettings(wire, settings);
  // Three bytes of padding make the payload 1 + 5 + 3 = 9 bytes, the length checked below, while
  // the data handed back is just the five of "hello".
  AppendData(wire, 1, bytes("hello"), false, 3);
  AppendData(wire, 1, {}, true);
  AppendPing(wire, false, {9, 8, 7, 6, 5, 4, 3, 2});
  AppendGoAway(wire, 7, ErrCode::kNoError, bytes("bye"));
  AppendRSTStream(wire, 5, ErrCode::kRefusedStream);
  AppendWindowUpdate(wire, 1, 262144);
  // A type the protocol does not define must come back with its payload rather than fail, since
  // HTTP/2 lets peers send extension frames.
  AppendRawFrame(wire, {3, static_cast<FrameType>(0x42), 0, 9}, hex("010203"));
  // The reader has to strip the pad length byte, the five priority bytes and the four bytes of
  // padding to get back to the two bytes of the block. No decoder is set, so the block arrives raw
  // in data.
  AppendHeadersFrame(wire, 1, kFlagEndHeaders | kFlagPadded | kFlagPriority, hex("8284"), 4);

  // A chunk of 1 splits every field and 7 splits the 9-byte frame header, so the reader has to
  // collect short reads; SIZE_MAX gives it as much as it asks for.
  for (size_t chunk : {size_t{1}, size_t{7}, SIZE_MAX}) {
    SCOPED_TRACE(chunk);
    MemReader in(wire, chunk);
    FrameReader fr(in);
    // Uses EXPECT because gtest's ASSERT macros return without a value and this lambda returns a
    // frame. After a failure the empty frame lets the checks that follow run without touching a
    // missing value.
    auto next = [&]() {
      auto f = fr.ReadFrame();
      EXPECT_TRUE(f.ok()) << f.error().text();
      return f.ok() ? std::move(*f) : Frame{};
    };
    Frame f = next();
    EXPECT_EQ(f.type(), FrameType::kSettings);
    EXPECT_EQ(f.settings, std::vector<Setting>(std::begin(settings), std::end(settings)));
    f = next();
    EXPECT_EQ(f.type(), FrameType::kData);
    EXPECT_EQ(Bytes(f.data.begin(), f.data.end()), bytes("hello"));
    EXPECT_EQ(f.header.length, 9u);  // padding counts for flow control
    f = next();
    EXPECT_TRUE(f.Has(kFlagEndStream));
    EXPECT_TRUE(f.data.empty());
    f = next();
    EXPECT_EQ(f.type(), FrameType::kPing);
    EXPECT_FALSE(f.Has(kFlagAck));
    EXPECT_EQ(f.ping, (std::array<uint8_t, 8>{9, 8, 7, 6, 5, 4, 3, 2}));
    f = next();
    EXPECT_EQ(f.type(), FrameType::kGoAway);
    EXPECT_EQ(f.last_stream_id, 7u);
    EXPECT_EQ(f.error_code, 0u);
    EXPECT_EQ(Bytes(f.debug.begin(), f.debug.end()), bytes("bye"));
    f = next();
    EXPECT_EQ(f.type(), FrameType::kRSTStream);
    EXPECT_EQ(f.stream_id(), 5u);
    EXPECT_EQ(f.error_code, 7u);
    f = next();
    EXPECT_EQ(f.increment, 262144u);
    f = next();
    EXPECT_EQ(static_cast<int>(f.type()), 0x42);
    EXPECT_EQ(f.payload.size(), 3u);
    f = next();
    EXPECT_EQ(f.type(), FrameType::kHeaders);
    EXPECT_EQ(Bytes(f.data.begin(), f.data.end()), hex("8284"));
    // Input that ends between two frames gives ErrEOF itself, not a connection error and not the
    // unexpected end of a frame cut short.
    auto end = fr.ReadFrame();
    ASSERT_FALSE(end.ok());
    EXPECT_TRUE(end.error().same(base::ErrEOF));
  }
}

TEST(H2Frame, TruncatedFrames) {
  Bytes wire;
  AppendData(wire, 1, bytes("payload"), false);
  // The frame is 9 + 7 = 16 bytes, so 1 to 8 cut the header, 9 leaves a header without payload and
  // 10 to 15 cut the payload. Zero is left out because an empty stream is a regular end.
  for (size_t n = 1; n < wire.size(); n++) {
    MemReader in(Bytes(wire.begin(), wire.begin() + static_cast<ptrdiff_t>(n)));
    FrameReader fr(in);
    auto f = fr.ReadFrame();
    ASSERT_FALSE(f.ok()) << n;
    EXPECT_TRUE(f.error().same(base::ErrUnexpectedEOF)) << n << ": " << f.error().text();
  }
}

TEST(H2Frame, MalformedFramesAreConnectionErrors) {
  // Each header's length equals the size of its payload, so the error comes from the content and
  // not from missing bytes. Several cases sit one step past a limit: 0x3fff is 16383 against a
  // minimum of 16384, 0x80000000 is one above the largest window, and 16385 is one above the
  // default frame size.
  struct Case {
    const char* name;
    FrameHeader h;
    Bytes payload;
    ErrCode want;
  } cases[] = {
      {"data on stream 0", {1, FrameType::kData, 0, 0}, hex("00"), ErrCode::kProtocolError},
      {"padding too long", {3, FrameType::kData, kFlagPadded, 1}, hex("03 0000"),
       ErrCode::kProtocolError},
      {"padding without its byte", {0, FrameType::kData, kFlagPadded, 1}, {},
       ErrCode::kProtocolError},
      {"headers padding", {2, FrameType::kHeaders, kFlagPadded | kFlagEndHeaders, 1}, hex("0500"),
       ErrCode::kProtocolError},
      {"headers short priority", {3, FrameType::kHeaders, kFlagPriority, 1}, hex("000000"),
       ErrCode::kFrameSizeError},
      {"settings on stream 1", {0, FrameType::kSettings, 0, 1}, {}, ErrCode::kProtocolError},
      {"settings length", {5, FrameType::kSettings, 0, 0}, hex("0000000000"),
       ErrCode::kFrameSizeError},
      {"settings ack with payload", {6, FrameType::kSettings, kFlagAck, 0}, hex("000200000000"),
       ErrCode::kFrameSizeError},
      {"enable push 2", {6, FrameType::kSettings, 0, 0}, hex("0002 00000002"),
       ErrCode::kProtocolError},
      {"connect protocol 2", {6, FrameType::kSettings, 0, 0}, hex("0008 00000002"),
       ErrCode::kProtocolError},
      {"window too large", {6, FrameType::kSettings, 0, 0}, hex("0004 80000000"),
       ErrCode::kFlowControlError},
      {"max frame too small", {6, FrameType::kSettings, 0, 0}, hex("0005 00003fff"),
       ErrCode::kProtocolError},
      {"max frame too large", {6, FrameType::kSettings, 0, 0}, hex("0005 01000000"),
       ErrCode::kProtocolError},
      {"ping length", {7, FrameType::kPing, 0, 0}, Bytes(7), ErrCode::kFrameSizeError},
      {"ping on stream", {8, FrameType::kPing, 0, 3}, Bytes(8), ErrCode::kProtocolError},
      {"goaway short", {7, FrameType::kGoAway, 0, 0}, Bytes(7), ErrCode::kFrameSizeError},
      {"rst on stream 0", {4, FrameType::kRSTStream, 0, 0}, Bytes(4), ErrCode::kProtocolError},
      {"rst length", {5, FrameType::kRSTStream, 0, 1}, Bytes(5), ErrCode::kFrameSizeError},
      {"window update 0", {4, FrameType::kWindowUpdate, 0, 1}, Bytes(4), ErrCode::kProtocolError},
      {"window update length", {3, FrameType::kWindowUpdate, 0, 0}, Bytes(3),
       ErrCode::kFrameSizeError},
      {"priority length", {4, FrameType::kPriority, 0, 1}, Bytes(4), ErrCode::kFrameSizeError},
      {"push promise", {4, FrameType::kPushPromise, kFlagEndHeaders, 1}, hex("00000002"),
       ErrCode::kProtocolError},
      {"too large", {16385, FrameType::kData, 0, 1}, Bytes(16385), ErrCode::kFrameSizeError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes wire;
    AppendRawFrame(wire, c.h, c.payload);
    MemReader in(wire);
    FrameReader fr(in);
    auto f = fr.ReadFrame();
    ASSERT_FALSE(f.ok());
    // The code is optional, so this also fails when the error is not a connection error at all.
    EXPECT_EQ(ConnErrorCode(f.error()), c.want) << f.error().text();
  }
  // A larger limit admits larger frames.
  Bytes wire;
  AppendData(wire, 1, Bytes(100000), false);
  MemReader in(wire);
  FrameReader fr(in);
  // Has to come before the read: with the default limit this frame would be refused, like the "too
  // large" case above.
  fr.SetMaxReadFrameSize(kMaxFrameSizeLimit);
  auto f = fr.ReadFrame();
  ASSERT_TRUE(f.ok()) << f.error().text();
  EXPECT_EQ(f->data.size(), 100000u);
}

TEST(H2Frame, ClientPreface) {
  {
    Bytes wire = bytes(kClientPreface);
    AppendSettingsAck(wire);
    // Pieces of 5 bytes split the preface, and the frame read after it shows that
    // ReadClientPreface loses nothing of what follows.
    MemReader in(wire, 5);
    FrameReader fr(in);
    ASSERT_TRUE(fr.ReadClientPreface().ok());
    auto f = fr.ReadFrame();
    ASSERT_TRUE(f.ok());
    EXPECT_TRUE(f->Has(kFlagAck));
  }
  {
    // At 27 bytes the request is longer than the 24-byte preface, so the failure is a mismatch and
    // not an early end.
    MemReader in(bytes("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    FrameReader fr(in);
    EXPECT_EQ(ConnErrorCode(fr.ReadClientPreface()), ErrCode::kProtocolError);
  }
}

TEST(Hpack, RoundTripAndNeverIndexed) {
  // Both live through the two rounds: the second block may refer to table entries that the first
  // one created, and only a decoder that has seen the first can resolve them.
  HpackEncoder enc;
  HpackDecoder dec;
  std::vector<HeaderField> fields = {
      {":method", "CONNECT"},       {":protocol", "connect-ip"},
      {":scheme", "https"},         {":path", "/.well-known/masque/ip/*/*/"},
      {":authority", "vpn:8443"},   {"capsule-protocol", "?1"},
      {"authorization", "Basic dTpw", true},
  };
  for (int round = 0; round < 2; round++) {  // the second round uses the dynamic table
    Bytes block;
    ASSERT_TRUE(enc.Encode(fields, block).ok());
    auto got = dec.Decode(block);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, fields);
  }
  // The sensitive field is a literal never indexed (0001 xxxx), and its value is in the block.
  Bytes block;
  // A new encoder and a single field make the first byte of the block the start of that field. Its
  // low four bits belong to the name index, hence the mask.
  HpackEncoder fresh;
  std::vector<HeaderField> one = {{"authorization", "Basic dTpw", true}};
  ASSERT_TRUE(fresh.Encode(one, block).ok());
  EXPECT_EQ(block[0] & 0xf0, 0x10);
  EXPECT_EQ(FindField(fields, "capsule-protocol"), "?1");
  EXPECT_EQ(FindField(fields, "connect-ip-moved"), std::nullopt);
}

TEST(Hpack, DecoderLimitsAndGarbage) {
  HpackEncoder enc;
  std::vector<HeaderField> big = {{"x-big", std::string(70000, 'a')}};
  Bytes block;
  // Encoding must succeed, which shows that the size limit is applied by the decoder.
  ASSERT_TRUE(enc.Encode(big, block).ok());
  HpackDecoder dec;
  EXPECT_FALSE(dec.Decode(block).ok());

  HpackDecoder dec2;
  // Every byte after the first has its continuation bit set, so the integer has no final byte
  // within the block.
  auto bad = dec2.Decode(hex("ff ff ff ff ff ff"));  // an index far out of range
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text().rfind("hpack: ", 0), 0u) << bad.error().text();
}

// With a decoder, HEADERS and its CONTINUATION frames come back as one decoded frame.
TEST(H2Frame, HeaderBlocksAcrossContinuation) {
  HpackEncoder enc;
  // Even Huffman coded at 7 bits each, the 300 letters take 263 bytes. At 100 bytes per frame the
  // block therefore needs at least three frames, and the PING makes four.
  std::vector<HeaderField> fields = {{":status", "200"}, {"capsule-protocol", "?1"},
                                     {"x-long", std::string(300, 'z')}};
  Bytes block;
  ASSERT_TRUE(enc.Encode(fields, block).ok());
  Bytes wire;
  AppendHeaders(wire, 1, block, true, 100);  // a HEADERS and several CONTINUATIONs
  AppendPing(wire, false, {});
  size_t frames = 0;
  {
    MemReader raw(wire);
    FrameReader fr(raw);
    // Without a decoder each frame on the wire is returned separately, so this counts them; the
    // end of the data stops the loop.
    while (true) {
      auto f = fr.ReadFrame();
      if (!f.ok()) break;
      frames++;
      if (f->type() != FrameType::kPing) {
        EXPECT_LE(f->header.length, 100u);
      }
    }
  }
  EXPECT_GT(frames, 3u);

  HpackDecoder dec;
  MemReader in(wire, 13);
  FrameReader fr(in);
  // The reader gets a pointer, so the decoder is declared first and outlives it.
  fr.SetDecoder(&dec);
  auto f = fr.ReadFrame();
  ASSERT_TRUE(f.ok()) << f.error().text();
  EXPECT_EQ(f->type(), FrameType::kHeaders);
  EXPECT_TRUE(f->Has(kFlagEndStream));
  // On the wire this flag sits on the last CONTINUATION; the merged frame has to report it as its
  // own.
  EXPECT_TRUE(f->Has(kFlagEndHeaders));
  EXPECT_EQ(f->fields, fields);
  // Reading the PING next shows that the reader stopped exactly at the end of the header block.
  f = fr.ReadFrame();
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->type(), FrameType::kPing);
}

TEST(H2Frame, BrokenHeaderSequences) {
  HpackEncoder enc;
  Bytes block;
  std::vector<HeaderField> fields = {{":status", "200"}};
  ASSERT_TRUE(enc.Encode(fields, block).ok());
  struct Case {
    const char* name;
    Bytes wire;
    ErrCode want;
  };
  auto build = [&](auto f) {
    Bytes w;
    f(w);
    return w;
  };
  Case cases[] = {
      {"continuation alone", build([&](Bytes& w) { AppendContinuation(w, 1, block, true); }),
       ErrCode::kProtocolError},
      {"frame inside a block", build([&](Bytes& w) {
         // Flags of 0 leave the block open, after which only a CONTINUATION on stream 1 may
         // follow.
         AppendHeadersFrame(w, 1, 0, block);
         AppendPing(w, false, {});
       }),
       ErrCode::kProtocolError},
      {"continuation of another stream", build([&](Bytes& w) {
         AppendHeadersFrame(w, 1, 0, block);
         AppendContinuation(w, 3, {}, true);
       }),
       ErrCode::kProtocolError},
      {"undecodable block",
       build([&](Bytes& w) { AppendHeadersFrame(w, 1, kFlagEndHeaders, hex("ffffffff")); }),
       ErrCode::kCompressionError},
      {"upper-case name", build([&](Bytes& w) {
         HpackEncoder e;
         Bytes b;
         // The encoder accepts the name and the block is valid HPACK, so the refusal comes from
         // the header rules: a protocol error, not a compression error.
         std::vector<HeaderField> f = {{"X-Up", "1"}};
         // A failure here leaves only the lambda. The wire then stays empty and the case fails
         // later, since an end of input carries no code.
         ASSERT_TRUE(e.Encode(f, b).ok());
         AppendHeaders(w, 1, b, false);
       }),
       ErrCode::kProtocolError},
      {"pseudo after regular", build([&](Bytes& w) {
         HpackEncoder e;
         Bytes b;
         std::vector<HeaderField> f = {{"a", "1"}, {":status", "200"}};
         ASSERT_TRUE(e.Encode(f, b).ok());
         AppendHeaders(w, 1, b, false);
       }),
       ErrCode::kProtocolError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HpackDecoder dec;
    MemReader in(c.wire);
    FrameReader fr(in);
    fr.SetDecoder(&dec);
    // One call is enough even where the second frame is the wrong one, because with a decoder the
    // reader goes on until the block is complete.
    auto f = fr.ReadFrame();
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(ConnErrorCode(f.error()), c.want) << f.error().text();
  }
}

TEST(H2Frame, WriterSendsOneWritePerFrame) {
  MemWriter w;
  FrameWriter fw(w);
  ASSERT_TRUE(fw.WriteRaw(bytes(kClientPreface)).ok());
  Setting s[] = {{kSettingEnablePush, 0}};
  ASSERT_TRUE(fw.WriteSettings(s).ok());
  ASSERT_TRUE(fw.WriteData(1, Bytes(100, 7), false).ok());
  ASSERT_TRUE(fw.WriteHeaders(1, Bytes(40000, 1), false).ok());
  // Four calls give four writes, although the last one holds three frames. The check must stop the
  // test on failure, as the lines below index into the list.
  ASSERT_EQ(w.writes.size(), 4u);
  EXPECT_EQ(w.writes[0], bytes(kClientPreface));
  EXPECT_EQ(w.writes[2].size(), 109u);
  // 40000 bytes of block: HEADERS 16384, CONTINUATION 16384, CONTINUATION 7232.
  EXPECT_EQ(w.writes[3].size(), 40000u + 3 * kFrameHeaderLen);
}

}  // namespace
}  // namespace skiffgate::client::h2
