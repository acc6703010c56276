/*
 * Checks how PeopleController turns settings into a configuration, starts and restarts its
 * service, words the news it gets, and handles friends, rings, links, groups and backups. Stores
 * gives each test its own data folder and settings. Configuration tests work on a controller that
 * is not started, while Running adds an in-process server on loopback so that real controllers can
 * meet, and Backups adds one that has already started. Service news comes through handlers tied to
 * a start generation and reaches signals and notices once the event loop runs, so tests pump
 * events before they check. The last test calls the friend sorting directly, with no controller.
 */
#include "app/controllers/people_controller.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QSysInfo>
#include <QTest>
#include <QTemporaryDir>
#include <QUrl>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include "app/controllers/controllers_testing.h"
#include "app/controllers/call_controller.h"
#include "app/controllers/environment.h"
#include "app/controllers/environment_testing.h"
#include "engine/src/people/known_servers.h"
#include "libkvel/core/logger_testing.h"
#include "server/server_testing.h"

namespace tolvenbridge::app {
namespace {

using testing::ScopedEnv;
using testing::TempDefaultSettings;
using testing::WithApp;

// A private data folder and settings store for each test.
struct Stores : WithApp {
    // Order matters: folder reads data.path() while it is being constructed, so data must be
    // declared before it. Destruction runs in reverse, so the folder is removed after the settings
    // and the environment variable have been put back.
    QTemporaryDir data;
    ScopedEnv folder{"TOLVENBRIDGE_DATA_DIR", data.path().toLocal8Bit().constData()};
    TempDefaultSettings settings;
};

// Stores is a base class, so the folder, environment and settings are in place before a test body
// builds its first controller or calls nodeConfig().
class Configuration : public ::testing::Test, protected Stores {};

// Each row writes the two network settings and compares the whole resulting configuration. A
// missing server key and an empty one differ: without the key the built-in server is used, while
// an empty or unreadable value leaves no server and turns to the DHT and the default list.
TEST_F(Configuration, ServerSettingTable) {
    // The first two rows dereference this result while the table is being built, so the assertion
    // has to come before the table.
    const auto built_in = parse_server_address(default_server_text().toStdString());
    ASSERT_TRUE(built_in) << "the build names a default server";
    struct Row {
        const char* name;
        const char* server;  // null: no setting
        bool relay_setting;
        std::vector<ServerAddress> servers;
        bool relay_only, use_dht, built_in_list;
    };
    // Relay only holds just where a server is left to relay through. Rows four and five both store
    // true for it, yet expect false because their server list is empty. The third row also shows
    // that spaces around the address are trimmed.
    const Row rows[] = {
        {"no settings: the built-in server parses", nullptr, false, {*built_in}, false, false, false},
        {"no server setting keeps relay only", nullptr, true, {*built_in}, true, false, false},
        {"a server and relay only", " 127.0.0.1:7801 ", true, {{"127.0.0.1", 7801}}, true, false, false},
        {"an empty server", "", true, {}, false, true, true},
        {"a server that does not parse", "not a server:99999", true, {}, false, true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        {
            // The inner scope destroys this writer, which flushes its values, before nodeConfig()
            // reads the settings.
            QSettings s;
            // Clearing makes the rows independent of their order: a null server has to mean that
            // the key is absent, which a value left by an earlier row would defeat.
            s.clear();
            if (row.server) s.setValue("network/server", row.server);
            s.setValue("network/relayOnly", row.relay_setting);
        }
        const PeopleConfig config = PeopleController::nodeConfig();
        EXPECT_EQ(config.servers, row.servers);
        EXPECT_EQ(config.relay_only, row.relay_only);
        EXPECT_EQ(config.use_dht, row.use_dht);
        // The default list is filled in just for the rows that end up on the DHT; with a usable
        // server it must stay empty.
        EXPECT_EQ(config.default_servers, row.built_in_list ? default_servers() : std::vector<ServerAddress>{});
        // The expected folder is the one Stores put into TOLVENBRIDGE_DATA_DIR, and the servers
        // file sits directly inside it.
        EXPECT_EQ(config.folder, data.path().toStdString());
        EXPECT_EQ(config.servers_file, QDir(data.path()).filePath("servers").toStdString());
        EXPECT_EQ(config.device_name, QSysInfo::machineHostName().toStdString());
        EXPECT_EQ(config.protocol, "tolvenbridge/0");
        EXPECT_EQ(config.port, 0);
        EXPECT_TRUE(config.bind.empty());
        EXPECT_TRUE(config.watch_network);
        EXPECT_TRUE(config.name.empty());
        EXPECT_EQ(config.dht_interval_ms, 30000);
        EXPECT_EQ(config.pairing_seconds, 600);
        EXPECT_EQ(config.ring_timeout_ms, 45000);
    }
}

// The name is looked up in order: the stored setting, then USER, then USERNAME. An empty USER
// counts as unset, so the second row falls through to "winnie".
TEST_F(Configuration, DisplayNameFromSettingsOrTheUser) {
    struct Row {
        const char* name;
        const char* setting;
        const char* user;
        const char* username;
        QString expected;
    };
    const Row rows[] = {
        {"USER unset, USERNAME set", nullptr, nullptr, "winnie", "winnie"},
        {"USER empty, USERNAME set", nullptr, "", "winnie", "winnie"},
        {"USER wins over USERNAME", nullptr, "ann", "winnie", "ann"},
        {"the setting wins", "Bo", "ann", "winnie", "Bo"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScopedEnv user("USER", row.user);
        ScopedEnv username("USERNAME", row.username);
        QSettings s;
        s.clear();
        if (row.setting) s.setValue("name", row.setting);
        s.sync();
        // Built after the variables and the setting are in place, and never started: name() has to
        // answer even while ready() is false.
        PeopleController people;
        EXPECT_FALSE(people.ready());
        EXPECT_EQ(people.name(), row.expected);
    }
}

// A controller whose service stays on loopback, meeting through the
// project's server in this process.
class Running : public ::testing::Test, protected Stores {
protected:
    // A fatal failure in SetUp keeps the test body from running, so no test goes on to use a
    // server that did not come up.
    void SetUp() override { ASSERT_TRUE(server_); }
    PeopleConfig loopback(const QString& folder) {
        PeopleConfig config;
        config.folder = folder.toStdString();
        config.bind = "127.0.0.1";
        config.watch_network = false;
        config.use_dht = false;
        config.servers = {ServerAddress{"127.0.0.1", server_.port()}};
        config.device_name = "test device";
        return config;
    }
    // The name travels through the one settings store that all controllers of a test share, so a
    // second call overwrites it. TwoPeopleBefriendRingAndAnswer makes Ann and Bo before starting
    // either and still expects Ann to appear as Ann, so a controller must take its name at
    // construction, not at start.
    std::unique_ptr<PeopleController> make(const QString& name) {
        QDir(data.path()).mkpath(name);
        {
            QSettings s;
            s.setValue("name", name);
            s.sync();
        }
        return std::make_unique<PeopleController>(loopback(QDir(data.path()).filePath(name)));
    }
    // As a fixture member it outlives the controllers that test bodies hold as locals, so they can
    // shut down while their server is still there.
    tolvenbridge::testing::LoopbackServer server_;
};

TEST_F(Running, StartEmitsEachSignalOnceInOrder) {
    auto people = make("Ann");
    // Functors connected without a context object run inside the emit itself, so the list is
    // complete when componentComplete() returns and no event loop is needed.
    QStringList order;
    QObject::connect(people.get(), &PeopleController::changed, [&] { order << "changed"; });
    QObject::connect(people.get(), &PeopleController::deviceChanged, [&] { order << "device"; });
    QObject::connect(people.get(), &PeopleController::ringsChanged, [&] { order << "rings"; });
    people->componentComplete();
    EXPECT_EQ(order, QStringList({"changed", "device", "rings"}));
    ASSERT_TRUE(people->ready());
    EXPECT_EQ(people->name(), "Ann");
    EXPECT_EQ(people->person().size(), 64);
    EXPECT_EQ(people->person(), people->person().toLower());
    EXPECT_EQ(people->tag().size(), 4);
    EXPECT_TRUE(people->isPersonLink(people->link()));
    // Completion starts it once only.
    const uint64_t generation = people->generation();
    people->componentComplete();
    EXPECT_EQ(people->generation(), generation);
}

// The bad key file has to be in the folder before start() reads it. The start then fails with one
// changed signal, a notice for the user and a log line, and the controller stays usable in its
// stopped state.
TEST_F(Running, MalformedKeyLeavesItStoppedWithANotice) {
    const QString folder = QDir(data.path()).filePath("broken");
    QDir().mkpath(folder);
    QFile key(QDir(folder).filePath("person.key"));
    ASSERT_TRUE(key.open(QIODevice::WriteOnly));
    key.write("not a key");
    key.close();
    PeopleController people(loopback(folder));
    QSignalSpy changed(&people, &PeopleController::changed);
    // The capture must exist before start(), or the log line checked below would be missed.
    libkvel::LogCapture log;
    people.start();
    EXPECT_FALSE(people.ready());
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(people.notice(), "Your key in the data folder could not be read.");
    EXPECT_NE(log.text().find("people not started: malformed"), std::string::npos) << log.text();
    // Stopped: every operation is a no-op with its empty result.
    QSignalSpy rings(&people, &PeopleController::ringsChanged);
    // The ids here have the full length, 64 and 32 hex digits, so the empty results come from the
    // stopped state and not from the id check. A running controller does emit ringsChanged for
    // such ids, as LinksAndGroupsTable shows.
    EXPECT_FALSE(people.ring(QString(64, 'a'), "tolvenbridge://room"));
    EXPECT_EQ(rings.count(), 0);
    EXPECT_TRUE(people.answerRing(QString(32, 'a'), true).isEmpty());
    EXPECT_TRUE(people.friends().isEmpty());
    EXPECT_EQ(people.asking(), 0);
    EXPECT_TRUE(people.makeGroup("Club").isEmpty());
    // A refused backup must not leave even an empty file behind, which the next line checks.
    EXPECT_FALSE(people.saveBackup(QUrl::fromLocalFile(QDir(folder).filePath("backup"))));
    EXPECT_FALSE(QFile::exists(QDir(folder).filePath("backup")));
    // The kept name still reads, and a new one is kept for the next start.
    people.setName("Cy");
    EXPECT_EQ(people.name(), "Cy");
    // A server change while stopped only stores.
    const uint64_t generation = people.generation();
    people.setServer("127.0.0.1:7809", true);
    EXPECT_EQ(people.generation(), generation);
    EXPECT_EQ(people.config().servers, std::vector<ServerAddress>({{"127.0.0.1", 7809}}));
    EXPECT_TRUE(people.config().relay_only);
    EXPECT_FALSE(people.ready());
    // No server that parses: the built-in list and the DHT, never relay only.
    people.setServer("::nonsense::", true);
    EXPECT_TRUE(people.config().servers.empty());
    EXPECT_EQ(people.config().default_servers, default_servers());
    EXPECT_TRUE(people.config().use_dht);
    EXPECT_FALSE(people.config().relay_only);
    EXPECT_EQ(people.generation(), generation);
}

// The generation goes up by one with each restart, so comparing it before and after setServer()
// tells whether the service was restarted.
TEST_F(Running, ServerChangesRestartOnlyWhenSomethingDiffers) {
    auto people = make("Ann");
    people->start();
    ASSERT_TRUE(people->ready());
    // This is the address loopback() already put into the configuration, so the first row differs
    // from the running state by its spaces alone and must not cause a restart.
    const QString server = QStringLiteral("127.0.0.1:%1").arg(server_.port());
    struct Row {
        const char* name;
        QString server;
        bool relay_only;
        bool restarts;
        bool use_dht;
    };
    // The rows run in sequence on one controller, and each starts from the state the previous one
    // left. Turning relay only on restarts, asking for it again does not, and turning it off
    // restarts once more: the generation moves by 0, 1, 0 and 1.
    const Row rows[] = {
        {"same server and flag", " " + server + " ", false, false, false},
        {"only relay only changes", server, true, true, false},
        {"relay only again", server, true, false, false},
        {"back to direct", server, false, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const uint64_t before = people->generation();
        people->setServer(row.server, row.relay_only);
        EXPECT_EQ(people->generation(), before + (row.restarts ? 1 : 0));
        EXPECT_EQ(people->config().use_dht, row.use_dht);
        EXPECT_EQ(people->config().default_servers.empty(), !row.use_dht);
        EXPECT_EQ(people->config().relay_only, row.relay_only && !row.use_dht);
        EXPECT_TRUE(people->ready());
    }
}

// Handlers are bound to the generation they were made for. Work they queue from another thread
// waits for the event loop; if a restart raises the generation in between, that work must be
// dropped and not shown as news of the new service.
TEST_F(Running, WorkQueuedBeforeARestartIsDropped) {
    auto people = make("Ann");
    people->start();
    ASSERT_TRUE(people->ready());
    QSignalSpy news(people.get(), &PeopleController::friendNews);
    QSignalSpy notices(people.get(), &PeopleController::ringNotice);
    Ring ended;
    ended.name = "Bo";
    ended.incoming = true;
    auto queue = [&] {
        PeopleHandlers h = people->handlersFor(people->generation());
        // The thread stands in for a service thread. Joining it guarantees that both calls have
        // been made before queue() returns, and keeps the captured references valid while it runs.
        std::thread([&, h] {
            h.friend_news(PersonId{}, "Bo", FriendNews::asks);
            h.ring_ended(ended, RingEnd::not_answered);
        }).join();
    };
    queue();
    // Starting a running controller restarts it, which makes the queued work's generation stale
    // before processEvents() gets to it.
    people->start();
    QCoreApplication::processEvents();
    EXPECT_EQ(news.count(), 0);
    EXPECT_EQ(notices.count(), 0);
    // Without the restart the same work shows.
    queue();
    QCoreApplication::processEvents();
    ASSERT_EQ(news.count(), 1);
    EXPECT_EQ(news.at(0).at(0).toString(), "Bo asks to be your friend.");
    EXPECT_EQ(news.at(0).at(1).toString(), QString(64, '0'));
    ASSERT_EQ(notices.count(), 1);
    EXPECT_EQ(notices.at(0).at(0).toString(), "You missed a call from Bo.");
}

// Calls the handlers directly with made-up events, which covers each wording without a second
// person or any waiting.
TEST_F(Running, HandlerTextsTable) {
    auto people = make("Ann");
    people->start();
    ASSERT_TRUE(people->ready());
    struct Row {
        const char* name;
        bool incoming;
        RingEnd end;
        const char* ring_name;
        QString notice;  // empty: none
    };
    // Who hears about an ended ring depends on its direction. The caller is told when it was
    // declined or not answered; the person called is told when it was missed, whether it timed out
    // or the caller gave up. The other rows expect no notice, since the user's own action or an
    // answer ended the ring.
    const Row rows[] = {
        {"outgoing declined", false, RingEnd::declined, "Bo", "Bo declined the call."},
        {"outgoing not answered", false, RingEnd::not_answered, "Bo", "Bo did not answer."},
        {"outgoing nameless", false, RingEnd::not_answered, "", "Someone did not answer."},
        {"incoming not answered", true, RingEnd::not_answered, "Bo", "You missed a call from Bo."},
        {"incoming caller ended", true, RingEnd::caller_ended, "Bo", "You missed a call from Bo."},
        {"outgoing caller ended", false, RingEnd::caller_ended, "Bo", ""},
        {"outgoing answered", false, RingEnd::answered, "Bo", ""},
        {"incoming answered", true, RingEnd::answered, "Bo", ""},
        {"incoming declined", true, RingEnd::declined, "Bo", ""},
        {"incoming answered elsewhere", true, RingEnd::answered_elsewhere, "Bo", ""},
        {"outgoing answered elsewhere", false, RingEnd::answered_elsewhere, "Bo", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Fresh spies for each row start their counts at zero. ringsChanged must come once even
        // for rows without a notice, because the list of rings changed all the same.
        QSignalSpy rings(people.get(), &PeopleController::ringsChanged);
        QSignalSpy notices(people.get(), &PeopleController::ringNotice);
        Ring ring;
        ring.name = row.ring_name;
        ring.incoming = row.incoming;
        people->handlersFor(people->generation()).ring_ended(ring, row.end);
        QCoreApplication::processEvents();
        EXPECT_EQ(rings.count(), 1);
        ASSERT_EQ(notices.count(), row.notice.isEmpty() ? 0 : 1);
        if (!row.notice.isEmpty()) {
            EXPECT_EQ(notices.at(0).at(0).toString(), row.notice);
        }
    }
    struct News {
        FriendNews news;
        const char* name;
        QString notice;
        bool asking;
    };
    const News news_rows[] = {
        {FriendNews::asks, "", "Someone asks to be your friend.", true},
        {FriendNews::accepted, "Bo", "Bo is your friend now.", false},
        {FriendNews::declined, "Bo", "Bo declined your friend request.", false},
    };
    for (const News& row : news_rows) {
        SCOPED_TRACE(row.notice.toStdString());
        QSignalSpy news(people.get(), &PeopleController::friendNews);
        PersonId who;
        who.bytes.fill(0xAB);
        people->handlersFor(people->generation()).friend_news(who, row.name, row.news);
        QCoreApplication::processEvents();
        ASSERT_EQ(news.count(), 1);
        EXPECT_EQ(news.at(0).at(0).toString(), row.notice);
        // Just a request carries the person's id, as the one kind of news that needs an answer.
        // Filling the bytes with 0xAB gives "abab...": replace() walks 64 letters 'a' in pairs,
        // turning each "aa" into "ab".
        EXPECT_EQ(news.at(0).at(1).toString(), row.asking ? QString(64, 'a').replace("aa", "ab") : QString());
        EXPECT_TRUE(people->notice().isEmpty());
    }
    // Devices and groups.
    QSignalSpy device(people.get(), &PeopleController::deviceChanged);
    // A device that gives no name is shown as "A device", much as a nameless person becomes
    // "Someone".
    people->handlersFor(people->generation()).device_asks("");
    QCoreApplication::processEvents();
    EXPECT_EQ(device.count(), 1);
    EXPECT_EQ(people->deviceAsking(), "A device");
    QSignalSpy joined(people.get(), &PeopleController::joined);
    people->handlersFor(people->generation()).device_joined(false);
    QCoreApplication::processEvents();
    ASSERT_EQ(joined.count(), 1);
    EXPECT_FALSE(joined.at(0).at(0).toBool());
    EXPECT_EQ(people->notice(), "The other device said no.");
    people->handlersFor(people->generation()).device_joined(true);
    QCoreApplication::processEvents();
    EXPECT_EQ(people->notice(), "This device is Ann now.");
    QSignalSpy shares(people.get(), &PeopleController::shares);
    Group group;
    // The byte 0x0F checks that the hex text keeps leading zeros: it must read "0f" for each byte,
    // 64 digits in all, and not a shortened "f".
    group.id.fill(0x0F);
    group.name = "Club";
    Group::Here here;
    here.name = "Bo";
    people->handlersFor(people->generation()).group_shared(group, here);
    QCoreApplication::processEvents();
    ASSERT_EQ(shares.count(), 1);
    EXPECT_EQ(shares.at(0).at(0).toString(), QString(64, 'f').replace("ff", "0f"));
    EXPECT_EQ(shares.at(0).at(1).toString(), "Club");
    EXPECT_EQ(shares.at(0).at(2).toString(), "Bo");
    // The device state survives a restart.
    people->start();
    EXPECT_EQ(people->deviceAsking(), "A device");
    EXPECT_EQ(people->notice(), "This device is Ann now.");
}

// Polls the condition while running the event loop, so queued signals and handlers get through
// between checks; a plain sleep on this thread would hold them back. Gives false when the time
// runs out.
bool wait_for(const std::function<bool()>& done, int ms = 30000) { return QTest::qWaitFor(done, ms); }

// Friends, requests and similar lists are lists of maps, and the hex id under "person" identifies
// an entry whatever its position.
bool holds_person(const QVariantList& list, const QString& person) {
    for (const QVariant& entry : list) {
        if (entry.toMap().value("person").toString() == person) return true;
    }
    return false;
}

// Takes two real services through a whole exchange: Ann asks, Bo accepts, Ann rings and Bo
// answers. State on the side that acts is checked at once, while state on the other side has to be
// waited for because it crosses the server or the network.
TEST_F(Running, TwoPeopleBefriendRingAndAnswer) {
    auto a = make("Ann");
    auto b = make("Bo");
    a->start();
    b->start();
    ASSERT_TRUE(a->ready() && b->ready());
    QSignalSpy b_news(b.get(), &PeopleController::friendNews);
    QSignalSpy a_news(a.get(), &PeopleController::friendNews);
    // The spaces and the newline stand for a link pasted carelessly; add() has to trim them.
    ASSERT_TRUE(a->add("  " + b->link() + "\n"));
    EXPECT_EQ(a->notice(), "Asked. They become your friend once they accept.");
    ASSERT_GE(a_news.count(), 1);
    EXPECT_EQ(a_news.at(0).at(0).toString(), a->notice());
    EXPECT_TRUE(a_news.at(0).at(1).toString().isEmpty());
    ASSERT_TRUE(wait_for([&] { return b_news.count() > 0; }));
    EXPECT_EQ(b_news.at(0).at(0).toString(), "Ann asks to be your friend.");
    EXPECT_EQ(b_news.at(0).at(1).toString(), a->person());
    EXPECT_EQ(b->asking(), 1);
    ASSERT_TRUE(holds_person(b->requests(), a->person()));
    EXPECT_TRUE(b->requests().at(0).toMap().value("incoming").toBool());

    // An id that is not 64 hex digits is refused before the service.
    b->accept(a->person().left(63));
    // Pumping events gives an accept that had wrongly gone through a chance to show before the
    // count is checked.
    QCoreApplication::processEvents();
    EXPECT_EQ(b->asking(), 1);
    // Ids are printed in lower case but read in either case, so the upper-case form must find the
    // same request.
    b->accept(a->person().toUpper());
    ASSERT_TRUE(wait_for([&] { return holds_person(a->friends(), b->person()); }));
    EXPECT_TRUE(holds_person(b->friends(), a->person()));
    EXPECT_EQ(b->asking(), 0);
    const QVariantMap friend_entry = a->friends().at(0).toMap();
    EXPECT_EQ(friend_entry.value("name").toString(), "Bo");
    EXPECT_EQ(friend_entry.value("tag").toString(), b->tag());
    EXPECT_FALSE(a->add(b->link()));
    EXPECT_EQ(a->notice(), "You are friends already.");

    // A rings B into a room; B sees the ring and takes the link.
    const QString room = QStringLiteral("tolvenbridge://127.0.0.1:7700/0123456789abcdef0123456789abcdef");
    QSignalSpy a_rings(a.get(), &PeopleController::ringsChanged);
    // ring() gives false until Bo can be reached, so it is tried again until it succeeds. A
    // refused try may emit ringsChanged too, which is why the count below is a minimum and not
    // exactly one.
    ASSERT_TRUE(wait_for([&] { return a->ring(b->person(), room); })) << "B becomes reachable";
    EXPECT_GE(a_rings.count(), 1);
    EXPECT_EQ(a->ringing().value("person").toString(), b->person());
    ASSERT_TRUE(wait_for([&] { return !b->rings().isEmpty(); }));
    const QVariantMap ring = b->rings().at(0).toMap();
    EXPECT_EQ(ring.value("person").toString(), a->person());
    EXPECT_EQ(ring.value("name").toString(), "Ann");
    EXPECT_EQ(ring.value("room").toString(), room);
    const QString id = ring.value("id").toString();
    ASSERT_EQ(id.size(), 32);
    // An id one digit short must neither return the room nor use up the ring: it is still listed,
    // and the full id then answers it.
    EXPECT_TRUE(b->answerRing(id.left(31), true).isEmpty());
    EXPECT_EQ(b->rings().size(), 1);
    EXPECT_EQ(b->answerRing(id, true), room);
    EXPECT_TRUE(b->rings().isEmpty());
    // Bo's list empties as soon as he answers, but Ann's side clears once the answer has reached
    // her.
    ASSERT_TRUE(wait_for([&] { return a->ringing().isEmpty(); }));
}

TEST_F(Running, LinksAndGroupsTable) {
    auto a = make("Ann");
    a->start();
    ASSERT_TRUE(a->ready());
    a->makeDeviceLink();
    const QString device = a->deviceLink();
    ASSERT_FALSE(device.isEmpty());
    const QString own = a->link();
    a->resetLink();
    EXPECT_EQ(a->notice(), "Your link is new: the old one no longer works.");
    EXPECT_NE(a->link(), own);
    struct Row {
        const char* name;
        QString link;
        bool person, device;
        QString add_notice, join_notice;
    };
    // A link is sorted by its kind before anything else is done with it. The own link was taken
    // before resetLink(), yet it is still recognised as one's own, so that check goes by the
    // person and not by the part that the reset replaces.
    const Row rows[] = {
        {"a device link", device, false, true, "That is not a link to a person.", "That link is this device's own."},
        {"the own link, reset since", own, true, false, "That is your own link.", "That is not a link to add a device."},
        {"no link", "hello", false, false, "That is not a link to a person.", "That is not a link to add a device."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(a->isPersonLink(row.link), row.person);
        EXPECT_EQ(a->isDeviceLink(row.link), row.device);
        EXPECT_FALSE(a->isGroupLink(row.link));
        EXPECT_FALSE(a->add(row.link));
        EXPECT_EQ(a->notice(), row.add_notice);
        EXPECT_FALSE(a->joinAsDevice(row.link));
        EXPECT_EQ(a->notice(), row.join_notice);
        EXPECT_FALSE(a->joining());
    }
    a->cancelDeviceLink();
    EXPECT_TRUE(a->deviceLink().isEmpty());

    // A name of spaces alone counts as empty after trimming.
    EXPECT_TRUE(a->makeGroup("   ").isEmpty());
    EXPECT_EQ(a->notice(), "A group needs a name.");
    const QString group = a->makeGroup("Club");
    ASSERT_EQ(group.size(), 64);
    // A successful call clears the notice left by the refusal above, so an old message does not
    // linger.
    EXPECT_TRUE(a->notice().isEmpty());
    ASSERT_EQ(a->groups().size(), 1);
    QVariantMap entry = a->groups().at(0).toMap();
    EXPECT_EQ(entry.value("id").toString(), group);
    EXPECT_EQ(entry.value("name").toString(), "Club");
    EXPECT_TRUE(entry.value("made").toBool());
    EXPECT_TRUE(a->isGroupLink(entry.value("link").toString()));
    a->renameGroup(group, "");
    EXPECT_EQ(a->notice(), "A group needs a name.");
    a->renameGroup(group, "Chess club");
    EXPECT_EQ(a->groups().at(0).toMap().value("name").toString(), "Chess club");
    const QString old_link = entry.value("link").toString();
    // Sixty-two digits would still decode to whole bytes, 31 of them, so this catches a check that
    // looks for valid hex but not for the full length.
    a->resetGroupLink(group.left(62));
    EXPECT_EQ(a->groups().at(0).toMap().value("link").toString(), old_link);
    a->resetGroupLink(group);
    EXPECT_EQ(a->notice(),
              "The group has a new link: the old one lets nobody in, and its members are given the new one.");
    EXPECT_NE(a->groups().at(0).toMap().value("link").toString(), old_link);
    a->leaveGroup(group.left(63));
    EXPECT_EQ(a->groups().size(), 1);
    a->leaveGroup(group);
    EXPECT_TRUE(a->groups().isEmpty());

    // Rings with ids that do not read return before the service.
    QSignalSpy rings(a.get(), &PeopleController::ringsChanged);
    EXPECT_FALSE(a->ring("xyz", "tolvenbridge://room"));
    EXPECT_EQ(rings.count(), 0);
    // Well-formed ids do reach the service. It refuses both calls, as nobody has that id and no
    // such ring exists, but ringsChanged is emitted each time and the count goes from 0 to 1 to 2.
    EXPECT_FALSE(a->ring(QString(64, '1'), "tolvenbridge://room"));
    EXPECT_EQ(rings.count(), 1);
    EXPECT_TRUE(a->answerRing(QString(32, '7'), true).isEmpty());
    EXPECT_EQ(rings.count(), 2);
}

class Backups : public Running {
protected:
    // The base set-up comes first because make() needs the port of the running server.
    void SetUp() override {
        Running::SetUp();
        people = make("Ann");
        people->start();
        ASSERT_TRUE(people->ready());
    }
    QString path(const QString& name) const { return QDir(data.path()).filePath(name); }
    // Gives empty bytes when the file cannot be opened, so a missing file shows up as a mismatch
    // in the comparisons below.
    static QByteArray read(const QString& path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // Opening with WriteOnly truncates, so earlier content is replaced, and the file is closed on
    // return, before the controller reads it. The function returns void because ASSERT_TRUE needs
    // that.
    static void write(const QString& path, const QByteArray& bytes) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    // Declared in the derived class, so it is destroyed before the server and the data folder in
    // the bases.
    std::unique_ptr<PeopleController> people;
};

TEST_F(Backups, SavedOwnerOnlyAndRestored) {
    const QString file = path("me.backup");
    write(file, "an older file that was open to all");
    // The old file starts as mode 0604, readable by others. Saving over it has to end at 0600, so
    // simply keeping the old file's permissions would fail the check.
    QFile::setPermissions(file, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther);
    ASSERT_TRUE(people->saveBackup(QUrl::fromLocalFile(file)));
    EXPECT_EQ(people->notice(), "Backed up. Keep the file to yourself: it is you.");
    struct stat st {};
    ASSERT_EQ(::stat(file.toLocal8Bit().constData(), &st), 0);
    // The mask drops the file type bits that st_mode also carries, leaving the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const QByteArray saved = read(file);
    EXPECT_EQ(saved.toStdString(), people->service()->logic().backup());

    const QString person = people->person();
    people->setName("Changed");
    ASSERT_TRUE(people->restoreBackup(QUrl::fromLocalFile(file)));
    EXPECT_EQ(people->person(), person);
    EXPECT_EQ(people->notice(), "Restored: this device is " + people->name() + " again.");

    write(path("junk"), "no backup at all");
    EXPECT_FALSE(people->restoreBackup(QUrl::fromLocalFile(path("junk"))));
    EXPECT_EQ(people->notice(), "That file is no backup of Tolvenbridge's.");
    EXPECT_FALSE(people->restoreBackup(QUrl::fromLocalFile(path("missing"))));
    EXPECT_EQ(people->notice(), "The backup could not be read.");
    // A backup with more than 1 MiB behind it: only the first 1 MiB is
    // handed over, so the tail that would spoil it is never read.
    QByteArray padded = saved;
    // Newlines fill the file up to exactly 1 MiB: a 300-byte backup would get 1,048,276 of them.
    // The long file is this plus a tail and the cut file is this alone, so equal results mean the
    // tail had no effect.
    padded.append(QByteArray(1024 * 1024 - saved.size(), '\n'));
    write(path("long"), padded + "trailing text that is no backup");
    QByteArray cut = padded;
    write(path("cut"), cut);
    EXPECT_EQ(people->restoreBackup(QUrl::fromLocalFile(path("long"))),
              people->restoreBackup(QUrl::fromLocalFile(path("cut"))));
}

TEST_F(Backups, FailedWritesKeepTheOldFile) {
    write(path("plain"), "a regular file");
    // The path runs through a regular file as if it were a folder, so opening it fails whatever
    // rights the test runs with; a read-only folder would not stop root.
    EXPECT_FALSE(people->saveBackup(QUrl::fromLocalFile(path("plain") + "/me.backup")));
    EXPECT_EQ(people->notice(), "The backup could not be written there.");
    EXPECT_EQ(read(path("plain")), "a regular file");

    // A write that fails half way: a child whose file size is capped.
    const QString file = path("kept.backup");
    // The old content is written before the cap applies, and it is far larger than the cap, so a
    // save that truncated or partly overwrote it would show in the comparison at the end.
    const QByteArray old(4096, 'o');
    write(file, old);
    // The file size limit applies to a whole process, and a lowered hard limit cannot normally be
    // raised again, so it is set in a child that takes it along when it exits.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // In the child just the forking thread exists, so a lock held by another thread would never be
    // released; the alarm ends such a hang. Leaving through _exit() skips the destructors, which
    // would otherwise remove the data folder the parent still needs.
    if (child == 0) {
        ::alarm(20);
        ::signal(SIGXFSZ, SIG_IGN);
        // Soft and hard limit are both 16 bytes. With SIGXFSZ ignored, a write beyond that fails
        // with an error the save can report, where the signal's default action would kill the
        // child.
        rlimit limit{16, 16};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const bool saved = people->saveBackup(QUrl::fromLocalFile(file));
        const bool noticed = people->notice() == "The backup could not be written there.";
        ::_exit(!saved && noticed ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child ended by the alarm did not exit normally, so it fails here and is not mistaken for a
    // failed save.
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's save reported success or no notice";
    EXPECT_EQ(read(file), old);
    // The two files are "plain" and "kept.backup"; Ann's own folder is not counted because just
    // files are listed.
    EXPECT_EQ(QDir(data.path()).entryList(QDir::Files).size(), 2) << "no temp file left beside";
}

// Follows a server change from the call controller into the people controller's configuration,
// with the force-server flag arriving as relay only.
TEST_F(Configuration, TheCallControllerPassesItsServerSettings) {
    testing::FakeEnvironment fake;
    CallController call(fake.make());
    PeopleController people(PeopleController::nodeConfig());
    call.setPeople(&people);
    call.setServer(" 127.0.0.1:7811 ");
    EXPECT_EQ(people.config().servers, std::vector<ServerAddress>({{"127.0.0.1", 7811}}));
    EXPECT_FALSE(people.config().relay_only);
    call.setForceServer(true);
    EXPECT_TRUE(people.config().relay_only);
    // The force-server flag is still set here, but without a server relay only must give way to
    // the DHT, as in ServerSettingTable.
    call.setServer("");
    EXPECT_TRUE(people.config().servers.empty());
    EXPECT_TRUE(people.config().use_dht);
    EXPECT_FALSE(people.config().relay_only);
    EXPECT_FALSE(people.ready()) << "a stopped service only stores";
    // people is declared after call and so is destroyed first; detaching it here means call is not
    // left bound to a controller that is gone.
    call.setPeople(nullptr);
}

// Being in a room outranks being online: f is offline but in a room, so it comes before b. Within
// each group the given order is kept, which yields c, f, then b, e, then a, d.
TEST(FriendRows, InARoomThenOnlineThenTheRestInTheServiceOrder) {
    struct Friend {
        const char* name;
        bool online, in_room;
    };
    const Friend given[] = {{"a", false, false}, {"b", true, false}, {"c", true, true}, {"d", false, false},
                            {"e", true, false},  {"f", false, true}};
    std::vector<FriendEntry> entries;
    for (const Friend& f : given) {
        FriendEntry e;
        e.name = f.name;
        // Each id repeats the character code of the name, so 'c' becomes 0x63 and the first row's
        // person must read "6363...".
        e.person.bytes.fill(static_cast<uint8_t>(f.name[0]));
        e.online = f.online;
        e.in_room = f.in_room;
        entries.push_back(e);
    }
    QStringList order;
    for (const QVariant& row : friend_rows(entries)) order << row.toMap().value("name").toString();
    EXPECT_EQ(order, QStringList({"c", "f", "b", "e", "a", "d"}));
    const QVariantMap first = friend_rows(entries).at(0).toMap();
    EXPECT_EQ(first.value("person").toString(), QString(64, '6').replace("66", "63"));
    EXPECT_EQ(first.value("tag").toString().size(), 4);
    EXPECT_TRUE(first.value("inRoom").toBool());
    EXPECT_TRUE(first.value("online").toBool());
}

}  // namespace
}  // namespace tolvenbridge::app
