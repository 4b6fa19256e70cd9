/*
 * Serialises address, route and DNS records into capsule values, and wraps a finished value in its
 * type and length. Each encoder appends its records back to back with no total count, so a reader
 * goes on until the value ends. Inside a DNS record, lists carry a count and names a byte length,
 * which is what separates one configuration from the next.
 */
#include "testserver/assign.h"

#include "base/bytes.h"

namespace skiffgate::testserver {

namespace {

// Writes 4 or 16 bytes with no length; the reader learns the size from a version byte or, in DNS
// records, from which list the address is in.
void AppendAddr(std::vector<uint8_t>& out, const base::Addr& a) {
  auto b = a.Bytes();
  out.insert(out.end(), b.begin(), b.end());
}

uint8_t Version(const base::Addr& a) { return a.Is4() ? 4 : 6; }

void AppendDomain(std::vector<uint8_t>& out, const std::string& name) {
  base::AppendVarint(out, name.size());
  out.insert(out.end(), name.begin(), name.end());
}

}  // namespace

std::vector<uint8_t> EncodeAddressAssign(const std::vector<capsule::AssignedPrefix>& entries) {
  std::vector<uint8_t> out;
  for (const auto& e : entries) {
    base::AppendVarint(out, e.RequestID);
    out.push_back(Version(e.Prefix.addr()));
    AppendAddr(out, e.Prefix.addr());
    // The largest length, 128, still fits the byte, as 0x80.
    out.push_back(static_cast<uint8_t>(e.Prefix.Bits()));
  }
  return out;
}

std::vector<uint8_t> EncodeRouteAdvertisement(const std::vector<capsule::RouteRange>& entries) {
  std::vector<uint8_t> out;
  for (const auto& e : entries) {
    // One version byte stands for both ends of the range, so StartIP and EndIP must be of the same
    // family.
    out.push_back(Version(e.StartIP));
    AppendAddr(out, e.StartIP);
    AppendAddr(out, e.EndIP);
    out.push_back(e.IPProtocol);
  }
  return out;
}

std::vector<uint8_t> EncodeDNSAssign(const std::vector<capsule::AssignedDNS>& entries) {
  std::vector<uint8_t> out;
  for (const auto& d : entries) {
    base::AppendVarint(out, d.Nameservers.size());
    for (const auto& ns : d.Nameservers) {
      base::AppendU16(out, ns.ServicePriority);
      base::AppendVarint(out, ns.IPv4Addresses.size());
      for (const auto& a : ns.IPv4Addresses) AppendAddr(out, a);
      base::AppendVarint(out, ns.IPv6Addresses.size());
      for (const auto& a : ns.IPv6Addresses) AppendAddr(out, a);
      AppendDomain(out, ns.AuthenticationDomainName);
      // The parameters are preceded by their size in bytes, not their number, so they are
      // collected first. A single parameter with a 4-byte value takes 2 + 2 + 4 = 8 bytes.
      std::vector<uint8_t> params;
      for (const auto& [key, value] : ns.ServiceParameters) {
        base::AppendU16(params, key);
        base::AppendU16(params, static_cast<uint16_t>(value.size()));
        params.insert(params.end(), value.begin(), value.end());
      }
      base::AppendVarint(out, params.size());
      out.insert(out.end(), params.begin(), params.end());
    }
    // Written even when the list is empty: a configuration with nothing in it becomes three zero
    // counts.
    base::AppendVarint(out, d.InternalDomains.size());
    for (const auto& name : d.InternalDomains) AppendDomain(out, name);
    base::AppendVarint(out, d.SearchDomains.size());
    for (const auto& name : d.SearchDomains) AppendDomain(out, name);
  }
  return out;
}

void AppendCapsule(std::vector<uint8_t>& out, uint64_t type, std::span<const uint8_t> value) {
  base::AppendVarint(out, type);
  base::AppendVarint(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
}

}  // namespace skiffgate::testserver
