// The engine side of split routing: the rule state, the direct stack's attachment in the
// userspace mode, and the native rules the host installs in the routing table.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/net.h"
#include "engine/engine.h"
#include "packet/packet.h"

namespace skiffgate::engine {

namespace {

// The ordinary dial for direct connections when the host cannot bind them to the physical
// interface: a connected socket of the asked kind, nothing more ("tcp-start": one connecting).
base::Result<base::UniqueFd> systemDial(const base::Context& ctx, std::string_view network,
                                        std::string_view address) {
  (void)ctx;
  base::AddrPort to;
  int type = SOCK_STREAM, proto = 0;
  // An "ip" network carries a bare address without a port and gets a datagram ICMP socket, of the
  // version that matches the address family.
  if (network.starts_with("ip")) {
    auto a = base::ParseAddr(address);
    if (!a.ok()) return a.error();
    to = base::AddrPort(a->Unmap(), 0);
    type = SOCK_DGRAM;
    proto = to.addr().Is4() ? static_cast<int>(IPPROTO_ICMP) : static_cast<int>(IPPROTO_ICMPV6);
  } else {
    auto ap = base::ParseAddrPort(address);
    if (!ap.ok()) return ap.error();
    to = base::AddrPort(ap->addr().Unmap(), ap->port());
    if (network.starts_with("udp")) type = SOCK_DGRAM;
  }
  // Zeroed first, so the fields not set below, such as the IPv6 flow label and scope, are 0. The
  // family written through either cast is read back as ss_family for the socket call.
  sockaddr_storage ss{};
  socklen_t len;
  if (to.addr().Is4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(to.port());
    auto b = to.addr().As4();
    std::copy(b.begin(), b.end(), reinterpret_cast<uint8_t*>(&sin->sin_addr));
    len = sizeof(sockaddr_in);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(to.port());
    auto b = to.addr().As16();
    std::copy(b.begin(), b.end(), sin6->sin6_addr.s6_addr);
    len = sizeof(sockaddr_in6);
  }
  const bool start = network == "tcp-start";
  base::UniqueFd fd(::socket(ss.ss_family, type | SOCK_CLOEXEC | (start ? SOCK_NONBLOCK : 0), proto));
  if (fd.get() < 0) return base::ErrnoError("socket", errno);
  if (start) base::SetQuickAck(fd.get(), false);  // the last ACK waits for the stack (DirectDial)
  // For "tcp-start" the socket does not block and EINPROGRESS is the normal outcome: the caller
  // gets a socket that is still connecting and learns the result from it later. For UDP and ICMP,
  // connect only fixes the peer.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) < 0 &&
      !(start && errno == EINPROGRESS)) {
    return base::ErrnoError("connect", errno);
  }
  return fd;
}

}  // namespace

// Both refusals come before anything is stored, so a failed call leaves the old rules in force. A
// null set turns the rules off.
base::Error Engine::SetRules(std::shared_ptr<const rules::Set> set, bool native) {
  if (set) {
    if (native) {
      auto* nr = dynamic_cast<NativeRuler*>(Host.get());
      if (!nr || !nr->NativeSupported()) {
        return base::Error::New("native mode is not available on this platform yet");
      }
    } else if (NoServerRoutes) {
      return base::Error::New(
          "rules in userspace mode need the server's routes: turn the rules off, use native "
          "mode, or remove ServerRoutes = off");
    }
  }
  // Both flags are worked out before the stores: the old state would be overwritten, and the set
  // is moved from. Leaving native mode needs the signal as much as entering it, because the
  // installed rules must be cleared.
  const bool before = rules_.native.load() && rules_.set.load();
  const bool now = native && set;
  rules_.native.store(native);
  rules_.set.store(std::move(set));
  {
    // The new rules are stored before the lock is taken, so an attach running in devUp at the same
    // moment is not lost: if devUp goes first, the device is found here; if it comes second, it
    // sees the new set.
    std::lock_guard lock(rules_.mu);
    if (!rules_.set.load() || native) {
      closeNICLocked();
    } else if (rules_.dev) {
      attachNICLocked();
    }
  }
  // Native rules live in the routing table: the running session plans its routes again.
  if (before || now) reapplySignal().Raise();
  return {};
}

std::pair<std::shared_ptr<const rules::Set>, bool> Engine::Rules() const {
  return {rules_.set.load(), rules_.native.load()};
}

// Routes for everything, in both families, when unmatched traffic belongs in the tunnel; with
// another fallback, or without rules, the list is empty. Whether native mode is on is not checked
// here.
std::vector<base::Prefix> Engine::nativeRoutes() const {
  auto set = rules_.set.load();
  if (set && set->Fallback == rules::Action::kProxy) {
    return {base::MustParsePrefix("0.0.0.0/0"), base::MustParsePrefix("::/0")};
  }
  return {};
}

// The device and its addresses are remembered even when no stack is attached now, so that SetRules
// can attach one later while the device is up.
void Engine::devUp(const tun::DevicePtr& dev, const std::vector<base::Prefix>& addrs) {
  std::lock_guard lock(rules_.mu);
  rules_.dev = dev;
  rules_.devAddrs = addrs;
  attachNICLocked();
}

void Engine::devDown() {
  std::lock_guard lock(rules_.mu);
  closeNICLocked();
  rules_.dev = nullptr;
  rules_.devAddrs.clear();
}

// The caller holds rules_.mu. An earlier NIC is closed first, and until the new one is stored, or
// if attaching fails, directNIC returns null and packets go the session's way.
void Engine::attachNICLocked() {
  if (!Direct || !rules_.set.load() || rules_.native.load() || !rules_.dev) return;
  closeNICLocked();
  std::vector<base::Addr> addrs;
  for (const auto& p : rules_.devAddrs) addrs.push_back(p.addr());
  engine::DirectDial dial;
  if (auto* dd = dynamic_cast<DirectDialer*>(Host.get())) {
    dial = dd->DirectDial(rules_.dev->Name());
  } else {
    Logger.Warn("rules: this platform cannot bind direct connections to the physical interface");
    dial = systemDial;
  }
  // The callbacks below hold shared pointers to the queue and the device, so both stay alive as
  // long as the stack keeps the callbacks.
  tun::DevicePtr q = tun::Queues(rules_.dev).front();
  auto write = [q](std::span<const uint8_t> pkt) { (void)q->Write(pkt); };
  // The device's readers are the engine's read loops, one per queue.
  auto expect = [dev = rules_.dev](base::TimePoint until) { dev->ExpectPackets(until); };
  auto nic = Direct->Attach(std::move(addrs), MTU > 0 ? MTU : 1280, write, std::move(dial),
                            expect);
  if (!nic.ok()) {
    Logger.Warn("rules: the direct stack", base::log::Err(nic.error()));
    return;
  }
  rules_.nic.store(*nic);
  Logger.Info("rules on", base::log::String("mode", "userspace"));
}

void Engine::closeNICLocked() {
  // The exchange takes the NIC away from new packets before it is closed and ensures that it is
  // closed once. A reader that loaded it earlier still holds its own reference.
  auto nic = rules_.nic.exchange(nullptr);
  if (nic) (void)nic->Close();
}

void Engine::applyNative(const std::string& device, const base::Addr& server) {
  auto* nr = dynamic_cast<NativeRuler*>(Host.get());
  if (!nr) return;
  auto set = rules_.set.load();
  if (rules_.native.load() && set) {
    if (auto err = nr->ApplyRules(device, set, {server})) {
      Logger.Warn("rules: native mode", base::log::Err(err));
      return;
    }
    // The flag remembers that rules were installed on the device: the log line appears on the
    // first success only, and ClearRules runs only when there is something to remove.
    if (!rules_.applied.exchange(true)) {
      Logger.Info("rules on", base::log::String("mode", "native"));
    }
  } else if (rules_.applied.exchange(false)) {
    nr->ClearRules(device);
  }
}

// Null means the packet is not for the direct stack. The tests that need no parsing come first, so
// with the rules off a packet costs just a load or two.
std::shared_ptr<DirectNIC> Engine::directNIC(std::span<const uint8_t> pkt) {
  auto set = rules_.set.load();
  if (!set || rules_.native.load()) return nullptr;
  auto nic = rules_.nic.load();
  if (!nic) return nullptr;
  base::Addr src, dst;
  if (!packet::Addrs(pkt, src, dst)) return nullptr;
  if (set->Lookup(dst) != rules::Action::kDirect) return nullptr;
  if (auto always = rules_.always.load()) {
    if (std::find(always->begin(), always->end(), dst) != always->end()) return nullptr;
  }
  return nic;
}

// Returns true when the stack has taken the packet, and the caller must then not send it as well.
// With a batch only the view is queued, so the caller has to flush before the packet buffers are
// reused, as forwardBatch does.
bool Engine::direct(std::span<const uint8_t> pkt, directBatch* batch) {
  std::shared_ptr<DirectNIC> nic = directNIC(pkt);
  if (!nic) return false;
  if (batch) {
    // A batch goes to one NIC, so the packets gathered for the previous one are handed over before
    // the switch.
    if (batch->nic != nic) {
      batch->flush();  // the stack was re-attached within the batch
      batch->nic = std::move(nic);
    }
    batch->pkts.push_back(pkt);
  } else {
    nic->Inject(pkt);
  }
  stats_.tx.directPackets.fetch_add(1, std::memory_order_relaxed);
  return true;
}

}  // namespace skiffgate::engine
