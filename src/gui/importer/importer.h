#pragma once
// Configurations from the user's side made self-contained for the daemon: the app hands over
// texts whose CA certificates are inline (CAData), never paths that the daemon would read as
// root. File imports a configuration file and inlines its CA files; ReadCAFile and ParseCerts
// read a certificate file the user chose (PEM or DER); Check validates an edited text and phrases
// its errors for display; AddCA adds certificates to a text.
//
// Errors are shown to the user as they are; texts of our own pass through i18n's T. Nothing here
// writes anywhere. All functions are safe from any thread.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "conf/conf.h"

namespace skiffgate::gui::importer {

// DER certificates.
using Certs = std::vector<std::vector<uint8_t>>;

// The largest CA certificate file read.
inline constexpr size_t kMaxCAFile = 1048576;

// Loads a configuration file (named after the file) and inlines its CA files. A load error is
// returned as it is; an error of a CA file as "<path>: <error>". A relative CA path is read
// relative to the configuration file's directory.
base::Result<conf::Config> File(const std::string& path);

// Replaces the record's CA files by the certificates they hold, appended in order after the
// existing CAData entries. On an error the record is unchanged.
base::Error Inline(conf::Config& config);

// The certificates of a PEM or DER file of at most 1 MiB: "CA <path>: not a certificate file"
// for anything but a regular file of that size, "CA <path>: <why>" when its content holds none.
base::Result<Certs> ReadCAFile(const std::string& path);

// The certificates of PEM blocks of type CERTIFICATE (other blocks and text around them are
// skipped; a block that is not a certificate fails the whole input), or else the input as one
// DER certificate; "no certificates" when there is neither.
base::Result<Certs> ParseCerts(std::span<const uint8_t> data);
base::Result<Certs> ParseCerts(std::string_view data);

// Parses and validates a configuration text for the app: "line 7: ..." for an error at a line,
// the bare message for one about the whole text; texts that name CA files are refused. The
// record has no name.
base::Result<conf::Config> Check(std::string_view text);

// The text with the certificates added after its CAData entries, in canonical form.
base::Result<std::string> AddCA(std::string_view text, const Certs& certs);

}  // namespace skiffgate::gui::importer
