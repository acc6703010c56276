#pragma once

// Stand-ins for the relay and hole-punching services, for tests of the
// services that call them. Each registers itself in the node's registry on
// attach, records every call (from any thread) and answers as the test set.

#include "libkvel/crypto/peer_id.h"
#include "libkvel/node/hole_punch_service.h"
#include "libkvel/node/relay_service.h"
#include "libkvel/node/service_registry.h"
#include "libkvel/node/subsystem.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <unordered_set>
#include <vector>

namespace libkvel::testing {

// Calls recorded in order, with a wait for the n-th one.
class CallLog {
public:
    void add(const PeerId& peer) {
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(peer);
        }
        changed_.notify_all();
    }
    std::vector<PeerId> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    bool wait_for_count(size_t count, std::chrono::milliseconds timeout) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return calls_.size() >= count; });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<PeerId> calls_;
};

class FakeRelayService final : public Subsystem, public RelayService {
public:
    void attach(NodeContext& context) override { context.services.add<RelayService>(this); }
    void start() override {}
    void stop() override {}

    bool reach(const PeerId& peer) override {
        reached.add(peer);
        std::lock_guard lock(mutex_);
        return reach_answer_;
    }
    bool is_relay(const PeerId& peer) override {
        std::lock_guard lock(mutex_);
        return relays_.contains(peer);
    }

    void set_reach_answer(bool answer) {
        std::lock_guard lock(mutex_);
        reach_answer_ = answer;
    }
    void set_relay(const PeerId& peer) {
        std::lock_guard lock(mutex_);
        relays_.insert(peer);
    }

    CallLog reached;

private:
    std::mutex mutex_;
    bool reach_answer_ = true;
    std::unordered_set<PeerId> relays_;
};

class FakeHolePunchService final : public Subsystem, public HolePunchService {
public:
    void attach(NodeContext& context) override { context.services.add<HolePunchService>(this); }
    void start() override {}
    void stop() override {}

    bool punch(const PeerId& peer) override {
        punched.add(peer);
        std::lock_guard lock(mutex_);
        return punch_answer_;
    }
    void set_punch_answer(bool answer) {
        std::lock_guard lock(mutex_);
        punch_answer_ = answer;
    }

    CallLog punched;

private:
    std::mutex mutex_;
    bool punch_answer_ = true;
};

}  // namespace libkvel::testing
