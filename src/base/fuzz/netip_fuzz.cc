// libFuzzer harness for address, prefix and address-port parsing: any text either fails with an
// error or gives a value whose text form parses back to the same value.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/netip.h"

namespace base = skiffgate::base;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  if (base::Result<base::Addr> a = base::ParseAddr(in); a.ok()) {
    base::Result<base::Addr> again = base::ParseAddr(a->String());
    if (!again.ok() || !(*again == *a)) abort();
    (void)a->Next();
    (void)a->Prev();
  } else if (a.error().text().empty()) {
    abort();
  }

  if (base::Result<base::Prefix> p = base::ParsePrefix(in); p.ok()) {
    base::Result<base::Prefix> again = base::ParsePrefix(p->String());
    if (!again.ok() || !(*again == *p)) abort();
    base::Prefix m = p->Masked();
    if (!m.Contains(p->addr().WithZone("")) || !m.Overlaps(*p)) abort();
  }

  if (base::Result<base::AddrPort> ap = base::ParseAddrPort(in); ap.ok()) {
    base::Result<base::AddrPort> again = base::ParseAddrPort(ap->String());
    if (!again.ok() || !(*again == *ap)) abort();
  }
  return 0;
}
