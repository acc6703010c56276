/*
 * Holds the members as rows of a Qt list and turns each new list of them into notices for single
 * rows, so that a view keeps the rows that didn't change. setMembers is the one place here that
 * changes the rows; it matches old and new by peerId. Reading goes through data, which picks a
 * field by role, and get collects the same values by name for one row.
 */
#include "app/models/members_model.h"

#include <algorithm>

namespace tolvenbridge::app {

MembersModel::MembersModel(QObject* parent) : QAbstractListModel(parent) {}

int MembersModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant MembersModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= static_cast<int>(rows_.size())) return {};
    const MemberRow& r = rows_[static_cast<size_t>(index.row())];
    // A role needs an entry here and in roleNames: get walks the names, so a role without one is
    // missing from its map.
    switch (role) {
    case PeerIdRole: return r.peerId;
    case PeerRole: return r.peer;
    case NameRole: return r.name;
    case MutedRole: return r.muted;
    case DeafenedRole: return r.deafened;
    case SpeakingRole: return r.speaking;
    case CameraRole: return r.camera;
    case CameraShownRole: return r.cameraShown;
    case SharingRole: return r.sharing;
    case ReconnectingRole: return r.reconnecting;
    case VolumeRole: return r.volume;
    case MutedHereRole: return r.mutedHere;
    case PersonRole: return r.person;
    case TagRole: return r.tag;
    case AvatarRole: return r.avatar;
    case IsFriendRole: return r.isFriend;
    case BefriendableRole: return r.befriendable;
    default: return {};
    }
}

QHash<int, QByteArray> MembersModel::roleNames() const {
    // Built on the first call and then shared; returning it copies no entries, as QHash is
    // implicitly shared.
    static const QHash<int, QByteArray> names = {
        {PeerIdRole, "peerId"},     {PeerRole, "peer"},
        {NameRole, "name"},         {MutedRole, "muted"},
        {DeafenedRole, "deafened"}, {SpeakingRole, "speaking"},
        {CameraRole, "camera"},     {CameraShownRole, "cameraShown"},
        {SharingRole, "sharing"},   {ReconnectingRole, "reconnecting"},
        {VolumeRole, "volume"},     {MutedHereRole, "mutedHere"},
        {PersonRole, "person"},     {TagRole, "tag"},
        {AvatarRole, "avatar"},     {IsFriendRole, "isFriend"},
        {BefriendableRole, "befriendable"},
    };
    return names;
}

QVariantMap MembersModel::get(int row) const {
    QVariantMap map;
    // A row out of range gives an empty map.
    if (row < 0 || row >= static_cast<int>(rows_.size())) return map;
    const QModelIndex at = index(row);
    const QHash<int, QByteArray> names = roleNames();
    for (auto it = names.begin(); it != names.end(); ++it) {
        map.insert(QString::fromUtf8(it.value()), data(at, it.key()));
    }
    return map;
}

// Takes the rows out of next and leaves it empty. From A, B, C to A, C, D it removes row 1, keeps
// A and C and inserts D at 2.
void MembersModel::setMembers(std::vector<MemberRow>& next) {
    // Members who left, last first, each announced alone.
    for (size_t i = rows_.size(); i-- > 0;) {
        const QString& id = rows_[i].peerId;
        // Mostly the member is where it was: look there before searching.
        const bool stays = (i < next.size() && next[i].peerId == id) ||
                           std::any_of(next.begin(), next.end(), [&](const MemberRow& n) { return n.peerId == id; });
        if (stays) continue;
        const int at = static_cast<int>(i);
        // Qt needs the begin call before the rows change and the end call after. Going downwards,
        // a removal shifts only rows already checked.
        beginRemoveRows(QModelIndex(), at, at);
        rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(i));
        endRemoveRows();
    }
    // Changed rows in place, joined rows inserted where they belong.
    for (size_t j = 0; j < next.size(); ++j) {
        const int at = static_cast<int>(j);
        if (j < rows_.size() && rows_[j].peerId == next[j].peerId) {
            // Must come before the move below, which leaves next[j] without its contents. An equal
            // row sends no notice.
            if (rows_[j] == next[j]) continue;
            rows_[j] = std::move(next[j]);
            const QModelIndex changed = index(at);
            // An empty role list means that any role may have changed.
            emit dataChanged(changed, changed, {});
            continue;
        }
        // Rows 0 to j - 1 already match the new list, so j is at most the row count and a valid
        // place to insert.
        beginInsertRows(QModelIndex(), at, at);
        rows_.insert(rows_.begin() + static_cast<std::ptrdiff_t>(j), std::move(next[j]));
        endInsertRows();
    }
    // A member listed twice before, or a list in another order, leaves rows
    // behind the new list's end; without this they would stay for the call.
    for (size_t i = rows_.size(); i-- > next.size();) {
        const int at = static_cast<int>(i);
        beginRemoveRows(QModelIndex(), at, at);
        rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(i));
        endRemoveRows();
    }
    next.clear();
}

}  // namespace tolvenbridge::app
