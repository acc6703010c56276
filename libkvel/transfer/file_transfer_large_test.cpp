// A 1 GB generated file between two real nodes on loopback, over UDP and
// over TCP, checked byte for byte and by SHA-256. Labelled slow: the
// regular suite sends a smaller file the same way.
#include "libkvel/transfer/file_transfer.h"

#include "libkvel/transfer/transfer_testing.h"

#include <gtest/gtest.h>

#include <string>

namespace libkvel {
namespace {

using testing::make_sparse_file;
using testing::same_file_bytes;
using testing::sha256_of_file;
using testing::TransferPair;

class FileTransferLargeTest : public ::testing::TestWithParam<TransportKind> {};

TEST_P(FileTransferLargeTest, OneGigabyteFileArrivesByteForByte) {
    Logger::instance().set_level(LogLevel::Warn);
    TempDir dir;
    FileTransferConfig config;
    config.temp_dir = dir.file("partial");
    TransferPair pair(GetParam(), config);
    ASSERT_TRUE(pair.started);
    const std::string source = dir.file("big.bin");
    // Holes with a generated block in every MiB: little disk for the source.
    ASSERT_TRUE(make_sparse_file(source, 1ull << 30, 1 << 20, 16384));
    const std::string into = dir.file("received");
    pair.b.accept_into(into);
    ASSERT_NE(pair.a.service->send_file(pair.b.id(), source), 0u);
    ASSERT_EQ(pair.b.wait_completion(into + "/big.bin", std::chrono::seconds(600)), true);
    EXPECT_EQ(pair.a.wait_completion(source), true);
    EXPECT_EQ(sha256_of_file(into + "/big.bin"), sha256_of_file(source));
    EXPECT_TRUE(same_file_bytes(into + "/big.bin", source));
}

INSTANTIATE_TEST_SUITE_P(Transports, FileTransferLargeTest, ::testing::Values(TransportKind::udp, TransportKind::tcp),
                         testing::transport_case_name);

}  // namespace
}  // namespace libkvel
