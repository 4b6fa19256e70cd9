// Splits arbitrary input (a virtio-net header, then the packet) the way the device reader does,
// then coalesces the packets that came out the way the device writer does. Every packet must come
// out with correct checksums and the payload intact; every group the Coalescer forms must split
// back into exactly the packets it was made of, so that the kernel sees what the peer sent.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

#include "tun/offload.h"

namespace {

using namespace skiffgate::tun;
using Bytes = std::vector<uint8_t>;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto h = ParseVirtioNetHdr(in);
  if (!h.ok()) return 0;
  std::span<const uint8_t> pkt = in.subspan(kVirtioNetHdrLen);
  Splitter s;
  if (s.Reset(*h, pkt)) {
    check(s.Remaining() == 0);
    return 0;
  }
  if (s.TCPSuperPacket()) {
    // Taken whole: the packet as it came, its TCP checksum finished over what the field held
    // (the pseudo-header sum the kernel leaves there) or, asked to, left alone.
    size_t ipLen = size_t{pkt[0] & 0x0fu} * 4;
    if (pkt[0] >> 4 == 6) {
      uint8_t proto = pkt[6];
      ipLen = 40;
      while (proto == 0 || proto == 60) {  // Reset walked this chain already
        proto = pkt[ipLen];
        ipLen += (size_t{pkt[ipLen + 1]} + 1) * 8;
      }
    }
    const size_t at = ipLen + 16;
    for (bool partial : {false, true}) {
      Splitter w;
      check(!w.Reset(*h, pkt) && w.TakeWhole(partial) && w.Remaining() == 1);
      Bytes b(w.NextLen());
      check(b.size() == pkt.size() && w.Next(b) == b.size() && w.Remaining() == 0);
      if (partial) {
        check(std::memcmp(b.data(), pkt.data(), pkt.size()) == 0);
        continue;
      }
      const uint32_t pseudo = uint32_t{pkt[at]} << 8 | pkt[at + 1];
      check(InternetChecksum(std::span(b).subspan(ipLen), pseudo) == 0);
      check(std::memcmp(b.data(), pkt.data(), at) == 0);
      check(std::memcmp(b.data() + at + 2, pkt.data() + at + 2, pkt.size() - at - 2) == 0);
    }
  }
  std::vector<Bytes> segs;
  Bytes payload;
  const size_t hdrLen = s.HeaderLen();
  while (s.Remaining() > 0) {
    Bytes b(s.NextLen());
    check(!b.empty());
    check(s.Next(b) == b.size());
    if (hdrLen > 0) {
      check(b.size() >= hdrLen && b.size() <= hdrLen + h->gso_size);
      check(ChecksumsValid(b));
      payload.insert(payload.end(), b.begin() + static_cast<ptrdiff_t>(hdrLen), b.end());
    }
    segs.push_back(std::move(b));
  }
  Bytes spare(70000);
  check(s.Next(spare) == 0);
  if (hdrLen > 0) {
    check(payload.size() == pkt.size() - hdrLen);
    check(std::equal(payload.begin(), payload.end(), pkt.begin() + static_cast<ptrdiff_t>(hdrLen)));
  } else {
    check(segs.size() == 1 && segs[0].size() == pkt.size());
    if (h->flags & kVirtioNeedsCsum) {
      // The field held the pseudo-header sum; with the finished checksum in its place, the sum
      // over the covered bytes and that pseudo-header sum is complete (for a field on a word
      // boundary, as every transport's is).
      const size_t at = size_t{h->csum_start} + h->csum_offset;
      const uint32_t pseudo = uint32_t{pkt[at]} << 8 | pkt[at + 1];
      if (h->csum_offset % 2 == 0) {
        check(InternetChecksum(std::span(segs[0]).subspan(h->csum_start), pseudo) == 0);
      }
      check(std::memcmp(segs[0].data(), pkt.data(), at) == 0);
      check(std::memcmp(segs[0].data() + at + 2, pkt.data() + at + 2, pkt.size() - at - 2) == 0);
    } else {
      check(std::memcmp(segs[0].data(), pkt.data(), pkt.size()) == 0);
    }
  }

  std::vector<Bytes> work = segs;
  std::vector<std::span<uint8_t>> views(work.begin(), work.end());
  Coalescer c(128);
  std::vector<int> seen(segs.size(), 0);
  for (const auto& g : c.Plan(views)) {
    check(!g.members.empty());
    for (uint32_t m : g.members) {
      check(m < segs.size());
      seen[m]++;
    }
    for (size_t k = 1; k < g.members.size(); k++) check(g.members[k] > g.members[k - 1]);
    Bytes wire(g.len);
    check(Coalescer::Assemble(views, g, wire) == g.len);
    if (g.members.size() == 1) {
      check(g.hdr == VirtioNetHdr{});
      check(wire == segs[g.members[0]]);
      continue;
    }
    check(g.len <= 65535);
    Splitter back;
    check(!back.Reset(g.hdr, wire));
    check(back.Remaining() == g.members.size());
    for (uint32_t m : g.members) {
      Bytes b(back.NextLen());
      check(back.Next(b) == b.size());
      check(b == segs[m]);
    }
  }
  for (int n : seen) check(n == 1);
  return 0;
}
