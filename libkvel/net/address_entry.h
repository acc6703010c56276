#pragma once

#include "libkvel/core/bytes.h"
#include "libkvel/net/address.h"

#include <cstddef>
#include <optional>

namespace libkvel {

// The endpoint form that node messages carry: [u8 L, 4 or 16][L address
// bytes][u16 port, big-endian]. Peer exchange and hole punching both list
// endpoints this way.

// Appends `address`; false, appending nothing, for an unset family.
bool write_address_entry(Bytes& out, const Address& address);
// Reads one entry at `pos` and moves `pos` past it. Nothing, with `pos`
// unchanged, when L is neither 4 nor 16 or the entry is cut short. The
// address is taken as written: an all-zero address or port 0 is the
// caller's to refuse.
std::optional<Address> read_address_entry(ByteView in, size_t& pos);

}  // namespace libkvel
