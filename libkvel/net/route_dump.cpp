#include "libkvel/net/route_dump.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace libkvel {

namespace {

struct DefaultRoute {
    uint32_t metric = 0;
    std::string gateway;
};

// One RTM_NEWROUTE message: a default route of the main table with an IPv4
// gateway, or nothing.
bool parse_default_route(const nlmsghdr* header, DefaultRoute& out) {
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return false;
    const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(header));
    if (rt->rtm_family != AF_INET || rt->rtm_dst_len != 0 || rt->rtm_type != RTN_UNICAST) return false;
    uint32_t table = rt->rtm_table;
    const uint8_t* gateway = nullptr;
    out.metric = 0;
    int length = static_cast<int>(RTM_PAYLOAD(header));
    for (const rtattr* attr = RTM_RTA(rt); RTA_OK(attr, length); attr = RTA_NEXT(attr, length)) {
        const size_t payload = RTA_PAYLOAD(attr);
        if (attr->rta_type == RTA_GATEWAY && payload == 4) {
            gateway = static_cast<const uint8_t*>(RTA_DATA(attr));
        } else if (attr->rta_type == RTA_PRIORITY && payload == 4) {
            std::memcpy(&out.metric, RTA_DATA(attr), 4);
        } else if (attr->rta_type == RTA_TABLE && payload == 4) {
            std::memcpy(&table, RTA_DATA(attr), 4);
        }
    }
    if (table != RT_TABLE_MAIN || gateway == nullptr) return false;
    char text[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, gateway, text, sizeof text) == nullptr) return false;
    out.gateway = text;
    return true;
}

class NetlinkSocket {
public:
    NetlinkSocket() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {}
    ~NetlinkSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    NetlinkSocket(const NetlinkSocket&) = delete;
    NetlinkSocket& operator=(const NetlinkSocket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

}  // namespace

bool dump_default_gateways_v4(std::vector<std::string>& gateways, int& error) {
    NetlinkSocket sock;
    if (sock.fd() < 0) {
        error = errno;
        return false;
    }
    struct {
        nlmsghdr header;
        rtmsg body;
    } request{};
    const uint32_t seq = 1;
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = seq;
    request.body.rtm_family = AF_INET;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(sock.fd(), &request, request.header.nlmsg_len, 0, reinterpret_cast<const sockaddr*>(&kernel),
                 sizeof kernel) < 0) {
        error = errno;
        return false;
    }

    std::vector<DefaultRoute> routes;
    alignas(nlmsghdr) uint8_t buffer[32768];
    for (;;) {
        sockaddr_nl from{};
        socklen_t from_len = sizeof from;
        const ssize_t n = ::recvfrom(sock.fd(), buffer, sizeof buffer, MSG_TRUNC,
                                     reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            return false;
        }
        if (static_cast<size_t>(n) > sizeof buffer) {
            error = EMSGSIZE;
            return false;
        }
        if (from.nl_pid != 0) continue;  // only the kernel answers a dump
        int left = static_cast<int>(n);
        for (auto* h = reinterpret_cast<const nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_seq != seq) continue;
            if (h->nlmsg_type == NLMSG_DONE) {
                std::stable_sort(routes.begin(), routes.end(),
                                 [](const DefaultRoute& a, const DefaultRoute& b) { return a.metric < b.metric; });
                for (auto& r : routes) gateways.push_back(std::move(r.gateway));
                return true;
            }
            if (h->nlmsg_type == NLMSG_ERROR) {
                const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
                error = h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) && e->error != 0 ? -e->error : EPROTO;
                return false;
            }
            DefaultRoute route;
            if (h->nlmsg_type == RTM_NEWROUTE && parse_default_route(h, route)) routes.push_back(std::move(route));
        }
    }
}

}  // namespace libkvel
