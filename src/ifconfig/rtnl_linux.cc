/*
 * Builds rtnetlink requests for MTU, link state, addresses and routes, exchanges them with the
 * kernel over a libmnl socket, and turns route and link dumps into plain records. A request
 * builder fills the buffer inside an rtnlRequest, which Exec or Dump then numbers and sends on a
 * connection whose Open has succeeded. Dump hands reply messages to a callback; listRoutes and
 * listLinks pair it with parseRoute and parseLink, each on a short-lived connection of its own.
 * The parsers return false for a message they can't use, so the lists leave it out and go on.
 */
#include "ifconfig/rtnl_linux.h"

#include <libmnl/libmnl.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace skiffgate::ifconfig {

namespace {

constexpr uint32_t kInfinityLife = 0xFFFFFFFF;

void putAddr(nlmsghdr* nlh, uint16_t type, const base::Addr& a) {
  std::span<const uint8_t> b = a.Bytes();
  mnl_attr_put(nlh, type, b.size(), b.data());
}

base::Addr addrFrom(const nlattr* attr) {
  base::Addr a;
  const auto* p = static_cast<const uint8_t*>(mnl_attr_get_payload(attr));
  base::Addr::FromSlice(std::span<const uint8_t>(p, mnl_attr_get_payload_len(attr)), a);
  return a;
}

base::Addr unspecified(uint8_t family) {
  return family == AF_INET6 ? base::Addr::IPv6Unspecified() : base::Addr::IPv4Unspecified();
}

// The zone of a link-local IPv6 gateway is its interface, filled in by the callers that know the
// name; here only the address is read.
void parseMultipath(const nlattr* attr, routeEntry& out) {
  const auto* p = static_cast<const uint8_t*>(mnl_attr_get_payload(attr));
  size_t left = mnl_attr_get_payload_len(attr);
  // The payload is a row of rtnexthop headers, each followed by its own attributes. With one IPv4
  // gateway a hop takes 8 + 8 = 16 bytes, so two such hops start with left = 32, step once to 16,
  // and end at the step check.
  while (left >= sizeof(rtnexthop)) {
    rtnexthop nh;
    std::memcpy(&nh, p, sizeof nh);
    // A length below the header's would underflow the attribute length below, and one above left
    // would read past the payload. Hops already collected stay in out.
    if (nh.rtnh_len < sizeof(rtnexthop) || nh.rtnh_len > left) return;
    nextHop hop;
    hop.ifindex = nh.rtnh_ifindex;
    mnl_attr_parse_payload(p + RTNH_LENGTH(0), nh.rtnh_len - RTNH_LENGTH(0),
                           [](const nlattr* a, void* data) -> int {
                             if (mnl_attr_get_type(a) == RTA_GATEWAY) {
                               static_cast<nextHop*>(data)->gateway = addrFrom(a);
                             }
                             return MNL_CB_OK;
                           },
                           &hop);
    out.hops.push_back(hop);
    size_t step = RTNH_ALIGN(nh.rtnh_len);
    // The aligned step can exceed left when the last hop comes without its padding; subtracting it
    // would wrap the unsigned left.
    if (step >= left) return;
    p += step;
    left -= step;
  }
}

}  // namespace

rtnlRequest::rtnlRequest(uint16_t type, uint16_t flags) {
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf_.data());
  nlh->nlmsg_type = type;
  nlh->nlmsg_flags = flags;
}

// The libmnl put calls advance nlmsg_len, so take the span after the last one. For setMTURequest
// it covers 16 (header) + 16 (ifinfomsg) + 8 (MTU attribute) = 40 bytes.
std::span<const uint8_t> rtnlRequest::bytes() const {
  return std::span<const uint8_t>(buf_.data(), header()->nlmsg_len);
}

rtnlRequest setMTURequest(int ifindex, uint32_t mtu) {
  rtnlRequest req(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK);
  auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(req.header(), sizeof(ifinfomsg)));
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = ifindex;
  mnl_attr_put_u32(req.header(), IFLA_MTU, mtu);
  return req;
}

rtnlRequest setUpRequest(int ifindex) {
  rtnlRequest req(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK);
  auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(req.header(), sizeof(ifinfomsg)));
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = ifindex;
  ifi->ifi_flags = IFF_UP;
  // ifi_change masks the flags to apply, so the interface's other flags keep their state.
  ifi->ifi_change = IFF_UP;
  return req;
}

rtnlRequest addAddrRequest(int ifindex, const base::Prefix& p) {
  // NLM_F_EXCL makes the kernel refuse an address that is already there instead of replacing it.
  rtnlRequest req(RTM_NEWADDR, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL);
  nlmsghdr* nlh = req.header();
  auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
  const base::Addr& a = p.addr();
  ifa->ifa_prefixlen = static_cast<uint8_t>(p.Bits());
  ifa->ifa_scope = RT_SCOPE_UNIVERSE;
  ifa->ifa_index = static_cast<uint32_t>(ifindex);
  if (a.Is4()) {
    ifa->ifa_family = AF_INET;
    // A point-to-point address whose peer is the address itself.
    putAddr(nlh, IFA_LOCAL, a);
    putAddr(nlh, IFA_ADDRESS, a);
  } else {
    ifa->ifa_family = AF_INET6;
    ifa->ifa_flags = IFA_F_NODAD;
    putAddr(nlh, IFA_ADDRESS, a);
    mnl_attr_put_u32(nlh, IFA_FLAGS, IFA_F_NODAD);
    ifa_cacheinfo ci{};
    // All ones means the lifetime never runs out.
    ci.ifa_prefered = kInfinityLife;
    ci.ifa_valid = kInfinityLife;
    mnl_attr_put(nlh, IFA_CACHEINFO, sizeof ci, &ci);
  }
  return req;
}

rtnlRequest routeRequest(uint16_t type, uint16_t flags, int ifindex, const base::Prefix& dst,
                         const base::Addr& gw) {
  uint16_t f = NLM_F_REQUEST | NLM_F_ACK | flags;
  // Without NLM_F_CREATE the kernel would only accept a route that already exists. The caller's
  // flags decide what happens to an existing one.
  if (type == RTM_NEWROUTE) f |= NLM_F_CREATE;
  rtnlRequest req(type, f);
  nlmsghdr* nlh = req.header();
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  base::Prefix m = dst.Masked();
  rtm->rtm_family = m.addr().Is4() ? AF_INET : AF_INET6;
  rtm->rtm_dst_len = static_cast<uint8_t>(m.Bits());
  rtm->rtm_table = RT_TABLE_MAIN;
  rtm->rtm_protocol = RTPROT_STATIC;
  rtm->rtm_type = RTN_UNICAST;
  if (type == RTM_DELROUTE) {
    rtm->rtm_scope = RT_SCOPE_NOWHERE;  // any scope
  } else {
    // Without a gateway the destination is directly on the link, hence the narrower scope.
    rtm->rtm_scope = gw.IsValid() ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
  }
  putAddr(nlh, RTA_DST, m.addr());
  mnl_attr_put_u32(nlh, RTA_OIF, static_cast<uint32_t>(ifindex));
  // RTA_OIF already names the interface, so a link-local gateway goes out as the bare address.
  if (gw.IsValid()) putAddr(nlh, RTA_GATEWAY, gw.WithZone(""));
  return req;
}

rtnlRequest dumpRequest(uint16_t type, uint8_t family) {
  rtnlRequest req(type, NLM_F_REQUEST | NLM_F_DUMP);
  if (type == RTM_GETLINK) {
    auto* ifi =
        static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(req.header(), sizeof(ifinfomsg)));
    ifi->ifi_family = family;
  } else {
    auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(req.header(), sizeof(rtmsg)));
    rtm->rtm_family = family;
  }
  return req;
}

bool parseRoute(const nlmsghdr* nlh, routeEntry& out) {
  // The length is checked before the payload is read as an rtmsg.
  if (nlh->nlmsg_type != RTM_NEWROUTE || mnl_nlmsg_get_payload_len(nlh) < sizeof(rtmsg)) {
    return false;
  }
  const auto* rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
  if (rtm->rtm_family != AF_INET && rtm->rtm_family != AF_INET6) return false;
  out = routeEntry{};
  out.family = rtm->rtm_family;
  out.dstLen = rtm->rtm_dst_len;
  out.type = rtm->rtm_type;
  out.table = rtm->rtm_table;
  out.flags = rtm->rtm_flags;
  out.dst = unspecified(rtm->rtm_family);
  nextHop single;
  bool multipath = false;
  // libmnl takes a plain function pointer, so the lambda can't capture and gets its targets
  // through the data pointer.
  struct state {
    routeEntry* r;
    nextHop* single;
    bool* multipath;
  } st{&out, &single, &multipath};
  int rc = mnl_attr_parse(
      nlh, sizeof(rtmsg),
      [](const nlattr* a, void* data) -> int {
        auto* s = static_cast<state*>(data);
        switch (mnl_attr_get_type(a)) {
          case RTA_DST:
            s->r->dst = addrFrom(a);
            break;
          case RTA_OIF:
            if (mnl_attr_validate(a, MNL_TYPE_U32) == 0) {
              s->single->ifindex = static_cast<int>(mnl_attr_get_u32(a));
            }
            break;
          case RTA_GATEWAY:
            s->single->gateway = addrFrom(a);
            break;
          case RTA_PRIORITY:
            if (mnl_attr_validate(a, MNL_TYPE_U32) == 0) s->r->priority = mnl_attr_get_u32(a);
            break;
          case RTA_TABLE:
            // rtm_table holds only 8 bits; this attribute carries the full number, such as 1000,
            // and overrides it.
            if (mnl_attr_validate(a, MNL_TYPE_U32) == 0) s->r->table = mnl_attr_get_u32(a);
            break;
          case RTA_MULTIPATH:
            *s->multipath = true;
            parseMultipath(a, *s->r);
            break;
        }
        return MNL_CB_OK;
      },
      &st);
  if (rc < 0) return false;
  if (!out.dst.IsValid() || out.dst.BitLen() != (out.family == AF_INET ? 32 : 128)) return false;
  // A multipath route has its hops from parseMultipath. A route with neither interface nor
  // gateway, such as a blackhole, keeps an empty hop list.
  if (!multipath && (single.ifindex != 0 || single.gateway.IsValid())) out.hops.push_back(single);
  return true;
}

bool parseLink(const nlmsghdr* nlh, linkEntry& out) {
  if (nlh->nlmsg_type != RTM_NEWLINK || mnl_nlmsg_get_payload_len(nlh) < sizeof(ifinfomsg)) {
    return false;
  }
  const auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nlh));
  out = linkEntry{};
  out.index = ifi->ifi_index;
  out.flags = ifi->ifi_flags;
  int rc = mnl_attr_parse(
      nlh, sizeof(ifinfomsg),
      [](const nlattr* a, void* data) -> int {
        // The validation proves the terminating zero before the payload is read as a C string.
        if (mnl_attr_get_type(a) == IFLA_IFNAME && mnl_attr_validate(a, MNL_TYPE_NUL_STRING) == 0) {
          static_cast<linkEntry*>(data)->name = mnl_attr_get_str(a);
        }
        return MNL_CB_OK;
      },
      &out);
  return rc >= 0 && !out.name.empty();
}

bool isMainUnicast(const routeEntry& r) {
  return r.table == RT_TABLE_MAIN && r.type == RTN_UNICAST && !(r.flags & RTM_F_CLONED);
}

rtnlConn::~rtnlConn() {
  if (nl_ != nullptr) mnl_socket_close(nl_);
}

base::Error rtnlConn::Open() {
  nl_ = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
  if (nl_ == nullptr) return base::ErrnoError("netlink socket", errno);
  // On failure nl_ stays set and the destructor closes it. The kernel picks the port id, which
  // Dump later uses to check replies.
  if (mnl_socket_bind(nl_, 0, MNL_SOCKET_AUTOPID) < 0) {
    return base::ErrnoError("netlink bind", errno);
  }
  portid_ = mnl_socket_get_portid(nl_);
  return {};
}

// The empty callback ignores reply contents; only the acknowledgement or error counts. The request
// needs NLM_F_ACK, since otherwise success brings no answer and the receive loop keeps waiting.
base::Error rtnlConn::Exec(rtnlRequest& req) {
  return Dump(req, nullptr);
}

base::Error rtnlConn::Dump(rtnlRequest& req, const std::function<void(const nlmsghdr*)>& fn) {
  nlmsghdr* nlh = req.header();
  // A fresh number for each request lets mnl_cb_run reject replies that belong to another one.
  nlh->nlmsg_seq = ++seq_;
  std::span<const uint8_t> b = req.bytes();
  if (mnl_socket_sendto(nl_, b.data(), b.size()) < 0) return base::ErrnoError("netlink send", errno);
  // Large enough for any dump message the kernel sends in one datagram.
  std::vector<uint8_t> buf(32768);
  for (;;) {
    ssize_t n = mnl_socket_recvfrom(nl_, buf.data(), buf.size());
    if (n < 0) {
      // Only the receive is repeated; the request has already been sent.
      if (errno == EINTR) continue;
      return base::ErrnoError("netlink receive", errno);
    }
    // Cleared so that a failure that sets no errno is reported as EPROTO, not as some earlier
    // error.
    errno = 0;
    int rc = mnl_cb_run(
        buf.data(), static_cast<size_t>(n), nlh->nlmsg_seq, portid_,
        [](const nlmsghdr* m, void* data) -> int {
          auto* f = static_cast<const std::function<void(const nlmsghdr*)>*>(data);
          if (*f) (*f)(m);
          return MNL_CB_OK;
        },
        const_cast<void*>(static_cast<const void*>(&fn)));
    if (rc < 0) {
      // The kernel's refusal arrives as an error message; libmnl hands us its errno.
      return base::ErrnoError("", errno != 0 ? errno : EPROTO);
    }
    // The end of a dump or a zero-error acknowledgement gives MNL_CB_STOP; otherwise more
    // datagrams follow.
    if (rc == MNL_CB_STOP) return {};
  }
}

// The family must be AF_INET or AF_INET6: parseRoute accepts no other, so AF_UNSPEC would give an
// empty list. Routes of every table and type are kept; isMainUnicast narrows them.
base::Result<std::vector<routeEntry>> listRoutes(uint8_t family) {
  rtnlConn c;
  RETURN_IF_ERROR(c.Open());
  std::vector<routeEntry> out;
  rtnlRequest req = dumpRequest(RTM_GETROUTE, family);
  RETURN_IF_ERROR(c.Dump(req, [&](const nlmsghdr* m) {
    routeEntry r;
    if (parseRoute(m, r) && r.family == family) out.push_back(std::move(r));
  }));
  return out;
}

base::Result<std::vector<linkEntry>> listLinks() {
  rtnlConn c;
  RETURN_IF_ERROR(c.Open());
  std::vector<linkEntry> out;
  rtnlRequest req = dumpRequest(RTM_GETLINK, AF_UNSPEC);
  RETURN_IF_ERROR(c.Dump(req, [&](const nlmsghdr* m) {
    linkEntry l;
    if (parseLink(m, l)) out.push_back(std::move(l));
  }));
  return out;
}

}  // namespace skiffgate::ifconfig
