#pragma once

#include <string>
#include <string_view>

#include "capsule/capsule.h"
#include "sysdns/sysdns.h"

namespace skiffgate::sysdns {

// What a nameserver's service parameters (RFC 9460 SvcParamKeys) say about its transport.
struct svcParams {
  sysdns::Proto Proto = sysdns::Proto::kDNS;
  uint16_t Port = 0;
  std::string Path;
};
svcParams params(const capsule::Nameserver& ns);

// A name safe to hand to scutil: letters, digits, '-', '_' and '.', nothing else.
bool plainName(std::string_view name);

// Linux: Apply and Revert against the resolved of the bus at `busAddress` (empty: the system
// bus), so that tests can put a stand-in service on a private bus.
Applied applyResolved(const std::string& busAddress, std::string_view device,
                      std::span<const Server> servers, std::span<const std::string> domains,
                      std::span<const std::string> search);
base::Error revertResolved(const std::string& busAddress, std::string_view device);

}  // namespace skiffgate::sysdns
