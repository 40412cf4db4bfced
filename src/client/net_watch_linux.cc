// Addresses and links through rtnetlink: one NETLINK_ROUTE socket subscribed to link, IPv4
// address and IPv4 route changes, read on a thread of its own. The two clocks are
// CLOCK_MONOTONIC, which stands still while the computer is suspended, and CLOCK_BOOTTIME,
// which does not.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>
#include <utility>

#include "base/strings.h"
#include "client/net_watch.h"
#include "client/tunnel.h"

namespace qv::client {

namespace {

// A burst (an address replaced is a deletion, an addition and their routes) settles within this;
// its messages are one change.
constexpr int kSettleMs = 200;

bool IsTunnel(std::string_view name) { return EqualFoldAscii(name, kAdapterName); }

// The interface a message is about, by the name it carries or else its index; empty when
// neither tells.
std::string NameOf(int index, std::string_view carried) {
  if (!carried.empty()) return std::string(carried);
  char buf[IF_NAMESIZE] = {};
  if (index > 0 && if_indextoname(static_cast<unsigned>(index), buf) != nullptr) return buf;
  return {};
}

// The text of a string attribute, without its terminating zero.
std::string_view AttrText(const rtattr* a) {
  std::string_view s(static_cast<const char*>(RTA_DATA(a)), RTA_PAYLOAD(a));
  if (auto nul = s.find('\0'); nul != std::string_view::npos) s = s.substr(0, nul);
  return s;
}

// Whether one message is a change that matters: anything about an interface other than the
// tunnel adapter, and routes of the main table only (the kernel's local and broadcast routes
// come and go with every address and tell nothing more).
bool Matters(const nlmsghdr* h) {
  switch (h->nlmsg_type) {
    case RTM_NEWLINK:
    case RTM_DELLINK: {
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return false;
      const auto* ifi = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
      std::string_view name;
      int len = static_cast<int>(IFLA_PAYLOAD(h));
      for (const rtattr* a = IFLA_RTA(ifi); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
        if (a->rta_type == IFLA_IFNAME) name = AttrText(a);
      }
      return !IsTunnel(NameOf(ifi->ifi_index, name));
    }
    case RTM_NEWADDR:
    case RTM_DELADDR: {
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return false;
      const auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
      std::string_view label;
      int len = static_cast<int>(IFA_PAYLOAD(h));
      for (const rtattr* a = IFA_RTA(ifa); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
        if (a->rta_type == IFA_LABEL) label = AttrText(a);
      }
      return ifa->ifa_family == AF_INET &&
             !IsTunnel(NameOf(static_cast<int>(ifa->ifa_index), label));
    }
    case RTM_NEWROUTE:
    case RTM_DELROUTE: {
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return false;
      const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(h));
      if (rt->rtm_family != AF_INET || rt->rtm_table != RT_TABLE_MAIN) return false;
      if ((rt->rtm_flags & RTM_F_CLONED) != 0) return false;
      int oif = 0;
      int len = static_cast<int>(RTM_PAYLOAD(h));
      for (const rtattr* a = RTM_RTA(rt); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
        if (a->rta_type == RTA_OIF && RTA_PAYLOAD(a) >= sizeof(int)) {
          std::memcpy(&oif, RTA_DATA(a), sizeof oif);
        }
      }
      return !IsTunnel(NameOf(oif, {}));
    }
    default:
      return false;
  }
}

class NetlinkWatch final : public Watch {
 public:
  NetlinkWatch(int sock, int stop, NetChanged changed)
      : sock_(sock), stop_(stop), thread_([this, changed = std::move(changed)] { Run(changed); }) {}
  ~NetlinkWatch() override {
    const uint64_t one = 1;
    (void)!write(stop_, &one, sizeof one);
    thread_.join();
    close(sock_);
    close(stop_);
  }
  NetlinkWatch(const NetlinkWatch&) = delete;
  NetlinkWatch& operator=(const NetlinkWatch&) = delete;

 private:
  void Run(const NetChanged& changed) {
    alignas(nlmsghdr) std::array<char, 16384> buf;
    bool pending = false;  // a change was read, and the burst is settling
    for (;;) {
      std::array<pollfd, 2> fds{pollfd{sock_, POLLIN, 0}, pollfd{stop_, POLLIN, 0}};
      const int n = poll(fds.data(), fds.size(), pending ? kSettleMs : -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if (n == 0) {
        pending = false;
        changed("addresses or links changed");
        continue;
      }
      const ssize_t got = recv(sock_, buf.data(), buf.size(), MSG_DONTWAIT);
      if (got < 0) {
        // ENOBUFS: the kernel dropped messages because we fell behind; something changed.
        if (errno == ENOBUFS) pending = true;
        continue;
      }
      const auto size = static_cast<size_t>(got);
      for (size_t off = 0; size - off >= sizeof(nlmsghdr);) {
        const auto* h = reinterpret_cast<const nlmsghdr*>(buf.data() + off);
        if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > size - off) break;
        // Only the kernel's own messages count: another process could send to our port.
        if (h->nlmsg_pid == 0 && Matters(h)) pending = true;
        off += NLMSG_ALIGN(h->nlmsg_len);
      }
    }
  }

  const int sock_;
  const int stop_;
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<Watch>> WatchNetwork(NetChanged changed) {
  const int sock = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (sock < 0) return Fail(ErrnoError("watch network: socket", errno));
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
  if (bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    close(sock);
    return Fail(ErrnoError("watch network: bind", err));
  }
  const int stop = eventfd(0, EFD_CLOEXEC);
  if (stop < 0) {
    const int err = errno;
    close(sock);
    return Fail(ErrnoError("watch network: eventfd", err));
  }
  return std::unique_ptr<Watch>(std::make_unique<NetlinkWatch>(sock, stop, std::move(changed)));
}

ClockReadings ReadClocks() {
  auto read = [](clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return std::chrono::duration_cast<Clock::Duration>(std::chrono::seconds(ts.tv_sec) +
                                                       std::chrono::nanoseconds(ts.tv_nsec));
  };
  ClockReadings r;
  r.awake = read(CLOCK_MONOTONIC);
  r.total = read(CLOCK_BOOTTIME);
  return r;
}

}  // namespace qv::client
