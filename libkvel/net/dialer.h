#pragma once

#include "libkvel/net/close_reason.h"
#include "libkvel/net/transport_kind.h"
#include "libkvel/net/udp_dial_options.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace libkvel {

class Reactor;

// What the dialer uses of one reactor. start_dial, dispatch and
// close_unless_established may be called from any thread; add_timer only on
// the reactor's loop thread (from inside a dispatched task).
class DialReactor {
public:
    virtual ~DialReactor() = default;
    virtual uint8_t index() const = 0;
    // The attempt's connection id, 0 when this reactor cannot carry the kind.
    virtual uint64_t start_dial(const std::string& host, uint16_t port, TransportKind kind,
                                const UdpDialOptions& options) = 0;
    virtual void dispatch(std::function<void()> task) = 0;
    virtual void add_timer(uint64_t delay_ms, std::function<void()> task) = 0;
    virtual void close_unless_established(uint64_t id, CloseReason reason) = 0;
};

// A real reactor as the dialer sees it. The reactor must outlive the port.
class ReactorDialPort final : public DialReactor {
public:
    explicit ReactorDialPort(Reactor& reactor) : reactor_(reactor) {}
    uint8_t index() const override;
    uint64_t start_dial(const std::string& host, uint16_t port, TransportKind kind,
                        const UdpDialOptions& options) override;
    void dispatch(std::function<void()> task) override;
    void add_timer(uint64_t delay_ms, std::function<void()> task) override;
    void close_unless_established(uint64_t id, CloseReason reason) override;

private:
    Reactor& reactor_;
};

// The node's reactors as the dialer reaches them: a reactor's index is its
// position. Safe to use from any thread; the set never changes after construction.
class DialReactorSet {
public:
    explicit DialReactorSet(std::vector<DialReactor*> reactors) : reactors_(std::move(reactors)) {}
    // UDP attempts always go to the first reactor (the one with the datagram
    // socket); other kinds go to the reactors in turn. The set must not be empty.
    DialReactor* choose(TransportKind kind);
    // None for an index past the end.
    DialReactor* at(uint8_t index) const { return index < reactors_.size() ? reactors_[index] : nullptr; }
    size_t size() const { return reactors_.size(); }

private:
    std::vector<DialReactor*> reactors_;
    std::atomic<uint64_t> turn_{0};
};

struct DialerConfig {
    TransportKind preferred = TransportKind::udp;
    bool tcp_enabled = true;
    bool udp_enabled = true;
    // After this long the second transport is raced; 0 never adds it.
    uint64_t fallback_delay_ms = 1200;
};

// Identifies one attempt: the reactor that runs it and the id it gave.
struct AttemptKey {
    uint8_t reactor = 0;
    uint64_t id = 0;
    friend auto operator<=>(const AttemptKey&, const AttemptKey&) = default;
};

// "host:port" with the port in unsigned decimal; an IPv6 literal stands
// without brackets.
std::string host_port_key(const std::string& host, uint16_t port);

// Reaches a host and port over the node's TCP and UDP: the first transport at
// once, the second raced after the fallback delay while the first is
// undecided, the next one at once when an attempt fails; the first attempt
// established wins and the others are closed with DialSuperseded. Remembers
// for ten minutes which transports a host and port accept and tries those
// first. Every member may be called from any thread; the failure callback runs
// with no lock held, once per failed dial, and must not call back into the dialer.
class Dialer {
public:
    using FailureCallback = std::function<void(const std::string& host, uint16_t port)>;
    using Clock = std::function<int64_t()>;  // steady-clock ns

    static constexpr int64_t kRememberNs = 600LL * 1000 * 1000 * 1000;
    static constexpr size_t kRememberLimit = 1024;

    // The reactor set outlives the dialer. `clock` defaults to the steady clock.
    Dialer(DialReactorSet* reactors, const DialerConfig& config, FailureCallback on_failure, Clock clock = {});
    // Its fallback timers stay queued on the reactors and do nothing once it
    // is gone; one that is running is waited for.
    ~Dialer();
    Dialer(const Dialer&) = delete;
    Dialer& operator=(const Dialer&) = delete;

    // Both forget the attempts in flight without closing them.
    void start();
    void stop();

    void dial(const std::string& host, uint16_t port);
    void on_attempt_connected(AttemptKey key);
    void on_attempt_closed(AttemptKey key);
    // mask bit 0 TCP, bit 1 UDP; a new mask replaces the old one.
    void remember_transport(const std::string& host, uint16_t port, uint8_t mask);
    // 0 when nothing was recorded in the last ten minutes.
    uint8_t remembered_transport(const std::string& host, uint16_t port) const;
    std::vector<TransportKind> transport_order(uint8_t mask) const;

    size_t pending_count() const;
    size_t remembered_count() const;

private:
    struct Target {
        std::string host;
        uint16_t port = 0;
        std::vector<TransportKind> remaining;
        std::vector<AttemptKey> attempts;
        bool done = false;
    };
    struct Remembered {
        uint8_t mask = 0;
        int64_t recorded = 0;
    };
    // What a timer holds of the dialer: the dialer while it lives, held
    // shared while a timer runs and taken exclusively by the destructor.
    struct Lifeline {
        std::shared_mutex mutex;
        Dialer* dialer = nullptr;
    };

    bool start_attempt(const std::shared_ptr<Target>& target);
    void arm_fallback_timer(DialReactor* reactor, const std::shared_ptr<Target>& target);
    void race_fallback(const std::weak_ptr<Target>& weak);
    uint8_t remembered_locked(const std::string& key, int64_t now) const;

    DialReactorSet* const reactors_;
    const TransportKind preferred_;
    const bool tcp_enabled_;
    const bool udp_enabled_;
    const uint64_t fallback_delay_ms_;
    const FailureCallback on_failure_;
    const Clock clock_;

    mutable std::mutex mutex_;
    std::map<AttemptKey, std::shared_ptr<Target>> pending_;
    std::unordered_map<std::string, Remembered> remembered_;
    bool stopped_ = false;
    const std::shared_ptr<Lifeline> lifeline_ = std::make_shared<Lifeline>();
};

}  // namespace libkvel
