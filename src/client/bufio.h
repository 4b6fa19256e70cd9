#pragma once
// bufReader: a buffered reader over a stream, for the HTTP/1.1 response head and the capsule
// stream that follows it on the same reader (so bytes that came with the response are kept).
// Internal to the client package. Not synchronised: one reader.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/io.h"
#include "base/result.h"

namespace skiffgate::client {

class bufReader : public base::Reader {
 public:
  bufReader(base::Reader& r, size_t size);

  // Buffered bytes first; a read into a buffer at least as large as ours goes straight to the
  // stream when nothing is buffered.
  base::Result<size_t> Read(std::span<uint8_t> buf) override;

  // One line ending in LF, without the LF and a CR before it. A line longer than max fails with
  // "line too long"; the end of the stream inside a line with base::ErrUnexpectedEOF, before
  // one with base::ErrEOF.
  base::Result<std::string> ReadLine(size_t max);

  size_t Buffered() const { return end_ - start_; }

  // Zero-copy access for a parser that works on the buffer itself: Peek views the buffered
  // bytes, Discard consumes n of them (n <= Buffered()), and Fill reads once more from the
  // stream behind them. A view from Peek stays valid until the next Fill or Grow, which may
  // move the buffered bytes to the front. Fill fails with the stream's error, with
  // "bufio: buffer full" when no byte more fits, and when the stream keeps returning nothing.
  std::span<const uint8_t> Peek() const { return {buf_.data() + start_, end_ - start_}; }
  void Discard(size_t n) { start_ += std::min(n, end_ - start_); }
  base::Error Fill();
  // Enlarges the buffer to size bytes (never shrinks), keeping what is buffered.
  void Grow(size_t size);
  size_t Size() const { return buf_.size(); }

 private:
  base::Error fill();
  void compact();

  base::Reader& r_;
  std::vector<uint8_t> buf_;
  size_t start_ = 0;
  size_t end_ = 0;
};

}  // namespace skiffgate::client
