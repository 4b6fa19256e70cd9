#pragma once
// The server's certificate: generated at start (self-signed ECDSA) or loaded from PEM files,
// and the GnuTLS credentials built from it. The TLS connections themselves are the client
// package's TLSConn in its server role.

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "client/tls.h"

namespace skiffgate::testserver {

// A certificate chain and its private key, both PEM.
struct Certificate {
  std::string cert_pem;
  std::string key_pem;
};

// A self-signed ECDSA P-256 certificate valid for localhost, 127.0.0.1, ::1 and `hostnames`
// (names or IP literals). It is its own trust anchor: a client trusts cert_pem.
base::Result<Certificate> GenerateCertificate(const std::vector<std::string>& hostnames);
// Reads the two PEM files.
base::Result<Certificate> LoadCertificate(const std::string& cert_file, const std::string& key_file);

// Credentials that serve this certificate.
base::Result<client::Credentials> ServerCredentials(const Certificate& cert);
// Credentials that trust exactly the certificates of this PEM text (clients of the server).
base::Result<client::Credentials> TrustCredentials(std::string_view pem);

}  // namespace skiffgate::testserver
