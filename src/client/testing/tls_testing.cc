/*
 * Makes a test PKI in memory, serves it from a loopback listener, and counts threads and
 * descriptors for leak checks. Certs runs make once and keeps the result for the process; each
 * TLSListener takes its server credentials from there, and Accept passes them to TLSConn::Server.
 * A setup error seen by check, or a failed listen, aborts the process instead of being returned.
 */
#include "client/testing/tls_testing.h"

#include <dirent.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <cstdlib>
#include <ctime>
#include <thread>

namespace skiffgate::client::testing {

namespace {

// Owns its handle and frees it on destruction, so pass it by reference: a copy would free the same
// key twice. The same goes for Crt.
struct Key {
  gnutls_x509_privkey_t k = nullptr;
  Key() {
    gnutls_x509_privkey_init(&k);
    gnutls_x509_privkey_generate(k, GNUTLS_PK_ECDSA,
                                 GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  }
  ~Key() { gnutls_x509_privkey_deinit(k); }
};

struct Crt {
  gnutls_x509_crt_t c = nullptr;
  Crt() { gnutls_x509_crt_init(&c); }
  ~Crt() { gnutls_x509_crt_deinit(c); }
};

// GnuTLS errors are negative. Positive results must pass, because setting trust returns the number
// of certificates added.
void check(int rv, const char* what) {
  if (rv < 0) {
    fprintf(stderr, "test PKI: %s: %s\n", what, gnutls_strerror(rv));
    abort();
  }
}

// Sets the fields common to CA and server certificates. It must run before signing, since the
// signature covers them.
void fill(Crt& crt, Key& key, const char* dn, unsigned serial, bool ca) {
  time_t now = time(nullptr);
  check(gnutls_x509_crt_set_version(crt.c, 3), "version");
  check(gnutls_x509_crt_set_key(crt.c, key.k), "key");
  check(gnutls_x509_crt_set_dn(crt.c, dn, nullptr), "dn");
  // Only the low 8 bits of serial are kept: 3 gives 10 00 00 03 in hex.
  uint8_t s[4] = {0x10, 0, 0, static_cast<uint8_t>(serial)};
  check(gnutls_x509_crt_set_serial(crt.c, s, sizeof s), "serial");
  check(gnutls_x509_crt_set_activation_time(crt.c, now - 3600), "activation");
  check(gnutls_x509_crt_set_expiration_time(crt.c, now + 86400 * 30), "expiration");
  // The -1 leaves out a path length limit.
  check(gnutls_x509_crt_set_basic_constraints(crt.c, ca ? 1 : 0, -1), "constraints");
  check(gnutls_x509_crt_set_key_usage(
            crt.c, ca ? GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN : GNUTLS_KEY_DIGITAL_SIGNATURE),
        "usage");
}

Credentials newCreds() {
  gnutls_certificate_credentials_t c = nullptr;
  check(gnutls_certificate_allocate_credentials(&c), "credentials");
  return Credentials(c, gnutls_certificate_free_credentials);
}

TestPKI make() {
  TestPKI pki;
  Key caKey, otherKey, srvKey;
  Crt ca, other, srv;
  fill(ca, caKey, "CN=Skiffgate Test CA", 1, true);
  check(gnutls_x509_crt_sign2(ca.c, ca.c, caKey.k, GNUTLS_DIG_SHA256, 0), "sign ca");
  // Built like the first CA but with its own key and name, so a client that trusts only this one
  // rejects the server certificate.
  fill(other, otherKey, "CN=Other Test CA", 2, true);
  check(gnutls_x509_crt_sign2(other.c, other.c, otherKey.k, GNUTLS_DIG_SHA256, 0), "sign other");

  fill(srv, srvKey, "CN=localhost", 3, false);
  check(gnutls_x509_crt_set_key_purpose_oid(srv.c, GNUTLS_KP_TLS_WWW_SERVER, 0), "purpose");
  // APPEND keeps the names already set, so the host names and both addresses end up in one
  // certificate.
  for (const char* name : {"localhost", "vpn.test"}) {
    check(gnutls_x509_crt_set_subject_alt_name(srv.c, GNUTLS_SAN_DNSNAME, name,
                                               static_cast<unsigned>(strlen(name)),
                                               GNUTLS_FSAN_APPEND),
          "san");
  }
  uint8_t v4[4] = {127, 0, 0, 1};
  uint8_t v6[16] = {};
  v6[15] = 1;
  check(gnutls_x509_crt_set_subject_alt_name(srv.c, GNUTLS_SAN_IPADDRESS, v4, 4, GNUTLS_FSAN_APPEND),
        "san ip");
  check(gnutls_x509_crt_set_subject_alt_name(srv.c, GNUTLS_SAN_IPADDRESS, v6, 16, GNUTLS_FSAN_APPEND),
        "san ip6");
  check(gnutls_x509_crt_sign2(srv.c, ca.c, caKey.k, GNUTLS_DIG_SHA256, 0), "sign server");

  pki.server = newCreds();
  // The chain holds the leaf alone, as clients get the CA through trust. GnuTLS copies what it is
  // given, so the locals may be freed on return.
  gnutls_x509_crt_t chain[] = {srv.c};
  check(gnutls_certificate_set_x509_key(pki.server.get(), chain, 1, srvKey.k), "server key");
  pki.trust = newCreds();
  check(gnutls_certificate_set_x509_trust(pki.trust.get(), &ca.c, 1), "trust");
  pki.other_trust = newCreds();
  check(gnutls_certificate_set_x509_trust(pki.other_trust.get(), &other.c, 1), "other trust");
  gnutls_datum_t der{};
  check(gnutls_x509_crt_export2(ca.c, GNUTLS_X509_FMT_DER, &der), "export");
  pki.ca_der.assign(der.data, der.data + der.size);
  gnutls_free(der.data);
  return pki;
}

int countDir(const char* path) {
  DIR* d = opendir(path);
  if (!d) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') n++;
  }
  closedir(d);
  return n;
}

}  // namespace

const TestPKI& Certs() {
  static const TestPKI pki = make();
  return pki;
}

// Port 0 lets the kernel pick a free port, so listeners can run side by side.
TLSListener::TLSListener(std::vector<std::string> alpn, bool tickets) {
  auto ln = base::ListenTCP("127.0.0.1:0", "tcp4");
  if (!ln.ok()) {
    fprintf(stderr, "listen: %s\n", ln.error().text().c_str());
    abort();
  }
  ln_ = std::move(*ln);
  cfg_.Certificate = Certs().server;
  cfg_.NextProtos = std::move(alpn);
  // The key is per listener: its tickets resume on later connections to it, but not on another
  // listener.
  if (tickets) cfg_.TicketKey = NewTicketKey();
}

base::AddrPort TLSListener::AddrPort() const {
  auto ap = base::ParseAddrPort(ln_->Addr());
  return ap.ok() ? *ap : base::AddrPort();
}

// ctx bounds only the handshake, not the wait for a connection. The client must run on another
// thread, as both sides block.
base::Result<std::shared_ptr<TLSConn>> TLSListener::Accept(const base::Context& ctx) {
  auto c = ln_->Accept();
  if (!c.ok()) return c.error();
  return TLSConn::Server(ctx, std::move(*c), cfg_);
}

base::Result<std::unique_ptr<base::Conn>> TLSListener::AcceptRaw() { return ln_->Accept(); }

// Counts at least once, even with a zero limit. The caller must compare the result with want,
// since a timeout is not reported separately.
int Settle(const std::function<int()>& count, int want, std::chrono::milliseconds within) {
  auto end = std::chrono::steady_clock::now() + within;
  int n = count();
  while (n != want && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    n = count();
  }
  return n;
}

int ThreadCount() { return countDir("/proc/self/task"); }
// With descriptors 0, 1 and 2 open, the listing shows 4 and the result is 3.
int FdCount() { return countDir("/proc/self/fd") - 1; }  // less the directory's own descriptor

}  // namespace skiffgate::client::testing
