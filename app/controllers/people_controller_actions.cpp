/*
 * Operations on the service return early while people_ is null, turn hex text from QML back into
 * ids, and call the service's logic; an id that does not parse ends the operation without a
 * notice. The lists are built anew from the service at each read, as maps whose keys QML uses.
 * Both ways of asking for a friend end in noteAsked(). Linking a device has two sides: one makes a
 * link and then allows, refuses or cancels, while the other joins with that link and waits for the
 * device_joined handler.
 */
#include "app/controllers/people_controller.h"

// The person's operations and lists: thin steps over the running service
// that check what QML hands them, convert it, and report through the
// result, the notice or a signal. With the service stopped each gives its
// empty result; copying and the link tests work regardless.

#include <QClipboard>
#include <QFile>
#include <QFileDevice>
#include <QGuiApplication>
#include <QSaveFile>

#include <algorithm>
#include <optional>

namespace tolvenbridge::app {

namespace {

// A longer file is cut at 1,048,576 bytes and only that beginning is given to restore(), so
// picking a huge file by mistake does not fill the memory.
constexpr qint64 kBackupReadMax = 1024 * 1024;

QString text_of(const std::string& text) { return QString::fromStdString(text); }
QString hex_text(const Id32& id) { return text_of(hex_of_id(id)); }

std::optional<PersonId> person_of(const QString& text) { return person_id_from_hex(text.toStdString()); }
std::optional<Id32> group_of(const QString& text) { return id_from_hex(text.toStdString()); }

QString path_of(const QUrl& file) { return file.isLocalFile() ? file.toLocalFile() : file.toString(); }

// The one shape of a ring for both rings() and ringing(). The id leaves as hex and comes back
// through answerRing(), which decodes it; room holds the ring's link.
QVariantMap ring_map(const Ring& ring) {
    return {{QStringLiteral("id"), text_of(hex_encode(ring.id))},
            {QStringLiteral("person"), hex_text(ring.person.bytes)},
            {QStringLiteral("name"), text_of(ring.name)},
            {QStringLiteral("tag"), text_of(person_tag(ring.person))},
            {QStringLiteral("room"), text_of(ring.link)},
            {QStringLiteral("group"), text_of(ring.group)}};
}

}  // namespace

QString PeopleController::tag() const { return people_ ? text_of(person_tag(people_->logic().person())) : QString(); }

QString PeopleController::person() const {
    return people_ ? hex_text(people_->logic().person().bytes) : QString();
}

QString PeopleController::link() const { return people_ ? text_of(people_->logic().link()) : QString(); }

QVariantList friend_rows(std::vector<FriendEntry> list) {
    // The sort must be stable to keep the service's order within a rank. Given A offline, B
    // online, C in a room and D online, the ranks are 2, 1, 0, 1 and the result is C, B, D, A. A
    // friend in a room ranks 0 whatever the online flag says.
    std::stable_sort(list.begin(), list.end(), [](const FriendEntry& a, const FriendEntry& b) {
        auto rank = [](const FriendEntry& f) { return f.in_room ? 0 : f.online ? 1 : 2; };
        return rank(a) < rank(b);
    });
    QVariantList out;
    out.reserve(static_cast<qsizetype>(list.size()));
    for (const FriendEntry& f : list) {
        out.push_back(QVariantMap{{QStringLiteral("person"), hex_text(f.person.bytes)},
                                  {QStringLiteral("name"), text_of(f.name)},
                                  {QStringLiteral("tag"), text_of(person_tag(f.person))},
                                  {QStringLiteral("online"), f.online},
                                  {QStringLiteral("inRoom"), f.in_room}});
    }
    return out;
}

QVariantList PeopleController::friends() const { return people_ ? friend_rows(people_->logic().friends()) : QVariantList(); }

// Each group's map holds a nested list, here, with one map for each person in it; present is the
// service's own number, not the length of that list.
QVariantList PeopleController::groups() const {
    if (!people_) return {};
    QVariantList out;
    for (const Group& g : people_->logic().groups()) {
        QVariantList here;
        for (const Group::Here& h : g.here) {
            here.push_back(QVariantMap{{QStringLiteral("person"), hex_text(h.person.bytes)},
                                       {QStringLiteral("name"), text_of(h.name)},
                                       {QStringLiteral("tag"), text_of(person_tag(h.person))},
                                       {QStringLiteral("sharing"), h.sharing}});
        }
        out.push_back(QVariantMap{{QStringLiteral("id"), hex_text(g.id)},
                                  {QStringLiteral("name"), text_of(g.name)},
                                  {QStringLiteral("tag"), text_of(tag_text(g.id))},
                                  {QStringLiteral("link"), text_of(g.link)},
                                  {QStringLiteral("made"), g.made},
                                  {QStringLiteral("present"), static_cast<qulonglong>(g.present)},
                                  {QStringLiteral("here"), here}});
    }
    return out;
}

// Requests in both directions are listed together, and incoming tells them apart; asking() counts
// just the incoming ones.
QVariantList PeopleController::requests() const {
    if (!people_) return {};
    QVariantList out;
    for (const RequestEntry& r : people_->logic().requests()) {
        out.push_back(QVariantMap{{QStringLiteral("person"), hex_text(r.person.bytes)},
                                  {QStringLiteral("name"), text_of(r.name)},
                                  {QStringLiteral("tag"), text_of(person_tag(r.person))},
                                  {QStringLiteral("incoming"), r.incoming},
                                  {QStringLiteral("declined"), r.declined},
                                  {QStringLiteral("delivered"), r.delivered}});
    }
    return out;
}

int PeopleController::asking() const {
    if (!people_) return 0;
    // Kept in a local so that begin and end belong to the same list.
    const auto list = people_->logic().requests();
    return static_cast<int>(std::count_if(list.begin(), list.end(), [](const RequestEntry& r) { return r.incoming; }));
}

QVariantList PeopleController::rings() const {
    if (!people_) return {};
    QVariantList out;
    for (const Ring& r : people_->logic().rings()) out.push_back(ring_map(r));
    return out;
}

QVariantMap PeopleController::ringing() const {
    if (!people_) return {};
    // With nothing ringing the result is an empty map, not a map with empty fields.
    auto ring = people_->logic().ringing();
    return ring ? ring_map(*ring) : QVariantMap{};
}

// Called once the service has taken a request, so people_ must not be null. The friends are looked
// up afterwards: if the person is already among them, the request made the friendship at once and
// the text says so. The news carries an empty asking, as there is nothing to answer.
void PeopleController::noteAsked(const PersonId& person) {
    QString text = tr("Asked. They become your friend once they accept.");
    for (const FriendEntry& f : people_->logic().friends()) {
        if (f.person == person) {
            text = tr("%1 is your friend now.").arg(f.name.empty() ? tr("Someone") : text_of(f.name));
            break;
        }
    }
    setNotice(text);
    emit friendNews(text, QString());
}

bool PeopleController::add(const QString& link) {
    if (!people_) return false;
    const QString trimmed = link.trimmed();
    const auto parsed = parse_person_link(trimmed.toStdString());
    // Kind 0 is a link to a person and kind 1 a link to add a device; the latter parses too, so
    // the kind has to be checked.
    if (!parsed || parsed->kind != 0) {
        setNotice(tr("That is not a link to a person."));
        return false;
    }
    PeopleLogic& logic = people_->logic();
    if (parsed->person == logic.person()) {
        setNotice(tr("That is your own link."));
        return false;
    }
    // Turned away before asking, or noteAsked() would find the old friend in the list and announce
    // a new friendship.
    if (logic.is_friend(parsed->person)) {
        setNotice(tr("You are friends already."));
        return false;
    }
    // A refusal by the service itself returns false and leaves the notice as it was.
    if (!logic.add_friend(trimmed.toStdString())) return false;
    noteAsked(parsed->person);
    return true;
}

// The person comes from the certificate and the name is only passed along. Unlike add(), nothing
// is checked here first: a refusal is left to the service and gives no notice.
bool PeopleController::befriendMember(const DeviceCertificate& certificate, const QString& name) {
    if (!people_) return false;
    if (!people_->logic().befriend_member(certificate, name.toStdString())) return false;
    noteAsked(certificate.person);
    return true;
}

void PeopleController::accept(const QString& person) {
    if (!people_) return;
    if (auto id = person_of(person)) people_->logic().accept(*id);
}

void PeopleController::decline(const QString& person) {
    if (!people_) return;
    if (auto id = person_of(person)) people_->logic().decline(*id);
}

void PeopleController::remove(const QString& person) {
    if (!people_) return;
    if (auto id = person_of(person)) people_->logic().remove(*id);
}

void PeopleController::resetLink() {
    if (!people_) return;
    people_->logic().reset_link();
    setNotice(tr("Your link is new: the old one no longer works."));
}

void PeopleController::copy(const QString& text) { QGuiApplication::clipboard()->setText(text); }

// Returns the new group's id in hex, or an empty string when none was made.
QString PeopleController::makeGroup(const QString& name) {
    if (!people_) return {};
    auto made = people_->logic().make_group(name.toStdString());
    if (!made) {
        setNotice(tr("A group needs a name."));
        return {};
    }
    // Clears what an earlier failed try may have left in the notice.
    setNotice(QString());
    return hex_text(made.value().id);
}

void PeopleController::renameGroup(const QString& id, const QString& name) {
    if (!people_) return;
    const auto group = group_of(id);
    if (!group) return;
    if (!people_->logic().rename_group(*group, name.toStdString())) setNotice(tr("A group needs a name."));
}

void PeopleController::leaveGroup(const QString& id) {
    if (!people_) return;
    if (auto group = group_of(id)) people_->logic().leave_group(*group);
}

void PeopleController::resetGroupLink(const QString& id) {
    if (!people_) return;
    const auto group = group_of(id);
    if (!group) return;
    // The notice depends on the service's answer: when it does not reset the link, nothing is
    // said.
    if (people_->logic().reset_group_link(*group)) {
        setNotice(tr("The group has a new link: the old one lets nobody in, and its members are given the new one."));
    }
}

void PeopleController::makeDeviceLink() {
    if (!people_) return;
    device_link_ = text_of(people_->logic().make_device_link());
    // A device that asked before is no longer shown once a new link is made.
    device_asking_.clear();
    emit deviceChanged();
}

void PeopleController::cancelDeviceLink() {
    if (!people_) return;
    people_->logic().cancel_device_link();
    device_link_.clear();
    device_asking_.clear();
    emit deviceChanged();
}

// Either answer ends the offer: the link and the name of the asking device are cleared, and
// another device needs a new link from makeDeviceLink().
void PeopleController::allowDevice(bool allowed) {
    if (!people_) return;
    people_->logic().allow_device(allowed);
    device_link_.clear();
    device_asking_.clear();
    emit deviceChanged();
    if (allowed) setNotice(tr("The device is you now."));
}

// True means only that the request was made. The answer comes later through the device_joined
// handler, which clears joining_ and emits joined.
bool PeopleController::joinAsDevice(const QString& link) {
    if (!people_) return false;
    const QString trimmed = link.trimmed();
    const auto parsed = parse_person_link(trimmed.toStdString());
    if (!parsed || parsed->kind != 1) {
        setNotice(tr("That is not a link to add a device."));
        return false;
    }
    if (parsed->person == people_->logic().person()) {
        setNotice(tr("That link is this device's own."));
        return false;
    }
    if (!people_->logic().join_as_device(trimmed.toStdString())) return false;
    // Set only after the service took the link, so a refusal leaves no endless wait. An answer
    // that comes very fast cannot be overwritten here, because its handler's work is queued and
    // runs after this method returns.
    joining_ = true;
    emit deviceChanged();
    setNotice(tr("Waiting for the other device to say yes\u2026"));
    return true;
}

// Written whole or not at all: the text is the person's secret key, so the
// file is owner-only before its first byte, and an old backup stays as it
// was unless every byte of the new one reached the disk. Unbuffered: a
// buffered QFileDevice takes a short write at flush time for success.
bool PeopleController::saveBackup(const QUrl& file) {
    if (!people_) return false;
    const std::string text = people_->logic().backup();
    QSaveFile out(path_of(file));
    // The order matters: each step runs only if the one before succeeded, so no byte is written
    // until the permissions are set. Comparing the count catches a short write as well as the -1
    // of a failed one.
    bool written = out.open(QIODevice::WriteOnly | QIODevice::Unbuffered) &&
                   out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) &&
                   out.write(text.data(), static_cast<qint64>(text.size())) == static_cast<qint64>(text.size());
    if (written) {
        // QSaveFile writes to a temporary file, and commit() puts it in the place of the target;
        // its result counts, as this last step can fail too. Cancelling discards the temporary
        // file.
        written = out.commit();
    } else {
        out.cancelWriting();
    }
    if (!written) {
        setNotice(tr("The backup could not be written there."));
        return false;
    }
    setNotice(tr("Backed up. Keep the file to yourself: it is you."));
    return true;
}

bool PeopleController::restoreBackup(const QUrl& file) {
    if (!people_) return false;
    QFile in(path_of(file));
    if (!in.open(QIODevice::ReadOnly)) {
        setNotice(tr("The backup could not be read."));
        return false;
    }
    // A failed read gives an empty array, which goes to restore() like any other content. The view
    // passed on does not own the bytes, so they must outlive that call.
    const QByteArray bytes = in.read(kBackupReadMax);
    if (!people_->logic().restore(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())))) {
        setNotice(tr("That file is no backup of Tolvenbridge's."));
        return false;
    }
    // name() is asked after the restore, so the notice shows the name the service has now.
    setNotice(tr("Restored: this device is %1 again.").arg(name()));
    return true;
}

bool PeopleController::ring(const QString& person, const QString& room) {
    if (!people_) return false;
    const auto id = person_of(person);
    if (!id) return false;
    const bool went = people_->logic().ring(*id, room.toStdString()).ok();
    // Sent whether or not the call went out; the result tells the caller which it was.
    emit ringsChanged();
    return went;
}

void PeopleController::hangUp() {
    if (!people_) return;
    people_->logic().hang_up();
    emit ringsChanged();
}

// Gives the room to enter after accepting. The result is empty for a declined ring, an id that
// does not decode, or one that matches no ring.
QString PeopleController::answerRing(const QString& id, bool accept) {
    if (!people_) return {};
    const auto bytes = hex_decode(id.toStdString(), 16);
    if (!bytes) return {};
    Secret16 ring_id{};
    std::copy(bytes->begin(), bytes->end(), ring_id.begin());
    QString room;
    // The link is looked up before answering, since the ring may no longer be in the list
    // afterwards.
    for (const Ring& r : people_->logic().rings()) {
        if (r.id == ring_id) room = text_of(r.link);
    }
    people_->logic().answer_ring(ring_id, accept);
    emit ringsChanged();
    return accept ? room : QString();
}

// The same parser and kind as in add(), so a link that passes here is not refused there as no link
// to a person; it can still be one's own or a friend's.
bool PeopleController::isPersonLink(const QString& link) const {
    const auto parsed = parse_person_link(link.trimmed().toStdString());
    return parsed && parsed->kind == 0;
}

bool PeopleController::isDeviceLink(const QString& link) const {
    const auto parsed = parse_person_link(link.trimmed().toStdString());
    return parsed && parsed->kind == 1;
}

// Group links have a parser of their own and no kind to compare: parsing is the whole test.
bool PeopleController::isGroupLink(const QString& link) const {
    return parse_group_link(link.trimmed().toStdString()).has_value();
}

}  // namespace tolvenbridge::app
