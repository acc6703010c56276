#include "libkvel/crypto/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace libkvel {

void random_bytes(uint8_t* out, size_t length) {
    while (length != 0) {
        // Large requests may come back short; a signal may interrupt a wait
        // for the generator's first seeding.
        ssize_t got = getrandom(out, length, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            std::fprintf(stderr, "getrandom failed (errno %d); refusing to make keys\n", errno);
            std::abort();
        }
        out += got;
        length -= static_cast<size_t>(got);
    }
}

}  // namespace libkvel
