#pragma once
// Whether the daemon the service manager starts is the program that is running: the installed
// executable and the running one are compared by the SHA-256 digest of their whole content, so
// a copy at another path counts as the same program and an update in place as a different one.

#include <string>

#include "base/result.h"

namespace skiffgate::selfinstall {

struct installedResult {
  // The unit (or job) file exists.
  bool present = false;
  // The installed executable has the content of the running one. False when either cannot be
  // read: an unreadable helper cannot be told apart from a different one.
  bool same = false;
};

// `unitFile` names the file that registers the daemon with the service manager, `helper` the
// executable it starts, `executable` the running program.
installedResult Installed(const std::string& unitFile, const std::string& helper,
                          const std::string& executable);

// Whether two files have the same content. An open or read error of either file is returned
// ("open <path>: ..." or "read <path>: ...").
base::Result<bool> SameFile(const std::string& a, const std::string& b);

}  // namespace skiffgate::selfinstall
