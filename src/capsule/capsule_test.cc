/*
 * Exercises the capsule code from wire bytes to records: encoding datagrams, reading capsules from
 * a stream, and decoding address, route and DNS values. Inputs are hex strings, joined by cat and
 * padded by filler, and MemReader plays the stream, controlling how much a call hands out and
 * which error comes last. The decoder tables share one pattern: decode, compare the error text,
 * check that a failure wraps ErrMalformed, and compare records only on success. The truncation
 * tests then cut valid input at successive lengths to pin down which cuts count as complete.
 */
#include "capsule/capsule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/testing/hex.h"

namespace skiffgate::capsule {
namespace {

using base::MustParseAddr;
using base::MustParsePrefix;
using Bytes = std::vector<uint8_t>;
using base::hex;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& b : parts) out.insert(out.end(), b.begin(), b.end());
  return out;
}

// The bytes run 7, 38, 69 and so on modulo 256. As 31 is odd, no value repeats within 256 bytes,
// so data shifted by a few places does not compare equal. The result depends on n alone, so a test
// can call this again to get the expected bytes.
Bytes filler(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(i * 31 + 7);
  return b;
}

// A stream over fixed bytes that hands them out at most `chunk` bytes per Read, then either
// ends or fails with `end`.
class MemReader : public base::Reader {
 public:
  // The default chunk sets no limit beyond the caller's buffer and the bytes left, and the default
  // end is a clean end of stream.
  explicit MemReader(Bytes data, size_t chunk = SIZE_MAX, base::Error end = base::ErrEOF)
      : data_(std::move(data)), chunk_(chunk), end_(std::move(end)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    // Testing for the end first means a non-empty buffer gets at least one byte or an error, given
    // a chunk of at least 1. Read therefore never meets the "no data or error" result that it
    // gives up on after 100 in a row. Once the data is used up, each further call returns end_
    // again.
    if (pos_ == data_.size()) return end_;
    size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
    std::copy_n(data_.begin() + static_cast<ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    return n;
  }

 private:
  Bytes data_;
  size_t pos_ = 0;
  size_t chunk_;
  base::Error end_;
};

TEST(DatagramTest, Encoding) {
  struct Case {
    size_t len;
    Bytes head;  // type, length, context ID
  };
  // The length field counts the context ID too, so it is one more than the packet. That moves the
  // varint steps down by one: 62 bytes give 63, the largest one-byte varint, and 63 bytes give 64,
  // written as 4040. Likewise 16383 bytes give 16384, the first value that needs four bytes.
  std::vector<Case> cases = {
      {1280, hex("00 4501 00")},  // length 1281 as a two-byte varint
      {40, hex("00 29 00")},
      {0, hex("00 01 00")},
      {62, hex("00 3f 00")},       // the last one-byte length
      {63, hex("00 4040 00")},     // the first two-byte length
      {16382, hex("00 7fff 00")},  // the last two-byte length
      {16383, hex("00 80004000 00")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.len);
    Bytes pkt = filler(c.len);
    Bytes out = hex("aa");  // appending keeps what is there
    AppendDatagram(out, pkt);
    EXPECT_EQ(out, cat({hex("aa"), c.head, pkt}));

    // Skips the "aa" put in front, which would otherwise be read as the start of a capsule type.
    MemReader r(Bytes(out.begin() + 1, out.end()));
    Bytes buf;
    auto got = Read(r, buf);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got->type, kTypeDatagram);
    // Read hands back the value as it was sent, so the context ID byte is still in front of the
    // packet.
    EXPECT_EQ(Bytes(got->value.begin(), got->value.end()), cat({hex("00"), pkt}));
  }
}

TEST(ReadTest, Table) {
  const Bytes max = filler(kMaxValueLen);
  struct Case {
    std::string name;
    Bytes stream;
    base::Error end;  // what the stream gives after its bytes
    uint64_t type;
    // Only the size is compared in this table; the contents are compared in the encoding and
    // buffer tests.
    size_t len;       // of the value when it reads
    std::string err;  // the error's text, or empty
    base::Error is;   // the error it must be or wrap
  };
  // The size limit is inclusive: 80010040 is 65600 and passes, 80010041 is 65601 and fails. The
  // oversized streams stop right after the length, so the expected error shows that the length is
  // judged before any of the value is read; otherwise they would give "unexpected EOF". The long
  // varint forms spell 3 in eight bytes and 1 in two, which Read has to accept although the
  // encoder writes the shortest form.
  std::vector<Case> cases = {
      {"empty value", hex("01 00"), base::ErrEOF, 1, 0, "", {}},
      {"value of 65600 bytes", cat({hex("00 80010040"), max}), base::ErrEOF, 0, 65600, "", {}},
      {"DNS assignment type", hex("9ace79ec 01 ff"), base::ErrEOF, kTypeDNSAssign, 1, "", {}},
      {"long varint forms", hex("c000000000000003 4001 ff"), base::ErrEOF, 3, 1, "", {}},
      {"DATAGRAM of 65601 bytes", hex("00 80010041"), base::ErrEOF, 0, 0,
       "capsule: too large: type 0x0, 65601 bytes", ErrTooLarge},
      {"too large, hex type", hex("9ace79ec c0000000ffffffff"), base::ErrEOF, 0, 0,
       "capsule: too large: type 0x1ace79ec, 4294967295 bytes", ErrTooLarge},
      {"end of stream before a capsule", {}, base::ErrEOF, 0, 0, "EOF", base::ErrEOF},
      {"end after the type", hex("00"), base::ErrEOF, 0, 0, "unexpected EOF", base::ErrUnexpectedEOF},
      {"end inside the type", hex("40"), base::ErrEOF, 0, 0, "unexpected EOF", base::ErrUnexpectedEOF},
      {"end inside the length", hex("00 80 00"), base::ErrEOF, 0, 0, "unexpected EOF",
       base::ErrUnexpectedEOF},
      {"end inside the value", hex("00 05 00 01"), base::ErrEOF, 0, 0, "unexpected EOF",
       base::ErrUnexpectedEOF},
      {"stream error at a boundary", {}, base::ErrClosed, 0, 0,
       "use of closed network connection", base::ErrClosed},
      {"stream error inside a value", hex("00 05 00"), base::ErrClosed, 0, 0,
       "use of closed network connection", base::ErrClosed},
  };
  for (const Case& c : cases) {
    // The second pass gives one byte per call, so varints and values have to be put together from
    // short reads with the same result.
    for (size_t chunk : {SIZE_MAX, size_t{1}}) {
      SCOPED_TRACE(c.name + (chunk == 1 ? " (byte by byte)" : ""));
      MemReader r(c.stream, chunk, c.end);
      Bytes buf;
      auto got = Read(r, buf);
      if (c.err.empty()) {
        ASSERT_TRUE(got.ok()) << got.error().text();
        EXPECT_EQ(got->type, c.type);
        EXPECT_EQ(got->value.size(), c.len);
        continue;
      }
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), c.err);
      // Is also accepts an error that wraps the expected one, as the "too large" errors do by
      // adding the type and size. It cannot tell the two ends of stream apart, because
      // ErrUnexpectedEOF wraps ErrEOF, so the next check uses same, which wants ErrEOF itself.
      EXPECT_TRUE(base::Is(got.error(), c.is));
      // Only a stream that ends exactly between capsules is a clean end.
      EXPECT_EQ(got.error().same(base::ErrEOF), c.name == "end of stream before a capsule");
    }
  }
}

TEST(ReadTest, BufferReuse) {
  Bytes stream = cat({hex("00 05"), filler(5), hex("00 02"), filler(2), hex("00 4010"),
                      filler(16)});
  MemReader r(stream);
  Bytes buf(8);
  // Kept to show whether Read wrote into the existing storage or replaced it.
  const uint8_t* first = buf.data();

  auto c = Read(r, buf);  // fits: read in place
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->value.data(), first);
  EXPECT_EQ(buf.size(), 8u);
  // The value is a view into buf, so it has to be compared before the next Read overwrites those
  // bytes.
  EXPECT_EQ(Bytes(c->value.begin(), c->value.end()), filler(5));

  c = Read(r, buf);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->value.data(), first);
  // The buffer is still 8 bytes long and holds leftovers from the first capsule; the length of the
  // view is what marks the end of this value.
  EXPECT_EQ(c->value.size(), 2u);

  c = Read(r, buf);  // larger than the buffer: exactly the length needed
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(buf.size(), 16u);
  // Read swaps in a new vector reserved at exactly 16. Resizing buf in place could leave spare
  // capacity under the vector's own growth rule.
  EXPECT_EQ(buf.capacity(), 16u);
  // The old storage went away in the swap, so first is stale from here on and the view is compared
  // with buf.data() instead.
  EXPECT_EQ(c->value.data(), buf.data());
  EXPECT_EQ(Bytes(c->value.begin(), c->value.end()), filler(16));

  c = Read(r, buf);
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().same(base::ErrEOF));
}

TEST(ReadTest, EveryTruncationIsUnexpected) {
  Bytes stream;
  AppendDatagram(stream, filler(300));
  stream.insert(stream.end(), {0x9a, 0xce, 0x79, 0xec, 0x00});  // an empty DNS assignment
  // Starts at 1 because an empty stream is a clean end, not a truncation.
  for (size_t n = 1; n < stream.size(); n++) {
    MemReader r(Bytes(stream.begin(), stream.begin() + static_cast<ptrdiff_t>(n)));
    Bytes buf;
    auto c = Read(r, buf);
    if (c.ok()) c = Read(r, buf);  // the first capsule was whole
    ASSERT_FALSE(c.ok());
    // The datagram takes 304 bytes: one for the type, two for the length 301, one for the context
    // ID and 300 of packet. A cut at 304 falls between the capsules, so the second Read reports a
    // clean end, and that is the one length excused here.
    EXPECT_TRUE(base::Is(c.error(), base::ErrUnexpectedEOF) || n == 304) << "length " << n;
  }
}

// Gives "" for an empty Error, so one comparison with the err column covers success and failure
// alike.
std::string errText(const base::Error& e) { return e ? e.text() : ""; }

TEST(AddressAssignTest, Table) {
  struct Case {
    std::string name;
    Bytes value;
    std::vector<AssignedPrefix> want;
    std::string err;
  };
  const Bytes v6 = hex("20010db8000000000000000000000000");
  std::vector<Case> cases = {
      {"empty", {}, {}, ""},
      {"IPv4 host", hex("00 04 0a000001 20"), {{0, MustParsePrefix("10.0.0.1/32")}}, ""},
      {"two entries", cat({hex("4100 06"), v6, hex("40"), hex("07 04 c0000200 18")}),
       {{256, MustParsePrefix("2001:db8::/64")}, {7, MustParsePrefix("192.0.2.0/24")}}, ""},
      {"IPv4 /0", hex("01 04 00000000 00"), {{1, MustParsePrefix("0.0.0.0/0")}}, ""},
      {"host bits beyond the length", hex("00 04 0a000001 08"), {},
       "capsule: malformed: prefix 10.0.0.1/8"},
      {"IPv4 length 33", hex("00 04 0a000000 21"), {}, "capsule: malformed: prefix 10.0.0.0/33"},
      {"IPv6 length 129", cat({hex("00 06"), v6, hex("81")}), {},
       "capsule: malformed: prefix 2001:db8::/129"},
      {"IP version 5", hex("00 05 0a000001 20"), {}, "capsule: malformed: address: IP version"},
      {"short request ID", hex("00 04 0a000001 20 40"), {}, "capsule: malformed: request ID"},
      {"no IP version", hex("00"), {}, "capsule: malformed: IP version"},
      {"short address", hex("00 06 2001"), {}, "capsule: malformed: address"},
      {"no prefix length", hex("00 04 0a000001"), {}, "capsule: malformed: prefix length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseAddressAssign(c.value);
    // The error is asked for only when decoding failed; a success stands in as an empty Error.
    EXPECT_EQ(errText(got.ok() ? base::Error() : got.error()), c.err);
    if (!c.err.empty()) {
      EXPECT_TRUE(base::Is(got.error(), ErrMalformed));
      continue;
    }
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.want);
  }
}

TEST(RouteAdvertisementTest, Table) {
  struct Case {
    std::string name;
    Bytes value;
    std::vector<RouteRange> want;
    std::string err;
  };
  std::vector<Case> cases = {
      {"empty", {}, {}, ""},
      {"IPv4 and IPv6, unsorted",
       cat({hex("04 0a000000 0a0000ff 06"),
            hex("06 20010db8000000000000000000000000 20010db8ffffffffffffffffffffffff 00"),
            hex("04 0a000000 0a000000 11")}),
       {{MustParseAddr("10.0.0.0"), MustParseAddr("10.0.0.255"), 6},
        {MustParseAddr("2001:db8::"), MustParseAddr("2001:db8:ffff:ffff:ffff:ffff:ffff:ffff"), 0},
        {MustParseAddr("10.0.0.0"), MustParseAddr("10.0.0.0"), 17}},
       ""},
      {"end below start", hex("04 0a000009 0a000001 00"), {},
       "capsule: malformed: range 10.0.0.9-10.0.0.1"},
      {"IP version 5", hex("05 0a000009 0a000001 00"), {},
       "capsule: malformed: start address: IP version"},
      {"short end address", hex("04 0a000009 0a00"), {}, "capsule: malformed: end address"},
      {"no IP protocol", hex("04 0a000001 0a000009"), {}, "capsule: malformed: IP protocol"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseRouteAdvertisement(c.value);
    EXPECT_EQ(errText(got.ok() ? base::Error() : got.error()), c.err);
    if (!c.err.empty()) {
      EXPECT_TRUE(base::Is(got.error(), ErrMalformed));
      continue;
    }
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.want);
  }
}

// One full DNS configuration: a nameserver with both families, an authentication name and
// service parameters (key 1 twice: the later value wins), an internal and a search domain.
const Bytes kDNSFull = hex(
    "01"                                    // nameserver count
    "000a"                                  // service priority 10
    "01 c0000235"                           // one IPv4 address: 192.0.2.53
    "01 20010db8000000000000000000000035"   // one IPv6 address: 2001:db8::35
    "0b 646e732e6578616d706c65"             // "dns.example"
    "12 0001 0002 6833 0003 0002 0355 0001 0002 6832"  // alpn h3, port 853, alpn h2
    "01 0c 636f72702e6578616d706c65"        // internal: "corp.example"
    "01 07 6578616d706c65");                // search: "example"

TEST(DNSAssignTest, Table) {
  AssignedDNS full;
  Nameserver ns;
  ns.ServicePriority = 10;
  ns.IPv4Addresses = {MustParseAddr("192.0.2.53")};
  ns.IPv6Addresses = {MustParseAddr("2001:db8::35")};
  ns.AuthenticationDomainName = "dns.example";
  // Key 1 is sent as "h3" and then as "h2", and the map keeps the second. The port stays as its
  // two raw bytes, 0x0355 being 853, because parameter values are not interpreted.
  ns.ServiceParameters = {{1, {'h', '2'}}, {3, {0x03, 0x55}}};
  full.Nameservers = {ns};
  full.InternalDomains = {"corp.example"};
  full.SearchDomains = {"example"};

  struct Case {
    std::string name;
    Bytes value;
    std::vector<AssignedDNS> want;
    std::string err;
  };
  // No bytes at all mean no configurations, while three zero counts mean one configuration with
  // nothing in it. A count is refused before any item is read if it exceeds the bytes left: 05
  // with three bytes after it fails as the count, not as a nameserver. The parameter block has its
  // own cursor, so a key cut short inside it, a value cut short inside it and a block longer than
  // the input all report "service parameters".
  std::vector<Case> cases = {
      {"empty", {}, {}, ""},
      {"one empty configuration", hex("00 00 00"), {AssignedDNS{}}, ""},
      {"full", kDNSFull, {full}, ""},
      {"two configurations", cat({kDNSFull, hex("00 01 01 61 00")}),
       {full, AssignedDNS{{}, {"a"}, {}}}, ""},
      {"nameserver without parameters", hex("01 0000 00 00 00 00 00 00"),
       {AssignedDNS{{Nameserver{}}, {}, {}}}, ""},
      {"nameserver count beyond the bytes left", hex("05 00 00 00"), {},
       "capsule: malformed: nameserver count"},
      {"truncated service parameter", hex("01 0000 00 00 00 05 0001 0005 68 00 00"), {},
       "capsule: malformed: service parameters"},
      {"parameter key cut", hex("01 0000 00 00 00 01 00 00 00"), {},
       "capsule: malformed: service parameters"},
      {"parameters longer than the value", hex("01 0000 00 00 00 09 0001"), {},
       "capsule: malformed: service parameters"},
      {"IPv4 address count", hex("01 0000 09 00"), {},
       "capsule: malformed: IPv4 address count"},
      {"short IPv6 address", hex("01 0000 00 01 20010db8"), {},
       "capsule: malformed: IPv6 address"},
      {"authentication domain name cut", hex("01 0000 00 00 05 6162"), {},
       "capsule: malformed: authentication domain name"},
      {"no service priority", hex("01 00"), {}, "capsule: malformed: service priority"},
      {"search domain count", hex("00 00 40"), {}, "capsule: malformed: search domain count"},
      {"internal domain cut", hex("00 01 03 6162"), {}, "capsule: malformed: internal domain"},
      // A broken second configuration takes the good first one with it.
      {"good then broken", cat({kDNSFull, hex("00 00")}), {},
       "capsule: malformed: search domain count"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseDNSAssign(c.value);
    EXPECT_EQ(errText(got.ok() ? base::Error() : got.error()), c.err);
    if (!c.err.empty()) {
      EXPECT_TRUE(base::Is(got.error(), ErrMalformed));
      continue;
    }
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.want);
  }
}

// Each decoder, given a valid value cut anywhere, either decodes the entries before the cut
// (a cut between entries) or fails as malformed: it never reads past its input.
TEST(DecodersTest, EveryTruncation) {
  // The first entry is 7 bytes: ID, version, four address bytes and prefix length. The second has
  // a two-byte ID and an IPv6 address.
  const Bytes addrs = hex("00 04 0a000001 20 4100 06 20010db8000000000000000000000000 40");
  const Bytes routes = hex("04 0a000000 0a0000ff 06 04 0b000000 0b0000ff 00");
  for (size_t n = 0; n < addrs.size(); n++) {
    auto got = ParseAddressAssign(std::span<const uint8_t>(addrs.data(), n));
    // Nothing and exactly one whole entry are the only cuts that decode; at 8 bytes, for example,
    // the lone 41 announces a two-byte ID that is not there.
    EXPECT_EQ(got.ok(), n == 0 || n == 7) << n;
    if (!got.ok()) {
      EXPECT_TRUE(base::Is(got.error(), ErrMalformed));
    }
  }
  for (size_t n = 0; n < routes.size(); n++) {
    auto got = ParseRouteAdvertisement(std::span<const uint8_t>(routes.data(), n));
    // A route entry for IPv4 takes 10 bytes: version, two addresses of four bytes and the
    // protocol.
    EXPECT_EQ(got.ok(), n == 0 || n == 10) << n;
  }
  // The value is a single configuration, so no cut inside it falls between entries and each one
  // must fail. Length 0 is left out because an empty value decodes to an empty list.
  for (size_t n = 1; n < kDNSFull.size(); n++) {
    auto got = ParseDNSAssign(std::span<const uint8_t>(kDNSFull.data(), n));
    ASSERT_FALSE(got.ok()) << n;
    EXPECT_TRUE(base::Is(got.error(), ErrMalformed));
  }
}

}  // namespace
}  // namespace skiffgate::capsule
