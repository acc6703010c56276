/*
 * Every start raises generation_, drops the running service and starts another from config_ and
 * the kept name. The handlers given to that service carry the number of their start: they copy
 * what they need out of their arguments, then go through post(), which queues the rest to this
 * object's thread and drops it if a newer start has come since. So state and signals are touched
 * on one thread, and a late callback of a replaced service changes nothing.
 */
#include "app/controllers/people_controller.h"

// The person's service: its configuration from the settings and the data
// folder, starting and restarting it, and its callbacks turned into signals
// and notices on the GUI thread. The operations are in
// people_controller_actions.cpp.

#include <QByteArray>
#include <QDir>
#include <QMetaObject>
#include <QPointer>
#include <QSettings>
#include <QSysInfo>

#include "app/controllers/environment.h"
#include "app/shell/data_folder.h"
#include "engine/src/people/known_servers.h"
#include "libkvel/core/logger.h"

namespace tolvenbridge::app {

namespace {

QString someone_or(const std::string& name) {
    return name.empty() ? PeopleController::tr("Someone") : QString::fromStdString(name);
}

// Surrounding spaces are dropped first; text that does not parse gives nullopt, which the callers
// take to mean that no server was chosen.
std::optional<ServerAddress> server_of(const QString& text) {
    return parse_server_address(text.trimmed().toStdString());
}

}  // namespace

PeopleConfig PeopleController::nodeConfig() {
    PeopleConfig config;
    const QString folder = data_folder();
    config.folder = folder.toStdString();
    config.default_servers = default_servers();
    config.servers_file = QFile::encodeName(QDir(folder).filePath(QStringLiteral("servers"))).toStdString();
    QSettings settings;
    const QString server = settings.value(QStringLiteral("network/server"), default_server_text()).toString();
    const bool relay_only = settings.value(QStringLiteral("network/relayOnly"), false).toBool();
    // A server that parses stands alone: the defaults are emptied and the DHT is off. Otherwise
    // the stored relayOnly is ignored, so a saved true with unreadable server text has no effect.
    if (auto address = server_of(server)) {
        config.servers = {*address};
        config.relay_only = relay_only;
        config.use_dht = false;
        config.default_servers.clear();
    }
    config.device_name = QSysInfo::machineHostName().toStdString();
    return config;
}

// The login name is only the fallback for a missing setting: a stored name wins even when it is
// empty.
QString PeopleController::settingsName() {
    QString fallback = qEnvironmentVariable("USER");
    if (fallback.isEmpty()) fallback = qEnvironmentVariable("USERNAME");
    return QSettings().value(QStringLiteral("name"), fallback).toString();
}

PeopleController::PeopleController(QObject* parent) : PeopleController(nodeConfig(), parent) {}

PeopleController::PeopleController(PeopleConfig config, QObject* parent)
    : QObject(parent), config_(std::move(config)), name_(settingsName()) {}

PeopleController::~PeopleController() {
    // Raised before the service stops, so work its callbacks queue during the teardown is already
    // stale. The explicit reset ends the service while the members its handlers use still exist.
    ++generation_;
    people_.reset();
}

void PeopleController::classBegin() {}

void PeopleController::componentComplete() {
    // A start() made from C++ before the component was complete is kept, not repeated.
    if (!people_) start();
}

void PeopleController::start() {
    const uint64_t generation = ++generation_;
    // The old service is gone before the new one opens the same folder. If the start then fails,
    // people_ stays null and ready turns false.
    people_.reset();
    PeopleConfig config = config_;
    // The name goes into the copy only; config_ stays as it was given, and name_ is what the next
    // start uses.
    config.name = name_.toStdString();
    auto started = People::start(std::move(config), handlersFor(generation));
    if (!started) {
        const ErrorCode code = started.error();
        KVEL_ERROR("app", "people not started: " << error_name(code));
        setNotice(code == ErrorCode::Malformed ? tr("Your key in the data folder could not be read.")
                                               : tr("Friends are not reachable: the network did not start."));
    } else {
        people_ = std::move(started.value());
    }
    // Sent after a failed start too, since the lists and the identity are then empty.
    emit changed();
    emit deviceChanged();
    emit ringsChanged();
}

void PeopleController::setServer(const QString& server, bool relayOnly) {
    std::vector<ServerAddress> servers;
    if (auto address = server_of(server)) servers.push_back(*address);
    // Relay-only needs a server of one's own: an empty text with relayOnly true gives relay_only
    // false and use_dht true, with the default servers back.
    const bool relay_only = relayOnly && !servers.empty();
    const bool use_dht = servers.empty();
    // Compared after this adjustment, so toggling relayOnly without a server restarts nothing.
    // While the service is stopped, a change is only stored for the next start.
    if (servers == config_.servers && relay_only == config_.relay_only && use_dht == config_.use_dht) return;
    config_.servers = servers;
    config_.relay_only = relay_only;
    config_.use_dht = use_dht;
    config_.default_servers = servers.empty() ? default_servers() : std::vector<ServerAddress>{};
    if (people_) start();
}

void PeopleController::post(uint64_t generation, std::function<void()> work) {
    // Queued even when called on this object's own thread, so handlers never run work inside the
    // service's call. The number is compared when the work runs, not when it is queued, and Qt
    // drops the call if this object is gone by then.
    QMetaObject::invokeMethod(
        this,
        [this, generation, work = std::move(work)] {
            if (generation == generation_) work();
        },
        Qt::QueuedConnection);
}

PeopleHandlers PeopleController::handlersFor(uint64_t generation) {
    PeopleHandlers h;
    h.changed = [this, generation] { post(generation, [this] { emit changed(); }); };
    h.device_asks = [this, generation](const std::string& name) {
        const QString asking = name.empty() ? tr("A device") : QString::fromStdString(name);
        post(generation, [this, asking] {
            device_asking_ = asking;
            emit deviceChanged();
        });
    };
    h.device_joined = [this, generation](bool accepted) {
        // Ends the wait joinAsDevice() began, whatever the answer. name() is asked inside the
        // queued work, so it gives the service's name at that moment.
        post(generation, [this, accepted] {
            joining_ = false;
            emit deviceChanged();
            setNotice(accepted ? tr("This device is %1 now.").arg(name()) : tr("The other device said no."));
            emit joined(accepted);
        });
    };
    h.incoming_ring = [this, generation](const Ring&) { post(generation, [this] { emit ringsChanged(); }); };
    h.ring_ended = [this, generation](const Ring& ring, RingEnd end) {
        const QString who = someone_or(ring.name);
        QString text;
        // Only three endings have a text: an outgoing call declined or not answered, and an
        // incoming one that ended unanswered or was given up by the caller. For others, such as an
        // incoming call declined here, the text stays empty and only the list of rings is
        // refreshed.
        if (!ring.incoming && end == RingEnd::declined) {
            text = tr("%1 declined the call.").arg(who);
        } else if (!ring.incoming && end == RingEnd::not_answered) {
            text = tr("%1 did not answer.").arg(who);
        } else if (ring.incoming && (end == RingEnd::not_answered || end == RingEnd::caller_ended)) {
            text = tr("You missed a call from %1.").arg(who);
        }
        post(generation, [this, text] {
            emit ringsChanged();
            if (!text.isEmpty()) emit ringNotice(text);
        });
    };
    h.group_shared = [this, generation](const Group& group, const Group::Here& here) {
        const QString id = QString::fromStdString(hex_of_id(group.id));
        const QString group_name = QString::fromStdString(group.name);
        const QString member = QString::fromStdString(here.name);
        post(generation, [this, id, group_name, member] { emit shares(id, group_name, member); });
    };
    h.friend_news = [this, generation](const PersonId& person, const std::string& name, FriendNews news) {
        const QString who = someone_or(name);
        QString text, asking;
        switch (news) {
            case FriendNews::asks:
                text = tr("%1 asks to be your friend.").arg(who);
                // The hex id is filled in for a request alone; an empty asking tells the receiver
                // of friendNews that there is nothing to answer.
                asking = QString::fromStdString(hex_of_id(person.bytes));
                break;
            case FriendNews::accepted: text = tr("%1 is your friend now.").arg(who); break;
            case FriendNews::declined: text = tr("%1 declined your friend request.").arg(who); break;
        }
        if (text.isEmpty()) return;
        post(generation, [this, text, asking] { emit friendNews(text, asking); });
    };
    return h;
}

void PeopleController::setNotice(const QString& text) {
    // The same text twice in a row signals once; an empty text clears the notice.
    if (text == notice_) return;
    notice_ = text;
    emit noticeChanged();
}

QString PeopleController::name() const {
    return people_ ? QString::fromStdString(people_->name()) : name_;
}

void PeopleController::setName(const QString& name) {
    if (name == this->name()) return;
    // Kept even while the service runs, because start() takes the name from here.
    name_ = name;
    if (people_) people_->logic().set_name(name.toStdString());
    emit changed();
}

}  // namespace tolvenbridge::app
