#pragma once
// Transport names and server URLs: the two pieces of the client that the configuration file
// checks before any dialing exists.

#include <string>
#include <string_view>

#include "base/result.h"

namespace skiffgate::client {

// The transport of a session: auto races the three; the others name one.
enum class Transport : uint8_t { kAuto, kH1, kH2, kH3 };

// The stored value: "" for auto, else "h1", "h2" or "h3".
std::string_view Value(Transport t);
// The text form: "auto" for auto, else the value.
std::string_view String(Transport t);

// "h1", "h2", "h3" give themselves and "auto" gives kAuto; case matters. Anything else:
// unknown transport "x": use auto, h3, h2 or h1.
base::Result<Transport> ParseTransport(std::string_view text);

// Checks a server URL (https://host[:port] or https://host[:port]/<network>) and returns its
// authority as written: host or host:port, an IPv6 literal in brackets.
base::Result<std::string> ServerHost(std::string_view url);

// The URL's path without trailing slashes; empty when the URL does not parse.
std::string ServerPath(std::string_view url);

// The network-path rule: empty, or "/" and 1 to 32 of a-z 0-9 - _, after one trailing "/" is
// removed.
bool validNetworkPath(std::string_view path);

}  // namespace skiffgate::client
