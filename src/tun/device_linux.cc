// Linux: TUN devices from /dev/net/tun (IFF_TUN | IFF_NO_PI), read and written through base::Fd
// so that Close ends a blocked Read.

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

#include "base/fd.h"
#include "base/gotext.h"
#include "tun/tun.h"
#include "tun/utun_internal.h"

namespace skiffgate::tun {

namespace {

class linuxDevice final : public Device {
 public:
  linuxDevice(std::unique_ptr<base::Fd> fd, std::string name)
      : fd_(std::move(fd)), name_(std::move(name)) {}
  ~linuxDevice() override { fd_->Close(); }

  base::Error Close() override { return fd_->Close(); }
  std::string Name() const override { return name_; }

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    ASSIGN_OR_RETURN(size_t n, fd_->Read(buf));
    // The kernel reports the packet's full length when it had to cut it to the buffer.
    return std::min(n, buf.size());
  }

  base::Result<size_t> Write(std::span<const uint8_t> packet) override {
    if (packet.empty()) return size_t{0};
    if (packet.size() > kMaxPacket) return base::Error::New("tun: packet too large");
    return fd_->Write(packet);
  }

 private:
  std::unique_ptr<base::Fd> fd_;
  const std::string name_;
};

// Opens one queue of the interface `name` (empty: the kernel picks "tunN"); fills in the name
// the kernel assigned.
base::Result<DevicePtr> openQueue(const std::string& name, bool multiQueue) {
  base::UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return base::Errorf("tun: opening /dev/net/tun: {}", base::ErrnoError("", errno));
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (multiQueue) ifr.ifr_flags |= IFF_MULTI_QUEUE;
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  if (::ioctl(fd.get(), TUNSETIFF, &ifr) < 0) {
    return base::Errorf("tun: creating {}: {}", name.empty() ? "tun" : name,
                        base::ErrnoError("", errno));
  }
  std::string assigned(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ));
  ASSIGN_OR_RETURN(std::unique_ptr<base::Fd> f, base::Fd::New(std::move(fd)));
  return DevicePtr(std::make_shared<linuxDevice>(std::move(f), std::move(assigned)));
}

}  // namespace

base::Result<std::vector<DevicePtr>> OpenOffload(std::string_view name, int queues) {
  if (name.size() >= IFNAMSIZ || name.find_first_of("/ \t\n:") != std::string_view::npos) {
    return base::Errorf("tun: {}: invalid interface name", base::Quote(name));
  }
  if (queues < 1) queues = 1;
  std::vector<DevicePtr> devs;
  std::string n(name);
  for (int i = 0; i < queues; i++) {
    base::Result<DevicePtr> d = openQueue(n, queues > 1);
    if (!d.ok()) {
      for (DevicePtr& q : devs) q->Close();
      return d.error();
    }
    if (i == 0) n = (*d)->Name();  // the other queues attach to the interface the first made
    devs.push_back(std::move(*d));
  }
  return devs;
}

base::Result<DevicePtr> Open(std::string_view name) {
  ASSIGN_OR_RETURN(std::vector<DevicePtr> devs, OpenOffload(name, 1));
  return std::move(devs.front());
}

}  // namespace skiffgate::tun
