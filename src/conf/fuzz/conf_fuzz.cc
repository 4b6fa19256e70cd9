// Any text either parses to a record whose canonical text parses back to the same record, or
// fails with a line error; nothing crashes or reads past the text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "conf/conf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto c = skiffgate::conf::Parse(text);
  if (!c.ok()) {
    if (skiffgate::conf::ErrorLine(c.error()) < 0) std::abort();
    return 0;
  }
  auto again = skiffgate::conf::Parse(c->Text());
  if (!again.ok() || !(*again == *c)) std::abort();
  return 0;
}
