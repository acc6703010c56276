// The people identity core's signatures beside libsodium's Ed25519 (the
// same curve with SHA-512 and a faster combined check), and the cost of
// reading a group log: 4096 new entries beside 4096 plain checks, and a
// replay of entries already held, which should cost almost nothing.

#include <benchmark/benchmark.h>
#include <sodium.h>

#include "engine/src/people/group_log.h"
#include "libkvel/security/test_support.h"

namespace {

using namespace tolvenbridge;

PersonKey fixed_key(uint8_t fill) {
    EddsaSeed seed;
    seed.fill(fill);
    return key_from_seed(seed);
}

const libkvel::Bytes kMessage = libkvel::test_support::seeded_bytes(98, 1);  // a certificate's size

void BM_SodiumSign(benchmark::State& state) {
    uint8_t pk[32], sk[64], sig[64];
    crypto_sign_seed_keypair(pk, sk, fixed_key(1).seed.data());
    for (auto _ : state) {
        crypto_sign_detached(sig, nullptr, kMessage.data(), kMessage.size(), sk);
        benchmark::DoNotOptimize(sig);
    }
}
BENCHMARK(BM_SodiumSign);

void BM_Sign(benchmark::State& state) {
    const PersonKey key = fixed_key(1);
    for (auto _ : state) benchmark::DoNotOptimize(sign_with_key(key, kMessage));
}
BENCHMARK(BM_Sign);

void BM_SodiumVerify(benchmark::State& state) {
    uint8_t pk[32], sk[64], sig[64];
    crypto_sign_seed_keypair(pk, sk, fixed_key(1).seed.data());
    crypto_sign_detached(sig, nullptr, kMessage.data(), kMessage.size(), sk);
    for (auto _ : state) {
        if (crypto_sign_verify_detached(sig, kMessage.data(), kMessage.size(), pk) != 0) state.SkipWithError("bad");
    }
}
BENCHMARK(BM_SodiumVerify);

void BM_Check(benchmark::State& state) {
    const PersonKey key = fixed_key(1);
    const EddsaSignature signature = sign_with_key(key, kMessage);
    for (auto _ : state) {
        if (!check_signature(key.public_key, kMessage, signature)) state.SkipWithError("bad");
    }
}
BENCHMARK(BM_Check);

struct LogFixture {
    PersonKey key = fixed_key(0x33);
    GroupLog log;
    libkvel::Bytes bytes;
    LogFixture() {
        for (size_t i = 0; i < kGroupLogMaxEntries; ++i) {
            sign_group_change(log, key, kGroupChangeName, libkvel::as_bytes("a group name"));
        }
        bytes = write_group_log(log);
    }
};

const LogFixture& log_fixture() {
    static const LogFixture fixture;
    return fixture;
}

// The reference: the checks a reading of 4096 new entries cannot avoid.
void BM_Check4096(benchmark::State& state) {
    const LogFixture& f = log_fixture();
    for (auto _ : state) {
        for (const GroupChange& change : f.log.entries()) {
            benchmark::DoNotOptimize(
                check_signature(f.key.public_key, group_change_message(f.key.public_key, change), change.signature));
        }
    }
}
BENCHMARK(BM_Check4096)->Unit(benchmark::kMillisecond);

void BM_ReadNewLog4096(benchmark::State& state) {
    const LogFixture& f = log_fixture();
    for (auto _ : state) benchmark::DoNotOptimize(read_group_log(f.key.public_key, f.bytes));
}
BENCHMARK(BM_ReadNewLog4096)->Unit(benchmark::kMillisecond);

// What a member's replay of the whole log costs the device that holds it:
// the read and the merge that follows.
void BM_ReplayHeldLog4096(benchmark::State& state) {
    const LogFixture& f = log_fixture();
    GroupLog held = f.log;
    for (auto _ : state) {
        std::optional<GroupLog> read = read_group_log(f.key.public_key, f.bytes, &held);
        if (!read) state.SkipWithError("unreadable");
        benchmark::DoNotOptimize(merge_group_log(held, f.key.public_key, *read));
    }
}
BENCHMARK(BM_ReplayHeldLog4096)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
