// CallController in calls: entering and leaving rooms, the invites, the
// call's events on the GUI thread, the member rows, the hearing choices,
// the own presence and the pinned and recent rooms; controllers in one
// process meet through the project's server on loopback.

#include "app/controllers/call_rig_testing.h"
#include "engine/src/call/call.h"
#include "engine/src/call/call_testing.h"
#include "engine/src/devices/devices_testing.h"
#include "engine/src/people/links.h"
#include "libkvel/core/logger_testing.h"
#include "libkvel/crypto/peer_id.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <memory>

// gtest finds PrintTo by argument-dependent lookup, so the overload has to be in the same
// namespace as QString. The two macros open and close that namespace where Qt was built with one
// and expand to nothing otherwise.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }
QT_END_NAMESPACE

namespace tolvenbridge::app {
namespace {

using testing::ControllerRig;
using testing::FakeEnvironment;
using testing::RigMember;
using testing::settle;
using State = CallController::State;

// Each call takes a new room id, so two links made here name different rooms and a test can use
// one for a room it has not entered.
QString room_link() { return QString::fromStdString(format_room_link(CallTarget{new_room_id()})); }

// Gives an empty text both for a link that does not parse and for one whose target is not a room
// id, such as a group link. Two such links therefore compare equal, so equal results show the same
// room only where one of them is known to be non-empty.
std::string room_id_text(const QString& link) {
    const std::optional<RoomLink> parsed = parse_room_link(link.toStdString());
    if (!parsed || !std::holds_alternative<RoomId>(parsed->target)) return {};
    return base64url_encode(std::get<RoomId>(parsed->target).bytes);
}

// The base of the tests with calls. The rig belongs to the fixture and not to the test body, so
// controllers added to it, and the callbacks given to them, outlive the locals of a test.
class Rooms : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps gtest from running the test body, so the tests use the rig
    // without asking again whether it is ready.
    void SetUp() override { ASSERT_TRUE(rig.ready()); }
    // A has made a room and B has joined it by A's main link; both met.
    void meet(RigMember& a, RigMember& b) {
        // create() reaches InRoom before it returns, so the state is read without waiting; B's
        // join has to travel and is settled. An ASSERT in this helper returns from meet() only,
        // and the calling test goes on.
        a->create();
        ASSERT_EQ(a->state(), State::InRoom);
        b->join(a->invites().value(0));
        // B's state and A's member row change on different controllers, so both are waited for.
        // B's own rows are not part of the condition: a test that reads those has to settle for
        // them itself.
        ASSERT_TRUE(settle([&] { return b->state() == State::InRoom && a->members()->rowCount() == 1; }));
    }
    ControllerRig rig;
};

// ---- entering and leaving

TEST_F(Rooms, CreateThenJoinByTheLink) {
    auto& a = rig.add();
    auto& b = rig.add();
    // The spies stand before create(), since they count only what is emitted after they were made.
    QSignalSpy a_state(a.controller.get(), &CallController::stateChanged);
    QSignalSpy activity(a.controller.get(), &CallController::roomActivity);
    a->create();
    EXPECT_EQ(a->state(), State::InRoom);
    // One change, from Idle straight to InRoom: whoever makes a room does not pass through
    // Joining.
    EXPECT_EQ(a_state.count(), 1);
    const QStringList invites = a->invites();
    // The order matters to the other tests too: they join by value(0), which is the form with the
    // program's own scheme, and the web form comes after it.
    ASSERT_GE(invites.size(), 2);
    EXPECT_TRUE(invites[0].startsWith("tolvenbridge://r/")) << invites[0].toStdString();
    EXPECT_TRUE(invites[1].startsWith("http://127.0.0.1:7701/r/#")) << invites[1].toStdString();
    for (const QString& invite : invites) EXPECT_TRUE(a->isRoomLink(invite)) << invite.toStdString();
    EXPECT_TRUE(a->isThisRoom(invites[0]));
    EXPECT_TRUE(a->isThisRoom(invites[1]));
    // The web form names the same room, its hints apart.
    EXPECT_EQ(room_id_text(invites[0]), room_id_text(invites[1]));
    EXPECT_FALSE(a->isThisRoom(room_link()));

    // The capture starts before the join, so the lines that the join writes are among those
    // searched below.
    libkvel::LogCapture log;
    QSignalSpy b_state(b.controller.get(), &CallController::stateChanged);
    // The blanks and the line end around the link stand for a pasted text; join() has to take the
    // link out of them.
    b->join("  " + invites[0] + "\n");
    EXPECT_EQ(b->state(), State::Joining);
    ASSERT_TRUE(settle([&] { return b->state() == State::InRoom; }));
    EXPECT_EQ(b_state.count(), 2);  // Joining, then InRoom once
    const std::string lines = log.text();
    EXPECT_NE(lines.find("in the room"), std::string::npos) << lines;
    EXPECT_NE(lines.find("joining a room: room "), std::string::npos) << lines;
    // The link admits whoever holds it: its room id never reaches the log.
    const std::string secret = room_id_text(invites[0]);
    // Searching for an empty text finds it at position 0, so without this check an id that failed
    // to parse would look like a leak in the next line.
    ASSERT_FALSE(secret.empty());
    EXPECT_EQ(lines.find(secret), std::string::npos) << lines;

    // A hears of B by its short hex (B gave no name) and plays the cue.
    ASSERT_TRUE(settle([&] { return activity.count() >= 1; }));
    // The signal carries who first and what happened second.
    EXPECT_EQ(activity.at(0).at(1).toString(), "joined the room");
    const QString b_short = QString::fromStdString(b->call()->self_id().short_hex());
    EXPECT_EQ(activity.at(0).at(0).toString(), b_short);
    // The whole list is compared, so this also shows that A's own create() played no cue.
    EXPECT_EQ(a.cues, std::vector<QByteArray>{a->cues().joined});

    // A second join while in a room does nothing, not even a notice.
    QSignalSpy notice(b.controller.get(), &CallController::noticeChanged);
    // Both calls are ignored because B is in a room. When idle, the second would leave a notice
    // that the text is no link, which is why the notice is watched here as well as the state.
    b->join(room_link());
    b->join("hello");
    EXPECT_EQ(b->state(), State::InRoom);
    EXPECT_EQ(notice.count(), 0);
    EXPECT_TRUE(b->isThisRoom(invites[0]));

    // The same link again, instead: left and joined anew.
    const uint64_t generation = b->callGeneration();
    b->joinInstead(invites[0]);
    EXPECT_EQ(b->state(), State::Joining);
    // Leaving raises the generation by one, as the idle case further down shows, and the new join
    // raises it once more. Tasks posted for the call before joinInstead() therefore match neither
    // step.
    EXPECT_EQ(b->callGeneration(), generation + 2);
    ASSERT_TRUE(settle([&] { return b->state() == State::InRoom; }));

    // A hears B leave.
    activity.clear();
    b->leave();
    EXPECT_EQ(b->state(), State::Idle);
    // Invites and rows are gone as soon as leave() returns; nothing is waited for here.
    EXPECT_TRUE(b->invites().isEmpty());
    EXPECT_EQ(b->members()->rowCount(), 0);
    ASSERT_TRUE(settle([&] {
        // News of the rejoin may still arrive after the spy was cleared, so each entry is looked
        // at and not just the first.
        for (const auto& args : activity)
            if (args.at(1).toString() == "left the room") return true;
        return false;
    }));
}

TEST_F(Rooms, TextsThatAreNoRoomTable) {
    struct Row {
        const char* name;
        QString text;
        QString notice;
    };
    // The third row has a good room id and a bad hint: %0A decodes to a line feed inside the host,
    // and that alone makes the whole text no link. The last row gets another notice, because
    // groups need a people service and this rig member was given none.
    const Row rows[] = {
        {"a word", "hello", "That is not a link to a room."},
        {"blank", "   ", "That is not a link to a room."},
        {"a percent escape to a control byte",
         "tolvenbridge://r/" + QString::fromStdString(base64url_encode(new_room_id().bytes)) + "?via=a%0A:1",
         "That is not a link to a room."},
        {"a group link without a people service",
         QString::fromStdString(format_group_link(GroupLink{})),
         "Groups are not reachable: the network did not start."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A controller for each row, so that no notice or state is carried over from the row
        // before.
        auto& a = rig.add();
        QSignalSpy state(a.controller.get(), &CallController::stateChanged);
        a->join(row.text);
        EXPECT_EQ(a->state(), State::Idle);
        EXPECT_EQ(state.count(), 0);
        EXPECT_EQ(a->notice(), row.notice);
        // Instead of a room: nothing at all, unless the text is a link.
        a->leave();
        // leave() has cleared the notice, so what is read next comes from joinInstead() alone. It
        // looks at the text before it acts: a text that is no link does not even set a notice,
        // while a link goes on to join() and ends with the notice of the row.
        a->joinInstead(row.text);
        EXPECT_EQ(a->notice(), a->isRoomLink(row.text) ? row.notice : QString());
    }
}

TEST_F(Rooms, LeavingWhileIdleOnlyClearsALeftoverNotice) {
    auto& a = rig.add();
    a->join("hello");
    ASSERT_FALSE(a->notice().isEmpty());
    QSignalSpy state(a.controller.get(), &CallController::stateChanged);
    QSignalSpy invites(a.controller.get(), &CallController::invitesChanged);
    QSignalSpy group(a.controller.get(), &CallController::groupChanged);
    const uint64_t generation = a->callGeneration();
    a->leave();
    EXPECT_TRUE(a->notice().isEmpty());
    // Counts cannot be negative, so a sum of zero means that none of the three signals was
    // emitted.
    EXPECT_EQ(state.count() + invites.count() + group.count(), 0);
    // The generation moves even though there was no call, so code that compares it must not take a
    // step as proof that a call was running.
    EXPECT_EQ(a->callGeneration(), generation + 1);
}

TEST_F(Rooms, InvitesFollowTheServerSettingTable) {
    struct Row {
        const char* name;
        QString server;
        QString web;  // the web form's start; empty: own-scheme links only
    };
    // The web form uses the port after the one in the setting, 7700 giving 7701, and keeps the
    // brackets of the IPv6 address, without which its colons could not be told from the one before
    // the port.
    const Row rows[] = {
        {"no server", "", ""},
        {"an IPv6 server", "[::1]:7700", "http://[::1]:7701/r/#"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto& a = rig.add([&](CallController::Environment& env) { env.server = row.server; });
        a->create();
        ASSERT_EQ(a->state(), State::InRoom) << a->notice().toStdString();
        int web = 0;
        for (const QString& invite : a->invites()) {
            if (invite.startsWith("http://")) {
                ++web;
                EXPECT_TRUE(invite.startsWith(row.web)) << invite.toStdString();
                // Both forms have to name the same room, or people invited by different links
                // would not meet.
                EXPECT_EQ(room_id_text(invite), room_id_text(a->invites()[0]));
            } else {
                EXPECT_TRUE(invite.startsWith("tolvenbridge://")) << invite.toStdString();
            }
        }
        // Checks the number as well as the form: one web link where the row expects it, none where
        // it does not.
        EXPECT_EQ(web, row.web.isEmpty() ? 0 : 1);
        a->leave();
    }
}

TEST_F(Rooms, ACallThatCannotStartLeavesItIdleWithItsReason) {
    // An address this machine lacks: the node cannot bind, nothing is sent.
    auto& a = rig.add([](CallController::Environment& env) { env.call.bind_address = "192.0.2.1"; });
    QSignalSpy state(a.controller.get(), &CallController::stateChanged);
    a->create();
    EXPECT_EQ(a->state(), State::Idle);
    // The failed start is not seen as a short visit to another state: no signal is emitted at all.
    EXPECT_EQ(state.count(), 0);
    // Only the two ends of the notice are compared. The reason between the brackets comes from the
    // failed bind, and the test does not depend on its wording.
    EXPECT_TRUE(a->notice().startsWith("The call cannot start (")) << a->notice().toStdString();
    EXPECT_TRUE(a->notice().endsWith(").")) << a->notice().toStdString();
    EXPECT_TRUE(a->invites().isEmpty());
    // No half-started call is kept, so callers can take a null call() to mean that there is
    // nothing to leave.
    EXPECT_EQ(a->call(), nullptr);
}

TEST_F(Rooms, AServerThatDoesNotReadStartsNothing) {
    // 99999 is above 65535, the highest port. The blanks around the text are there to show that
    // the notice quotes it trimmed. create() and join() both meet the setting before anything
    // starts, so neither leaves Idle.
    auto& a = rig.add([](CallController::Environment& env) { env.server = " x:99999 "; });
    a->create();
    a->join(room_link());
    EXPECT_EQ(a->state(), State::Idle);
    EXPECT_EQ(a->notice(), "'x:99999' is no server: HOST or HOST:PORT, please.");
}

// ---- the call's events

TEST_F(Rooms, TasksOfAnEarlierCallAreDropped) {
    auto& a = rig.add();
    a->create();
    int ran = 0;
    // The task is queued and not run at once; the generation given with it is compared when its
    // turn comes. leave() raises the generation before the events are processed, so the task is
    // dropped.
    a->post(a->callGeneration(), [&] { ++ran; });
    a->leave();
    QCoreApplication::processEvents();
    EXPECT_EQ(ran, 0);
    // Two quick starts: the first call's tasks find the second's generation.
    a->create();
    const uint64_t first = a->callGeneration();
    a->post(first, [&] { ++ran; });
    a->leave();
    a->create();
    // This task adds 10 and the earlier one adds 1, so the total tells which of them ran: 10 is
    // the second alone, 11 would be both.
    a->post(a->callGeneration(), [&] { ran += 10; });
    QCoreApplication::processEvents();
    EXPECT_EQ(ran, 10);
}

TEST_F(Rooms, ChatFromOthersIsAnnouncedWithACue) {
    auto& a = rig.add();
    auto& b = rig.add();
    meet(a, b);
    QSignalSpy incoming(a.controller.get(), &CallController::incomingChatMessage);
    QSignalSpy own(b.controller.get(), &CallController::incomingChatMessage);
    // Meeting B has played the joined cue; it is cleared so that the comparison below sees only
    // the cue of the message.
    a.cues.clear();
    ASSERT_TRUE(b->call()->say("hello <b>there</b>"));
    ASSERT_TRUE(settle([&] { return incoming.count() == 1; }));
    // The text as it came: the documents show it as plain text.
    EXPECT_EQ(incoming.at(0).at(1).toString(), "hello <b>there</b>");
    // B has set no name, so the sender is shown by the short hex of its id.
    EXPECT_EQ(incoming.at(0).at(0).toString(), QString::fromStdString(b->call()->self_id().short_hex()));
    EXPECT_EQ(a.cues, std::vector<QByteArray>{a->cues().message});
    EXPECT_EQ(a->chat()->rowCount(), 1);

    // Without sound effects the message comes, the cue does not.
    a->setSoundEffects(false);
    a.cues.clear();
    ASSERT_TRUE(b->call()->say("again"));
    ASSERT_TRUE(settle([&] { return incoming.count() == 2; }));
    EXPECT_TRUE(a.cues.empty());
    // Runs what is still queued before the count is read, so that a signal on B's side for its own
    // messages would be seen.
    QCoreApplication::processEvents();
    EXPECT_EQ(own.count(), 0);
}

TEST_F(Rooms, FilesWithoutTextAreCounted) {
    QTemporaryDir files;
    auto& a = rig.add();
    auto& b = rig.add([&](CallController::Environment& env) { env.call.files_folder = files.path().toStdString(); });
    meet(a, b);
    QSignalSpy incoming(a.controller.get(), &CallController::incomingChatMessage);
    std::vector<std::pair<ChatAttachment, std::string>> attached;
    for (const char* name : {"one.txt", "two.txt"}) {
        // 100 bytes of the name's first letter, 'o' for one and 't' for the other, so that the two
        // files differ in content and not only in name.
        const libkvel::Bytes bytes(100, uint8_t(name[0]));
        const std::string path = files.filePath(name).toStdString();
        tolvenbridge::testing::write_file(path, bytes);
        attached.emplace_back(tolvenbridge::testing::attachment_of(bytes, name), path);
    }
    // The text is empty, so the announcement has nothing to quote and gives the number of
    // attachments instead: two here.
    ASSERT_TRUE(b->call()->say("", attached));
    ASSERT_TRUE(settle([&] { return incoming.count() == 1; }));
    EXPECT_EQ(incoming.at(0).at(1).toString(), "[2 file(s)]");
}

TEST_F(Rooms, LowLatencyVoiceIsPublishedAgain) {
    // Shared and captured by value, because the controller that holds the factory lives in the rig
    // and is destroyed after this function's locals.
    auto opened = std::make_shared<int>(0);
    auto& a = rig.add([&](CallController::Environment& env) {
        env.askMicrophone = nullptr;  // nothing is asked: the microphone opens at once
        env.makeMicrophone = [opened](const std::string&) -> std::unique_ptr<AudioSource> {
            ++*opened;
            return std::make_unique<tolvenbridge::testing::FakeSource>(std::make_shared<tolvenbridge::testing::FakeSourceLog>());
        };
    });
    const auto voices = [&] {
        int n = 0;
        // The comparison adds 1 for each publication in slot 4, the voice's slot. Counting
        // matters: a second voice beside the first would give 2, where a mere search would still
        // be satisfied.
        for (const PublicationSample& p : a->call()->publication_samples()) n += p.slot == 4;
        return n;
    };
    a->create();
    EXPECT_EQ(*opened, 1);
    EXPECT_EQ(voices(), 1);
    EXPECT_TRUE(a->notice().isEmpty()) << a->notice().toStdString();
    a->setVoiceLowLatency(true);
    // The microphone is opened a second time within the setter itself, so the change applies to a
    // running call without leaving the room.
    EXPECT_EQ(*opened, 2);
    // The new voice replaced the old one in its slot.
    EXPECT_EQ(voices(), 1);
    EXPECT_TRUE(a->notice().isEmpty()) << a->notice().toStdString();
}

TEST_F(Rooms, MembersShowWhatTheirPresenceSays) {
    auto& a = rig.add();
    auto& b = rig.add();
    meet(a, b);
    // Runs of blanks and the tab become single spaces and the ends are trimmed, so A has to see
    // "Bo the second".
    b->setName("  Bo   the\tsecond ");
    b->setMuted(true);
    // Name and muting are set by two calls and may reach A separately, so the condition asks for
    // both in the same reading of the row.
    ASSERT_TRUE(settle([&] {
        const QVariantMap r = static_cast<MembersModel*>(a->members())->get(0);
        return r.value("name").toString() == "Bo the second" && r.value("muted").toBool();
    }));
    b->setDeafened(true);
    ASSERT_TRUE(settle([&] { return static_cast<MembersModel*>(a->members())->get(0).value("deafened").toBool(); }));
    const QVariantMap r = static_cast<MembersModel*>(a->members())->get(0);
    EXPECT_EQ(r.value("peerId").toString(), QString::fromStdString(b->call()->self_id().to_hex()));
    // Neither side has a people service, so the row knows no person to be a friend or to be asked.
    EXPECT_FALSE(r.value("isFriend").toBool());
    EXPECT_FALSE(r.value("befriendable").toBool());

    // Named now, B's leaving is announced by its name, and the room is
    // recorded with it.
    QSignalSpy activity(a.controller.get(), &CallController::roomActivity);
    b->leave();
    ASSERT_TRUE(settle([&] { return activity.count() >= 1; }));
    EXPECT_EQ(activity.at(0).at(0).toString(), "Bo the second");
    // Read before leaving, since leave() empties the invites.
    const QString link = a->invites().value(0);
    a->leave();
    // The entry is made when A leaves and still has B's name, although B went first: the names are
    // those met during the call, not those present at its end.
    ASSERT_EQ(a->recentRooms().size(), 1);
    const QVariantMap recent = a->recentRooms().at(0).toMap();
    EXPECT_EQ(room_id_text(recent.value("link").toString()), room_id_text(link));
    EXPECT_EQ(recent.value("names").toStringList(), QStringList{"Bo the second"});
    EXPECT_EQ(recent.value("left").toDateTime().timeSpec(), Qt::UTC);
    // QSettings numbers the entries of an array from 1 in its keys, so the first recent room is
    // under 1.
    const QString stored = a.fake.settings()->value("rooms/recent/1/left").toString();
    EXPECT_TRUE(stored.endsWith('Z')) << stored.toStdString();
    // Compared in whole seconds, because the ISO text was written without milliseconds and the
    // value in memory may have them.
    EXPECT_EQ(QDateTime::fromString(stored, Qt::ISODate).toSecsSinceEpoch(),
              recent.value("left").toDateTime().toSecsSinceEpoch());
}

TEST_F(Rooms, DestroyingAControllerInACallRecordsTheRoom) {
    auto& b = rig.add();
    // One environment for both controllers of this test: its settings are what the second one
    // reads after the first is gone.
    FakeEnvironment shared;
    QString link;
    {
        CallController::Environment env = shared.make();
        env.server = rig.server();
        testing::keep_local(env.call);
        // The question for the microphone is taken and not answered, so the call runs without a
        // voice.
        env.askMicrophone = [](std::function<void(bool)>) {};
        // On the stack and not in the rig, so that the end of the block destroys it in the middle
        // of its call, with no leave() before.
        CallController a(std::move(env));
        a.setCuePlayer([](const QByteArray&) {});
        a.create();
        link = a.invites().value(0);
        b->join(link);
        // Someone has to be met first: a room where nobody came is not recorded.
        ASSERT_TRUE(settle([&] { return a.members()->rowCount() == 1; }));
    }
    CallController again(shared.make());
    ASSERT_EQ(again.recentRooms().size(), 1);
    EXPECT_EQ(room_id_text(again.recentRooms().at(0).toMap().value("link").toString()), room_id_text(link));
}

TEST_F(Rooms, NobodyMetRecordsNothing) {
    auto& a = rig.add();
    a->create();
    a->leave();
    EXPECT_TRUE(a->recentRooms().isEmpty());
    // endArray() writes the size key even for an empty list, so its absence shows that the list
    // was not written at all.
    EXPECT_FALSE(a.fake.settings()->contains("rooms/recent/size"));
}

TEST_F(Rooms, MicrophoneAnswersTable) {
    auto& a = rig.add();
    a->create();
    // The rig keeps each question's callback instead of answering it, so the test chooses when the
    // answer comes, even after the call it was asked for has ended.
    ASSERT_EQ(a.asked.size(), 1u);
    a.asked[0](false);
    EXPECT_EQ(a->notice(), "The microphone is not allowed: the others will not hear you.");
    // An answer for a call that was left changes nothing.
    a->leave();
    // The second call asks anew. asked[0] still belongs to the first one, and a late yes to it
    // must not open a microphone in this call.
    a->create();
    ASSERT_EQ(a.asked.size(), 2u);
    a.asked[0](true);
    EXPECT_TRUE(a->notice().isEmpty());
    // Allowed for this call: the fake environment has no microphone to open.
    a.asked[1](true);
    EXPECT_EQ(a->notice(), "There is no microphone: the others will not hear you.");
}

// ---- members and hearing

class Members : public Rooms {};

TEST_F(Members, APeerInBothListsGetsOneRow) {
    auto& a = rig.add();
    a->create();
    // An id is 32 bytes, 64 hex digits. p is the larger one and is listed first below, so the
    // order of the rows shows sorting and not the order of the sources.
    const libkvel::PeerId p = *libkvel::PeerId::from_hex(std::string(64, '2'));
    const libkvel::PeerId q = *libkvel::PeerId::from_hex(std::string(64, '1'));
    a->setMemberSources([&] { return std::vector<libkvel::PeerId>{p}; },
                        [&] { return std::vector<libkvel::PeerId>{p, q}; });
    // The sources are replaced after the call began, so the rows have to be read again by hand. p
    // is in both lists and q only in the second: three entries, two rows.
    a->refreshMembers();
    auto* model = static_cast<MembersModel*>(a->members());
    ASSERT_EQ(model->rowCount(), 2);
    // Sorted by id; the lost-only member has a row too.
    EXPECT_EQ(model->get(0).value("peerId").toString(), QString(64, '1'));
    EXPECT_EQ(model->get(1).value("peerId").toString(), QString(64, '2'));
    EXPECT_EQ(model->get(0).value("peer").toString(), "11111111");
    a->leave();
    // The sources still return both peers; the list is empty because there is no call.
    EXPECT_EQ(model->rowCount(), 0);
}

TEST_F(Members, VolumesAreClampedAndStoredUnderTheKeyTable) {
    auto& a = rig.add();
    const QString peer(64, 'a');
    struct Row {
        const char* name;
        double volume;
        bool stored;
        double expected;
    };
    // The rows run in this order on one peer. The first two store a value, and the third goes back
    // to the default volume, which has to remove the key that the second left behind.
    const Row rows[] = {
        {"above two", 2.5, true, 2.0},
        {"below zero", -0.1, true, 0.0},
        {"one again, not muted", 1.0, false, 1.0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        a->setVolume(peer, row.volume);
        EXPECT_DOUBLE_EQ(a->hearingFor(peer).volume, row.expected);
        std::unique_ptr<QSettings> s = a.fake.settings();
        EXPECT_EQ(s->contains("hearing/" + peer + "/volume"), row.stored);
        if (row.stored) {
            EXPECT_DOUBLE_EQ(s->value("hearing/" + peer + "/volume").toDouble(), row.expected);
        }
    }
    // Muted here stays stored at the plain volume; not a 64-hex id: ignored.
    a->setMutedHere(peer, true);
    EXPECT_TRUE(a.fake.settings()->value("hearing/" + peer + "/muted").toBool());
    a->setVolume("not-an-id", 0.5);
    EXPECT_FALSE(a.fake.settings()->contains("hearing/not-an-id/volume"));
}

TEST(PresenceName, IsCutToWholeCharactersTable) {
    const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80");  // four bytes, two code units
    struct Row {
        const char* name;
        QString given;
        QString sent;
    };
    // The limit is 128 bytes of UTF-8. 126 letters and the emoji's four bytes make 130, so the
    // emoji goes as a whole and 126 remain; 124 and four make exactly 128 and stay. Cutting by
    // code units could leave half of a surrogate pair.
    const Row rows[] = {
        {"200 characters", QString(200, 'a'), QString(128, 'a')},
        {"an emoji across the cut", QString(126, 'a') + emoji, QString(126, 'a')},
        {"an emoji that fits", QString(124, 'a') + emoji, QString(124, 'a') + emoji},
        {"white space simplified", "  Bo \t the\n second ", "Bo the second"},
        {"control characters dropped", QString("B") + QChar(0x7) + "o", "Bo"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(presence_name(row.given), row.sent);
        EXPECT_LE(presence_name(row.given).toUtf8().size(), 128);
    }
}

TEST(Ducking, FallsFastHoldsAndRisesSlowly) {
    Ducking d;
    int64_t now = 1'000'000;
    // Someone speaks for 100 ms (two ticks of 60 ms).
    EXPECT_TRUE(duck_step(d, true, true, now));
    // Each tick down covers 0.45 of the distance to 0.38. From 1.0 the distance is 0.62, so the
    // first tick gives 0.721 and the next about 0.568.
    EXPECT_NEAR(d.gain, 1.0 - 0.62 * 0.45, 1e-9);
    EXPECT_TRUE(d.active);
    now += 60;
    duck_step(d, true, true, now);
    const int64_t last_speech = now;
    double before = d.gain;
    // Down towards 0.38 while the hold lasts: 450 ms after the last speech.
    while (now + 60 < last_speech + 450) {
        now += 60;
        duck_step(d, true, false, now);
        EXPECT_LE(d.gain, before);
        EXPECT_GE(d.gain, 0.38);
        EXPECT_TRUE(d.active);
        before = d.gain;
    }
    EXPECT_NEAR(d.gain, 0.38, 0.01);
    // Past the hold: up by 0.16 of the distance per tick.
    now = last_speech + 450;
    // The time is now exactly 450 ms after the last speech, and that moment already counts as past
    // the hold. From about 0.383 the first step up leads to about 0.48.
    const double low = d.gain;
    EXPECT_TRUE(duck_step(d, true, false, now));
    EXPECT_FALSE(d.active);
    EXPECT_NEAR(d.gain, low + (1.0 - low) * 0.16, 1e-9);
    // Close to the target it takes the target; a move of at most 0.002
    // hands the call no new volume.
    d.gain = 0.9995;
    // The move from 0.9995 to 1.0 is 0.0005, below the 0.002 worth handing on, so the result is
    // false although the gain changed. The exact comparison below holds because the target itself
    // is assigned, not approached.
    EXPECT_FALSE(duck_step(d, true, false, now + 60));
    EXPECT_EQ(d.gain, 1.0);
    // Ducking off: speech holds nothing down.
    Ducking off;
    EXPECT_FALSE(duck_step(off, false, true, now));
    EXPECT_EQ(off.gain, 1.0);
    EXPECT_FALSE(off.active);
    // Speech while ducking is off must not start a hold either, or one would be waiting when it is
    // switched on.
    EXPECT_EQ(off.until, 0);
}

// ---- groups, rings and friends, with people services on loopback

class PeopleRooms : public Rooms {
protected:
    // Makes a started people service with a folder of its own, named after the person, so two
    // people in one test share nothing on disk. It is bound to loopback, does not use the DHT or
    // watch the network, and knows only the rig's server, through which the people of a test find
    // each other.
    std::unique_ptr<PeopleController> person(const QString& name) {
        PeopleConfig config;
        config.folder = QDir(data.path()).filePath(name).toStdString();
        QDir().mkpath(QString::fromStdString(config.folder));
        config.bind = "127.0.0.1";
        config.watch_network = false;
        config.use_dht = false;
        config.servers = {ServerAddress{"127.0.0.1", port()}};
        config.device_name = "test device";
        auto people = std::make_unique<PeopleController>(config);
        people->start();
        people->setName(name);
        return people;
    }
    // Takes the part after the first colon, which works for a server given as HOST:PORT with a
    // name or an IPv4 address.
    uint16_t port() const { return rig.server().section(':', 1).toUShort(); }
    // Has to be declared before folder, whose initializer reads its path: members are initialized
    // in the order of their declaration.
    QTemporaryDir data;
    testing::ScopedEnv folder{"TOLVENBRIDGE_DATA_DIR", data.path().toLocal8Bit().constData()};
    testing::TempDefaultSettings settings;
};

TEST_F(PeopleRooms, GroupRoomsAndRings) {
    auto pa = person("Ann");
    auto pb = person("Bo");
    ASSERT_TRUE(pa->ready() && pb->ready());
    auto& a = rig.add();
    auto& b = rig.add();
    a->setPeople(pa.get());
    b->setPeople(pb.get());
    // The controller takes its name from the people service as soon as it is given one.
    EXPECT_EQ(a->name(), "Ann");

    const QString group = pa->makeGroup("Club");
    ASSERT_EQ(group.size(), 64);
    QSignalSpy group_changed(a.controller.get(), &CallController::groupChanged);
    a->enter(group);
    ASSERT_EQ(a->state(), State::InRoom) << a->notice().toStdString();
    EXPECT_EQ(a->group(), group);
    EXPECT_EQ(group_changed.count(), 1);
    const QStringList invites = a->invites();
    ASSERT_FALSE(invites.isEmpty());
    EXPECT_TRUE(pa->isGroupLink(invites[0])) << invites[0].toStdString();
    EXPECT_TRUE(a->isThisRoom(invites[0]));
    // A group's invites carry no room id of their own, for which room_id_text() gives an empty
    // text.
    for (const QString& invite : invites) EXPECT_TRUE(room_id_text(invite).empty()) << invite.toStdString();
    // The same group again does nothing; one that is not ours keeps the call.
    const uint64_t generation = a->callGeneration();
    a->enter(group);
    a->enter(QString(64, '0'));
    a->enter("not hex");
    EXPECT_EQ(a->callGeneration(), generation);
    EXPECT_EQ(a->state(), State::InRoom);
    EXPECT_EQ(a->notice(), "That group is not one of yours.");

    // B joins by the group link: in the room at once, not joining.
    b->join(invites[0]);
    EXPECT_EQ(b->state(), State::InRoom) << b->notice().toStdString();
    EXPECT_EQ(b->group().size(), 64);
    ASSERT_TRUE(settle([&] { return a->members()->rowCount() == 1 && b->members()->rowCount() == 1; }));
    // The person behind B's device comes with its presence.
    ASSERT_TRUE(settle([&] {
        return !static_cast<MembersModel*>(a->members())->get(0).value("person").toString().isEmpty();
    }));
    const QVariantMap row = static_cast<MembersModel*>(a->members())->get(0);
    EXPECT_EQ(row.value("person").toString(), pb->person());
    EXPECT_EQ(row.value("tag").toString(), pb->tag());
    EXPECT_FALSE(row.value("isFriend").toBool());

    // A resets the group's link: A follows into the new room.
    const QString old_link = invites[0];
    pa->resetGroupLink(group);
    // A is InRoom before the reset too, so the state alone would be satisfied by the old room; the
    // changed invite shows that the move is done.
    ASSERT_TRUE(settle([&] { return a->state() == State::InRoom && a->invites().value(0) != old_link; }));
    EXPECT_EQ(a->group(), group);
    // B learns of the new link from the group and follows into the new room.
    ASSERT_TRUE(settle([&] { return b->state() == State::InRoom && b->invites().value(0) == a->invites().value(0); }))
        << b->invites().value(0).toStdString();
    ASSERT_TRUE(settle([&] { return a->members()->rowCount() == 1; }));
}

TEST_F(PeopleRooms, TwoDevicesOfOnePersonShareTheirHearing) {
    auto first = person("Ann");
    auto second = person("Ann's laptop");
    ASSERT_TRUE(first->ready() && second->ready());
    // The order of pairing: the first device makes a link, the second joins by it, the first sees
    // the question and allows it, and only then does the second report the first one's person.
    first->makeDeviceLink();
    ASSERT_TRUE(second->joinAsDevice(first->deviceLink()));
    ASSERT_TRUE(settle([&] { return !first->deviceAsking().isEmpty(); }));
    first->allowDevice(true);
    // Waited for before the controllers get their services, so that both devices enter the room as
    // the same person.
    ASSERT_TRUE(settle([&] { return second->ready() && second->person() == first->person(); }));

    auto& a1 = rig.add();
    auto& a2 = rig.add();
    auto& c = rig.add();
    a1->setPeople(first.get());
    a2->setPeople(second.get());
    c->create();
    a1->join(c->invites().value(0));
    a2->join(c->invites().value(0));
    // C has no people service itself; it learns the person behind each row from the presence of
    // the two devices.
    auto* rows = static_cast<MembersModel*>(c->members());
    ASSERT_TRUE(settle([&] {
        return rows->rowCount() == 2 && rows->get(0).value("person").toString() == first->person() &&
               rows->get(1).value("person").toString() == first->person();
    }));
    // One device's volume is the person's: the other row shows it too.
    c->setVolume(rows->get(0).value("peerId").toString(), 0.5);
    EXPECT_DOUBLE_EQ(c->hearingFor(first->person()).volume, 0.5);
    EXPECT_TRUE(c.fake.settings()->contains("hearing/" + first->person() + "/volume"));
    EXPECT_DOUBLE_EQ(rows->get(0).value("volume").toDouble(), 0.5);
    EXPECT_DOUBLE_EQ(rows->get(1).value("volume").toDouble(), 0.5);
}

TEST_F(PeopleRooms, RingingFromIdleMakesARoomFirst) {
    auto pa = person("Ann");
    ASSERT_TRUE(pa->ready());
    auto& a = rig.add();
    a->setPeople(pa.get());
    a->ring(QString(64, 'b'));
    // The room is made before the ring is tried, and it stays when the friend cannot be rung.
    EXPECT_EQ(a->state(), State::InRoom);
    EXPECT_EQ(a->notice(), "That friend cannot be rung yet.");
    // Without a people service nothing is made.
    auto& c = rig.add();
    c->ring(QString(64, 'b'));
    EXPECT_EQ(c->state(), State::Idle);
    // An unknown ring joins nothing.
    c->acceptRing(QString(32, 'a'));
    EXPECT_EQ(c->state(), State::Idle);
}

TEST_F(PeopleRooms, FriendAsksReachTheOtherSide) {
    auto pa = person("Ann");
    auto pb = person("Bo");
    ASSERT_TRUE(pa->ready() && pb->ready());
    auto& a = rig.add();
    auto& b = rig.add();
    a->setPeople(pa.get());
    b->setPeople(pb.get());
    meet(a, b);
    const QString b_peer = QString::fromStdString(b->call()->self_id().to_hex());
    // The row turns befriendable only after B's presence has told A which person is behind the
    // device, so addFriend() has to wait for it.
    ASSERT_TRUE(settle([&] {
        return static_cast<MembersModel*>(a->members())->get(0).value("befriendable").toBool();
    }));
    libkvel::LogCapture log;
    a->addFriend(b_peer);
    EXPECT_NE(log.text().find("asking " + pb->tag().toStdString() + " to be a friend"), std::string::npos)
        << log.text();
    ASSERT_TRUE(settle([&] { return pb->asking() == 1; }));
    // Unknown members and texts that are no id ask nobody.
    a->addFriend(QString(64, 'c'));
    a->addFriend("nope");
    QCoreApplication::processEvents();
    EXPECT_EQ(pb->asking(), 1);
    // Accepted: friends on both rows, and nobody may ask again.
    pb->accept(pa->person());
    ASSERT_TRUE(settle([&] {
        return static_cast<MembersModel*>(a->members())->get(0).value("isFriend").toBool() &&
               static_cast<MembersModel*>(b->members())->get(0).value("isFriend").toBool();
    }));
    EXPECT_FALSE(static_cast<MembersModel*>(a->members())->get(0).value("befriendable").toBool());

    // A rings B, friends now, into A's room; B takes the ring from its own room.
    b->leave();
    // B is in a room of its own when it takes the ring, so acceptRing() has to leave that one
    // first, where a plain join() would do nothing.
    b->create();
    const QString a_room = a->invites().value(0);
    // The ring itself is the condition, so it is tried again until it returns true.
    ASSERT_TRUE(settle([&] { return pa->ring(pb->person(), a_room); }));
    ASSERT_TRUE(settle([&] { return !pb->rings().isEmpty(); }));
    b->acceptRing(pb->rings().at(0).toMap().value("id").toString());
    // The room is B's as soon as the ring is taken, before the join has finished; the state is
    // waited for afterwards.
    EXPECT_TRUE(b->isThisRoom(a_room));
    ASSERT_TRUE(settle([&] { return b->state() == State::InRoom; }));
}

// ---- pinned and recent rooms (no call)

class Pins : public ::testing::Test {
protected:
    void SetUp() override { testing::app(); }
    // All controllers made here share the fake environment and its settings, so a second one shows
    // what the first has stored.
    std::unique_ptr<CallController> make() { return std::make_unique<CallController>(fake.make()); }
    QStringList titles(const CallController& c) {
        QStringList list;
        for (const QVariant& entry : c.pinnedRooms()) list << entry.toMap().value("title").toString();
        return list;
    }
    FakeEnvironment fake;
};

TEST_F(Pins, PinningTable) {
    auto c = make();
    QStringList links;
    for (int i = 0; i < 6; ++i) links << room_link();
    for (int i = 0; i < 6; ++i) c->pinRoom(links[i], QString("room %1").arg(i));
    // A sixth pin drops the oldest.
    EXPECT_EQ(titles(*c), QStringList({"room 5", "room 4", "room 3", "room 2", "room 1"}));
    EXPECT_FALSE(c->isPinned(links[0]));
    // Re-pinning, even by the link with other hints, moves it to the front.
    const QString hinted = links[2] + "?via=127.0.0.1:7700";
    ASSERT_TRUE(c->isRoomLink(hinted));
    c->pinRoom(hinted, "again");
    EXPECT_EQ(titles(*c), QStringList({"again", "room 5", "room 4", "room 3", "room 1"}));
    // The pin keeps the link it was given last, with its hints, although the room was found by its
    // id alone.
    EXPECT_EQ(c->pinnedRooms().at(0).toMap().value("link").toString(), hinted);

    const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80");
    struct Row {
        const char* name;
        QString title;
        QString kept;
    };
    // The limit is 32 whole characters, and an emoji counts as one although it takes two code
    // units: 31 letters and the emoji are kept, while after 32 letters the emoji no longer fits
    // and is dropped whole.
    const Row rows[] = {
        {"40 characters", QString(40, 'x'), QString(32, 'x')},
        {"spaces only", "   ", "Our room"},
        {"trimmed", "  ours  ", "ours"},
        {"an emoji as the 32nd character", QString(31, 'y') + emoji + "z", QString(31, 'y') + emoji},
        {"an emoji as the 33rd character", QString(32, 'y') + emoji, QString(32, 'y')},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The same room in each row, so its pin is at the front each time and value(0) is the
        // title just given. The first row pins it anew, which pushes out "room 1".
        c->pinRoom(links[0], row.title);
        EXPECT_EQ(titles(*c).value(0), row.kept);
    }
    // Not a room link: nothing, and nothing is stored.
    QSignalSpy pinned(c.get(), &CallController::pinnedRoomsChanged);
    c->pinRoom("hello", "x");
    c->unpinRoom("hello");
    EXPECT_EQ(pinned.count(), 0);
    // Stored as pinned, read back by a new controller.
    auto again = make();
    EXPECT_EQ(titles(*again), titles(*c));
    c->unpinRoom(links[5]);
    EXPECT_FALSE(c->isPinned(links[5]));
    // The list was full with five pins and still held links[5], so one fewer is left in the
    // settings.
    EXPECT_EQ(make()->pinnedRooms().size(), 4);
}

TEST_F(Pins, StoredListsAreReadWithTheirLimits) {
    {
        // The block ends the life of this QSettings before the controller is made, so the lists
        // are written when it reads them.
        std::unique_ptr<QSettings> s = fake.settings();
        s->beginWriteArray("rooms/pinned");
        for (int i = 0; i < 8; ++i) {
            s->setArrayIndex(i);
            s->setValue("link", i == 1 ? QString("tolvenbridge://r/unreadable") : room_link());
            s->setValue("title", QString("p%1").arg(i));
        }
        s->endArray();
        s->beginWriteArray("rooms/recent");
        const QDateTime left = QDateTime(QDate(2026, 12, 1), QTime(10, 0), Qt::UTC);
        // Five entries, each a minute older than the one before. The first has no readable link
        // and only three recent rooms are kept, so n1 to n3 remain and n4 is left out; n1 left one
        // minute before ten.
        for (int i = 0; i < 5; ++i) {
            s->setArrayIndex(i);
            s->setValue("link", i == 0 ? QString("no link") : room_link());
            s->setValue("names", QStringList{QString("n%1").arg(i)});
            s->setValue("left", left.addSecs(-i * 60).toString(Qt::ISODate));
        }
        s->endArray();
    }
    auto c = make();
    // The unreadable link is skipped without counting: five of the rest.
    EXPECT_EQ(titles(*c), QStringList({"p0", "p2", "p3", "p4", "p5"}));
    ASSERT_EQ(c->recentRooms().size(), 3);
    EXPECT_EQ(c->recentRooms().at(0).toMap().value("names").toStringList(), QStringList{"n1"});
    EXPECT_EQ(c->recentRooms().at(2).toMap().value("names").toStringList(), QStringList{"n3"});
    EXPECT_EQ(c->recentRooms().at(0).toMap().value("left").toDateTime(),
              QDateTime(QDate(2026, 12, 1), QTime(9, 59), Qt::UTC));
    // Forgetting one writes the list back.
    QSignalSpy recent(c.get(), &CallController::recentRoomsChanged);
    c->forgetRoom(c->recentRooms().at(1).toMap().value("link").toString());
    c->forgetRoom("hello");
    // One signal for two calls: the text that is no link forgets nothing and announces nothing.
    EXPECT_EQ(recent.count(), 1);
    EXPECT_EQ(make()->recentRooms().size(), 2);
}

}  // namespace
}  // namespace tolvenbridge::app
