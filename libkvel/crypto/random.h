#pragma once

#include <cstddef>
#include <cstdint>

namespace libkvel {

// Fills out with bytes from the kernel's cryptographic generator
// (getrandom(2), blocking until it is seeded). Key material must come from
// here. Never fails: without a working generator the process aborts rather
// than hand out predictable keys.
void random_bytes(uint8_t* out, size_t length);

}  // namespace libkvel
