/*
 * Produces a PEM certificate and key, either freshly self-signed or read from disk, and turns PEM
 * text into GnuTLS credentials for either end of a test connection. Both sources yield the same
 * pair of strings, so building credentials doesn't depend on where they came from. The serving
 * side loads the pair as its identity, while the trusting side needs just the certificate text.
 * GnuTLS failures come back as errors naming the step, and calls share no state.
 */
#include "testserver/tls.h"

#include <errno.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <ctime>
#include <fstream>
#include <sstream>

#include "base/netip.h"

namespace skiffgate::testserver {

using base::Error;
using base::Result;

namespace {

Error TLSError(std::string_view op, int rc) {
  return Error::New(fmt::format("tls: {}: {}", op, gnutls_strerror(rc)));
}

// Frees what GnuTLS allocated for a datum.
struct Datum {
  gnutls_datum_t d{};
  // gnutls_free accepts null, so a datum that was never filled, as when an earlier export fails,
  // needs no special case.
  ~Datum() { gnutls_free(d.data); }
  std::string str() const { return std::string(reinterpret_cast<const char*>(d.data), d.size); }
};

// Borrows the string's memory, so s must outlive the GnuTLS call. The cast is there because the
// datum's pointer isn't const; the import calls here only read through it.
gnutls_datum_t View(const std::string& s) {
  return {reinterpret_cast<unsigned char*>(const_cast<char*>(s.data())),
          static_cast<unsigned int>(s.size())};
}

// An empty file gives an empty string, not an error; the text is first parsed when credentials are
// built.
Result<std::string> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return base::ErrnoError("open " + path, errno);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

Result<Certificate> GenerateCertificate(const std::vector<std::string>& hostnames) {
  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  // Holds references, so it sees handles assigned later and frees whatever exists at any early
  // return.
  struct Cleanup {
    gnutls_x509_privkey_t& key;
    gnutls_x509_crt_t& crt;
    ~Cleanup() {
      if (crt) gnutls_x509_crt_deinit(crt);
      if (key) gnutls_x509_privkey_deinit(key);
    }
  } cleanup{key, crt};

  int rc = gnutls_x509_privkey_init(&key);
  if (rc < 0) return TLSError("key", rc);
  // The macro packs the curve into the bits argument, selecting a named curve instead of a key
  // size.
  rc = gnutls_x509_privkey_generate2(key, GNUTLS_PK_ECDSA,
                                     GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0, nullptr, 0);
  if (rc < 0) return TLSError("generating the key", rc);
  rc = gnutls_x509_crt_init(&crt);
  if (rc < 0) return TLSError("certificate", rc);

  uint8_t serial[16];
  rc = gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial);
  if (rc < 0) return TLSError("serial", rc);
  // Clears the sign bit, since a serial must be a positive integer: 0x9c becomes 0x1c.
  serial[0] &= 0x7f;
  std::time_t now = std::time(nullptr);
  const char* err = nullptr;
  std::vector<std::string> names = {"localhost", "127.0.0.1", "::1"};
  names.insert(names.end(), hostnames.begin(), hostnames.end());

  auto check = [](int r, std::string_view what) -> Error {
    return r < 0 ? TLSError(what, r) : Error();
  };
  RETURN_IF_ERROR(check(gnutls_x509_crt_set_version(crt, 3), "version"));
  RETURN_IF_ERROR(check(gnutls_x509_crt_set_serial(crt, serial, sizeof serial), "serial"));
  // Backdated by an hour, so a client whose clock runs slightly behind still accepts it.
  RETURN_IF_ERROR(check(gnutls_x509_crt_set_activation_time(crt, now - 3600), "activation"));
  RETURN_IF_ERROR(check(gnutls_x509_crt_set_expiration_time(crt, now + 365 * 86400), "expiration"));
  RETURN_IF_ERROR(check(gnutls_x509_crt_set_dn(crt, "CN=skiffgate-testserver", &err), "name"));
  RETURN_IF_ERROR(check(gnutls_x509_crt_set_key(crt, key), "key"));
  // Its own anchor: a CA that also serves.
  RETURN_IF_ERROR(check(gnutls_x509_crt_set_basic_constraints(crt, 1, -1), "constraints"));
  RETURN_IF_ERROR(check(gnutls_x509_crt_set_key_usage(
                            crt, GNUTLS_KEY_DIGITAL_SIGNATURE | GNUTLS_KEY_KEY_CERT_SIGN),
                        "key usage"));
  RETURN_IF_ERROR(
      check(gnutls_x509_crt_set_key_purpose_oid(crt, GNUTLS_KP_TLS_WWW_SERVER, 0), "purpose"));
  for (const auto& name : names) {
    auto ip = base::ParseAddr(name);
    if (ip.ok()) {
      auto b = ip->Bytes();
      rc = gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_IPADDRESS, b.data(),
                                                static_cast<unsigned>(b.size()), GNUTLS_FSAN_APPEND);
    } else {
      rc = gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, name.data(),
                                                static_cast<unsigned>(name.size()), GNUTLS_FSAN_APPEND);
    }
    RETURN_IF_ERROR(check(rc, "subject alternative name " + name));
  }
  uint8_t id[64];
  // Goes in as the buffer's capacity, 64, and comes back as the length written, 20 for SHA-1.
  size_t id_len = sizeof id;
  RETURN_IF_ERROR(check(gnutls_x509_crt_get_key_id(crt, GNUTLS_KEYID_USE_SHA1, id, &id_len), "key id"));
  RETURN_IF_ERROR(check(gnutls_x509_crt_set_subject_key_id(crt, id, id_len), "key id"));
  // Must follow every setter, because the signature covers those fields. Passing crt as its own
  // issuer makes it self-signed.
  RETURN_IF_ERROR(check(gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0), "signing"));

  Datum cert_pem, key_pem;
  RETURN_IF_ERROR(check(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &cert_pem.d), "export"));
  RETURN_IF_ERROR(
      check(gnutls_x509_privkey_export2(key, GNUTLS_X509_FMT_PEM, &key_pem.d), "export"));
  return Certificate{cert_pem.str(), key_pem.str()};
}

Result<Certificate> LoadCertificate(const std::string& cert_file, const std::string& key_file) {
  Certificate c;
  ASSIGN_OR_RETURN(c.cert_pem, ReadFile(cert_file));
  ASSIGN_OR_RETURN(c.key_pem, ReadFile(key_file));
  return c;
}

namespace {

base::Result<client::Credentials> NewCredentials() {
  gnutls_certificate_credentials_t c = nullptr;
  int rc = gnutls_certificate_allocate_credentials(&c);
  if (rc < 0) return TLSError("credentials", rc);
  return client::Credentials(c, gnutls_certificate_free_credentials);
}

}  // namespace

Result<client::Credentials> ServerCredentials(const Certificate& cert) {
  ASSIGN_OR_RETURN(client::Credentials c, NewCredentials());
  gnutls_datum_t crt = View(cert.cert_pem), key = View(cert.key_pem);
  // The null password means the key must be unencrypted. A key that doesn't match the certificate
  // fails here.
  int rc = gnutls_certificate_set_x509_key_mem2(c.get(), &crt, &key, GNUTLS_X509_FMT_PEM, nullptr, 0);
  if (rc < 0) return TLSError("certificate and key", rc);
  return c;
}

Result<client::Credentials> TrustCredentials(std::string_view pem) {
  ASSIGN_OR_RETURN(client::Credentials c, NewCredentials());
  std::string text(pem);
  gnutls_datum_t d = View(text);
  int rc = gnutls_certificate_set_x509_trust_mem(c.get(), &d, GNUTLS_X509_FMT_PEM);
  if (rc < 0) return TLSError("trust", rc);
  // The call returns how many certificates it loaded, so zero isn't a GnuTLS error but would leave
  // credentials that trust nobody.
  if (rc == 0) return Error::New("tls: trust: no certificate in the PEM text");
  return c;
}

}  // namespace skiffgate::testserver
