#include "libkvel/udp/congestion_controller.h"

#include "libkvel/udp/bbr.h"
#include "libkvel/udp/reno.h"

namespace libkvel::cc {

std::unique_ptr<CongestionController> make_congestion_controller(int choice, const udp::LossRecovery& recovery,
                                                                 const uint64_t& delivered, int64_t now,
                                                                 uint64_t seed) {
    if (choice == kChoiceReno) {
        return std::make_unique<RenoController>(recovery, now);
    }
    return std::make_unique<BbrController>(recovery, delivered, now, seed);
}

}  // namespace libkvel::cc
