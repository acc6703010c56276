// A 100 MB fetch through the file exchange on loopback, beside the plain
// transfer of the same file between the same nodes and file_digest of it,
// each iteration timing all three. The goal: the fetch takes at most 1.25×
// the transfer's time plus the digest's; "digest_share" is the digest's
// part of the fetch.
#include "engine/src/call/call_testing.h"
#include "engine/src/call/file_exchange.h"
#include "engine/src/call/file_id.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

namespace tolvenbridge {
namespace {

constexpr size_t kSize = 100'000'000;

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_FetchBesideTransferAndDigest(benchmark::State& state) {
    const libkvel::Bytes bytes = libkvel::testing::pattern_bytes(kSize, 42);
    const ChatAttachment attachment = testing::attachment_of(bytes, "big.bin");
    double fetch_total = 0, transfer_total = 0, digest_total = 0;
    for (auto _ : state) {
        testing::ExchangeNode fetcher;
        testing::ExchangeNode holder;
        testing::ExchangeNodeOptions plain;
        plain.exchange = false;
        testing::ExchangeNode receiver(plain);
        const std::string held = testing::write_file(holder.dir.file("held"), bytes);
        holder.exchange->share(attachment.file_id, held);
        std::promise<bool> received;
        std::atomic<bool> answered{false};
        receiver.transfer->on_offer = [&](const libkvel::FileTransfer::Offer& offer) {
            receiver.transfer->accept(offer.peer, offer.id, receiver.dir.file("big.bin"));
        };
        receiver.transfer->on_progress = [&](const libkvel::FileTransfer::Progress& p) {
            const bool ended = p.state == libkvel::FileTransfer::State::Completed ||
                               p.state == libkvel::FileTransfer::State::Failed ||
                               p.state == libkvel::FileTransfer::State::Cancelled;
            if (p.direction == libkvel::FileTransfer::Direction::Receiving && ended && !answered.exchange(true)) {
                received.set_value(p.state == libkvel::FileTransfer::State::Completed);
            }
        };
        if (!testing::start_room({&fetcher, &holder, &receiver})) {
            state.SkipWithError("the room did not start");
            return;
        }

        auto start = std::chrono::steady_clock::now();
        holder.transfer->send_file(receiver.id(), held);
        const bool transferred = received.get_future().get();
        const double transfer = seconds_since(start);

        start = std::chrono::steady_clock::now();
        fetcher.exchange->fetch(attachment, holder.id());
        const auto fetched = fetcher.wait_done(attachment.file_id, std::chrono::seconds(120));
        const double fetch = seconds_since(start);

        start = std::chrono::steady_clock::now();
        const Result<FileId> id = file_digest(held, nullptr);
        const double digest = seconds_since(start);
        if (!transferred || !fetched || !fetched->ok() || !id.ok()) {
            state.SkipWithError("a transfer failed");
            return;
        }
        state.SetIterationTime(fetch);
        fetch_total += fetch;
        transfer_total += transfer;
        digest_total += digest;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
    const double n = static_cast<double>(state.iterations());
    state.counters["transfer_s"] = transfer_total / n;
    state.counters["digest_s"] = digest_total / n;
    state.counters["fetch_vs_goal"] = fetch_total / (1.25 * transfer_total + digest_total);
    state.counters["digest_share"] = digest_total / fetch_total;
}
BENCHMARK(BM_FetchBesideTransferAndDigest)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace tolvenbridge

BENCHMARK_MAIN();
