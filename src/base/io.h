#pragma once
// The smallest stream interfaces, for code that reads or writes bytes without caring what is
// behind them (a TCP or TLS connection, an HTTP/2 stream, a test pipe). Implementations say in
// their own header whether they may be used from several threads.

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/result.h"

namespace skiffgate::base {

// The end of a stream: Read returns it, with no bytes, once the peer has finished sending.
inline const Error ErrEOF = NewSentinel("EOF");
// The end of a stream in the middle of a record; wraps ErrEOF.
inline const Error ErrUnexpectedEOF = Error::Wrap("unexpected EOF", ErrEOF);
// A read or write on a closed connection or device.
inline const Error ErrClosed = NewSentinel("use of closed network connection");
// A deadline passed before the call could finish ("i/o timeout").
inline const Error ErrTimeout = NewSentinel("i/o timeout");

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads at least one byte into buf (buf not empty), or returns an error (ErrEOF at the end).
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of buf or returns an error; the count is buf.size() on success.
  virtual Result<size_t> Write(std::span<const uint8_t> buf) = 0;
};

class Closer {
 public:
  virtual ~Closer() = default;
  // Closes; calling it more than once is harmless (later calls may return ErrClosed or nothing).
  virtual Error Close() = 0;
};

class ReadWriteCloser : public Reader, public Writer, public Closer {};

// Reads exactly buf.size() bytes. An end of stream before the first byte gives ErrEOF; after
// some bytes, an error wrapping ErrEOF whose text is "unexpected EOF".
Error ReadFull(Reader& r, std::span<uint8_t> buf);

}  // namespace skiffgate::base
