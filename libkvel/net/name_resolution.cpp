#include "libkvel/net/name_resolution.h"

#include "libkvel/core/log_escape.h"
#include "libkvel/core/logger.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace libkvel {

namespace {

constexpr const char* kCat = "network_utils";

// The first answer of getaddrinfo for one family as text; the gai error code
// in `error` when there is none.
std::string first_answer(const std::string& host, int family, int& error) {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* result = nullptr;
    error = ::getaddrinfo(host.c_str(), nullptr, &hints, &result);
    if (error != 0 || result == nullptr) {
        if (result != nullptr) ::freeaddrinfo(result);
        if (error == 0) error = EAI_NONAME;
        return {};
    }
    char buf[INET6_ADDRSTRLEN + 20] = {};
    const void* raw = family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(result->ai_addr)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(result->ai_addr)->sin6_addr);
    const char* text = ::inet_ntop(family, raw, buf, sizeof buf);
    ::freeaddrinfo(result);
    if (text == nullptr) {
        error = EAI_FAIL;
        return {};
    }
    return text;
}

}  // namespace

bool is_ipv4_literal(const std::string& text) {
    in_addr a{};
    return ::inet_pton(AF_INET, text.c_str(), &a) == 1;
}

bool is_ipv6_literal(const std::string& text) {
    in6_addr a{};
    return ::inet_pton(AF_INET6, text.c_str(), &a) == 1;
}

std::string resolve_hostname(const std::string& host) {
    KVEL_DEBUG(kCat, "Resolving hostname: " << escaped(host));
    if (host.empty()) {
        KVEL_DEBUG(kCat, "Empty hostname provided");
        return {};
    }
    if (is_ipv4_literal(host)) {
        KVEL_DEBUG(kCat, "Already an IP address: " << escaped(host));
        return host;
    }
    int error = 0;
    std::string address = first_answer(host, AF_INET, error);
    if (address.empty()) {
        KVEL_ERROR(kCat, "Failed to resolve hostname " << escaped(host) << ": " << error);
        return {};
    }
    KVEL_DEBUG(kCat, "Resolved " << escaped(host) << " to " << address);
    return address;
}

std::string resolve_hostname_v6(const std::string& host) {
    KVEL_DEBUG(kCat, "Resolving hostname to IPv6: " << escaped(host));
    if (host.empty()) {
        KVEL_DEBUG(kCat, "Empty hostname provided");
        return {};
    }
    if (is_ipv6_literal(host)) {
        KVEL_DEBUG(kCat, "Already an IPv6 address: " << escaped(host));
        return host;
    }
    if (is_ipv4_literal(host)) {
        KVEL_DEBUG(kCat, "IPv4 literal has no IPv6 form: " << escaped(host));
        return {};
    }
    int error = 0;
    std::string address = first_answer(host, AF_INET6, error);
    if (address.empty()) {
        KVEL_DEBUG(kCat, "Failed to resolve hostname " << escaped(host) << " to IPv6: " << error);
        return {};
    }
    KVEL_DEBUG(kCat, "Resolved " << escaped(host) << " to IPv6 " << address);
    return address;
}

ResolverThread::~ResolverThread() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        jobs_.clear();
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void ResolverThread::run(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
        if (!thread_.joinable()) thread_ = std::thread([this] { work(); });
    }
    wake_.notify_one();
}

void ResolverThread::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (stopping_) return;
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        job = nullptr;  // what it holds goes before the next wait
        lock.lock();
    }
}

}  // namespace libkvel
