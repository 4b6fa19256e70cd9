#pragma once
// The BSD records of the macOS layer, as portable functions that build and read bytes: routing
// messages (rt_msghdr and its socket addresses), interface requests (ifreq, ifaliasreq,
// in6_aliasreq) and the walk over the kernel's route dump. Multi-byte integers are
// little-endian (the Mac's host order), addresses in network order. The Apple layer writes these
// bytes to a routing socket or passes them to ioctl; the tests pin them byte for byte.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/netip.h"

namespace skiffgate::ifconfig {

// Routing message types and flags (Darwin's numbers).
inline constexpr uint8_t kRtmVersion = 5;
inline constexpr uint8_t kRtmAdd = 1;
inline constexpr uint8_t kRtmDelete = 2;
inline constexpr uint8_t kRtmChange = 3;
inline constexpr uint32_t kRtfUp = 0x1;
inline constexpr uint32_t kRtfGateway = 0x2;
inline constexpr uint32_t kRtfHost = 0x4;
inline constexpr uint32_t kRtfStatic = 0x800;
inline constexpr uint32_t kRtfProto1 = 0x8000;
inline constexpr uint32_t kRtfIfscope = 0x1000000;
inline constexpr size_t kRtMsghdrLen = 92;
inline constexpr uint8_t kDarwinAFInet = 2;
inline constexpr uint8_t kDarwinAFInet6 = 30;
inline constexpr uint8_t kDarwinAFLink = 18;
inline constexpr uint16_t kDarwinIffUp = 0x1;

// The interface ioctls.
inline constexpr unsigned long kSIOCSIFMTU = 0x80206934;
inline constexpr unsigned long kSIOCGIFFLAGS = 0xC0206911;
inline constexpr unsigned long kSIOCSIFFLAGS = 0x80206910;
inline constexpr unsigned long kSIOCAIFADDR = 0x8040691A;
inline constexpr unsigned long kSIOCAIFADDR_IN6 = 0x8080691A;

// The mask of a prefix length as an address of the family (bits leading one bits).
base::Addr prefixMask(int bits, int bitlen);

// Appends a socket address of the address's family: sockaddr_in (16 bytes) or sockaddr_in6 (28
// bytes, with scopeId in its last four). The zone is not written.
void putSockaddr(std::vector<uint8_t>& out, const base::Addr& a, uint32_t scopeId = 0);
// Writes a 16-byte sockaddr_in of an IPv4 address into out.
void putSockaddrIn(std::span<uint8_t> out, const base::Addr& a);
// Appends a 20-byte link address (sockaddr_dl) naming the interface index.
void putSockaddrDl(std::vector<uint8_t>& out, uint16_t ifindex);

// The network route message: RTF_UP|RTF_STATIC, destination (masked), the interface's link
// address as gateway, netmask. 144 bytes for IPv4, 168 for IPv6.
std::vector<uint8_t> encodeRoute(uint8_t type, uint16_t ifindex, const base::Prefix& p);
// The host route message: destination and gateway. Without a gateway (empty address) the
// gateway is the interface's link address (flags 0x8805); with one, its socket address (flags
// 0x8807), an IPv6 link-local gateway carrying the interface index as scope id.
std::vector<uint8_t> encodeHostRoute(uint8_t type, uint16_t ifindex, const base::Addr& dst,
                                     const base::Addr& gw);

// The network route message through a gateway: like encodeRoute, but with the gateway's socket
// address (flags RTF_UP|RTF_GATEWAY|RTF_STATIC, 0x803), an IPv6 link-local gateway carrying the
// interface index as scope id; without a gateway (empty address) it is encodeRoute's message.
// 140 bytes for IPv4, 176 for IPv6.
std::vector<uint8_t> encodeGatewayRoute(uint8_t type, uint16_t ifindex, const base::Prefix& p,
                                        const base::Addr& gw);

// A 32-byte ifreq with the name (at most 16 bytes copied) and a zero value.
std::array<uint8_t, 32> encodeIfreq(std::string_view name);
// The same with a 32-bit MTU as value.
std::array<uint8_t, 32> encodeIfreqMTU(std::string_view name, uint32_t mtu);
// The 64-byte IPv4 alias request: address, the same address as destination, the netmask.
std::array<uint8_t, 64> encodeIfaliasreq(std::string_view name, const base::Prefix& p);
// The 128-byte IPv6 alias request: address, prefix mask, no DAD, infinite lifetimes.
std::array<uint8_t, 128> encodeIn6Aliasreq(std::string_view name, const base::Prefix& p);

// The address in a socket address: IPv4 from a sockaddr_in, IPv6 from a sockaddr_in6 (a
// link-local one with the embedded scope cleared and `zone` as zone); otherwise the empty address.
base::Addr sockaddrAddr(std::span<const uint8_t> sa, std::string_view zone = "");

// One default route of the table.
struct defaultRoute {
  int index = 0;
  uint32_t metric = 0;  // left 0: the kernel's order decides
};

// The usable default routes of a dump, in table order: up, not host, not interface-scoped,
// with an interface index.
std::vector<defaultRoute> parseDefaultRoutes(std::span<const uint8_t> dump, bool ipv6);
// The gateway of the interface's default route: the first unscoped one, else the first scoped
// one; nullopt when it has none. The address may be empty (a default route through a link).
std::optional<base::Addr> parseDefaultGateway(std::span<const uint8_t> dump, bool ipv6,
                                              int ifindex, std::string_view ifname);
// The interface indexes of the unscoped routes whose destination and length equal the (masked)
// prefix, in table order, repeats included.
std::vector<int> routeIndexes(std::span<const uint8_t> dump, const base::Prefix& masked);

}  // namespace skiffgate::ifconfig
