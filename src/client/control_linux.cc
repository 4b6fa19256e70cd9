// Socket binding and firewall marks through the Linux socket options.

#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>

#include "base/gotext.h"
#include "client/dialer.h"

namespace skiffgate::client {

base::Result<Control> BindToInterface(std::string_view name) {
  std::string ifname(name);
  // IFNAMSIZ includes the terminating NUL, so a name must be shorter than it. The lookup runs
  // once, when the operation is built; an interface that disappears later shows up as an error
  // from setsockopt.
  if (ifname.empty() || ifname.size() >= IFNAMSIZ || ::if_nametoindex(ifname.c_str()) == 0) {
    return base::Errorf("interface {}: no such network interface", base::Quote(name));
  }
  // The operation outlives this call, so it captures its own string and not the caller's view.
  return Control([ifname](std::string_view, std::string_view, const RawConn& c) -> base::Error {
    base::Error err = rawControl(c, [&](int fd) -> base::Error {
      if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, ifname.data(),
                       static_cast<socklen_t>(ifname.size())) != 0) {
        return base::ErrnoError("setsockopt", errno);
      }
      return {};
    });
    if (err) return base::Errorf("binding to {}: {}", ifname, err);
    return {};
  });
}

Control MarkSockets(uint32_t mark) {
  return [mark](std::string_view, std::string_view, const RawConn& c) -> base::Error {
    base::Error err = rawControl(c, [&](int fd) -> base::Error {
      // The option value is read from the closure's own copy of mark, which lives as long as the
      // operation.
      if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
        return base::ErrnoError("setsockopt", errno);
      }
      return {};
    });
    if (err) return base::Errorf("marking socket with {:#x}: {}", mark, err);
    return {};
  };
}

}  // namespace skiffgate::client
