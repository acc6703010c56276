#pragma once

// The name a received file is stored under. Names come from members' chat
// messages, so they are outside input: the result is always one safe last
// component of a local path.

#include <cstddef>
#include <string>

namespace tolvenbridge {

// Longest name a file system here stores in one component.
inline constexpr size_t kMaxStoredName = 255;
// An extension this long or shorter survives a cut of an overlong name.
inline constexpr size_t kMaxKeptExtension = 32;

// The name with every separator, wildcard, quote, colon and control byte
// made "_", trailing full stops and spaces removed, a device name of the
// other desktop system (CON, PRN, AUX, NUL, COM1..9, LPT1..9, before any
// extension) given a leading "_", and the whole cut to 255 bytes on a UTF-8
// boundary, keeping an extension of at most 32 bytes. Never empty ("file"),
// never "." or "..", never with a "/" or a NUL. Pure; any thread.
std::string clean_file_name(std::string name);

}  // namespace tolvenbridge
