#include "libkvel/transfer/transfer_message.h"

#include <gtest/gtest.h>

#include <string>

#include "libkvel/security/test_support.h"

namespace libkvel::transfer {
namespace {

using test_support::from_hex;
using test_support::to_hex;

const uint64_t kId = 0x0102030405060708;

std::array<uint8_t, 32> digest_of_counting() {
    std::array<uint8_t, 32> digest{};
    for (size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<uint8_t>(0xa0 + i);
    return digest;
}
const char* const kDigestHex = "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf";

// Each message as written, byte for byte, with the size it must have; every
// one reads back to what was written.
TEST(TransferMessageTest, LayoutsAreFixedAndReadBack) {
    OfferMessage offer{kId, true, 0x1234, "pics", {{"a/b", 5}, {"c", 0x1229}}};
    const OfferMessage empty_offer{7, false, 0, "", {}};
    struct Row {
        const char* name;
        Bytes written;
        std::string hex;
        size_t size;
    } rows[] = {
        {"offer", write_offer(offer),
         "01" "0102030405060708" "01" "0000000000001234" "0004" "70696373" "00000002"
         "0003" "612f62" "0000000000000005" "0001" "63" "0000000000001229",
         24 + 4 + (10 + 3) + (10 + 1)},
        {"zero-file offer", write_offer(empty_offer), "01" "0000000000000007" "00" "0000000000000000" "0000" "00000000",
         24},
        {"answer refused", write_answer({kId, false, 0}), "02" "0102030405060708" "00", 10},
        {"answer accepted", write_answer({kId, true, 0}), "02" "0102030405060708" "01", 10},
        {"answer resuming", write_answer({kId, true, 1000}), "02" "0102030405060708" "01" "00000000000003e8", 18},
        {"refusal never carries an offset", write_answer({kId, false, 1000}), "02" "0102030405060708" "00", 10},
        {"chunk", write_chunk(kId, 2, 0x10000, from_hex("aabbcc")),
         "03" "0102030405060708" "00000002" "0000000000010000" "aabbcc", kChunkHeaderSize + 3},
        {"empty chunk", write_chunk(kId, 0, 0, {}), "03" "0102030405060708" "00000000" "0000000000000000",
         kChunkHeaderSize},
        {"file end", write_file_end({kId, 3, digest_of_counting()}),
         std::string("04" "0102030405060708" "00000003") + kDigestHex, 45},
        {"ack", write_ack({kId, 0xfffffffffff}), "05" "0102030405060708" "00000fffffffffff", 17},
        {"result, older form", write_result(kId, true, std::nullopt), "06" "0102030405060708" "01", 10},
        {"result about the sender's offer", write_result(kId, false, Side::SenderOffers),
         "06" "0102030405060708" "00" "00", 11},
        {"result about the sender's receipt", write_result(kId, true, Side::SenderReceives),
         "06" "0102030405060708" "01" "01", 11},
        {"cancel, older form", write_control(MessageKind::Cancel, kId, std::nullopt), "07" "0102030405060708", 9},
        {"cancel about the sender's offer", write_control(MessageKind::Cancel, kId, Side::SenderOffers),
         "07" "0102030405060708" "00", 10},
        {"pause, older form", write_control(MessageKind::Pause, kId, std::nullopt), "08" "0102030405060708", 9},
        {"pause about the sender's receipt", write_control(MessageKind::Pause, kId, Side::SenderReceives),
         "08" "0102030405060708" "01", 10},
        {"resume, older form", write_control(MessageKind::Resume, kId, std::nullopt), "09" "0102030405060708", 9},
        {"resume about the sender's offer", write_control(MessageKind::Resume, kId, Side::SenderOffers),
         "09" "0102030405060708" "00", 10},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(to_hex(row.written), row.hex);
        EXPECT_EQ(row.written.size(), row.size);
        const std::optional<Message> read = read_message(row.written);
        ASSERT_TRUE(read.has_value());
        // Written again, the message gives the same bytes.
        const Bytes again = write_message(*read);
        EXPECT_EQ(to_hex(again), row.hex);
    }
    const std::optional<Message> read_offer = read_message(write_offer(offer));
    ASSERT_TRUE(read_offer && std::holds_alternative<OfferMessage>(*read_offer));
    EXPECT_EQ(std::get<OfferMessage>(*read_offer), offer);
}

// Readings that the Part's careless or older peers produce and that must
// still be understood, with the field that matters.
TEST(TransferMessageTest, ReadsTolerantForms) {
    // An answer with 1 to 7 bytes after the accepted byte carries no offset.
    for (size_t tail = 1; tail <= 7; ++tail) {
        Bytes bytes = from_hex("02" "0102030405060708" "01");
        bytes.resize(bytes.size() + tail, 0xff);
        const std::optional<Message> read = read_message(bytes);
        ASSERT_TRUE(read && std::holds_alternative<AnswerMessage>(*read)) << tail;
        EXPECT_EQ(std::get<AnswerMessage>(*read).resume_offset, 0u) << tail;
        EXPECT_TRUE(std::get<AnswerMessage>(*read).accepted);
    }
    // A refusal's tail is no resume offset, whatever it holds.
    {
        const auto read = read_message(from_hex("02" "0102030405060708" "00" "00000000000003e8"));
        ASSERT_TRUE(read && std::holds_alternative<AnswerMessage>(*read));
        EXPECT_EQ(std::get<AnswerMessage>(*read), (AnswerMessage{kId, false, 0}));
    }
    // Any non-zero byte is yes.
    {
        const auto read = read_message(from_hex("01" "0000000000000001" "07" "0000000000000000" "0000" "00000000"));
        ASSERT_TRUE(read && std::holds_alternative<OfferMessage>(*read));
        EXPECT_TRUE(std::get<OfferMessage>(*read).is_directory);
        const auto result = read_message(from_hex("06" "0000000000000001" "80"));
        ASSERT_TRUE(result && std::holds_alternative<ResultMessage>(*result));
        EXPECT_TRUE(std::get<ResultMessage>(*result).ok);
        EXPECT_FALSE(std::get<ResultMessage>(*result).side.has_value());
    }
    // A file end with 40 bytes after the index uses the first 32.
    {
        const auto read = read_message(from_hex(std::string("04" "0102030405060708" "00000003") + kDigestHex +
                                                "ffffffffffffffff"));
        ASSERT_TRUE(read && std::holds_alternative<FileEndMessage>(*read));
        EXPECT_EQ(std::get<FileEndMessage>(*read).sha256, digest_of_counting());
    }
    // Bytes after the last entry of an offer, or after a direction byte, are ignored.
    {
        const auto offer = read_message(from_hex("01" "0000000000000009" "00" "0000000000000005" "0001" "61"
                                                 "00000001" "0001" "61" "0000000000000005" "deadbeef"));
        ASSERT_TRUE(offer && std::holds_alternative<OfferMessage>(*offer));
        EXPECT_EQ(std::get<OfferMessage>(*offer).manifest, (std::vector<ManifestEntry>{{"a", 5}}));
        const auto cancel = read_message(from_hex("07" "0000000000000009" "01" "ff"));
        ASSERT_TRUE(cancel && std::holds_alternative<ControlMessage>(*cancel));
        EXPECT_EQ(std::get<ControlMessage>(*cancel).side, Side::SenderReceives);
    }
}

TEST(TransferMessageTest, IgnoresMalformedInput) {
    const struct {
        const char* name;
        std::string hex;
    } rows[] = {
        {"empty payload", ""},
        {"kind 0", "00" "0102030405060708"},
        {"kind 10", "0a" "0102030405060708"},
        {"kind 255", "ff" "0102030405060708" "00"},
        {"offer cut in the id", "01" "01020304"},
        {"offer without a count", "01" "0000000000000001" "00" "0000000000000000" "0000"},
        {"offer name longer than the bytes", "01" "0000000000000001" "00" "0000000000000000" "0005" "6162"},
        {"offer entry path cut short", "01" "0000000000000001" "01" "0000000000000000" "0000" "00000001"
                                       "0009" "6162636465666768"},
        {"offer entry without its size", "01" "0000000000000001" "01" "0000000000000000" "0000" "00000001"
                                         "0001" "61" "00000000000000"},
        // 3 entries need 30 bytes; these 30 hold a first entry whose path runs
        // past them.
        {"offer entries longer than claimed room", "01" "0000000000000001" "01" "0000000000000000" "0000" "00000003"
                                                   "0010" "0000000000000000000000000000" "0000000000000000"
                                                   "000000000000"},
        {"answer without its accepted byte", "02" "0102030405060708"},
        {"answer cut in the id", "02" "01020304050607"},
        {"chunk without its offset", "03" "0102030405060708" "00000000" "00000000000000"},
        {"file end with 31 digest bytes", "04" "0102030405060708" "00000000" +
                                              std::string(kDigestHex).substr(0, 62)},
        {"file end without its index", "04" "0102030405060708" "000000"},
        {"ack cut short", "05" "0102030405060708" "00000000000000"},
        {"result without its ok byte", "06" "0102030405060708"},
        {"result with direction 2", "06" "0102030405060708" "01" "02"},
        {"cancel cut in the id", "07" "01020304050607"},
        {"cancel with direction 0xff", "07" "0102030405060708" "ff"},
        {"pause with direction 2", "08" "0102030405060708" "02"},
        {"resume with direction 0x80", "09" "0102030405060708" "80"},
    };
    for (const auto& row : rows) {
        EXPECT_FALSE(read_message(from_hex(row.hex)).has_value()) << row.name;
    }
}

// The count field is the peer's claim: it buys neither a large reservation
// nor a read past the payload, and a count the bytes cannot hold is told
// apart so that the service can name it in its warning.
TEST(TransferMessageTest, ManifestCountIsCheckedAgainstTheBytes) {
    const std::string head = "01" "000000000000002a" "01" "0000000000000000" "0000";
    // 3 entries claimed, 29 bytes after the count: too few for even the minimum.
    const auto short_read = read_message(from_hex(head + "00000003" + std::string(58, '0')));
    ASSERT_TRUE(short_read && std::holds_alternative<ShortManifest>(*short_read));
    EXPECT_EQ(std::get<ShortManifest>(*short_read), (ShortManifest{42, 3, 29}));

    // With 30 bytes, three empty paths of size 0 and 0 and 0 fit exactly.
    const auto exact = read_message(from_hex(head + "00000003" + std::string(60, '0')));
    ASSERT_TRUE(exact && std::holds_alternative<OfferMessage>(*exact));
    EXPECT_EQ(std::get<OfferMessage>(*exact).manifest.size(), 3u);

    // The largest count with a handful of bytes is refused before any reservation.
    const auto huge = read_message(from_hex(head + "ffffffff" + std::string(40, '0')));
    ASSERT_TRUE(huge && std::holds_alternative<ShortManifest>(*huge));
    EXPECT_EQ(std::get<ShortManifest>(*huge).claimed, UINT32_MAX);

    // Many real entries: the reservation stops at 4096 and the rest are appended.
    OfferMessage many{1, true, 0, "d", {}};
    for (int i = 0; i < 5000; ++i) many.manifest.push_back({"f" + std::to_string(i), 1});
    const auto read_many = read_message(write_offer(many));
    ASSERT_TRUE(read_many && std::holds_alternative<OfferMessage>(*read_many));
    EXPECT_EQ(std::get<OfferMessage>(*read_many), many);
}

TEST(TransferMessageTest, ChunkDataViewsThePayload) {
    const Bytes payload = write_chunk(kId, 1, 7, from_hex("0102"));
    const auto read = read_message(payload);
    ASSERT_TRUE(read && std::holds_alternative<ChunkMessage>(*read));
    const ChunkMessage& chunk = std::get<ChunkMessage>(*read);
    EXPECT_EQ(chunk.data.data(), payload.data() + kChunkHeaderSize);
    EXPECT_EQ(to_hex(chunk.data), "0102");

    // The sending loop reuses its buffer: the header replaces what was there.
    Bytes buffer = from_hex("ffffffffffffffffffffffffffffffffffffffffffffffffff");
    write_chunk_header(buffer, kId, 1, 7);
    EXPECT_EQ(to_hex(buffer), "03" "0102030405060708" "00000001" "0000000000000007");
}

TEST(TransferMessageTest, WriterRefusesFieldsTooLongForTheirLength) {
    const std::string too_long(kMaxTextLength + 1, 'x');
    const std::string longest(kMaxTextLength, 'x');
    EXPECT_TRUE(write_offer({1, false, 0, too_long, {}}).empty());
    EXPECT_TRUE(write_offer({1, true, 0, "d", {{too_long, 1}}}).empty());
    const Bytes fits = write_offer({1, true, 0, longest, {{longest, 1}}});
    const auto read = read_message(fits);
    ASSERT_TRUE(read && std::holds_alternative<OfferMessage>(*read));
    EXPECT_EQ(std::get<OfferMessage>(*read).manifest[0].path, longest);
}

}  // namespace
}  // namespace libkvel::transfer
