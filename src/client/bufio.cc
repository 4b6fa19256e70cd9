/*
 * Keeps unread stream bytes in one vector, between start_ and end_. Read and ReadLine take bytes
 * from start_, while fill and Fill append what the stream delivers at end_. The private fill moves
 * the unread bytes to the front and reads once; the public Fill moves them only when room is short
 * and retries empty reads. Since both access styles share the two offsets, bytes left behind by
 * ReadLine are the first ones that Read or Peek returns.
 */
#include "client/bufio.h"

#include <algorithm>
#include <cstring>

namespace skiffgate::client {

// A zero size would leave no room to read into, so 16 bytes are used instead.
bufReader::bufReader(base::Reader& r, size_t size) : r_(r), buf_(size == 0 ? 16 : size) {}

void bufReader::compact() {
  if (start_ == 0) return;
  // Source and destination can overlap, which memmove allows and memcpy does not.
  std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
  end_ -= start_;
  start_ = 0;
}

base::Error bufReader::Fill() {
  if (start_ == end_) {
    start_ = end_ = 0;
  } else if (buf_.size() - end_ < buf_.size() / 4) {
    // Moving the unconsumed tail (usually part of one capsule) only when room runs short keeps
    // the copying to a fraction of what passes through.
    compact();
  }
  if (end_ == buf_.size()) return base::Error::New("bufio: buffer full");
  for (int idle = 0; idle < 100; idle++) {
    base::Result<size_t> n = r_.Read(std::span(buf_).subspan(end_));
    if (!n.ok()) return n.error();
    if (*n > 0) {
      end_ += std::min(*n, buf_.size() - end_);
      return {};
    }
  }
  return base::Error::New("multiple Read calls return no data or error");
}

void bufReader::Grow(size_t size) {
  if (size <= buf_.size()) return;
  compact();
  buf_.resize(size);
}

base::Error bufReader::fill() {
  compact();
  base::Result<size_t> n = r_.Read(std::span(buf_).subspan(end_));
  if (!n.ok()) return n.error();
  end_ += *n;
  return {};
}

base::Result<size_t> bufReader::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return size_t{0};
  if (start_ == end_) {
    if (buf.size() >= buf_.size()) return r_.Read(buf);
    start_ = end_ = 0;
    base::Error err = fill();
    if (err) return err;
  }
  size_t n = std::min(buf.size(), end_ - start_);
  std::memcpy(buf.data(), buf_.data() + start_, n);
  start_ += n;
  return n;
}

base::Result<std::string> bufReader::ReadLine(size_t max) {
  std::string line;
  for (;;) {
    auto* begin = buf_.data() + start_;
    auto* nl = static_cast<uint8_t*>(std::memchr(begin, '\n', end_ - start_));
    size_t take = nl ? static_cast<size_t>(nl - begin) : end_ - start_;
    // The limit is checked before a CR is dropped, so "ab\r\n" counts as 3.
    if (line.size() + take > max) return base::Error::New("line too long");
    line.append(reinterpret_cast<const char*>(begin), take);
    if (nl) {
      start_ += take + 1;
      // The CR is looked for in line, since it may have arrived in an earlier chunk than the LF.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    start_ = end_ = 0;
    base::Error err = fill();
    if (err) {
      if (base::Is(err, base::ErrEOF)) return line.empty() ? base::ErrEOF : base::ErrUnexpectedEOF;
      return err;
    }
  }
}

}  // namespace skiffgate::client
