/*
 * Runs a table of inputs through both the string function and the stream form, which must agree.
 */
#include "libkvel/core/log_escape.h"

#include <gtest/gtest.h>

#include <sstream>

namespace libkvel {
namespace {

TEST(LogEscape, ControlBytesBecomeHexAndTheRestStays) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    // The NUL row passes its length, 4 (a, NUL, b, 0x7f), because a string built from the bare
    // literal would stop at the NUL and test just "a".
    const Case cases[] = {
        {"plain", "libkvel-proto/1", "libkvel-proto/1"},
        {"empty", "", ""},
        {"forged line", "a\nERROR fake", "a\\x0aERROR fake"},
        {"carriage return", "x\ry", "x\\x0dy"},
        {"terminal escape", "\x1b[2J", "\\x1b[2J"},
        {"nul and delete", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
        {"backslash stays unambiguous", "a\\x0a", "a\\x5cx0a"},
        {"utf-8 kept", "caf\xc3\xa9", "caf\xc3\xa9"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(escape_log_text(c.in), c.out) << c.name;
        std::ostringstream streamed;
        streamed << escaped(c.in);
        EXPECT_EQ(streamed.str(), c.out) << c.name;
    }
}

}  // namespace
}  // namespace libkvel
