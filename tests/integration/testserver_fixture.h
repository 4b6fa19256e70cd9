#pragma once
// The integration tests' server: a skiffgate-testserver started in-process on 127.0.0.1:0 with
// the default assignments (10.88.0.2/32, fd88::2/128, routes to everything) unless a test
// changes its options. Every test gets a fresh server; its debug log is kept in memory.
//
//   class MyTest : public skiffgate::testing::TestServerFixture {};
//   TEST_F(MyTest, Ready) {
//     StartServer([](Options& o) { o.routes_first = true; });
//     ... dial URL() trusting CertPEM() ...
//     EXPECT_TRUE(server().WaitFor([](const Seen& s) { return s.packets_in == 1; }));
//   }
//
// Helpers speak to the server without the client, for tests of the server itself: DialH1 and
// Trust gives the credentials a client needs; DialTLS returns a TLS connection with the given
// ALPN offer.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/log.h"
#include "base/net.h"
#include "client/tls.h"
#include "testserver/options.h"
#include "testserver/server.h"
#include "testserver/tls.h"

namespace skiffgate::testing {

using testserver::Options;
using testserver::Seen;
using testserver::Server;

class TestServerFixture : public ::testing::Test {
 protected:
  void TearDown() override {
    if (server_) server_->Close();
  }

  // Starts the server with the default options, changed by edit.
  void StartServer(const std::function<void(Options&)>& edit = nullptr,
                   testserver::Deps deps = {}) {
    Options o = testserver::DefaultOptions();
    o.listen = "127.0.0.1:0";
    if (edit) edit(o);
    log_ = std::make_shared<base::log::MemoryHandler>(base::log::Level::Debug);
    if (!deps.logger.Enabled(base::log::Level::Error)) deps.logger = base::log::Logger(log_);
    server_ = std::make_unique<Server>(std::move(o), std::move(deps));
    base::Error err = server_->Start();
    ASSERT_FALSE(err) << err.text();
  }

  Server& server() { return *server_; }
  // "127.0.0.1:port".
  std::string Addr() const { return server_->Addr(); }
  // The server URL, with a network path when one is given: https://127.0.0.1:port/corp.
  std::string URL(const std::string& network = "") const {
    return "https://" + server_->Addr() + (network.empty() ? "" : "/" + network);
  }
  // The server's certificate (PEM), the trust anchor for clients.
  std::string CertPEM() const { return server_->CertPEM(); }
  // The server's log so far, one line per record.
  std::vector<std::string> LogLines() const { return log_ ? log_->Lines() : std::vector<std::string>{}; }

  // Credentials that trust the server's certificate, for clients.
  client::Credentials Trust() const { return testserver::TrustCredentials(CertPEM()).value(); }

  // A TLS connection to the server offering alpn, trusting the server's certificate; sessions
  // go to (and resume from) cache when one is given.
  base::Result<std::shared_ptr<client::TLSConn>> DialTLS(
      std::vector<std::string> alpn, std::shared_ptr<client::SessionCache> cache = nullptr) {
    client::TLSClientConfig cfg;
    cfg.Trust = Trust();
    cfg.ServerName = "localhost";
    cfg.NextProtos = std::move(alpn);
    cfg.ClientSessionCache = std::move(cache);
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(10));
    auto tcp = base::DialTCP(ctx, "tcp", Addr());
    if (!tcp.ok()) {
      cancel();
      return tcp.error();
    }
    auto c = client::TLSConn::Client(ctx, std::move(*tcp), cfg);
    cancel();
    return c;
  }

  std::unique_ptr<Server> server_;
  std::shared_ptr<base::log::MemoryHandler> log_;
};

}  // namespace skiffgate::testing
