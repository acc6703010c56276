// What one received datagram costs the DHT before it is answered: the
// per-IP limiter, the KRPC reader (beside the bare bencode parse of the same
// bytes, the reference) and the routing-table update, on a table at capacity;
// the limiter alone under floods of 100 to 100,000 distinct sources, whose
// cost per datagram must stay flat; the table's insert and closest at
// capacity; and a flood drained from the DHT socket in batches, beside the
// same flood read one datagram a call.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "libkvel/core/bencode.h"
#include "libkvel/core/logger.h"
#include "libkvel/dht/bep42.h"
#include "libkvel/dht/dht_testing.h"
#include "libkvel/dht/krpc.h"
#include "libkvel/dht/rate_limiter.h"
#include "libkvel/dht/routing_table.h"
#include "libkvel/dht/udp_transport.h"
#include "libkvel/net/udp_socket.h"

namespace {

using namespace libkvel;
using namespace libkvel::dht;

constexpr int64_t kStart = 1'000'000'000'000;  // a clock long past boot

const NodeId kOwn = id_sharing(NodeId{}, 0, 0xC0FFEE);

// Every bucket as full as the id space lets it get: each of the first 40
// bucket depths offered 160 confirmed contacts, in rounds so that splits
// happen as they would on a live node.
RoutingTable full_table() {
    RoutingTable table(kOwn, true);
    uint32_t n = 0;
    for (int round = 0; round < 160; ++round)
        for (int depth = 0; depth < 40; ++depth, ++n)
            table.node_seen(id_sharing(kOwn, depth, n), public_address(n), static_cast<uint16_t>(20 + n % 200),
                            n % 3 == 0);
    return table;
}

struct Datagram {
    Bytes bytes;
    Address from;
};

// The queries a public node receives, from `sources` distinct hosts.
std::vector<Datagram> queries(uint32_t sources) {
    std::vector<Datagram> datagrams;
    std::mt19937 random(7);
    for (uint32_t i = 0; i < sources; ++i) {
        const NodeId id = id_sharing(kOwn, static_cast<int>(i % 24), 100'000 + i);
        const NodeId target = id_sharing(kOwn, static_cast<int>(random() % 160), random());
        krpc::Message query = krpc::make_get_peers_query("ab", id, target);
        switch (i % 3) {
            case 0:
                query = krpc::make_ping_query("ab", id);
                break;
            case 1:
                query.method = krpc::Method::find_node;
                query.target = target;
                break;
            default:
                break;
        }
        datagrams.push_back({krpc::encode(query), public_address(1'000'000 + i, 6881)});
    }
    return datagrams;
}

void BM_ReceivePath(benchmark::State& state) {
    Logger::instance().set_level(LogLevel::Error);
    RoutingTable table = full_table();
    RateLimiter limiter;
    const std::vector<Datagram> datagrams = queries(5000);
    int64_t now = kStart;
    size_t i = 0;
    for (auto _ : state) {
        const Datagram& d = datagrams[i];
        i = i + 1 == datagrams.size() ? 0 : i + 1;
        now += 1'000'000;  // 1000 datagrams a second: nobody is banned
        if (!limiter.allow(d.from.ip, now)) continue;
        const auto message = krpc::decode(d.bytes);
        if (message == nullptr) continue;
        table.add_querier(message->id, d.from, bep42_id_valid(message->id, d.from));
        benchmark::DoNotOptimize(message.get());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.counters["table"] = static_cast<double>(table.size());
}
BENCHMARK(BM_ReceivePath);

void BM_KrpcDecode(benchmark::State& state) {
    Logger::instance().set_level(LogLevel::Error);
    const std::vector<Datagram> datagrams = queries(5000);
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(krpc::decode(datagrams[i].bytes));
        i = i + 1 == datagrams.size() ? 0 : i + 1;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_KrpcDecode);

void BM_BencodeDecodeReference(benchmark::State& state) {
    const std::vector<Datagram> datagrams = queries(5000);
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(BencodeValue::decode(datagrams[i].bytes));
        i = i + 1 == datagrams.size() ? 0 : i + 1;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_BencodeDecodeReference);

// Sources taken in turn from a set of the given size, a microsecond apart:
// small sets are soon banned, large ones overflow the table's cap.
void BM_LimiterFlood(benchmark::State& state) {
    Logger::instance().set_level(LogLevel::Error);
    const uint32_t sources = static_cast<uint32_t>(state.range(0));
    std::vector<IpAddress> ips;
    for (uint32_t n = 0; n < sources; ++n) ips.push_back(public_address(n).ip);
    RateLimiter limiter;
    int64_t now = kStart;
    uint32_t n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(limiter.allow(ips[n], now += 1'000));
        n = n + 1 == sources ? 0 : n + 1;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.counters["entries"] = static_cast<double>(limiter.size());
}
BENCHMARK(BM_LimiterFlood)->Arg(100)->Arg(1'000)->Arg(10'000)->Arg(100'000);

// A reply from a contact the table holds: the common case.
void BM_InsertKnown(benchmark::State& state) {
    Logger::instance().set_level(LogLevel::Error);
    RoutingTable table = full_table();
    const std::vector<Contact> known = table.good_contacts();
    size_t i = 0;
    for (auto _ : state) {
        const Contact& c = known[i];
        i = i + 1 == known.size() ? 0 : i + 1;
        benchmark::DoNotOptimize(table.node_seen(c.id, c.address, 30, c.bep42));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.counters["table"] = static_cast<double>(table.size());
}
BENCHMARK(BM_InsertKnown);

// Confirmed newcomers for full buckets, the top one of 128 among them: the
// admission rules, the diversity grouping and the replacement list.
void BM_InsertNewcomer(benchmark::State& state) {
    Logger::instance().set_level(LogLevel::Error);
    RoutingTable table = full_table();
    uint64_t seed = 0x9E3779B97F4A7C15;
    uint32_t n = 0;
    for (auto _ : state) {
        // splitmix64: seeding a Mersenne Twister per id would cost more than the insert
        NodeId id;
        for (size_t at = 0; at < NodeId::kSize; at += 4) {
            uint64_t z = seed += 0x9E3779B97F4A7C15;
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EB;
            const uint32_t word = static_cast<uint32_t>(z ^ (z >> 31));
            for (size_t b = 0; b < 4; ++b) id.bytes[at + b] = static_cast<uint8_t>(word >> (8 * b));
        }
        const int depth = static_cast<int>(n % 4);
        for (int p = 0; p < depth; ++p) set_id_bit(id, p, id_bit(kOwn, p));
        set_id_bit(id, depth, !id_bit(kOwn, depth));
        benchmark::DoNotOptimize(
            table.node_seen(id, public_address(3'000'000 + n % 2'000'000), static_cast<uint16_t>(n % 300), n % 2 == 0));
        ++n;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.counters["table"] = static_cast<double>(table.size());
}
BENCHMARK(BM_InsertNewcomer);

void BM_Closest(benchmark::State& state) {
    Logger::instance().set_level(LogLevel::Error);
    const RoutingTable table = full_table();
    std::vector<NodeId> targets;
    std::mt19937 random(11);
    for (int i = 0; i < 1024; ++i) {
        NodeId target;
        for (uint8_t& b : target.bytes) b = static_cast<uint8_t>(random());
        targets.push_back(target);
    }
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(table.closest(targets[i], 8, false));
        i = (i + 1) & 1023;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.counters["table"] = static_cast<double>(table.size());
}
BENCHMARK(BM_Closest);

// 128 datagrams of 100 bytes sent to the socket, then drained: by the DHT
// socket (Arg 1: up to 32 a system call into reused buffers) or, for
// reference, as it read before (Arg 0: a wait and a read per datagram, each
// into a fresh 4 KiB buffer). "reads/datagram" counts the read calls; the
// reference also waits once per datagram.
void BM_SocketDrain(benchmark::State& state) {
    Logger::instance().set_level(LogLevel::Error);
    constexpr size_t kFlood = 128;
    const bool batched = state.range(0) != 0;
    dht::UdpTransport receiver(0, "127.0.0.1", false);
    dht::UdpTransport sender(0, "127.0.0.1", false);
    SOCKET plain = create_udp_socket(0, "127.0.0.1", SocketFamily::IPv4);
    set_socket_nonblocking(plain);
    const uint16_t port = batched ? receiver.local_port() : get_local_port(plain);
    const Address to = Address::from_host_port("127.0.0.1", port);
    const Bytes datagram(100, 'd');
    uint64_t drained = 0;
    uint64_t reads = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (size_t i = 0; i < kFlood; ++i) sender.send(to, datagram);
        state.ResumeTiming();
        for (size_t got = 0; got < kFlood;) {
            size_t n = 0;
            if (batched) {
                n = receiver.receive(100, INVALID_SOCKET);
                for (size_t i = 0; i < n; ++i) benchmark::DoNotOptimize(receiver.datagram(i).bytes.data());
            } else {
                Address from;
                const Bytes bytes = receive_udp_data(plain, dht::UdpTransport::kMaxDatagram, from, 100);
                benchmark::DoNotOptimize(bytes.data());
                ++reads;
                n = bytes.empty() ? 0 : 1;
            }
            if (n == 0) break;  // lost on the way: nothing more comes
            got += n;
            drained += n;
        }
    }
    if (batched) reads = receiver.receive_counters().receive_calls;
    close_socket(plain);
    state.SetItemsProcessed(static_cast<int64_t>(drained));
    state.counters["reads/datagram"] = drained == 0 ? 0.0 : static_cast<double>(reads) / static_cast<double>(drained);
    state.counters["lost"] = static_cast<double>(state.iterations() * kFlood - drained);
}
BENCHMARK(BM_SocketDrain)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
