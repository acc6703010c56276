// Reading and merging a 1 MiB people store (mostly friends and requests,
// a few groups with signed logs) beside nlohmann-json parsing the same
// text. A store that arrives from an own device is read with the store
// already held, so its log entries cost no signature check; the first read
// of the file checks each once.

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstring>

#include "engine/src/people/people_store.h"
#include "engine/src/people/people_testing.h"

namespace {

using namespace tolvenbridge;
using namespace tolvenbridge::testing;

struct StoreFixture {
    PeopleStore store;
    std::string text;
    StoreFixture() {
        store = sample_store();
        for (uint8_t g = 0; g < 4; ++g) {
            GroupRecord group = made_group(static_cast<uint8_t>(0xC0 + g), filled<16>(g), {person_of(1), person_of(2)});
            store.groups[group.id] = std::move(group);
        }
        for (uint32_t i = 0; text.size() < 1'048'576 - 4096;) {
            for (int n = 0; n < 256; ++n, ++i) {
                PersonId person;
                std::memcpy(person.bytes.data(), &i, sizeof i);
                if (i % 3 == 0) {
                    store.requests[person] = RequestRecord{"Requester " + std::to_string(i), i % 2 == 0, false, 1,
                                                           filled<16>(7), 1'700'000'000 + i, 1'700'000'001 + i,
                                                           false, true};
                } else {
                    store.friends[person] = FriendRecord{"Friend \xc3\xa4 " + std::to_string(i), filled<32>(5),
                                                         filled<16>(6), 1'700'000'000 + i, 1'700'000'002 + i, false};
                }
            }
            text = people_json_text(store, false);
        }
    }
};

const StoreFixture& fixture() {
    static const StoreFixture f;
    return f;
}

void BM_NlohmannParse(benchmark::State& state) {
    const std::string& text = fixture().text;
    for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);

void BM_ReadPeople(benchmark::State& state) {
    const std::string& text = fixture().text;
    for (auto _ : state) {
        std::optional<PeopleStore> read = read_people(text);
        if (!read) state.SkipWithError("store did not read");
        benchmark::DoNotOptimize(read);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadPeople)->Unit(benchmark::kMillisecond);

void BM_ReadPeopleHeld(benchmark::State& state) {
    const StoreFixture& f = fixture();
    for (auto _ : state) {
        std::optional<PeopleStore> read = read_people(f.text, &f.store);
        if (!read) state.SkipWithError("store did not read");
        benchmark::DoNotOptimize(read);
    }
}
BENCHMARK(BM_ReadPeopleHeld)->Unit(benchmark::kMillisecond);

// An equal store merged into the held one: what every store sync from an
// own device that knows nothing new costs.
void BM_MergePeople(benchmark::State& state) {
    const StoreFixture& f = fixture();
    PeopleStore local = f.store;
    const std::optional<PeopleStore> received = read_people(f.text, &local);
    if (!received) {
        state.SkipWithError("store did not read");
        return;
    }
    for (auto _ : state) {
        if (merge_people(local, *received)) state.SkipWithError("an equal store changed something");
    }
}
BENCHMARK(BM_MergePeople)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
