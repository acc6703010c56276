// The list models' costs at the sizes a room reaches:
// - MembersModel::setMembers of 50 unchanged rows (goal at most 20 µs,
//   and no signal at all, "signals");
// - ChatModel::append of 10,000 messages in shuffled time order (goal at
//   most 200 ms in all);
// - ChatModel::html of 4000 bytes dense with links (goal at most 0.5 ms).

#include "app/models/chat_model.h"
#include "app/models/members_model.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <numeric>
#include <random>
#include <vector>

namespace tolvenbridge::app {
namespace {

// Builds fresh strings on each call. The ids are 64 hex digits padded with zeros and differ only
// in the last two: row 10 ends in "0a", row 49 in "31".
std::vector<MemberRow> fifty() {
    std::vector<MemberRow> rows;
    for (int i = 0; i < 50; ++i) {
        MemberRow r;
        r.peerId = QString("%1").arg(i, 64, 16, QChar('0'));
        r.peer = r.peerId.left(8);
        r.name = QString("Member %1").arg(i);
        r.person = QString(64, 'f');
        r.avatar = QString("file:///cache/peer-avatars/%1.png?v=3").arg(r.peerId);
        rows.push_back(r);
    }
    return rows;
}

void BM_SetMembers50Unchanged(benchmark::State& state) {
    MembersModel model;
    std::vector<MemberRow> first = fifty();
    model.setMembers(first);
    int64_t signals_seen = 0;
    // Connected after the first setMembers(), so the rows inserted by the filling are not counted.
    QObject::connect(&model, &QAbstractItemModel::dataChanged, [&] { ++signals_seen; });
    QObject::connect(&model, &QAbstractItemModel::rowsInserted, [&] { ++signals_seen; });
    QObject::connect(&model, &QAbstractItemModel::rowsRemoved, [&] { ++signals_seen; });
    // A second build, equal in value to the model's rows but made of separate strings, as a real
    // refresh would bring.
    const std::vector<MemberRow> list = fifty();
    for (auto _ : state) {
        std::vector<MemberRow> next = list;  // the refresh builds a new list each time
        const auto start = std::chrono::steady_clock::now();
        model.setMembers(next);
        // Only the call itself is timed; the copy of the list above stays out of the figure.
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.counters["signals"] = static_cast<double>(signals_seen);
    state.counters["goal_us"] = 20;
}
// UseManualTime makes the report use the times set in the loop.
BENCHMARK(BM_SetMembers50Unchanged)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_ChatAppend10000Shuffled(benchmark::State& state) {
    std::vector<ChatMessage> messages(10'000);
    for (size_t i = 0; i < messages.size(); ++i) {
        ChatMessage& m = messages[i];
        m.author.bytes.fill(static_cast<uint8_t>(i % 7));
        m.author_name = "Member";
        // One second apart in microseconds, so no two times are equal and append() drops none as a
        // duplicate.
        m.time = 1'700'000'000'000'000 + static_cast<int64_t>(i) * 1'000'000;
        m.text = "A message of an ordinary length, with a link http://example.org/x and some words.";
    }
    // A fixed seed gives the same order on each run, which keeps results comparable.
    std::mt19937 random(74);
    std::shuffle(messages.begin(), messages.end(), random);
    for (auto _ : state) {
        // A new model each round, as a second pass over a filled one would find only duplicates.
        // Its construction and destruction are part of the time.
        ChatModel model;
        for (const ChatMessage& m : messages) model.append(m, false);
        benchmark::DoNotOptimize(model.rowCount());
    }
    state.counters["goal_ms"] = 200;
}
BENCHMARK(BM_ChatAppend10000Shuffled)->Unit(benchmark::kMillisecond);

void BM_Html4000BytesOfLinks(benchmark::State& state) {
    QString text;
    for (int i = 0; text.size() < 4000; ++i) {
        text += QString("see (https://example.org/path_%1/a?b=c&d=e), www.host%1.net. ").arg(i);
    }
    // The loop overshoots, so the text is cut to exactly 4000 characters, possibly inside a link.
    // They are plain ASCII, so characters equal bytes.
    text.truncate(4000);
    for (auto _ : state) benchmark::DoNotOptimize(ChatModel::html(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * text.size());
    state.counters["goal_us"] = 500;
}
BENCHMARK(BM_Html4000BytesOfLinks)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tolvenbridge::app

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
