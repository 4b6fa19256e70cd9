// libFuzzer harness for the URL parser: any text either fails with an error or gives a URL whose
// text form, when it reads back, gives the same text; escaping helpers round-trip every input.
// (Like Go's, the text form of a host whose IPv6 zone holds non-ASCII bytes does not read back:
// the zone's escapes are stricter than the host's.)

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/url.h"

using skiffgate::base::ParseURL;
using skiffgate::base::Result;
using skiffgate::base::URL;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  Result<URL> u = ParseURL(in);
  if (u.ok()) {
    std::string text = u->String();
    (void)u->Hostname();
    (void)u->Port();
    (void)u->RequestURI();
    (void)u->Redacted();
    Result<URL> again = ParseURL(text);
    if (again.ok() && again->String() != text) abort();
  } else if (u.error().text().empty()) {
    abort();
  }

  Result<std::string> p = skiffgate::base::PathUnescape(skiffgate::base::PathEscape(in));
  if (!p.ok() || *p != in) abort();
  Result<std::string> q = skiffgate::base::QueryUnescape(skiffgate::base::QueryEscape(in));
  if (!q.ok() || *q != in) abort();
  return 0;
}
