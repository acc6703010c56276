/*
 * Pins the byte layout of the control messages and what their reader refuses. The builders make
 * small records with known fields, and examples() pairs messages of every variant alternative with
 * their exact bytes. Three tests run over that list: one writes and reads back, one reads each
 * shortened form, one counts the pool blocks taken. Two tables of their own cover hand-written
 * bytes, good and bad, and records that sit at a limit or break a rule. A change to a builder
 * therefore also changes the expected hex in examples().
 */
#include "engine/src/media/control_message.h"

#include "engine/src/media/media_testing.h"
#include "libkvel/security/test_support.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace tolvenbridge {
namespace {

using libkvel::Bytes;
using libkvel::PeerId;
using libkvel::test_support::from_hex;
using libkvel::test_support::to_hex;
using testing::hex_of;
using testing::view_of;
using testing::camera;
using testing::file;
using testing::peer;


// Repeats two hex digits n times, so repeat("11", 32) is the 64 digits of a 32-byte id.
std::string repeat(std::string_view hex_byte, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += hex_byte;
    return out;
}

// The audio case of an offer. The latency of 400,000 is 80 b5 18 in the table and the sample rate
// of 48,000 is 80 f7 02: seven bits to a byte, lowest first, with the top bit set on all but the
// last.
StreamDescription voice() {
    StreamDescription d;
    d.id = 2;
    d.codec = Codec::Opus;
    d.format = AudioInfo{48000, 2};
    d.latency = 400'000;
    d.name = "voice";
    d.config = Buffer::copy_of(from_hex("0102"));
    return d;
}

// The shortest offer: with no format fields and an empty name and configuration it ends in two
// zero lengths. The latency is 1 because the reader refuses 0.
StreamDescription transport_stream() {
    StreamDescription d;
    d.id = 3;
    d.codec = Codec::MpegTs;
    d.format = DataInfo{};
    d.latency = 1;
    return d;
}

// Both codecs are video codecs. The reader drops others, so an audio codec here would be lost on
// reading and the comparison would fail. Muted without deafened gives the flag byte 01.
Presence presence(std::vector<uint8_t> certificate, std::vector<uint8_t> avatar) {
    Presence p;
    p.name = "Ann";
    p.muted = true;
    p.codecs = {Codec::H264, Codec::AV1};
    p.certificate = std::move(certificate);
    p.avatar = std::move(avatar);
    return p;
}

// Without rates the flag byte is 05, probing and a failed send; with them all six flags are set,
// 3f.
ForwardingReport report(bool rates) {
    ForwardingReport r;
    r.stream_id = 3;
    r.subscriber = peer(0x22);
    r.figures.probing = true;
    r.figures.queue_delay = 5;
    r.figures.round_trip = 20'000;
    r.figures.round_trip_excess = 3;
    r.send_failed = true;
    if (rates) {
        r.figures.expired_grew = true;
        r.figures.capacity = 1'000'000;
        // A rate that is present but 0, to show that the flag follows presence: it takes the byte
        // 00 between the other two rates.
        r.figures.delivery = 0;
        r.figures.goodput = 300;
    }
    return r;
}

// Has neither picture size nor preview, which still take a 00 each, since the fields of an
// attachment are not optional.
ChatAttachment text_file() {
    ChatAttachment a;
    a.file_id = file(0x55);
    a.name = "a.txt";
    a.size = 10;
    return a;
}

// Fills the fields text_file() leaves at 0. Width 640 is 80 05, height 480 is e0 03, and the
// preview carries its length, 02 ff d8.
ChatAttachment picture() {
    ChatAttachment a;
    a.file_id = file(0x56);
    a.name = "b.jpg";
    a.size = 300;
    a.width = 640;
    a.height = 480;
    a.preview = {0xff, 0xd8};
    return a;
}

// Author, time, author name and text go out in that order; the id is raw, without a length, and
// both strings have one.
ChatMessage passed_on(std::vector<ChatAttachment> attachments) {
    ChatMessage m;
    m.author = peer(0x66);
    m.time = 2;
    m.author_name = "Bo";
    m.text = "yo";
    m.attachments = std::move(attachments);
    return m;
}

// The hex is written by hand and not taken from the writer, so an error made alike in the writer
// and the reader still shows.
struct Example {
    const char* name;
    ControlMessage message;
    std::string hex;
    bool ends_in_optional = false;  // a cut after a whole field may still read
};

// Every alternative, each optional part present and absent, byte for byte.
std::vector<Example> examples() {
    // Literals side by side join into one string and only mark the fields for the eye. The order
    // of the entries does not matter, but an alternative without an entry fails the first test.
    return {
        {"video offer", camera(), "02" "01" "01" "01" "80b518" "0663616d657261" "800a" "d005" "1e" "01" "00"},
        {"audio offer", voice(), "02" "02" "40" "02" "80b518" "05766f696365" "80f702" "02" "020102"},
        {"data offer", transport_stream(), "02" "03" "80" "03" "01" "00" "00"},
        {"stream gone", StreamGone{5}, "0305"},
        {"subscribe", Subscribe{300}, "04ac02"},
        {"unsubscribe", Unsubscribe{0}, "0500"},
        {"key-frame request", KeyFrameRequest{UINT32_MAX}, "06ffffffff0f"},
        {"presence, neither certificate nor avatar", presence({}, {}), "07" "03416e6e" "01" "02" "0103", true},
        {"presence with a certificate", presence({0xaa}, {}), "07" "03416e6e" "01" "02" "0103" "01aa", true},
        {"presence with an avatar only", presence({}, {0xbb}), "07" "03416e6e" "01" "02" "0103" "00" "01bb", true},
        {"presence with both", presence({0xaa}, {0xbb, 0xcc}), "07" "03416e6e" "01" "02" "0103" "01aa" "02bbcc", true},
        {"ping", Ping{UINT64_MAX}, "08ffffffffffffffffff01"},
        {"pong", Pong{1, 2}, "090102"},
        {"delay report without a value", DelayReport{}, "0a00"},
        {"delay report", DelayReport{10'000'000}, "0a0180ade204"},
        {"common delay without a value", CommonDelay{}, "0b00"},
        {"common delay", CommonDelay{0}, "0b0100"},
        {"forward request", ForwardRequest{2, 0, {peer(0x11)}}, "0c" "02" "00" "01" + repeat("11", 32)},
        {"forward request ending the forwarding", ForwardRequest{2, 500'000, {}}, "0c" "02" "a0c21e" "00"},
        {"forwarding report without rates", report(false),
         "0d" "03" + repeat("22", 32) + "05" "05" "a09c01" "03"},
        {"forwarding report with every rate", report(true),
         "0d" "03" + repeat("22", 32) + "3f" "05" "a09c01" "03" "c0843d" "00" "ac02"},
        {"upload limit without a value", UploadLimit{}, "0f00"},
        {"upload limit", UploadLimit{300}, "0f01ac02"},
        {"forward refused", ForwardRefused{4, peer(0x33)}, "10" "04" + repeat("33", 32)},
        {"server hello", ServerHello{}, "11"},
        {"stream key", StreamKey{1, {}}, "12" "01" + repeat("00", 32)},
        {"chat without attachments", Chat{1, "hi", {}}, "13" "01" "026869", true},
        {"chat with attachments", Chat{1, "hi", {text_file(), picture()}},
         "13" "01" "026869" "02" + repeat("55", 32) + "05612e747874" "0a" "00" "00" "00" + repeat("56", 32) +
             "05622e6a7067" "ac02" "8005" "e003" "02ffd8",
         true},
        {"member hello", MemberHello{}, "14"},
        {"passed-on chat", passed_on({}), "15" + repeat("66", 32) + "02" "02426f" "02796f", true},
        {"passed-on chat with an attachment", passed_on({text_file()}),
         "15" + repeat("66", 32) + "02" "02426f" "02796f" "01" + repeat("55", 32) + "05612e747874" "0a" "00" "00" "00",
         true},
        {"ask file", AskFile{file(0x77)}, "16" + repeat("77", 32)},
        {"no such file", NoSuchFile{file(0x78)}, "17" + repeat("78", 32)},
    };
}

// Writer and reader are each held to the table's bytes: the reader gets the hex, not the writer's
// output, so one cannot cover for the other.
TEST(ControlMessageTest, EveryKindWritesItsBytesAndReadsBack) {
    std::set<size_t> alternatives;
    for (const Example& e : examples()) {
        SCOPED_TRACE(e.name);
        alternatives.insert(e.message.index());
        const Buffer encoded = encode_control(e.message);
        EXPECT_EQ(hex_of(encoded), e.hex);
        // The buffer is exactly the message, with no room kept in front of it.
        EXPECT_EQ(encoded.headroom(), 0u);
        const Bytes bytes = from_hex(e.hex);
        // The first byte ties control_kind to the table, including the step over kind 14.
        EXPECT_EQ(control_kind(e.message), bytes[0]);
        const Result<ControlMessage> decoded = decode_control(bytes);
        ASSERT_TRUE(decoded.ok()) << error_name(decoded.error());
        EXPECT_EQ(decoded.value(), e.message);
    }
    // Fails when a new alternative joins the variant without an example, which would leave its
    // layout unpinned.
    EXPECT_EQ(alternatives.size(), std::variant_size_v<ControlMessage>);
}

TEST(ControlMessageTest, ReadsTheByteExamples) {
    // The count byte 41 is 65, one over the limit of 64. All 65 ids are present, so the refusal
    // comes from the count and not from missing bytes.
    const Bytes sixty_five = from_hex("0c" "01" "00" "41" + repeat("11", 65 * 32));
    struct Row {
        const char* name;
        std::string hex;
        // Left empty when the bytes must be refused; error is compared only then.
        std::optional<ControlMessage> message;
        ErrorCode error = ErrorCode::Internal;
    } rows[] = {
        {"stream gone 5", "0305", StreamGone{5}},
        {"non-minimal 5", "038500", {}, ErrorCode::Malformed},
        {"kind byte alone", "03", {}, ErrorCode::Truncated},
        {"stream id 2^32", "038080808010", {}, ErrorCode::Malformed},
        {"server hello", "11", ServerHello{}},
        {"server hello with a trailing byte", "11ff", ServerHello{}},
        {"empty", "", {}, ErrorCode::Truncated},
        {"version 1, kind 2", "22", {}, ErrorCode::UnsupportedVersion},
        {"first byte 0xff", "ff", {}, ErrorCode::UnsupportedVersion},
        {"kind 0", "00", {}, ErrorCode::UnknownKind},
        {"kind 1 (media packet)", "0101", {}, ErrorCode::UnknownKind},
        {"kind 14 (relayed frame)", "0e", {}, ErrorCode::UnknownKind},
        {"kind 24", "18", {}, ErrorCode::UnknownKind},
        {"kind 31", "1f", {}, ErrorCode::UnknownKind},
        {"delay of 10,000,000", "0a0180ade204", DelayReport{10'000'000}},
        {"delay of 10,000,001", "0a0181ade204", {}, ErrorCode::Malformed},
        {"delay presence byte 2", "0a02", {}, ErrorCode::Malformed},
        {"no delay", "0a00", DelayReport{}},
        {"delay report cut short", "0a", {}, ErrorCode::Truncated},
        {"common delay of 10,000,001", "0b0181ade204", {}, ErrorCode::Malformed},
        {"upload limit without a bound", "0f01ffffffffffffffffff01", UploadLimit{UINT64_MAX}},
        {"chat without text or attachments", "130000", {}, ErrorCode::Malformed},
        {"chat of the letter A", "13000141", Chat{0, "A", {}}},
        {"chat with an attachment count of 0", "1300014100", Chat{0, "A", {}}},
        {"chat with a negative time", "13ffffffffffffffff7f0141", Chat{INT64_MAX, "A", {}}},
        {"chat time over 2^63 - 1", "1380808080808080808001" "0141", {}, ErrorCode::Malformed},
        {"chat with a carriage return", "1300020d0a", {}, ErrorCode::Malformed},
        {"forward request of 65 peers", to_hex(sixty_five), {}, ErrorCode::Malformed},
        {"forward request of no peers", "0c010000", ForwardRequest{1, 0, {}}},
        {"presence listing Opus and H.264", "0700000240" "01", [] {
             // The list is 40 01, Opus and H.264. The reader skips the audio codec without an
             // error, so one codec remains.
             Presence p;
             p.codecs = {Codec::H264};
             return ControlMessage(p);
         }()},
        {"presence listing H.264 twice", "070000020101", {}, ErrorCode::Malformed},
        {"presence ignores flag bits 2 to 7", "0700fe00", [] {
             // The flag byte fe has bit 0 clear and bit 1 set, so the member is deafened but not
             // muted, and the six higher bits change nothing. A forwarding report with an unknown
             // flag is refused instead.
             Presence p;
             p.deafened = true;
             return ControlMessage(p);
         }()},
        {"presence codec count of 2^64 - 1", "070000ffffffffffffffffff0101", {}, ErrorCode::Truncated},
        {"presence with a trailing zero-length avatar", "07000000" "00" "00", Presence{}},
        {"offer of media kind 4", "02010104" "80b518" "00", {}, ErrorCode::Unsupported},
        {"offer of media kind 0", "02010100", {}, ErrorCode::Unsupported},
        {"offer of kind 4 after a bad stream id", "028080808010" "0104", {}, ErrorCode::Malformed},
        {"offer of audio with codec H.264", "02" "01" "01" "02" "80b518" "00" "80f702" "02" "00", {},
         ErrorCode::Malformed},
        {"offer with latency 0", "02" "01" "01" "01" "00" "00" "800a" "d005" "1e" "01" "00", {}, ErrorCode::Malformed},
        {"offer with latency 30,000,001", "02" "01" "01" "01" "8187a70e" "00" "800a" "d005" "1e" "01" "00", {},
         ErrorCode::Malformed},
        {"forwarding report with flags 64", "0d03" + repeat("22", 32) + "40" "000000", {}, ErrorCode::Malformed},
        {"forwarding report with flags 0", "0d03" + repeat("22", 32) + "00" "010203", [] {
             // With no flags set the message ends after the three delays. Distinct values 1, 2 and
             // 3 would reveal two of them swapped.
             ForwardingReport r;
             r.stream_id = 3;
             r.subscriber = peer(0x22);
             r.figures.queue_delay = 1;
             r.figures.round_trip = 2;
             r.figures.round_trip_excess = 3;
             return ControlMessage(r);
         }()},
        {"forwarding report delay over 2^63 - 1", "0d03" + repeat("22", 32) + "00" "80808080808080808001" "0203", {},
         ErrorCode::Malformed},
        {"stream key cut inside the key", "1201" + repeat("44", 31), {}, ErrorCode::Truncated},
        {"ask file cut short", "16" + repeat("77", 31), {}, ErrorCode::Truncated},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Bytes bytes = from_hex(row.hex);
        const Result<ControlMessage> decoded = decode_control(bytes);
        if (row.message) {
            ASSERT_TRUE(decoded.ok()) << error_name(decoded.error());
            EXPECT_EQ(decoded.value(), *row.message);
        } else {
            // The error code is checked as well as the failure. For example, the stream id 80 80
            // 80 80 10 is complete but means 2^32, one more than 32 bits hold, so it is malformed
            // and not truncated.
            ASSERT_FALSE(decoded.ok());
            EXPECT_EQ(decoded.error(), row.error) << error_name(decoded.error());
        }
    }
}

// The writer keeps no limits, so a sender that broke one is caught by the
// receiver's reader: each row is one step over a limit.
TEST(ControlMessageTest, ReaderRefusesWhatBreaksALimit) {
    // Each attachment gets its own file id, because a repeated id is refused too and would hide
    // the effect of the count.
    auto with_attachments = [](size_t n) {
        Chat chat{1, "hi", {}};
        for (size_t i = 0; i < n; ++i) {
            ChatAttachment a = text_file();
            a.file_id = file(static_cast<uint8_t>(i));
            chat.attachments.push_back(a);
        }
        return chat;
    };
    // Changes one thing in an offer that otherwise reads, so a refusal can be put down to that
    // change.
    auto offer = [](auto change) {
        StreamDescription d = camera();
        change(d);
        return d;
    };
    // The text is empty: one attachment is enough for a chat, and only the attachment is under
    // test.
    auto attachment = [](auto change) {
        ChatAttachment a = text_file();
        change(a);
        return Chat{1, "", {a}};
    };
    // The same peer 64 times over is accepted, as the reader checks the length of the list and not
    // whether its entries differ.
    std::vector<PeerId> sixty_four(64, peer(1));
    std::vector<PeerId> sixty_five(65, peer(1));
    // Limits come in pairs where both sides matter: the largest accepted value, such as a text of
    // 4000 bytes, and the next one, 4001, refused.
    struct Row {
        const char* name;
        ControlMessage message;
        bool accepted;
    } rows[] = {
        {"64 peers to forward to", ForwardRequest{1, 0, sixty_four}, true},
        {"65 peers to forward to", ForwardRequest{1, 0, sixty_five}, false},
        {"10 attachments", with_attachments(10), true},
        {"11 attachments", with_attachments(11), false},
        {"chat text of 4000 bytes", Chat{1, std::string(4000, 'a'), {}}, true},
        {"chat text of 4001 bytes", Chat{1, std::string(4001, 'a'), {}}, false},
        {"two attachments with one file id", Chat{1, "", {text_file(), text_file()}}, false},
        {"file name of 255 bytes", attachment([](ChatAttachment& a) { a.name.assign(255, 'f'); }), true},
        {"file name of 256 bytes", attachment([](ChatAttachment& a) { a.name.assign(256, 'f'); }), false},
        {"file name ..", attachment([](ChatAttachment& a) { a.name = ".."; }), false},
        {"preview of 4096 bytes", attachment([](ChatAttachment& a) { a.preview.assign(4096, 1); }), true},
        {"preview of 4097 bytes", attachment([](ChatAttachment& a) { a.preview.assign(4097, 1); }), false},
        {"picture 65536 wide", attachment([](ChatAttachment& a) { a.width = 65536, a.height = 1; }), false},
        {"author name of 128 bytes", [] { auto m = passed_on({}); m.author_name.assign(128, 'n'); return ControlMessage(m); }(), true},
        {"author name of 129 bytes", [] { auto m = passed_on({}); m.author_name.assign(129, 'n'); return ControlMessage(m); }(), false},
        {"stream name of 64 bytes", offer([](StreamDescription& d) { d.name.assign(64, 'n'); }), true},
        {"stream name of 65 bytes", offer([](StreamDescription& d) { d.name.assign(65, 'n'); }), false},
        {"configuration of 65536 bytes", offer([](StreamDescription& d) { d.config = Buffer::allocate(65536), d.config.extend(65536); }), true},
        {"configuration of 65537 bytes", offer([](StreamDescription& d) { d.config = Buffer::allocate(65537), d.config.extend(65537); }), false},
        {"video 16385 wide", offer([](StreamDescription& d) { d.format = VideoInfo{16385, 720, 30, 1}; }), false},
        {"certificate of 512 bytes", presence(std::vector<uint8_t>(512, 1), {}), true},
        {"certificate of 513 bytes", presence(std::vector<uint8_t>(513, 1), {}), false},
        {"avatar of 16384 bytes", presence({}, std::vector<uint8_t>(16384, 1)), true},
        {"avatar of 16385 bytes", presence({}, std::vector<uint8_t>(16385, 1)), false},
        {"presence name of 129 bytes", [] { auto p = presence({}, {}); p.name.assign(129, 'n'); return ControlMessage(p); }(), false},
        {"common delay of 10,000,001", CommonDelay{10'000'001}, false},
        {"delay report of 2^64 - 1", DelayReport{UINT64_MAX}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Encoding succeeds for the refused rows too, so the bytes are well formed and only the
        // reader's limits and record checks can turn them down.
        const Buffer encoded = encode_control(row.message);
        const Result<ControlMessage> decoded = decode_control(view_of(encoded));
        if (row.accepted) {
            ASSERT_TRUE(decoded.ok()) << error_name(decoded.error());
            EXPECT_EQ(decoded.value(), row.message);
        } else {
            ASSERT_FALSE(decoded.ok());
            // Two stages refuse with the same code: 65 peers fail at the count while reading,
            // whereas the file name ".." is read in full and fails the record check.
            EXPECT_EQ(decoded.error(), ErrorCode::Malformed) << error_name(decoded.error());
        }
    }
}

// Every cut of every example is read from an exact-size copy, so that the
// sanitizers see any read past the end; a cut inside a field is truncated.
TEST(ControlMessageTest, EveryCutIsTruncatedOrEndsBeforeAnOptionalField) {
    for (const Example& e : examples()) {
        SCOPED_TRACE(e.name);
        const Bytes whole = from_hex(e.hex);
        // Starts at 0, the empty message, and stops one byte short of the whole, which the first
        // test reads.
        for (size_t n = 0; n < whole.size(); ++n) {
            SCOPED_TRACE(n);
            const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
            const Result<ControlMessage> decoded = decode_control(cut);
            // Without an optional tail no shorter form may pass. A delay report cut after its
            // presence byte 01, for one, still owes the value.
            if (!e.ends_in_optional) {
                ASSERT_FALSE(decoded.ok());
                EXPECT_EQ(decoded.error(), ErrorCode::Truncated);
            } else if (decoded.ok()) {
                // A cut that reads must give a different message: a presence with a certificate,
                // cut just before it, reads as one without. Equality would mean that the lost
                // bytes carried nothing.
                EXPECT_NE(decoded.value(), e.message);
            } else {
                // A chat cut before its attachments may be left with neither
                // text nor attachment, which its check refuses.
                EXPECT_TRUE(decoded.error() == ErrorCode::Truncated || decoded.error() == ErrorCode::Malformed);
            }
        }
    }
}

// The range is evaluated once before the loop, so blocks taken for the examples' own
// configurations are already in the first count and do not disturb the difference.
TEST(ControlMessageTest, WritesIntoOnePooledBufferOfItsSize) {
    BufferPool& pool = BufferPool::default_pool();
    for (const Example& e : examples()) {
        SCOPED_TRACE(e.name);
        const BufferPool::Stats before = pool.stats();
        const Buffer encoded = encode_control(e.message);
        const BufferPool::Stats after = pool.stats();
        // New and reused blocks are added up because either may serve the request, depending on
        // what earlier code gave back to the shared pool. The sum must grow by one, also for
        // messages as short as the one-byte server hello.
        EXPECT_EQ(after.blocks_allocated + after.blocks_reused - before.blocks_allocated - before.blocks_reused, 1u);
        // Two hex digits make one byte.
        EXPECT_EQ(encoded.size(), e.hex.size() / 2);
    }
}

}  // namespace
}  // namespace tolvenbridge
