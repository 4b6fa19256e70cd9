#pragma once
// rtnetlink on Linux: the requests this package sends, as message objects that produce the bytes
// for the socket (so their encoding is testable without privileges), the parsers of the route and
// link dumps, and one short-lived socket that sends a request and reads the kernel's answer.

#include <linux/netlink.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/netip.h"
#include "base/result.h"

struct mnl_socket;

namespace skiffgate::ifconfig {

// One rtnetlink request: a netlink header, the family header of its type and attributes, built in
// place. The sequence number is set when it is sent.
class rtnlRequest {
 public:
  rtnlRequest(uint16_t type, uint16_t flags);

  nlmsghdr* header() { return reinterpret_cast<nlmsghdr*>(buf_.data()); }
  const nlmsghdr* header() const { return reinterpret_cast<const nlmsghdr*>(buf_.data()); }
  // The bytes to send: the whole message.
  std::span<const uint8_t> bytes() const;

 private:
  alignas(nlmsghdr) std::array<uint8_t, 512> buf_{};
};

// The requests. Flags always hold NLM_F_REQUEST | NLM_F_ACK (dumps: NLM_F_DUMP instead of ACK).
rtnlRequest setMTURequest(int ifindex, uint32_t mtu);
rtnlRequest setUpRequest(int ifindex);
rtnlRequest addAddrRequest(int ifindex, const base::Prefix& p);
// RTM_NEWROUTE (with NLM_F_CREATE and `flags`, e.g. NLM_F_EXCL or NLM_F_REPLACE) or
// RTM_DELROUTE for the (masked) prefix in the main table, through `gw` when it is valid,
// else through the interface itself.
rtnlRequest routeRequest(uint16_t type, uint16_t flags, int ifindex,
                                          const base::Prefix& dst, const base::Addr& gw);
// A dump of every route (RTM_GETROUTE) or link (RTM_GETLINK) of a family.
rtnlRequest dumpRequest(uint16_t type, uint8_t family);

struct nextHop {
  int ifindex = 0;
  base::Addr gateway;  // the empty address when the hop is the link itself
};

// One route of a dump.
struct routeEntry {
  uint8_t family = 0;
  uint8_t dstLen = 0;
  uint8_t type = 0;
  uint32_t table = 0;
  uint32_t flags = 0;  // rtm_flags (RTM_F_CLONED, ...)
  uint32_t priority = 0;
  base::Addr dst;  // the unspecified address of the family when absent
  std::vector<nextHop> hops;
};

// One link of a dump.
struct linkEntry {
  int index = 0;
  uint32_t flags = 0;  // IFF_*
  std::string name;
};

// Parse one message of a dump; false when it is not a well-formed message of that kind.
bool parseRoute(const nlmsghdr* nlh, routeEntry& out);
bool parseLink(const nlmsghdr* nlh, linkEntry& out);

// Whether the route is in the main table and a plain unicast route.
bool isMainUnicast(const routeEntry& r);

// A NETLINK_ROUTE socket for one operation.
class rtnlConn {
 public:
  rtnlConn() = default;
  ~rtnlConn();
  rtnlConn(const rtnlConn&) = delete;
  rtnlConn& operator=(const rtnlConn&) = delete;

  base::Error Open();
  // Sends the request and waits for its acknowledgement; a refusal carries the kernel's errno.
  base::Error Exec(rtnlRequest& req);
  // Sends a dump request and calls fn for every message of the answer.
  base::Error Dump(rtnlRequest& req, const std::function<void(const nlmsghdr*)>& fn);

 private:
  mnl_socket* nl_ = nullptr;
  uint32_t portid_ = 0;
  uint32_t seq_ = 0;
};

// Convenience: every route of the family, every link.
base::Result<std::vector<routeEntry>> listRoutes(uint8_t family);
base::Result<std::vector<linkEntry>> listLinks();

}  // namespace skiffgate::ifconfig
