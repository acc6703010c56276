#include "engine/src/media/session_records.h"

#include "engine/src/media/media_testing.h"
#include "libkvel/security/test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace tolvenbridge {
namespace {

using libkvel::test_support::from_hex;
using testing::camera;

std::string text_from_hex(std::string_view hex) {
    const libkvel::Bytes bytes = from_hex(hex);
    return std::string(bytes.begin(), bytes.end());
}

TEST(CodecTest, KindsAndNames) {
    struct Row {
        uint8_t codec;
        std::optional<MediaKind> kind;
        const char* name;
    } rows[] = {
        {1, MediaKind::Video, "H.264"},   {2, MediaKind::Video, "H.265"},     {3, MediaKind::Video, "AV1"},
        {64, MediaKind::Audio, "Opus"},   {128, MediaKind::Data, "MPEG-TS"},  {0, std::nullopt, "an unknown codec"},
        {4, std::nullopt, "an unknown codec"}, {255, std::nullopt, "an unknown codec"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.codec));
        EXPECT_EQ(media_kind_of(static_cast<Codec>(row.codec)), row.kind);
        EXPECT_STREQ(codec_name(static_cast<Codec>(row.codec)), row.name);
    }
}

TEST(ValidTextTest, Utf8AndControlCharacters) {
    struct Row {
        const char* name;
        const char* hex;
        bool without_line_breaks;
        bool with_line_breaks;
    } rows[] = {
        {"empty", "", true, true},
        {"printable ASCII", "20417e", true, true},
        {"tab", "4109", false, true},
        {"line feed", "410a", false, true},
        {"carriage return", "410d", false, false},
        {"other control", "01", false, false},
        {"DEL", "7f", false, false},
        {"U+00A0", "c2a0", true, true},
        {"U+0085 (C1 control)", "c285", false, false},
        {"U+009F (C1 control)", "c29f", false, false},
        {"U+D7FF", "ed9fbf", true, true},
        {"surrogate U+D800", "eda080", false, false},
        {"surrogate U+DFFF", "edbfbf", false, false},
        {"U+E000", "ee8080", true, true},
        {"U+1F600", "f09f9880", true, true},
        {"U+10FFFF", "f48fbfbf", true, true},
        {"above U+10FFFF", "f4908080", false, false},
        {"overlong NUL", "c080", false, false},
        {"overlong 3-byte", "e09fbf", false, false},
        {"overlong 4-byte", "f08fbfbf", false, false},
        {"lone continuation", "80", false, false},
        {"five-byte lead", "f888808080", false, false},
        {"sequence cut short", "e282", false, false},
        {"follow byte not a continuation", "e228a1", false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string text = text_from_hex(row.hex);
        EXPECT_EQ(is_valid_text(text, false), row.without_line_breaks);
        EXPECT_EQ(is_valid_text(text, true), row.with_line_breaks);
    }
}

ChatAttachment picture(uint8_t id) {
    ChatAttachment a;
    a.file_id.fill(id);
    a.name = "photo.jpg";
    a.size = 12345;
    a.width = 640;
    a.height = 480;
    a.preview.assign(100, 0xab);
    return a;
}

TEST(ChatAttachmentTest, Validity) {
    struct Row {
        const char* name;
        std::function<void(ChatAttachment&)> change;
        bool valid;
    } rows[] = {
        {"as made", [](ChatAttachment&) {}, true},
        {"empty name", [](ChatAttachment& a) { a.name.clear(); }, false},
        {"name of 255 bytes", [](ChatAttachment& a) { a.name.assign(255, 'x'); }, true},
        {"name of 256 bytes", [](ChatAttachment& a) { a.name.assign(256, 'x'); }, false},
        {"name one dot", [](ChatAttachment& a) { a.name = "."; }, false},
        {"name two dots", [](ChatAttachment& a) { a.name = ".."; }, false},
        {"name three dots", [](ChatAttachment& a) { a.name = "..."; }, true},
        {"name with a slash", [](ChatAttachment& a) { a.name = "a/b"; }, false},
        {"name with a backslash", [](ChatAttachment& a) { a.name = "a\\b"; }, false},
        {"name with a tab", [](ChatAttachment& a) { a.name = "a\tb"; }, false},
        {"name not UTF-8", [](ChatAttachment& a) { a.name = "a\xc0\x80"; }, false},
        {"no picture", [](ChatAttachment& a) { a.width = a.height = 0; }, true},
        {"width 0, height 10", [](ChatAttachment& a) { a.width = 0, a.height = 10; }, false},
        {"width 10, height 0", [](ChatAttachment& a) { a.width = 10, a.height = 0; }, false},
        {"65535 by 65535", [](ChatAttachment& a) { a.width = a.height = 65535; }, true},
        {"65536 wide", [](ChatAttachment& a) { a.width = 65536; }, false},
        {"65536 high", [](ChatAttachment& a) { a.height = 65536; }, false},
        {"preview of 4096 bytes", [](ChatAttachment& a) { a.preview.assign(4096, 1); }, true},
        {"preview of 4097 bytes", [](ChatAttachment& a) { a.preview.assign(4097, 1); }, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ChatAttachment a = picture(1);
        row.change(a);
        EXPECT_EQ(a.valid(), row.valid);
    }
}

TEST(ChatMessageTest, Validity) {
    struct Row {
        const char* name;
        std::function<void(ChatMessage&)> change;
        bool valid;
    } rows[] = {
        {"as made", [](ChatMessage&) {}, true},
        {"empty text, one attachment", [](ChatMessage& m) { m.text.clear(), m.attachments = {picture(1)}; }, true},
        {"empty text, no attachment", [](ChatMessage& m) { m.text.clear(); }, false},
        {"text of 4000 bytes", [](ChatMessage& m) { m.text.assign(4000, 'a'); }, true},
        {"text of 4001 bytes", [](ChatMessage& m) { m.text.assign(4001, 'a'); }, false},
        {"text with a carriage return", [](ChatMessage& m) { m.text = "one\r\ntwo"; }, false},
        {"text with tabs and line feeds", [](ChatMessage& m) { m.text = "a\tb\nc\n"; }, true},
        {"author name with a line feed", [](ChatMessage& m) { m.author_name = "Ann\nB"; }, false},
        {"author name of 128 bytes", [](ChatMessage& m) { m.author_name.assign(128, 'n'); }, true},
        {"author name of 129 bytes", [](ChatMessage& m) { m.author_name.assign(129, 'n'); }, false},
        {"negative time", [](ChatMessage& m) { m.time = -1; }, false},
        {"time 0", [](ChatMessage& m) { m.time = 0; }, true},
        {"ten attachments",
         [](ChatMessage& m) {
             for (uint8_t i = 0; i < 10; ++i) m.attachments.push_back(picture(i));
         },
         true},
        {"eleven attachments",
         [](ChatMessage& m) {
             for (uint8_t i = 0; i < 11; ++i) m.attachments.push_back(picture(i));
         },
         false},
        {"an invalid attachment", [](ChatMessage& m) { m.attachments = {picture(1), picture(2)}, m.attachments[1].name = ".."; }, false},
        {"two attachments with one file id",
         [](ChatMessage& m) {
             m.attachments = {picture(7), picture(7)};
             m.attachments[1].name = "other.png";
         },
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ChatMessage m;
        m.author.bytes.fill(0x11);
        m.author_name = "Ann";
        m.time = 1'700'000'000'000'000;
        m.text = "hello";
        row.change(m);
        EXPECT_EQ(m.valid(), row.valid);
    }
}

TEST(StreamDescriptionTest, Validity) {
    struct Row {
        const char* name;
        std::function<void(StreamDescription&)> change;
        bool valid;
    } rows[] = {
        {"as made", [](StreamDescription&) {}, true},
        {"Opus with a video format", [](StreamDescription& d) { d.codec = Codec::Opus; }, false},
        {"unknown codec 200 with a video format", [](StreamDescription& d) { d.codec = static_cast<Codec>(200); }, true},
        {"latency 0", [](StreamDescription& d) { d.latency = 0; }, false},
        {"latency 1", [](StreamDescription& d) { d.latency = 1; }, true},
        {"latency 30,000,000", [](StreamDescription& d) { d.latency = 30'000'000; }, true},
        {"latency 30,000,001", [](StreamDescription& d) { d.latency = 30'000'001; }, false},
        {"negative latency", [](StreamDescription& d) { d.latency = -400'000; }, false},
        {"16384 by 16384", [](StreamDescription& d) { d.format = VideoInfo{16384, 16384, 30, 1}; }, true},
        {"16385 wide", [](StreamDescription& d) { d.format = VideoInfo{16385, 720, 30, 1}; }, false},
        {"16385 high", [](StreamDescription& d) { d.format = VideoInfo{1280, 16385, 30, 1}; }, false},
        {"0 wide", [](StreamDescription& d) { d.format = VideoInfo{0, 720, 30, 1}; }, false},
        {"frame rate 30/0", [](StreamDescription& d) { d.format = VideoInfo{1280, 720, 30, 0}; }, false},
        {"frame rate 0/1", [](StreamDescription& d) { d.format = VideoInfo{1280, 720, 0, 1}; }, true},
        {"name of 64 bytes", [](StreamDescription& d) { d.name.assign(64, '\x01'); }, true},
        {"name of 65 bytes", [](StreamDescription& d) { d.name.assign(65, 'n'); }, false},
        {"config of 65536 bytes", [](StreamDescription& d) { d.config = Buffer::allocate(65536), d.config.extend(65536); }, true},
        {"config of 65537 bytes", [](StreamDescription& d) { d.config = Buffer::allocate(65537), d.config.extend(65537); }, false},
        {"Opus audio", [](StreamDescription& d) { d.codec = Codec::Opus, d.format = AudioInfo{48000, 2}; }, true},
        {"audio without a rate", [](StreamDescription& d) { d.codec = Codec::Opus, d.format = AudioInfo{0, 2}; }, false},
        {"audio without channels", [](StreamDescription& d) { d.codec = Codec::Opus, d.format = AudioInfo{48000, 0}; }, false},
        {"MPEG-TS data", [](StreamDescription& d) { d.codec = Codec::MpegTs, d.format = DataInfo{}; }, true},
        {"H.264 data", [](StreamDescription& d) { d.format = DataInfo{}; }, false},
        {"MPEG-TS audio", [](StreamDescription& d) { d.codec = Codec::MpegTs, d.format = AudioInfo{48000, 2}; }, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        StreamDescription d = camera();
        row.change(d);
        EXPECT_EQ(d.valid(), row.valid);
    }
}

TEST(PresenceTest, Validity) {
    struct Row {
        const char* name;
        std::function<void(Presence&)> change;
        bool valid;
    } rows[] = {
        {"as made", [](Presence&) {}, true},
        {"empty codec list", [](Presence& p) { p.codecs.clear(); }, true},
        {"all video codecs", [](Presence& p) { p.codecs = {Codec::AV1, Codec::H265, Codec::H264}; }, true},
        {"lists Opus", [](Presence& p) { p.codecs = {Codec::H264, Codec::Opus}; }, false},
        {"lists an unknown codec", [](Presence& p) { p.codecs = {static_cast<Codec>(4)}; }, false},
        {"lists H.264 twice", [](Presence& p) { p.codecs = {Codec::H264, Codec::AV1, Codec::H264}; }, false},
        {"name of 128 bytes", [](Presence& p) { p.name.assign(128, 'n'); }, true},
        {"name of 129 bytes", [](Presence& p) { p.name.assign(129, 'n'); }, false},
        {"name with a line feed", [](Presence& p) { p.name = "a\nb"; }, false},
        {"certificate of 512 bytes", [](Presence& p) { p.certificate.assign(512, 1); }, true},
        {"certificate of 513 bytes", [](Presence& p) { p.certificate.assign(513, 1); }, false},
        {"avatar of 16384 bytes", [](Presence& p) { p.avatar.assign(16384, 1); }, true},
        {"avatar of 16385 bytes", [](Presence& p) { p.avatar.assign(16385, 1); }, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Presence p;
        p.name = "Ann";
        p.codecs = {Codec::H264};
        row.change(p);
        EXPECT_EQ(p.valid(), row.valid);
    }
}

TEST(StreamDescriptionTest, EqualityComparesConfigurationBytes) {
    StreamDescription a = camera();
    a.config = Buffer::copy_of(from_hex("0102"));
    StreamDescription b = camera();
    b.config = Buffer::copy_of(from_hex("0102"));
    ASSERT_NE(a.config.data(), b.config.data());
    EXPECT_EQ(a, b);
    b.config = Buffer::copy_of(from_hex("0103"));
    EXPECT_NE(a, b);
    b.config = Buffer();
    EXPECT_NE(a, b);
    a.config = Buffer();
    EXPECT_EQ(a, b);
}

}  // namespace
}  // namespace tolvenbridge
