#include "base/io.h"

namespace skiffgate::base {

Error ReadFull(Reader& r, std::span<uint8_t> buf) {
  size_t n = 0;
  int idle = 0;
  while (n < buf.size()) {
    Result<size_t> got = r.Read(buf.subspan(n));
    if (!got.ok()) {
      if (Is(got.error(), ErrEOF)) return n == 0 ? ErrEOF : ErrUnexpectedEOF;
      return got.error();
    }
    if (*got == 0) {
      // A reader that keeps returning nothing would spin here forever.
      if (++idle >= 100) return Error::New("multiple Read calls return no data or error");
      continue;
    }
    idle = 0;
    n += *got;
  }
  return Error();
}

}  // namespace skiffgate::base
