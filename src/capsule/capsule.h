#pragma once
// Capsules (RFC 9297) of a CONNECT-IP session (RFC 9484) over HTTP/1.1 and HTTP/2: reading one
// capsule from a byte stream, encoding outgoing IP packets as DATAGRAM capsules, and decoding
// the three configuration capsules into the records the sessions and the engine work with.
// The records are also what the HTTP/3 path produces.
//
// Reading and decoding are not synchronised: one reader per stream. Every decoder accepts any
// byte string: it returns records or an error wrapping ErrMalformed, never reads past its input.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "base/io.h"
#include "base/netip.h"
#include "base/result.h"

namespace skiffgate::capsule {

// Capsule types.
inline constexpr uint64_t kTypeDatagram = 0x00;
inline constexpr uint64_t kTypeAddressAssign = 0x01;
inline constexpr uint64_t kTypeAddressRequest = 0x02;
inline constexpr uint64_t kTypeRouteAdvertisement = 0x03;
inline constexpr uint64_t kTypeDNSAssign = 0x1ACE79EC;

// The largest capsule value Read accepts. Writing has no limit.
inline constexpr uint64_t kMaxValueLen = 65600;

// A capsule whose value is longer than kMaxValueLen; the stream is unusable afterwards.
inline const base::Error ErrTooLarge = base::NewSentinel("capsule: too large");
// A configuration capsule whose value does not decode.
inline const base::Error ErrMalformed = base::NewSentinel("capsule: malformed");

// An address prefix assigned by the server.
struct AssignedPrefix {
  uint64_t RequestID = 0;  // the request this answers; 0 when unsolicited
  base::Prefix Prefix;     // masked
  bool operator==(const AssignedPrefix&) const = default;
};

// Destinations StartIP..EndIP (inclusive, one family, start <= end) for IPProtocol (0: all)
// may be sent through the tunnel.
struct RouteRange {
  base::Addr StartIP;
  base::Addr EndIP;
  uint8_t IPProtocol = 0;
  bool operator==(const RouteRange&) const = default;
};

struct Nameserver {
  uint16_t ServicePriority = 0;
  std::vector<base::Addr> IPv4Addresses;
  std::vector<base::Addr> IPv6Addresses;
  std::string AuthenticationDomainName;  // may be empty
  // SvcParamKey (RFC 9460) to its raw value; empty when the nameserver has none.
  std::map<uint16_t, std::vector<uint8_t>> ServiceParameters;
  bool operator==(const Nameserver&) const = default;
};

struct AssignedDNS {
  std::vector<Nameserver> Nameservers;
  std::vector<std::string> InternalDomains;
  std::vector<std::string> SearchDomains;
  bool operator==(const AssignedDNS&) const = default;
};

// One capsule as read. value is a view into the buffer given to Read, valid until that buffer
// is used again or changed.
struct Capsule {
  uint64_t type = 0;
  std::span<const uint8_t> value;
};

// Reads one capsule from r, which should be buffered: the two varints are read a few bytes at
// a time. The value goes into buf, which is reused when it is large enough and otherwise grown
// to exactly the value's length; keep it for the next call. Errors:
//   - base::ErrEOF itself: the stream ended between two capsules (a clean end);
//   - base::ErrUnexpectedEOF (which wraps base::ErrEOF): it ended inside a capsule;
//   - ErrTooLarge (wrapped, "capsule: too large: type 0x0, 65601 bytes"): the stream is unusable;
//   - anything else r returns, unchanged.
base::Result<Capsule> Read(base::Reader& r, std::vector<uint8_t>& buf);

// Appends a DATAGRAM capsule with context ID 0 carrying pkt: varint 0, varint len(pkt) + 1,
// the byte 0x00, pkt. Varints are always in their shortest form.
void AppendDatagram(std::vector<uint8_t>& out, std::span<const uint8_t> pkt);

// The payload decoders. Errors wrap ErrMalformed and name the field that failed
// ("capsule: malformed: request ID"), or the offending prefix or range.
base::Result<std::vector<AssignedPrefix>> ParseAddressAssign(std::span<const uint8_t> value);
base::Result<std::vector<RouteRange>> ParseRouteAdvertisement(std::span<const uint8_t> value);
base::Result<std::vector<AssignedDNS>> ParseDNSAssign(std::span<const uint8_t> value);

}  // namespace skiffgate::capsule
