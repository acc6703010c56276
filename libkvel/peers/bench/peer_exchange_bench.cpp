// What received peer-exchange answers cost the reactor thread that reads
// them. The hostile case is a peer that sends 400 answers of 1,000 peers the
// node has never dialed; the reference is the same bytes naming the node
// itself, which the reader skips entry by entry. The two should cost about
// the same. The network is a stand-in, so no dial leaves the process.
#include <benchmark/benchmark.h>

#include "libkvel/peers/peer_exchange_message.h"
#include "libkvel/peers/peers_testing.h"

#include <memory>
#include <vector>

namespace libkvel {
namespace {

constexpr int kEntries = 1000;

PeerId id_of(uint8_t tag, uint32_t n) {
    PeerId id;
    id.bytes.fill(tag);
    for (int i = 0; i < 4; ++i) id.bytes[28 + i] = static_cast<uint8_t>(n >> (8 * (3 - i)));
    return id;
}

// A distinct address for every n, in the benchmarking range 198.18.0.0/15
// (the stand-in network sends nothing there).
Address address_of(uint32_t n) {
    IpAddress ip;
    ip.family = IpFamily::IPv4;
    ip.bytes[0] = 198;
    ip.bytes[1] = static_cast<uint8_t>(18 + (n >> 16));
    ip.bytes[2] = static_cast<uint8_t>(n >> 8);
    ip.bytes[3] = static_cast<uint8_t>(n);
    return Address{ip, 7700};
}

// Answer `index` of 1,000 peers nobody dialed before; each names the node
// itself instead when `self` is set.
Bytes answer(uint32_t index, const PeerId* self) {
    std::vector<PexEntry> entries;
    for (uint32_t i = 0; i < kEntries; ++i) {
        const uint32_t n = index * kEntries + i;
        entries.push_back({address_of(n), self != nullptr ? *self : id_of(0xB0, n)});
    }
    return encode_pex_answer(entries);
}

const PeerId kSelf = id_of(0x5E, 0);
const PeerId kLiar = id_of(0x11, 0);

const std::vector<Bytes>& flood(bool naming_self, uint32_t answers) {
    static std::vector<Bytes> fresh;
    static std::vector<Bytes> self;
    std::vector<Bytes>& made = naming_self ? self : fresh;
    while (made.size() < answers) made.push_back(answer(static_cast<uint32_t>(made.size()), naming_self ? &kSelf : nullptr));
    return made;
}

// One iteration: a fresh node reads a whole flood of answers from one peer.
void run(benchmark::State& state, bool naming_self) {
    const uint32_t answers = static_cast<uint32_t>(state.range(0));
    const std::vector<Bytes>& bytes = flood(naming_self, answers);
    uint64_t read = 0;
    size_t dials = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto rig = std::make_unique<testing::StubbedPeerExchange>(PeerExchangeConfig{}, kSelf);
        state.ResumeTiming();
        for (uint32_t i = 0; i < answers; ++i) rig->receive(kLiar, ByteView(bytes[i]));
        state.PauseTiming();
        read += rig->exchange.entries_read();
        dials += rig->network.dials().size();
        rig.reset();
        state.ResumeTiming();
    }
    const double floods = static_cast<double>(std::max<int64_t>(1, state.iterations()));
    state.SetItemsProcessed(state.iterations() * answers);
    state.counters["entries_read"] = static_cast<double>(read) / floods;
    state.counters["dials"] = static_cast<double>(dials) / floods;
    const PeerExchangeConfig defaults;
    const size_t admitted = std::min<size_t>(defaults.max_recent_dials, defaults.max_entries * answers);
    if (dials / static_cast<size_t>(floods) != (naming_self ? 0 : admitted)) {
        state.SkipWithError("the flood did not dial what the table admits");
    }
}

void BM_FloodOfAnswersOfNewPeers(benchmark::State& state) { run(state, false); }
BENCHMARK(BM_FloodOfAnswersOfNewPeers)->Arg(400)->Unit(benchmark::kMillisecond);

void BM_SameBytesNamingTheNodeItself(benchmark::State& state) { run(state, true); }
BENCHMARK(BM_SameBytesNamingTheNodeItself)->Arg(400)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace libkvel

BENCHMARK_MAIN();
