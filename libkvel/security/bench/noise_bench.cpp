// Full Noise XX handshakes in memory (both sides, through the providers'
// handshakers) beside the rate of the X25519 function they are built on. Each
// side of a handshake costs one key generation and three Diffie-Hellman
// operations, four X25519 calls: the reference figure is X25519 per second / 4.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>

#include "libkvel/crypto/x25519.h"
#include "libkvel/security/noise_security.h"
#include "libkvel/security/test_support.h"

namespace libkvel {
namespace {

using test_support::make_identity;

// X25519 calls per second on this thread, measured over a fixed batch.
double x25519_rate() {
    uint8_t scalar[32];
    uint8_t point[32];
    for (size_t i = 0; i < 32; ++i) scalar[i] = static_cast<uint8_t>(i * 7 + 1);
    std::copy(std::begin(kX25519BasePoint), std::end(kX25519BasePoint), point);
    constexpr int kCalls = 4000;
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i) {
        x25519(point, scalar, point);
        benchmark::DoNotOptimize(point);
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - begin;
    return kCalls / elapsed.count();
}

void full_handshake(const SecurityProvider& a, const SecurityProvider& b) {
    auto initiator = a.create_handshaker(HandshakeRole::Initiator);
    auto responder = b.create_handshaker(HandshakeRole::Responder);
    Bytes m0, m1, m2, none;
    initiator->start(m0);
    responder->start(none);
    responder->on_message(m0, m1);
    HandshakeResult left = initiator->on_message(m1, m2);
    HandshakeResult right = responder->on_message(m2, none);
    if (left.status != HandshakeStatus::Done || right.status != HandshakeStatus::Done) std::abort();
    benchmark::DoNotOptimize(left.session);
    benchmark::DoNotOptimize(right.session);
}

void BM_NoiseFullHandshake(benchmark::State& state) {
    NoiseSecurity a(make_identity(), "bench");
    NoiseSecurity b(make_identity(), "bench");
    const double reference = x25519_rate() / 4;
    const auto begin = std::chrono::steady_clock::now();
    for (auto _ : state) full_handshake(a, b);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - begin;
    const double rate = static_cast<double>(state.iterations()) / elapsed.count();
    state.counters["handshakes_per_s"] = rate;
    state.counters["x25519_per_s_div4"] = reference;
    state.counters["ratio"] = rate / reference;
    // Both sides run on this one thread, so each side's share is twice the rate.
    state.counters["per_side_ratio"] = 2 * rate / reference;
}
BENCHMARK(BM_NoiseFullHandshake)->Unit(benchmark::kMicrosecond);

void BM_X25519(benchmark::State& state) {
    uint8_t scalar[32] = {1, 2, 3};
    uint8_t point[32] = {9};
    for (auto _ : state) {
        x25519(point, scalar, point);
        benchmark::DoNotOptimize(point);
    }
    state.counters["per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_X25519)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace libkvel

BENCHMARK_MAIN();
