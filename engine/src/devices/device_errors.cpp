#include "engine/src/devices/device_errors.h"

#include <cerrno>

namespace tolvenbridge {

ErrorCode error_from_errno(int err) {
    switch (err) {
        case EINVAL:
            return ErrorCode::InvalidArgument;
        case ENOMEM:
        case EFAULT:
            return ErrorCode::Internal;
        default:
            return ErrorCode::Unavailable;
    }
}

void ensure_mta() {}

std::string to_utf8(std::string_view text) { return std::string(text); }

}  // namespace tolvenbridge
