#pragma once
// ByteReader and ByteWriter: cursors over byte spans for network-order fields and QUIC varints
// (RFC 9000 section 16). A failed read poisons the reader: every later read fails too, and
// error() names the first field that did not fit. Neither owns its bytes; a span returned by
// ReadBytes is a view into the reader's buffer, valid as long as that buffer is.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace skiffgate::base {

// The largest value a QUIC varint holds (2^62 - 1).
inline constexpr uint64_t kMaxVarint = (uint64_t{1} << 62) - 1;

// Bytes the shortest varint form of v takes (1, 2, 4 or 8); v must be at most kMaxVarint.
constexpr size_t VarintLen(uint64_t v) {
  return v < (1u << 6) ? 1 : v < (1u << 14) ? 2 : v < (1u << 30) ? 4 : 8;
}

class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> data) : data_(data) {}

  // Each read names its field for the error; false leaves the reader poisoned.
  bool ReadU8(uint8_t& v, std::string_view field = "");
  bool ReadU16(uint16_t& v, std::string_view field = "");
  bool ReadU32(uint32_t& v, std::string_view field = "");
  bool ReadU64(uint64_t& v, std::string_view field = "");
  bool ReadVarint(uint64_t& v, std::string_view field = "");
  // A view of the next n bytes.
  bool ReadBytes(size_t n, std::span<const uint8_t>& out, std::string_view field = "");
  bool Skip(size_t n, std::string_view field = "");
  // The rest of the buffer; never fails.
  std::span<const uint8_t> ReadRest();

  size_t Remaining() const { return failed_ ? 0 : data_.size() - pos_; }
  size_t Position() const { return pos_; }
  bool Empty() const { return Remaining() == 0; }
  bool failed() const { return failed_; }
  // The first field that failed, or empty.
  std::string_view failed_field() const { return field_; }
  // "short <field>" for the first failure, or success.
  Error error() const;

 private:
  bool Fail(std::string_view field);

  std::span<const uint8_t> data_;
  size_t pos_ = 0;
  bool failed_ = false;
  std::string field_;
};

// Writes into a fixed span; a write that does not fit fails and poisons the writer.
class ByteWriter {
 public:
  explicit ByteWriter(std::span<uint8_t> buf) : buf_(buf) {}

  bool WriteU8(uint8_t v);
  bool WriteU16(uint16_t v);
  bool WriteU32(uint32_t v);
  bool WriteU64(uint64_t v);
  // The shortest form; false also for a value above kMaxVarint.
  bool WriteVarint(uint64_t v);
  bool WriteBytes(std::span<const uint8_t> b);
  bool WriteBytes(std::string_view s);

  size_t Length() const { return pos_; }
  size_t Remaining() const { return buf_.size() - pos_; }
  bool failed() const { return failed_; }
  std::span<uint8_t> Written() const { return buf_.first(pos_); }

 private:
  bool Reserve(size_t n);

  std::span<uint8_t> buf_;
  size_t pos_ = 0;
  bool failed_ = false;
};

// Appending forms for growable buffers (std::string or std::vector<uint8_t>).
template <typename Buf>
void AppendVarint(Buf& out, uint64_t v) {
  size_t n = VarintLen(v);
  uint8_t tmp[8];
  uint64_t x = v;
  for (size_t i = n; i-- > 0;) {
    tmp[i] = static_cast<uint8_t>(x);
    x >>= 8;
  }
  tmp[0] |= static_cast<uint8_t>((n == 1 ? 0 : n == 2 ? 1 : n == 4 ? 2 : 3) << 6);
  out.insert(out.end(), tmp, tmp + n);
}

template <typename Buf>
void AppendU16(Buf& out, uint16_t v) {
  uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  out.insert(out.end(), b, b + 2);
}

template <typename Buf>
void AppendU32(Buf& out, uint32_t v) {
  uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                  static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  out.insert(out.end(), b, b + 4);
}

// Network-order loads and stores on raw bytes (no bounds checks: the caller has checked).
inline uint16_t LoadU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t LoadU32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
inline void StoreU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void StoreU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace skiffgate::base
