#include "engine/src/core/result.h"

namespace tolvenbridge {

const char* error_name(ErrorCode code) {
    switch (code) {
        case ErrorCode::Truncated: return "truncated";
        case ErrorCode::Malformed: return "malformed";
        case ErrorCode::UnsupportedVersion: return "unsupported version";
        case ErrorCode::UnknownKind: return "unknown kind";
        case ErrorCode::Unsupported: return "unsupported";
        case ErrorCode::InvalidArgument: return "invalid argument";
        case ErrorCode::Unavailable: return "unavailable";
        case ErrorCode::Cancelled: return "cancelled";
        case ErrorCode::Internal: return "internal error";
    }
    return "unknown error";
}

}  // namespace tolvenbridge
