/*
 * Keeps chat messages as a list sorted by time, then by the author's bytes, whatever order they
 * arrive in. append() finds the place by binary search and prepares the HTML and previews once;
 * data() works out the rest when a view asks. Tags and attachment states sit in maps beside the
 * rows, keyed by author and file id, so they can arrive before the message they concern. Their
 * setters store the value first and then signal the rows it touches. The unread count grows in
 * append() and is zeroed by setReading() and clear().
 */
#include "app/models/chat_model.h"

#include "app/controllers/attachment_files.h"
#include "engine/src/call/file_id.h"

#include <QDateTime>
#include <QLocale>
#include <QRegularExpression>
#include <QUrl>

#include <algorithm>
#include <tuple>

namespace tolvenbridge::app {

namespace {

// Five minutes, in the microseconds that message times use.
constexpr int64_t kContinuedWithinUs = 300'000'000;
// Indexed by an attachment's status number, so the order must follow the values of
// AttachmentState.
const char* const kStatusNames[] = {"none", "fetching", "here", "failed", "unavailable"};

// The order of rows_. append() searches with it, so changing it means changing the duplicate test
// there as well.
bool earlier(const ChatMessage& a, int64_t time, const libkvel::PeerId& author) {
    return std::tie(a.time, a.author.bytes) < std::tie(time, author.bytes);
}

QString escaped(QStringView text) {
    // Escaping comes first; the other way round the inserted <br> would be escaped too.
    return text.toString().toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br>"));
}

// Trailing characters that end a sentence rather than a link, and closing
// brackets the link did not open.
QStringView trimmed_link(QStringView link) {
    static const QString kPunctuation = QStringLiteral(".,;:!?'\"");
    while (!link.isEmpty()) {
        const QChar last = link.back();
        if (last == QLatin1Char(')') && link.count(QLatin1Char(')')) > link.count(QLatin1Char('('))) {
            link.chop(1);
        } else if (last == QLatin1Char(']') && link.count(QLatin1Char(']')) > link.count(QLatin1Char('['))) {
            link.chop(1);
        } else if (kPunctuation.contains(last)) {
            link.chop(1);
        } else {
            break;
        }
    }
    return link;
}

QString time_text(int64_t time_us) {
    const QDateTime when = QDateTime::fromMSecsSinceEpoch(time_us / 1000);
    const QLocale locale;
    // Today's messages show the time alone, others the date as well. The day is judged at the
    // moment of the call, in the default locale.
    if (when.date() == QDate::currentDate()) return locale.toString(when.time(), QLocale::ShortFormat);
    return locale.toString(when, QLocale::ShortFormat);
}

}  // namespace

ChatModel::ChatModel(QObject* parent) : QAbstractListModel(parent) {}

int ChatModel::rowCount(const QModelIndex& parent) const {
    // A flat list: rows have no children.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QHash<int, QByteArray> ChatModel::roleNames() const {
    static const QHash<int, QByteArray> names = {
        {AuthorRole, "author"}, {PeerRole, "peer"},         {NameRole, "name"},
        {TextRole, "text"},     {HtmlRole, "html"},         {TimeRole, "time"},
        {MineRole, "mine"},     {ContinuedRole, "continued"}, {TagRole, "tag"},
        {AttachmentsRole, "attachments"},
    };
    return names;
}

QVariant ChatModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= static_cast<int>(rows_.size())) return {};
    const size_t at = static_cast<size_t>(index.row());
    const Row& row = *rows_[at];
    switch (role) {
    case AuthorRole: return QString::fromStdString(row.message.author.to_hex());
    case PeerRole: return QString::fromStdString(row.message.author.short_hex());
    case NameRole: return QString::fromStdString(row.message.author_name);
    case TextRole: return QString::fromStdString(row.message.text);
    case HtmlRole: return row.html;
    case TimeRole: return time_text(row.message.time);
    case MineRole: return row.mine;
    case ContinuedRole: return continued(at);
    case TagRole: {
        // find() rather than [], which would add an entry and cannot be used in a const method.
        const auto it = tags_.find(row.message.author);
        return it == tags_.end() ? QString() : it->second;
    }
    case AttachmentsRole: return attachments(row);
    default: return {};
    }
}

bool ChatModel::continued(size_t at) const {
    if (at == 0) return false;
    const ChatMessage& before = rows_[at - 1]->message;
    const ChatMessage& now = rows_[at]->message;
    // The sorting keeps the difference from being negative. A gap of 299,999,999 continues the
    // author's run; 300,000,000 starts a new one.
    return before.author == now.author && now.time - before.time < kContinuedWithinUs;
}

QVariantList ChatModel::attachments(const Row& row) const {
    QVariantList list;
    const std::vector<ChatAttachment>& files = row.message.attachments;
    for (size_t i = 0; i < files.size(); ++i) {
        const ChatAttachment& a = files[i];
        const AttachmentState state = attachmentState(a.file_id);
        // A number outside the table becomes 0, "none", which keeps the index into kStatusNames in
        // range.
        const int status = state.status >= 0 && state.status <= AttachmentState::Unavailable ? state.status : 0;
        QVariantMap map;
        map.insert("id", QString::fromStdString(to_hex(a.file_id)));
        map.insert("name", QString::fromStdString(a.name));
        map.insert("size", size_text(a.size));
        // Both sides must be known; a file with either at 0 is listed as no image.
        map.insert("image", a.width != 0 && a.height != 0);
        map.insert("width", static_cast<int>(a.width));
        map.insert("height", static_cast<int>(a.height));
        map.insert("preview", i < static_cast<size_t>(row.previews.size()) ? row.previews[static_cast<qsizetype>(i)]
                                                                            : QString());
        map.insert("status", QString::fromLatin1(kStatusNames[status]));
        // Only a file that is here gets a URL; in other states the path is left out.
        map.insert("url", status == AttachmentState::Here ? QUrl::fromLocalFile(state.path).toString() : QString());
        // 512 of 2048 bytes gives 0.25. An empty file would divide by zero and stays at 0,
        // whatever its status.
        map.insert("progress", a.size == 0 ? 0.0 : static_cast<double>(state.done) / static_cast<double>(a.size));
        list.append(map);
    }
    return list;
}

void ChatModel::setReading(bool on) {
    if (on == reading_) return;
    reading_ = on;
    emit readingChanged();
    // Turning reading on marks everything read; turning it off leaves the count, which then grows
    // from 0.
    if (on && unread_ != 0) {
        unread_ = 0;
        emit unreadChanged();
    }
}

void ChatModel::append(const ChatMessage& message, bool mine) {
    // Finds the first row not earlier than the message. With rows at times 10 and 30, a message of
    // time 20 goes to position 1.
    const auto at = std::partition_point(rows_.begin(), rows_.end(), [&](const std::unique_ptr<Row>& r) {
        return earlier(r->message, message.time, message.author);
    });
    // The same time and author count as the same message, even if the text differs: the first one
    // stays, and neither a signal nor the unread count follows.
    if (at != rows_.end() && (*at)->message.time == message.time && (*at)->message.author == message.author) return;
    auto row = std::make_unique<Row>();
    row->message = message;
    row->html = html(QString::fromStdString(message.text));
    row->mine = mine;
    for (const ChatAttachment& a : message.attachments) row->previews.append(image_data_url(a.preview));

    // Turned into a number before the insertion, which invalidates the iterator.
    const int position = static_cast<int>(at - rows_.begin());
    // Views must be told before rows_ changes and again after it, so nothing may return between
    // these calls.
    beginInsertRows(QModelIndex(), position, position);
    rows_.insert(rows_.begin() + position, std::move(row));
    endInsertRows();
    // The row after the new one now has another predecessor, so whether it continues a run may
    // have changed.
    if (position + 1 < static_cast<int>(rows_.size())) {
        const QModelIndex next = index(position + 1);
        emit dataChanged(next, next, {ContinuedRole});
    }
    if (!mine && !reading_) {
        ++unread_;
        emit unreadChanged();
    }
}

// Tags and states go with the rows, so they must be set again for later messages; the reading flag
// stays.
void ChatModel::clear() {
    beginResetModel();
    rows_.clear();
    tags_.clear();
    states_.clear();
    endResetModel();
    if (unread_ != 0) {
        unread_ = 0;
        emit unreadChanged();
    }
}

void ChatModel::setTag(const libkvel::PeerId& author, const QString& tag) {
    // Creates an empty tag for an unknown author, so setting an empty one there compares equal and
    // signals nothing.
    QString& stored = tags_[author];
    if (stored == tag) return;
    stored = tag;
    for (size_t i = 0; i < rows_.size(); ++i) {
        if (rows_[i]->message.author != author) continue;
        const QModelIndex changed = index(static_cast<int>(i));
        emit dataChanged(changed, changed, {TagRole});
    }
}

void ChatModel::setAttachmentState(const FileId& id, const AttachmentState& state) {
    // An unknown id starts with the default state, the same that attachmentState() reports for it,
    // so storing that default needs no signal.
    AttachmentState& stored = states_[id];
    if (stored == state) return;
    stored = state;
    for (size_t i = 0; i < rows_.size(); ++i) {
        const std::vector<ChatAttachment>& files = rows_[i]->message.attachments;
        const bool holds =
            std::any_of(files.begin(), files.end(), [&](const ChatAttachment& a) { return a.file_id == id; });
        if (!holds) continue;
        const QModelIndex changed = index(static_cast<int>(i));
        emit dataChanged(changed, changed, {AttachmentsRole});
    }
}

AttachmentState ChatModel::attachmentState(const FileId& id) const {
    const auto it = states_.find(id);
    return it == states_.end() ? AttachmentState{} : it->second;
}

std::optional<std::pair<ChatAttachment, libkvel::PeerId>> ChatModel::findAttachment(const FileId& id) const {
    // Newest row first, so a file id that occurs in several messages gives the latest one's
    // author. The result is a copy and stays valid when rows change.
    for (auto row = rows_.rbegin(); row != rows_.rend(); ++row) {
        for (const ChatAttachment& a : (*row)->message.attachments) {
            if (a.file_id == id) return std::make_pair(a, (*row)->message.author);
        }
    }
    return std::nullopt;
}

QString ChatModel::html(const QString& text) {
    // Stops at white space, angle brackets and the double quote (\x22); punctuation at the end is
    // matched here and trimmed afterwards.
    static const QRegularExpression kLink(QStringLiteral("(?:https?://|www\\.)[^\\s<>\\x22]+"),
                                          QRegularExpression::CaseInsensitiveOption);
    // pre-wrap keeps runs of spaces, which HTML would otherwise collapse to one.
    QString out = QStringLiteral("<span style=\"white-space: pre-wrap\">");
    qsizetype written = 0;
    for (QRegularExpressionMatchIterator it = kLink.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        const QStringView link = trimmed_link(match.capturedView());
        const bool www = link.startsWith(QLatin1String("www."), Qt::CaseInsensitive);
        const qsizetype colon = link.indexOf(QLatin1Char(':'));
        // Trimming can eat the full stop of a bare "www.", leaving neither
        // a scheme nor "www.": that is no link (it would be one to "www").
        if (!www && colon < 0) continue;
        const qsizetype body = www ? 4 : colon + 3;
        if (body >= link.size()) continue;
        const QString target = www ? QStringLiteral("http://") + link.toString() : link.toString();
        // Emits the plain text since the last link. Matches skipped above did not move "written",
        // so they are part of it.
        out += escaped(QStringView(text).mid(written, match.capturedStart() - written));
        // Both placeholders in one pass: a "%2" inside the target stays.
        out += QStringLiteral("<a href=\"%1\">%2</a>").arg(target.toHtmlEscaped(), link.toString().toHtmlEscaped());
        written = match.capturedStart() + link.size();
    }
    out += escaped(QStringView(text).mid(written));
    out += QStringLiteral("</span>");
    return out;
}

}  // namespace tolvenbridge::app
