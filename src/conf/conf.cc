/*
 * Reads a tunnel's configuration text into a Config, writes it back as text, and builds TLS trust
 * from it. Load takes the tunnel name from the file name, reads the file and hands the text to
 * Parse, which walks the lines once, sends each key to the handler of the current section, and
 * ends with Validate over the whole result. Parse's errors are made by LineError, and ErrorLine
 * recovers the line number from them. TLSConfig starts from the system's trust anchors and adds
 * the configured certificates.
 */
#include "conf/conf.h"

#include <fcntl.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <optional>

#include "base/gotext.h"
#include "base/unique_fd.h"

namespace skiffgate::conf {

namespace {

using base::Error;
using base::Errorf;
using base::Quote;

// The parse error's identity, so ErrorLine can find its number through any wrapping.
const Error ErrLineError = base::NewSentinel("line error");

// Returns a view into s, so it lives no longer than the bytes behind s. Parse relies on this to
// cut lines, keys and values without copying.
std::string_view Trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Parse trims every value, so text with such spaces would not survive being written and read
// again; Validate refuses it for that reason.
bool HasSpaceAtEnds(std::string_view s) {
  return !s.empty() && (Trim(s).size() != s.size());
}

bool HasAny(std::string_view s, std::string_view chars) {
  return s.find_first_of(chars) != std::string_view::npos;
}

// A decimal integer with an optional sign, as strconv.Atoi reads it.
std::optional<long long> Atoi(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Eighteen digits always fit in a long long, so the loop cannot overflow. Longer input gives no
  // value, even when it is only padded with zeros; a lone sign gives none either.
  if (s.empty() || s.size() > 18) return std::nullopt;
  long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return neg ? -v : v;
}

// Keeps empty pieces: "a,,b" gives three and an empty string gives one. The pieces are views into
// s.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t i = s.find(sep, start);
    if (i == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, i - start));
    start = i + 1;
  }
}

// kNone holds until the first section header; a key met in that state is an error.
enum class Section { kNone, kInterface, kServer };

// Applies one key of the [Interface] section. An empty result with known=false means the
// section has no such key.
Error applyInterface(Config& c, const std::string& key, std::string_view value, bool& known) {
  // Assumed true, and cleared only by the final else, so that an error from a known key is not
  // mistaken for an unknown key.
  known = true;
  if (key == "mtu") {
    auto v = Atoi(value);
    if (!v || *v < 1280 || *v > 65535) return Errorf("{}: want 1280 to 65535", Quote(value));
    c.MTU = static_cast<int>(*v);
  } else if (key == "queues") {
    auto v = Atoi(value);
    if (!v || *v < 1 || *v > 256) return Errorf("{}: want 1 to 256", Quote(value));
    c.Queues = static_cast<int>(*v);
  } else if (key == "bindinterface") {
    c.BindInterface = std::string(value);
  } else if (key == "mark") {
    auto v = base::ParseUint(value, 32);
    if (!v.ok()) return Errorf("{}: want a number, as 0x1c0", Quote(value));
    c.Mark = static_cast<uint32_t>(*v);
  } else if (key == "dns") {
    std::string lower = Lower(value);
    if (lower == "off" || lower == "auto") {
      // "auto" restores the default state, no addresses and NoDNS false, for which Config::Text
      // writes no DNS line.
      c.NoDNS = lower == "off";
      c.DNS.clear();
      return Error();
    }
    // Collected apart from c, so a bad item in the middle of the list leaves the earlier setting
    // untouched.
    std::vector<base::Addr> addrs;
    for (std::string_view item : Split(value, ',')) {
      auto a = base::ParseAddr(Trim(item));
      if (!a.ok() || !a->Zone().empty()) return Errorf("{}: want auto, off, or addresses", Quote(value));
      addrs.push_back(a->Unmap());
    }
    c.NoDNS = false;
    c.DNS = std::move(addrs);
  } else {
    known = false;
  }
  return Error();
}

// Follows the same contract as applyInterface for the [Server] section. URL and client are stored
// unchecked here; Validate judges them after the last line, so their errors carry no line number.
Error applyServer(Config& c, const std::string& key, std::string_view value, bool& known) {
  known = true;
  if (key == "url") {
    c.URL = std::string(value);
  } else if (key == "client") {
    c.Client = std::string(value);
  } else if (key == "password") {
    c.Password = std::string(value);
  } else if (key == "transport") {
    auto t = client::ParseTransport(value);
    if (!t.ok()) return t.error();
    c.Transport = *t;
  } else if (key == "ca") {
    // The ca and cadata keys append, and Parse exempts these two from its duplicate check, so each
    // may be given several times.
    c.CAFiles.emplace_back(value);
  } else if (key == "cadata") {
    // Only the encoding is checked at this point; whether the bytes form a certificate is decided
    // in Validate.
    auto der = base::Base64Decode(value);
    if (!der.ok()) return Errorf("not base64: {}", der.error());
    c.CAData.push_back(std::move(*der));
  } else if (key == "allowedroutes") {
    std::vector<base::Prefix> routes;
    for (std::string_view item : Split(value, ',')) {
      item = Trim(item);
      // Stray commas are tolerated, but a value made of nothing else ends at the "empty" error
      // below.
      if (item.empty()) continue;
      auto p = base::ParsePrefix(item);
      if (!p.ok()) return p.error();
      if (p->Masked() != *p) {
        return Errorf("{} has host bits set; did you mean {}?", item, p->Masked().String());
      }
      routes.push_back(*p);
    }
    if (routes.empty()) return Error::New("empty");
    c.AllowedRoutes = std::move(routes);
  } else if (key == "serverroutes") {
    std::string lower = Lower(value);
    if (lower != "on" && lower != "off") return Error::New("on or off");
    c.NoServerRoutes = lower == "off";
  } else {
    known = false;
  }
  return Error();
}

}  // namespace

Error LineError(int line, std::string message) {
  std::string text = line != 0 ? fmt::format("{}: {}", line, message) : " " + message;
  // The number rides in the wrapped error's text so ErrorLine can read it back.
  return Error::Wrap(std::move(text), Error::Wrap(fmt::format("{}", line), ErrLineError));
}

// Looks for an error that directly wraps the sentinel and reads its text as the number. The result
// is 0 for an error about the whole text and -1 when the chain holds no line error.
int ErrorLine(const Error& err) {
  for (Error e = err; e; e = e.Unwrap()) {
    Error inner = e.Unwrap();
    if (inner && inner.Unwrap().same(ErrLineError)) return std::atoi(inner.text().c_str());
  }
  return -1;
}

base::Result<Config> Parse(std::string_view text) {
  if (text.size() > kMaxSize) return LineError(0, fmt::format("larger than {} bytes", kMaxSize));
  // A UTF-8 byte order mark would otherwise become part of the first line, and a section header
  // there would no longer start with '['.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);

  Config c;
  Section section = Section::kNone;
  bool seenInterface = false, seenServer = false;
  std::vector<std::string> seenKeys;  // lower-case keys of the current section

  int lineNo = 0;
  size_t pos = 0;
  // The position moves past each newline, so a final newline does not count as an extra empty
  // line, and a last line without one is still read.
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    std::string_view raw = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? text.size() : end + 1;
    lineNo++;
    if (lineNo > kMaxLines) return LineError(lineNo, fmt::format("more than {} lines", kMaxLines));
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    std::string_view line = Trim(raw);
    if (line.empty() || line.front() == '#') continue;

    if (line.front() == '[') {
      // A comment may follow the header: "[Server] # main" is cut to "[Server]". When there is no
      // '#', find returns npos and substr keeps the whole line.
      std::string_view header = Trim(line.substr(0, line.find('#')));
      if (header.empty() || header.back() != ']') {
        return LineError(lineNo, fmt::format("bad section header {}", Quote(header)));
      }
      // The header starts with '[' and ends with ']', so it has at least two characters and the
      // subtraction cannot wrap; a lone "[" was refused above.
      std::string_view inner = header.substr(1, header.size() - 2);
      std::string name = Lower(Trim(inner));
      bool* seen = nullptr;
      if (name == "interface") {
        section = Section::kInterface;
        seen = &seenInterface;
      } else if (name == "server") {
        section = Section::kServer;
        seen = &seenServer;
      } else {
        return LineError(lineNo, fmt::format("unknown section {}", header));
      }
      if (*seen) return LineError(lineNo, fmt::format("section [{}] appears twice", inner));
      *seen = true;
      // A section may appear only once, so the keys of the previous one are no longer needed, and
      // the same key name could be used in both.
      seenKeys.clear();
      continue;
    }

    // Only the first '=' separates, so a value may contain more of them, as base64 padding in
    // CAData does.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      return LineError(lineNo, fmt::format("want Key = Value, got {}", Quote(line)));
    }
    std::string_view key = Trim(line.substr(0, eq));
    std::string lowerKey = Lower(key);
    std::string_view value = line.substr(eq + 1);
    // A '#' starts a comment in other values, so "MTU = 1400 # note" gives 1400, but in a password
    // it is an ordinary character and is kept.
    if (lowerKey != "password") value = value.substr(0, value.find('#'));
    value = Trim(value);

    if (section == Section::kNone) return LineError(lineNo, fmt::format("{} outside a section", key));
    if (value.empty()) return LineError(lineNo, fmt::format("{} has no value", key));
    if (lowerKey != "ca" && lowerKey != "cadata") {
      if (std::find(seenKeys.begin(), seenKeys.end(), lowerKey) != seenKeys.end()) {
        return LineError(lineNo, fmt::format("{} appears twice", key));
      }
      seenKeys.push_back(lowerKey);
    }
    bool known = false;
    Error err = section == Section::kInterface ? applyInterface(c, lowerKey, value, known)
                                               : applyServer(c, lowerKey, value, known);
    // Tested before err because a handler returns an empty error for a key it does not know, which
    // would otherwise pass as success.
    if (!known) {
      return LineError(lineNo, fmt::format("unknown key {} in [{}]", key,
                                           section == Section::kInterface ? "Interface" : "Server"));
    }
    if (err) return LineError(lineNo, fmt::format("{}: {}", key, err.text()));
  }
  // Catches what no single line shows, such as a missing URL. The name is still empty here, which
  // Validate accepts; Load fills it in later from an already checked file name.
  if (Error err = c.Validate()) return LineError(0, err.text());
  return c;
}

// Stops at the first problem and does not depend on Parse having run, so it repeats the ranges. A
// zero MTU or Queues means unset and passes here, although a written "MTU = 0" is refused by
// Parse.
Error Config::Validate() const {
  if (!Name.empty() && !ValidName(Name)) return Errorf("{} is not a valid tunnel name", Quote(Name));
  if (URL.empty()) return Error::New("[Server] URL is required");
  if (auto host = client::ServerHost(URL); !host.ok()) return Errorf("[Server] URL: {}", host.error());
  if (Client.empty()) return Error::New("[Server] Client is required");
  if (HasAny(Client, ":\r\n")) return Error::New("[Server] Client must not contain ':'");
  // Text puts each setting on one line and Parse trims it, so line breaks or outer spaces would
  // not come back. Unlike the fields below, a '#' is allowed, since Parse keeps it in passwords.
  if (HasAny(Password, "\r\n") || HasSpaceAtEnds(Password)) {
    return Error::New("[Server] Password must not start or end with spaces");
  }
  if (MTU != 0 && (MTU < 1280 || MTU > 65535)) {
    return Errorf("[Interface] MTU {}: want 1280 to 65535", MTU);
  }
  if (Queues < 0 || Queues > 256) return Errorf("[Interface] Queues {}: want 1 to 256", Queues);
  if (HasAny(BindInterface, "#\r\n") || HasSpaceAtEnds(BindInterface)) {
    return Errorf("[Interface] BindInterface {}", Quote(BindInterface));
  }
  // Text writes "off" and ignores the addresses when both are set, so that combination would lose
  // them.
  if (NoDNS && !DNS.empty()) return Error::New("[Interface] DNS: off, or addresses, not both");
  for (const base::Addr& a : DNS) {
    if (!a.IsValid() || !a.Zone().empty()) return Errorf("[Interface] DNS: {}", a.String());
  }
  // The transport is an enumeration: every value is one of the accepted names.
  for (const std::string& f : CAFiles) {
    if (f.empty() || HasAny(f, "#\r\n") || HasSpaceAtEnds(f)) return Errorf("[Server] CA {}", Quote(f));
  }
  for (size_t i = 0; i < CAData.size(); i++) {
    if (Error err = ParseCertificate(CAData[i])) return Errorf("[Server] CAData {}: {}", i + 1, err);
  }
  for (const base::Prefix& p : AllowedRoutes) {
    if (!p.IsValid() || p.Masked() != p) return Errorf("[Server] AllowedRoutes: {}", p.String());
  }
  return Error();
}

// Settings at their defaults are left out, and so is the whole [Interface] section when it would
// be empty; URL and Client are written in every case. The name is not written, because Load takes
// it from the file name.
std::string Config::Text() const {
  std::vector<std::string> iface;
  if (MTU != 0) iface.push_back(fmt::format("MTU = {}", MTU));
  if (Queues != 0) iface.push_back(fmt::format("Queues = {}", Queues));
  if (!BindInterface.empty()) iface.push_back("BindInterface = " + BindInterface);
  // Written in hexadecimal with its prefix: 448 becomes 0x1c0.
  if (Mark != 0) iface.push_back(fmt::format("Mark = {:#x}", Mark));
  if (NoDNS) {
    iface.push_back("DNS = off");
  } else if (!DNS.empty()) {
    std::string line = "DNS = ";
    for (size_t i = 0; i < DNS.size(); i++) line += (i ? ", " : "") + DNS[i].String();
    iface.push_back(std::move(line));
  }
  std::string out;
  if (!iface.empty()) {
    out += "[Interface]\n";
    for (const std::string& l : iface) out += l + "\n";
    out += "\n";
  }
  out += "[Server]\n";
  out += "URL = " + URL + "\n";
  out += "Client = " + Client + "\n";
  if (!Password.empty()) out += "Password = " + Password + "\n";
  if (Transport != client::Transport::kAuto) out += fmt::format("Transport = {}\n", client::Value(Transport));
  for (const std::string& f : CAFiles) out += "CA = " + f + "\n";
  for (const auto& der : CAData) out += "CAData = " + base::Base64Encode(der) + "\n";
  if (!AllowedRoutes.empty()) {
    out += "AllowedRoutes = ";
    for (size_t i = 0; i < AllowedRoutes.size(); i++) out += (i ? ", " : "") + AllowedRoutes[i].String();
    out += "\n";
  }
  if (NoServerRoutes) out += "ServerRoutes = off\n";
  return out;
}

base::log::Value Config::LogValue() const {
  namespace log = base::log;
  // Logs only whether a password is set, so the password field itself stays out of the log.
  return log::GroupValue({log::String("name", Name), log::String("url", URL), log::String("client", Client),
                          log::Bool("password_set", !Password.empty()),
                          log::String("transport", client::String(Transport))});
}

// "." and ".." consist of permitted characters and need their own test. A slash is not permitted,
// so a valid name is a single path element.
bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '=' || c == '+' || c == '.' || c == '-';
  });
}

base::Result<std::string> NameFromPath(std::string_view path) {
  // The last element, as Go's filepath.Base takes it: trailing slashes do not count.
  std::string_view base = path;
  while (base.size() > 1 && base.back() == '/') base.remove_suffix(1);
  // The size test leaves a bare "/" whole, which ValidName then refuses.
  if (size_t slash = base.rfind('/'); slash != std::string_view::npos && base.size() > 1) {
    base = base.substr(slash + 1);
  }
  std::string_view name = base;
  // Only the last extension goes: "a.b.conf" gives "a.b", while ".conf" gives an empty name, which
  // is refused.
  if (size_t dot = name.rfind('.'); dot != std::string_view::npos) name = name.substr(0, dot);
  if (!ValidName(name)) {
    return Errorf("{}: the file name {} is not a valid tunnel name (1 to 15 of a-z A-Z 0-9 _ = + . -)",
                  path, Quote(name));
  }
  return std::string(name);
}

namespace {

// Reads at most limit bytes of the file at path; with regularOnly, anything but a regular file
// is refused before a byte is read (a FIFO would block, a device would never end).
base::Result<std::string> ReadFile(const std::string& path, size_t limit, bool regularOnly) {
  // Without O_NONBLOCK, opening a FIFO would wait for a writer before its type could be checked.
  // The type is then taken from the open descriptor, so the file checked is the one read.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return base::ErrnoError("open " + path, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return base::ErrnoError("stat " + path, errno);
  if (regularOnly && !S_ISREG(st.st_mode)) return Errorf("{}: not a regular file", path);
  std::string text;
  text.resize(limit);
  size_t got = 0;
  // A read may return fewer bytes than asked for, so it repeats until the end of the file or the
  // limit. Reaching the limit is not an error here; the caller has to notice it.
  while (got < text.size()) {
    ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::ErrnoError("read " + path, errno);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  return text;
}

}  // namespace

base::Result<Config> Load(const std::string& path) {
  ASSIGN_OR_RETURN(std::string name, NameFromPath(path));
  // The extra byte exposes an oversized file: it arrives as kMaxSize + 1 bytes and Parse refuses
  // it, where a cut at kMaxSize would look like a complete text.
  ASSIGN_OR_RETURN(std::string text, ReadFile(path, kMaxSize + 1, true));
  auto c = Parse(text);
  if (!c.ok()) return Errorf("{}:{}", path, c.error());
  c->Name = std::move(name);
  return c;
}

// Tests only whether the bytes decode as a DER certificate; the parsed object is freed on both
// outcomes, before rc is examined. An empty Error means success.
Error ParseCertificate(std::span<const uint8_t> der) {
  gnutls_x509_crt_t crt;
  if (int rc = gnutls_x509_crt_init(&crt); rc < 0) return Error::New(gnutls_strerror(rc));
  gnutls_datum_t d{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
  int rc = gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_DER);
  gnutls_x509_crt_deinit(crt);
  if (rc < 0) return Error::New(gnutls_strerror(rc));
  return Error();
}

// Returns the DER form of each usable certificate in the text. Blocks of other types and
// certificates that do not decode are skipped silently, so an empty result is the only sign of
// failure.
std::vector<std::vector<uint8_t>> PEMCertificates(std::string_view text) {
  std::vector<std::vector<uint8_t>> out;
  constexpr std::string_view kBegin = "-----BEGIN ";
  size_t pos = 0;
  while ((pos = text.find(kBegin, pos)) != std::string_view::npos) {
    // A block starts at the beginning of a line.
    if (pos != 0 && text[pos - 1] != '\n') {
      pos += kBegin.size();
      continue;
    }
    size_t typeEnd = text.find("-----", pos + kBegin.size());
    size_t lineEnd = text.find('\n', pos);
    // The BEGIN marker must close on its own line. A malformed or unterminated block ends the scan
    // but keeps the certificates found before it.
    if (typeEnd == std::string_view::npos || lineEnd == std::string_view::npos || typeEnd > lineEnd) break;
    std::string type(text.substr(pos + kBegin.size(), typeEnd - pos - kBegin.size()));
    std::string endMarker = "-----END " + type + "-----";
    size_t endPos = text.find(endMarker, lineEnd);
    if (endPos == std::string_view::npos) break;
    std::string_view body = text.substr(lineEnd + 1, endPos - lineEnd - 1);
    pos = endPos + endMarker.size();
    // Base64 has no colon, so one in the body means the block carries header lines, and it is
    // skipped. The position is already past the block, so the loop still advances.
    if (type != "CERTIFICATE" || body.find(':') != std::string_view::npos) continue;
    std::string b64;
    for (char ch : body) {
      if (ch != '\n' && ch != '\r' && ch != ' ' && ch != '\t') b64 += ch;
    }
    auto der = base::Base64Decode(b64);
    if (der.ok() && !ParseCertificate(*der)) out.push_back(std::move(*der));
  }
  return out;
}

base::Result<Trust> Config::TLSConfig(bool allowFiles) const {
  if (!CAFiles.empty() && !allowFiles) return Error::New("CA files are not allowed here; use CAData");
  gnutls_certificate_credentials_t raw;
  if (int rc = gnutls_certificate_allocate_credentials(&raw); rc < 0) {
    return Errorf("tls: {}", gnutls_strerror(rc));
  }
  Trust t;
  // From here the shared pointer owns the credentials, so every early return below frees them; raw
  // remains a plain alias for the GnuTLS calls.
  t.credentials.reset(raw, gnutls_certificate_free_credentials);
  // No system roots is not fatal: the pool is then just the configured certificates.
  gnutls_certificate_set_x509_system_trust(raw);
  if (CAFiles.empty() && CAData.empty()) return t;

  // Adds one certificate to the same credentials that hold the system's anchors, and counts it
  // only on success.
  auto add = [&](std::span<const uint8_t> der) -> Error {
    gnutls_datum_t d{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
    int rc = gnutls_certificate_set_x509_trust_mem(raw, &d, GNUTLS_X509_FMT_DER);
    if (rc < 0) return Error::New(gnutls_strerror(rc));
    t.added++;
    return Error();
  };
  for (const std::string& path : CAFiles) {
    // A CA file is read whole; 16 MiB is far beyond any bundle of roots.
    auto text = ReadFile(path, 16 << 20, false);
    if (!text.ok()) return Errorf("CA: {}", text.error());
    auto certs = PEMCertificates(*text);
    // A file that yields nothing is an error, so a wrong path or format does not silently leave
    // just the system's anchors.
    if (certs.empty()) return Errorf("CA {}: no PEM certificates", path);
    for (const auto& der : certs) {
      if (Error err = add(der)) return Errorf("CA {}: {}", path, err);
    }
  }
  for (const auto& der : CAData) {
    // Checked again because this method does not call Validate itself and may be given a Config
    // that was never validated.
    if (Error err = ParseCertificate(der)) return Errorf("CAData: {}", err);
    if (Error err = add(der)) return Errorf("CAData: {}", err);
  }
  return t;
}

}  // namespace skiffgate::conf
