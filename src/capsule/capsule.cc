#include "capsule/capsule.h"

#include <array>
#include <string_view>
#include <utility>

#include "base/bytes.h"

namespace skiffgate::capsule {

namespace {

using base::Addr;
using base::Error;

// Reads exactly buf.size() bytes. An end of stream before the first byte is a plain end only
// where the caller says a capsule may end (boundary); anywhere else it is base::ErrUnexpectedEOF.
Error readFull(base::Reader& r, std::span<uint8_t> buf, bool boundary) {
  size_t got = 0;
  int idle = 0;
  while (got < buf.size()) {
    base::Result<size_t> n = r.Read(buf.subspan(got));
    if (!n.ok()) {
      if (!n.error().same(base::ErrEOF)) return n.error();
      return boundary && got == 0 ? base::ErrEOF : base::ErrUnexpectedEOF;
    }
    if (*n == 0) {
      // A reader must return data or an error; one that keeps doing neither would spin here.
      if (++idle >= 100) return Error::New("multiple Read calls return no data or error");
      continue;
    }
    idle = 0;
    got += *n;
  }
  return Error();
}

// Reads one varint; only its first byte may meet a clean end of stream.
Error readVarint(base::Reader& r, uint64_t& v, bool boundary) {
  uint8_t b[8];
  RETURN_IF_ERROR(readFull(r, std::span<uint8_t>(b, 1), boundary));
  size_t n = size_t{1} << (b[0] >> 6);
  if (n > 1) RETURN_IF_ERROR(readFull(r, std::span<uint8_t>(b + 1, n - 1), false));
  uint64_t x = b[0] & 0x3f;
  for (size_t i = 1; i < n; i++) x = x << 8 | b[i];
  v = x;
  return Error();
}

// decoder: the cursor the payload decoders share. Each step names its field; the first step
// that fails records "capsule: malformed: <field>" and every later step does nothing and yields
// a zero value, so a decoding loop checks ok() once per entry.
class decoder {
 public:
  explicit decoder(std::span<const uint8_t> b) : b_(b) {}

  bool ok() const { return !err_; }
  bool more() const { return ok() && !b_.empty(); }
  const Error& err() const { return err_; }

  void fail(std::string_view what) {
    if (!err_) err_ = base::Errorf("{}: {}", ErrMalformed, what);
    b_ = {};
  }

  uint64_t varint(std::string_view field) {
    if (!ok()) return 0;
    if (b_.empty()) return fail(field), 0;
    size_t n = size_t{1} << (b_[0] >> 6);
    if (b_.size() < n) return fail(field), 0;
    uint64_t x = b_[0] & 0x3f;
    for (size_t i = 1; i < n; i++) x = x << 8 | b_[i];
    b_ = b_.subspan(n);
    return x;
  }

  uint8_t byte(std::string_view field) {
    if (!ok()) return 0;
    if (b_.empty()) return fail(field), 0;
    uint8_t v = b_[0];
    b_ = b_.subspan(1);
    return v;
  }

  uint16_t uint16(std::string_view field) {
    if (!ok()) return 0;
    if (b_.size() < 2) return fail(field), 0;
    uint16_t v = base::LoadU16(b_.data());
    b_ = b_.subspan(2);
    return v;
  }

  std::span<const uint8_t> bytes(uint64_t n, std::string_view field) {
    if (!ok()) return {};
    if (b_.size() < n) return fail(field), std::span<const uint8_t>();
    std::span<const uint8_t> v = b_.first(n);
    b_ = b_.subspan(n);
    return v;
  }

  // An address of IP version 4 or 6; any other version fails as "<field>: IP version".
  Addr addr(uint8_t version, std::string_view field) {
    if (!ok()) return Addr();
    if (version != 4 && version != 6) {
      fail(std::string(field) + ": IP version");
      return Addr();
    }
    std::span<const uint8_t> b = bytes(version == 4 ? 4 : 16, field);
    Addr a;
    if (ok()) Addr::FromSlice(b, a);
    return a;
  }

  // A count of items that each take at least one byte, so it cannot exceed the bytes left.
  uint64_t count(std::string_view field) {
    uint64_t n = varint(field);
    if (ok() && n > b_.size()) return fail(field), 0;
    return n;
  }

  std::string domain(std::string_view field) {
    uint64_t n = varint(field);
    std::span<const uint8_t> b = bytes(n, field);
    return std::string(b.begin(), b.end());
  }

 private:
  std::span<const uint8_t> b_;
  Error err_;
};

}  // namespace

base::Result<Capsule> Read(base::Reader& r, std::vector<uint8_t>& buf) {
  uint64_t type = 0;
  uint64_t length = 0;
  RETURN_IF_ERROR(readVarint(r, type, true));
  RETURN_IF_ERROR(readVarint(r, length, false));
  if (length > kMaxValueLen) {
    return base::Errorf("{}: type {:#x}, {} bytes", ErrTooLarge, type, length);
  }
  if (buf.size() < length) {
    // Exactly the length needed; the caller keeps the larger buffer for the next capsule.
    std::vector<uint8_t> grown;
    grown.reserve(length);
    grown.resize(length);
    buf.swap(grown);
  }
  std::span<uint8_t> value(buf.data(), length);
  RETURN_IF_ERROR(readFull(r, value, false));
  return Capsule{type, value};
}

void AppendDatagram(std::vector<uint8_t>& out, std::span<const uint8_t> pkt) {
  base::AppendVarint(out, kTypeDatagram);
  base::AppendVarint(out, pkt.size() + 1);
  out.push_back(0);  // context ID 0: a whole IP packet
  out.insert(out.end(), pkt.begin(), pkt.end());
}

base::Result<std::vector<AssignedPrefix>> ParseAddressAssign(std::span<const uint8_t> value) {
  std::vector<AssignedPrefix> out;
  decoder d(value);
  while (d.more()) {
    uint64_t id = d.varint("request ID");
    uint8_t version = d.byte("IP version");
    Addr a = d.addr(version, "address");
    uint8_t bits = d.byte("prefix length");
    if (!d.ok()) break;
    base::Prefix p(a, bits);
    if (!p.IsValid() || p.Masked() != p) {
      d.fail(fmt::format("prefix {}/{}", a.String(), bits));
      break;
    }
    out.push_back(AssignedPrefix{id, p});
  }
  if (!d.ok()) return d.err();
  return out;
}

base::Result<std::vector<RouteRange>> ParseRouteAdvertisement(std::span<const uint8_t> value) {
  std::vector<RouteRange> out;
  decoder d(value);
  while (d.more()) {
    uint8_t version = d.byte("IP version");
    Addr start = d.addr(version, "start address");
    Addr end = d.addr(version, "end address");
    uint8_t proto = d.byte("IP protocol");
    if (!d.ok()) break;
    if (end < start) {
      d.fail(fmt::format("range {}-{}", start.String(), end.String()));
      break;
    }
    out.push_back(RouteRange{start, end, proto});
  }
  if (!d.ok()) return d.err();
  return out;
}

namespace {

Nameserver parseNameserver(decoder& d) {
  Nameserver ns;
  ns.ServicePriority = d.uint16("service priority");
  uint64_t n4 = d.count("IPv4 address count");
  for (uint64_t i = 0; i < n4 && d.ok(); i++) {
    Addr a = d.addr(4, "IPv4 address");
    if (d.ok()) ns.IPv4Addresses.push_back(a);
  }
  uint64_t n6 = d.count("IPv6 address count");
  for (uint64_t i = 0; i < n6 && d.ok(); i++) {
    Addr a = d.addr(6, "IPv6 address");
    if (d.ok()) ns.IPv6Addresses.push_back(a);
  }
  ns.AuthenticationDomainName = d.domain("authentication domain name");
  uint64_t plen = d.varint("service parameters length");
  std::span<const uint8_t> params = d.bytes(plen, "service parameters");
  decoder p(params);
  while (p.more()) {
    uint16_t key = p.uint16("parameter key");
    uint16_t len = p.uint16("parameter length");
    std::span<const uint8_t> v = p.bytes(len, "parameter value");
    if (!p.ok()) break;
    // A repeated key replaces the earlier value.
    ns.ServiceParameters[key].assign(v.begin(), v.end());
  }
  if (!p.ok()) d.fail("service parameters");
  return ns;
}

}  // namespace

base::Result<std::vector<AssignedDNS>> ParseDNSAssign(std::span<const uint8_t> value) {
  std::vector<AssignedDNS> out;
  decoder d(value);
  while (d.more()) {
    AssignedDNS dns;
    uint64_t nns = d.count("nameserver count");
    for (uint64_t i = 0; i < nns && d.ok(); i++) dns.Nameservers.push_back(parseNameserver(d));
    uint64_t ni = d.count("internal domain count");
    for (uint64_t i = 0; i < ni && d.ok(); i++) {
      dns.InternalDomains.push_back(d.domain("internal domain"));
    }
    uint64_t ns = d.count("search domain count");
    for (uint64_t i = 0; i < ns && d.ok(); i++) {
      dns.SearchDomains.push_back(d.domain("search domain"));
    }
    if (!d.ok()) break;
    out.push_back(std::move(dns));
  }
  // A DNS assignment that does not decode gives no configuration at all.
  if (!d.ok()) return d.err();
  return out;
}

}  // namespace skiffgate::capsule
