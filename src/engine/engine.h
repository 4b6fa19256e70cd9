#pragma once
// The tunnel engine: runs one tunnel from start to stop. It picks the server's address and has
// the platform host make it reachable outside the tunnel, dials a CONNECT-IP session, plans the
// device's addresses, routes and DNS from what the server assigns and hands them to the host,
// moves packets between the TUN device and the session, follows the server's moves to another
// URL, reconnects with randomised exponential backoff, gives up after repeated refusals, and
// publishes every change of its state.
//
// The device, its routes and its DNS stay in place from the first successful configuration until
// Run returns, across every reconnection: while the tunnel is down, packets from the device are
// counted and dropped, never sent around the tunnel.
//
// Ownership and threads: the creator fills the public fields, then calls Run once on a task of
// its own; Run returns when the context is cancelled (no error) or on a fatal error. Run alone
// touches the Dialer and calls the host's Configure, Protect and Close. Status, Stats, Subscribe,
// RepairRoutes, Reconnect and SetRules may be called from any thread, before, during or after Run.
// The engine must outlive its Run call.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/netip.h"
#include "base/result.h"
#include "base/sync.h"
#include "base/unique_fd.h"
#include "capsule/capsule.h"
#include "client/dialer.h"
#include "client/session.h"
#include "engine/status.h"
#include "rules/rules.h"
#include "sysdns/sysdns.h"
#include "tun/tun.h"

namespace skiffgate::engine {

// The engine's own errors, recognised with base::Is through any wrapping.
inline const base::Error ErrNetworkChanged = base::NewSentinel("the network changed");
inline const base::Error ErrTooManyRedirects = base::NewSentinel("too many redirects");
// The host's Protect (and a direct dial) fail with an error wrapping this one when the only way
// to the server is through this tunnel; Run stops on it.
inline const base::Error ErrTunnelOnly =
    base::NewSentinel("the server is only reachable through the tunnel itself");

// A socket control function: runs on each socket of the tunnel's own connections before it
// connects, with the network ("tcp4", "tcp6", "udp4", "udp6"), the address and the raw socket.
// The host's binds the socket to the physical interface.
using Control = client::Control;

// A dial for direct traffic (context, network "tcp", "udp", "ip4:icmp" or "ip6:ipv6-icmp",
// address "host:port" or a bare address for the "ip" networks) → a connected socket that leaves
// through the physical interface. "tcp-start" is "tcp" without the wait: a non-blocking socket
// whose connect has started (the caller waits for it to turn writable and reads SO_ERROR),
// with TCP_QUICKACK off before the connect, so that the handshake's last ACK waits for the
// caller to turn it on (the direct stack does once it has answered the device: the server
// that ACK wakes does not run ahead of the device's client); a dial may as well hand back one
// already connected, blocking or not.
using DirectDial = std::function<base::Result<base::UniqueFd>(
    const base::Context& ctx, std::string_view network, std::string_view address)>;

// What the engine asks the host to configure. Handed by value to Host::Configure.
struct Settings {
  // The assigned prefixes, in prefix order.
  std::vector<base::Prefix> Addresses;
  // The prefixes to route into the device, in prefix order, without duplicates. A default route
  // never appears: its two halves take its place.
  std::vector<base::Prefix> Routes;
  // One element: the server's address as a host prefix (/32 or /128).
  std::vector<base::Prefix> Excluded;
  // The plain-DNS servers the server offered, in priority order.
  std::vector<base::Addr> DNS;
  // What the system resolver should use; no servers when the tunnel leaves the DNS alone.
  sysdns::Config Resolver;
  int MTU = 0;
  // The tunnel's rule set; present only in native rules mode.
  std::shared_ptr<const rules::Set> Rules;
};

// The abstract platform host. The engine calls it from its Run task only, one call at a time.
class Host {
 public:
  virtual ~Host() = default;

  // Removes the device and everything configured for the tunnel (native rules, the route to the
  // server, DNS, the device with its routes). Called once, when Run ends.
  virtual base::Error Close() = 0;
  // Brings the device into the state the settings describe: creates it on the first call,
  // recreates it when the addresses changed, otherwise updates routes and DNS in place. Returns
  // the device now in use; the engine compares it with the previous one to learn whether it is
  // new.
  virtual base::Result<tun::DevicePtr> Configure(const base::Context& ctx,
                                                 const Settings& settings) = 0;

  struct Protected {
    engine::Control Control;  // binds the tunnel's sockets to the physical interface
    std::string Interface;    // that interface's name
  };
  // Makes the server's address reachable outside the tunnel. Fails with an error wrapping
  // ErrTunnelOnly when the only way to the server is through this tunnel.
  virtual base::Result<Protected> Protect(const base::Context& ctx, const base::Addr& server) = 0;
};

// Optional host interfaces, found by dynamic_cast on the Host.

// Native split-routing: the routing table carries the rules.
class NativeRuler {
 public:
  virtual ~NativeRuler() = default;
  virtual base::Error ApplyRules(std::string_view device, std::shared_ptr<const rules::Set> set,
                                 const std::vector<base::Addr>& exclude) = 0;
  virtual void ClearRules(std::string_view device) = 0;
  virtual bool NativeSupported() = 0;
};

// Dials for direct traffic that leave through the physical interface.
class DirectDialer {
 public:
  virtual ~DirectDialer() = default;
  virtual engine::DirectDial DirectDial(std::string_view device) = 0;
};

// Checks and restores the routes the host installed.
class Repairer {
 public:
  virtual ~Repairer() = default;
  // others: the devices of the daemon's other tunnels, whose routes are left alone.
  virtual void Repair(const std::vector<std::string>& others) = 0;
};

// The engine's view of the shared userspace stack for direct traffic: one attachment (NIC) per
// device. Implemented by the direct stack.
class DirectNIC {
 public:
  virtual ~DirectNIC() = default;
  // Hands one IP packet from the device to the stack, which copies what it keeps. Called from
  // the device's reading tasks, concurrently. A TCP packet may be one of the kernel's
  // super-packets, above the MTU and with its TCP checksum left partial: the stack takes the
  // device's TCP checksums as right (the device is this machine's own) and the segment whole.
  virtual void Inject(std::span<const uint8_t> packet) = 0;
  // Hands the packets of one device read at once, in order, so that the stack can answer a
  // burst together (one acknowledgement for its TCP data rather than one every segment or two).
  virtual void InjectBatch(std::span<const std::span<const uint8_t>> packets) {
    for (std::span<const uint8_t> p : packets) Inject(p);
  }
  // Detaches from the stack. Calling it again is harmless.
  virtual base::Error Close() = 0;
};

class DirectStack {
 public:
  virtual ~DirectStack() = default;
  // Attaches a device with these addresses and MTU; `write` writes one IP packet to the device
  // (from whichever thread runs the stack's work: its own task, the device reader that injects,
  // or a relay; one at a time), `dial` takes the stack's connections out of the machine.
  // `expect` (may be null) tells the device's readers that the device is about to send, until
  // the time given: the stack has just answered a connection's SYN, and the device's next
  // segments (its ACK, its first bytes) follow within microseconds.
  virtual base::Result<std::shared_ptr<DirectNIC>> Attach(
      std::vector<base::Addr> addrs, int mtu, std::function<void(std::span<const uint8_t>)> write,
      engine::DirectDial dial, std::function<void(base::TimePoint)> expect) = 0;
};

using SessionPtr = std::shared_ptr<client::Session>;
// The dial seam: (context, server address and port, socket control) → session.
using DialFunc = std::function<base::Result<SessionPtr>(
    const base::Context& ctx, const base::AddrPort& server, const Control& control)>;
// The resolver: (context, host name) → addresses.
using ResolveFunc = std::function<base::Result<std::vector<base::Addr>>(
    const base::Context& ctx, std::string_view host)>;

class Engine {
 public:
  Engine();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // --- Set by the creator before Run; a zero value takes the default. ---

  // Required. The engine reads its Server URL, rewrites Server when the network moves, and sets
  // its Addr and Control before each dial.
  std::shared_ptr<client::Dialer> Dialer;
  // Required. The platform host.
  std::shared_ptr<engine::Host> Host;
  // When present (even empty), these ranges replace the server's routes.
  std::optional<std::vector<base::Prefix>> AllowedRoutes;
  // Install none of the server's advertised routes.
  bool NoServerRoutes = false;
  // MTU of the device; 0 means 1280.
  int MTU = 0;
  // Leave the system DNS alone.
  bool NoDNS = false;
  // DNS servers used instead of those the server offers.
  std::vector<base::Addr> OwnDNS;
  // Resolves the server's host name; none means the system resolver, both families.
  ResolveFunc Resolve;
  // Where the engine logs; the default discards everything.
  base::log::Logger Logger;
  // First and reset value of the backoff; 0 means 1 s.
  base::Duration MinBackoff{};
  // Ceiling of the backoff; 0 means 30 s.
  base::Duration MaxBackoff{};
  // Consecutive refusals after which Run gives up; 0 means 3.
  int MaxRefusals = 0;
  // Names of the devices of the other running tunnels, for the host's repair.
  std::function<std::vector<std::string>()> OtherDevices;
  // The shared stack for direct traffic in the userspace rules mode.
  std::shared_ptr<DirectStack> Direct;
  // The time source of every wait; none means the real clock.
  base::Clock* Clock = nullptr;

  // Replaces the dial (tests, and harnesses that bring their own sessions). Call before Run.
  void SetDial(DialFunc dial) {
    dial_ = std::move(dial);
    dialSet_ = static_cast<bool>(dial_);
  }

  // Runs the tunnel until ctx is cancelled (no error) or a fatal condition: the refusal limit,
  // ErrTunnelOnly, ErrTooManyRedirects. One Run per engine.
  base::Error Run(const base::Context& ctx);

  // Asks for a check of the host's routes, without blocking.
  void RepairRoutes();
  // Ends the current session with ErrNetworkChanged and dials again without backoff.
  void Reconnect();

  // The tunnel's rule set (none: no rules) and mode (native: in the routing table; else the
  // userspace direct stack). Fails, changing nothing, when native mode is asked of a host without
  // native support or userspace mode of an engine with NoServerRoutes.
  base::Error SetRules(std::shared_ptr<const rules::Set> set, bool native);
  // The current rule set and mode.
  std::pair<std::shared_ptr<const rules::Set>, bool> Rules() const;

  engine::Status Status() const;
  engine::Stats Stats() const;
  // A queue with room for one that always holds only the latest status (the current one is in it
  // at once), and the operation that ends the subscription (the queue is not closed).
  std::pair<std::shared_ptr<base::Chan<engine::Status>>, std::function<void()>> Subscribe();

 private:
  friend struct EngineInternals;

  struct sessionBox {
    SessionPtr session;
    bool clamp = false;  // the transport is "h3": TCP SYNs get their MSS lowered
  };

  // A shared pointer that Run's task replaces while the device tasks read it for every packet.
  // Not std::atomic<std::shared_ptr>: libstdc++ 12 guards that with a lock bit which load
  // releases with a relaxed store, so a reader's copy of the pointer is not ordered before the
  // next store's overwrite of it. That is a data race in the memory model (on a weakly ordered
  // CPU the read may land after the unlock and pair the new pointer with the old count), and
  // it is what ThreadSanitizer reports. A mutex held for one pointer copy costs the same atomic
  // operations per read; a replaced pointer is released after the lock.
  template <typename T>
  class sharedSlot {
   public:
    std::shared_ptr<T> load() const {
      std::lock_guard lock(mu_);
      return p_;
    }
    // Puts p in and returns what was there.
    std::shared_ptr<T> exchange(std::shared_ptr<T> p) {
      std::lock_guard lock(mu_);
      p_.swap(p);
      return p;
    }
    void store(std::shared_ptr<T> p) { (void)exchange(std::move(p)); }

   private:
    mutable std::mutex mu_;
    std::shared_ptr<T> p_;  // guarded by mu_
  };

  // The counters on two cache lines of their own: receive (written by one task) and transmit.
  struct alignas(64) rxCounters {
    std::atomic<uint64_t> rxBytes{0};
    std::atomic<uint64_t> rxPackets{0};
  };
  struct alignas(64) txCounters {
    std::atomic<uint64_t> txBytes{0};
    std::atomic<uint64_t> txPackets{0};
    std::atomic<uint64_t> directPackets{0};
  };
  struct counters {
    rxCounters rx;
    txCounters tx;
  };
  struct dropCounters {
    std::atomic<uint64_t> notOurs{0};
    std::atomic<uint64_t> disconnected{0};
    std::atomic<uint64_t> sessionEnding{0};
    std::atomic<uint64_t> malformed{0};
    std::atomic<uint64_t> deviceWrite{0};
  };

  struct statusBox {
    mutable std::mutex mu;
    engine::Status cur;                                             // guarded by mu
    std::vector<std::shared_ptr<base::Chan<engine::Status>>> subs;  // guarded by mu
  };

  struct ruleState {
    sharedSlot<const rules::Set> set;
    std::atomic<bool> native{false};
    sharedSlot<DirectNIC> nic;
    sharedSlot<const std::vector<base::Addr>> always;
    std::atomic<bool> applied{false};
    std::mutex mu;  // serialises attaching and detaching the direct stack
    tun::DevicePtr dev;                // guarded by mu: the device the stack attaches to
    std::vector<base::Prefix> devAddrs;  // guarded by mu: its addresses
    std::unique_ptr<base::Signal> reapply;
    std::once_flag once;
  };

  // A configuration to plan: what the session assigned.
  struct sessionResult {
    bool connected = false;
    base::Error err;
  };

  // --- status (status.cc) ---
  void update(const std::function<void(engine::Status&)>& change);

  // --- lifecycle (lifecycle.cc) ---
  void defaults();
  base::Signal& repairSignal();
  base::Signal& redialSignal();
  base::Signal& reapplySignal();
  void repair();
  sessionResult runSession(const base::Context& ctx);
  sessionResult session(const base::Context& ctx);
  struct target_ {
    base::AddrPort server;
    engine::Control control;
    std::string iface;
  };
  base::Result<target_> target(const base::Context& ctx);
  base::Result<std::vector<base::Addr>> lookup(const base::Context& ctx, const std::string& name);
  void teardown();
  base::Error stop(base::Error err);
  base::Clock& clock() const { return Clock ? *Clock : base::RealClock(); }
  std::string server() const;
  void setServer(const std::string& url);

  // --- planning (plan.cc) ---
  base::Error apply(const base::Context& ctx, const base::Addr& server,
                    const std::vector<base::Prefix>& addresses,
                    const std::vector<capsule::RouteRange>& routes,
                    const std::vector<capsule::AssignedDNS>& dns);
  void logDNS(const std::vector<capsule::AssignedDNS>& dns);
  std::optional<std::vector<base::Prefix>> localRoutes() const;

  // --- rules (rules.cc) ---
  std::vector<base::Prefix> nativeRoutes() const;
  void devUp(const tun::DevicePtr& dev, const std::vector<base::Prefix>& addrs);
  void devDown();
  void attachNICLocked();
  void closeNICLocked();
  void applyNative(const std::string& device, const base::Addr& server);
  // The packets of one device batch for the direct stack, handed over together at its end.
  struct directBatch {
    std::shared_ptr<DirectNIC> nic;
    std::vector<std::span<const uint8_t>> pkts;
    void flush() {
      if (nic && !pkts.empty()) nic->InjectBatch(pkts);
      pkts.clear();
      nic.reset();
    }
  };
  // True when the packet goes to the direct stack: into batch when one is given, else at once.
  bool direct(std::span<const uint8_t> pkt, directBatch* batch = nullptr);
  // The direct stack's attachment when the packet goes to it, else null.
  std::shared_ptr<DirectNIC> directNIC(std::span<const uint8_t> pkt);

  // --- packet path (path.cc) ---
  void fromDevice(tun::DevicePtr queue);
  void forward(tun::Device& queue, std::span<uint8_t> pkt, std::vector<uint8_t>& reply);
  // What a device task reuses from batch to batch.
  struct forwardScratch {
    forwardScratch() {
      out.reserve(tun::kBatchMax);
      direct.pkts.reserve(tun::kBatchMax);
    }
    std::vector<std::span<const uint8_t>> out;  // the batch's packets for the session
    std::vector<uint8_t> reply;                 // the session's ICMP reply
    directBatch direct;                         // the batch's packets for the direct stack
    // Expected answers (expectAnswer): when the last batch went out, whether an answer to the
    // last lone packet was expected and the received-packet count then, how many expected
    // answers in a row did not come, and the lone packets passed over since.
    std::chrono::steady_clock::time_point last;
    bool asked = false;
    uint64_t asked_rx = 0;
    int misses = 0;
    uint32_t passed = 0;
  };
  // A lone packet after a quiet spell is likely a request (an echo, a query, a keystroke) whose
  // answer comes within a round trip: the session's reader is told to watch for it.
  void expectAnswer(client::Session& s, forwardScratch& scratch,
                    std::chrono::steady_clock::time_point now);
  void forwardBatch(tun::Device& queue, std::span<const std::span<uint8_t>> pkts,
                    forwardScratch& scratch);
  // The per-packet decisions (direct, malformed, not ours, disconnected, MSS clamp): true when
  // the packet goes to the session in box.
  bool admit(std::span<uint8_t> pkt, const sessionBox* box, directBatch* batch = nullptr);
  base::Error toDevice(SessionPtr s, tun::DevicePtr dev);

  DialFunc dial_;
  bool dialSet_ = false;             // dial_ came from SetDial
  std::atomic<bool> running_{false};  // Run has been called
  ruleState rules_;

  // Owned by Run's task.
  tun::DevicePtr dev_;
  std::vector<base::Prefix> devAddrs_;
  std::vector<base::Prefix> installed_;
  std::map<std::string, std::vector<base::Addr>> lastAddrs_;
  struct devTask {
    tun::DevicePtr dev;  // the device whose queue the task reads
    std::jthread task;   // ends when the device is closed
  };
  std::vector<devTask> devTasks_;  // the sending tasks of every device brought up
  std::minstd_rand rng_;

  sharedSlot<sessionBox> cur_;  // the current session; empty while there is none
  sharedSlot<const std::vector<base::Prefix>> allowSrc_;
  dropCounters drops_;
  counters stats_;
  statusBox status_;

  std::unique_ptr<base::Signal> repair_;
  std::unique_ptr<base::Signal> redial_;
  std::once_flag repairOnce_;
  std::once_flag redialOnce_;
};

// --- Planning: pure functions, exposed for the host, the route check and tests. ---

// A sorted copy in prefix order: masked address (IPv4 before IPv6), then length (shorter
// first), then the unmasked address.
std::vector<base::Prefix> sortedPrefixes(const std::vector<base::Prefix>& ps);
// The allowed prefixes (masked) that the server's advertised routes do not cover.
std::vector<base::Prefix> notRouted(const std::vector<capsule::RouteRange>& routes,
                                    const std::vector<base::Prefix>& allowed);
// The prefixes to route into the device (sorted, without duplicates). With `local` present: its
// prefixes plus the advertised prefixes that hold the device's own addresses; else the server's
// advertised prefixes. Default routes are replaced by their halves.
std::vector<base::Prefix> routePrefixes(const std::vector<capsule::RouteRange>& routes,
                                        const std::optional<std::vector<base::Prefix>>& local,
                                        const std::vector<base::Prefix>& own);
// The prefixes of the ranges for every IP protocol, in order, not merged.
std::vector<base::Prefix> advertisedPrefixes(const std::vector<capsule::RouteRange>& routes);
// The smallest ascending list of prefixes that covers start..end exactly; empty for invalid
// addresses, mixed families or end below start.
std::vector<base::Prefix> rangePrefixes(const base::Addr& start, const base::Addr& end);
// For each own prefix, the longest advertised prefix (length above 0) holding its address.
std::vector<base::Prefix> ownSubnets(const std::vector<capsule::RouteRange>& routes,
                                     const std::vector<base::Prefix>& own);
// Whether the list covers p completely.
bool covered(const base::Prefix& p, const std::vector<base::Prefix>& list);
// The two prefixes one bit longer than p.
std::pair<base::Prefix, base::Prefix> split(const base::Prefix& p);
// The two halves of a default route: 0.0.0.0/1 and 128.0.0.0/1, or ::/1 and 8000::/1.
std::pair<base::Prefix, base::Prefix> halves(const base::Prefix& p);
// Both halves of one family's default route are in the list.
bool fullTunnel(const std::vector<base::Prefix>& ps);
// The plain-DNS server addresses, per configuration by priority (stable), IPv4 then IPv6.
std::vector<base::Addr> dnsAddrs(const std::vector<capsule::AssignedDNS>& dns);
// "dns", "https", "tls", or "alpn \"...\"" from a nameserver's service parameters.
std::string dnsProtocol(const std::map<uint16_t, std::vector<uint8_t>>& params);

}  // namespace skiffgate::engine
