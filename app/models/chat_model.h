#pragma once

// The chat of the current room as the window shows it: one row per message
// in time order, the text already made display HTML, a tag per author and
// what is known of every attachment's file. It is the one place where a
// peer's text becomes markup. Part of CallController (its chat property);
// QML cannot make one.

#include "engine/src/media/session_records.h"
#include "libkvel/crypto/peer_id.h"

#include <QAbstractListModel>
#include <QHash>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace tolvenbridge::app {

// What is known of an attachment's file.
struct AttachmentState {
    enum Status : int { None = 0, Fetching = 1, Here = 2, Failed = 3, Unavailable = 4 };
    int status = None;
    QString path;  // the local file, when here
    uint64_t done = 0;  // bytes fetched so far

    bool operator==(const AttachmentState&) const = default;
};

class ChatModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("A room's: CallController::chat")
    Q_PROPERTY(int unread READ unread NOTIFY unreadChanged)
    Q_PROPERTY(bool reading READ reading WRITE setReading NOTIFY readingChanged)

public:
    enum Role {
        AuthorRole = Qt::UserRole + 1,
        PeerRole,
        NameRole,
        TextRole,
        HtmlRole,
        TimeRole,
        MineRole,
        ContinuedRole,
        TagRole,
        AttachmentsRole,
    };

    explicit ChatModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    int unread() const { return unread_; }
    bool reading() const { return reading_; }
    void setReading(bool on);

    // A message of the same time and author as a row already held is the
    // same message (it may come twice, directly and passed on): dropped.
    void append(const ChatMessage& message, bool mine);
    void clear();
    void setTag(const libkvel::PeerId& author, const QString& tag);
    void setAttachmentState(const FileId& id, const AttachmentState& state);
    AttachmentState attachmentState(const FileId& id) const;
    // The newest attachment with that file id and who sent it.
    std::optional<std::pair<ChatAttachment, libkvel::PeerId>> findAttachment(const FileId& id) const;

    // The display HTML of a text: every character escaped, only http,
    // https and www. links made anchors. Depends on nothing else.
    static QString html(const QString& text);

signals:
    void unreadChanged();
    void readingChanged();

private:
    // Authors are compared bytewise.
    struct PeerLess {
        bool operator()(const libkvel::PeerId& a, const libkvel::PeerId& b) const { return a.bytes < b.bytes; }
    };
    struct Row {
        ChatMessage message;
        QString html;
        bool mine = false;
        QStringList previews;
    };

    bool continued(size_t row) const;
    QVariantList attachments(const Row& row) const;

    // Rows are held by pointer: a message older than most moves only
    // pointers when it goes in.
    std::vector<std::unique_ptr<Row>> rows_;
    std::map<libkvel::PeerId, QString, PeerLess> tags_;
    std::map<FileId, AttachmentState> states_;
    int unread_ = 0;
    bool reading_ = false;
};

}  // namespace tolvenbridge::app
