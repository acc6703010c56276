#pragma once

// Platform status codes as engine error codes, by one three-way rule: the
// library's "invalid argument" gives InvalidArgument; out of memory, a bad
// address or the library's internal or bad-state code gives Internal; every
// other failure gives Unavailable. Each platform library gets its own mapper
// beside its layer, by this rule.

#include "engine/src/core/result.h"

#include <string>
#include <string_view>

namespace tolvenbridge {

// For a positive errno value: EINVAL InvalidArgument; ENOMEM and EFAULT
// Internal; anything else Unavailable.
ErrorCode error_from_errno(int err);

// The process-wide apartment the platform layers of other systems need
// before they use their media APIs. Here there is none to join: it does
// nothing, and any thread may call it.
void ensure_mta();

// Platform text as UTF-8. Text is UTF-8 throughout here, so it is the same
// bytes.
std::string to_utf8(std::string_view text);

}  // namespace tolvenbridge
