// The file exchange on real nodes over loopback UDP, each with the media
// service and the file-transfer service: fetches that end at the member
// with the right file, members that lack it, send another file, stall,
// leave or flood, files already on disk from an earlier call, and a fetch
// stopped while the other direction keeps running. Each exchange runs on a
// clock the test moves, so that waits of 15 s and 1 s pass at once.
#include "engine/src/call/file_exchange.h"

#include "engine/src/call/call_testing.h"
#include "engine/src/call/file_name.h"
#include "libkvel/core/logger_testing.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <thread>

namespace tolvenbridge {
namespace {

using libkvel::Bytes;
using libkvel::PeerId;
using libkvel::testing::pattern_bytes;
using libkvel::testing::same_file_bytes;
using libkvel::testing::wait_until;
using testing::attachment_of;
using testing::ExchangeNode;
using testing::ExchangeNodeOptions;
using testing::start_room;
using testing::write_file;
using namespace std::chrono_literals;

constexpr int64_t kSecond = 1'000'000;

// A member without an exchange, whose answers the test gives.
ExchangeNodeOptions played_by_hand() {
    ExchangeNodeOptions options;
    options.exchange = false;
    return options;
}

std::string stored_at(const ExchangeNode& n, const ChatAttachment& a) {
    return n.files() + "/" + to_hex(a.file_id) + "/" + clean_file_name(a.name);
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// What a member holds under the attachment's id.
enum class Holds { Nothing, OtherContent, Right };

TEST(FileExchangeTest, FetchEndsAtTheMemberWithTheRightFile) {
    struct Case {
        const char* name;
        std::string file_name;
        std::vector<Holds> members;  // the first is the author
        bool found;
        bool warned;
        bool stranger_first = false;  // the author is a peer the session cannot reach
    } cases[] = {
        {"author without it, one with another file, one with it", "photo.jpg",
         {Holds::Nothing, Holds::OtherContent, Holds::Right}, true, true},
        {"only another file", "photo.jpg", {Holds::Nothing, Holds::OtherContent}, false, true},
        {"a device name", "con.txt", {Holds::Right}, true, false},
        {"a name that climbs out", "../../escape", {Holds::Right}, true, false},
        {"an author out of reach", "photo.jpg", {Holds::Right}, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        libkvel::LogCapture log(libkvel::LogLevel::Info);
        const Bytes right = pattern_bytes(300'000, 1);
        const Bytes other = pattern_bytes(300'000, 2);
        const ChatAttachment attachment = attachment_of(right, c.file_name);
        ExchangeNode fetcher;
        std::vector<std::unique_ptr<ExchangeNode>> members;
        std::vector<ExchangeNode*> room{&fetcher};
        for (Holds h : c.members) {
            members.push_back(std::make_unique<ExchangeNode>());
            ExchangeNode& m = *members.back();
            room.push_back(&m);
            if (h != Holds::Nothing) {
                m.exchange->share(attachment.file_id, write_file(m.dir.file("held"), h == Holds::Right ? right : other));
            }
        }
        ASSERT_TRUE(start_room(room));
        const PeerId stranger = testing::peer(0x5a);
        if (c.stranger_first) fetcher.set_members({stranger, members[0]->id()});

        fetcher.exchange->fetch(attachment, c.stranger_first ? stranger : members[0]->id());
        const auto result = fetcher.wait_done(attachment.file_id);
        ASSERT_TRUE(result.has_value());
        const std::string destination = stored_at(fetcher, attachment);
        EXPECT_EQ(destination.substr(destination.rfind('/') + 1), clean_file_name(c.file_name));
        if (c.found) {
            ASSERT_TRUE(result->ok()) << error_name(result->error());
            EXPECT_EQ(result->value(), destination);
            EXPECT_TRUE(same_file_bytes(destination, members.back()->dir.file("held")));
            EXPECT_EQ(fetcher.exchange->path_of(attachment.file_id), destination) << "now held for others";
        } else {
            ASSERT_FALSE(result->ok());
            EXPECT_EQ(result->error(), ErrorCode::Unavailable);
            EXPECT_FALSE(exists(destination)) << "the other file is deleted";
            EXPECT_NE(log.text().find("nobody here has " + short_file_id(attachment.file_id)), std::string::npos);
        }
        for (const auto& m : members) EXPECT_EQ(m->times_asked(attachment.file_id), 1u) << "each member asked once";
        const std::string warning = "sent another file for " + short_file_id(attachment.file_id);
        EXPECT_EQ(log.text().find(warning) != std::string::npos, c.warned) << log.text();
        EXPECT_EQ(log.text().find("offered no"), std::string::npos) << "nobody was waited for";
    }
}

// The files folder outlives calls: what an earlier call fetched is found on
// disk before anyone is asked, and what lies there under another content
// goes first.
TEST(FileExchangeTest, FileFromAnEarlierCallIsFoundOnDisk) {
    enum class There { RightFile, OtherFile, LinkToTheRightFile, HeldByPath };
    struct Case {
        const char* name;
        There there;
        bool asks;
    } cases[] = {
        {"the right file", There::RightFile, false},
        {"another file", There::OtherFile, true},
        {"a link to the right file", There::LinkToTheRightFile, true},
        {"a file shared in this call", There::HeldByPath, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        libkvel::LogCapture log(libkvel::LogLevel::Info);
        const Bytes right = pattern_bytes(100'000, 3);
        const ChatAttachment attachment = attachment_of(right, "notes.txt");
        ExchangeNode fetcher;
        ExchangeNode holder;
        holder.exchange->share(attachment.file_id, write_file(holder.dir.file("held"), right));
        ASSERT_TRUE(start_room({&fetcher, &holder}));

        const std::string destination = stored_at(fetcher, attachment);
        ASSERT_TRUE(libkvel::create_directories((fetcher.files() + "/" + to_hex(attachment.file_id)).c_str()));
        const std::string outside = write_file(fetcher.dir.file("outside"), right);
        switch (c.there) {
        case There::RightFile: write_file(destination, right); break;
        case There::OtherFile: write_file(destination, pattern_bytes(100'000, 4)); break;
        case There::LinkToTheRightFile: ASSERT_EQ(::symlink(outside.c_str(), destination.c_str()), 0); break;
        case There::HeldByPath: fetcher.exchange->share(attachment.file_id, outside); break;
        }

        fetcher.exchange->fetch(attachment, holder.id());
        const auto result = fetcher.wait_done(attachment.file_id);
        ASSERT_TRUE(result.has_value());
        ASSERT_TRUE(result->ok());
        EXPECT_EQ(result->value(), c.there == There::HeldByPath ? outside : destination);
        EXPECT_EQ(holder.times_asked(attachment.file_id), c.asks ? 1u : 0u);
        EXPECT_TRUE(same_file_bytes(result->value(), outside));
        struct stat st {};
        ASSERT_EQ(::lstat(result->value().c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << "a link is replaced, never followed";
        EXPECT_TRUE(same_file_bytes(outside, holder.dir.file("held"))) << "the link's target is untouched";
        EXPECT_EQ(log.text().find("fetching") != std::string::npos, c.asks);
    }
}

// A member's repeated question for a file being offered to it opens no
// second transfer; once that transfer ends, the member may ask again.
TEST(FileExchangeTest, RepeatedQuestionsOpenOneTransfer) {
    const Bytes bytes = pattern_bytes(50'000, 5);
    const ChatAttachment attachment = attachment_of(bytes, "a.bin");
    ExchangeNode holder;
    holder.exchange->share(attachment.file_id, write_file(holder.dir.file("held"), bytes));
    ExchangeNode asker(played_by_hand());
    std::mutex mutex;
    std::vector<libkvel::FileTransfer::Offer> offers;
    asker.transfer->on_offer = [&](const libkvel::FileTransfer::Offer& offer) {
        std::lock_guard lock(mutex);
        offers.push_back(offer);
    };
    auto offer_count = [&] {
        std::lock_guard lock(mutex);
        return offers.size();
    };
    ASSERT_TRUE(start_room({&holder, &asker}));

    for (int i = 0; i < 20; ++i) ASSERT_TRUE(asker.session().ask_file(holder.id(), attachment.file_id).ok());
    ASSERT_TRUE(wait_until([&] { return holder.times_asked(attachment.file_id) == 20; }, 10s));
    ASSERT_TRUE(wait_until([&] { return offer_count() >= 1; }, 10s));
    std::this_thread::sleep_for(300ms);  // room for offers that should not come
    EXPECT_EQ(offer_count(), 1u);

    asker.transfer->reject(holder.id(), offers[0].id);
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(asker.session().ask_file(holder.id(), attachment.file_id).ok());
    EXPECT_TRUE(wait_until([&] { return offer_count() == 2; }, 10s)) << "a new question after the end";
}

// Offers are matched to fetches by sender and size, so one member is asked
// for one file of a size at a time; the other waits in steps of 1 s
// without a log line.
TEST(FileExchangeTest, SameSizeFetchesFromOneMemberWaitTheirTurn) {
    libkvel::LogCapture log(libkvel::LogLevel::Info);
    const Bytes x = pattern_bytes(200'000, 6);
    const Bytes y = pattern_bytes(200'000, 7);
    const ChatAttachment ax = attachment_of(x, "x.bin");
    const ChatAttachment ay = attachment_of(y, "y.bin");
    ExchangeNode fetcher;
    ExchangeNode holder;
    holder.exchange->share(ax.file_id, write_file(holder.dir.file("x"), x));
    holder.exchange->share(ay.file_id, write_file(holder.dir.file("y"), y));
    // The holder's answers wait until the test lets them go.
    std::atomic<bool> answering{false};
    std::vector<std::pair<PeerId, FileId>> held_back;
    std::mutex mutex;
    holder.set_on_asked([&](const PeerId& p, const FileId& f) {
        if (answering) {
            holder.exchange->asked(p, f);
            return;
        }
        std::lock_guard lock(mutex);
        held_back.emplace_back(p, f);
    });
    ASSERT_TRUE(start_room({&fetcher, &holder}));

    fetcher.exchange->fetch(ax, holder.id());
    fetcher.exchange->fetch(ax, holder.id());  // a second fetch of one id changes nothing
    fetcher.exchange->fetch(ay, holder.id());
    ASSERT_TRUE(holder.wait_asked([](const auto& a) { return !a.empty(); }));
    for (int step = 0; step < 3; ++step) {
        fetcher.clock.advance(kSecond);
        std::this_thread::sleep_for(1200ms);  // the worker wakes at least once a second
        ASSERT_EQ(holder.asked().size(), 1u) << "asked for the second file while the first is outstanding";
    }
    EXPECT_EQ(holder.asked()[0].second, ax.file_id);

    answering = true;
    {
        std::lock_guard lock(mutex);
        for (const auto& [p, f] : held_back) holder.exchange->asked(p, f);
    }
    const auto first = fetcher.wait_done(ax.file_id);
    ASSERT_TRUE(first.has_value() && first->ok());
    ASSERT_TRUE(wait_until([&] {
        fetcher.clock.advance(kSecond / 10);
        return holder.times_asked(ay.file_id) == 1;
    }, 20s));
    const auto second = fetcher.wait_done(ay.file_id);
    ASSERT_TRUE(second.has_value() && second->ok());
    EXPECT_TRUE(same_file_bytes(second->value(), holder.dir.file("y")));
    EXPECT_EQ(holder.times_asked(ax.file_id), 1u);
    EXPECT_EQ(log.text().find("offered no"), std::string::npos) << log.text();
}

// A member that offers a file of another size, or one never asked for, is
// refused; the fetch waits out its 15 s and moves on.
TEST(FileExchangeTest, OffersOfAnotherSizeOrUnaskedAreRefused) {
    libkvel::LogCapture log(libkvel::LogLevel::Info);
    const Bytes right = pattern_bytes(120'000, 8);
    const ChatAttachment attachment = attachment_of(right, "r.bin");
    ExchangeNode fetcher;
    ExchangeNode hostile(played_by_hand());
    ExchangeNode holder;
    holder.exchange->share(attachment.file_id, write_file(holder.dir.file("held"), right));
    const std::string wrong_size = write_file(hostile.dir.file("wrong"), pattern_bytes(120'001, 8));
    std::mutex mutex;
    std::vector<libkvel::FileTransfer::State> ends;
    hostile.transfer->on_progress = [&](const libkvel::FileTransfer::Progress& p) {
        if (p.state != libkvel::FileTransfer::State::Failed) return;
        std::lock_guard lock(mutex);
        ends.push_back(p.state);
    };
    auto refused = [&] {
        std::lock_guard lock(mutex);
        return ends.size();
    };
    hostile.set_on_asked([&](const PeerId& p, const FileId&) { hostile.transfer->send_file(p, wrong_size); });
    ASSERT_TRUE(start_room({&fetcher, &hostile, &holder}));
    fetcher.set_members({hostile.id(), holder.id()});

    hostile.transfer->send_file(fetcher.id(), wrong_size);
    ASSERT_TRUE(wait_until([&] { return refused() == 1; }, 10s)) << "an offer nobody asked for";

    fetcher.exchange->fetch(attachment, hostile.id());
    ASSERT_TRUE(wait_until([&] { return refused() == 2; }, 10s)) << "an offer of another size";
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(holder.times_asked(attachment.file_id), 0u) << "the fetch waits for its 15 s";
    fetcher.clock.advance(15 * kSecond);
    const auto result = fetcher.wait_done(attachment.file_id);
    ASSERT_TRUE(result.has_value() && result->ok());
    EXPECT_EQ(holder.times_asked(attachment.file_id), 1u);
    EXPECT_NE(log.text().find(hostile.id().short_hex() + " offered no " + short_file_id(attachment.file_id)),
              std::string::npos);
}

// A member that leaves while its answer is awaited is passed over at once;
// one that leaves while its file arrives is left to the transfer, which
// fails when the link closes.
TEST(FileExchangeTest, MemberLeavingWhileAskedOrSending) {
    for (const bool sending : {false, true}) {
        SCOPED_TRACE(sending ? "while sending" : "while asked");
        const Bytes bytes = pattern_bytes(sending ? 1'000'000 : 100'000, 9);
        const ChatAttachment attachment = attachment_of(bytes, "l.bin");
        ExchangeNode fetcher;
        ExchangeNode first(sending ? ExchangeNodeOptions{} : played_by_hand());
        ExchangeNode second;
        if (sending) first.exchange->share(attachment.file_id, write_file(first.dir.file("held"), bytes));
        second.exchange->share(attachment.file_id, write_file(second.dir.file("held"), bytes));
        if (!sending) first.set_on_asked([](const PeerId&, const FileId&) {});  // never answers
        ASSERT_TRUE(start_room({&fetcher, &first, &second}));
        fetcher.set_members({first.id(), second.id()});
        // About 10 s for the whole file.
        if (sending) first.node->set_send_rate(fetcher.id(), 800'000);

        fetcher.exchange->fetch(attachment, first.id());
        ASSERT_TRUE(first.wait_asked([](const auto& a) { return !a.empty(); }));
        if (sending) {
            ASSERT_TRUE(wait_until([&] { return !fetcher.progress().empty(); }, 10s));
        }
        fetcher.exchange->left(first.id());
        if (sending) {
            std::this_thread::sleep_for(500ms);
            EXPECT_EQ(second.times_asked(attachment.file_id), 0u) << "the arriving file is left to its transfer";
            EXPECT_TRUE(fetcher.done().empty());
            first.node->stop();
        }
        const auto result = fetcher.wait_done(attachment.file_id);
        ASSERT_TRUE(result.has_value() && result->ok());
        EXPECT_EQ(second.times_asked(attachment.file_id), 1u);
        EXPECT_TRUE(same_file_bytes(result->value(), second.dir.file("held")));
    }
}

// Reports of the transfer reach the progress handler at most every 200 ms
// of the exchange's clock, which here moves 50 ms with every report.
TEST(FileExchangeTest, ProgressReachesTheHandlerAtMostEvery200Ms) {
    const Bytes bytes = pattern_bytes(4'000'000, 10);
    const ChatAttachment attachment = attachment_of(bytes, "p.bin");
    ExchangeNodeOptions small_chunks;
    small_chunks.transfer.chunk_size = 16384;
    ExchangeNode fetcher(small_chunks);
    ExchangeNode holder;
    holder.exchange->share(attachment.file_id, write_file(holder.dir.file("held"), bytes));
    std::atomic<uint64_t> reports{0};
    auto inner = fetcher.transfer->on_progress;
    fetcher.transfer->on_progress = [&, inner](const libkvel::FileTransfer::Progress& p) {
        if (p.direction == libkvel::FileTransfer::Direction::Receiving &&
            p.state == libkvel::FileTransfer::State::Active) {
            ++reports;
            fetcher.clock.advance(50'000);
        }
        inner(p);
    };
    ASSERT_TRUE(start_room({&fetcher, &holder}));

    fetcher.exchange->fetch(attachment, holder.id());
    const auto result = fetcher.wait_done(attachment.file_id);
    ASSERT_TRUE(result.has_value() && result->ok());
    const auto calls = fetcher.progress();
    ASSERT_FALSE(calls.empty());
    // The clock moved 50 ms a report, so the reports spanned reports × 50 ms
    // of it: room for one call, and one more for every 200 ms.
    EXPECT_LE(calls.size(), reports.load() / 4 + 1) << reports.load() << " reports";
    for (size_t i = 1; i < calls.size(); ++i) EXPECT_GE(calls[i].done, calls[i - 1].done);
    EXPECT_EQ(calls.back().total, bytes.size());
}

// Stopping a fetch while its file arrives cancels that incoming transfer
// only: the holder's own fetch from the same member, whose transfer bears
// the same number on the other side, goes on to its end.
TEST(FileExchangeTest, StoppingAnArrivingFileLeavesTheOtherDirectionRunning) {
    libkvel::LogCapture log(libkvel::LogLevel::Info);
    const Bytes to_a = pattern_bytes(1'000'000, 11);
    const Bytes to_b = pattern_bytes(400'000, 12);
    const ChatAttachment wanted_by_a = attachment_of(to_a, "to-a.bin");
    const ChatAttachment wanted_by_b = attachment_of(to_b, "to-b.bin");
    // A small window keeps the questions from queueing behind a whole file
    // on the capped links.
    ExchangeNodeOptions small_window;
    small_window.transfer.window = 65536;
    small_window.transfer.chunk_size = 16384;
    ExchangeNode a(small_window);
    ExchangeNode b(small_window);
    b.exchange->share(wanted_by_a.file_id, write_file(b.dir.file("held"), to_a));
    a.exchange->share(wanted_by_b.file_id, write_file(a.dir.file("held"), to_b));
    ASSERT_TRUE(start_room({&a, &b}));
    // About 10 s and 4 s: both run when the stop comes.
    b.node->set_send_rate(a.id(), 800'000);
    a.node->set_send_rate(b.id(), 800'000);

    b.exchange->fetch(wanted_by_b, a.id());
    ASSERT_TRUE(wait_until([&] { return !b.progress().empty(); }, 10s));
    a.exchange->fetch(wanted_by_a, b.id());
    ASSERT_TRUE(wait_until([&] { return !a.progress().empty(); }, 10s));
    ASSERT_TRUE(b.done().empty()) << "the other direction ended before the stop";
    a.exchange->stop(wanted_by_a.file_id);

    const auto stopped = a.wait_done(wanted_by_a.file_id);
    ASSERT_TRUE(stopped.has_value());
    ASSERT_FALSE(stopped->ok());
    EXPECT_EQ(stopped->error(), ErrorCode::Cancelled);
    EXPECT_NE(log.text().find(short_file_id(wanted_by_a.file_id) + " from " + b.id().short_hex() + " stopped"),
              std::string::npos);
    const auto other = b.wait_done(wanted_by_b.file_id);
    ASSERT_TRUE(other.has_value());
    ASSERT_TRUE(other->ok()) << error_name(other->error());
    EXPECT_TRUE(same_file_bytes(other->value(), a.dir.file("held")));
}

// The call drops its exchange before its node: the transfer's reports that
// still come then reach nothing that is gone.
TEST(FileExchangeTest, TransferOutlivesTheExchange) {
    const Bytes bytes = pattern_bytes(600'000, 14);
    const ChatAttachment attachment = attachment_of(bytes, "o.bin");
    ExchangeNodeOptions small_window;
    small_window.transfer.window = 65536;
    small_window.transfer.chunk_size = 16384;
    ExchangeNode fetcher(small_window);
    ExchangeNode holder(small_window);
    holder.exchange->share(attachment.file_id, write_file(holder.dir.file("held"), bytes));
    std::atomic<uint64_t> reports{0};
    auto inner = fetcher.transfer->on_progress;
    fetcher.transfer->on_progress = [&reports, inner](const libkvel::FileTransfer::Progress& p) {
        ++reports;
        inner(p);
    };
    ASSERT_TRUE(start_room({&fetcher, &holder}));
    holder.node->set_send_rate(fetcher.id(), 800'000);
    fetcher.exchange->fetch(attachment, holder.id());
    ASSERT_TRUE(wait_until([&] { return !fetcher.progress().empty(); }, 10s));
    fetcher.exchange.reset();
    const uint64_t at_reset = reports.load();
    EXPECT_TRUE(wait_until([&] { return reports.load() > at_reset + 5; }, 10s)) << "reports after the exchange went";
    EXPECT_TRUE(fetcher.done().empty()) << "an open fetch ends without a done call";
}

// A member that floods questions while the worker is busy gets no more of
// them queued than the bound; the rest go unanswered, and once the worker
// is free it answers again.
TEST(FileExchangeTest, QuestionFloodIsBounded) {
    constexpr size_t kFlood = 2000;
    const Bytes bytes = pattern_bytes(10'000, 13);
    const ChatAttachment attachment = attachment_of(bytes, "held.bin");
    ExchangeNode target;
    target.exchange->share(attachment.file_id, write_file(target.dir.file("held"), bytes));
    ExchangeNode hostile(played_by_hand());
    ASSERT_TRUE(start_room({&target, &hostile}));

    // The worker is kept in the done handler of a file held here.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    target.set_on_done([released] { released.wait(); });
    target.exchange->fetch(attachment, hostile.id());
    ASSERT_TRUE(wait_until([&] { return !target.done().empty(); }, 10s));

    for (size_t i = 0; i < kFlood; ++i) {
        FileId unknown{};
        unknown[0] = static_cast<uint8_t>(i);
        unknown[1] = static_cast<uint8_t>(i >> 8);
        ASSERT_TRUE(hostile.session().ask_file(target.id(), unknown).ok());
    }
    ASSERT_TRUE(wait_until([&] { return target.asked().size() == kFlood; }, 20s));
    target.set_on_done({});
    release.set_value();
    ASSERT_TRUE(wait_until([&] { return hostile.not_held().size() == FileExchange::kMaxQueuedPerMember; }, 10s));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(hostile.not_held().size(), FileExchange::kMaxQueuedPerMember);

    ASSERT_TRUE(hostile.session().ask_file(target.id(), FileId{}).ok());
    EXPECT_TRUE(wait_until([&] { return hostile.not_held().size() == FileExchange::kMaxQueuedPerMember + 1; }, 10s));
}

}  // namespace
}  // namespace tolvenbridge
