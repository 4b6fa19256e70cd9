#pragma once
// The kernel's TUN offloads as pure functions over bytes: the virtio-net header that precedes
// every packet on a device opened with IFF_VNET_HDR, splitting the super-packets the kernel hands
// out (TSO for TCP over IPv4 and IPv6, USO for UDP, checksum offload) into MTU-sized packets with
// complete checksums, and coalescing a batch of TCP segments into super-packets the kernel
// segments again (the way GRO does) when they are written to the device.
//
// Nothing here makes a system call or allocates per packet: the Splitter writes into buffers the
// caller hands it, and the Coalescer works in arrays sized once. Both trust nothing in the bytes:
// every length and offset is checked before it is used. The kernel trusts what we write (a
// coalesced packet's checksum is finished by the kernel, which then takes the payload as
// verified), so the Coalescer merges only segments whose own checksums it verified, and never
// across a gap, a reordering or another flow.
//
// Neither class is thread-safe; each device reader and each writer owns its own.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace skiffgate::tun {

// --- The virtio-net header (struct virtio_net_hdr, linux/virtio_net.h) ---

inline constexpr size_t kVirtioNetHdrLen = 10;

inline constexpr uint8_t kVirtioNeedsCsum = 1;  // finish the checksum at csum_start/csum_offset
inline constexpr uint8_t kVirtioDataValid = 2;  // the checksum was verified (ignored here)

inline constexpr uint8_t kGSONone = 0;
inline constexpr uint8_t kGSOTCPv4 = 1;
inline constexpr uint8_t kGSOUDP = 3;  // IPv4 fragmentation offload: never asked for, refused
inline constexpr uint8_t kGSOTCPv6 = 4;
inline constexpr uint8_t kGSOUDPL4 = 5;  // UDP segmentation (USO), either IP version
inline constexpr uint8_t kGSOECN = 0x80;  // flag bit: the TCP segments carry ECN (CWR on the first)

// The header's fields are little-endian, the order of virtio 1.0; the device asks the kernel for
// it, so that the codec is the same on every host.
struct VirtioNetHdr {
  uint8_t flags = 0;
  uint8_t gso_type = kGSONone;
  uint16_t hdr_len = 0;   // bytes of headers in front of the payload (a hint; we parse our own)
  uint16_t gso_size = 0;  // payload bytes per segment
  uint16_t csum_start = 0;
  uint16_t csum_offset = 0;
  bool operator==(const VirtioNetHdr&) const = default;
};

// Reads the header from the first 10 bytes; ErrMalformedPacket (wrapped) when b is shorter.
base::Result<VirtioNetHdr> ParseVirtioNetHdr(std::span<const uint8_t> b);
// Writes the header into the first 10 bytes of out; out must hold at least 10 bytes.
void EncodeVirtioNetHdr(const VirtioNetHdr& h, std::span<uint8_t> out);

// --- Checksums ---

// The Internet checksum (RFC 1071) of data started from `initial` (a sum of big-endian 16-bit
// words, e.g. a pseudo-header sum), complemented. Data holding a correct checksum gives 0.
uint16_t InternetChecksum(std::span<const uint8_t> data, uint32_t initial = 0);

// True when pkt is an IPv4 packet whose header checksum is right, or IPv6; and, for TCP and UDP
// (IPv6 without extension headers), when the transport checksum is right too. For the tests and
// the fuzz harness: a packet the Splitter wrote or the kernel will accept.
bool ChecksumsValid(std::span<const uint8_t> pkt);

// --- Splitting what the device hands out ---

// Splits one packet read from the device (its virtio-net header parsed, `pkt` the bytes behind
// it) into the packets it stands for: one packet as it was for a plain header, one packet with
// its checksum finished for checksum offload, and gso_size-sized segments for TSO and USO, each
// with its own lengths, IPv4 ID, TCP sequence number and flags, and checksums.
//
//   Splitter s;
//   if (auto err = s.Reset(hdr, pkt)) ...drop...;
//   while (s.Remaining() > 0) n = s.Next(buf);   // buf holds at least s.NextLen() bytes
//
// The Splitter keeps a view of pkt: pkt must stay unchanged until the last Next.
class Splitter {
 public:
  // Checks pkt against its header. An error wraps ErrMalformedPacket (a GSO type we never ask
  // for, a packet whose headers do not match its type or are cut short, lengths that disagree, a
  // checksum position outside the packet); Remaining() is 0 then.
  base::Error Reset(const VirtioNetHdr& h, std::span<const uint8_t> pkt);
  // How many packets are still to come.
  size_t Remaining() const { return count_ - next_; }
  // The IP and transport headers copied to every segment (TSO and USO), else 0.
  size_t HeaderLen() const { return hdrLen_; }
  // True after a Reset that found a TCP super-packet (TSO) not yet handed out.
  bool TCPSuperPacket() const { return kind_ == Kind::kTCP && next_ == 0; }
  // Hands such a super-packet out whole, as one packet with every header field as the kernel
  // wrote it, instead of cutting it: for a reader whose consumer takes TCP segments above the
  // MTU. Its lengths are the super-packet's, which Reset checked; FIN and PSH stay on it,
  // covering all its data. The TCP checksum is finished (the kernel left the pseudo-header sum
  // in it), or with `partial` left as it is, for a consumer that does not sum it. False (and
  // nothing changes) when there is no such packet.
  bool TakeWhole(bool partial = false);
  // The length of the next packet; 0 when none remains.
  size_t NextLen() const;
  // Writes the next packet into out and returns its length; 0 (and nothing written) when none
  // remains or out is shorter than NextLen().
  size_t Next(std::span<uint8_t> out);

 private:
  enum class Kind { kPlain, kCsum, kTCP, kUDP };
  std::span<const uint8_t> pkt_;
  Kind kind_ = Kind::kPlain;
  bool v4_ = false;
  size_t ipLen_ = 0;   // the IP header with IPv6 extension headers
  size_t hdrLen_ = 0;  // IP and transport headers
  size_t mss_ = 0;     // payload per segment
  size_t csumAt_ = 0;  // kCsum: where the checksum goes; sums start at csumFrom_
  size_t csumFrom_ = 0;
  size_t count_ = 0;
  size_t next_ = 0;
};

// --- Coalescing what is written to the device ---

// Groups a batch of IP packets for writing. Consecutive TCP segments of one flow (same addresses
// and ports; same IP header fields apart from length, ID and checksum; ACK with at most PSH, PSH
// only on the last; contiguous sequence numbers; the same acknowledgment, window and options;
// equal payload sizes, the last allowed to be shorter; valid checksums; IPv4 without options or
// fragmentation, IPv6 without extension headers) become one super-packet with a header asking
// the kernel to segment it (TCPV4/TCPV6, gso_size, NEEDS_CSUM with the pseudo-header sum in the
// checksum field). Segments of one flow need not be adjacent in the batch: packets of other flows
// may sit between them; a packet of the flow that does not fit closes the flow's group, so a flow
// is never reordered. Everything else is a group of one with a zero header, left as it was.
//
// Plan rewrites, in place, the IP and TCP headers of the first packet of each group of more than
// one (lengths, IPv4 header checksum, PSH, the partial checksum). The super-packet is the first
// packet followed by the payload (from hdr.hdr_len on) of each further member, in order.
class Coalescer {
 public:
  struct Group {
    VirtioNetHdr hdr;                  // zero for a group of one
    size_t len = 0;                    // the super-packet's length (IP header to the end)
    std::span<const uint32_t> members;  // indexes into the batch, in order; the first leads
  };

  // Arrays for batches of up to maxPackets packets, made once; a larger batch grows them.
  explicit Coalescer(size_t maxPackets);

  // The groups of pkts, in the order of their first packets; valid until the next Plan. Each
  // packet belongs to exactly one group.
  std::span<const Group> Plan(std::span<const std::span<uint8_t>> pkts);

  // Copies a group's super-packet into out (at least g.len bytes); its length. For tests and
  // for devices that cannot write a packet in pieces.
  static size_t Assemble(std::span<const std::span<uint8_t>> pkts, const Group& g,
                         std::span<uint8_t> out);

 private:
  struct state {  // a group while the batch is planned
    uint32_t head = 0, tail = 0, count = 0;
    bool v4 = false;     // the flow: the first member's version and IP header length
    size_t ipLen = 0;
    size_t hdrLen = 0;   // IP and TCP headers of every member
    size_t mss = 0;      // the first member's payload; 0: a group of one that takes nothing
    size_t payload = 0;  // all members' payload
    uint32_t nextSeq = 0;
    bool push = false;   // the last member carries PSH
    bool closed = false;
  };
  void reserve(size_t n);
  void finish(std::span<const std::span<uint8_t>> pkts, state& st, Group& g);

  std::vector<Group> groups_;
  std::vector<state> states_;
  std::vector<uint32_t> members_;  // flat, group after group
  std::vector<uint32_t> chain_;    // per packet: the next member of its group
};

}  // namespace skiffgate::tun
