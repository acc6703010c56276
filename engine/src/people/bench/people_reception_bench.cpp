// How long one message holds the people mutex (reception takes it for its
// whole work): a store sync of nearly 1 MiB merged, and a group message
// with 1024 member ids for the last of 50 groups. Goal: at most 5 ms each.
// And the worker's pass that ends 64 incoming rings at once.

#include <benchmark/benchmark.h>

#include <cstring>

#include "engine/src/people/people_logic.h"
#include "engine/src/people/people_testing.h"

namespace {

using namespace tolvenbridge;
using namespace tolvenbridge::testing;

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

void BM_StoreSyncMerged(benchmark::State& state) {
    FakeDevice me(1, 0xA1);
    FakeDevice other(1, 0xA2);
    me.logic.on_message(other.id(), other.hello());
    PeopleStore sent = store_of_nearly_a_mebibyte();
    size_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Each sync carries a newer name, so every one is merged.
        sent.name_at += 1;
        const libkvel::Bytes message = *write_store_sync(people_json_text(sent, false));
        bytes = message.size();
        state.ResumeTiming();
        me.logic.on_message(other.id(), message);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_StoreSyncMerged)->Unit(benchmark::kMillisecond);

// The part of the above done before the lock is taken: reading the text.
// The mutex is held for the difference.
void BM_StoreSyncReadOutsideTheLock(benchmark::State& state) {
    const libkvel::Bytes message = *write_store_sync(people_json_text(store_of_nearly_a_mebibyte(), false));
    const PeopleStore held;
    for (auto _ : state) benchmark::DoNotOptimize(read_people(read_store_sync(message)->store_text, &held));
}
BENCHMARK(BM_StoreSyncReadOutsideTheLock)->Unit(benchmark::kMillisecond);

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

}  // namespace

BENCHMARK_MAIN();
