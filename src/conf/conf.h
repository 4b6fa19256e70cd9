#pragma once
// One tunnel's configuration: the small INI-like file with an [Interface] section (device, DNS,
// socket binding) and a [Server] section (CONNECT-IP server, credentials, transport, trust
// anchors, routes). Parse and Validate check a text; Text writes a record back in canonical form,
// which parses to an equal record. Records are plain values, safe to copy across threads.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/netip.h"
#include "base/result.h"
#include "client/transport.h"

struct gnutls_certificate_credentials_st;

namespace skiffgate::conf {

inline constexpr size_t kMaxSize = 65536;
inline constexpr int kMaxLines = 1000;

struct Trust;

struct Config {
  std::string Name;           // never in the file: from the file name or the caller
  int MTU = 0;                // 0: the engine's default
  int Queues = 0;             // 0: the default (one)
  std::string BindInterface;  // empty: no binding
  bool NoDNS = false;         // the system DNS is not touched for this tunnel
  std::vector<base::Addr> DNS;  // servers of the user's own choice; empty: the server's
  uint32_t Mark = 0;          // 0: no mark
  std::string URL;
  std::string Client;
  std::string Password;       // empty: no password
  client::Transport Transport = client::Transport::kAuto;
  std::vector<std::string> CAFiles;
  std::vector<std::vector<uint8_t>> CAData;  // DER certificates
  std::vector<base::Prefix> AllowedRoutes;   // empty: the server's routes
  bool NoServerRoutes = false;

  bool operator==(const Config&) const = default;

  // The first rule the record breaks, or success.
  base::Error Validate() const;
  // The canonical text.
  std::string Text() const;
  // An independent copy (every sequence copied).
  Config Clone() const { return *this; }
  // The record for logs: name, url, client, password_set, transport. Never the password, CA
  // entries, routes or DNS.
  base::log::Value LogValue() const;
  // Trust settings for this tunnel's TLS connections. CA files are refused unless allowFiles
  // (the daemon allows them; texts from elsewhere must carry their certificates inline).
  base::Result<Trust> TLSConfig(bool allowFiles) const;
};

// A parse error: a line number (0 for the whole text) and a message. Its text is "7: message",
// or " message" for line 0, so callers prefix it with a path or a name and a colon.
base::Error LineError(int line, std::string message);
// The line number a parse error carries, or -1 when err is not one.
int ErrorLine(const base::Error& err);

// Parses and validates a configuration text; the record has no Name.
base::Result<Config> Parse(std::string_view text);

// The tunnel name rule: 1 to 15 of a-z A-Z 0-9 _ = + . -, and neither "." nor "..".
bool ValidName(std::string_view name);

// The tunnel name of a file: its last path element without the extension, checked.
base::Result<std::string> NameFromPath(std::string_view path);

// Reads, parses and names the configuration file at path (a regular file, at most 65536 bytes).
base::Result<Config> Load(const std::string& path);

// Trust settings for the TLS connections of a tunnel: the system's roots plus the record's CA
// files and inline certificates. Shared by every connection of a dialer; immutable once built.
struct Trust {
  std::shared_ptr<gnutls_certificate_credentials_st> credentials;
  int added = 0;  // certificates added to the system's roots
};

// The DER bytes of every PEM block of type CERTIFICATE without headers in text.
std::vector<std::vector<uint8_t>> PEMCertificates(std::string_view text);

// Checks that der is one X.509 certificate; the error is the parser's.
base::Error ParseCertificate(std::span<const uint8_t> der);

}  // namespace skiffgate::conf
