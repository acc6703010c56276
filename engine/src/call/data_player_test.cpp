#include "engine/src/call/data_player.h"

#include "engine/src/call/call_testing.h"
#include "engine/src/media/media_testing.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tolvenbridge {
namespace {

using testing::FakeClock;
using testing::Member;
using testing::Room;

// Waits are on what the worker must do, never on how fast: the deadline only
// keeps a broken build from hanging.
constexpr auto kPatience = std::chrono::seconds(60);

// Until the condition holds or patience runs out; whether it holds.
template <typename F>
bool eventually(F condition) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Keeps every write; fails the ones it is told to.
class FakeOutput final : public TsOutput {
public:
    Result<void> write(std::span<const uint8_t> bytes) override {
        std::lock_guard lock(mutex_);
        ++writes_;
        if (failing_ > 0) {
            --failing_;
            changed_.notify_all();
            return ErrorCode::Unavailable;
        }
        bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
        changed_.notify_all();
        return {};
    }
    bool wait_for_bytes(size_t n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kPatience, [&] { return bytes_.size() >= n; });
    }
    bool wait_for_writes(size_t n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kPatience, [&] { return writes_ >= n; });
    }
    std::vector<uint8_t> bytes() {
        std::lock_guard lock(mutex_);
        return bytes_;
    }
    void fail_next(int n) {
        std::lock_guard lock(mutex_);
        failing_ = n;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<uint8_t> bytes_;
    size_t writes_ = 0;
    int failing_ = 0;
};

// Appends to a file, as a local player reading the file would want it.
class FileOutput final : public TsOutput {
public:
    explicit FileOutput(const std::filesystem::path& path) : file_(path, std::ios::binary | std::ios::trunc) {}
    Result<void> write(std::span<const uint8_t> bytes) override {
        file_.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        file_.flush();
        if (!file_) return ErrorCode::Internal;
        return {};
    }

private:
    std::ofstream file_;
};

StreamDescription data_stream(int64_t latency) {
    StreamDescription d;
    d.id = 7;
    d.codec = Codec::MpegTs;
    d.format = DataInfo{};
    d.latency = latency;
    d.name = "feed";
    return d;
}

EncodedFrame data_frame(int64_t n, int64_t t, std::vector<uint8_t> bytes) {
    EncodedFrame f = testing::frame(n, t);
    f.stream_id = 7;
    f.payload = Buffer::copy_of({bytes.data(), bytes.size()});
    return f;
}

std::vector<uint8_t> bytes_of(int64_t n) { return std::vector<uint8_t>(3, static_cast<uint8_t>(n)); }

// A publisher offering a data stream to a member whose session the player uses.
struct Stage {
    explicit Stage(int64_t latency) : description(data_stream(latency)) {
        room.link(publisher, viewer);
        EXPECT_TRUE(publisher.session->publish(description).ok());
        room.pump();
    }
    DataPlayer make(TsOutput& output, DataPlayerConfig config = {}) {
        return DataPlayer(*viewer.session, publisher.id, description, output, config, clock);
    }
    Room room;
    Member& publisher = room.add(1);
    Member& viewer = room.add(2);
    StreamDescription description;
    FakeClock clock{testing::kStart};
};

TEST(DataPlayerTest, StartRefusals) {
    Stage stage(100'000);
    FakeOutput out;
    DataPlayer player(*stage.viewer.session, stage.publisher.id, stage.description, out, {}, stage.clock);
    ASSERT_TRUE(player.start().ok());
    EXPECT_EQ(player.start().error(), ErrorCode::InvalidArgument) << "started twice";

    DataPlayer video(*stage.viewer.session, stage.publisher.id, testing::camera(), out, {}, stage.clock);
    EXPECT_EQ(video.start().error(), ErrorCode::InvalidArgument);

    StreamDescription unknown = stage.description;
    unknown.id = 9;
    DataPlayer unoffered(*stage.viewer.session, stage.publisher.id, unknown, out, {}, stage.clock);
    EXPECT_FALSE(unoffered.start().ok());
    unoffered.receive(data_frame(1, 0, bytes_of(1)));
    EXPECT_EQ(unoffered.stats().received, 0u) << "a failed start leaves the worker stopped";

    DataPlayer overridden(*stage.viewer.session, stage.publisher.id, stage.description, out,
                          DataPlayerConfig{250'000}, stage.clock);
    EXPECT_EQ(overridden.stats().latency, 250'000);
    EXPECT_EQ(player.stats().latency, 100'000);
}

// Frames carry time n x 10 ms and all arrive at the clock's start; with a
// 100 ms latency none is due until the fake clock moves.
TEST(DataPlayerTest, WritesInNumberOrderOnceDue) {
    struct Row {
        const char* name;
        std::vector<int64_t> arrivals;
        std::vector<int64_t> written;
        uint64_t late, lost;
    };
    const Row rows[] = {
        {"5, 3, 4 are written 3, 4, 5", {5, 3, 4}, {3, 4, 5}, 0, 0},
        {"a queued number again is dropped", {3, 4, 4}, {3, 4}, 1, 0},
        {"with 1 and 3 only, 2 is lost", {1, 3}, {1, 3}, 0, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Stage stage(100'000);
        FakeOutput out;
        DataPlayer player = stage.make(out);
        ASSERT_TRUE(player.start().ok());
        for (int64_t n : row.arrivals) player.receive(data_frame(n, n * 10'000, bytes_of(n)));
        EXPECT_TRUE(out.bytes().empty()) << "the clock has not moved";
        std::vector<uint8_t> expected;
        for (int64_t n : row.written) {
            const auto b = bytes_of(n);
            expected.insert(expected.end(), b.begin(), b.end());
        }
        stage.clock.advance(1'000'000);
        ASSERT_TRUE(out.wait_for_bytes(expected.size()));
        EXPECT_EQ(out.bytes(), expected);
        // The player books the bytes once the write has returned.
        ASSERT_TRUE(eventually([&] { return player.stats().bytes == expected.size(); }));
        // Already written: late.
        player.receive(data_frame(row.written.front(), 0, bytes_of(0)));
        const DataPlayerStats s = player.stats();
        EXPECT_EQ(s.received, row.arrivals.size() + 1);
        EXPECT_EQ(s.released, row.written.size());
        EXPECT_EQ(s.late, row.late + 1);
        EXPECT_EQ(s.lost, row.lost);
        EXPECT_EQ(s.bytes, expected.size());
        EXPECT_EQ(s.forced, 0u);
    }
}

TEST(DataPlayerTest, FinishWritesWhatIsQueuedThenEnds) {
    Stage stage(20'000);
    FakeOutput out;
    DataPlayer player = stage.make(out);
    ASSERT_TRUE(player.start().ok());
    player.receive(data_frame(1, 0, bytes_of(1)));
    player.finish();
    player.receive(data_frame(2, 10'000, bytes_of(2)));
    EXPECT_EQ(player.stats().received, 1u) << "dropped after finish";
    EXPECT_FALSE(player.finished()) << "a frame is still queued";
    stage.clock.advance(1'000'000);
    ASSERT_TRUE(out.wait_for_bytes(3));
    EXPECT_TRUE(eventually([&] { return player.finished(); }));
    EXPECT_EQ(out.bytes(), bytes_of(1));
}

// With an hour's latency and a clock that never moves, only the capacity can
// let a frame out: the 8193rd frame wakes the worker and forces the first
// one out at once.
TEST(DataPlayerTest, TheFrameAboveTheCapacityIsWrittenAtOnce) {
    Stage stage(30'000'000);
    FakeOutput out;
    DataPlayer player = stage.make(out, DataPlayerConfig{3'600'000'000});
    ASSERT_TRUE(player.start().ok());
    for (int64_t n = 1; n <= 8192; ++n) player.receive(data_frame(n, 0, bytes_of(n)));
    EXPECT_TRUE(out.bytes().empty());
    player.receive(data_frame(8193, 0, bytes_of(8193)));
    ASSERT_TRUE(out.wait_for_bytes(3));
    EXPECT_EQ(out.bytes(), bytes_of(1));
    EXPECT_EQ(player.stats().forced, 1u);
}

TEST(DataPlayerTest, AFailedWriteIsCountedAndTheNextTried) {
    Stage stage(20'000);
    FakeOutput out;
    out.fail_next(1);
    DataPlayer player = stage.make(out);
    ASSERT_TRUE(player.start().ok());
    player.receive(data_frame(1, 0, bytes_of(1)));
    stage.clock.advance(1'000'000);
    ASSERT_TRUE(out.wait_for_writes(1));
    player.receive(data_frame(2, 10'000, bytes_of(2)));
    stage.clock.advance(1'000'000);
    ASSERT_TRUE(out.wait_for_bytes(3));
    EXPECT_EQ(out.bytes(), bytes_of(2));
    ASSERT_TRUE(eventually([&] { return player.stats().bytes == 3; }));
    const DataPlayerStats s = player.stats();
    EXPECT_EQ(s.write_failures, 1u);
    EXPECT_EQ(s.bytes, 3u);
}

// A transport stream cut into frames of seven packets, each arriving up to
// four places out of order but well within the latency, comes out of the
// file byte for byte and still probes as a stream.
TEST(DataPlayerTest, AShuffledTransportStreamIsWrittenUnchanged) {
    std::ifstream in(std::string(TB_SOURCE_DIR) + "/engine/src/call/testdata/transport/test_pattern.ts",
                     std::ios::binary);
    const std::vector<uint8_t> ts((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(ts.size(), 188u * 7 * 8);
    const auto path = std::filesystem::temp_directory_path() / ("data-player-" + std::to_string(getpid()) + ".ts");
    {
        Stage stage(200'000);
        FileOutput out(path);
        DataPlayer player = stage.make(out);
        ASSERT_TRUE(player.start().ok());
        constexpr size_t kChunk = 188 * 7;
        std::vector<EncodedFrame> frames;
        for (size_t at = 0, n = 0; at < ts.size(); at += kChunk, ++n) {
            const size_t len = std::min(kChunk, ts.size() - at);
            frames.push_back(data_frame(static_cast<int64_t>(n), static_cast<int64_t>(n) * 10'000,
                                        std::vector<uint8_t>(ts.begin() + static_cast<ptrdiff_t>(at),
                                                             ts.begin() + static_cast<ptrdiff_t>(at + len))));
        }
        // Reverse every run of five: a frame is at most four places from its turn.
        for (size_t at = 0; at + 5 <= frames.size(); at += 5) std::reverse(frames.begin() + at, frames.begin() + at + 5);
        for (EncodedFrame& f : frames) {
            player.receive(std::move(f));
            stage.clock.advance(10'000);
        }
        player.finish();
        stage.clock.advance(1'000'000);
        ASSERT_TRUE(eventually([&] { return player.finished(); }));
        const DataPlayerStats s = player.stats();
        EXPECT_EQ(s.late, 0u);
        EXPECT_EQ(s.lost, 0u);
        EXPECT_EQ(s.bytes, ts.size());
    }
    std::ifstream written(path, std::ios::binary);
    const std::vector<uint8_t> out((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(out == ts) << "the output differs from the stream";

    if (std::system("command -v ffprobe > /dev/null 2>&1") != 0) {
        std::filesystem::remove(path);
        GTEST_SKIP() << "ffprobe is not installed";
    }
    const std::string probe = "ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + path.string() + "'";
    FILE* p = popen(probe.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string answer;
    char buf[256];
    while (fgets(buf, sizeof buf, p) != nullptr) answer += buf;
    const int status = pclose(p);
    std::filesystem::remove(path);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(answer.substr(0, 10), "mpeg2video");
}

// The network thread pushes while another thread finishes and reads
// statistics; the worker writes meanwhile. Every frame is written, in order.
TEST(DataPlayerTest, PushFinishAndStatisticsFromOtherThreads) {
    Stage stage(1'000);
    FakeOutput out;
    DataPlayer player = stage.make(out);
    ASSERT_TRUE(player.start().ok());
    constexpr int64_t kFrames = 2000;
    std::thread network([&] {
        for (int64_t n = 0; n < kFrames; ++n) {
            player.receive(data_frame(n, n, bytes_of(n)));
            if (n % 100 == 0) stage.clock.advance(100'000);
        }
    });
    std::thread reader([&] {
        for (int i = 0; i < 200; ++i) (void)player.stats();
    });
    network.join();
    reader.join();
    player.finish();
    stage.clock.advance(1'000'000);
    ASSERT_TRUE(out.wait_for_bytes(3 * kFrames));
    std::vector<uint8_t> expected;
    for (int64_t n = 0; n < kFrames; ++n) {
        const auto b = bytes_of(n);
        expected.insert(expected.end(), b.begin(), b.end());
    }
    EXPECT_EQ(out.bytes(), expected);
}

}  // namespace
}  // namespace tolvenbridge
