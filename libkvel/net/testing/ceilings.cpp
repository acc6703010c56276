#include "libkvel/net/testing/ceilings.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "libkvel/crypto/aead.h"
#include "libkvel/net/socket.h"
#include "libkvel/net/stream_test_doubles.h"
#include "libkvel/net/udp_socket.h"

namespace libkvel::testing {
namespace {

double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double wall_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

constexpr uint8_t kKey[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                              17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
constexpr uint8_t kNonce[12] = {0, 0, 0, 0, 1};
constexpr uint8_t kAd[12] = {7};

// MB/s of thread CPU of op(), which handles length bytes: the median of
// seven runs of about 20 ms each, after one that warms the caches and the
// clock up.
template <class Op>
double cpu_rate(size_t length, Op op) {
    std::vector<double> rates;
    for (int run = 0; run < 8; ++run) {
        const double start = thread_cpu_seconds();
        uint64_t calls = 0;
        double spent = 0;
        while (spent < 0.02) {
            for (int i = 0; i < 16; ++i) op();
            calls += 16;
            spent = thread_cpu_seconds() - start;
        }
        if (run != 0) rates.push_back(static_cast<double>(calls * length) / spent / 1e6);
    }
    std::sort(rates.begin(), rates.end());
    return rates[rates.size() / 2];
}

}  // namespace

double Ceilings::tcp_inline_bound() const {
    if (aead_16k.seal <= 0 || tcp.send_ns_per_byte <= 0) return 0;
    // MB/s is bytes per microsecond: 1/(µs per byte of each).
    return 1.0 / (1.0 / aead_16k.seal + tcp.send_ns_per_byte * 1e-3);
}

double Ceilings::udp_inline_bound() const {
    if (aead_1200.seal <= 0 || udp.send_ns_per_byte <= 0) return 0;
    return 1.0 / (1.0 / aead_1200.seal + udp.send_ns_per_byte * 1e-3);
}

AeadCeiling measure_aead(size_t length) {
    std::vector<uint8_t> buffer(length + kAeadTagSize, 0x42);
    AeadCeiling c;
    c.seal = cpu_rate(length, [&] {
        aead_seal_in_place(kKey, kNonce, kAd, sizeof kAd, buffer.data(), length);
        benchmark::ClobberMemory();
    });
    // Each open undoes the seal before: the buffer stays a sealed message.
    std::vector<uint8_t> sealed(buffer.size());
    aead_seal(kKey, kNonce, kAd, sizeof kAd, buffer.data(), length, sealed.data());
    std::vector<uint8_t> out(length);
    c.open = cpu_rate(length, [&] {
        benchmark::DoNotOptimize(aead_open(kKey, kNonce, kAd, sizeof kAd, sealed.data(), sealed.size(), out.data()));
    });
    return c;
}

AeadCeiling measure_openssl_aead(size_t length) {
    std::vector<uint8_t> buffer(length + kAeadTagSize, 0x42);
    const int n = static_cast<int>(length);
    AeadCeiling c;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, kKey, nullptr);
    c.seal = cpu_rate(length, [&] {
        int out = 0;
        EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, kNonce);
        EVP_EncryptUpdate(ctx, nullptr, &out, kAd, sizeof kAd);
        EVP_EncryptUpdate(ctx, buffer.data(), &out, buffer.data(), n);
        EVP_EncryptFinal_ex(ctx, buffer.data() + length, &out);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, buffer.data() + length);
        benchmark::ClobberMemory();
    });
    std::vector<uint8_t> sealed(buffer.size());
    aead_seal(kKey, kNonce, kAd, sizeof kAd, buffer.data(), length, sealed.data());
    std::vector<uint8_t> plain(length + 16);
    EVP_DecryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, kKey, nullptr);
    c.open = cpu_rate(length, [&] {
        int out = 0;
        EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, kNonce);
        EVP_DecryptUpdate(ctx, nullptr, &out, kAd, sizeof kAd);
        EVP_DecryptUpdate(ctx, plain.data(), &out, sealed.data(), n);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, sealed.data() + length);
        benchmark::DoNotOptimize(EVP_DecryptFinal_ex(ctx, plain.data() + length, &out));
    });
    EVP_CIPHER_CTX_free(ctx);
    return c;
}

// 256 KiB writes of plain bytes from one thread, read by another. On
// loopback the sender's system call also runs the receiving socket's side of
// the stack, which is what a sending loop pays too.
KernelCeiling measure_kernel_tcp(double seconds) {
    const auto [client, server] = connect_loopback_tcp();
    constexpr size_t kWrite = 256 * 1024;
    std::atomic<double> receiver_cpu{0};
    std::atomic<uint64_t> received{0};
    std::thread reader([&] {
        std::vector<uint8_t> buffer(kWrite);
        const double start = thread_cpu_seconds();
        for (;;) {
            const ssize_t n = ::recv(socket_fd(server), buffer.data(), buffer.size(), 0);
            if (n <= 0) break;
            received.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
        }
        receiver_cpu = thread_cpu_seconds() - start;
    });
    std::vector<uint8_t> data(kWrite, 7);
    uint64_t sent = 0;
    const double wall_start = wall_seconds();
    const double cpu_start = thread_cpu_seconds();
    while (wall_seconds() - wall_start < seconds) {
        const ssize_t n = ::send(socket_fd(client), data.data(), kWrite, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<uint64_t>(n);
    }
    const double sender_cpu = thread_cpu_seconds() - cpu_start;
    ::shutdown(socket_fd(client), SHUT_WR);
    reader.join();
    const double wall = wall_seconds() - wall_start;
    close_socket(client);
    close_socket(server);
    KernelCeiling c;
    const double bytes = static_cast<double>(std::max<uint64_t>(received.load(), 1));
    c.rate = bytes / wall / 1e6;
    c.send_ns_per_byte = sender_cpu * 1e9 / static_cast<double>(std::max<uint64_t>(sent, 1));
    c.receive_ns_per_byte = receiver_cpu.load() * 1e9 / bytes;
    return c;
}

// Sends of 54 segments of 1,200 bytes (the most under 64 KiB) through
// UDP_SEGMENT, received coalesced through UDP_GRO. What the receiver's
// buffer drops counts as sent, never as received.
KernelCeiling measure_kernel_udp(double seconds) {
    constexpr int kSegment = 1200;
    constexpr size_t kSend = 54 * kSegment;
    KernelCeiling c;
    const SOCKET rx = create_udp_socket(0, "127.0.0.1", SocketFamily::IPv4);
    const SOCKET tx = create_udp_socket(0, "127.0.0.1", SocketFamily::IPv4);
    if (!is_valid_socket(rx) || !is_valid_socket(tx)) {
        close_socket(rx);
        close_socket(tx);
        return c;
    }
    set_socket_buffer_sizes(rx, 8 << 20, 8 << 20);
    set_socket_buffer_sizes(tx, 8 << 20, 8 << 20);
    const int on = 1;
    const bool gro = ::setsockopt(socket_fd(rx), SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
    const int segment = kSegment;
    const bool gso = ::setsockopt(socket_fd(tx), SOL_UDP, UDP_SEGMENT, &segment, sizeof segment) == 0;
    c.offload = gro && gso;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(get_local_port(rx));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(socket_fd(tx), reinterpret_cast<const sockaddr*>(&to), sizeof to);

    std::atomic<bool> sending{true};
    std::atomic<uint64_t> received{0};
    std::atomic<double> receiver_cpu{0}, first_at{0}, last_at{0};
    std::thread reader([&] {
        std::vector<uint8_t> buffer(65536);
        const double start = thread_cpu_seconds();
        uint64_t got = 0;
        for (;;) {
            pollfd p{socket_fd(rx), POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) {
                if (!sending.load()) break;
                continue;
            }
            for (;;) {
                const ssize_t n = ::recv(socket_fd(rx), buffer.data(), buffer.size(), MSG_DONTWAIT);
                if (n <= 0) break;
                if (got == 0) first_at = wall_seconds();
                got += static_cast<uint64_t>(n);
            }
            last_at = wall_seconds();
        }
        received = got;
        receiver_cpu = thread_cpu_seconds() - start;
    });
    std::vector<uint8_t> data(gso ? kSend : kSegment, 7);
    uint64_t sent = 0;
    const double wall_start = wall_seconds();
    const double cpu_start = thread_cpu_seconds();
    while (wall_seconds() - wall_start < seconds) {
        const ssize_t n = ::send(socket_fd(tx), data.data(), data.size(), 0);
        if (n > 0) sent += static_cast<uint64_t>(n);
    }
    const double sender_cpu = thread_cpu_seconds() - cpu_start;
    sending = false;
    reader.join();
    close_socket(rx);
    close_socket(tx);
    const double bytes = static_cast<double>(std::max<uint64_t>(received.load(), 1));
    const double wall = std::max(last_at.load() - first_at.load(), 1e-6);
    c.rate = bytes / wall / 1e6;
    c.send_ns_per_byte = sender_cpu * 1e9 / static_cast<double>(std::max<uint64_t>(sent, 1));
    c.receive_ns_per_byte = receiver_cpu.load() * 1e9 / bytes;
    return c;
}

Ceilings measure_ceilings() {
    Ceilings c;
    c.aead_16k = measure_aead(16384);
    c.aead_1200 = measure_aead(1200);
    c.openssl_16k = measure_openssl_aead(16384);
    c.openssl_1200 = measure_openssl_aead(1200);
    // The kernel's figures swing with the machine's other load: the median
    // of three runs by rate.
    const auto median_of_three = [](auto measure) {
        KernelCeiling runs[3] = {measure(0.3), measure(0.3), measure(0.3)};
        std::sort(runs, runs + 3, [](const KernelCeiling& a, const KernelCeiling& b) { return a.rate < b.rate; });
        return runs[1];
    };
    c.tcp = median_of_three(measure_kernel_tcp);
    c.udp = median_of_three(measure_kernel_udp);
    return c;
}

const Ceilings& process_ceilings() {
    static const Ceilings ceilings = measure_ceilings();
    return ceilings;
}

void add_ceiling_counters(benchmark::State& state, const Ceilings& c) {
    state.counters["aead_seal_16KiB_MB_per_s"] = c.aead_16k.seal;
    state.counters["aead_open_16KiB_MB_per_s"] = c.aead_16k.open;
    state.counters["aead_seal_1200B_MB_per_s"] = c.aead_1200.seal;
    state.counters["aead_open_1200B_MB_per_s"] = c.aead_1200.open;
    state.counters["openssl_seal_16KiB_MB_per_s"] = c.openssl_16k.seal;
    state.counters["openssl_open_16KiB_MB_per_s"] = c.openssl_16k.open;
    state.counters["openssl_seal_1200B_MB_per_s"] = c.openssl_1200.seal;
    state.counters["openssl_open_1200B_MB_per_s"] = c.openssl_1200.open;
    state.counters["kernel_tcp_MB_per_s"] = c.tcp.rate;
    state.counters["kernel_tcp_send_ns_per_byte"] = c.tcp.send_ns_per_byte;
    state.counters["kernel_tcp_receive_ns_per_byte"] = c.tcp.receive_ns_per_byte;
    state.counters["kernel_udp_MB_per_s"] = c.udp.rate;
    state.counters["kernel_udp_send_ns_per_byte"] = c.udp.send_ns_per_byte;
    state.counters["kernel_udp_receive_ns_per_byte"] = c.udp.receive_ns_per_byte;
    state.counters["kernel_udp_offload"] = c.udp.offload ? 1 : 0;
    state.counters["tcp_inline_bound_MB_per_s"] = c.tcp_inline_bound();
    state.counters["udp_inline_bound_MB_per_s"] = c.udp_inline_bound();
}

void add_share_counters(benchmark::State& state, double bytes, double seconds, CeilingPath path) {
    const Ceilings& c = process_ceilings();
    const double rate = seconds > 0 ? bytes / seconds / 1e6 : 0;
    const bool tcp = path == CeilingPath::tcp;
    const double aead = tcp ? c.aead_16k.seal : c.aead_1200.seal;
    const double bound = tcp ? c.tcp_inline_bound() : c.udp_inline_bound();
    const double kernel = tcp ? c.tcp.rate : c.udp.rate;
    const auto share = [rate](double of) { return of > 0 ? rate / of : 0.0; };
    state.counters["MB_per_s"] = rate;
    state.counters["share_of_aead"] = share(aead);
    state.counters["share_of_inline_bound"] = share(bound);
    state.counters[tcp ? "share_of_kernel_tcp" : "share_of_kernel_udp"] = share(kernel);
}

}  // namespace libkvel::testing
