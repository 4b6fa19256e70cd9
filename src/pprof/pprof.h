#pragma once
// The debugging profile endpoint: an HTTP server on a loopback address with five routes under
// /debug/pprof/: the index, the command line, a CPU profile (gperftools), symbol lookup for
// program addresses, and execution traces (not available in this runtime: the route says so).
// Both roles of the executable can open it; it serves until the process ends.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace httplib {
class Server;
}

namespace skiffgate::pprof {

// No error when address is host:port with a loopback host: "localhost", or an IPv4 or IPv6
// loopback address (127.0.0.0/8, ::1, or 127.0.0.0/8 in IPv4-mapped form).
base::Error Check(std::string_view address);

// Installs the five routes on s. Requests are served on the server's own threads.
void Handler(httplib::Server& s);

struct Server {
  std::string address;          // the bound host:port (port 0 in the request becomes the real one)
  std::function<void()> close;  // stops serving and joins the server's task
};

// Checks the address, listens on TCP there and serves Handler's routes on a task of its own.
// Listening failures come back as "pprof: listen tcp ADDR: <reason>".
base::Result<Server> Start(std::string_view address);

}  // namespace skiffgate::pprof
