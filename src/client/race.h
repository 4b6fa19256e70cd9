#pragma once
// The choice of transport inside Dialer::Dial: the QUIC connection (connectQUIC), HTTP/3
// alone (dialH3), and the automatic dial (dialAuto), which races QUIC against TLS over TCP
// (race), gives QUIC a head start of TCPDelay, takes the first connection that comes up, and
// falls back from HTTP/3 to HTTP/2 to HTTP/1.1 (requestTCP), collecting every failure with its
// prefix ("h3: ", "tcp: ", "h2: ", "h1: ") into one joined error. The not-a-VPN refusal, the
// moved answer and the end of the caller's context end the fall-back at once (done).

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "client/dialer.h"
#include "client/quic_conn.h"
#include "client/tls.h"

namespace skiffgate::client {

// One finished connection attempt of a race.
struct raceResult {
  std::shared_ptr<quicConn> qc;     // the QUIC attempt's connection
  std::shared_ptr<TLSConn> tls;     // the TCP attempt's connection
  base::Error err;
  std::string what;                 // "h3" or "tcp"
};

struct dialerRace {
  static base::Result<std::shared_ptr<quicConn>> connectQUIC(const Dialer& d,
                                                             const base::Context& ctx,
                                                             std::string_view host);
  static base::Result<std::unique_ptr<Session>> requestH3(const Dialer& d, const base::Context& ctx,
                                                          std::string_view host,
                                                          std::shared_ptr<quicConn> qc);
  // The winning connection (qc or tls set), or none with the failures in errs.
  static raceResult race(const Dialer& d, const base::Context& ctx, std::string_view host,
                         std::vector<base::Error>& errs);
  static base::Result<std::unique_ptr<Session>> requestTCP(const Dialer& d,
                                                           const base::Context& ctx,
                                                           std::string_view host,
                                                           std::shared_ptr<TLSConn> conn,
                                                           std::vector<base::Error>& errs);
  static base::Result<std::unique_ptr<Session>> dialAuto(const Dialer& d, const base::Context& ctx,
                                                         std::string_view host);
};

// Whether a result ends the dial as it is: success, the not-a-VPN error, the moved answer, or
// an ended context.
bool done(const base::Context& ctx, const base::Error& err);

// Closes whichever connection the result holds.
void closeConn(raceResult& r);

}  // namespace skiffgate::client
