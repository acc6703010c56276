// The file-transfer service on real loopback nodes against a hostile peer,
// a node that writes the messages itself: a part file swapped under a
// running transfer and a peer's file named like another transfer's part
// file.
#include "libkvel/transfer/file_transfer.h"

#include "libkvel/security/test_support.h"
#include "libkvel/transfer/transfer_testing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace libkvel {
namespace {

using test_support::logged;
using testing::list_files;
using testing::make_sparse_file;
using testing::pattern_bytes;
using testing::RawPeer;
using testing::same_file_bytes;
using testing::sha256_of;
using testing::TransferEnd;
using testing::TransferPair;
using testing::wait_until;
using transfer::AnswerMessage;
using transfer::MessageKind;
using transfer::OfferMessage;
using transfer::ResultMessage;

constexpr size_t kChunk = 65536;

// The hostile peer's offer and the receiver's answer to it.
std::optional<AnswerMessage> offer_from(RawPeer& peer, const PeerId& to, const OfferMessage& offer) {
    peer.send(to, transfer::write_offer(offer));
    return peer.log.wait_for<AnswerMessage>([&](const AnswerMessage& a) { return a.id == offer.id; });
}

// The bytes of file `index` from byte `from` on, in chunks.
void send_bytes(RawPeer& peer, const PeerId& to, uint64_t id, uint32_t index, ByteView data, size_t from = 0) {
    for (size_t at = from; at < data.size(); at += kChunk) {
        peer.send(to, transfer::write_chunk(id, index, at, data.subspan(at, std::min(kChunk, data.size() - at))));
    }
}

// The file end with the SHA-256 of `whole`, and the receiver's Result.
std::optional<ResultMessage> end_file(RawPeer& peer, const PeerId& to, uint64_t id, uint32_t index, ByteView whole) {
    peer.send(to, transfer::write_file_end({id, index, sha256_of(whole)}));
    return peer.log.wait_for<ResultMessage>([&](const ResultMessage& r) { return r.id == id; },
                                             std::chrono::seconds(30));
}

class FileTransferHostileTest : public ::testing::Test {
protected:
    FileTransferConfig config(const std::string& temp_dir) {
        FileTransferConfig config;
        config.temp_dir = temp_dir;
        return config;
    }

    LogCapture capture{LogLevel::Info};
    TempDir dir;
};

// The part file is swapped for another file between its chunks: the bytes
// that were hashed are not the ones the path now names, so nothing is placed.
TEST_F(FileTransferHostileTest, ReplacedPartFileFailsTheTransferWithNothingPlaced) {
    TransferEnd receiver(config(dir.file("partial")));
    ASSERT_TRUE(receiver.node->start());
    RawPeer peer;
    ASSERT_TRUE(peer.start_and_connect(receiver, TransportKind::udp));
    const std::string into = dir.file("into");
    receiver.accept_into(into);
    const Bytes data = pattern_bytes(4 * kChunk, 11);
    const auto answer = offer_from(peer, receiver.id(), {1, false, data.size(), "f.bin", {{"f.bin", data.size()}}});
    ASSERT_TRUE(answer && answer->accepted);
    send_bytes(peer, receiver.id(), 1, 0, ByteView(data).first(2 * kChunk));
    const std::string part = dir.file("partial/" + peer.id().to_hex() + ".1.0.part");
    ASSERT_TRUE(wait_until([&] { return get_file_size(part.c_str()) == static_cast<int64_t>(2 * kChunk); }));

    const Bytes other = pattern_bytes(4 * kChunk, 12);
    const std::string swapped = dir.file("swapped");
    ASSERT_TRUE(create_binary_file(swapped.c_str(), other.data(), other.size()));
    ASSERT_EQ(::rename(swapped.c_str(), part.c_str()), 0);
    send_bytes(peer, receiver.id(), 1, 0, data, 2 * kChunk);
    const auto result = end_file(peer, receiver.id(), 1, 0, data);
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->ok);
    EXPECT_TRUE(wait_until([&] { return logged(capture, "Receive [1] failed: part file replaced"); }))
        << capture.text();
    EXPECT_FALSE(file_exists((into + "/f.bin").c_str()));
}

// A directory accepted into the folder that holds the part files (as the
// client keeps them) names another transfer's part file: it is refused, and
// the honest transfer places its own bytes.
TEST_F(FileTransferHostileTest, PeerCannotNameAnotherTransfersPartFile) {
    const std::string into = dir.file("chat");
    TransferPair pair(TransportKind::udp, config(into + "/.partial"));
    ASSERT_TRUE(pair.started);
    RawPeer attacker;
    ASSERT_TRUE(attacker.start_and_connect(pair.b, TransportKind::udp));
    pair.b.accept_into(into);
    const std::string source = dir.file("honest.bin");
    ASSERT_TRUE(make_sparse_file(source, 16ull << 20, 65536, 4096));
    const uint64_t id = pair.a.service->send_file(pair.b.id(), source);
    ASSERT_NE(id, 0u);
    const std::string part = ".partial/" + pair.a.id().to_hex() + "." + std::to_string(id) + ".0.part";
    ASSERT_TRUE(wait_until([&] { return pair.b.received.load() >= (1u << 20); }, std::chrono::seconds(30)));
    // Holds the honest sender while the attacker's file would be placed.
    testing::steer_sending(pair.b, pair.a, id, MessageKind::Pause);
    ASSERT_TRUE(file_exists((into + "/" + part).c_str()));

    const Bytes evil = pattern_bytes(2 * kChunk, 13);
    const auto answer = offer_from(attacker, pair.b.id(), {1, true, evil.size(), "d", {{part, evil.size()}}});
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->accepted);
    if (answer->accepted) {
        send_bytes(attacker, pair.b.id(), 1, 0, evil);
        end_file(attacker, pair.b.id(), 1, 0, evil);
    }
    EXPECT_TRUE(logged(capture, "a manifest path lies in the folder of part files")) << capture.text();

    testing::steer_sending(pair.b, pair.a, id, MessageKind::Resume);
    EXPECT_EQ(pair.b.wait_completion(into + "/honest.bin"), true) << capture.text();
    EXPECT_TRUE(same_file_bytes(into + "/honest.bin", source));
}

}  // namespace
}  // namespace libkvel
