#pragma once
// Internal to the client package: the HTTP/1.1 response head, read the way Go's net/http reads
// it, with its error texts ("malformed HTTP response \"x\"", "malformed HTTP status code
// \"x\"", "malformed MIME header line: x", base::ErrUnexpectedEOF when the stream ends inside).

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "client/bufio.h"

namespace skiffgate::client {

// The largest response head accepted (status line and header fields).
inline constexpr size_t kMaxResponseHead = 1 << 20;

struct httpResponse {
  std::string proto;  // "HTTP/1.1"
  int status = 0;
  // Header fields in arrival order, names in canonical form ("Capsule-Protocol").
  std::vector<std::pair<std::string, std::string>> header;

  // The first value of the field, or empty; name is compared in canonical form.
  std::string get(std::string_view name) const;
  // The fields as Go prints an http.Header with %v: "map[Key:[v1 v2] Other:[v]]", keys sorted.
  std::string formatHeader() const;
};

// Go's textproto.CanonicalMIMEHeaderKey: "capsule-protocol" becomes "Capsule-Protocol"; a name
// with bytes outside the token set is returned unchanged.
std::string canonicalHeaderKey(std::string_view name);

// Reads the status line and the header fields, leaving what follows in r.
base::Result<httpResponse> readResponse(bufReader& r);

}  // namespace skiffgate::client
