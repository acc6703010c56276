#include "libkvel/udp/receive_budget.h"

#include <algorithm>

namespace libkvel::udp {

bool ReceiveBudget::charge(uint64_t cost) {
    if (shared_ != nullptr) {
        if (buffered_ + cost > kConnectionAllowance && shared_->usage + cost > shared_->limit) {
            return false;
        }
        shared_->usage += cost;
    }
    buffered_ += cost;
    return true;
}

void ReceiveBudget::release(uint64_t cost) {
    if (shared_ != nullptr) {
        shared_->usage -= std::min(shared_->usage, cost);
    }
    buffered_ -= std::min(buffered_, cost);
}

}  // namespace libkvel::udp
