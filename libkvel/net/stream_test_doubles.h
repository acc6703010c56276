#pragma once

// Shared by the stream transport's tests, benchmark and fuzz target: a fresh
// node identity, and the part of a Link that a link without a socket (bytes
// kept in memory) does the same way every time. For tests only.

#include "libkvel/net/transport.h"
#include "libkvel/security/security.h"
#include "libkvel/security/test_support.h"

namespace libkvel::testing {

using test_support::make_identity;

// A link that lives in memory: no socket, no address, nothing to bind or
// close; a failure reads as a reset. Subclasses move the bytes.
class InMemoryLink : public Link {
public:
    TransportKind kind() const override { return TransportKind::tcp; }
    bool is_open() const override { return true; }
    void set_want_write(bool) override {}
    std::optional<Address> remote_address() const override { return std::nullopt; }
    SOCKET socket() const override { return INVALID_SOCKET; }
    void bind(uint64_t, TransportSink*) override {}
    CloseReason close_reason() const override { return CloseReason::PeerReset; }
    PathStats path_stats() const override { return PathStats{}; }
    void close(CloseReason) override {}
};

}  // namespace libkvel::testing
