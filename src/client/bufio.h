#pragma once
// bufReader: a buffered reader over a stream, for the HTTP/1.1 response head and the capsule
// stream that follows it on the same reader (so bytes that came with the response are kept).
// Internal to the client package. Not synchronised: one reader.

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

 private:
  base::Error fill();

  base::Reader& r_;
  std::vector<uint8_t> buf_;
  size_t start_ = 0;
  size_t end_ = 0;
};

}  // namespace skiffgate::client
