// The receive store takes live-message pieces and repair symbols straight
// from the peer's frames: sizes, offsets, symbol lengths and repair numbers
// are the peer's choice, and decoding runs on its symbols.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "libkvel/udp/frame.h"
#include "libkvel/udp/live_receive_store.h"

namespace {

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace libkvel::udp;
    // A small shared limit, so that the budget refuses too.
    SharedReceiveLimit shared{1 << 20, 0};
    ReceiveBudget budget(&shared);
    LiveReceiveStore store;
    FrameReader reader(data, size);
    ParsedFrame frame;
    uint64_t now = 1'000'000'000;
    while (reader.next(frame)) {
        LiveAnswer answer = LiveAnswer::Accepted;
        if (frame.type == FrameType::Message) {
            answer = store.on_piece(frame.message, now, 30'000'000, budget, 5'000'000);
        } else if (frame.type == FrameType::Repair) {
            answer = store.on_repair(frame.repair, now, 30'000'000, budget, 5'000'000);
        } else {
            continue;
        }
        if (answer == LiveAnswer::Disagrees) break;  // the connection closes here
        require(store.buffered() <= LiveReceiveStore::kMaxBuffered);
        require(budget.buffered() == store.buffered());
        while (!store.completed().empty()) {
            require(!store.completed().front().bytes.empty());
            store.completed().pop_front();
        }
        now += 7'000'000;
        store.expire(now, budget);
        require(budget.buffered() == store.buffered());
    }
    store.clear(budget);
    require(budget.buffered() == 0 && shared.usage == 0);
    return 0;
}
