#include "engine/src/media/lock_order.h"

#ifndef NDEBUG
#include <cstdio>
#include <cstdlib>

namespace tolvenbridge::lock_order {
namespace {

// The ranks a thread holds, in the order taken; the session nests at most a
// handful.
struct Held {
    static constexpr int kMost = 16;
    LockRank ranks[kMost];
    int count = 0;
};
thread_local Held held;

[[noreturn]] void fail(const char* what, LockRank rank) {
    std::fprintf(stderr, "media session lock order: %s (rank %d)\n", what, static_cast<int>(rank));
    std::abort();
}

}  // namespace

void acquire(LockRank rank) {
    if (held.count > 0 && static_cast<int>(held.ranks[held.count - 1]) >= static_cast<int>(rank))
        fail("taken after a lock of the same or a higher rank", rank);
    if (held.count == Held::kMost) fail("too many locks held", rank);
    held.ranks[held.count++] = rank;
}

void release(LockRank rank) {
    for (int i = held.count - 1; i >= 0; --i) {
        if (held.ranks[i] == rank) {
            for (int j = i; j + 1 < held.count; ++j) held.ranks[j] = held.ranks[j + 1];
            --held.count;
            return;
        }
    }
    fail("released without being held", rank);
}

void assert_none_held() {
    if (held.count > 0) fail("a handler called with a lock held", held.ranks[held.count - 1]);
}

}  // namespace tolvenbridge::lock_order
#endif
