#pragma once

namespace tolvenbridge {

// The program's version. The client logs it in its first line and gives Qt
// the same text without its trailing ".0".
constexpr const char* version_string() { return "1.18.0"; }

}  // namespace tolvenbridge
