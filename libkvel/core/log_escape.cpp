/*
 * Rewrites text one byte at a time into a form that fits on one log line; the stream operator goes
 * through the same function.
 */
#include "libkvel/core/log_escape.h"

namespace libkvel {

namespace {

bool needs_escape(unsigned char c) { return c < 0x20 || c == 0x7F || c == '\\'; }

}  // namespace

std::string escape_log_text(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        // Where plain char is signed, UTF-8 bytes are negative and would otherwise pass the
        // below-0x20 test.
        const auto c = static_cast<unsigned char>(ch);
        if (!needs_escape(c)) {
            out.push_back(ch);
            continue;
        }
        out += "\\x";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
    return out;
}

std::ostream& operator<<(std::ostream& out, EscapedText value) { return out << escape_log_text(value.text); }

}  // namespace libkvel
