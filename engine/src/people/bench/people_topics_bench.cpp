// What the people mutex is held for: a topic refresh of a person with 200
// friends and 50 groups, and the friend list of 200 friends with counts
// to look up. Goals: at most 1 ms each.

#include <benchmark/benchmark.h>

#include <cstring>

#include "engine/src/people/people_logic.h"
#include "engine/src/people/people_testing.h"

namespace {

using namespace tolvenbridge;
using namespace tolvenbridge::testing;

PeopleStore crowded_store() {
    PeopleStore store = new_store("me");
    for (uint32_t i = 0; i < 200; ++i) {
        PersonId id;
        std::memcpy(id.bytes.data(), &i, sizeof i);
        store.friends[id] = FriendRecord{"friend " + std::to_string(i), filled<32>(1), filled<16>(static_cast<uint8_t>(i)),
                                         1, 1, false};
    }
    const GroupRecord model = made_group(0x45, filled<16>(0x85), {person_of(0x41)});
    for (uint32_t g = 0; g < 50; ++g) {
        GroupRecord group = model;  // the log stays that of the model: only the lists are measured
        std::memcpy(group.id.data(), &g, sizeof g);
        group.previous = filled<16>(static_cast<uint8_t>(g));
        store.groups[group.id] = std::move(group);
    }
    return store;
}

void BM_RefreshTopics(benchmark::State& state) {
    RecordingNode node;
    PeopleState people;
    people.key = fixed_person_key(1);
    people.store = crowded_store();
    for (auto _ : state) refresh_topics(people, node, std::chrono::steady_clock::now());
    state.counters["registered"] = static_cast<double>(node.keys().size());
}
BENCHMARK(BM_RefreshTopics)->Unit(benchmark::kMicrosecond);

void BM_FriendsOf200(benchmark::State& state) {
    RecordingNode node;
    PeopleLogic logic({}, {}, fixed_person_key(1), crowded_store(), node);
    for (auto _ : state) benchmark::DoNotOptimize(logic.friends());
}
BENCHMARK(BM_FriendsOf200)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
