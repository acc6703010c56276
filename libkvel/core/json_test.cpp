/*
 * Checks the Json value, its reader and its writer through their public calls, largely with tables
 * of rows looped over with a trace that names the failing row. Values are built in code or come
 * from Json::parse, and dump() turns them back into text that is compared byte for byte, so many
 * reading tests rely on the writer too. Deep nesting is run on a thread with a small stack, where
 * a recursion per level would run out of space. The last tests compare the writer with Python's
 * number formatting and send random trees through both directions. Tests share no values, and the
 * one that changes the process-wide locale puts it back before it checks its result.
 */
#include "libkvel/core/json.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <unistd.h>

#include <bit>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <limits>
#include <locale>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace libkvel {
namespace {

using Kind = Json::Kind;

// Copies the keys in stored order, so a comparison with the result checks insertion order as well
// as content. The value must be an object, since as_object() throws JsonError for any other kind.
std::vector<std::string> keys_of(const Json& value) {
    std::vector<std::string> keys;
    for (const Json::Member& member : value.as_object().members()) keys.push_back(member.key);
    return keys;
}

std::string numbered_key(int i) { return "key" + std::to_string(i); }

// ---------------------------------------------------------------- values

TEST(JsonObject, IndexGrowsAtSeventeenthMemberAndRebuildsAtThirtyTwo) {
    // Slot count after adding the n-th member through operator[].
    struct Row {
        int members;
        size_t slots;
    };
    // The index appears with the 17th member and grows on the call that already finds it half
    // full. Adding the 32nd member finds 31 and stays at 64 slots; adding the 33rd finds 32 of 64
    // and doubles to 128. In the same way the 65th finds 64 of 128 and moves to 256.
    const Row rows[] = {{1, 0}, {16, 0}, {17, 64}, {18, 64}, {31, 64}, {32, 64}, {33, 128}, {63, 128}, {64, 128}, {65, 256}};
    Json object;
    int added = 0;
    for (const Row& row : rows) {
        // The count carries over from row to row, so one object grows through all the thresholds
        // and members added before a rebuild are looked up again after it.
        while (added < row.members) {
            object[numbered_key(added)] = added;
            ++added;
        }
        SCOPED_TRACE("members " + std::to_string(row.members));
        EXPECT_EQ(object.as_object().index_slots(), row.slots);
        ASSERT_EQ(object.size(), static_cast<size_t>(added));
        std::vector<std::string> keys = keys_of(object);
        for (int i = 0; i < added; ++i) {
            EXPECT_EQ(keys[i], numbered_key(i));
            // Uses find(), which never resizes, because operator[] on a present key may itself
            // rebuild the index and so change the slot count under test.
            const Json* found = object.as_object().find(numbered_key(i));
            ASSERT_NE(found, nullptr);
            EXPECT_EQ(found->as_int64(), i);
        }
        EXPECT_EQ(object.as_object().find("absent"), nullptr);
    }
}

TEST(JsonObject, LookupOfPresentKeyAtThirtyTwoMembersRebuilds) {
    Json object;
    for (int i = 0; i < 32; ++i) object[numbered_key(i)] = i;
    ASSERT_EQ(object.as_object().index_slots(), 64u);
    // The key exists, yet this call doubles the index: operator[] makes room for a possible insert
    // before it knows whether it needs one. With 32 members in 64 slots the count becomes 128
    // while size() stays 32.
    EXPECT_EQ(object[numbered_key(5)].as_int64(), 5);
    EXPECT_EQ(object.size(), 32u);
    EXPECT_EQ(object.as_object().index_slots(), 128u);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(object.as_object().find(numbered_key(i))->as_int64(), i);
}

TEST(JsonObject, PresentKeyIsReplacedInPlace) {
    Json object;
    object["a"] = 1;
    object["b"] = 3;
    Json& a = object["a"];
    // Reading 1 shows that the second operator[] returned the stored member; a newly appended one
    // would be Null and as_int64() would throw.
    EXPECT_EQ(a.as_int64(), 1);
    // Assigning through the reference changes the member's value but not the member list, so "a"
    // keeps its place before "b".
    a = 2;
    EXPECT_EQ(object.size(), 2u);
    EXPECT_EQ(keys_of(object), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(object.dump(), R"({"a":2,"b":3})");
}

TEST(JsonValue, NullTurnsIntoContainerOnFirstUse) {
    Json object;
    // The bare lookup is the action under test: it turns the Null value into an object and appends
    // "x" with a Null value.
    object["x"];
    ASSERT_TRUE(object.is_object());
    EXPECT_EQ(object.size(), 1u);
    EXPECT_TRUE(object.at(0).is_null());

    Json array;
    array.push_back(Json(7));
    ASSERT_TRUE(array.is_array());
    EXPECT_EQ(array.size(), 1u);
    EXPECT_EQ(array.at(0).as_int64(), 7);
}

// Runs the action and requires a JsonError whose text equals the message exactly. An exception of
// another type is not caught here and reaches the test framework, which reports it as a failure.
void expect_json_error(const std::function<void()>& action, const std::string& message) {
    try {
        action();
        ADD_FAILURE() << "no exception, expected: " << message;
    } catch (const JsonError& error) {
        EXPECT_EQ(std::string(error.what()), message);
    }
}

TEST(JsonValue, MisuseThrowsFixedMessages) {
    // These values are const so that the rows using them pick the read-only operator[]. That
    // overload throws on Null, while the mutable one would turn a Null value into an object and
    // raise nothing.
    const Json text("abc");
    const Json number(5);
    const Json null;
    const Json object = Json::parse(R"({"host":"h"})");
    struct Row {
        const char* name;
        std::function<void()> action;
        const char* message;
    };
    const Row rows[] = {
        {"mutable key on string", [] { Json v("abc"); v["k"]; }, "Json: operator[](key) on a non-object value"},
        {"mutable text key on string", [] { Json v("abc"); v[std::string("k")]; },
         "Json: operator[](key) on a non-object value"},
        {"read-only key on string", [&] { (void)text["k"]; }, "Json: operator[](key) on a non-object value"},
        {"read-only key on null", [&] { (void)null["k"]; }, "Json: operator[](key) on a non-object value"},
        {"missing key", [&] { (void)object["port"]; }, "Json: key not found: port"},
        {"missing string key", [&] { (void)object[std::string("port")]; }, "Json: key not found: port"},
        {"push_back on object", [] { Json v = Json::object(); v.push_back(Json(1)); },
         "Json: push_back on a non-array value"},
        {"push_back copy on number", [] { Json v(1); const Json e(2); v.push_back(e); },
         "Json: push_back on a non-array value"},
        {"as_bool on string", [&] { (void)text.as_bool(); }, "Json: value is not convertible to bool"},
        {"as_bool on null", [&] { (void)null.as_bool(); }, "Json: value is not convertible to bool"},
        {"as_int64 on string", [&] { (void)text.as_int64(); }, "Json: value is not a number"},
        {"as_uint64 on null", [&] { (void)null.as_uint64(); }, "Json: value is not a number"},
        {"as_string on number", [&] { (void)number.as_string(); }, "Json: value is not a string"},
        {"as_array on object", [&] { (void)object.as_array(); }, "Json: value is not an array"},
        {"as_object on string", [&] { (void)text.as_object(); }, "Json: value is not an object"},
        {"walk beyond size", [&] { (void)number.at(1); }, "Json: position out of range"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        expect_json_error(row.action, row.message);
    }
    // After all the failed calls the shared values must be unchanged; in particular, the lookups
    // of "port" must not have inserted it.
    EXPECT_EQ(text.as_string(), "abc");
    EXPECT_EQ(object.size(), 1u);
}

TEST(JsonValue, TypedReadsConvert) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const uint64_t all_ones = std::numeric_limits<uint64_t>::max();
    struct Row {
        const char* name;
        Json value;
        bool as_bool;
        int64_t as_int64;
        uint64_t as_uint64;
    };
    // Integers pass their 64 bits through, so -1 reads as all ones when unsigned and the largest
    // unsigned value reads as -1. Doubles are clamped instead: -2.9 truncates to -2 for int64_t
    // but gives 0 for uint64_t, and 2^63 is one above the int64_t maximum, so it saturates there
    // yet is exact as uint64_t. NaN counts as true although both integer reads give 0.
    const Row rows[] = {
        {"true", Json(true), true, 1, 1},
        {"false", Json(false), false, 0, 0},
        {"int zero", Json(0), false, 0, 0},
        {"int one", Json(1), true, 1, 1},
        {"int minus one", Json(-1), true, -1, all_ones},
        {"uint max", Json(all_ones), true, -1, all_ones},
        {"double 2.9", Json(2.9), true, 2, 2},
        {"double -2.9", Json(-2.9), true, -2, 0},
        {"double zero", Json(0.0), false, 0, 0},
        {"double negative zero", Json(-0.0), false, 0, 0},
        {"double NaN", Json(nan), true, 0, 0},
        {"double 1e300", Json(1e300), true, std::numeric_limits<int64_t>::max(), all_ones},
        {"double -1e300", Json(-1e300), true, std::numeric_limits<int64_t>::min(), 0},
        {"double 2^63", Json(9223372036854775808.0), true, std::numeric_limits<int64_t>::max(),
         9223372036854775808ull},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.value.as_bool(), row.as_bool);
        EXPECT_EQ(row.value.as_int64(), row.as_int64);
        EXPECT_EQ(row.value.as_uint64(), row.as_uint64);
    }
}

TEST(JsonValue, KindFollowsTheSourceType) {
    EXPECT_EQ(Json(uint16_t{7700}).kind(), Kind::UInt64);
    EXPECT_EQ(Json(int8_t{-3}).kind(), Kind::Int64);
    EXPECT_EQ(Json(7700).kind(), Kind::Int64);
    EXPECT_EQ(Json(true).kind(), Kind::Bool);
    // A float is no integral type, so the templates drop out, and its promotion to double ranks
    // above a conversion to bool.
    EXPECT_EQ(Json(1.5f).kind(), Kind::Double);
    // Depends on the const char* constructor. Without it a literal would become a Bool, because
    // the built-in conversion from pointer to bool is preferred to a user-defined one to a string
    // class.
    EXPECT_EQ(Json("x").kind(), Kind::String);
    EXPECT_EQ(Json(std::string_view("x")).kind(), Kind::String);
    // A stored UInt64 reads back from text as Int64 and nobody notices.
    Json back = Json::parse(Json(uint64_t{7700}).dump());
    // The reader tries the signed range first and picks UInt64 only for a number above the int64_t
    // maximum, so 7700 changes kind on the way through text while its value stays the same.
    EXPECT_EQ(back.kind(), Kind::Int64);
    EXPECT_EQ(back.as_uint64(), 7700u);
}

TEST(JsonValue, SizeAndWalk) {
    Json invalid = Json::parse("{", false);
    Json object = Json::parse(R"({"a":1,"b":"two","c":[3]})");
    struct Row {
        const char* name;
        const Json& value;
        size_t size;
    };
    const Json text("abc");
    const Json number(42);
    const Json null;
    const Row rows[] = {
        {"string", text, 1}, {"number", number, 1}, {"null", null, 0}, {"invalid", invalid, 0}, {"object", object, 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.value.size(), row.size);
    }
    // Compares addresses: position 0 of a scalar is the value itself, not a copy, so a loop over
    // size() and at() also works on a value that is no container.
    EXPECT_EQ(&number.at(0), &number);
    EXPECT_EQ(object.at(0).as_int64(), 1);
    EXPECT_EQ(object.at(1).as_string(), "two");
    EXPECT_EQ(object.at(2).at(0).as_int64(), 3);
}

TEST(JsonValue, CopyIsDeepAndKeepsTheIndex) {
    Json source;
    for (int i = 0; i < 40; ++i) source[numbered_key(i)] = numbered_key(i);
    const size_t slots = source.as_object().index_slots();
    // Forty members give 128 slots, since the index doubles from 64 when the 33rd is added. The
    // copy must have the same slot count, which shows that the index came along and was not left
    // for a later lookup to build.
    ASSERT_EQ(slots, 128u);

    Json copy = source;
    EXPECT_EQ(copy.as_object().index_slots(), slots);
    for (int i = 0; i < 40; ++i) {
        const Json* found = std::as_const(copy).as_object().find(numbered_key(i));
        ASSERT_NE(found, nullptr) << i;
        EXPECT_EQ(found->as_string(), numbered_key(i));
    }
    // Changes one existing member and adds one, so sharing of either the member list or a string
    // with the source would show up in the checks below.
    copy[numbered_key(3)] = "changed";
    copy["new"] = 1;
    EXPECT_EQ(source[numbered_key(3)].as_string(), numbered_key(3));
    EXPECT_EQ(source.size(), 40u);
    EXPECT_EQ(source.as_object().find("new"), nullptr);

    // Starts as an array, so the assignment has to drop a tree of another kind before it holds the
    // object.
    Json assigned = Json::array();
    assigned = source;
    EXPECT_EQ(assigned.dump(), source.dump());
    // Self-assignment must keep the content. Releasing the old tree before copying from the source
    // would destroy the very tree being copied.
    assigned = std::as_const(assigned);
    EXPECT_EQ(assigned.dump(), source.dump());
}

TEST(JsonValue, MoveLeavesSourceNull) {
    Json source = Json::parse(R"({"a":[1,2,3]})");
    Json moved = std::move(source);
    EXPECT_TRUE(source.is_null());  // NOLINT: the moved-from state is specified
    EXPECT_EQ(source.size(), 0u);
    EXPECT_EQ(moved.dump(), R"({"a":[1,2,3]})");

    // Here the target already owns a string, so the move assignment has old content to give up,
    // unlike the move construction above.
    Json target("old");
    target = std::move(moved);
    EXPECT_TRUE(moved.is_null());
    EXPECT_EQ(target.dump(), R"({"a":[1,2,3]})");

    // Moving a value's own child into it must not free the child first.
    Json nest = Json::parse(R"([[1,[2]]])");
    nest = std::move(nest.at(0));
    EXPECT_EQ(nest.dump(), "[1,[2]]");
}

TEST(JsonValue, PushBackOfItselfCopiesFirst) {
    Json array = Json::parse("[1]");
    // The argument is the array being changed, so the copy has to be complete before the append.
    // The new element is then [1], the state before the call, which gives [1,[1]].
    array.push_back(array);
    EXPECT_EQ(array.dump(), "[1,[1]]");
    // The argument refers to an element inside the array's own storage. Appending may move that
    // storage, so the element must be copied before its reference goes stale.
    array.push_back(array.at(0));
    EXPECT_EQ(array.dump(), "[1,[1],1]");
}

// ---------------------------------------------------------------- reading

TEST(JsonParse, ErrorMessages) {
    struct Row {
        const char* name;
        // A std::string and not a pointer, because the nesting rows build their text at run time.
        std::string text;
        const char* reason;
    };
    // The reason depends on where the reader stops, not on the mistake as a person sees it. "01"
    // is a complete 0 followed by stray text at top level, but a missing separator inside an
    // array. Text that ends early is reported by whatever was expected next: "[" needs a value and
    // gives "unexpected end of input", while "{" needs a key and gives "expected string key in
    // object".
    const Row rows[] = {
        {"empty text", "", "empty document"},
        {"only spaces", "   \t\r\n", "empty document"},
        {"byte-order mark alone", "\xEF\xBB\xBF", "empty document"},
        {"byte-order mark after whitespace", " \xEF\xBB\xBF{}", "unexpected character '\xEF'"},
        {"trailing value", "1 2", "unexpected trailing characters"},
        {"leading zero", "01", "unexpected trailing characters"},
        {"literal with tail", "truex", "unexpected trailing characters"},
        {"end inside array", "[", "unexpected end of input"},
        {"end after member colon", R"({"a":)", "unexpected end of input"},
        {"unknown start byte", "@", "unexpected character '@'"},
        {"trailing comma in array", "[1,]", "unexpected character ']'"},
        {"short true", "tru", "invalid literal"},
        {"short false", "fals", "invalid literal"},
        {"misspelt false", "falze", "invalid literal"},
        {"short null", "nul", "invalid literal"},
        {"leading zero in array", "[01]", "expected ',' or ']' in array"},
        {"array never closed", "[1", "expected ',' or ']' in array"},
        {"array with colon", "[1:2]", "expected ',' or ']' in array"},
        {"key not a string", "{1:2}", "expected string key in object"},
        {"trailing comma in object", R"({"a":1,})", "expected string key in object"},
        {"object never opened key", "{", "expected string key in object"},
        {"no colon", R"({"a" 1})", "expected ':' after object key"},
        {"members without comma", R"({"a":1 "b":2})", "expected ',' or '}' in object"},
        {"object never closed", R"({"a":1)", "expected ',' or '}' in object"},
        {"lone minus", "-", "invalid number"},
        {"minus letter", "-a", "invalid number"},
        {"point without digits", "1.", "invalid number: expected digits after '.'"},
        {"point then exponent", "1.e5", "invalid number: expected digits after '.'"},
        {"bare exponent", "1e", "invalid number: expected digits in exponent"},
        {"exponent sign only", "1E+", "invalid number: expected digits in exponent"},
        {"unterminated string", "\"abc", "unterminated string"},
        {"unterminated long string", "\"abcdefghijklmnopqrstuvwxyz", "unterminated string"},
        {"control byte", "\"a\x01\"", "unescaped control character in string"},
        {"control byte in long run", "\"abcdefghijklmnop\nqrstuvwxyz\"", "unescaped control character in string"},
        {"backslash at end", "\"\\", "unterminated escape sequence"},
        {"unknown escape", "\"\\x\"", "invalid escape sequence"},
        {"short unicode escape", "\"\\u12", "invalid \\u escape"},
        {"bad hex digit", "\"\\u12g4\"", "invalid hex digit in \\u escape"},
        {"high surrogate then letter", "\"\\ud83dx\"", "invalid surrogate pair"},
        {"high surrogate at end", "\"\\ud83d", "invalid surrogate pair"},
        {"high surrogate then non-low", "\"\\ud83d\\u0041\"", "invalid low surrogate"},
        {"lone low surrogate", "\"\\udc00\"", "unexpected low surrogate"},
        {"nesting 1001", std::string(1001, '[') + "1" + std::string(1001, ']'), "maximum nesting depth exceeded"},
        {"nesting 1002 unclosed", std::string(1002, '['), "maximum nesting depth exceeded"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        expect_json_error([&] { Json::parse(row.text); }, std::string("JSON parse error: ") + row.reason);
        // The same text is read again without exceptions. The result dumps as "null" and has size
        // 0 just like a real Null, so a caller can tell the failure only by its kind.
        Json quiet = Json::parse(row.text, false);
        EXPECT_EQ(quiet.kind(), Kind::Invalid);
        EXPECT_EQ(quiet.dump(), "null");
        EXPECT_EQ(quiet.size(), 0u);
    }
}

TEST(JsonParse, NumberKindsAndBoundaries) {
    // Doubles are checked through their written text, which names one double.
    struct Row {
        const char* text;
        Kind kind;
        const char* written;
    };
    // A number without point or exponent becomes Int64 if it fits, else UInt64, else Double. So
    // 2^63-1, 2^63 and 2^64 have three different kinds, and one below the int64_t minimum rounds
    // to -2^63 as a Double. "-0" is an Int64 and loses its sign, while "-0.0" keeps it. Too large
    // a magnitude becomes an infinity, written as null, and too small a one becomes a zero that
    // keeps its sign.
    const Row rows[] = {
        {"9223372036854775807", Kind::Int64, "9223372036854775807"},
        {"9223372036854775808", Kind::UInt64, "9223372036854775808"},
        {"18446744073709551615", Kind::UInt64, "18446744073709551615"},
        {"18446744073709551616", Kind::Double, "18446744073709551616.0"},
        {"-9223372036854775808", Kind::Int64, "-9223372036854775808"},
        {"-9223372036854775809", Kind::Double, "-9223372036854775808.0"},
        {"123456789012345678901234567890", Kind::Double, "1.2345678901234568e+29"},
        {"-0", Kind::Int64, "0"},
        {"0", Kind::Int64, "0"},
        {"-0.0", Kind::Double, "-0.0"},
        {"1.0", Kind::Double, "1.0"},
        {"1E2", Kind::Double, "100.0"},
        {"2.5e-3", Kind::Double, "0.0025"},
        {"1e400", Kind::Double, "null"},
        {"-1e400", Kind::Double, "null"},
        {"1e-400", Kind::Double, "0.0"},
        {"-0.0001e-399", Kind::Double, "-0.0"},
        {"0e99999", Kind::Double, "0.0"},
        {"4.9e-324", Kind::Double, "5e-324"},
        {"2.2250738585072014e-308", Kind::Double, "2.2250738585072014e-308"},
        {"1.7976931348623157e308", Kind::Double, "1.7976931348623157e+308"},
        {"0.1", Kind::Double, "0.1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        Json value = Json::parse(row.text);
        EXPECT_EQ(value.kind(), row.kind);
        EXPECT_EQ(value.dump(), row.written);
    }
}

TEST(JsonParse, OutOfRangeNumbersReadAsSignedInfinity) {
    // The typed reads saturate, which shows the infinity's sign.
    struct Row {
        const char* text;
        int64_t saturated;
    };
    const Row rows[] = {
        {"1e400", std::numeric_limits<int64_t>::max()},
        {"-1e400", std::numeric_limits<int64_t>::min()},
        {"123.0e99999999999999999999", std::numeric_limits<int64_t>::max()},
        {"-99999999999999999999e99999", std::numeric_limits<int64_t>::min()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        Json value = Json::parse(row.text);
        ASSERT_EQ(value.kind(), Kind::Double);
        // The written text is null for both infinities, so only the saturated read tells them
        // apart: the int64_t maximum for plus and the minimum for minus.
        EXPECT_EQ(value.as_int64(), row.saturated);
        EXPECT_EQ(value.dump(), "null");
    }
    EXPECT_EQ(Json::parse("[1e400,-1e400]").dump(), "[null,null]");
}

TEST(JsonParse, DuplicateKeyKeepsFirstPlaceAndLastValue) {
    Json value = Json::parse(R"({"a":1,"b":3,"a":2})");
    // The second "a" finds the first one's member and overwrites its value, so two members remain
    // and "a" still comes before "b".
    EXPECT_EQ(value.size(), 2u);
    EXPECT_EQ(value.dump(), R"({"a":2,"b":3})");
}

TEST(JsonParse, ByteOrderMarkAndWhitespace) {
    // The mark is skipped only as the very first bytes; the error table has a row where it follows
    // a space and is refused as an unexpected character.
    EXPECT_TRUE(Json::parse("\xEF\xBB\xBF{}").is_object());
    EXPECT_EQ(Json::parse(" \t\r\n[ 1 , { \"a\" : true } ]\n").dump(), R"([1,{"a":true}])");
    // Only the four whitespace bytes of the grammar count.
    EXPECT_THROW(Json::parse("\v1"), JsonError);
}

TEST(JsonParse, StringEscapes) {
    struct Row {
        const char* name;
        std::string text;
        // Held as a std::string because one expected result contains a zero byte, which would end
        // a plain C string after "a".
        std::string bytes;
    };
    // A surrogate pair joins two escapes into one code point: D83D gives 3D shifted left by 10
    // bits, or F400, DE00 adds 200, and 10000 on top makes 1F600, which is the four bytes F0 9F 98
    // 80 in UTF-8. Raw bytes are taken over as they are, even where they are not valid UTF-8. The
    // long rows place an escape after or between runs of plain bytes, where a reader that copies
    // whole runs could lose or repeat some.
    const Row rows[] = {
        {"surrogate pair", R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
        {"upper-case hex", R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
        {"two-byte code point", R"("\u00e9")", "\xC3\xA9"},
        {"three-byte code point", R"("\u20AC")", "\xE2\x82\xAC"},
        {"zero code point", R"("a\u0000b")", std::string("a\0b", 3)},
        {"short escapes", R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        {"raw high bytes unchecked", "\"\xFF\xC3\"", "\xFF\xC3"},
        {"escape after long run", R"("abcdefghijklmnopqrstuvwxyz\n0123456789")",
         "abcdefghijklmnopqrstuvwxyz\n0123456789"},
        {"escaped quote then more", R"("x\"yyyyyyyyyyyyyyyy\"z")", "x\"yyyyyyyyyyyyyyyy\"z"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Json::parse(row.text).as_string(), row.bytes);
    }
}

// Wraps the inner text in `depth` arrays: depth 3 around "1" gives [[[1]]]. With an empty inner
// text the innermost array is empty. The depth must not be negative, since it is converted to an
// unsigned length.
std::string nested_arrays(int depth, const std::string& inner) {
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

// Depth 2 gives {"k":{"k":1}}. It has no spaces, so it equals the compact dump of the tree it
// describes.
std::string nested_objects(int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += R"({"k":)";
    text += "1";
    text += std::string(depth, '}');
    return text;
}

TEST(JsonParse, NestingLimit) {
    struct Row {
        const char* name;
        std::string text;
        bool accepted;
    };
    // The limit counts the containers around a value: 1000 are allowed. In 1001 nested empty
    // arrays the innermost has just 1000 around it and passes, but a number inside it would have
    // 1001 and fails. Objects count like arrays.
    const Row rows[] = {
        {"1000 arrays around a number", nested_arrays(1000, "1"), true},
        {"1001 arrays around a number", nested_arrays(1001, "1"), false},
        {"1001 empty arrays", nested_arrays(1001, ""), true},
        {"1002 empty arrays", nested_arrays(1002, ""), false},
        {"1000 objects around a number", nested_objects(1000), true},
        {"1001 objects around a number", nested_objects(1001), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Json value = Json::parse(row.text, false);
        EXPECT_EQ(!value.is_invalid(), row.accepted);
        if (row.accepted) {
            EXPECT_EQ(value.dump(), row.text);
        }
    }
}

// Runs `body` on a thread with the 256 KiB stack that the DHT and people
// threads have.
void on_small_stack(const std::function<void()>& body) {
    pthread_attr_t attr;
    // A failed ASSERT leaves only this helper, not the calling test. The callers notice anyway,
    // because they compare a result list that stays empty when the body never ran.
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
    // The lambda captures nothing, so it converts to the plain function pointer that
    // pthread_create takes; the body travels through the void pointer instead. The body must not
    // let an exception escape, since no handler on the new thread would catch it and the program
    // would end.
    auto run = [](void* arg) -> void* {
        (*static_cast<const std::function<void()>*>(arg))();
        return nullptr;
    };
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&body)), 0);
    // Waiting here keeps the referenced body alive for the whole run, and lets the caller read
    // what the body wrote without a lock.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

TEST(JsonParse, DeepDocumentOnSmallStack) {
    // The deepest documents the reader accepts, one of each shape from the nesting table.
    const std::vector<std::string> texts{nested_arrays(1000, "1"), nested_arrays(1001, ""), nested_objects(1000)};
    std::vector<bool> read_back;
    on_small_stack([&] {
        for (const std::string& text : texts) {
            // The value lives and dies inside the thread, so reading, writing and releasing the
            // tree all have to fit the small stack. Reading without exceptions turns a refusal
            // into a false entry.
            Json value = Json::parse(text, false);
            read_back.push_back(!value.is_invalid() && value.dump() == text);
        }
    });
    EXPECT_EQ(read_back, (std::vector<bool>{true, true, true}));
}

// A tree built in code may nest deeper than the reader's limit; writing it
// must not need a stack frame per level.
TEST(JsonDump, TreeFarDeeperThanTheReaderAcceptsOnSmallStack) {
    auto build = [](int depth, bool objects) {
        Json root = objects ? Json::object() : Json::array();
        // Points at the innermost container so far. It stays valid because later steps change only
        // that container's own content, never the one that holds it.
        Json* inner = &root;
        // Starts at 1 because the root is already the first level, so the finished tree has
        // exactly `depth` containers around the number.
        for (int i = 1; i < depth; ++i) {
            if (objects) {
                // The assignment returns a reference to the member it filled, which saves a second
                // lookup to step one level down.
                inner = &((*inner)["k"] = Json::object());
            } else {
                inner->push_back(Json::array());
                inner = &inner->as_array().back();
            }
        }
        if (objects) {
            (*inner)["k"] = Json(1);
        } else {
            inner->push_back(Json(1));
        }
        return root;
    };
    // One element per line, each level one space further in.
    auto indented_arrays = [](int depth) {
        // Depth 2 gives "[", " [", "  1", " ]" and "]" on five lines: each opening bracket is
        // followed by the indent of the next level, and each closing one is preceded by the indent
        // of its own.
        std::string text;
        for (int i = 0; i < depth; ++i) text += "[\n" + std::string(static_cast<size_t>(i) + 1, ' ');
        text += "1";
        for (int i = depth - 1; i >= 0; --i) text += "\n" + std::string(static_cast<size_t>(i), ' ') + "]";
        return text;
    };
    constexpr int kDeep = 100000;
    const Json arrays = build(kDeep, false);
    const Json objects = build(kDeep, true);
    // Far shallower than the other two because the indentation grows with the square of the depth:
    // 2000 levels already need 4,000,000 spaces, and 100000 levels would need about ten thousand
    // million.
    const Json indented = build(2000, false);

    std::vector<bool> written;
    // Only the writing happens on the small stack; the trees are built before and released after
    // it on the test's own thread.
    on_small_stack([&] {
        written.push_back(arrays.dump() == nested_arrays(kDeep, "1"));
        written.push_back(objects.dump() == nested_objects(kDeep));
        written.push_back(indented.dump(1) == indented_arrays(2000));
    });
    EXPECT_EQ(written, (std::vector<bool>{true, true, true}));
}

// ---------------------------------------------------------------- writing

TEST(JsonDump, CompactAndIndentedLayout) {
    Json value;
    // Three steps in one line: the Null value becomes an object, "a" is appended as Null, and
    // push_back turns that Null into an array.
    value["a"].push_back(Json(1));
    value["a"].push_back(Json(2));
    value["b"] = Json::object();
    EXPECT_EQ(value.dump(), R"({"a":[1,2],"b":{}})");
    EXPECT_EQ(value.dump(-5), R"({"a":[1,2],"b":{}})");
    EXPECT_EQ(value.dump(2),
              "{\n"
              "  \"a\": [\n"
              "    1,\n"
              "    2\n"
              "  ],\n"
              "  \"b\": {}\n"
              "}");
    // An indent of 0 is still the layout with line breaks and a space after the colon, only
    // without leading spaces; compact text needs a negative indent.
    EXPECT_EQ(value.dump(0), "{\n\"a\": [\n1,\n2\n],\n\"b\": {}\n}");
    // Empty containers stay on one line even when indenting, and nothing is written between their
    // brackets.
    EXPECT_EQ(Json::parse("[[],{},[[]]]").dump(1), "[\n [],\n {},\n [\n  []\n ]\n]");
    EXPECT_EQ(Json::array().dump(4), "[]");
    EXPECT_EQ(Json::object().dump(4), "{}");
    EXPECT_EQ(Json("x").dump(4), "\"x\"");
}

TEST(JsonDump, StringEscapes) {
    struct Row {
        const char* name;
        std::string bytes;
        std::string written;
    };
    const Row rows[] = {
        {"quote tab control and two-byte letter", "\"\t\x01\xC3\xA9", "\"\\\"\\t\\u0001\xC3\xA9\""},
        {"escape byte", "\x1B", R"("\u001b")"},
        {"short escapes", "\\\b\f\n\r", R"("\\\b\f\n\r")"},
        {"zero byte", std::string("\0", 1), R"("\u0000")"},
        {"slash, DEL and high bytes unchanged", "/\x7F\x80\xFF", "\"/\x7F\x80\xFF\""},
        {"long plain run with one escape", "abcdefghijklmnopqrstuvwxyz\"0123456789",
         R"("abcdefghijklmnopqrstuvwxyz\"0123456789")"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Json(row.bytes).dump(), row.written);
    }
}

TEST(JsonDump, Integers) {
    struct Row {
        Json value;
        const char* written;
    };
    // The int64_t minimum has no positive counterpart in its type, so a writer that negated the
    // value before taking its digits would overflow on the first row.
    const Row rows[] = {
        {Json(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
        {Json(std::numeric_limits<int64_t>::max()), "9223372036854775807"},
        {Json(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
        {Json(0), "0"}, {Json(7), "7"}, {Json(-7), "-7"}, {Json(10), "10"}, {Json(99), "99"},
        {Json(100), "100"}, {Json(-1234567), "-1234567"}, {Json(true), "true"}, {Json(false), "false"},
        {Json(), "null"},
    };
    for (const Row& row : rows) EXPECT_EQ(row.value.dump(), row.written);
}

TEST(JsonDump, Doubles) {
    struct Row {
        double value;
        const char* written;
    };
    // Fixed notation is used unless scientific is shorter, counted before the ".0" is added. 10000
    // and 1e+04 both take five characters, so fixed wins the tie, while 100000 takes six against
    // five for 1e+05. With two digits the limit moves: 1500000 ties with 1.5e+06 and stays fixed,
    // and 15000000 does not. The same holds below one, where 0.001 is fixed and 0.0001 becomes
    // 1e-04.
    const Row rows[] = {
        {3.0, "3.0"},
        {-0.0, "-0.0"},
        {0.0, "0.0"},
        {0.5, "0.5"},
        {10000.0, "10000.0"},
        {100000.0, "1e+05"},
        {1500000.0, "1500000.0"},
        {15000000.0, "1.5e+07"},
        {0.001, "0.001"},
        {0.0001, "1e-04"},
        {0.00015, "0.00015"},
        {1.5e-7, "1.5e-07"},
        {1e300, "1e+300"},
        {1152921504606846976.0, "1152921504606846976.0"},  // 2^60: exact, not 1152921504606847000
        {-2.5, "-2.5"},
        {123.456, "123.456"},
        {1e22, "1e+22"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.written);
        EXPECT_EQ(Json(row.value).dump(), row.written);
    }
}

// Number text must not follow the locale: the client sets it from the
// environment, and a decimal comma would break every file and message.
TEST(JsonDump, NumbersIgnoreTheLocale) {
    struct Comma : std::numpunct<char> {
        char do_decimal_point() const override { return ','; }
        char do_thousands_sep() const override { return '.'; }
        // The characters of a grouping string are numbers, not digits, so this is the value 3 and
        // means groups of three: 1234567 would print as 1.234.567.
        std::string do_grouping() const override { return "\3"; }
    };
    // The locale object takes ownership of the facet. A locale with a custom facet has no name, so
    // making it global leaves the C library's locale alone, and that one has to be set separately
    // below.
    const std::locale saved = std::locale::global(std::locale(std::locale::classic(), new Comma));
    const char* c_locales[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "ru_RU.UTF-8"};
    for (const char* name : c_locales) {
        // The first installed name wins. If none is installed the C locale stays as it is, and the
        // test still covers the C++ one.
        if (std::setlocale(LC_ALL, name)) break;
    }
    const std::string text = Json::parse("[1.5,-2.25e-07,1234567,1e+300]").dump();
    // Restored before the comparison, so the locale is already back when a mismatch is reported.
    std::locale::global(saved);
    std::setlocale(LC_ALL, "C");
    EXPECT_EQ(text, "[1.5,-2.25e-07,1234567,1e+300]");
}

// ---------------------------------------------------------------- both ways

// Lays out a double as the writer must, from Python's repr (shortest digits,
// nearest on ties); run for each 16-hex-digit bit pattern on standard input.
constexpr const char* kPythonFormatter = R"PY(
import struct, sys
for line in sys.stdin:
    x = struct.unpack('<d', int(line, 16).to_bytes(8, 'little'))[0]
    sign = '-' if str(x).startswith('-') else ''
    r = repr(abs(x))
    mant, _, exp = r.partition('e')
    e = int(exp) if exp else 0
    whole, _, frac = mant.partition('.')
    digits = (whole + frac).lstrip('0')
    e -= len(frac)
    if not digits:
        digits, e = '0', 0
    stripped = digits.rstrip('0')
    e += len(digits) - len(stripped)
    digits = stripped or '0'
    n = len(digits)
    fixed = (-3 <= e <= 4) if n == 1 else (-(n + 3) <= e <= 5)
    if fixed and e >= 0:
        text = digits + '0' * e
        if int(text) != int(abs(x)):
            text = str(int(abs(x)))
        text += '.0'
    elif fixed:
        p = -e
        text = digits[:n - p] + '.' + digits[n - p:] if p < n else '0.' + '0' * (p - n) + digits
    else:
        s = n - 1 + e
        text = digits[0] + ('.' + digits[1:] if n > 1 else '') + 'e' + ('-' if s < 0 else '+') + '%02d' % abs(s)
    print(sign + text)
)PY";

// The process id at the end keeps test processes that run at the same time from using each other's
// files.
std::string temp_path(const char* name) {
    return (std::filesystem::temp_directory_path() / (std::string(name) + "." + std::to_string(getpid()))).string();
}

TEST(JsonDump, ShortestDoublesAgreeWithPythonRepr) {
    if (std::system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 not available";
    // A fixed seed makes a failing value turn up again on the next run.
    std::mt19937_64 random(20261221);
    std::vector<double> values;
    // Every finite bit pattern equally, then decimal-looking values in the
    // range where fixed and scientific notation meet.
    while (values.size() < 4000) {
        double d = std::bit_cast<double>(random());
        // Infinities and NaN are dropped because the writer gives null for them, while Python's
        // repr has words of its own.
        if (std::isfinite(d)) values.push_back(d);
    }
    std::uniform_int_distribution<int> exponent(-12, 24);
    std::uniform_int_distribution<int> mantissa(1, 999999);
    for (int i = 0; i < 4000; ++i) {
        values.push_back(mantissa(random) * std::pow(10.0, exponent(random)));
        // Shifting by 11 leaves 53 bits, just what a double holds exactly, and ldexp then only
        // moves the exponent, by 18 to 54. The values are therefore large whole numbers, where
        // padding the shortest digits with zeros can differ from the exact integer that the writer
        // must give.
        values.push_back(std::ldexp(static_cast<double>(random() >> 11), exponent(random) + 30));
    }
    const std::string script = temp_path("json_repr.py");
    const std::string input = temp_path("json_repr.in");
    const std::string output = temp_path("json_repr.out");
    // The temporary stream closes at the end of the statement, so the script is complete on disk
    // before Python starts.
    std::ofstream(script) << kPythonFormatter;
    {
        // The inner block closes this stream, and with it flushes the input, before the command
        // reads the file.
        std::ofstream in(input);
        char line[24];
        for (double d : values) {
            std::snprintf(line, sizeof line, "%016llx\n", static_cast<unsigned long long>(std::bit_cast<uint64_t>(d)));
            in << line;
        }
    }
    const std::string command = "python3 " + script + " < " + input + " > " + output;
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream expected(output);
    for (double d : values) {
        std::string want;
        // Answers are matched to values by position alone, one line each in the same order; a
        // missing line fails here.
        ASSERT_TRUE(std::getline(expected, want));
        ASSERT_EQ(Json(d).dump(), want) << std::hexfloat << d;
    }
    std::filesystem::remove(script);
    std::filesystem::remove(input);
    std::filesystem::remove(output);
}

// Builds a random tree: every kind, strings with bytes that need escapes.
Json random_tree(std::mt19937_64& random, int depth) {
    // Gives 0 to n - 1, so n must be above zero.
    auto pick = [&](int n) { return static_cast<int>(random() % n); };
    auto random_bytes = [&] {
        std::string s(pick(24), '\0');
        // About one byte in four is drawn from all 256 values, which mixes quotes, control bytes
        // and invalid UTF-8 in with plain letters.
        for (char& c : s) c = static_cast<char>(pick(4) == 0 ? pick(256) : 'a' + pick(26));
        return s;
    };
    // From depth 6 on, only kinds 0 to 6 can be drawn, which leaves out the array and the object
    // and so ends the recursion.
    const int kind = depth >= 6 ? pick(7) : pick(9);
    switch (kind) {
    case 0: return Json();
    case 1: return Json(pick(2) == 1);
    case 2: return Json(static_cast<int64_t>(random()));
    // Setting the top bit puts the number above the int64_t maximum, so the reader has to give it
    // back as UInt64 too.
    case 3: return Json(random() | (uint64_t{1} << 63));
    case 4: {
        double d = std::bit_cast<double>(random());
        // A non-finite double would be written as null and read back as a Null value, so it is
        // replaced.
        return Json(std::isfinite(d) ? d : 0.25);
    }
    case 5:
    case 6: return Json(random_bytes());
    case 7: {
        Json array = Json::array();
        for (int n = pick(6); n > 0; --n) array.push_back(random_tree(random, depth + 1));
        return array;
    }
    default: {
        Json object = Json::object();
        // Up to 21 members, so some objects pass 16 and get an index while others do without. A
        // repeated key replaces the earlier member, which means the object may end up smaller than
        // the count drawn.
        for (int n = pick(22); n > 0; --n) object[random_bytes()] = random_tree(random, depth + 1);
        return object;
    }
    }
}

// Same tree, where an integer's two kinds count alike and doubles compare by bits.
void expect_same_tree(const Json& a, const Json& b, const std::string& path) {
    if (a.is_integer()) {
        ASSERT_TRUE(b.is_integer()) << path;
        // as_uint64() gives the stored bits for either kind, so equal bits count as equal numbers.
        EXPECT_EQ(a.as_uint64(), b.as_uint64()) << path;
        return;
    }
    ASSERT_EQ(a.kind(), b.kind()) << path;
    switch (a.kind()) {
    case Kind::Bool: EXPECT_EQ(a.as_bool(), b.as_bool()) << path; break;
    // Compares the shortest text, which names one double; unlike ==, this also tells -0.0 from
    // 0.0.
    case Kind::Double: EXPECT_EQ(a.dump(), b.dump()) << path; break;
    case Kind::String: EXPECT_EQ(a.as_string(), b.as_string()) << path; break;
    case Kind::Array:
    case Kind::Object:
        // Must come before the loop, which indexes both member lists without a bounds check.
        // Members are then compared by position, so a change of order fails as well.
        ASSERT_EQ(a.size(), b.size()) << path;
        for (size_t i = 0; i < a.size(); ++i) {
            if (a.is_object()) {
                ASSERT_EQ(a.as_object().members()[i].key, b.as_object().members()[i].key) << path;
            }
            expect_same_tree(a.at(i), b.at(i), path + "/" + std::to_string(i));
        }
        break;
    // Null has no content, so the equal kinds checked above are enough.
    default: break;
    }
}

TEST(JsonRoundTrip, RandomTreesThroughDumpAndParse) {
    std::mt19937_64 random(7);
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        const Json tree = random_tree(random, 0);
        // Covers compact text, line breaks without spaces and real indentation, since all three
        // must read back as the same tree.
        for (int indent : {-1, 0, 2}) {
            const std::string text = tree.dump(indent);
            const Json back = Json::parse(text);
            expect_same_tree(tree, back, "");
            // Writing the tree that was read must give the same bytes again, which also catches a
            // lost member order or a changed number form.
            EXPECT_EQ(back.dump(indent), text);
        }
    }
}

}  // namespace
}  // namespace libkvel
