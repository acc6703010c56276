#pragma once

// What this machine gives with nothing of ours in the way: our AEAD and
// OpenSSL's on one core, the kernel's loopback TCP and UDP moving plain
// bytes. A transport benchmark measures them in its own process and run
// (load and frequency then weigh on both alike) and reports its figures as
// shares of them. Benchmark support only; Linux.

#include <benchmark/benchmark.h>

#include <cstddef>

namespace libkvel::testing {

// Rates in MB/s (10^6 bytes a second), costs in CPU nanoseconds per byte.
struct AeadCeiling {
    double seal = 0;  // per second of the sealing thread's CPU time
    double open = 0;
};

struct KernelCeiling {
    double rate = 0;                // bytes received per second of wall time
    double send_ns_per_byte = 0;    // the sending thread's CPU per byte sent
    double receive_ns_per_byte = 0; // the receiving thread's CPU per byte received
    bool offload = true;            // UDP only: false when the kernel took neither UDP_SEGMENT nor UDP_GRO
};

struct Ceilings {
    AeadCeiling aead_16k, aead_1200;        // ours, on the tier in force
    AeadCeiling openssl_16k, openssl_1200;  // EVP ChaCha20-Poly1305, context kept across calls
    KernelCeiling tcp;                      // one sending and one receiving thread, 256 KiB writes
    KernelCeiling udp;                      // UDP_SEGMENT 1,200-byte segments, UDP_GRO

    // One loop that seals and also pays the kernel's send cannot pass
    // 1/(1/AEAD + send ns per byte); TCP with the AEAD at 16 KiB, UDP at
    // 1,200 bytes.
    double tcp_inline_bound() const;
    double udp_inline_bound() const;
};

// Our AEAD (in place, 12-byte AD) or OpenSSL's on length-byte messages in
// the calling thread: the median of a few short runs.
AeadCeiling measure_aead(size_t length);
AeadCeiling measure_openssl_aead(size_t length);
// The kernel alone for about `seconds`.
KernelCeiling measure_kernel_tcp(double seconds);
KernelCeiling measure_kernel_udp(double seconds);

// Every ceiling, measured now (about three seconds).
Ceilings measure_ceilings();
// Measured on the first call, then the same for the rest of the process.
const Ceilings& process_ceilings();

// The ceilings as counters (MB/s and ns per byte) of state.
void add_ceiling_counters(benchmark::State& state, const Ceilings& ceilings);

enum class CeilingPath { tcp, udp };

// A transport's bulk figure (bytes moved in seconds of wall time) as counters:
// MB_per_s and its shares of the AEAD alone, of the inline bound and of the
// kernel's path alone, against process_ceilings().
void add_share_counters(benchmark::State& state, double bytes, double seconds, CeilingPath path);

}  // namespace libkvel::testing
