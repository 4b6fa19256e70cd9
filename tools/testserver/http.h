#pragma once
// What the HTTP/1.1 and HTTP/2 sides of the server share: the request template, Basic
// authorization, the choice of answer (faults included), and a buffered reader.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/io.h"
#include "testserver/options.h"
#include "testserver/server.h"

namespace skiffgate::testserver {

// Whether path (query ignored) is /.well-known/masque/ip/*/*/ or
// /<network>/.well-known/masque/ip/*/*/, each asterisk also accepted percent-encoded (%2A or
// %2a). network gets the <network> part ("" for the root). A network must be 1 to 32 of a-z,
// 0-9, '-' and '_'; with `networks` not empty it must also be one of them.
bool MatchTemplate(std::string_view path, const std::vector<std::string>& networks,
                   std::string& network);

// Reads the Authorization header of req (Basic) into req.user and sets req.authorized: true
// when no user is required, or when user and password match (compared in constant time).
void CheckAuth(Request& req, const Options& o);

// The answer to a request. status 0 means success (101 over HTTP/1.1, 200 over HTTP/2).
struct Verdict {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // extra fields of a refusal
};

// Decides the answer: 404 for a path outside the template, 400 for a request that is not a
// well-formed CONNECT-IP request, 401 for missing or wrong credentials, then the configured
// faults (-moved, -status), else success.
Verdict Decide(Request& req, const Options& o, bool well_formed);

// The reason phrase of a status ("Not Found"); "Status" for unknown ones.
std::string_view ReasonPhrase(int status);

// Case-insensitive ASCII comparison, and whether a comma-separated header value holds token.
bool EqualFold(std::string_view a, std::string_view b);
bool HasToken(std::string_view value, std::string_view token);

// A buffered reader: HTTP/1.1 reads the request head through it, and the capsules that follow
// come from the same buffer, so bytes that arrived with the head are not lost.
class BufReader final : public base::Reader {
 public:
  explicit BufReader(base::Reader& r, size_t size = 16384) : r_(r), buf_(size) {}
  base::Result<size_t> Read(std::span<uint8_t> out) override;
  // One line without its CR LF (or LF). A line longer than max fails.
  base::Result<std::string> ReadLine(size_t max);

 private:
  base::Error Fill();
  base::Reader& r_;
  std::vector<uint8_t> buf_;
  size_t start_ = 0;
  size_t end_ = 0;
};

}  // namespace skiffgate::testserver
