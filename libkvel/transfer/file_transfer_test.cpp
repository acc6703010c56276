// The file-transfer service against a test that plays the other peer
// message by message: offers screened, files received, verified and placed,
// the sending loop under its window, which transfer a direction byte names,
// and the bounds a hostile peer meets on either side.
#include "libkvel/transfer/file_transfer.h"

#include "libkvel/net/reactor_test_doubles.h"
#include "libkvel/security/test_support.h"
#include "libkvel/transfer/transfer_testing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace libkvel {
namespace {

using test_support::logged;
using testing::FakePeerNetwork;
using testing::list_files;
using testing::pattern_bytes;
using testing::ServiceUnderTest;
using testing::sha256_of;
using testing::wait_until;
using transfer::AckMessage;
using transfer::AnswerMessage;
using transfer::ChunkMessage;
using transfer::ControlMessage;
using transfer::FileEndMessage;
using transfer::MessageKind;
using transfer::OfferMessage;
using transfer::ResultMessage;
using transfer::Side;

const PeerId kPeer = testing::peer_with_first_byte(0x5a);

std::string read_all(const std::string& path) { return read_text(path); }

// What the service told its user.
struct Heard {
    std::mutex mutex;
    std::vector<FileTransfer::Offer> offers;
    std::vector<std::tuple<uint64_t, bool, std::string>> completions;
    std::vector<FileTransfer::Progress> progress;

    void attach(FileTransfer& service) {
        service.on_offer = [this](const FileTransfer::Offer& offer) {
            std::lock_guard lock(mutex);
            offers.push_back(offer);
        };
        service.on_progress = [this](const FileTransfer::Progress& p) {
            std::lock_guard lock(mutex);
            progress.push_back(p);
        };
        service.on_complete = [this](const PeerId&, uint64_t id, bool ok, const std::string& path) {
            std::lock_guard lock(mutex);
            completions.emplace_back(id, ok, path);
        };
    }
    size_t offer_count() {
        std::lock_guard lock(mutex);
        return offers.size();
    }
    std::optional<bool> completion_of(const std::string& path) {
        std::lock_guard lock(mutex);
        for (auto& [id, ok, p] : completions) {
            if (p == path) return ok;
        }
        return std::nullopt;
    }
};

class FileTransferReceiveTest : public ::testing::Test {
public:
    FileTransferConfig config_with_temp() {
        FileTransferConfig config;
        config.temp_dir = dir.file("partial");
        return config;
    }
    void start(FileTransferConfig config) {
        unit = std::make_unique<ServiceUnderTest>(std::move(config), [this](FileTransfer& s) { heard.attach(s); });
    }
    void offer_file(uint64_t id, uint64_t size, const std::string& name = "f.bin") {
        unit->receive(kPeer, transfer::write_offer(OfferMessage{id, false, size, name, {{name, size}}}));
    }
    void chunk(uint64_t id, uint32_t index, uint64_t offset, ByteView data) {
        unit->receive(kPeer, transfer::write_chunk(id, index, offset, data));
    }
    void file_end(uint64_t id, uint32_t index, ByteView whole) {
        unit->receive(kPeer, transfer::write_file_end({id, index, sha256_of(whole)}));
    }
    std::optional<ResultMessage> result(uint64_t id) {
        return unit->network.wait_for<ResultMessage>([id](const ResultMessage& r) { return r.id == id; });
    }
    bool partial_folder_empty() {
        return wait_until([&] { return list_files(dir.file("partial")).empty(); });
    }

    LogCapture capture{LogLevel::Info};
    TempDir dir;
    Heard heard;
    std::unique_ptr<ServiceUnderTest> unit;
};

// Each offer a peer may send, and whether the user ever sees it.
TEST_F(FileTransferReceiveTest, OffersAreScreenedBeforeTheUserSeesThem) {
    const uint64_t huge = UINT64_MAX - 1;
    struct Row {
        const char* name;
        OfferMessage offer;
        bool shown;
        const char* line;  // logged when refused
    } rows[] = {
        {"directory", {1, true, 3, "d", {{"a/b", 1}, {"..a/b", 1}, {"ab:c", 1}}}, true, nullptr},
        {"single file named ../x", {2, false, 5, "x", {{"../x", 5}}}, true, nullptr},
        {"zero-file directory", {3, true, 0, "d", {}}, true, nullptr},
        {"climbing path", {4, true, 2, "d", {{"ok", 1}, {"a/../b", 1}}}, false, "unsafe path in manifest ('a/../b')"},
        {"absolute path", {5, true, 1, "d", {{"/etc/x", 1}}}, false, "unsafe path in manifest ('/etc/x')"},
        {"drive path", {6, true, 1, "d", {{"C:x", 1}}}, false, "unsafe path in manifest ('C:x')"},
        {"NUL in a path", {7, true, 1, "d", {{std::string("a\0b", 3), 1}}}, false, "unsafe path in manifest"},
        {"two files in a single-file offer", {8, false, 2, "f", {{"a", 1}, {"b", 1}}}, false,
         "2 files in a single-file offer"},
        {"no file in a single-file offer", {9, false, 0, "f", {}}, false, "0 files in a single-file offer"},
        {"sizes short of the total", {10, true, 5, "d", {{"a", 1}, {"b", 1}}}, false, "do not add up to 5 B"},
        {"sizes that overflow", {11, true, 1, "d", {{"a", huge}, {"b", 3}}}, false, "do not add up to 1 B"},
    };
    start(config_with_temp());
    size_t shown = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        unit->receive(kPeer, transfer::write_offer(row.offer));
        const uint64_t id = row.offer.id;
        if (row.shown) {
            ++shown;
            ASSERT_EQ(heard.offer_count(), shown);
            EXPECT_EQ(heard.offers.back().files, row.offer.manifest);
            EXPECT_EQ(unit->network.count<AnswerMessage>(), 0u) << "the user answers";
        } else {
            EXPECT_EQ(heard.offer_count(), shown);
            auto answer = unit->network.wait_for<AnswerMessage>([id](const AnswerMessage& a) { return a.id == id; });
            ASSERT_TRUE(answer);
            EXPECT_FALSE(answer->accepted);
            EXPECT_TRUE(logged(capture, "Rejecting offer " + std::to_string(id) + " from " + kPeer.short_hex()))
                << capture.text();
            EXPECT_TRUE(logged(capture, row.line)) << capture.text();
        }
    }
    // The same id again from that peer is the same transfer; from another
    // peer it is another one.
    unit->receive(kPeer, transfer::write_offer(rows[0].offer));
    EXPECT_EQ(heard.offer_count(), shown);
    unit->receive(testing::peer_with_first_byte(0x77), transfer::write_offer(rows[0].offer));
    EXPECT_EQ(heard.offer_count(), shown + 1);

    // A count that the bytes cannot hold is dropped with a line, unanswered.
    Bytes short_offer = transfer::write_offer({12, true, 0, "d", {}});
    short_offer[short_offer.size() - 1] = 3;
    short_offer.resize(short_offer.size() + 29);
    unit->receive(kPeer, short_offer);
    EXPECT_TRUE(logged(capture, "Dropping offer 12 from " + kPeer.short_hex() +
                                    ": manifest claims 3 file(s) but only 29 B remain"));
    EXPECT_FALSE(unit->network.wait_for<AnswerMessage>([](const AnswerMessage& a) { return a.id == 12; },
                                                       std::chrono::milliseconds(0)));
}

// A directory offer of `entries` files of 1 byte, each path `path_length`
// bytes long.
OfferMessage directory_offer(uint64_t id, size_t entries, size_t path_length) {
    OfferMessage offer{id, true, entries, "d", {}};
    for (size_t i = 0; i < entries; ++i) {
        std::string path = std::to_string(i);
        path.resize(std::max(path_length, path.size()), 'p');
        offer.manifest.push_back({path, 1});
    }
    return offer;
}

// Offers cost memory until answered: what one peer may hold is bounded by
// count, by manifest entries and by bytes, and an offer too large for the
// budget is refused before its manifest is read.
TEST_F(FileTransferReceiveTest, OffersOfOnePeerAreBounded) {
    struct Row {
        const char* name;
        std::vector<OfferMessage> offers;
        size_t shown;  // the first ones; every later one is refused
    } rows[] = {
        {"count", {}, FileTransfer::kMaxIncomingPerPeer},
        {"entries", {directory_offer(1, 40000, 1), directory_offer(2, 30000, 1)}, 1},
        {"bytes", {}, 4},
        {"one oversized offer", {directory_offer(1, 1000, FileTransfer::kMaxOfferBytes / 1000)}, 0},
    };
    for (uint64_t id = 1; id <= FileTransfer::kMaxIncomingPerPeer + 2; ++id) {
        rows[0].offers.push_back({id, false, 1, "f", {{"f", 1}}});
    }
    for (uint64_t id = 1; id <= 5; ++id) rows[2].offers.push_back(directory_offer(id, 900, 1000));
    for (Row& row : rows) {
        SCOPED_TRACE(row.name);
        unit.reset();
        heard.offers.clear();
        start(config_with_temp());
        for (const OfferMessage& offer : row.offers) unit->receive(kPeer, transfer::write_offer(offer));
        EXPECT_EQ(heard.offer_count(), row.shown);
        for (size_t i = row.shown; i < row.offers.size(); ++i) {
            const uint64_t id = row.offers[i].id;
            auto answer = unit->network.wait_for<AnswerMessage>([&](const AnswerMessage& a) { return a.id == id; });
            ASSERT_TRUE(answer);
            EXPECT_FALSE(answer->accepted);
        }
        // Another peer is not held back by this one, and an answered offer
        // frees its share.
        unit->receive(testing::peer_with_first_byte(0x66), transfer::write_offer({1, false, 1, "f", {{"f", 1}}}));
        EXPECT_EQ(heard.offer_count(), row.shown + 1);
        if (row.shown == 0) continue;
        unit->service.reject(kPeer, row.offers[0].id);
        unit->receive(kPeer, transfer::write_offer(row.offers.back()));
        EXPECT_EQ(heard.offer_count(), row.shown + 2);
    }
}

// What the offers of all peers hold together is bounded: two peers' large
// offers fill it, a third peer's large offer is refused while its small one
// still fits, and each way an offer leaves gives its room back.
TEST_F(FileTransferReceiveTest, OffersOfAllPeersTogetherAreBounded) {
    const OfferMessage large = directory_offer(1, 50000, 1);
    const PeerId first = kPeer;
    const PeerId second = testing::peer_with_first_byte(0x61);
    const PeerId third = testing::peer_with_first_byte(0x62);
    auto refused = [&](const PeerId& peer, uint64_t id) {
        return wait_until([&] {
            for (const FakePeerNetwork::Sent& sent : unit->network.sent()) {
                const auto message = transfer::read_message(sent.bytes);
                const auto* answer = message ? std::get_if<AnswerMessage>(&*message) : nullptr;
                if (sent.peer == peer && answer != nullptr && answer->id == id && !answer->accepted) return true;
            }
            return false;
        });
    };
    struct Row {
        const char* name;
        std::function<void(FileTransferReceiveTest&)> leave;  // ends the first peer's offer
    } rows[] = {
        {"the user rejects it", [&](FileTransferReceiveTest& t) { t.unit->service.reject(first, 1); }},
        {"accepted, then cancelled",
         [&](FileTransferReceiveTest& t) {
             ASSERT_TRUE(t.unit->service.accept(first, 1, t.dir.file("out")));
             ASSERT_TRUE(t.unit->service.cancel(first, 1, FileTransfer::Direction::Receiving));
         }},
        {"its peer cancels",
         [&](FileTransferReceiveTest& t) {
             t.unit->receive(first, transfer::write_control(MessageKind::Cancel, 1, Side::SenderOffers));
         }},
        {"its peer disconnects", [&](FileTransferReceiveTest& t) { t.unit->network.closed_handler(first, {}); }},
    };
    for (Row& row : rows) {
        SCOPED_TRACE(row.name);
        unit.reset();
        heard.offers.clear();
        start(config_with_temp());
        unit->receive(first, transfer::write_offer(large));
        unit->receive(second, transfer::write_offer(large));
        EXPECT_EQ(heard.offer_count(), 2u);
        unit->receive(third, transfer::write_offer(large));
        EXPECT_EQ(heard.offer_count(), 2u);
        EXPECT_TRUE(refused(third, 1));
        unit->receive(third, transfer::write_offer({2, false, 1, "f", {{"f", 1}}}));
        EXPECT_EQ(heard.offer_count(), 3u) << "a small offer still fits";
        row.leave(*this);
        OfferMessage again = large;
        again.id = 3;
        unit->receive(third, transfer::write_offer(again));
        EXPECT_EQ(heard.offer_count(), 4u);
    }
}

TEST_F(FileTransferReceiveTest, FileArrivesVerifiedWithAnAckEveryQuarterMegabyte) {
    // Set before any thread runs: the placed file takes the user's mode,
    // not the owner-only mode its part file is written under.
    const mode_t old_mask = ::umask(022);
    start(config_with_temp());
    const Bytes data = pattern_bytes(16 * 65536, 1);
    offer_file(1, data.size());
    const std::string destination = dir.file("out/f.bin");
    ASSERT_TRUE(unit->service.accept(kPeer, 1, destination));
    EXPECT_FALSE(unit->service.accept(kPeer, 1, destination)) << "answered once";
    EXPECT_EQ(unit->network.count<AnswerMessage>(), 1u);
    for (uint64_t at = 0; at < data.size(); at += 65536) chunk(1, 0, at, ByteView(data).subspan(at, 65536));
    file_end(1, 0, data);
    auto done = result(1);
    ASSERT_TRUE(done);
    EXPECT_TRUE(done->ok);
    EXPECT_EQ(done->side, Side::SenderReceives);
    EXPECT_EQ(read_all(destination), test_support::text_of(data));
    struct stat placed {};
    ASSERT_EQ(::stat(destination.c_str(), &placed), 0);
    EXPECT_EQ(placed.st_mode & 0777, 0644u);
    ::umask(old_mask);
    std::vector<uint64_t> acks;
    for (const auto& m : unit->network.messages()) {
        if (auto* ack = std::get_if<AckMessage>(&m)) acks.push_back(ack->bytes);
    }
    EXPECT_EQ(acks, (std::vector<uint64_t>{4 * 65536, 8 * 65536, 12 * 65536, 16 * 65536}));
    EXPECT_TRUE(partial_folder_empty());
    EXPECT_TRUE(wait_until([&] { return heard.completion_of(destination) == true; }));
    std::lock_guard lock(heard.mutex);
    ASSERT_FALSE(heard.progress.empty());
    const FileTransfer::Progress& last = heard.progress.back();
    EXPECT_EQ(last.direction, FileTransfer::Direction::Receiving);
    EXPECT_EQ(last.state, FileTransfer::State::Completed);
    EXPECT_EQ(last.bytes_done, data.size());
    EXPECT_EQ(last.bytes_total, data.size());
    EXPECT_EQ(last.files_done, 1u);
    EXPECT_EQ(last.file_count, 1u);
    EXPECT_EQ(last.eta_ms, 0);
}

// A caller's partial of 1000 bytes is resumed and its prefix counted in the
// digest; an existing destination is replaced.
TEST_F(FileTransferReceiveTest, ResumesFromTheCallersPartial) {
    start(config_with_temp());
    const Bytes data = pattern_bytes(5000, 2);
    const std::string partial = dir.file("keep/f.part");
    ASSERT_TRUE(create_directories(dir.file("keep").c_str()));
    ASSERT_TRUE(create_binary_file(partial.c_str(), data.data(), 1000));
    const std::string destination = dir.file("f.bin");
    ASSERT_TRUE(create_file(destination.c_str(), "old"));
    offer_file(1, data.size());
    ASSERT_TRUE(unit->service.accept(kPeer, 1, destination, partial));
    auto answer = unit->network.wait_for<AnswerMessage>();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->resume_offset, 1000u);
    chunk(1, 0, 1000, ByteView(data).subspan(1000));
    file_end(1, 0, data);
    auto done = result(1);
    ASSERT_TRUE(done);
    EXPECT_TRUE(done->ok);
    EXPECT_EQ(read_all(destination), test_support::text_of(data));
    EXPECT_FALSE(file_exists(partial.c_str())) << "the partial became the file";

    // A caller that writes into the destination itself finds it in place.
    const std::string in_place = dir.file("in_place.bin");
    ASSERT_TRUE(create_binary_file(in_place.c_str(), data.data(), 1000));
    offer_file(2, data.size());
    ASSERT_TRUE(unit->service.accept(kPeer, 2, in_place, in_place));
    chunk(2, 0, 1000, ByteView(data).subspan(1000));
    file_end(2, 0, data);
    done = result(2);
    ASSERT_TRUE(done);
    EXPECT_TRUE(done->ok);
    EXPECT_EQ(read_all(in_place), test_support::text_of(data));
}

// Each fault of a sending peer ends the transfer with Result ok 0, one line,
// and no temporary or destination file left.
TEST_F(FileTransferReceiveTest, SenderFaultsFailTheTransferAndLeaveNoFile) {
    const Bytes data = pattern_bytes(3 * 4096, 3);
    const ByteView all(data);
    struct Row {
        const char* name;
        std::function<void(FileTransferReceiveTest&)> send;
        const char* reason;
    } rows[] = {
        {"chunk 10 bytes ahead",
         [&](FileTransferReceiveTest& t) {
             t.chunk(1, 0, 0, all.first(4096));
             t.chunk(1, 0, 4106, all.subspan(4106, 100));
         },
         "out-of-order chunk offset"},
        {"chunk of another file", [&](FileTransferReceiveTest& t) { t.chunk(1, 1, 0, all.first(10)); },
         "out-of-order file index"},
        {"chunk past the size",
         [&](FileTransferReceiveTest& t) {
             t.chunk(1, 0, 0, all);
             t.chunk(1, 0, data.size(), all.first(1));
         },
         "chunk exceeds declared file size"},
        {"end before the data",
         [&](FileTransferReceiveTest& t) {
             t.chunk(1, 0, 0, all.first(4096));
             t.file_end(1, 0, all);
         },
         "file-end before all data"},
        {"end of another file",
         [&](FileTransferReceiveTest& t) {
             t.chunk(1, 0, 0, all);
             t.unit->receive(kPeer, transfer::write_file_end({1, 1, sha256_of(all)}));
         },
         "file-end out of order"},
        {"corrupted chunk",
         [&](FileTransferReceiveTest& t) {
             Bytes bad = data;
             bad[5000] ^= 0x01;
             t.chunk(1, 0, 0, bad);
             t.file_end(1, 0, all);
         },
         "SHA-256 mismatch"},
    };
    for (Row& row : rows) {
        SCOPED_TRACE(row.name);
        unit.reset();
        start(config_with_temp());
        // Two files, so that "another file" has one to name.
        unit->receive(kPeer,
                      transfer::write_offer({1, true, data.size() + 1, "d", {{"f", data.size()}, {"g", 1}}}));
        ASSERT_TRUE(unit->service.accept(kPeer, 1, dir.file("out")));
        row.send(*this);
        auto done = result(1);
        ASSERT_TRUE(done);
        EXPECT_FALSE(done->ok);
        EXPECT_EQ(done->side, Side::SenderReceives);
        // The Result goes out before the service logs the failure.
        const std::string line = std::string("Receive [1] failed: ") + row.reason;
        EXPECT_TRUE(wait_until([&] { return logged(capture, line); })) << capture.text();
        EXPECT_TRUE(partial_folder_empty());
        EXPECT_TRUE(list_files(dir.file("out")).empty());
    }
}

// A sender that keeps sending without acknowledgements is stopped once the
// bytes not yet written pass window + chunk size. The writer is held up
// re-reading a large resumed prefix, so the chunks pile up in memory.
TEST_F(FileTransferReceiveTest, SenderThatIgnoresTheWindowIsStopped) {
    FileTransferConfig config = config_with_temp();
    config.window = 262144;
    config.chunk_size = 65536;
    start(config);
    const uint64_t prefix = 64ull << 20;
    const std::string partial = dir.file("big.part");
    ASSERT_TRUE(create_file_with_size(partial.c_str(), prefix));
    offer_file(1, 2 * prefix);
    ASSERT_TRUE(unit->service.accept(kPeer, 1, dir.file("big.bin"), partial));
    const Bytes block(65536, 0x11);
    for (uint64_t i = 0; i < 8; ++i) chunk(1, 0, prefix + i * block.size(), block);
    auto done = result(1);
    ASSERT_TRUE(done);
    EXPECT_FALSE(done->ok);
    EXPECT_TRUE(wait_until([&] { return logged(capture, "Receive [1] failed: peer ignores the window"); }))
        << capture.text();
    EXPECT_TRUE(wait_until([&] { return heard.completion_of(dir.file("big.bin")) == false; }));
}

// This system never pauses; a peer's pause does not stop the clock.
TEST_F(FileTransferReceiveTest, PausedIncomingTransferStillTimesOut) {
    FileTransferConfig config = config_with_temp();
    config.idle_timeout_s = 1;
    start(config);
    const Bytes data = pattern_bytes(8192, 4);
    offer_file(1, data.size());
    ASSERT_TRUE(unit->service.accept(kPeer, 1, dir.file("f.bin")));
    chunk(1, 0, 0, ByteView(data).first(4096));
    unit->receive(kPeer, transfer::write_control(MessageKind::Pause, 1, Side::SenderOffers));
    auto done = unit->network.wait_for<ResultMessage>({}, std::chrono::seconds(8));
    ASSERT_TRUE(done);
    EXPECT_FALSE(done->ok);
    EXPECT_TRUE(logged(capture, "incoming transfer 1 timed out")) << capture.text();
    EXPECT_TRUE(partial_folder_empty()) << "the part file of the written chunk is gone";
}

// Both sides' offers time out when nobody answers: ours to the peer with a
// Result, the peer's to us with a refusal.
TEST_F(FileTransferReceiveTest, UnansweredOffersTimeOut) {
    FileTransferConfig config = config_with_temp();
    config.offer_timeout_s = 1;
    start(config);
    const std::string source = dir.file("mine.bin");
    ASSERT_TRUE(create_file(source.c_str(), "mine"));
    ASSERT_EQ(unit->service.send_file(kPeer, source), 1u);
    offer_file(7, 10);
    auto refused = unit->network.wait_for<AnswerMessage>({}, std::chrono::seconds(8));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->id, 7u);
    EXPECT_FALSE(refused->accepted);
    auto given_up = unit->network.wait_for<ResultMessage>({}, std::chrono::seconds(8));
    ASSERT_TRUE(given_up);
    EXPECT_EQ(given_up->id, 1u);
    EXPECT_EQ(given_up->side, Side::SenderOffers);
    EXPECT_TRUE(logged(capture, "incoming offer 7 was never answered; rejecting"));
    EXPECT_TRUE(logged(capture, "outgoing transfer 1 timed out"));
    EXPECT_FALSE(unit->service.accept(kPeer, 7, dir.file("late.bin"))) << "the offer is gone";
}

TEST_F(FileTransferReceiveTest, FailedAndCancelledTransfersRemoveTheirPartFiles) {
    const Bytes data = pattern_bytes(8192, 5);
    struct Row {
        const char* name;
        std::function<void(FileTransferReceiveTest&)> end;
    } rows[] = {
        {"peer cancels", [](FileTransferReceiveTest& t) {
             t.unit->receive(kPeer, transfer::write_control(MessageKind::Cancel, 1, Side::SenderOffers));
         }},
        {"we cancel", [](FileTransferReceiveTest& t) {
             EXPECT_TRUE(t.unit->service.cancel(kPeer, 1, FileTransfer::Direction::Receiving));
         }},
        {"peer disconnects", [](FileTransferReceiveTest& t) { t.unit->network.closed_handler(kPeer, {}); }},
        {"sender gives up", [](FileTransferReceiveTest& t) {
             t.unit->receive(kPeer, transfer::write_result(1, false, Side::SenderOffers));
         }},
        {"service stops", [](FileTransferReceiveTest& t) { t.unit->service.stop(); }},
    };
    for (Row& row : rows) {
        SCOPED_TRACE(row.name);
        unit.reset();
        start(config_with_temp());
        offer_file(1, data.size());
        ASSERT_TRUE(unit->service.accept(kPeer, 1, dir.file("f.bin")));
        chunk(1, 0, 0, ByteView(data).first(4096));
        ASSERT_TRUE(wait_until([&] { return list_files(dir.file("partial")).size() == 1; }));
        row.end(*this);
        EXPECT_TRUE(partial_folder_empty());
        EXPECT_FALSE(file_exists(dir.file("f.bin").c_str()));
    }
}

// With both an outgoing and an incoming transfer of id 1 with one peer, a
// message with a direction byte touches the one it names; one without
// (from an older peer) keeps the old rule.
TEST_F(FileTransferReceiveTest, DirectionByteNamesOneOfTwoTransfersWithTheSameId) {
    const std::string source = dir.file("mine.bin");
    ASSERT_TRUE(create_file(source.c_str(), "mine"));
    const std::string destination = dir.file("theirs.bin");
    struct Row {
        const char* name;
        Bytes message;
        bool outgoing_ends;
        bool incoming_ends;
    } rows[] = {
        {"cancel of the peer's sending", transfer::write_control(MessageKind::Cancel, 1, Side::SenderOffers), false,
         true},
        {"cancel of the peer's receiving", transfer::write_control(MessageKind::Cancel, 1, Side::SenderReceives),
         true, false},
        {"cancel of an older peer", transfer::write_control(MessageKind::Cancel, 1, std::nullopt), true, true},
        {"result of the peer as sender", transfer::write_result(1, false, Side::SenderOffers), false, true},
        {"result of the peer as receiver", transfer::write_result(1, false, Side::SenderReceives), true, false},
        {"result of an older peer", transfer::write_result(1, false, std::nullopt), true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        unit.reset();
        heard.completions.clear();
        start(config_with_temp());
        ASSERT_EQ(unit->service.send_file(kPeer, source), 1u);
        offer_file(1, 10);
        ASSERT_TRUE(unit->service.accept(kPeer, 1, destination));
        unit->receive(kPeer, row.message);
        EXPECT_EQ(heard.completion_of(source).has_value(), row.outgoing_ends);
        EXPECT_EQ(heard.completion_of(destination).has_value(), row.incoming_ends);
        // What did not end still runs and can be cancelled.
        EXPECT_EQ(unit->service.cancel(kPeer, 1, FileTransfer::Direction::Sending), !row.outgoing_ends);
        EXPECT_EQ(unit->service.cancel(kPeer, 1, FileTransfer::Direction::Receiving), !row.incoming_ends);
    }
    // Our own cancels name the side they are about.
    unit.reset();
    start(config_with_temp());
    ASSERT_EQ(unit->service.send_file(kPeer, source), 1u);
    offer_file(1, 10);
    ASSERT_TRUE(unit->service.accept(kPeer, 1, destination));
    ASSERT_TRUE(unit->service.cancel(kPeer, 1, FileTransfer::Direction::Sending));
    ASSERT_TRUE(unit->service.cancel(kPeer, 1, FileTransfer::Direction::Receiving));
    std::vector<ControlMessage> cancels;
    for (const auto& m : unit->network.messages()) {
        if (auto* c = std::get_if<ControlMessage>(&m)) cancels.push_back(*c);
    }
    ASSERT_EQ(cancels.size(), 2u);
    EXPECT_EQ(cancels[0].side, Side::SenderOffers);
    EXPECT_EQ(cancels[1].side, Side::SenderReceives);
}

class FileTransferSendTest : public FileTransferReceiveTest {
protected:
    std::vector<ChunkMessage> chunks() {
        std::vector<ChunkMessage> out;
        for (const auto& m : unit->network.messages()) {
            if (auto* c = std::get_if<ChunkMessage>(&m)) out.push_back(*c);
        }
        return out;
    }
    bool settles_at(size_t count) {
        if (!wait_until([&] { return chunks().size() >= count; })) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return chunks().size() == count;
    }
};

// The window holds, and a lying receiver does not keep the transfer alive:
// an Ack beyond what was sent, or one that does not advance, neither opens
// the window nor refreshes the transfer, which times out as if the peer
// were silent.
TEST_F(FileTransferSendTest, KeepsToTheWindowAndTimesOutOnAcksThatSayNothing) {
    const Bytes data = pattern_bytes(16 * 1024, 6);
    const std::string source = dir.file("s.bin");
    ASSERT_TRUE(create_binary_file(source.c_str(), data.data(), data.size()));
    struct Row {
        const char* name;
        uint64_t lie;
    } rows[] = {
        {"beyond what was sent", data.size() * 4},
        {"the same as the last", 2048},
        {"behind the last", 1024},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        unit.reset();
        FileTransferConfig config = config_with_temp();
        config.chunk_size = 1024;
        config.window = 4096;
        config.idle_timeout_s = 1;
        start(config);
        ASSERT_EQ(unit->service.send_file(kPeer, source), 1u);
        unit->receive(kPeer, transfer::write_answer({1, true, 0}));
        EXPECT_TRUE(settles_at(4)) << "four chunks fill the window";
        unit->receive(kPeer, transfer::write_ack({1, 2048}));
        EXPECT_TRUE(settles_at(6));
        const std::vector<ChunkMessage> sent = chunks();
        for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i].offset, i * 1024);

        std::atomic<bool> stop{false};
        std::thread liar([&] {
            while (!stop) {
                unit->receive(kPeer, transfer::write_ack({1, row.lie}));
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
        auto done = unit->network.wait_for<ResultMessage>({}, std::chrono::seconds(8));
        stop = true;
        liar.join();
        ASSERT_TRUE(done);
        EXPECT_FALSE(done->ok);
        EXPECT_EQ(done->side, Side::SenderOffers);
        EXPECT_EQ(chunks().size(), 6u);
        EXPECT_TRUE(logged(capture, "outgoing transfer 1 timed out")) << capture.text();
    }
}

// A transfer whose window is full leaves its sender thread: with one
// thread, a second transfer is sent whole while the first waits for an
// Ack, and the Ack that opens the first's window sends it on.
TEST_F(FileTransferSendTest, FullWindowDoesNotHoldTheSenderThread) {
    FileTransferConfig config = config_with_temp();
    config.chunk_size = 1024;
    config.window = 4096;
    config.sender_threads = 1;
    start(config);
    const Bytes data = pattern_bytes(16 * 1024, 8);
    const std::string source = dir.file("s.bin");
    ASSERT_TRUE(create_binary_file(source.c_str(), data.data(), data.size()));
    ASSERT_EQ(unit->service.send_file(kPeer, source), 1u);
    ASSERT_EQ(unit->service.send_file(kPeer, source), 2u);
    unit->receive(kPeer, transfer::write_answer({1, true, 0}));
    ASSERT_TRUE(settles_at(4));
    auto chunks_of = [&](uint64_t id) {
        size_t n = 0;
        for (const ChunkMessage& c : chunks()) n += c.id == id ? 1 : 0;
        return n;
    };
    unit->receive(kPeer, transfer::write_answer({2, true, 0}));
    for (uint64_t acked = 4096; acked < data.size(); acked += 4096) {
        ASSERT_TRUE(wait_until([&] { return chunks_of(2) >= acked / 1024; })) << "at " << acked << " B";
        unit->receive(kPeer, transfer::write_ack({2, acked}));
    }
    auto end = unit->network.wait_for<FileEndMessage>([](const FileEndMessage& e) { return e.id == 2; });
    ASSERT_TRUE(end);
    EXPECT_EQ(end->sha256, sha256_of(data));
    EXPECT_EQ(chunks_of(1), 4u);
    unit->receive(kPeer, transfer::write_ack({1, 4096}));
    EXPECT_TRUE(wait_until([&] { return chunks_of(1) == 8; }));
}

// An accepted transfer waiting for a sender thread is not idle: its clock
// starts when it is first pumped. The only thread is held opening the first
// transfer's file, which has become a FIFO nobody writes.
TEST_F(FileTransferSendTest, AcceptedTransferWaitingForASenderThreadDoesNotTimeOut) {
    FileTransferConfig config = config_with_temp();
    config.chunk_size = 1024;
    config.window = 4096;
    config.sender_threads = 1;
    config.idle_timeout_s = 1;
    start(config);
    const Bytes data = pattern_bytes(8192, 9);
    const std::string held = dir.file("held.bin");
    const std::string waiting = dir.file("waiting.bin");
    ASSERT_TRUE(create_binary_file(held.c_str(), data.data(), data.size()));
    ASSERT_TRUE(create_binary_file(waiting.c_str(), data.data(), data.size()));
    ASSERT_EQ(unit->service.send_file(kPeer, held), 1u);
    ASSERT_EQ(unit->service.send_file(kPeer, waiting), 2u);
    ASSERT_TRUE(delete_file(held.c_str()));
    ASSERT_EQ(::mkfifo(held.c_str(), 0600), 0);
    // Lets the held open return (and the thread go), whatever the test saw.
    auto release = [&] {
        const int fd = ::open(held.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
        return fd >= 0;
    };
    struct Release {
        std::function<bool()> fn;
        ~Release() { fn(); }
    } guard{release};
    // A resume offset makes the loop read the prefix first.
    unit->receive(kPeer, transfer::write_answer({1, true, 1000}));
    unit->receive(kPeer, transfer::write_answer({2, true, 0}));
    // Two timer rounds: long past the idle time-out of a clock started at
    // the answer.
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));
    EXPECT_FALSE(unit->network.wait_for<ResultMessage>([](const ResultMessage& r) { return r.id == 2; },
                                                        std::chrono::milliseconds(0)));
    EXPECT_TRUE(release()) << "the sender thread was held opening the FIFO";
    EXPECT_TRUE(wait_until([&] {
        for (const ChunkMessage& c : chunks()) {
            if (c.id == 2) return true;
        }
        return false;
    })) << capture.text();
}

TEST_F(FileTransferSendTest, ResumeOffsetSkipsThePrefixButNotItsDigest) {
    start(config_with_temp());
    const Bytes data = pattern_bytes(70000, 7);
    const std::string source = dir.file("s.bin");
    ASSERT_TRUE(create_binary_file(source.c_str(), data.data(), data.size()));
    ASSERT_EQ(unit->service.send_file(kPeer, source), 1u);
    unit->receive(kPeer, transfer::write_answer({1, true, 1000}));
    auto end = unit->network.wait_for<FileEndMessage>();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->sha256, sha256_of(data));
    const std::vector<ChunkMessage> sent = chunks();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].offset, 1000u);
    EXPECT_EQ(sent[0].data.size(), 65536u);
    EXPECT_EQ(sent[1].offset, 66536u);
    EXPECT_TRUE(logged(capture, "Send [1] resuming at 1000 B"));
    unit->receive(kPeer, transfer::write_result(1, true, Side::SenderReceives));
    EXPECT_TRUE(wait_until([&] { return heard.completion_of(source) == true; }));
}

TEST_F(FileTransferSendTest, EmptyFileIsOnlyAFileEnd) {
    start(config_with_temp());
    const std::string source = dir.file("empty");
    ASSERT_TRUE(create_file(source.c_str(), ""));
    ASSERT_EQ(unit->service.send_file(kPeer, source), 1u);
    EXPECT_EQ(unit->service.send_file(kPeer, dir.path()), 0u) << "a folder is no file";
    EXPECT_TRUE(logged(capture, "send_file: not a file: " + dir.path()));
    unit->receive(kPeer, transfer::write_answer({1, true, 0}));
    auto end = unit->network.wait_for<FileEndMessage>();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->sha256, sha256_of({}));
    EXPECT_TRUE(chunks().empty());
}

}  // namespace
}  // namespace libkvel
