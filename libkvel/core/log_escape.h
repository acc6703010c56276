#pragma once

#include <ostream>
#include <string>
#include <string_view>

namespace libkvel {

// Text a peer chose (a protocol label, a name, an address it claims) can hold
// line breaks or terminal escapes that would forge log lines or drive the
// operator's terminal. Stream it as `escaped(text)`: control bytes and the
// backslash become \xNN, everything else (UTF-8 included) stays as it is.
struct EscapedText {
    std::string_view text;
};

inline EscapedText escaped(std::string_view text) { return EscapedText{text}; }

std::ostream& operator<<(std::ostream& out, EscapedText value);
std::string escape_log_text(std::string_view text);

}  // namespace libkvel
