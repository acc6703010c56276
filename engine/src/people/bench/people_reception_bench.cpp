// How long one message holds the people mutex (reception takes it for its
// whole work, a store sync for two short holds around its reading), with and
// without a store folder: a member's whole group log replayed in order,
// shuffled and reversed; 4096 further entries sent to a full log again and
// again; a store sync of nearly 1 MiB merged; a group message with 1024
// member ids for the last of 50 groups. Goal: at most 5 ms each, and the
// reversed replay within 1.5 times the in-order one. And how long the
// owner's calls wait at p99 while syncs arrive every 10 ms (goal: 5 ms),
// and the worker's pass that ends 64 incoming rings at once. The summary at
// the end prints each figure beside its goal.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <thread>

#include "engine/src/people/people_logic.h"
#include "engine/src/people/people_testing.h"
#include "libkvel/core/logger_testing.h"

namespace {

using namespace tolvenbridge;
using namespace tolvenbridge::testing;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Per-message figures of one benchmark, for the summary.
struct Figure {
    double mean = 0;
    double p99 = 0;
    double max = 0;
};
std::map<std::string, Figure>& figures() {
    static std::map<std::string, Figure> all;
    return all;
}

Figure figure_of(std::vector<double> ms) {
    Figure f;
    if (ms.empty()) return f;
    std::sort(ms.begin(), ms.end());
    double sum = 0;
    for (const double v : ms) sum += v;
    f.mean = sum / static_cast<double>(ms.size());
    f.p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    f.max = ms.back();
    return f;
}

void report(benchmark::State& state, const std::string& name, const std::vector<double>& ms) {
    const Figure f = figure_of(ms);
    figures()[name] = f;
    state.counters["mean_ms"] = f.mean;
    state.counters["p99_ms"] = f.p99;
    state.counters["max_ms"] = f.max;
}

// How long the People mutex is held while a message is handled in two or
// more holds: a thread takes and drops the mutex every 20 us, and the
// longest it waited while the message was in hand is that message's
// longest hold (give or take the probe's own turn).
class HoldProbe {
public:
    explicit HoldProbe(std::mutex& mutex) : mutex_(mutex), thread_([this] { run(); }) {}
    ~HoldProbe() {
        stop_ = true;
        thread_.join();
    }
    void begin() {
        longest_ns_ = 0;
        in_hand_ = true;
    }
    // The longest wait since begin(), in ms.
    double end() {
        in_hand_ = false;
        return static_cast<double>(longest_ns_.load()) / 1e6;
    }

private:
    void run() {
        while (!stop_) {
            const bool counted = in_hand_;
            const auto start = Clock::now();
            { std::lock_guard lock(mutex_); }
            const auto waited = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
            if (counted && in_hand_ && waited > longest_ns_) longest_ns_ = waited;
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    }
    std::mutex& mutex_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> in_hand_{false};
    std::atomic<int64_t> longest_ns_{0};
    std::thread thread_;
};

// A store folder on the disk the benchmark runs from, for the runs that
// keep one: every merged change is then written to it.
struct MaybeFolder {
    explicit MaybeFolder(bool wanted) {
        if (wanted) dir.emplace();
    }
    std::string path() const { return dir ? dir->path() : std::string(); }
    const char* label() const { return dir ? "folder" : "no folder"; }
    std::optional<libkvel::TempDir> dir;
};

// A member holding a full 4096-entry log of a group, and the key holder's
// 4096 further valid entries, signed once for every benchmark.
struct FullGroup {
    PersonKey group_key = fixed_person_key(0x45);
    Secret16 secret = filled<16>(0x85);
    GroupRecord record;
    std::vector<GroupChange> further;
};
const FullGroup& full_group() {
    static const FullGroup made = [] {
        FullGroup g;
        g.record = made_group(0x45, g.secret, {fixed_person_key(1).person_id(), fixed_person_key(2).person_id()});
        g.record.key.reset();  // held by a member, not the maker
        while (g.record.log.size() < kGroupLogMaxEntries)
            sign_group_change(g.record.log, g.group_key, kGroupChangeName, libkvel::as_bytes("n"));
        GroupLog scratch = g.record.log;
        for (size_t i = 0; i < kGroupLogMaxEntries; ++i)
            g.further.push_back(
                sign_group_change(scratch, g.group_key, kGroupChangeName, libkvel::as_bytes(std::to_string(i))));
        return g;
    }();
    return made;
}

// This device holding the full group, and the key holder's device proven
// to it (its first group message answered).
struct GroupMember {
    explicit GroupMember(const std::string& folder) : me(1, 0xA1, new_store("me"), folder), holder(2, 0xB2) {
        const FullGroup& g = full_group();
        me.with_state([&](PeopleState& s) { s.store.groups[g.record.id] = g.record; });
        me.logic.on_message(holder.id(), holder.hello());
        tag = people_channel_tag(g.secret, kTagGroup, holder.id(), me.id());
        me.logic.on_message(holder.id(), *write_group(tag, {}, {}));
        me.logic.wait_for_saves();
        me.node.clear();
    }
    // The message handled again and again: each handling is one hold.
    void run(benchmark::State& state, const libkvel::Bytes& message, const std::string& name) {
        std::vector<double> ms;
        uint64_t checks = 0;
        for (auto _ : state) {
            const uint64_t before = group_signature_checks();
            const auto start = Clock::now();
            me.logic.on_message(holder.id(), message);
            ms.push_back(ms_since(start));
            checks += group_signature_checks() - before;
        }
        state.SetLabel(name);
        state.counters["checks"] =
            benchmark::Counter(static_cast<double>(checks), benchmark::Counter::kAvgIterations);
        report(state, name, ms);
    }
    FakeDevice me;
    FakeDevice holder;
    ChannelTag tag{};
};

// The held log replayed by a member: nothing in it is new.
void BM_HeldLogReplayed(benchmark::State& state) {
    const MaybeFolder folder(state.range(1) != 0);
    GroupMember member(folder.path());
    std::vector<GroupChange> entries = full_group().record.log.entries();
    const char* order = "in order";
    if (state.range(0) == 1) {
        std::mt19937 random(11);
        std::shuffle(entries.begin(), entries.end(), random);
        order = "shuffled";
    } else if (state.range(0) == 2) {
        std::reverse(entries.begin(), entries.end());
        order = "reversed";
    }
    const libkvel::Bytes message = *write_group(member.tag, group_log_bytes(entries), {});
    member.run(state, message, std::string("held log replayed ") + order + ", " + folder.label());
}
BENCHMARK(BM_HeldLogReplayed)->ArgsProduct({{0, 1, 2}, {0, 1}})->Unit(benchmark::kMillisecond);

// 4096 further valid entries to a full log, again and again: none fits.
void BM_FullLogRepeats(benchmark::State& state) {
    const MaybeFolder folder(state.range(0) != 0);
    GroupMember member(folder.path());
    GroupLog beyond;
    for (const GroupChange& change : full_group().further) insert_group_change(beyond, full_group().record.id, change);
    const libkvel::Bytes message = *write_group(member.tag, write_group_log(beyond), {});
    member.run(state, message, std::string("4096 further entries to a full log, ") + folder.label());
}
BENCHMARK(BM_FullLogRepeats)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

PersonId numbered(uint32_t i, uint8_t fill) {
    PersonId id;
    id.bytes.fill(fill);
    std::memcpy(id.bytes.data(), &i, sizeof i);
    return id;
}

// Friends until the compact text is just under the message bound.
PeopleStore store_of_nearly_a_mebibyte() {
    PeopleStore store = new_store("me");
    size_t size = 0;
    for (uint32_t i = 0; size < kWireTextMax - 1024; ++i) {
        const PersonId id = numbered(i, 0x31);
        store.friends[id] = FriendRecord{"friend " + std::to_string(i), filled<32>(1), filled<16>(2), 1, 1, false};
        // Measured rarely far from the bound, every time close to it.
        if (size + 100'000 < kWireTextMax && i % 256 != 0) continue;
        size = people_json_text(store, false).size();
        if (size > kWireTextMax) {
            store.friends.erase(id);
            break;
        }
    }
    return store;
}

// This device, with or without a folder, and another device of the same
// person that syncs a store of nearly 1 MiB to it.
struct OwnDevices {
    explicit OwnDevices(bool with_folder)
        : folder(with_folder), me(1, 0xA1, new_store("me"), folder.path()), other(1, 0xA2) {
        me.logic.on_message(other.id(), other.hello());
    }
    MaybeFolder folder;
    FakeDevice me;
    FakeDevice other;
    PeopleStore sent = store_of_nearly_a_mebibyte();
};

void BM_StoreSyncMerged(benchmark::State& state) {
    OwnDevices d(state.range(0) != 0);
    size_t bytes = 0;
    std::vector<double> ms;
    std::vector<double> held;
    HoldProbe probe(d.me.logic.mutex());
    for (auto _ : state) {
        state.PauseTiming();
        // Each sync carries a newer name, so every one is merged.
        d.sent.name_at += 1;
        const libkvel::Bytes message = *write_store_sync(people_json_text(d.sent, false));
        bytes = message.size();
        state.ResumeTiming();
        const auto start = Clock::now();
        probe.begin();
        d.me.logic.on_message(d.other.id(), message);
        held.push_back(probe.end());
        ms.push_back(ms_since(start));
    }
    d.me.logic.wait_for_saves();
    state.counters["bytes"] = static_cast<double>(bytes);
    state.SetLabel(d.folder.label());
    report(state, std::string("1 MiB sync handled (not all held), ") + d.folder.label(), ms);
    figures()[std::string("1 MiB sync merged, longest hold, ") + d.folder.label()] = figure_of(held);
}
BENCHMARK(BM_StoreSyncMerged)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The owner's calls while syncs of nearly 1 MiB arrive every 10 ms on the
// node's thread: how long each call waits for the People mutex.
void BM_OwnersWaitWhileSyncsArrive(benchmark::State& state) {
    OwnDevices d(state.range(0) != 0);
    constexpr int kSyncs = 100;
    std::vector<libkvel::Bytes> messages;
    for (int i = 0; i < kSyncs; ++i) {
        d.sent.name_at += 1;
        messages.push_back(*write_store_sync(people_json_text(d.sent, false)));
    }
    std::vector<double> waits;
    double late_ms = 0;
    for (auto _ : state) {
        std::atomic<bool> done{false};
        std::thread node([&] {
            const auto start = Clock::now();
            for (int i = 0; i < kSyncs; ++i) {
                std::this_thread::sleep_until(start + std::chrono::milliseconds(10) * i);
                d.me.logic.on_message(d.other.id(), messages[static_cast<size_t>(i)]);
            }
            late_ms = ms_since(start) - 10.0 * kSyncs;
            done = true;
        });
        while (!done) {
            const auto start = Clock::now();
            benchmark::DoNotOptimize(d.me.logic.name());
            waits.push_back(ms_since(start));
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        node.join();
        d.me.logic.wait_for_saves();
    }
    state.SetLabel(d.folder.label());
    state.counters["calls"] = static_cast<double>(waits.size());
    state.counters["late_ms"] = late_ms;
    report(state, std::string("owner's call wait, syncs every 10 ms, ") + d.folder.label(), waits);
}
BENCHMARK(BM_OwnersWaitWhileSyncsArrive)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

// The part of the above done before the lock is taken: reading the text.
// The mutex is held for the difference.
void BM_StoreSyncReadOutsideTheLock(benchmark::State& state) {
    const libkvel::Bytes message = *write_store_sync(people_json_text(store_of_nearly_a_mebibyte(), false));
    const PeopleStore held;
    std::vector<double> ms;
    for (auto _ : state) {
        const auto start = Clock::now();
        benchmark::DoNotOptimize(read_people(read_store_sync(message)->store_text, &held));
        ms.push_back(ms_since(start));
    }
    report(state, "1 MiB sync read alone (not held)", ms);
}
BENCHMARK(BM_StoreSyncReadOutsideTheLock)->Unit(benchmark::kMillisecond);

// The parts of a merged sync's second hold, apart: the merge, the topics'
// refresh over every friend, and the snapshot the saver copies once per
// write.
void BM_StoreSyncHoldParts(benchmark::State& state) {
    FakeDevice me(1, 0xA1);
    PeopleStore sent = store_of_nearly_a_mebibyte();
    const PeopleStore base = me.with_state([](PeopleState& s) { return s.store; });
    std::vector<double> ms;
    const char* part = state.range(0) == 0 ? "merge" : state.range(0) == 1 ? "topics refresh" : "snapshot copy";
    for (auto _ : state) {
        state.PauseTiming();
        sent.name_at += 1;
        const PeopleStore received = *read_people(people_json_text(sent, false));
        me.with_state([&](PeopleState& s) {
            s.store = base;
            merge_people(s.store, received);
        });
        PeopleStore local = base;
        state.ResumeTiming();
        const auto start = Clock::now();
        if (state.range(0) == 0) {
            benchmark::DoNotOptimize(merge_people(local, received));
        } else if (state.range(0) == 1) {
            me.with_state([&](PeopleState& s) { refresh_topics(s, me.node, std::chrono::steady_clock::now()); });
        } else {
            benchmark::DoNotOptimize(me.with_state([](PeopleState& s) { return s.store; }));
        }
        ms.push_back(ms_since(start));
        state.PauseTiming();
        me.node.clear();
        state.ResumeTiming();
    }
    state.SetLabel(part);
    report(state, std::string("1 MiB sync hold part: ") + part, ms);
}
BENCHMARK(BM_StoreSyncHoldParts)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

void BM_GroupMessageOf1024IdsIntoOneOf50(benchmark::State& state) {
    FakeDevice me(1, 0xA1);
    FakeDevice member(2, 0xB2);
    me.logic.on_message(member.id(), member.hello());
    Id32 last{};
    me.with_state([&](PeopleState& s) {
        const GroupRecord model = made_group(0x45, filled<16>(0x85), {s.key.person_id()});
        for (uint32_t g = 0; g < 50; ++g) {
            GroupRecord group = model;
            std::memcpy(group.id.data(), &g, sizeof g);
            group.secret = filled<16>(static_cast<uint8_t>(g));
            s.store.groups[group.id] = group;
            last = std::max(last, group.id);
        }
    });
    const Secret16 secret = me.with_state([&](PeopleState& s) { return s.store.groups.at(last).secret; });
    const ChannelTag tag = people_channel_tag(secret, kTagGroup, member.id(), me.id());
    uint32_t round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Fresh ids each time, and room for them: every id is looked at.
        std::set<PersonId> ids;
        for (uint32_t i = 0; i < kGroupMessageMembersMax; ++i) ids.insert(numbered(i, static_cast<uint8_t>(round)));
        ++round;
        const libkvel::Bytes message = *write_group(tag, {}, ids);
        me.with_state([&](PeopleState& s) {
            std::set<PersonId>& members = s.store.groups.at(last).members;
            members = {s.key.person_id()};
        });
        state.ResumeTiming();
        me.logic.on_message(member.id(), message);
    }
}
BENCHMARK(BM_GroupMessageOf1024IdsIntoOneOf50)->Unit(benchmark::kMillisecond);

void BM_SixtyFourRingsExpireInOnePass(benchmark::State& state) {
    FakeDevice me(1, 0xA1);
    std::vector<libkvel::PeerId> callers;
    for (uint8_t c = 0; c < kIncomingRingsMax / kIncomingRingsPerPersonMax; ++c) {
        FakeDevice caller(static_cast<uint8_t>(10 + c), static_cast<uint8_t>(0x10 + c));
        me.with_state([&](PeopleState& s) {
            s.store.friends[caller.logic.person()] = FriendRecord{"f", {}, {}, 1, 1, false};
        });
        me.logic.on_message(caller.id(), caller.hello());
        callers.push_back(caller.id());
    }
    size_t ended = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (size_t i = 0; i < kIncomingRingsMax; ++i) {
            Secret16 id = filled<16>(0x44);
            id[0] = static_cast<uint8_t>(i);
            me.logic.on_message(callers[i % callers.size()], *write_ring(id, "link", ""));
        }
        if (me.logic.rings().size() != kIncomingRingsMax) state.SkipWithError("rings were refused");
        me.clock.advance(std::chrono::minutes(1));
        me.ended.clear();
        state.ResumeTiming();
        me.logic.expire_rings();
        ended = me.ended.size();
    }
    state.counters["ended"] = static_cast<double>(ended);
}
BENCHMARK(BM_SixtyFourRingsExpireInOnePass)->Unit(benchmark::kMicrosecond);

void print_summary() {
    const auto& f = figures();
    const auto mean = [&](const std::string& name) {
        const auto found = f.find(name);
        return found == f.end() ? -1.0 : found->second.mean;
    };
    std::printf("\n%-62s %9s %9s %9s   %s\n", "People mutex hold per message (ms)", "mean", "p99", "max", "goal");
    for (const auto& [name, figure] : f) {
        if (name.rfind("owner's", 0) == 0) continue;
        std::printf("%-62s %9.3f %9.3f %9.3f   %s\n", name.c_str(), figure.mean, figure.p99, figure.max,
                    name.find("not all held") != std::string::npos || name.find("not held") != std::string::npos
                        ? "(not all held)"
                        : "<= 5");
    }
    for (const char* where : {"no folder", "folder"}) {
        const std::string suffix = std::string(", ") + where;
        const double in_order = mean("held log replayed in order" + suffix);
        const double reversed = mean("held log replayed reversed" + suffix);
        if (in_order > 0 && reversed >= 0)
            std::printf("%-62s %9.2f %9s %9s   <= 1.5\n", ("replay reversed / in order" + suffix).c_str(),
                        reversed / in_order, "", "");
    }
    std::printf("\n%-62s %9s %9s %9s   %s\n", "Owner's call wait (ms)", "mean", "p99", "max", "goal");
    for (const auto& [name, figure] : f) {
        if (name.rfind("owner's", 0) != 0) continue;
        std::printf("%-62s %9.3f %9.3f %9.3f   p99 <= 5\n", name.c_str(), figure.mean, figure.p99, figure.max);
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_summary();
    return 0;
}
