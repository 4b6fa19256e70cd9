// Response heads from a server: readResponse must refuse anything malformed without crashing or
// growing past its limit.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "client/http1.h"

namespace {

class Bytes : public skiffgate::base::Reader {
 public:
  Bytes(const uint8_t* data, size_t size) : data_(data, size) {}
  skiffgate::base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (data_.empty()) return skiffgate::base::ErrEOF;
    size_t n = std::min(buf.size(), data_.size());
    std::copy_n(data_.begin(), n, buf.begin());
    data_ = data_.subspan(n);
    return n;
  }

 private:
  std::span<const uint8_t> data_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes in(data, size);
  skiffgate::client::bufReader r(in, 4096);
  auto resp = skiffgate::client::readResponse(r);
  if (resp.ok()) {
    (void)resp->formatHeader();
    (void)resp->get("Upgrade");
  }
  return 0;
}
