#pragma once

#include <cstdint>

#include "libkvel/net/path_stats.h"
#include "libkvel/udp/live_send_store.h"
#include "libkvel/udp/loss_recovery.h"

namespace libkvel::udp {

// What a connection knows of its path beside its recovery and live store.
struct PathSampleInputs {
    bool established = false;
    uint64_t queued = 0;             // live and stream bytes still to send
    int64_t last_receive = 0;        // the last authenticated packet
    int64_t first_unanswered = 0;    // first ack-eliciting send since then
};

// One PathStats sample of a UDP connection; the loss ratio is left to the
// node's connection, which computes it between samples.
PathStats sample_path(const PathSampleInputs& in, const LossRecovery& recovery, const LiveSendStore& live);

}  // namespace libkvel::udp
