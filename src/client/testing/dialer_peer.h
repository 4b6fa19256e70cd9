/*
 * Lets tests run the dialer's steps one at a time. Each static method passes its arguments to the
 * Dialer method of the same name and returns the result unchanged, and the struct keeps no state.
 * To connect in pieces, a test takes the connection from connectTLS and hands it to requestH1 or
 * requestH2, which yield the Session.
 */
#pragma once
// Test access to the dialer's internal steps.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/dialer.h"

namespace skiffgate::client {

struct DialerPeer {
  static base::Result<std::string> host(const Dialer& d) { return d.host(); }
  static std::string templatePath(const Dialer& d) { return d.templatePath(); }
  static std::string network(const Dialer& d, std::string_view kind) { return d.network(kind); }
  static TLSClientConfig tlsConfig(const Dialer& d, std::string_view host, bool quic,
                                   std::vector<std::string> alpn) {
    return d.tlsConfig(host, quic, std::move(alpn));
  }
  static base::Result<std::shared_ptr<TLSConn>> connectTLS(const Dialer& d,
                                                           const base::Context& ctx,
                                                           std::string_view host,
                                                           std::vector<std::string> alpn) {
    return d.connectTLS(ctx, host, std::move(alpn));
  }
  // The pointer is moved on, so a test that wants to inspect the connection afterwards must keep
  // its own shared_ptr copy.
  static base::Result<std::unique_ptr<Session>> requestH1(const Dialer& d,
                                                          const base::Context& ctx,
                                                          std::string_view host,
                                                          std::shared_ptr<TLSConn> conn) {
    return d.requestH1(ctx, host, std::move(conn));
  }
  // Nothing here compares the step with the ALPN result, so the caller must choose the one that
  // fits.
  static base::Result<std::unique_ptr<Session>> requestH2(const Dialer& d,
                                                          const base::Context& ctx,
                                                          std::string_view host,
                                                          std::shared_ptr<TLSConn> conn) {
    return d.requestH2(ctx, host, std::move(conn));
  }
};

}  // namespace skiffgate::client
