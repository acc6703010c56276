// The chat's side of CallController: the draft files of the message being
// written and their preparation on the pool, sending, the received
// attachments (fetching, the move into the downloads, opening, saving),
// the chat folder's leftovers, and the avatars, own and the members'.
// Everything here runs on the GUI thread but a draft's preparation.

#include "app/controllers/avatar_images.h"
#include "app/controllers/call_controller.h"
#include "app/controllers/desktop_open.h"
#include "app/controllers/environment.h"
#include "app/controllers/received_files.h"
#include "app/shell/data_folder.h"
#include "engine/src/call/call.h"
#include "engine/src/call/file_id.h"
#include "libkvel/core/logger.h"

#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QStandardPaths>

#include <algorithm>

namespace tolvenbridge::app {

namespace {

// Counts drafts still being prepared as well as finished ones; prepareDraftFile refuses the
// eleventh.
constexpr size_t kMaxDraftFiles = 10;
constexpr int kOwnAvatarSide = 256;
constexpr int kPeerAvatarSide = 128;
// In bytes: ownAvatar hands it to avatar_jpeg as the upper bound for the picture that travels in
// the presence.
constexpr qsizetype kMaxPresenceAvatar = 16'384;

// The text as it is sent: line ends made LF, control characters but LF
// and TAB dropped, white space trimmed at both ends.
QString chat_text(const QString& text) {
    QString normal;
    normal.reserve(text.size());
    // The walk is over UTF-16 units. Both halves of a surrogate pair lie far above U+009F, so an
    // emoji passes whole.
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = text.at(i);
        // A CR becomes LF and swallows an LF right after it: "a\r\nb" and "a\rb" both give "a\nb",
        // with no blank line in the first.
        if (c == QLatin1Char('\r')) {
            normal.append(QLatin1Char('\n'));
            if (i + 1 < n && text.at(i + 1) == QLatin1Char('\n')) ++i;
        } else if (c.unicode() >= 0x20 && c.unicode() != 0x7f && (c.unicode() < 0x80 || c.unicode() > 0x9f)) {
            normal.append(c);  // the Cc category is exactly U+0000..U+001F and U+007F..U+009F
        } else if (c == QLatin1Char('\n') || c == QLatin1Char('\t')) {
            normal.append(c);
        }
    }
    return normal.trimmed();
}

// Empty for text that is not a file id. Ids from the window and the folder names in
// cleanChatFolder both pass through here.
std::optional<FileId> file_id_of(const QString& text) { return parse_file_id(text.toStdString()); }

QString peer_avatar_folder() {
    return QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + QStringLiteral("/peer-avatars");
}

// setAvatarFile builds the same path itself when it saves, so a change of the name has to be made
// in both places.
QString own_avatar_path() { return QDir(data_folder()).filePath(QStringLiteral("avatar.png")); }

// What a file-chooser or file-manager URL names locally; empty for any other.
QString local_path(const QUrl& url) { return url.isLocalFile() ? url.toLocalFile() : QString(); }

}  // namespace

// Empty when the environment names no folder; attachClipboard, fileFetched and cleanChatFolder
// check for that.
QString CallController::chatFolder() const { return QString::fromStdString(environment_->call.files_folder); }

// ---- the draft

QVariantList CallController::draftFiles() const {
    QVariantList list;
    list.reserve(static_cast<qsizetype>(draft_files_.size()));
    for (const DraftFile& draft : draft_files_) {
        // A zero width or height marks an attachment that is not a picture. An unprepared draft is
        // not yet known to be one, so it has no size text and no url until its result arrives.
        const bool image = draft.prepared && draft.prepared->attachment.width != 0 && draft.prepared->attachment.height != 0;
        list.append(QVariantMap{
            {QStringLiteral("key"), draft.key},
            {QStringLiteral("name"), QFileInfo(draft.path).fileName()},
            {QStringLiteral("size"), draft.prepared ? size_text(draft.prepared->attachment.size) : QString()},
            {QStringLiteral("image"), image},
            {QStringLiteral("url"), image ? QUrl::fromLocalFile(draft.path).toString() : QString()},
            {QStringLiteral("ready"), draft.prepared.has_value()},
        });
    }
    return list;
}

// True for an empty draft as well, so say tests for emptiness on its own.
bool CallController::draftReady() const {
    return std::all_of(draft_files_.begin(), draft_files_.end(), [](const DraftFile& d) { return d.prepared.has_value(); });
}

// Web links are skipped silently, a folder is skipped with a notice, and the remaining files still
// go on. The limit is applied file by file: twelve good files on an empty draft give ten entries.
void CallController::attachFiles(const QList<QUrl>& urls) {
    for (const QUrl& url : urls) {
        const QString path = local_path(url);
        if (path.isEmpty()) continue;
        if (QFileInfo(path).isDir()) {
            showNotice(tr("A folder cannot be sent: only files."));
            continue;
        }
        prepareDraftFile(path);
    }
}

// True means the paste was taken, also when the picture could not be saved and a notice says so;
// false leaves the clipboard's content to the caller.
bool CallController::attachClipboard() {
    const QMimeData* mime = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
    if (!mime) return false;
    // Links come first, and one local file among them is enough, since attachFiles drops the web
    // links. With web links alone the search goes on to a picture.
    if (mime->hasUrls()) {
        const QList<QUrl> urls = mime->urls();
        if (std::any_of(urls.begin(), urls.end(), [](const QUrl& url) { return url.isLocalFile(); })) {
            attachFiles(urls);
            return true;
        }
    }
    if (!mime->hasImage()) return false;
    // A picture with words beside it (a copied table cell, say) is the
    // words: the window pastes them into the message.
    if (mime->hasText() && !mime->text().trimmed().isEmpty()) return false;
    const QImage image = qvariant_cast<QImage>(mime->imageData());
    const QString chat = chatFolder();
    // "pasted" is one of the names cleanChatFolder removes, so the two must change together.
    // Without a chat folder the temporary directory takes its place.
    const QString folder = (chat.isEmpty() ? QDir::tempPath() : chat) + QStringLiteral("/pasted");
    const QString path = save_pasted_image(image, folder);
    if (path.isEmpty()) {
        showNotice(tr("The image cannot be pasted."));
    } else {
        prepareDraftFile(path);
    }
    return true;
}

// Enters the file in the draft at once, unprepared, and starts its job; the result comes back to
// draftPrepared by key. A key, unlike an index, still fits after other entries are removed.
void CallController::prepareDraftFile(const QString& path) {
    if (draft_files_.size() >= kMaxDraftFiles) {
        showNotice(tr("At most %1 files go with one message.").arg(kMaxDraftFiles));
        return;
    }
    DraftFile draft;
    draft.key = ++next_draft_key_;
    draft.path = path;
    // Shared by the entry and its job, so the flag still exists for the job after the entry is
    // erased. Atomic, since the pool's thread reads what the GUI thread sets.
    draft.cancel = std::make_shared<std::atomic<bool>>(false);
    const int key = draft.key;
    // Copied before the move below empties draft.
    std::shared_ptr<std::atomic<bool>> cancel = draft.cancel;
    draft_files_.push_back(std::move(draft));
    // The destructor raises every flag and waits for the pool, so the job
    // never outlives the controller; a result that finds the draft gone is
    // dropped there.
    pool_.start([this, key, path, cancel] {
        Result<PreparedFile> result = prepare_attachment(path, cancel.get());
        // Drops a cancelled result without posting it. A cancel that comes after this check is
        // caught in draftPrepared, which no longer finds the key.
        if (cancel->load()) return;
        // Queued, so draftPrepared runs on the GUI thread, where draft_files_ is used without a
        // lock.
        QMetaObject::invokeMethod(
            this, [this, key, result = std::move(result)]() mutable { draftPrepared(key, std::move(result)); },
            Qt::QueuedConnection);
    });
    emit draftFilesChanged();
}

void CallController::draftPrepared(int key, Result<PreparedFile> result) {
    const auto draft =
        std::find_if(draft_files_.begin(), draft_files_.end(), [key](const DraftFile& d) { return d.key == key; });
    if (draft == draft_files_.end()) return;
    if (!result) {
        // Read before the erase, which invalidates draft.
        const QString name = QFileInfo(draft->path).fileName();
        draft_files_.erase(draft);
        showNotice(tr("'%1' cannot be sent (%2).").arg(name, QString::fromLatin1(error_name(result.error()))));
        emit draftFilesChanged();
        return;
    }
    // A reference into result: it has to be used before the move below.
    const FileId& id = result.value().attachment.file_id;
    // Compares file ids, not paths, and looks at prepared entries only. Of two equal files the one
    // whose result arrives first stays; the later one goes without a notice.
    const bool twice = std::any_of(draft_files_.begin(), draft_files_.end(), [&](const DraftFile& d) {
        return d.key != key && d.prepared && d.prepared->attachment.file_id == id;
    });
    if (twice) {
        draft_files_.erase(draft);
    } else {
        draft->prepared = std::move(result).value();
    }
    emit draftFilesChanged();
}

void CallController::removeDraftFile(int key) {
    const auto draft =
        std::find_if(draft_files_.begin(), draft_files_.end(), [key](const DraftFile& d) { return d.key == key; });
    if (draft == draft_files_.end()) return;
    // The job holds the flag too, so it still sees the cancel after the entry is gone.
    draft->cancel->store(true);
    draft_files_.erase(draft);
    emit draftFilesChanged();
}

void CallController::clearDrafts() {
    // No signal for a draft that was empty already; otherwise one signal, however many entries go.
    if (draft_files_.empty()) return;
    for (DraftFile& draft : draft_files_) draft.cancel->store(true);
    draft_files_.clear();
    emit draftFilesChanged();
}

bool CallController::say(const QString& text) {
    if (!call_) return false;
    const QByteArray utf8 = chat_text(text).toUtf8();
    // The text is tested after cleaning, so blanks and control characters alone count as empty.
    // With files in the draft an empty text may go.
    if (utf8.isEmpty() && draft_files_.empty()) return false;
    // The window keeps the send button off meanwhile; nothing to tell.
    if (!draftReady()) return false;
    // The bound is on UTF-8 bytes: 3999 letters x and one é are 4000 characters but 4001 bytes.
    if (static_cast<size_t>(utf8.size()) > kMaxChatText) {
        showNotice(tr("That is too long to send: say it in a few messages."));
        return false;
    }
    std::vector<std::pair<ChatAttachment, std::string>> files;
    files.reserve(draft_files_.size());
    // Each entry has its prepared value here, because draftReady returned true above.
    for (const DraftFile& draft : draft_files_) files.emplace_back(draft.prepared->attachment, draft.prepared->path);
    Result<ChatMessage> sent = call_->say(utf8.toStdString(), files);
    // On failure the draft is left whole, so the same message can be tried again.
    if (!sent) {
        showNotice(tr("That cannot be sent (%1).").arg(QString::fromLatin1(error_name(sent.error()))));
        return false;
    }
    // Done before the row is appended, so that it shows its files as present from the start;
    // fetchFile then has nothing to do for them.
    for (const auto& [attachment, path] : files) {
        AttachmentState here;
        here.status = AttachmentState::Here;
        here.path = QString::fromStdString(path);
        chat_.setAttachmentState(attachment.file_id, here);
    }
    chat_.append(sent.value(), true);
    clearDrafts();
    return true;
}

// ---- received files

void CallController::fetchFile(const QString& id) {
    const std::optional<FileId> file = file_id_of(id);
    if (!file || !call_) return;
    const std::optional<std::pair<ChatAttachment, libkvel::PeerId>> found = chat_.findAttachment(*file);
    if (!found) return;
    const int status = chat_.attachmentState(*file).status;
    // Stops a second request while the first is running or done. None, Failed and Unavailable
    // pass, so a failed fetch can be asked for again.
    if (status == AttachmentState::Fetching || status == AttachmentState::Here) return;
    AttachmentState fetching;
    fetching.status = AttachmentState::Fetching;
    // Set before fetch_file, so that an outcome reported later replaces it and not the other way
    // round.
    chat_.setAttachmentState(*file, fetching);
    if (!call_->fetch_file(found->first, found->second)) {
        AttachmentState failed;
        failed.status = AttachmentState::Failed;
        chat_.setAttachmentState(*file, failed);
    }
}

// Turns a fetch's outcome into the attachment's state. A cancelled fetch goes back to None, as if
// it had not been asked for; a fetched file ends as Here, with the path where it now lies.
void CallController::fileFetched(const FileId& id, Result<std::string> result) {
    AttachmentState state;
    if (!result) {
        switch (result.error()) {
        case ErrorCode::Cancelled: state.status = AttachmentState::None; break;
        case ErrorCode::Unavailable: state.status = AttachmentState::Unavailable; break;
        default: state.status = AttachmentState::Failed; break;
        }
        chat_.setAttachmentState(id, state);
        return;
    }
    // Normalised because its folder is compared as a string with placed_in below.
    QString path = QDir::cleanPath(QDir::fromNativeSeparators(QString::fromStdString(result.value())));
    // Only a file the exchange placed, <chat>/<id>/<cleaned name>, moves;
    // one held from elsewhere (a folder the user chose) stays where it is.
    const QString placed_in = QDir::cleanPath(QDir(chatFolder()).absoluteFilePath(QString::fromStdString(to_hex(id))));
    const std::optional<std::pair<ChatAttachment, libkvel::PeerId>> found = chat_.findAttachment(id);
    const QString downloads = environment_->downloads;
    // Pictures stay in the chat folder: a file moves if its width or height is zero, it lies where
    // the exchange put it, and both folders are set. mkpath stands last, so the downloads folder
    // is made only for a file that passed the other tests.
    if (found && (found->first.width == 0 || found->first.height == 0) && !chatFolder().isEmpty() &&
        QFileInfo(path).absolutePath() == placed_in && !downloads.isEmpty() && QDir().mkpath(downloads)) {
        const QString moved = move_into_folder(path, downloads);
        if (!moved.isEmpty()) {
            path = moved;
            // The old path is gone after the move, so the call is given the new one.
            if (call_) call_->hold_file(id, path.toStdString());
        } else {
            KVEL_WARN("app", "a fetched file stays in the chat folder: it cannot be moved into the downloads");
        }
    }
    state.status = AttachmentState::Here;
    // Reached also when the move failed; path is then still the one in the chat folder.
    state.path = path;
    chat_.setAttachmentState(id, state);
}

// Looks at the disk at each request, because the user may have moved or deleted the file since it
// arrived. openFile, showFile and saveFile all start from here and stop on an empty path.
QString CallController::localFilePath(const QString& id) const {
    const std::optional<FileId> file = file_id_of(id);
    if (!file) return {};
    const AttachmentState state = chat_.attachmentState(*file);
    if (state.status != AttachmentState::Here || !QFileInfo(state.path).isFile()) return {};
    return state.path;
}

void CallController::stopFetching(const QString& id) {
    const std::optional<FileId> file = file_id_of(id);
    if (!file || !call_) return;
    // The state is not touched here: it changes when fileFetched brings Cancelled.
    call_->stop_fetching(*file);
}

void CallController::openFile(const QString& id) {
    const QString path = localFilePath(id);
    if (path.isEmpty()) return;
    open_with_desktop(QUrl::fromLocalFile(path));
}

void CallController::showFile(const QString& id) {
    const QString path = localFilePath(id);
    if (path.isEmpty()) return;
    open_with_desktop(QUrl::fromLocalFile(QFileInfo(path).absolutePath()));
}

// Returns the copy's path, or an empty string. A file that is not here or an unset downloads
// folder passes silently; a folder that cannot be made or a failed copy gives a notice.
QString CallController::saveFile(const QString& id) {
    const QString path = localFilePath(id);
    const QString downloads = environment_->downloads;
    if (path.isEmpty() || downloads.isEmpty()) return {};
    const QString target = QDir().mkpath(downloads) ? copy_into_folder(path, downloads) : QString();
    if (target.isEmpty()) {
        showNotice(tr("The file cannot be saved among the downloads."));
        return {};
    }
    return target;
}

void CallController::copy(const QString& text) { QGuiApplication::clipboard()->setText(text, QClipboard::Clipboard); }

void CallController::cleanChatFolder() {
    const QString chat = chatFolder();
    if (chat.isEmpty()) return;
    // Links are left alone: removing one's contents would reach beyond the folder.
    const QFileInfoList entries =
        QDir(chat).entryInfoList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot | QDir::NoSymLinks);
    for (const QFileInfo& entry : entries) {
        const QString name = entry.fileName();
        // Leftovers are known by their names alone, so a directory with another name stays,
        // whatever it holds.
        if (name == QLatin1String(".partial") || name == QLatin1String("pasted") || file_id_of(name)) {
            QDir(entry.absoluteFilePath()).removeRecursively();
        }
    }
}

// ---- avatars

void CallController::peerAvatar(const QString& hex, const Presence& presence) {
    // Makes the card at a member's first presence. The name and the two switches are stored before
    // the picture is looked at, so a refused picture does not hold them back.
    PeerCard& card = peer_cards_[hex];
    card.name = QString::fromStdString(presence.name);
    card.muted = presence.muted;
    card.deafened = presence.deafened;
    if (presence.avatar.empty()) {
        card.avatarDigest.clear();
        card.avatar.clear();
        return;
    }
    const QByteArray digest = avatar_digest(presence.avatar);
    // A presence also comes for a mere change of name; equal bytes leave the PNG and its URL
    // untouched.
    if (digest == card.avatarDigest && !card.avatar.isEmpty()) return;
    const QByteArray bytes(reinterpret_cast<const char*>(presence.avatar.data()),
                           static_cast<qsizetype>(presence.avatar.size()));
    const QImage round = round_avatar(decode_avatar(bytes), kPeerAvatarSide);
    // This return and the one after a failed save keep the card's former avatar and digest, so the
    // next presence with these bytes is tried anew.
    if (round.isNull()) return;
    const QString folder = peer_avatar_folder();
    const QString path = QDir(folder).filePath(hex + QStringLiteral(".png"));
    if (!QDir().mkpath(folder) || !round.save(path, "PNG")) return;
    card.avatarDigest = digest;
    // A member's PNG keeps its file name, so the rising number is what makes the URL differ and a
    // view load the new picture: "?v=3", later "?v=4".
    card.avatar = QUrl::fromLocalFile(path).toString() + QStringLiteral("?v=%1").arg(++avatar_version_);
}

// Reads avatar.png back from the disk and derives both forms from it: the URL for the own window
// and the JPEG for the presence. A missing file empties both, which is what clearAvatar relies on.
void CallController::ownAvatar() {
    const QString path = own_avatar_path();
    QString url;
    std::vector<uint8_t> jpeg;
    if (QFileInfo::exists(path)) {
        url = QUrl::fromLocalFile(path).toString() + QStringLiteral("?v=%1").arg(++avatar_version_);
        const QImage picture(path);
        if (!picture.isNull()) {
            const AvatarJpeg fitted = avatar_jpeg(picture, kMaxPresenceAvatar);
            jpeg.assign(fitted.bytes.begin(), fitted.bytes.end());
        }
    }
    // Compared before the move replaces the old bytes.
    const bool bytes_changed = jpeg != own_avatar_jpeg_;
    own_avatar_jpeg_ = std::move(jpeg);
    // With a file present the URL gets a new number at each call, so avatarChanged is emitted even
    // for an unchanged picture; the presence goes out only when its bytes differ.
    if (url != avatar_url_) {
        avatar_url_ = url;
        emit avatarChanged();
    }
    if (bytes_changed) sendPresence();
}

bool CallController::setAvatarFile(const QUrl& url) {
    const QString path = url.isLocalFile() ? url.toLocalFile() : url.toString();
    const QImage image(path);
    if (image.isNull()) {
        showNotice(tr("Could not load that image."));
        return false;
    }
    const QImage round = round_avatar(image, kOwnAvatarSide);
    const QString folder = data_folder();
    // The folder has to exist before the save, which does not create it.
    if (round.isNull() || !QDir().mkpath(folder) || !round.save(QDir(folder).filePath(QStringLiteral("avatar.png")), "PNG")) {
        showNotice(tr("Could not save avatar."));
        return false;
    }
    ownAvatar();
    return true;
}

void CallController::clearAvatar() {
    QFile::remove(own_avatar_path());
    ownAvatar();
}

}  // namespace tolvenbridge::app
