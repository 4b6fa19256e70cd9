#include "base/io.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>

namespace skiffgate::base {
namespace {

// Hands out its chunks one Read at a time, then the given error.
class ChunkReader : public Reader {
 public:
  ChunkReader(std::deque<std::string> chunks, Error end) : chunks_(std::move(chunks)), end_(end) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (chunks_.empty()) return end_;
    std::string& c = chunks_.front();
    size_t n = std::min(buf.size(), c.size());
    std::copy_n(c.begin(), n, buf.begin());
    c.erase(0, n);
    if (c.empty()) chunks_.pop_front();
    return n;
  }

 private:
  std::deque<std::string> chunks_;
  Error end_;
};

TEST(ReadFullTest, Cases) {
  const Error reset = Error::New("read: connection reset by peer");
  struct Case {
    const char* name;
    std::deque<std::string> chunks;
    Error end;
    size_t want_len;
    Error want;  // the sentinel the result must be
    const char* want_text;
  };
  std::vector<Case> cases = {
      {"exact in pieces", {"ab", "c", "d"}, ErrEOF, 4, Error(), ""},
      {"more than needed stays unread", {"abcdef"}, ErrEOF, 4, Error(), ""},
      {"nothing at all", {}, ErrEOF, 4, ErrEOF, "EOF"},
      {"end in the middle", {"ab"}, ErrEOF, 4, ErrUnexpectedEOF, "unexpected EOF"},
      {"another error passes through", {"ab"}, reset, 4, reset, "read: connection reset by peer"},
      {"an empty buffer reads nothing", {}, ErrEOF, 0, Error(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkReader r(c.chunks, c.end);
    std::string buf(c.want_len, '\0');
    Error err = ReadFull(r, std::span(reinterpret_cast<uint8_t*>(buf.data()), buf.size()));
    EXPECT_EQ(err.text(), c.want_text);
    if (c.want) {
      EXPECT_TRUE(err.same(c.want));
    } else {
      EXPECT_EQ(buf, std::string("abcdef").substr(0, c.want_len));
    }
  }
  // A short stream is still an end of stream to callers that only test for ErrEOF.
  EXPECT_TRUE(Is(ErrUnexpectedEOF, ErrEOF));
}

}  // namespace
}  // namespace skiffgate::base
