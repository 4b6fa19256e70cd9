// Frames from a peer: the frame reader with header decoding must refuse anything malformed
// without reading past its input or crashing.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "client/h2frame.h"

namespace {

class Bytes : public skiffgate::base::Reader {
 public:
  Bytes(const uint8_t* data, size_t size) : data_(data, size) {}
  skiffgate::base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (data_.empty()) return skiffgate::base::ErrEOF;
    // Odd-sized reads, so frames straddle them.
    size_t n = std::min({buf.size(), data_.size(), size_t{7}});
    std::copy_n(data_.begin(), n, buf.begin());
    data_ = data_.subspan(n);
    return n;
  }

 private:
  std::span<const uint8_t> data_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace h2 = skiffgate::client::h2;
  Bytes in(data, size);
  h2::HpackDecoder dec(h2::kDefaultHeaderTableSize, 65536);
  h2::FrameReader fr(in);
  fr.SetDecoder(&dec);
  fr.SetMaxReadFrameSize(1 << 20);
  for (int i = 0; i < 1000; i++) {
    auto f = fr.ReadFrame();
    if (!f.ok()) break;
  }
  return 0;
}
