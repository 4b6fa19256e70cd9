// Reads capsules from arbitrary bytes and decodes every configuration capsule, also giving the
// whole input to each decoder. Any input must give capsules or an error, never a crash or a read
// past the input; what decodes must hold the records' invariants.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "capsule/capsule.h"

namespace {

using namespace skiffgate;

class memReader : public base::Reader {
 public:
  explicit memReader(std::span<const uint8_t> b) : b_(b) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (b_.empty()) return base::ErrEOF;
    // Small, uneven pieces, as a network stream hands them out.
    size_t n = std::min({buf.size(), b_.size(), size_t{1} + b_[0] % 7});
    std::memcpy(buf.data(), b_.data(), n);
    b_ = b_.subspan(n);
    return n;
  }

 private:
  std::span<const uint8_t> b_;
};

void check(bool ok) {
  if (!ok) std::abort();
}

void decode(uint64_t type, std::span<const uint8_t> v) {
  if (type == capsule::kTypeAddressAssign) {
    auto r = capsule::ParseAddressAssign(v);
    if (!r.ok()) {
      check(base::Is(r.error(), capsule::ErrMalformed));
      return;
    }
    for (const auto& p : *r) check(p.Prefix.IsValid() && p.Prefix.Masked() == p.Prefix);
  } else if (type == capsule::kTypeRouteAdvertisement) {
    auto r = capsule::ParseRouteAdvertisement(v);
    if (!r.ok()) {
      check(base::Is(r.error(), capsule::ErrMalformed));
      return;
    }
    for (const auto& rr : *r) {
      check(rr.StartIP.BitLen() == rr.EndIP.BitLen() && !(rr.EndIP < rr.StartIP));
    }
  } else if (type == capsule::kTypeDNSAssign) {
    auto r = capsule::ParseDNSAssign(v);
    if (!r.ok()) {
      check(base::Is(r.error(), capsule::ErrMalformed));
      return;
    }
    for (const auto& d : *r) {
      for (const auto& ns : d.Nameservers) {
        for (const auto& a : ns.IPv4Addresses) check(a.Is4());
        for (const auto& a : ns.IPv6Addresses) check(a.Is6());
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  memReader r(in);
  std::vector<uint8_t> buf(16);
  size_t total = 0;
  for (;;) {
    auto c = capsule::Read(r, buf);
    if (!c.ok()) break;
    check(c->value.size() <= capsule::kMaxValueLen);
    total += c->value.size();
    check(total <= size);
    decode(c->type, c->value);
  }
  decode(capsule::kTypeAddressAssign, in);
  decode(capsule::kTypeRouteAdvertisement, in);
  decode(capsule::kTypeDNSAssign, in);
  return 0;
}
