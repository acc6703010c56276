// What the owner asks of a running call: chat with files, presence and the
// member's certificate, the own links, the lost members, and the share
// helpers' use of the publication slots.

#include "engine/src/call/call.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/src/call/call_helpers.h"
#include "engine/src/call/call_testing.h"
#include "engine/src/devices/devices_testing.h"
#include "engine/src/people/links.h"
#include "libkvel/core/logger_testing.h"

namespace tolvenbridge {
namespace {

using testing::CallLog;
using testing::CallRig;
using testing::eventually;

libkvel::Bytes read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return libkvel::Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Two attachments said by A are fetched by B through the file exchange and
// arrive whole.
TEST(CallOperations, SayWithAttachmentsIsFetchedEndToEnd) {
    // The folders are declared before the rig, so they are destroyed after the calls that write
    // into them.
    libkvel::TempDir folders[2];
    size_t made = 0;
    // The setup runs once for each call, and the counter gives each its own folder; with a shared
    // one, B could find A's files instead of fetching them.
    CallRig rig(2, [&](CallConfig& c) { c.files_folder = folders[made++].path(); });
    ASSERT_TRUE(rig.started());
    ASSERT_TRUE(rig.met());
    libkvel::TempDir sources;
    // One file of 70,000 equal bytes and one of five different bytes, so both a long and a very
    // short transfer are covered.
    const libkvel::Bytes first(70'000, 0x31), second = {1, 2, 3, 4, 5};
    const auto a1 = testing::attachment_of(first, "one.bin");
    const auto a2 = testing::attachment_of(second, "two.txt");
    const auto said = rig.call(0).say("files", {{a1, testing::write_file(sources.file("one.bin"), first)},
                                                 {a2, testing::write_file(sources.file("two.txt"), second)}});
    ASSERT_TRUE(said);
    EXPECT_EQ(said.value().text, "files");
    EXPECT_EQ(said.value().attachments.size(), 2u);
    ASSERT_TRUE(eventually([&] { return rig.log(1).chat_count() == 1; }));
    // Copied under the log's mutex and used after it is released, so the fetches below do not run
    // while the log is locked.
    const ChatMessage got = [&] {
        std::lock_guard lock(rig.log(1).mutex);
        return rig.log(1).chats.front();
    }();
    ASSERT_EQ(got.attachments.size(), 2u);
    for (const ChatAttachment& a : got.attachments) ASSERT_TRUE(rig.call(1).fetch_file(a, got.author));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(rig.log(1).mutex);
        return rig.log(1).files_done.size() == 2;
    }));
    // Comparing the bytes under each id also shows that the two files were not swapped.
    for (const auto& [id, bytes] : {std::pair{a1.file_id, first}, std::pair{a2.file_id, second}}) {
        const auto path = rig.call(1).file_path(id);
        ASSERT_TRUE(path);
        EXPECT_EQ(read_all(*path), bytes);
    }
}

// Without a files folder attachments are refused and nothing is sent.
TEST(CallOperations, AttachmentsWithoutAFilesFolderSendNothing) {
    CallRig rig(2);
    ASSERT_TRUE(rig.started());
    ASSERT_TRUE(rig.met());
    libkvel::TempDir sources;
    const libkvel::Bytes bytes = {9, 9, 9};
    const ChatAttachment attachment = testing::attachment_of(bytes, "x");
    const auto said = rig.call(0).say("files", {{attachment, testing::write_file(sources.file("x"), bytes)}});
    ASSERT_FALSE(said);
    EXPECT_EQ(said.error(), ErrorCode::Unavailable);
    // The receiving call has no files folder either, so it refuses to fetch.
    EXPECT_FALSE(rig.call(1).fetch_file(attachment, rig.id(0)));
    // This message serves as a marker: once it is B's single chat, a refused message sent earlier
    // would have shown up in front of it.
    ASSERT_TRUE(rig.call(0).say("plain"));
    ASSERT_TRUE(eventually([&] { return rig.log(1).chat_count() == 1; }));
    std::lock_guard lock(rig.log(1).mutex);
    EXPECT_EQ(rig.log(1).chats.front().text, "plain") << "the refused message never went out";
}

// The owner's presence names itself only; the call keeps announcing its own
// certificate and decoders, so the member's identity still checks.
TEST(CallOperations, ThePresenceKeepsTheOwnCertificate) {
    const PersonKey key = new_person_key();
    // The rig starts without calls, because the first one needs an identity card and a share sink
    // of its own.
    CallRig rig(0);
    ASSERT_TRUE(rig.started());
    ASSERT_TRUE(rig.add([&](CallConfig& c) {
        // The certificate ties the person's key to the device id the call passes in, which is what
        // the checks at the end compare.
        c.identity_card = [&](const libkvel::PeerId& device) { return make_certificate(key, device); };
        c.share_sink = [](VideoFrame) {};
    }));
    ASSERT_TRUE(rig.add());
    ASSERT_TRUE(rig.met());
    const libkvel::PeerId a = rig.id(0);
    Presence mine;
    mine.name = "Ada";
    mine.muted = true;
    ASSERT_TRUE(rig.call(0).set_presence(mine)) << "an empty certificate and no codecs";
    // Waiting for the name matters: B can already hold an earlier presence of A, from before the
    // owner set this one.
    ASSERT_TRUE(eventually([&] {
        const auto p = rig.call(1).presence_of(a);
        return p && p->name == "Ada";
    }));
    const Presence seen = *rig.call(1).presence_of(a);
    EXPECT_TRUE(seen.muted);
    EXPECT_FALSE(seen.codecs.empty()) << "the own decoders";
    const auto card = rig.call(1).identity_of(a);
    ASSERT_TRUE(card) << "the certificate survived the owner's presence";
    EXPECT_EQ(card->device, a);
    EXPECT_EQ(card->person, key.person_id());
}

TEST(CallOperations, OwnAddressesLeadToTheRoomAndThisNode) {
    CallRig rig(1);
    ASSERT_TRUE(rig.started());
    Call& call = rig.call(0);
    const std::vector<std::string> links = call.own_addresses();
    // One link leads to the room with the server as a hint, the other straight to this node.
    ASSERT_EQ(links.size(), 2u);
    EXPECT_EQ(links[0], format_room_link_with_hints({CallTarget(rig.room), {rig.server_address()}}));
    EXPECT_EQ(links[1], "tolvenbridge://127.0.0.1:" + std::to_string(call.node().listen_port()))
        << "the bound address alone";
}

TEST(CallOperations, NobodyLostIsReconnecting) {
    CallRig rig(2);
    ASSERT_TRUE(rig.started());
    ASSERT_TRUE(rig.met());
    EXPECT_TRUE(rig.call(0).lost_peers().empty());
    EXPECT_FALSE(rig.call(0).is_reconnecting(rig.id(1), 2'000'000)) << "it answers";
    // This peer was never in the rig, so it is neither lost nor has path figures, and that must
    // not read as reconnecting.
    EXPECT_FALSE(rig.call(0).is_reconnecting(testing::numbered_peer(9), 2'000'000)) << "no path";
}

// The share helpers on one call, with sources the test drives; no picture
// is sent, so no encoder opens.
class ShareHelpers : public ::testing::Test {
protected:
    void SetUp() override {
        auto made = Call::create(testing::loopback_call(), log_.handlers());
        ASSERT_TRUE(made);
        call_ = std::move(made.value());
    }
    ScreenShareSources sources(bool with_sound) {
        ScreenShareSources s;
        auto video = std::make_unique<testing::ScriptedSource>();
        // The raw pointer is taken before ownership moves on. It is valid only as long as the call
        // keeps that source, and the next use of sources() points it at the new one.
        screen_ = video.get();
        s.video = std::move(video);
        // The source writes to a log the fixture shares, so a test can still read what happened
        // after the source is destroyed.
        if (with_sound) s.sound = std::make_unique<testing::FakeSource>(sound_, AudioFormat{48'000, 2});
        return s;
    }
    std::vector<uint32_t> slots() {
        std::vector<uint32_t> out;
        for (const PublicationSample& p : call_->publication_samples()) out.push_back(p.slot);
        return out;
    }

    // Declared before the call, so the log its handlers write to is destroyed after it.
    CallLog log_;
    std::unique_ptr<Call> call_;
    testing::ScriptedSource* screen_ = nullptr;
    std::shared_ptr<testing::FakeSourceLog> sound_ = std::make_shared<testing::FakeSourceLog>();
};

TEST_F(ShareHelpers, SlotsTable) {
    ScreenShareConfig config;
    config.encoder.bitrate = 6'000'000;
    config.sound_bitrate = 128'000;
    config.latency = 150'000;
    struct Row {
        const char* what;
        bool sound;
        bool sound_fails;
        bool slot_taken;
        Result<void> result;
        std::vector<uint32_t> slots;
    };
    const Row rows[] = {
        {"picture and sound", true, false, false, {}, {kShareSlot, kShareSoundSlot}},
        {"no sound", false, false, false, {}, {kShareSlot}},
        {"a failing sound withdraws the picture", true, true, false, ErrorCode::Unavailable, {}},
        {"slot 1 taken", true, false, true, ErrorCode::InvalidArgument, {kShareSlot}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Clears the slots the previous row filled; in the first row there is nothing to stop, and
        // that is allowed.
        stop_sharing(*call_);
        // A new log for each row, so neither a failing answer nor a destroyed mark carries over
        // from the row before.
        sound_ = std::make_shared<testing::FakeSourceLog>();
        if (row.sound_fails) sound_->answer = ErrorCode::Unavailable;
        if (row.slot_taken) {
            // A share without sound takes slot 1 first. The share under test then fails on its
            // picture and never reaches its sound, and the slot list still shows the first one.
            ASSERT_TRUE(share(*call_, sources(false), config));
        }
        const Result<void> shared = share(*call_, sources(row.sound), config);
        EXPECT_EQ(static_cast<bool>(shared), static_cast<bool>(row.result));
        // The errors are compared only when both results failed, since reading an error from a
        // success would be meaningless.
        if (!row.result && !shared) {
            EXPECT_EQ(shared.error(), row.result.error());
        }
        EXPECT_EQ(slots(), row.slots);
        if (row.slot_taken) {
            EXPECT_TRUE(sound_->destroyed) << "the sound source is destroyed unpublished";
        }
    }
}

TEST_F(ShareHelpers, SwitchingKeepsTheSoundPublication) {
    ScreenShareConfig config;
    config.encoder.bitrate = 1'000'000;
    config.sound_bitrate = 96'000;
    config.latency = 150'000;
    ASSERT_TRUE(share(*call_, sources(true), config));
    ASSERT_TRUE(screen_->running());
    // Keeps the log of the sound that is running, because the next line gives the fixture a new
    // one for the switch's source.
    const auto first_sound = sound_;
    sound_ = std::make_shared<testing::FakeSourceLog>();
    EXPECT_TRUE(switch_share(*call_, sources(true))) << "a running share takes the new picture";
    EXPECT_TRUE(sound_->destroyed) << "the switch's sound is never used";
    EXPECT_EQ(sound_->starts, 0);
    EXPECT_TRUE(first_sound->running) << "the share's sound goes on";
    EXPECT_EQ(slots(), (std::vector<uint32_t>{kShareSlot, kShareSoundSlot}));
    EXPECT_TRUE(set_share_bitrate(*call_, 3'000'000));
    EXPECT_TRUE(set_share_size(*call_, 720, true));
    stop_sharing(*call_);
    EXPECT_TRUE(slots().empty());
    // Stopping emptied slot 1, so there is no publication left to change or to give a new source.
    EXPECT_FALSE(set_share_bitrate(*call_, 3'000'000)) << "no share";
    EXPECT_FALSE(switch_share(*call_, sources(false)));
}

TEST_F(ShareHelpers, CameraAndVoiceTakeTheirSlots) {
    auto camera = std::make_unique<testing::ScriptedSource>();
    ASSERT_TRUE(publish_camera(*call_, std::move(camera), kCameraSlot));
    // The frame time is in microseconds, so this asks for frames of 10 ms.
    ASSERT_TRUE(publish_voice(*call_, std::make_unique<testing::FakeSource>(sound_), kVoiceSlot, 10'000));
    const auto samples = call_->publication_samples();
    ASSERT_EQ(samples.size(), 2u);
    EXPECT_EQ(samples[0].name, "camera");
    // The sender figures are a variant: the camera fills the first alternative and the voice the
    // second.
    EXPECT_EQ(samples[0].sender.index(), 0u);
    EXPECT_EQ(samples[1].name, "voice");
    EXPECT_EQ(samples[1].sender.index(), 1u);
}

}  // namespace
}  // namespace tolvenbridge
