// The friends property is read by every binding of the friend list: the
// rows of 200 friends, sorted, should take at most 1 ms.

#include "app/controllers/people_controller.h"

#include <benchmark/benchmark.h>

namespace {

void BM_FriendRows200(benchmark::State& state) {
    std::vector<tolvenbridge::FriendEntry> friends(200);
    for (size_t i = 0; i < friends.size(); ++i) {
        friends[i].person.bytes.fill(static_cast<uint8_t>(i));
        friends[i].name = "Friend number " + std::to_string(i);
        friends[i].online = i % 3 == 0;
        friends[i].in_room = i % 7 == 0;
    }
    for (auto _ : state) {
        QVariantList rows = tolvenbridge::app::friend_rows(friends);
        benchmark::DoNotOptimize(rows.constData());
    }
    state.counters["goal_ms"] = 1;
}
BENCHMARK(BM_FriendRows200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
