// Handshake messages arrive from anyone who can reach a port. The first input
// byte picks the message that the rest of the input stands in for (0, 1 or 2);
// the messages before it are real ones from fixed keys, so that a mutation of
// a real message 1 or 2 reaches the sealed tokens.

#include <cstddef>
#include <cstdint>

#include "libkvel/security/noise_handshake.h"
#include "libkvel/security/test_support.h"

namespace {

using libkvel::HandshakeError;
using libkvel::NoiseSession;

const uint8_t kPrologue[] = "libkvel-proto\x1f" "fuzz";

size_t step(NoiseSession& session, const uint8_t* in, size_t length, uint8_t* out, size_t capacity) {
    bool send = false;
    size_t written = capacity;
    if (session.handshake_step(in, length, out, written, send) != HandshakeError::Ok || !send) return 0;
    return written;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Refused messages log at ERROR; at fuzzing speed that would be all it does.
    static const bool quiet = [] {
        libkvel::LoggerTestAccess::set_console_output(libkvel::Logger::instance(), false);
        return true;
    }();
    (void)quiet;
    if (size == 0 || size > 65535) return 0;
    const uint8_t which = data[0] % 3;
    ++data;
    --size;
    libkvel::test_support::FixedSessions sides(libkvel::ByteView(kPrologue, sizeof kPrologue - 1),
                                               libkvel::ByteView(kPrologue, sizeof kPrologue - 1));
    uint8_t m0[128], m1[128], m2[128];
    const size_t m0_length = step(sides.initiator, nullptr, 0, m0, sizeof m0);
    if (which == 0) {
        step(sides.responder, data, size, m1, sizeof m1);
        return 0;
    }
    const size_t m1_length = step(sides.responder, m0, m0_length, m1, sizeof m1);
    if (which == 1) {
        step(sides.initiator, data, size, m2, sizeof m2);
        return 0;
    }
    step(sides.initiator, m1, m1_length, m2, sizeof m2);
    step(sides.responder, data, size, m2, sizeof m2);
    if (sides.responder.transport_ready()) {
        libkvel::CipherState send, receive;
        sides.responder.take_cipher_states(send, receive);
    }
    return 0;
}
