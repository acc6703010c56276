#pragma once

// The UDP multiplexer as its reactor holds it: the calls the reactor's loop
// makes on every pass, and the interface through which the multiplexer hands
// the reactor its connections and their readiness. The multiplexer itself
// belongs to the UDP transport, which implements this class.

#include "libkvel/net/socket.h"
#include "libkvel/net/transport.h"

#include <cstdint>
#include <memory>

namespace libkvel {

// All calls come on the owning reactor's loop thread; the reactor owns the
// multiplexer and destroys it when its loop ends.
class UdpMux {
public:
    virtual ~UdpMux() = default;

    // The bound, non-blocking UDP socket that the reactor registers for reading.
    virtual SOCKET socket() const = 0;
    // `cap_ms`, or less when a connection timer or paced send is due sooner
    // (a fraction of a millisecond counts as a whole one); 0 when one is due.
    virtual int64_t next_timeout(int64_t cap_ms) = 0;
    // Reads and routes the socket's datagrams; true when it stopped at its
    // per-call limit with datagrams possibly left.
    virtual bool on_readable() = 0;
    // The work of one loop pass: due timers, pending sends, readiness events.
    virtual void service() = 0;
    // Sends the datagrams batched for the socket.
    virtual void flush_batch() = 0;
    // Once, at the reactor's shutdown: closes every connection at once.
    virtual void close_all() = 0;
};

// How a multiplexer reports to its reactor (which implements it), on the loop thread.
class UdpMuxDelegate {
public:
    virtual ~UdpMuxDelegate() = default;

    virtual bool admits_inbound() = 0;
    // Takes an accepted inbound connection's transport; returns its new
    // connection id, 0 when refused (the transport is then destroyed).
    virtual uint64_t accept_transport(std::unique_ptr<Transport> transport) = 0;
    // An inbound connection that arrived over a relay circuit, under the id
    // chosen when the circuit was registered; false when it was not added.
    virtual bool adopt_transport(uint64_t connection_id, std::unique_ptr<Transport> transport) = 0;
    // Readiness of one connection: 1 readable, 2 writable, 4 error, 8 hang-up.
    virtual void on_io_event(uint64_t connection_id, uint32_t flags) = 0;
};

}  // namespace libkvel
