#include "gui/importer/importer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/error.h"
#include "base/gotext.h"
#include "base/unique_fd.h"
#include "gui/i18n/i18n.h"

namespace skiffgate::gui::importer {

using base::Error;
using i18n::T;

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// One PEM block: its type and base64 body (headers removed), or nothing when the text holds no
// further complete block. `pos` moves past the block.
struct Block {
  std::string type;
  std::string body;  // base64 without white space
};

std::optional<Block> nextBlock(std::string_view text, size_t& pos) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kDashes = "-----";
  while (true) {
    size_t at = text.find(kBegin, pos);
    if (at == std::string_view::npos) return std::nullopt;
    pos = at + kBegin.size();
    if (at != 0 && text[at - 1] != '\n') continue;  // a block starts a line
    size_t lineEnd = text.find('\n', pos);
    std::string_view line = text.substr(pos, lineEnd == std::string_view::npos ? std::string_view::npos
                                                                                : lineEnd - pos);
    while (!line.empty() && isBlank(line.back())) line.remove_suffix(1);
    if (line.size() < kDashes.size() || !line.ends_with(kDashes)) continue;
    Block b;
    b.type = std::string(line.substr(0, line.size() - kDashes.size()));
    if (lineEnd == std::string_view::npos) return std::nullopt;
    std::string end = "\n-----END " + b.type + "-----";
    size_t endAt = text.find(end, lineEnd);
    if (endAt == std::string_view::npos) return std::nullopt;
    std::string_view body = text.substr(lineEnd + 1, endAt >= lineEnd + 1 ? endAt - lineEnd - 1 : 0);
    pos = endAt + end.size();
    // Headers ("Proc-Type: 4,ENCRYPTED") come first, ended by a blank line.
    if (size_t colon = body.find(':'); colon != std::string_view::npos) {
      size_t blank = body.find("\n\n");
      if (blank == std::string_view::npos) blank = body.find("\r\n\r\n");
      body = blank == std::string_view::npos ? std::string_view() : body.substr(blank + 1);
    }
    for (char c : body) {
      if (!isBlank(c)) b.body += c;
    }
    return b;
  }
}

// The directory part of a path, with its trailing slash; empty for a bare file name.
std::string dirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace

base::Result<Certs> ParseCerts(std::string_view data) {
  Certs certs;
  size_t pos = 0;
  while (auto block = nextBlock(data, pos)) {
    if (block->type != "CERTIFICATE") continue;
    // A block that does not decode is a corrupt certificate, not text to skip.
    auto der = base::Base64Decode(block->body);
    if (!der.ok()) return der.error();
    if (Error err = conf::ParseCertificate(*der)) return err;
    certs.push_back(std::move(*der));
  }
  if (!certs.empty()) return certs;
  std::vector<uint8_t> der(data.begin(), data.end());
  if (!der.empty() && !conf::ParseCertificate(der)) return Certs{std::move(der)};
  return Error::New(T("no certificates"));
}

base::Result<Certs> ParseCerts(std::span<const uint8_t> data) {
  return ParseCerts(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

base::Result<Certs> ReadCAFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return base::ErrnoError("stat " + path, errno);
  auto notCert = [&] { return Error::New(T("CA {file}: not a certificate file", "file", path)); };
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kMaxCAFile) return notCert();
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return base::ErrnoError("open " + path, errno);
  // The file may have been swapped or grown since it was examined: read at most one byte more
  // than the limit and look again.
  if (::fstat(fd.get(), &st) != 0) return base::ErrnoError("stat " + path, errno);
  if (!S_ISREG(st.st_mode)) return notCert();
  std::string data(kMaxCAFile + 1, '\0');
  size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::read(fd.get(), data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::ErrnoError("read " + path, errno);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > kMaxCAFile) return notCert();
  data.resize(got);
  auto certs = ParseCerts(std::string_view(data));
  if (!certs.ok()) return base::Errorf("CA {}: {}", path, certs.error());
  return certs;
}

Error Inline(conf::Config& config) {
  Certs all = config.CAData;
  for (const std::string& path : config.CAFiles) {
    ASSIGN_OR_RETURN(Certs certs, ReadCAFile(path));
    for (auto& der : certs) all.push_back(std::move(der));
  }
  config.CAData = std::move(all);
  config.CAFiles.clear();
  return Error();
}

base::Result<conf::Config> File(const std::string& path) {
  ASSIGN_OR_RETURN(conf::Config config, conf::Load(path));
  // "CA = ca.pem" next to the configuration means the file beside it, not one in whatever
  // directory the app happens to run in.
  std::string dir = dirOf(path);
  for (std::string& f : config.CAFiles) {
    if (!f.starts_with('/') && !dir.empty()) f = dir + f;
  }
  if (Error err = Inline(config)) return base::Errorf("{}: {}", path, err);
  return config;
}

base::Result<conf::Config> Check(std::string_view text) {
  auto parsed = conf::Parse(text);
  if (!parsed.ok()) {
    const std::string& why = parsed.error().text();
    if (!why.empty() && why[0] >= '0' && why[0] <= '9') {
      return Error::Wrap("line " + why, parsed.error());
    }
    return Error::Wrap(why.empty() ? why : why.substr(1), parsed.error());
  }
  if (!parsed->CAFiles.empty()) {
    return Error::New(T("CA files cannot be used here; add the certificate instead (CAData)"));
  }
  return parsed;
}

base::Result<std::string> AddCA(std::string_view text, const Certs& certs) {
  ASSIGN_OR_RETURN(conf::Config config, Check(text));
  for (const auto& der : certs) config.CAData.push_back(der);
  return config.Text();
}

}  // namespace skiffgate::gui::importer
