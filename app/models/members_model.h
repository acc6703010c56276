#pragma once

// The room's members as the window lists them: one row per member, handed
// over whole by the controller's refresh and turned into one notification
// per row that changed, left or joined, so the views' delegates of members
// who stay are never rebuilt. QML reaches it only through
// CallController::members; get is found on its own meta-object.

#include <QAbstractListModel>
#include <QHash>
#include <QString>
#include <QVariantMap>

#include <vector>

namespace tolvenbridge::app {

struct MemberRow {
    QString peerId;  // 64 lower-case hex digits; the row's identity
    QString peer;    // the first 8 of them
    QString name;
    bool muted = false;
    bool deafened = false;
    bool speaking = false;
    bool camera = false;
    bool cameraShown = false;
    bool sharing = false;
    bool reconnecting = false;
    double volume = 1.0;
    bool mutedHere = false;
    QString person;
    QString tag;
    QString avatar;
    bool isFriend = false;
    bool befriendable = false;

    bool operator==(const MemberRow&) const = default;
};

class MembersModel : public QAbstractListModel {
    Q_OBJECT

public:
    enum Role {
        PeerIdRole = Qt::UserRole + 1,
        PeerRole,
        NameRole,
        MutedRole,
        DeafenedRole,
        SpeakingRole,
        CameraRole,
        CameraShownRole,
        SharingRole,
        ReconnectingRole,
        VolumeRole,
        MutedHereRole,
        PersonRole,
        TagRole,
        AvatarRole,
        IsFriendRole,
        BefriendableRole,
    };

    explicit MembersModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // One entry per role, keyed by its name; empty for a row out of range.
    Q_INVOKABLE QVariantMap get(int row) const;

    // Makes the rows equal to rows, which is left empty. Members who stay
    // keep their relative order (the controller sorts by peer id).
    void setMembers(std::vector<MemberRow>& rows);

    const std::vector<MemberRow>& rows() const { return rows_; }

private:
    std::vector<MemberRow> rows_;
};

}  // namespace tolvenbridge::app
