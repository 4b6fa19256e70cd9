#pragma once
// Operations on raw IP packets for the engine's packet path and the direct stack: the two
// addresses of a packet, MSS clamping of TCP SYNs, the last address of a prefix, splitting and
// building ICMP/ICMPv6 packets, and the Internet checksum (RFC 1071).
//
// Every operation takes one complete IP packet starting with its IP header, in network order.
// Nothing here trusts the packet: lengths are checked before any field is read, and a packet
// that does not fit simply gives "not read" / "unchanged". Only ICMPPacket allocates (it returns
// a new packet). All functions are stateless and safe to call from any thread.

#include <cstdint>
#include <span>
#include <vector>

#include "base/netip.h"
#include "base/result.h"

namespace skiffgate::packet {

inline constexpr uint8_t kProtoICMP = 1;
inline constexpr uint8_t kProtoTCP = 6;
inline constexpr uint8_t kProtoICMPv6 = 58;

// The source and destination addresses of an IPv4 (at least 20 bytes) or IPv6 (at least 40
// bytes) packet. Header length, total length and checksums are not examined. False, leaving
// src and dst untouched, for anything else.
bool Addrs(std::span<const uint8_t> pkt, base::Addr& src, base::Addr& dst);

// Lowers the MSS option of a TCP SYN (or SYN-ACK) in place to mtu - 40 over IPv4 and
// mtu - 60 over IPv6, updating the TCP checksum incrementally (RFC 1624). True only when the
// packet was changed; an MSS already small enough, a packet without an MSS option, a fragment,
// IPv6 extension headers or any inconsistent length leave it untouched.
bool ClampMSS(std::span<uint8_t> pkt, int mtu);

// The last address of a prefix: the masked address with every bit after the length set. An
// invalid prefix gives the invalid address. The zone is dropped.
base::Addr LastAddr(const base::Prefix& prefix);

// Splits an ICMP (IPv4, protocol 1) or ICMPv6 (next header 58 directly after the fixed header)
// packet into its addresses and its message (at least 8 bytes). msg is a view into pkt, valid
// as long as pkt is. False for anything else, including fragments and IPv6 extension headers.
bool ICMP(std::span<const uint8_t> pkt, base::Addr& src, base::Addr& dst,
          std::span<const uint8_t>& msg);

// Builds an IPv4 packet (TTL 64) or IPv6 packet (hop limit 255) around an ICMP or ICMPv6
// message, with the header checksum (IPv4) and the message's checksum filled in. The source's
// family decides; an IPv4 source needs an IPv4 (or IPv4-mapped) destination. Errors: a message
// shorter than 4 bytes, too long for the packet's length field, or unusable addresses.
base::Result<std::vector<uint8_t>> ICMPPacket(const base::Addr& src, const base::Addr& dst,
                                              std::span<const uint8_t> msg);

// The pseudo-header sum (RFC 8200 section 8.1, and the IPv4 form of RFC 793): the address
// bytes as big-endian 16-bit words, plus the protocol, plus the upper-layer length. Unfolded
// and not complemented: it is the starting sum for Checksum.
uint32_t PseudoHeaderSum(const base::Addr& src, const base::Addr& dst, uint8_t proto,
                         uint32_t length);

// The Internet checksum (RFC 1071) of data, starting from `initial`: big-endian 16-bit words
// (an odd last byte is the high byte of a word), carries folded, the one's complement returned.
// Data that already holds a correct checksum gives 0.
uint16_t Checksum(std::span<const uint8_t> data, uint32_t initial = 0);

}  // namespace skiffgate::packet
