#pragma once
// The server's connections: one thread each, from the TLS handshake to the end.

#include <memory>

#include "client/tls.h"
#include "testserver/server.h"

namespace skiffgate::testserver {

class Conn {
 public:
  Conn(uint64_t id, std::shared_ptr<client::TLSConn> tls) : id(id), tls(std::move(tls)) {}
  // Ends every blocked call on the connection; any thread.
  void Close() { tls->Close(); }

  const uint64_t id;
  const std::shared_ptr<client::TLSConn> tls;
};

// Resets the TCP connection under tls: the peer sees "connection reset by peer".
void ResetConnection(client::TLSConn& tls);

// Serve one connection after the handshake, until it ends.
class H1Conn {
 public:
  static void Serve(Server& srv, Conn& c);
};
class H2Conn;
void ServeH2(Server& srv, Conn& c);

}  // namespace skiffgate::testserver
