// The file-transfer service on real loopback nodes against a hostile peer,
// a node that writes the messages itself: a part file swapped under a
// running transfer, a peer's file named like another transfer's part file,
// and symbolic links at and below the destination and as the partial.
#include "libkvel/transfer/file_transfer.h"

#include "libkvel/security/test_support.h"
#include "libkvel/transfer/file_placement.h"
#include "libkvel/transfer/transfer_testing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

bool is_link(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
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

    testing::steer_sending(pair.b, pair.a, id, MessageKind::Resume);
    EXPECT_EQ(pair.b.wait_completion(into + "/honest.bin"), true) << capture.text();
    EXPECT_TRUE(same_file_bytes(into + "/honest.bin", source));
}

// Symbolic links at the destination, below it and as the partial, each
// pointing out of the folder the user chose: nothing is written outside. A
// link at the destination is replaced by the file, a link on the way fails
// the transfer, a linked partial is refused. Once with openat2, once with
// the walk used where the kernel has none.
TEST_F(FileTransferHostileTest, LinksAtAndBelowTheDestinationCarryNothingOutside) {
    enum class Outcome { Placed, Failed, Refused };
    struct Row {
        const char* name;
        bool directory;
        std::string entry;   // the manifest path, or the file's name
        std::string link;    // below the row's folder
        std::string target;  // below the row's outside folder
        bool partial;        // the link is given as the partial
        Outcome outcome;
    } rows[] = {
        {"dangling link at a file's destination", false, "f.bin", "f.bin", "evil", false, Outcome::Placed},
        {"dangling link at a folder's entry", true, "d/f", "d/f", "evil", false, Outcome::Placed},
        {"link to a folder inside the destination", true, "sub/f", "sub", "", false, Outcome::Failed},
        {"link to a folder two levels down", true, "a/sub/f", "a/sub", "", false, Outcome::Failed},
        {"partial that is a link", false, "f.bin", "p.part", "target", true, Outcome::Refused},
    };
    TransferEnd receiver(config(dir.file("partial")));
    ASSERT_TRUE(receiver.node->start());
    RawPeer peer;
    ASSERT_TRUE(peer.start_and_connect(receiver, TransportKind::udp));
    const Bytes data = pattern_bytes(2 * kChunk + 100, 14);
    uint64_t id = 0;
    for (const bool walk : {false, true}) {
        transfer::resolve_without_openat2_for_testing(walk);
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.name) + (walk ? " (walk)" : " (openat2)"));
            ++id;
            const std::string folder = dir.file("in" + std::to_string(id));
            const std::string outside = dir.file("out" + std::to_string(id));
            const std::string link = folder + "/" + row.link;
            ASSERT_TRUE(create_directories(get_parent_directory(link.c_str()).c_str()));
            ASSERT_TRUE(create_directories(outside.c_str()));
            // A prefix there would be resumed into if the link were followed.
            if (row.partial) {
                ASSERT_TRUE(create_binary_file((outside + "/" + row.target).c_str(), data.data(), 1000));
            }
            ASSERT_EQ(::symlink((outside + "/" + row.target).c_str(), link.c_str()), 0);
            const auto outside_before = list_files(outside);
            const std::string destination = row.directory ? folder : folder + "/" + row.entry;
            std::atomic<bool> accepted{false};
            receiver.set_answer([&](FileTransfer& s, const FileTransfer::Offer& offer) {
                accepted = s.accept(offer.peer, offer.id, destination, row.partial ? link : std::string());
            });
            const auto answer =
                offer_from(peer, receiver.id(), {id, row.directory, data.size(), "x", {{row.entry, data.size()}}});
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->accepted, row.outcome != Outcome::Refused);
            EXPECT_EQ(accepted.load(), answer->accepted);
            if (answer->accepted) {
                send_bytes(peer, receiver.id(), id, 0, data);
                const auto result = end_file(peer, receiver.id(), id, 0, data);
                ASSERT_TRUE(result);
                EXPECT_EQ(result->ok, row.outcome == Outcome::Placed) << capture.text();
            }
            EXPECT_EQ(list_files(outside), outside_before) << "nothing written outside";
            if (row.outcome == Outcome::Placed) {
                const std::string placed = folder + "/" + row.entry;
                EXPECT_FALSE(is_link(placed));
                EXPECT_EQ(read_text(placed), test_support::text_of(data));
            }
        }
    }
    transfer::resolve_without_openat2_for_testing(false);
}

// Part files on another file system than the destination are copied, from
// the descriptor that was hashed, into a fresh name beside it; a dangling
// link at the destination is replaced, not written through.
TEST_F(FileTransferHostileTest, PartFilesOnAnotherFileSystemAreCopiedBesideTheDestination) {
    std::string shm = "/dev/shm/tb-test-XXXXXX";
    if (::mkdtemp(shm.data()) == nullptr) GTEST_SKIP() << "no /dev/shm";
    struct stat a {};
    struct stat b {};
    const bool other_device = ::stat(shm.c_str(), &a) == 0 && ::stat(dir.path().c_str(), &b) == 0 &&
                              a.st_dev != b.st_dev;
    if (other_device) {
        TransferEnd receiver(config(shm + "/partial"));
        ASSERT_TRUE(receiver.node->start());
        RawPeer peer;
        ASSERT_TRUE(peer.start_and_connect(receiver, TransportKind::udp));
        const std::string folder = dir.file("in");
        const std::string outside = dir.file("out");
        ASSERT_TRUE(create_directories(folder.c_str()));
        ASSERT_TRUE(create_directories(outside.c_str()));
        ASSERT_EQ(::symlink((outside + "/evil").c_str(), (folder + "/f.bin").c_str()), 0);
        receiver.accept_into(folder);
        const Bytes data = pattern_bytes(3 * kChunk + 7, 15);
        const auto answer =
            offer_from(peer, receiver.id(), {1, false, data.size(), "f.bin", {{"f.bin", data.size()}}});
        ASSERT_TRUE(answer && answer->accepted);
        send_bytes(peer, receiver.id(), 1, 0, data);
        const auto result = end_file(peer, receiver.id(), 1, 0, data);
        ASSERT_TRUE(result);
        EXPECT_TRUE(result->ok) << capture.text();
        EXPECT_TRUE(list_files(outside).empty());
        EXPECT_FALSE(is_link(folder + "/f.bin"));
        EXPECT_EQ(read_text(folder + "/f.bin"), test_support::text_of(data));
        EXPECT_EQ(list_files(folder).size(), 1u) << "no copy left beside it";
        EXPECT_TRUE(wait_until([&] { return list_files(shm + "/partial").empty(); }));
    }
    std::error_code ignored;
    std::filesystem::remove_all(shm, ignored);
    if (!other_device) GTEST_SKIP() << "/dev/shm is on the same file system";
}

// Four receivers that accept and then never acknowledge (only an Ack of 0
// now and then) fill four windows, one per sender thread; an honest
// receiver's file still arrives while they hold their transfers.
TEST_F(FileTransferHostileTest, SilentReceiversDoNotHoldTheSenders) {
    TransferPair pair(TransportKind::udp, config(dir.file("partial")));
    ASSERT_TRUE(pair.started);
    RawPeer silent;
    ASSERT_TRUE(silent.start_and_connect(pair.a, TransportKind::udp));
    std::mutex mutex;
    std::vector<uint64_t> held;
    silent.set_reply([&](const PeerId& from, const transfer::Message& message) {
        if (const auto* offer = std::get_if<OfferMessage>(&message)) {
            silent.send(from, transfer::write_answer({offer->id, true, 0}));
            std::lock_guard lock(mutex);
            held.push_back(offer->id);
        }
    });
    std::jthread zero_acks([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
            std::vector<uint64_t> ids;
            {
                std::lock_guard lock(mutex);
                ids = held;
            }
            for (uint64_t id : ids) silent.send(pair.a.id(), transfer::write_ack({id, 0}));
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
    });
    const uint64_t window = FileTransferConfig{}.window;
    std::vector<std::string> silent_files;
    for (int i = 0; i < 4; ++i) {
        silent_files.push_back(dir.file("silent" + std::to_string(i)));
        ASSERT_TRUE(make_sparse_file(silent_files.back(), 16ull << 20, 1 << 20, 4096));
        ASSERT_NE(pair.a.service->send_file(silent.id(), silent_files.back()), 0u);
    }
    ASSERT_TRUE(wait_until([&] { return silent.chunk_bytes.load() >= 4 * window; }, std::chrono::seconds(30)));

    const std::string honest = dir.file("honest.bin");
    ASSERT_TRUE(make_sparse_file(honest, 1 << 20, 65536, 4096));
    const std::string into = dir.file("into");
    pair.b.accept_into(into);
    ASSERT_NE(pair.a.service->send_file(pair.b.id(), honest), 0u);
    EXPECT_EQ(pair.b.wait_completion(into + "/honest.bin", std::chrono::seconds(30)), true) << capture.text();
    EXPECT_TRUE(same_file_bytes(into + "/honest.bin", honest));
    for (const std::string& path : silent_files) {
        EXPECT_FALSE(pair.a.wait_completion(path, std::chrono::milliseconds(0))) << "still held: " << path;
    }
    EXPECT_EQ(silent.chunk_bytes.load(), 4 * window) << "no silent receiver is sent past its window";
}

// Peers that each offer no more than one peer may hold, and together more
// than all may: the offer past the bound is refused, and room given back is
// taken again.
TEST_F(FileTransferHostileTest, OffersPastTheBoundForAllPeersAreRefused) {
    TransferEnd receiver(config(dir.file("partial")));
    std::atomic<size_t> shown{0};
    // The user holds every offer unanswered.
    receiver.set_answer([&](FileTransfer&, const FileTransfer::Offer&) { ++shown; });
    ASSERT_TRUE(receiver.node->start());
    std::vector<std::unique_ptr<RawPeer>> peers;
    for (int i = 0; i < 3; ++i) {
        peers.push_back(std::make_unique<RawPeer>());
        ASSERT_TRUE(peers.back()->start_and_connect(receiver, TransportKind::udp));
    }
    OfferMessage large{1, true, 50000, "d", {}};
    for (int i = 0; i < 50000; ++i) large.manifest.push_back({std::to_string(i), 1});
    const uint64_t cost = transfer::write_offer(large).size() + large.manifest.size() * FileTransfer::kEntryCost;
    ASSERT_LE(2 * cost, FileTransfer::kMaxHeldManifestBytes);
    ASSERT_GT(3 * cost, FileTransfer::kMaxHeldManifestBytes);
    ASSERT_LE(large.manifest.size(), FileTransfer::kMaxHeldEntries) << "within what one peer may hold";

    for (size_t i = 0; i < 2; ++i) {
        peers[i]->send(receiver.id(), transfer::write_offer(large));
        ASSERT_TRUE(wait_until([&] { return shown.load() == i + 1; }));
    }
    const auto answer = offer_from(*peers[2], receiver.id(), large);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->accepted);
    EXPECT_EQ(shown.load(), 2u);

    receiver.service->reject(peers[0]->id(), 1);
    large.id = 2;
    peers[2]->send(receiver.id(), transfer::write_offer(large));
    EXPECT_TRUE(wait_until([&] { return shown.load() == 3; }));
}

}  // namespace
}  // namespace libkvel
