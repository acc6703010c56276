// The file-transfer service between two real nodes on loopback, over UDP
// and over TCP: a generated sparse file and a folder of 1,000 small files
// arrive byte for byte, a transfer cut by a link reset resumes from what was
// written, and two peers fetching from each other at once keep one transfer
// running when the other is cancelled.
#include "libkvel/transfer/file_transfer.h"

#include "libkvel/security/test_support.h"
#include "libkvel/transfer/transfer_testing.h"

#include <gtest/gtest.h>

#include <string>

namespace libkvel {
namespace {

using test_support::logged;
using testing::list_files;
using testing::make_sparse_file;
using testing::pattern_bytes;
using testing::same_file_bytes;
using testing::sha256_of_file;
using testing::TransferPair;
using testing::wait_until;

void pause_sending(testing::TransferEnd& receiver, testing::TransferEnd& sender, uint64_t id) {
    testing::steer_sending(receiver, sender, id, transfer::MessageKind::Pause);
}

class FileTransferNodesTest : public ::testing::TestWithParam<TransportKind> {
protected:
    FileTransferConfig config() {
        FileTransferConfig config;
        config.temp_dir = dir.file("partial");
        return config;
    }

    LogCapture capture{LogLevel::Info};
    TempDir dir;
};

TEST_P(FileTransferNodesTest, FileAndFolderArriveByteForByte) {
    TransferPair pair(GetParam(), config());
    ASSERT_TRUE(pair.started);
    const std::string source = dir.file("big.bin");
    ASSERT_TRUE(make_sparse_file(source, 64ull << 20, 1 << 20, 8192));
    const std::string folder = dir.file("many");
    for (int i = 0; i < 1000; ++i) {
        const std::string path = folder + "/d" + std::to_string(i % 10) + "/f" + std::to_string(i);
        const Bytes bytes = pattern_bytes(static_cast<size_t>((i * 37) % 3000), static_cast<uint64_t>(i));
        ASSERT_TRUE(create_directories(get_parent_directory(path.c_str()).c_str()));
        ASSERT_TRUE(create_binary_file(path.c_str(), bytes.data(), bytes.size()));
    }
    const std::string into = dir.file("received");
    pair.b.accept_into(into);

    ASSERT_NE(pair.a.service->send_file(pair.b.id(), source), 0u);
    EXPECT_EQ(pair.b.wait_completion(into + "/big.bin"), true) << capture.text();
    EXPECT_EQ(pair.a.wait_completion(source), true);
    EXPECT_EQ(sha256_of_file(into + "/big.bin"), sha256_of_file(source));
    EXPECT_TRUE(same_file_bytes(into + "/big.bin", source));

    const std::string folder_into = dir.file("folder");
    pair.b.accept_into(folder_into);
    ASSERT_NE(pair.a.service->send_directory(pair.b.id(), folder), 0u);
    EXPECT_EQ(pair.b.wait_completion(folder_into), true) << capture.text();
    EXPECT_EQ(pair.a.wait_completion(folder), true);
    const auto sent = list_files(folder);
    ASSERT_EQ(sent.size(), 1000u);
    EXPECT_EQ(list_files(folder_into), sent);
    for (const auto& [relative, size] : sent) {
        ASSERT_TRUE(same_file_bytes(folder + "/" + relative, folder_into + "/" + relative)) << relative;
    }
    EXPECT_TRUE(list_files(dir.file("partial")).empty());
}

// The receiver keeps its own partial file; after the link is reset and the
// nodes meet again, the new offer resumes where the written bytes end.
TEST_P(FileTransferNodesTest, TransferCutByALinkResetResumesFromWhatWasWritten) {
    TransferPair pair(GetParam(), config());
    ASSERT_TRUE(pair.started);
    const uint64_t size = 32ull << 20;
    const std::string source = dir.file("src.bin");
    ASSERT_TRUE(make_sparse_file(source, size, 65536, 4096));
    const std::string destination = dir.file("dst.bin");
    const std::string partial = dir.file("keep/dst.part");
    std::atomic<int64_t> resumed_at{-1};
    pair.b.set_answer([&](FileTransfer& s, const FileTransfer::Offer& offer) {
        resumed_at = get_file_size(partial.c_str());
        s.accept(offer.peer, offer.id, destination, partial);
    });
    const uint64_t first = pair.a.service->send_file(pair.b.id(), source);
    ASSERT_NE(first, 0u);
    ASSERT_TRUE(wait_until([&] { return pair.b.received.load() >= (4u << 20); }, std::chrono::seconds(30)));
    // Holds the sender still, so that the reset finds the file part way.
    pause_sending(pair.b, pair.a, first);
    pair.reset_link();
    EXPECT_EQ(pair.b.wait_completion(destination), false);
    EXPECT_TRUE(logged(capture, "Receive [" + std::to_string(first) + "] failed: peer disconnected"));
    ASSERT_TRUE(wait_until([&] { return !pair.a.node->find_peer(pair.b.id()) && !pair.b.node->find_peer(pair.a.id()); }));
    const int64_t kept = get_file_size(partial.c_str());
    ASSERT_GE(kept, 4 << 20) << "the written part stays for a later resume";
    ASSERT_LT(static_cast<uint64_t>(kept), size);

    ASSERT_TRUE(pair.connect());
    const uint64_t second = pair.a.service->send_file(pair.b.id(), source);
    ASSERT_TRUE(wait_until([&] { return pair.b.completions().size() == 2; }, std::chrono::seconds(60)))
        << capture.text();
    EXPECT_EQ(pair.b.completions().back().ok, true) << capture.text();
    EXPECT_GE(resumed_at.load(), kept);
    EXPECT_TRUE(logged(capture, "Send [" + std::to_string(second) + "] resuming at " +
                                    std::to_string(resumed_at.load()) + " B"))
        << capture.text();
    EXPECT_TRUE(same_file_bytes(destination, source));
    EXPECT_FALSE(file_exists(partial.c_str()));
}

// Both services number their first offer 1; cancelling one of the two
// transfers of id 1 leaves the other one running to its end.
TEST_P(FileTransferNodesTest, PeersFetchingFromEachOtherCancelOneAndKeepTheOther) {
    TransferPair pair(GetParam(), config());
    ASSERT_TRUE(pair.started);
    const std::string from_a = dir.file("from_a.bin");
    const std::string from_b = dir.file("from_b.bin");
    ASSERT_TRUE(make_sparse_file(from_a, 12ull << 20, 65536, 4096));
    ASSERT_TRUE(make_sparse_file(from_b, 256ull << 20, 32768, 4096));
    pair.a.accept_into(dir.file("at_a"));
    pair.b.accept_into(dir.file("at_b"));
    ASSERT_EQ(pair.a.service->send_file(pair.b.id(), from_a), 1u);
    ASSERT_EQ(pair.b.service->send_file(pair.a.id(), from_b), 1u);
    ASSERT_TRUE(wait_until([&] { return pair.a.received.load() >= (1u << 20); }, std::chrono::seconds(30)));
    // b's sending is held (its receiving of id 1 is not), so that it is
    // still running when a cancels it.
    pause_sending(pair.a, pair.b, 1);

    ASSERT_TRUE(pair.a.service->cancel(pair.b.id(), 1, FileTransfer::Direction::Receiving));
    EXPECT_EQ(pair.b.wait_completion(from_b), false) << "b's sending was the one cancelled";
    EXPECT_EQ(pair.b.wait_completion(dir.file("at_b/from_a.bin")), true) << capture.text();
    EXPECT_EQ(pair.a.wait_completion(from_a), true);
    EXPECT_TRUE(same_file_bytes(dir.file("at_b/from_a.bin"), from_a));
    EXPECT_FALSE(file_exists(dir.file("at_a/from_b.bin").c_str()));
    EXPECT_TRUE(wait_until([&] { return list_files(dir.file("partial")).empty(); }));
}

INSTANTIATE_TEST_SUITE_P(Transports, FileTransferNodesTest, ::testing::Values(TransportKind::udp, TransportKind::tcp),
                         testing::transport_case_name);

}  // namespace
}  // namespace libkvel
