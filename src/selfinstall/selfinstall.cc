/*
 * Installed checks for the unit file first and returns at once when it is missing, so nothing is
 * hashed then. Otherwise SameFile hashes the two files one after the other with fileHash, and the
 * first error ends the comparison. Installed folds such an error into a false same, while a direct
 * caller of SameFile gets the error itself.
 */
#include "selfinstall/selfinstall.h"

#include <fcntl.h>
#include <gnutls/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include "base/unique_fd.h"

namespace skiffgate::selfinstall {

namespace {

using digest = std::array<uint8_t, 32>;

// The file is read in blocks, so an executable of any size costs one buffer.
base::Result<digest> fileHash(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return base::ErrnoError("open " + path, errno);
  gnutls_hash_hd_t h;
  if (int rc = gnutls_hash_init(&h, GNUTLS_DIG_SHA256); rc < 0) {
    return base::Errorf("sha256: {}", gnutls_strerror(rc));
  }
  digest out{};
  std::array<uint8_t, 64 * 1024> buf;
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved before the deinit, which may change it. The deinit is still needed to free
      // the handle; its digest is dropped.
      int e = errno;
      gnutls_hash_deinit(h, out.data());
      return base::ErrnoError("read " + path, e);
    }
    if (n == 0) break;
    gnutls_hash(h, buf.data(), static_cast<size_t>(n));
  }
  gnutls_hash_deinit(h, out.data());
  return out;
}

}  // namespace

base::Result<bool> SameFile(const std::string& a, const std::string& b) {
  ASSIGN_OR_RETURN(digest da, fileHash(a));
  ASSIGN_OR_RETURN(digest db, fileHash(b));
  return da == db;
}

installedResult Installed(const std::string& unitFile, const std::string& helper,
                          const std::string& executable) {
  installedResult r;
  struct stat st;
  r.present = ::stat(unitFile.c_str(), &st) == 0;
  if (!r.present) return r;
  auto same = SameFile(helper, executable);
  // ok() has to be tested first, as an error holds no value to read.
  r.same = same.ok() && *same;
  return r;
}

}  // namespace skiffgate::selfinstall
