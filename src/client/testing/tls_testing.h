#pragma once
// Test helpers for TLS: a certificate authority and a server certificate made at run time (never
// stored), and a loopback TLS listener for scripted peers.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/net.h"
#include "base/result.h"
#include "client/tls.h"

namespace skiffgate::client::testing {

struct TestPKI {
  // The server's chain and key: a certificate for "localhost", "vpn.test", 127.0.0.1 and ::1
  // signed by the test CA.
  Credentials server;
  // Trust in the test CA alone.
  Credentials trust;
  // Trust in another CA that signed nothing we serve.
  Credentials other_trust;
  // The test CA's certificate (DER).
  std::vector<uint8_t> ca_der;
};

// Made once per process.
const TestPKI& Certs();

// A TLS listener on 127.0.0.1 with an ephemeral port.
class TLSListener {
 public:
  // ALPN protocols the server accepts, in its order of preference.
  explicit TLSListener(std::vector<std::string> alpn = {}, bool tickets = true);
  // "127.0.0.1:port".
  std::string Addr() const { return ln_->Addr(); }
  base::AddrPort AddrPort() const;
  // Accepts one connection and runs the server handshake.
  base::Result<std::shared_ptr<TLSConn>> Accept(const base::Context& ctx = base::Background());
  // Accepts one TCP connection without TLS.
  base::Result<std::unique_ptr<base::Conn>> AcceptRaw();
  void Close() { ln_->Close(); }

 private:
  std::unique_ptr<base::Listener> ln_;
  TLSServerConfig cfg_;
};

// The number of threads of this process (from /proc/self/task).
int ThreadCount();
// The number of open descriptors of this process (from /proc/self/fd).
int FdCount();
// Polls count() until it returns want or `within` has passed (a hook that is still finishing on
// its own thread may hold a closed connection for a moment); returns the last count.
int Settle(const std::function<int()>& count, int want,
           std::chrono::milliseconds within = std::chrono::seconds(2));

}  // namespace skiffgate::client::testing
