#include "libkvel/core/bencode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace libkvel {
namespace {

using Kind = BencodeValue::Kind;

BencodeValue decode_text(std::string_view text) { return BencodeValue::decode(as_bytes(text)); }

std::string encode_text(const BencodeValue& value) {
    Bytes bytes = value.encode();
    return std::string(bytes.begin(), bytes.end());
}

bool decodes(std::string_view text) {
    try {
        decode_text(text);
        return true;
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Invalid bencode data");
        return false;
    }
}

void expect_runtime_error(const std::function<void()>& action, const std::string& message) {
    try {
        action();
        ADD_FAILURE() << "no exception, expected: " << message;
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), message);
    }
}

std::string nested_lists(int depth, const std::string& inner) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += 'l';
    text += inner;
    for (int i = 0; i < depth; ++i) text += 'e';
    return text;
}

std::string nested_dictionaries(int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += "d1:k";
    text += "i1e";
    for (int i = 0; i < depth; ++i) text += 'e';
    return text;
}

TEST(BencodeDecode, Strictness) {
    // `canonical` is the re-encoding of an accepted input; empty for refused ones.
    struct Row {
        const char* name;
        std::string input;
        std::string canonical;
    };
    const Row rows[] = {
        {"zero", "i0e", "i0e"},
        {"negative", "i-42e", "i-42e"},
        {"largest integer", "i9223372036854775807e", "i9223372036854775807e"},
        {"smallest integer", "i-9223372036854775808e", "i-9223372036854775808e"},
        {"negative zero", "i-0e", ""},
        {"double zero", "i00e", ""},
        {"leading zero", "i01e", ""},
        {"leading zero three", "i03e", ""},
        {"no digits", "ie", ""},
        {"minus only", "i-e", ""},
        {"unterminated integer", "i5", ""},
        {"2^63", "i9223372036854775808e", ""},
        {"-2^63 - 1", "i-9223372036854775809e", ""},
        {"twenty digits", "i12345678901234567890e", ""},
        {"letter in integer", "i1x2e", ""},
        {"plus sign", "i+1e", ""},
        {"empty string", "0:", "0:"},
        {"length with leading zero", "03:abc", "3:abc"},
        {"string too short", "4:abc", ""},
        {"missing colon", "3abc", ""},
        {"digits only", "12", ""},
        {"huge length", "99999999999999999999999:x", ""},
        {"negative length", "-1:a", ""},
        {"empty list", "le", "le"},
        {"empty dictionary", "de", "de"},
        {"unterminated list", "l", ""},
        {"unterminated dictionary", "d", ""},
        {"list missing end", "li1e", ""},
        {"dictionary missing value", "d1:ae", ""},
        {"dictionary cut after key", "d1:a", ""},
        {"unsorted keys", "d1:bi1e1:ai2ee", "d1:ai2e1:bi1ee"},
        {"key twice", "d1:ai1e1:ai2ee", ""},
        {"key twice unsorted", "d1:bi0e1:ai1e1:ai2ee", ""},
        {"integer key", "di1ei2ee", ""},
        {"list key", "dlei2ee", ""},
        {"two values", "i1ei2e", ""},
        {"trailing byte", "lee", ""},
        {"empty input", "", ""},
        {"unknown byte", "x", ""},
        {"nested mix", "d4:listli1e3:twoe4:nextd0:0:ee", "d4:listli1e3:twoe4:nextd0:0:ee"},
        {"101 empty lists", nested_lists(101, ""), nested_lists(101, "")},
        {"100 lists around an integer", nested_lists(100, "i7e"), nested_lists(100, "i7e")},
        {"101 lists around an integer", nested_lists(101, "i7e"), ""},
        {"100 dictionaries around an integer", nested_dictionaries(100), nested_dictionaries(100)},
        {"101 dictionaries around an integer", nested_dictionaries(101), ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const bool accepted = decodes(row.input);
        EXPECT_EQ(accepted, !row.canonical.empty());
        if (accepted) {
            EXPECT_EQ(encode_text(decode_text(row.input)), row.canonical);
        }
    }
}

TEST(BencodeDecode, ValuesOfAcceptedInputs) {
    EXPECT_EQ(decode_text("i0e").as_integer(), 0);
    EXPECT_EQ(decode_text("i-9223372036854775808e").as_integer(), std::numeric_limits<int64_t>::min());
    EXPECT_EQ(decode_text("i9223372036854775807e").as_integer(), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(decode_text("0:").as_string(), "");
    EXPECT_EQ(decode_text("03:abc").as_string(), "abc");
    const std::string binary("4:\0\xFF" "e:", 6);
    EXPECT_EQ(decode_text(binary).as_string(), std::string("\0\xFF" "e:", 4));
    EXPECT_EQ(decode_text("le").kind(), Kind::List);
    EXPECT_EQ(decode_text("de").kind(), Kind::Dictionary);
    EXPECT_THROW(BencodeValue::decode(nullptr, 0), std::runtime_error);
    EXPECT_THROW(BencodeValue::decode(Bytes{}), std::runtime_error);
}

TEST(BencodeEncode, Integers) {
    struct Row {
        int64_t value;
        const char* text;
    };
    const Row rows[] = {
        {std::numeric_limits<int64_t>::min(), "i-9223372036854775808e"},
        {std::numeric_limits<int64_t>::max(), "i9223372036854775807e"},
        {0, "i0e"},
        {-1, "i-1e"},
        {42, "i42e"},
    };
    for (const Row& row : rows) EXPECT_EQ(encode_text(BencodeValue(row.value)), row.text);
}

TEST(BencodeDictionary, InsertionKeepsRawByteOrder) {
    BencodeValue empty{BencodeValue::Dictionary{}};
    empty["k"];
    EXPECT_EQ(encode_text(empty), "d1:k0:e");

    BencodeValue dict{BencodeValue::Dictionary{}};
    dict["b"] = BencodeValue(1);
    dict["a"] = BencodeValue(2);
    EXPECT_EQ(encode_text(dict), "d1:ai2e1:bi1ee");

    // Bytes compare unsigned; a prefix sorts before its extensions.
    BencodeValue bytes{BencodeValue::Dictionary{}};
    for (const char* key : {"\xFF", "b", "ab", "a", "\x7F", "", "aa"}) bytes[key] = BencodeValue(1);
    EXPECT_EQ(encode_text(bytes), "d0:i1e1:ai1e2:aai1e2:abi1e1:bi1e1:\x7Fi1e1:\xFFi1ee");

    // A present key is found, not added again.
    bytes["ab"] = BencodeValue("x");
    EXPECT_EQ(bytes.size(), 7u);
    EXPECT_EQ(bytes.at("ab").as_string(), "x");
    ASSERT_NE(bytes.find("\xFF"), nullptr);
    EXPECT_EQ(bytes.find("zz"), nullptr);
}

TEST(BencodeValue, AccessorErrors) {
    const BencodeValue list{BencodeValue::List{}};
    const BencodeValue integer(5);
    const BencodeValue text("abc");
    const BencodeValue dict = decode_text("d1:ai1ee");
    struct Row {
        const char* name;
        std::function<void()> action;
        const char* message;
    };
    const Row rows[] = {
        {"as_integer on string", [&] { (void)text.as_integer(); }, "BencodeValue is not an integer"},
        {"as_string on integer", [&] { (void)integer.as_string(); }, "BencodeValue is not a string"},
        {"key on list", [] { BencodeValue v{BencodeValue::List{}}; v["k"]; }, "BencodeValue is not a dictionary"},
        {"key on string", [] { BencodeValue v("s"); v["k"]; }, "BencodeValue is not a dictionary"},
        {"at on list", [&] { (void)list.at("x"); }, "Key not found in dictionary: x"},
        {"at missing key", [&] { (void)dict.at("b"); }, "Key not found in dictionary: b"},
        {"index past end", [&] { (void)decode_text("li1ee")[1]; }, "Index out of bounds"},
        {"index on dictionary", [&] { (void)dict[size_t{0}]; }, "BencodeValue is not a list"},
        {"push_back on string", [] { BencodeValue v("s"); v.push_back(BencodeValue(1)); },
         "BencodeValue is not a list"},
        {"size of integer", [&] { (void)integer.size(); }, "Size not applicable to this type"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        expect_runtime_error(row.action, row.message);
    }
    EXPECT_EQ(list.find("x"), nullptr);
    EXPECT_EQ(integer.find("x"), nullptr);
    EXPECT_EQ(text.size(), 3u);
    EXPECT_EQ(dict.size(), 1u);
    EXPECT_EQ(decode_text("li1ei2ee").size(), 2u);
}

TEST(BencodeValue, ConstructionAndCopies) {
    EXPECT_EQ(BencodeValue().kind(), Kind::String);
    EXPECT_EQ(BencodeValue().size(), 0u);
    EXPECT_EQ(BencodeValue(uint16_t{6881}).as_integer(), 6881);

    BencodeValue source = decode_text("d1:ald1:bi1eeee");
    BencodeValue copy = source;
    copy["a"][0]["b"] = BencodeValue(2);
    EXPECT_EQ(encode_text(source), "d1:ald1:bi1eeee");
    EXPECT_EQ(encode_text(copy), "d1:ald1:bi2eeee");

    copy = source;
    EXPECT_EQ(encode_text(copy), "d1:ald1:bi1eeee");
    copy = std::as_const(copy);
    EXPECT_EQ(encode_text(copy), "d1:ald1:bi1eeee");

    BencodeValue moved = std::move(copy);
    EXPECT_EQ(encode_text(moved), "d1:ald1:bi1eeee");

    BencodeValue list{BencodeValue::List{}};
    list.push_back(BencodeValue("x"));
    list.push_back(BencodeValue(std::string("\0y", 2)));
    EXPECT_EQ(encode_text(list), std::string("l1:x2:\0ye", 9));
}

// The examples of the BitTorrent protocol text (BEP 3) and the KRPC ping of
// the DHT protocol (BEP 5) must survive decode and encode byte for byte.
TEST(BencodeProtocol, PublishedExamplesRoundTrip) {
    struct Row {
        const char* name;
        const char* text;
    };
    const Row rows[] = {
        {"string spam", "4:spam"},
        {"empty string", "0:"},
        {"integer 3", "i3e"},
        {"integer -3", "i-3e"},
        {"integer 0", "i0e"},
        {"list of spam and eggs", "l4:spam4:eggse"},
        {"dictionary cow and spam", "d3:cow3:moo4:spam4:eggse"},
        {"dictionary with list", "d4:spaml1:a1:bee"},
        {"dictionary publisher", "d9:publisher3:bob17:publisher-webpage15:www.example.com18:publisher.location4:homee"},
        {"empty dictionary", "de"},
        {"ping query", "d1:ad2:id20:abcdefghij0123456789e1:q4:ping1:t2:aa1:y1:qe"},
        {"ping response", "d1:rd2:id20:mnopqrstuvwxyz123456e1:t2:aa1:y1:re"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(encode_text(decode_text(row.text)), row.text);
    }

    const BencodeValue query = decode_text("d1:ad2:id20:abcdefghij0123456789e1:q4:ping1:t2:aa1:y1:qe");
    EXPECT_EQ(query.at("y").as_string(), "q");
    EXPECT_EQ(query.at("q").as_string(), "ping");
    EXPECT_EQ(query.at("t").as_string(), "aa");
    EXPECT_EQ(query.at("a").at("id").as_string(), "abcdefghij0123456789");
    const BencodeValue publisher = decode_text("d4:spaml1:a1:bee");
    EXPECT_EQ(publisher.at("spam")[1].as_string(), "b");

    // A ping built the way the DHT client builds messages encodes the same.
    BencodeValue ping{BencodeValue::Dictionary{}};
    ping["t"] = BencodeValue("aa");
    ping["y"] = BencodeValue("q");
    ping["q"] = BencodeValue("ping");
    ping["a"] = BencodeValue(BencodeValue::Dictionary{});
    ping["a"]["id"] = BencodeValue("abcdefghij0123456789");
    EXPECT_EQ(encode_text(ping), "d1:ad2:id20:abcdefghij0123456789e1:q4:ping1:t2:aa1:y1:qe");
}

BencodeValue random_value(std::mt19937_64& random, int depth) {
    auto pick = [&](int n) { return static_cast<int>(random() % n); };
    auto random_bytes = [&] {
        std::string s(pick(12), '\0');
        for (char& c : s) c = static_cast<char>(pick(256));
        return s;
    };
    switch (depth >= 5 ? pick(2) : pick(4)) {
    case 0: return BencodeValue(static_cast<int64_t>(random()) >> pick(64));
    case 1: return BencodeValue(random_bytes());
    case 2: {
        BencodeValue list{BencodeValue::List{}};
        for (int n = pick(5); n > 0; --n) list.push_back(random_value(random, depth + 1));
        return list;
    }
    default: {
        BencodeValue dict{BencodeValue::Dictionary{}};
        for (int n = pick(6); n > 0; --n) dict[random_bytes()] = random_value(random, depth + 1);
        return dict;
    }
    }
}

TEST(BencodeRoundTrip, RandomTreesThroughEncodeAndDecode) {
    std::mt19937_64 random(3);
    for (int round = 0; round < 500; ++round) {
        SCOPED_TRACE(round);
        const BencodeValue tree = random_value(random, 0);
        const Bytes first = tree.encode();
        const BencodeValue back = BencodeValue::decode(first);
        EXPECT_EQ(back.kind(), tree.kind());
        EXPECT_EQ(back.encode(), first);
    }
}

}  // namespace
}  // namespace libkvel
