// macOS: utun interfaces from a kernel-control socket. Every datagram on the socket carries the
// 4-byte family header (utun_internal.h), added on write and stripped on read here.

#include <fcntl.h>
#include <net/if.h>
#include <net/if_utun.h>
#include <sys/ioctl.h>
#include <sys/kern_control.h>
#include <sys/socket.h>
#include <sys/sys_domain.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/fd.h"
#include "tun/tun.h"
#include "tun/utun_internal.h"

namespace skiffgate::tun {

namespace {

constexpr size_t kFrameSize = kMaxPacket + kUtunHeaderLen;  // 65539

// Readers take turns on rmu_ because they share rbuf_; writers each use a buffer of their own and
// hold wmu_ only to fetch and return it. Close takes neither lock, so it need not wait for a Read
// that is holding rmu_.
class darwinDevice final : public Device {
 public:
  darwinDevice(std::unique_ptr<base::Fd> f, std::string name)
      : f_(std::move(f)), name_(std::move(name)), rbuf_(kFrameSize) {}
  ~darwinDevice() override { f_->Close(); }

  base::Error Close() override { return f_->Close(); }
  std::string Name() const override { return name_; }

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    std::lock_guard lock(rmu_);
    ASSIGN_OR_RETURN(size_t n, f_->Read(rbuf_));
    // Still under the lock: the packet is taken out of rbuf_, which the next reader overwrites.
    return utunUnframe(std::span<const uint8_t>(rbuf_.data(), n), buf);
  }

  base::Result<size_t> Write(std::span<const uint8_t> packet) override {
    if (packet.empty()) return size_t{0};
    std::vector<uint8_t> b = takeWbuf();
    // Header and packet are put together in one buffer because each write to the socket is one
    // datagram.
    base::Result<size_t> framed = utunFrame(packet, b);
    base::Result<size_t> out = size_t{0};
    if (!framed.ok()) {
      out = framed.error();
    } else {
      base::Result<size_t> n = f_->Write(std::span<const uint8_t>(b.data(), *framed));
      if (!n.ok()) {
        out = n.error();
      } else {
        // Callers count packet bytes, so a 1504-byte frame reports 1500. The comparison keeps a
        // short count from wrapping below zero.
        out = *n > kUtunHeaderLen ? *n - kUtunHeaderLen : 0;
      }
    }
    // Failures reach this line too, so the buffer goes back to the pool either way.
    giveWbuf(std::move(b));
    return out;
  }

 private:
  std::vector<uint8_t> takeWbuf() {
    std::lock_guard lock(wmu_);
    // An empty pool means a new buffer, so the pool grows to the highest number of simultaneous
    // writes and stays there until the device goes.
    if (wbuf_.empty()) return std::vector<uint8_t>(kFrameSize);
    std::vector<uint8_t> b = std::move(wbuf_.back());
    wbuf_.pop_back();
    return b;
  }
  void giveWbuf(std::vector<uint8_t> b) {
    std::lock_guard lock(wmu_);
    wbuf_.push_back(std::move(b));
  }

  std::unique_ptr<base::Fd> f_;
  const std::string name_;
  std::mutex rmu_;                          // serialises readers
  std::vector<uint8_t> rbuf_;               // guarded by rmu_
  std::mutex wmu_;
  std::vector<std::vector<uint8_t>> wbuf_;  // guarded by wmu_: one buffer per concurrent Write
};

}  // namespace

base::Result<DevicePtr> Open(std::string_view name) {
  ASSIGN_OR_RETURN(uint32_t unit, utunUnit(name));
  base::UniqueFd fd(::socket(PF_SYSTEM, SOCK_DGRAM, SYSPROTO_CONTROL));
  if (!fd) return base::Errorf("tun: opening control socket: {}", base::ErrnoError("", errno));
  ::fcntl(fd.get(), F_SETFD, FD_CLOEXEC);
  ctl_info info{};
  std::strncpy(info.ctl_name, UTUN_CONTROL_NAME, sizeof info.ctl_name);
  // The kernel hands out control ids at run time, so the id has to be looked up by name before
  // connecting.
  if (::ioctl(fd.get(), CTLIOCGINFO, &info) < 0) {
    return base::Errorf("tun: looking up utun control: {}", base::ErrnoError("", errno));
  }
  sockaddr_ctl sc{};
  sc.sc_len = sizeof sc;
  sc.sc_family = AF_SYSTEM;
  sc.ss_sysaddr = AF_SYS_CONTROL;
  sc.sc_id = info.ctl_id;
  sc.sc_unit = unit;
  // Connecting is what creates the interface, and it lasts as long as the socket stays open. Every
  // early return from here on closes fd and so removes it again.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sc), sizeof sc) < 0) {
    return base::Errorf("tun: creating {}: {}", name, base::ErrnoError("", errno));
  }
  char ifname[IFNAMSIZ] = {};
  socklen_t len = sizeof ifname;
  if (::getsockopt(fd.get(), SYSPROTO_CONTROL, UTUN_OPT_IFNAME, ifname, &len) < 0) {
    return base::Errorf("tun: reading interface name: {}", base::ErrnoError("", errno));
  }
  // The name comes from the kernel, which may have chosen the number itself; strnlen stays within
  // the array even without a terminating zero.
  std::string assigned(ifname, strnlen(ifname, sizeof ifname));
  base::Result<std::unique_ptr<base::Fd>> f = base::Fd::New(std::move(fd));
  if (!f.ok()) return base::Errorf("tun: {}", f.error());
  return DevicePtr(std::make_shared<darwinDevice>(std::move(*f), std::move(assigned)));
}

// Here a device has one queue, so the result holds exactly one device whatever number is asked
// for.
base::Result<std::vector<DevicePtr>> OpenOffload(std::string_view name, int /*queues*/) {
  ASSIGN_OR_RETURN(DevicePtr d, Open(name));
  return std::vector<DevicePtr>{std::move(d)};
}

}  // namespace skiffgate::tun
