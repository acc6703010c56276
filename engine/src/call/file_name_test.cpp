#include "engine/src/call/file_name.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvenbridge {
namespace {

std::string times(const std::string& piece, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += piece;
    return out;
}

TEST(CleanFileName, MakesOneSafeNameOfWhatAMemberSent) {
    const std::string e_acute = "\xc3\xa9";   // two bytes
    const std::string euro = "\xe2\x82\xac";  // three bytes
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    } cases[] = {
        {"reserved characters", "a:b?.txt", "a_b_.txt"},
        {"only full stops", "...", "file"},
        {"empty", "", "file"},
        {"trailing full stops and spaces", "report. . ", "report"},
        {"device name with an extension", "con.txt", "_con.txt"},
        {"device name with a space before the extension", "Aux .log", "_Aux .log"},
        {"numbered device", "COM1", "_COM1"},
        {"numbered device of two extensions", "lpt9.tar.gz", "_lpt9.tar.gz"},
        {"device in lower case", "nul", "_nul"},
        {"port zero is no device", "COM0", "COM0"},
        {"two digits are no device", "LPT10", "LPT10"},
        {"a longer word is no device", "console", "console"},
        {"both separators", "a/b\\c", "a_b_c"},
        {"a climb out of the folder", "../../etc/passwd", ".._.._etc_passwd"},
        {"the parent folder", "..", "file"},
        {"this folder", ".", "file"},
        {"a NUL and a newline", std::string("a\nb\0c", 5), "a_b_c"},
        {"a terminal escape", "\x1b[31mred\x7f", "_[31mred_"},
        {"non-ASCII stays", e_acute + ".txt", e_acute + ".txt"},
        {"255 bytes stay", times("a", 251) + ".txt", times("a", 251) + ".txt"},
        {"overlong, the extension kept", times("a", 300) + ".txt", times("a", 251) + ".txt"},
        {"255 bytes that get the prefix", "aux." + times("b", 247) + ".txt", "_aux." + times("b", 246) + ".txt"},
        {"the prefix on a name of one long extension", "con." + times("x", 251), "_con." + times("x", 250)},
        {"a two-byte character at the cut", times(e_acute, 130) + ".txt", times(e_acute, 125) + ".txt"},
        {"a three-byte character at the cut", "a" + times(euro, 100), "a" + times(euro, 84)},
        {"an extension too long to keep", times("a", 250) + "." + times("b", 40), times("a", 250) + ".bbbb"},
        {"only spaces left by the cut", times(" ", 255) + "x", "file"},
        {"a device left by the cut", "CON" + times(" ", 300) + "x", "_CON"},
        {"a device left by the cut before a kept extension", "CON" + times(" ", 300) + "x.m",
         "_CON" + times(" ", 249) + ".m"},
    };
    for (const Case& c : cases) {
        const std::string out = clean_file_name(c.in);
        EXPECT_EQ(out, c.out) << c.name;
        EXPECT_LE(out.size(), kMaxStoredName) << c.name;
        EXPECT_EQ(clean_file_name(out), out) << c.name << ": cleaning twice changes nothing";
    }
}

}  // namespace
}  // namespace tolvenbridge
