// Feeds arbitrary bytes to the control-line decoders, as the daemon and the client read them:
// framing into lines, requests (strict), messages (lenient), method parameters, and the status
// record. Checks that what decodes encodes to a line that decodes to the same thing.

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "ipc/ipc.h"

namespace {

using namespace skiffgate;

void check(bool ok) {
  if (!ok) std::abort();
}

class BytesReader : public base::Reader {
 public:
  explicit BytesReader(std::string_view s) : s_(s) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (s_.empty()) return base::ErrEOF;
    // Small reads, so lines cross refills.
    size_t n = std::min({buf.size(), s_.size(), size_t(13)});
    std::memcpy(buf.data(), s_.data(), n);
    s_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view s_;
};

void request(std::string_view line) {
  auto r = ipc::DecodeRequest(line);
  if (!r.ok()) return;
  std::string again = ipc::Dump(ipc::ToJSON(*r));
  auto r2 = ipc::DecodeRequest(again);
  check(r2.ok() && r2->ID == r->ID && r2->Method == r->Method &&
        r2->Params.has_value() == r->Params.has_value());
  ipc::NameParams n;
  ipc::RulesLoadParams l;
  ipc::Peer p;
  (void)ipc::DecodeParams(r->Params, n);
  (void)ipc::DecodeParams(r->Params, l);
  (void)ipc::DecodeParams(r->Params, p);
  if (r->Params) {
    base::Error err = ipc::DecodeParams(r->Params, n);
    check(!err || ipc::IsCode(err, ipc::kInvalid));
    (void)ipc::ParseStatus(*r->Params);
  }
}

void message(std::string_view line) {
  auto m = ipc::DecodeMessage(line);
  if (!m.ok()) return;
  auto m2 = ipc::DecodeMessage(ipc::Dump(ipc::ToJSON(*m)));
  check(m2.ok() && m2->ID == m->ID && m2->Event == m->Event &&
        m2->Error.has_value() == m->Error.has_value());
  if (m->Result) {
    auto s = ipc::ParseStatus(*m->Result);
    if (s.ok()) check(ipc::ParseStatus(ipc::ToJSON(*s)).ok());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  BytesReader r(text);
  ipc::LineReader lr(r);
  for (;;) {
    auto line = lr.ReadLine();
    if (!line.ok()) break;
    check(line->size() < ipc::kMaxLine);
    check(line->empty() || (line->back() != '\n' && line->back() != '\r'));
    request(*line);
    message(*line);
  }
  return 0;
}
