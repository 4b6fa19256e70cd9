#pragma once
// The server's connections: one thread each, from the TLS handshake to the end.

#include <memory>

#include "base/net.h"
#include "testserver/server.h"
#include "testserver/tls.h"

namespace skiffgate::testserver {

class Conn {
 public:
  Conn(uint64_t id, std::unique_ptr<base::Conn> tcp) : id(id), tcp(std::move(tcp)) {
    raw = this->tcp.get();
  }
  // Ends every blocked call on the connection. The server calls it (under its lock) only while
  // the connection is registered, and the serving thread unregisters before it lets go.
  void Close() { raw->Close(); }

  const uint64_t id;
  std::unique_ptr<base::Conn> tcp;  // until the TLS handshake takes it
  base::Conn* raw;                  // the TCP connection, owned by tcp or by tls
  std::unique_ptr<TLSConn> tls;
};

// Serve one connection after the handshake, until it ends.
class H1Conn {
 public:
  static void Serve(Server& srv, Conn& c);
};
class H2Conn;
void ServeH2(Server& srv, Conn& c);

}  // namespace skiffgate::testserver
