#pragma once

#include <array>
#include <cstdint>

namespace libkvel {

// The UDP transport's settings, filled by the node; the multiplexer keeps a copy.
struct UdpTransportConfig {
    // No Initial is accepted while the multiplexer holds this many connections.
    uint64_t max_connections = 8192;
    // From this many connections on, an Initial without a valid
    // address-validation token gets a Retry instead of a connection.
    uint64_t retry_threshold = 1024;
    uint64_t receive_window = 16 * 1024 * 1024;
    // What all connections of the multiplexer may hold of received data
    // together. Unfinished in-order messages are held against it too, so it
    // must take one message at the 64 MiB size limit with its prefix, header
    // and out-of-order pieces beside it, plus a full receive window.
    uint64_t receive_budget = 96 * 1024 * 1024;
    // Probe and use segmentation and receive offload; 0 sends and receives
    // one datagram per datagram.
    uint8_t offload = 1;
    uint64_t idle_timeout_ms = 45000;
    // Threads that seal each send batch beside the loop thread, from the
    // process's one crypto pool (the first transport to ask sizes it):
    // negative for default_crypto_workers(), 0 to seal every packet on the
    // loop thread as it is built.
    int32_t crypto_workers = -1;
    // What one connection sends in one pass of the loop before the others,
    // the reads and the loop's tasks come first (0: no bound): one whole
    // segmentation train, 52 full datagrams (the most one segmented send
    // takes), so a pass's own cost stays small beside the sealing while a
    // ping or a live frame behind a bulk sender waits for one train, not
    // several (a 256 KiB share held a ping to the sender about three times
    // its p99 without the bulk, at the same throughput). A share short of a
    // train sent each pass's train short, and paid a segmented send for
    // fewer datagrams.
    uint64_t round_send_bytes = 52 * 1220;
    // What one pass of the loop reads from the socket before it serves the
    // rest of the loop (0: no bound but the datagram count), for the same
    // reason on the receiving side: opening and handling a full read batch
    // of a bulk transfer held the loop for many milliseconds.
    uint64_t round_read_bytes = 64 * 1024;
    // Key of the stateless-reset tokens; all zero: the multiplexer draws one.
    std::array<uint8_t, 32> reset_key{};
};

}  // namespace libkvel
