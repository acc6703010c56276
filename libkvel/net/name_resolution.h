#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

// Literal tests and single-answer name resolution, logged under
// "network_utils". Callable from any thread; the resolvers block for as long
// as the system resolver takes and treat an empty result as "not resolved".

namespace libkvel {

bool is_ipv4_literal(const std::string& text);
bool is_ipv6_literal(const std::string& text);

// The first IPv4 address of the system's answer; an IPv4 literal comes back
// unchanged without a lookup. Empty for an empty host, an IPv6 literal or a
// failed lookup.
std::string resolve_hostname(const std::string& host);
// The first IPv6 address; an IPv6 literal comes back unchanged. Empty for an
// empty host, an IPv4 literal (no mapped form is made) or a failed lookup.
std::string resolve_hostname_v6(const std::string& host);

// Runs blocking lookups one after another on a thread of its own, so that a
// slow resolver (several seconds with default options) holds up only the
// lookups queued behind it, never the caller's event loop. The thread starts
// with the first job. Destruction drops the jobs not begun and waits for the
// one running, as a lookup cannot be cut short.
class ResolverThread {
public:
    ResolverThread() = default;
    ~ResolverThread();
    ResolverThread(const ResolverThread&) = delete;
    ResolverThread& operator=(const ResolverThread&) = delete;

    // Any thread. `job` runs on the resolver's thread, after the jobs queued
    // before it; it must not call back into this object.
    void run(std::function<void()> job);

private:
    void work();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace libkvel
