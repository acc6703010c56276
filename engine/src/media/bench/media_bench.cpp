// The media channel's writers and SFrame. Control messages: every global
// operator new of this program and every block taken from the buffer pool
// are counted, and a message that takes other than one pooled block (and,
// with the pool warm, anything from the heap) fails the run. SFrame seal
// and open run beside the bare AEAD on the same sizes and the same
// additional-data length, so the cost of SFrame itself is the ratio of the
// two in one run.

#include "engine/src/core/core_testing.h"
#include "engine/src/media/control_message.h"
#include "engine/src/media/media_testing.h"
#include "engine/src/media/sframe.h"
#include "libkvel/crypto/aead.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

using namespace tolvenbridge;
using testing::camera;
using testing::file;
using testing::peer;

uint64_t pool_blocks_taken() {
    const BufferPool::Stats s = BufferPool::default_pool().stats();
    return s.blocks_allocated + s.blocks_reused;
}

ControlMessage sample(int64_t which) {
    switch (which) {
        case 0: return StreamGone{7};
        case 1: return camera();
        case 2: {
            Presence p;
            p.name = "Ann";
            p.codecs = {Codec::H264, Codec::AV1};
            p.certificate.assign(300, 0xc0);
            p.avatar.assign(12'000, 0xa0);
            return p;
        }
        case 3: {
            ForwardingReport r;
            r.stream_id = 3;
            r.subscriber = peer(0x22);
            r.figures.queue_delay = 5'000;
            r.figures.round_trip = 40'000;
            r.figures.capacity = 8'000'000;
            r.figures.goodput = 2'500'000;
            return r;
        }
        default: {
            Chat chat{1'700'000'000'000'000, std::string(500, 'w'), {}};
            for (uint8_t i = 0; i < 4; ++i) {
                ChatAttachment a;
                a.file_id = file(i);
                a.name = "picture.jpg";
                a.size = 2'000'000;
                a.width = 1920;
                a.height = 1080;
                a.preview.assign(4'000, i);
                chat.attachments.push_back(std::move(a));
            }
            return chat;
        }
    }
}

void BM_EncodeControl(benchmark::State& state) {
    const ControlMessage message = sample(state.range(0));
    {
        const Buffer warm = encode_control(message);  // a block of this class on the free list
    }
    const uint64_t heap_before = testing::heap_allocations.load();
    const uint64_t pool_before = pool_blocks_taken();
    uint64_t bytes = 0;
    for (auto _ : state) {
        const Buffer encoded = encode_control(message);
        bytes += encoded.size();
        benchmark::DoNotOptimize(encoded.data());
    }
    // Both read before the counters below allocate their own entries.
    const uint64_t heap_made = testing::heap_allocations.load() - heap_before;
    const uint64_t pool_taken = pool_blocks_taken() - pool_before;
    state.counters["pool blocks/msg"] =
        benchmark::Counter(static_cast<double>(pool_taken), benchmark::Counter::kAvgIterations);
    state.counters["heap allocs/msg"] =
        benchmark::Counter(static_cast<double>(heap_made), benchmark::Counter::kAvgIterations);
    state.counters["bytes/msg"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    if (pool_taken != static_cast<uint64_t>(state.iterations()) || heap_made != 0) {
        state.SkipWithError("a message took other than one pooled block, or the heap");
    }
}
BENCHMARK(BM_EncodeControl)->ArgName("message")->DenseRange(0, 4);

constexpr int64_t kKiB = 1024;

// A media header of the usual length as the metadata.
const std::vector<uint8_t> kMetadata = {0x01, 0x2a, 0x05, 0x0a, 0xe8, 0x07, 0x0a, 0x01, 0x03};

SFrame bench_key() {
    SFrameBaseKey base{};
    base[0] = 1;
    return SFrame::derive(0x1234, base);
}

// The SFrame header of key id 0x1234 and a two-byte counter, for the bare
// AEAD's additional data to be as long as SFrame's.
constexpr size_t kHeaderSize = 5;

void BM_SFrameSeal(benchmark::State& state) {
    const SFrame key = bench_key();
    const std::vector<uint8_t> plaintext(static_cast<size_t>(state.range(0)), 0x5a);
    uint64_t counter = 1000;
    for (auto _ : state) {
        const Buffer sealed = key.seal(counter++, kMetadata, plaintext);
        benchmark::DoNotOptimize(sealed.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_AeadSeal(benchmark::State& state) {
    const SFrame key = bench_key();
    const std::vector<uint8_t> plaintext(static_cast<size_t>(state.range(0)), 0x5a);
    std::vector<uint8_t> out(plaintext.size() + libkvel::kAeadTagSize);
    std::vector<uint8_t> ad(kHeaderSize + kMetadata.size(), 0x11);
    for (auto _ : state) {
        libkvel::aead_seal(key.key.data(), key.salt.data(), ad.data(), ad.size(), plaintext.data(), plaintext.size(),
                           out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_SFrameOpen(benchmark::State& state) {
    const SFrame key = bench_key();
    const std::vector<uint8_t> plaintext(static_cast<size_t>(state.range(0)), 0x5a);
    const Buffer sealed = key.seal(1000, kMetadata, plaintext);
    const libkvel::ByteView view(sealed.data(), sealed.size());
    for (auto _ : state) {
        const Result<SFrameHeader> header = SFrame::parse_header(view);
        Result<Buffer> opened = key.open(header.value(), kMetadata, view);
        if (!opened.ok()) state.SkipWithError("did not open");
        benchmark::DoNotOptimize(opened.value().data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_AeadOpen(benchmark::State& state) {
    const SFrame key = bench_key();
    const std::vector<uint8_t> plaintext(static_cast<size_t>(state.range(0)), 0x5a);
    std::vector<uint8_t> ad(kHeaderSize + kMetadata.size(), 0x11);
    std::vector<uint8_t> sealed(plaintext.size() + libkvel::kAeadTagSize);
    libkvel::aead_seal(key.key.data(), key.salt.data(), ad.data(), ad.size(), plaintext.data(), plaintext.size(),
                       sealed.data());
    std::vector<uint8_t> out(plaintext.size());
    for (auto _ : state) {
        if (libkvel::aead_open(key.key.data(), key.salt.data(), ad.data(), ad.size(), sealed.data(), sealed.size(),
                               out.data()) < 0) {
            state.SkipWithError("did not open");
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

#define MEDIA_SIZES Arg(kKiB)->Arg(64 * kKiB)->Arg(4096 * kKiB)
BENCHMARK(BM_SFrameSeal)->Name("seal/sframe")->MEDIA_SIZES;
BENCHMARK(BM_AeadSeal)->Name("seal/bare_aead")->MEDIA_SIZES;
BENCHMARK(BM_SFrameOpen)->Name("open/sframe")->MEDIA_SIZES;
BENCHMARK(BM_AeadOpen)->Name("open/bare_aead")->MEDIA_SIZES;

}  // namespace

BENCHMARK_MAIN();
