/*
 * Reads and writes go through one bounds check each before touching the span, and the position
 * moves only after the check has passed. The reader funnels its failures through Fail, after which
 * Remaining() reports 0; the writer does the same job in Reserve. A failed call leaves the output
 * argument or the buffer unchanged, so callers may run several calls and test failed() once at the
 * end.
 */
#include "base/bytes.h"

#include <cstring>

namespace skiffgate::base {

// Keeps the first field name only, and returns false so that a read can return its result
// directly.
bool ByteReader::Fail(std::string_view field) {
  if (!failed_) {
    failed_ = true;
    field_ = std::string(field);
  }
  return false;
}

Error ByteReader::error() const {
  if (!failed_) return Error();
  return Error::New(field_.empty() ? std::string("short read") : "short " + field_);
}

bool ByteReader::ReadU8(uint8_t& v, std::string_view field) {
  if (Remaining() < 1) return Fail(field);
  v = data_[pos_++];
  return true;
}

bool ByteReader::ReadU16(uint16_t& v, std::string_view field) {
  if (Remaining() < 2) return Fail(field);
  v = LoadU16(data_.data() + pos_);
  pos_ += 2;
  return true;
}

bool ByteReader::ReadU32(uint32_t& v, std::string_view field) {
  if (Remaining() < 4) return Fail(field);
  v = LoadU32(data_.data() + pos_);
  pos_ += 4;
  return true;
}

bool ByteReader::ReadU64(uint64_t& v, std::string_view field) {
  if (Remaining() < 8) return Fail(field);
  v = uint64_t{LoadU32(data_.data() + pos_)} << 32 | LoadU32(data_.data() + pos_ + 4);
  pos_ += 8;
  return true;
}

bool ByteReader::ReadVarint(uint64_t& v, std::string_view field) {
  if (Remaining() < 1) return Fail(field);
  // The top two bits of the first byte give the length as a power of two. For 0x41 0x2c they are
  // 1, so n is 2, and the value is 0x01 << 8 | 0x2c = 300.
  size_t n = size_t{1} << (data_[pos_] >> 6);
  if (Remaining() < n) return Fail(field);
  uint64_t x = data_[pos_] & 0x3f;
  for (size_t i = 1; i < n; i++) x = x << 8 | data_[pos_ + i];
  pos_ += n;
  v = x;
  return true;
}

bool ByteReader::ReadBytes(size_t n, std::span<const uint8_t>& out, std::string_view field) {
  if (Remaining() < n) return Fail(field);
  out = data_.subspan(pos_, n);
  pos_ += n;
  return true;
}

bool ByteReader::Skip(size_t n, std::string_view field) {
  if (Remaining() < n) return Fail(field);
  pos_ += n;
  return true;
}

std::span<const uint8_t> ByteReader::ReadRest() {
  if (failed_) return {};
  auto rest = data_.subspan(pos_);
  pos_ = data_.size();
  return rest;
}

bool ByteWriter::Reserve(size_t n) {
  // The flag is tested as well because the writer's Remaining() ignores it: without it, a one-byte
  // write could succeed after a two-byte one had failed, leaving a gap in the message.
  if (failed_ || Remaining() < n) {
    failed_ = true;
    return false;
  }
  return true;
}

bool ByteWriter::WriteU8(uint8_t v) {
  if (!Reserve(1)) return false;
  buf_[pos_++] = v;
  return true;
}

bool ByteWriter::WriteU16(uint16_t v) {
  if (!Reserve(2)) return false;
  StoreU16(buf_.data() + pos_, v);
  pos_ += 2;
  return true;
}

bool ByteWriter::WriteU32(uint32_t v) {
  if (!Reserve(4)) return false;
  StoreU32(buf_.data() + pos_, v);
  pos_ += 4;
  return true;
}

bool ByteWriter::WriteU64(uint64_t v) {
  if (!Reserve(8)) return false;
  StoreU32(buf_.data() + pos_, static_cast<uint32_t>(v >> 32));
  StoreU32(buf_.data() + pos_ + 4, static_cast<uint32_t>(v));
  pos_ += 8;
  return true;
}

bool ByteWriter::WriteVarint(uint64_t v) {
  if (v > kMaxVarint) {
    failed_ = true;
    return false;
  }
  size_t n = VarintLen(v);
  if (!Reserve(n)) return false;
  uint64_t x = v;
  for (size_t i = n; i-- > 0;) {
    buf_[pos_ + i] = static_cast<uint8_t>(x);
    x >>= 8;
  }
  // The range check above keeps the top two bits free for the length code. For 300 the loop stores
  // 0x01 0x2c, and code 1 turns the first byte into 0x41.
  buf_[pos_] |= static_cast<uint8_t>((n == 1 ? 0 : n == 2 ? 1 : n == 4 ? 2 : 3) << 6);
  pos_ += n;
  return true;
}

bool ByteWriter::WriteBytes(std::span<const uint8_t> b) {
  if (!Reserve(b.size())) return false;
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!b.empty()) std::memcpy(buf_.data() + pos_, b.data(), b.size());
  pos_ += b.size();
  return true;
}

bool ByteWriter::WriteBytes(std::string_view s) {
  return WriteBytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

}  // namespace skiffgate::base
