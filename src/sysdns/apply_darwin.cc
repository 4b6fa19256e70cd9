// macOS: the device's DNS is one dynamic-store entry, written and removed with scutil.

#include "sysdns/sysdns.h"

namespace skiffgate::sysdns {

Applied Apply(std::string_view device, std::span<const Server> servers,
              std::span<const std::string> domains, std::span<const std::string> search) {
  Script s = DarwinScript(device, servers, domains, search);
  Applied out;
  out.skipped = std::move(s.skipped);
  if (!s.text.empty()) out.err = scutil(s.text);
  return out;
}

base::Error Revert(std::string_view device) {
  return scutil("remove " + DarwinKey(device) + "\n");
}

}  // namespace skiffgate::sysdns
