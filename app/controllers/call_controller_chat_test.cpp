// CallController's chat: draft files and their preparation, sending,
// received files (fetching, the move into the downloads, opening and
// saving), the clipboard, the chat folder's leftovers and the avatars.
// Two controllers meet through the project's server on loopback, each with
// chat and downloads folders of its own; the data and cache folders are the
// test's, and a stub xdg-open records what it is handed.

#include "app/controllers/avatar_images.h"
#include "app/controllers/call_rig_testing.h"
#include "app/controllers/received_files.h"
#include "engine/src/call/call.h"
#include "engine/src/call/call_testing.h"
#include "engine/src/call/file_id.h"
#include "engine/src/media/control_message.h"
#include "engine/src/media/media_service.h"
#include "engine/src/media/media_testing.h"
#include "libkvel/core/logger_testing.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QClipboard>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QPainter>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// GoogleTest finds the printer by argument-dependent lookup, so it must stand in QString's own
// namespace; the macros open that namespace where Qt is built with one.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }
QT_END_NAMESPACE

namespace tolvenbridge::app {
namespace {

using testing::ControllerRig;
using testing::RigMember;
using testing::ScopedEnv;
using testing::settle;
using State = CallController::State;
using Env = CallController::Environment;

// Gives back the path, or an empty string when the file cannot be opened or written whole, so a
// test can write and use it in one expression.
QString write_bytes(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) return {};
    return path;
}

// The format follows from the path's suffix. An empty result means the save failed.
QString write_picture(const QString& path, int width, int height, QColor colour = QColor(200, 40, 40)) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(colour);
    return image.save(path) ? path : QString();
}

// Encodes in memory, so that a test can put real picture bytes under a name without a picture's
// suffix.
QByteArray png_bytes(const QImage& image) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// A sparse file of that size: reading it costs time, not disk.
QString sparse_file(const QString& path, qint64 size) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || !file.resize(size)) return {};
    return path;
}

// One bit of the three is enough to count as executable.
bool executable(const QString& path) {
    return (QFile::permissions(path) & (QFileDevice::ExeOwner | QFileDevice::ExeGroup | QFileDevice::ExeOther)) != 0;
}

// The CRC-32 that PNG uses, computed bit by bit from the low end. 0u - (crc & 1u) is either all
// ones or zero, so the polynomial is applied just when the bit shifted out is one.
uint32_t crc32_of(const QByteArray& bytes) {
    uint32_t crc = 0xffffffffu;
    for (const char c : bytes) {
        crc ^= static_cast<uint8_t>(c);
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Length, type, data and CRC, with both numbers big-endian. The length counts the data alone while
// the CRC covers type and data, so IEND is a length of 0, its four letters and their CRC.
QByteArray png_chunk(const char* type, const QByteArray& data) {
    QByteArray chunk;
    const uint32_t size = static_cast<uint32_t>(data.size());
    for (int shift = 24; shift >= 0; shift -= 8) chunk.append(char((size >> shift) & 0xff));
    const QByteArray body = QByteArray(type) + data;
    const uint32_t crc = crc32_of(body);
    chunk.append(body);
    for (int shift = 24; shift >= 0; shift -= 8) chunk.append(char((crc >> shift) & 0xff));
    return chunk;
}

// A few kilobytes of PNG that declare side × side RGBA pixels: the first
// rows' worth of zeros, compressed.
QByteArray png_bomb(uint32_t side) {
    QByteArray header;
    for (const uint32_t v : {side, side}) {
        for (int shift = 24; shift >= 0; shift -= 8) header.append(char((v >> shift) & 0xff));
    }
    // Eight bits a sample, colour type 6 (RGBA), the standard compression and filter methods, no
    // interlacing.
    header.append(char(8)).append(char(6)).append(char(0)).append(char(0)).append(char(0));
    // A row is one filter byte and side × 4 bytes of pixels, and this is eight rows. For a side of
    // 30000 that is 8 × 120001 = 960008 zeros, which compress to very little.
    const QByteArray rows(qsizetype(side) * 4 * 8 + 8, '\0');
    // qCompress puts a four-byte length before the zlib stream; PNG wants the stream alone.
    const QByteArray zlib = qCompress(rows, 9).mid(4);
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", header) + png_chunk("IDAT", zlib) +
           png_chunk("IEND", {});
}

// The second field of statm is the resident set in pages, hence the factor. -1 when it cannot be
// read.
qint64 resident_bytes() {
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly)) return -1;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toLongLong() * sysconf(_SC_PAGESIZE) : -1;
}

// A member's folders: where its call keeps fetched files and its downloads.
struct Folders {
    QTemporaryDir chat;
    QTemporaryDir downloads;
};

// Fixture for one or two members. Its own members are built in the order they are declared, so the
// cache and data variables are set before the rig exists; on the way out the rig goes first, while
// those folders and variables still stand. Folders declared inside a test body go even before the
// rig, so a test must not end while a transfer still writes into them.
class Chat : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(rig.ready());
        ASSERT_TRUE(cache_.isValid() && data_.isValid());
    }
    // Runs more after the two folders are set, so a test can replace either of them.
    RigMember& add(Folders& folders, const ControllerRig::Adjust& more = {}) {
        return rig.add([&](Env& env) {
            env.call.files_folder = folders.chat.path().toStdString();
            env.downloads = folders.downloads.path();
            if (more) more(env);
        });
    }
    // A makes the room and B joins with A's first invite. Both sides are waited for: B has to be
    // in the room, and A has to list one member, since A does not list itself.
    void meet(RigMember& a, RigMember& b) {
        a->create();
        ASSERT_EQ(a->state(), State::InRoom);
        b->join(a->invites().value(0));
        ASSERT_TRUE(settle([&] { return b->state() == State::InRoom && a->members()->rowCount() == 1; }));
    }
    // Attaches the files and waits until the draft holds n ready entries.
    static bool attach(RigMember& m, const QStringList& paths, int n) {
        QList<QUrl> urls;
        for (const QString& path : paths) urls.append(QUrl::fromLocalFile(path));
        m->attachFiles(urls);
        // draftReady is true for an empty draft, so the count is tested as well.
        return settle([&] { return m->draftReady() && m->draftFiles().size() == n; });
    }
    // Returns a copy, so a test can remove drafts while it goes through the list.
    static QList<int> keys(RigMember& m) {
        QList<int> list;
        for (const QVariant& entry : m->draftFiles()) list.append(entry.toMap().value("key").toInt());
        return list;
    }
    // The newest row as a map from role name to value, the way a view reads it. The chat must have
    // a row already.
    static QVariantMap last_row(RigMember& m) {
        ChatModel* chat = m->chat();
        const QModelIndex index = chat->index(chat->rowCount() - 1);
        QVariantMap row;
        const QHash<int, QByteArray> roles = chat->roleNames();
        for (auto it = roles.begin(); it != roles.end(); ++it) row.insert(it.value(), chat->data(index, it.key()));
        return row;
    }
    // Needs an attachment with a well-formed id, since the optional is dereferenced directly.
    static FileId id_of(const QVariant& attachment) {
        return *parse_file_id(attachment.toMap().value("id").toString().toStdString());
    }
    // The member's id as the others know it; peer avatars are filed under this name.
    static QString peer_hex(RigMember& m) { return QString::fromStdString(m->call()->self_id().to_hex()); }
    // In a room of two, row 0 is the other member.
    static QVariantMap member_row(RigMember& m) { return static_cast<MembersModel*>(m->members())->get(0); }

    QTemporaryDir cache_;
    ScopedEnv cache_env_{"XDG_CACHE_HOME", cache_.path().toLocal8Bit().constData()};
    QTemporaryDir data_;
    ScopedEnv data_env_{"TOLVENBRIDGE_DATA_DIR", data_.filePath("data").toLocal8Bit().constData()};
    QTemporaryDir files_;
    ControllerRig rig;
};

// ---- the draft

TEST_F(Chat, ThreeFilesAndAFolderGiveThreeDraftsAndOneNotice) {
    Folders f;
    auto& a = add(f);
    QSignalSpy notices(a.controller.get(), &CallController::noticeChanged);
    const QString one = write_bytes(files_.filePath("one.txt"), "one");
    const QString two = write_picture(files_.filePath("two.png"), 40, 30);
    const QString three = write_bytes(files_.filePath("three.bin"), QByteArray(3000, 'x'));
    QDir(files_.path()).mkdir("folder");
    EXPECT_TRUE(a->draftReady());  // none
    // The folder between the files takes no entry and no key, which is why the keys below run 1,
    // 2, 3.
    ASSERT_TRUE(attach(a, {one, files_.filePath("folder"), two, three}, 3));
    EXPECT_EQ(notices.count(), 1);
    EXPECT_EQ(a->notice(), "A folder cannot be sent: only files.");
    const QVariantList drafts = a->draftFiles();
    EXPECT_EQ(keys(a), (QList<int>{1, 2, 3}));
    const QVariantMap picture = drafts.at(1).toMap();
    EXPECT_EQ(picture.value("name").toString(), "two.png");
    EXPECT_TRUE(picture.value("image").toBool());
    EXPECT_EQ(picture.value("url").toString(), QUrl::fromLocalFile(two).toString());
    EXPECT_TRUE(picture.value("ready").toBool());
    const QVariantMap text = drafts.at(0).toMap();
    EXPECT_FALSE(text.value("image").toBool());
    EXPECT_TRUE(text.value("url").toString().isEmpty());
    EXPECT_EQ(text.value("size").toString(), size_text(3));
    EXPECT_EQ(drafts.at(2).toMap().value("size").toString(), size_text(3000));
}

TEST_F(Chat, DraftLimitsDuplicatesRemovalAndErrors) {
    Folders f;
    auto& a = add(f);
    QStringList paths;
    // The contents differ, "0" to "10", because equal files would be merged into one draft.
    for (int i = 0; i < 11; ++i) paths.append(write_bytes(files_.filePath(QString("f%1").arg(i)), QByteArray::number(i)));
    // The eleventh is refused while the first ten may still be in preparation: pending entries
    // count towards the limit.
    ASSERT_TRUE(attach(a, paths, 10));
    EXPECT_EQ(a->notice(), "At most 10 files go with one message.");
    for (const int key : keys(a)) a->removeDraftFile(key);
    EXPECT_TRUE(a->draftFiles().isEmpty());
    a->removeDraftFile(999);  // unknown: nothing

    // The same file twice goes once.
    a->attachFiles({QUrl::fromLocalFile(paths[0]), QUrl::fromLocalFile(paths[0])});
    // Both entries stand at first. Their results are queued to this thread, which has not handled
    // an event since attachFiles.
    EXPECT_EQ(a->draftFiles().size(), 2);
    ASSERT_TRUE(settle([&] { return a->draftReady() && a->draftFiles().size() == 1; }));

    // Removed while prepared: no entry and no notice afterwards.
    a->removeDraftFile(keys(a).value(0));
    // 256 MiB, so that the preparation is still running when the draft is removed.
    const QString big = sparse_file(files_.filePath("big"), qint64(256) << 20);
    QSignalSpy notices(a.controller.get(), &CallController::noticeChanged);
    a->attachFiles({QUrl::fromLocalFile(big)});
    EXPECT_FALSE(a->draftReady());
    a->removeDraftFile(keys(a).value(0));
    // The wait is meant to run out: for 1.5 seconds neither an entry nor a notice may appear.
    EXPECT_FALSE(settle([&] { return !a->draftFiles().isEmpty() || notices.count() != 0; }, 1500));

    // An unreadable own file is named in the notice.
    a->attachFiles({QUrl::fromLocalFile(files_.filePath("missing.txt"))});
    ASSERT_TRUE(settle([&] { return a->draftFiles().isEmpty() && !a->notice().isEmpty(); }));
    EXPECT_EQ(a->notice(), "'missing.txt' cannot be sent (unavailable).");
}

TEST_F(Chat, DraftKeysGoOnAcrossMessagesAndLeavingEmptiesTheDraft) {
    Folders fa, fb;
    auto& a = add(fa);
    auto& b = add(fb);
    meet(a, b);
    ASSERT_TRUE(attach(a, {write_bytes(files_.filePath("1"), "1"), write_bytes(files_.filePath("2"), "2")}, 2));
    ASSERT_TRUE(a->say("two files"));
    EXPECT_TRUE(a->draftFiles().isEmpty());
    ASSERT_TRUE(attach(a, {write_bytes(files_.filePath("3"), "3")}, 1));
    // Keys 1 and 2 went with the first message; sending does not start the count again.
    EXPECT_EQ(keys(a), QList<int>{3});

    // When A leaves, one draft is ready and this one is still in preparation.
    a->attachFiles({QUrl::fromLocalFile(sparse_file(files_.filePath("big"), qint64(256) << 20))});
    QSignalSpy changed(a.controller.get(), &CallController::draftFilesChanged);
    a->leave();
    EXPECT_TRUE(a->draftFiles().isEmpty());
    // One signal for both drafts, as clearDrafts sends it. The spy was made after attachFiles,
    // whose own signal is not counted.
    EXPECT_EQ(changed.count(), 1);
    // The cancelled job's result must not bring its entry back.
    EXPECT_FALSE(settle([&] { return !a->draftFiles().isEmpty(); }, 500));
}

TEST_F(Chat, TheDestructorDoesNotWaitForADigest) {
    Folders f;
    const QString big = sparse_file(files_.filePath("big"), qint64(1) << 30);
    ASSERT_FALSE(big.isEmpty());
    // What a whole digest of the file takes here, for comparison.
    QElapsedTimer whole;
    whole.start();
    // Run on this thread and without a cancel flag, so it goes through to the end.
    ASSERT_TRUE(prepare_attachment(big, nullptr));
    const qint64 whole_ms = whole.elapsed();

    auto& a = add(f);
    a->attachFiles({QUrl::fromLocalFile(big)});
    QThread::msleep(20);  // the job is under way
    QElapsedTimer gone;
    gone.start();
    // This is the time measured. If a whole digest took 800 ms, the bound below would be 450 ms.
    a.controller.reset();
    // A cancelled digest stops at its next block; allow a wide margin.
    EXPECT_LT(gone.elapsed(), whole_ms / 2 + 50) << "whole digest " << whole_ms << " ms";
}

// ---- sending

TEST_F(Chat, SayNormalisesAndBoundsTheTextTable) {
    Folders fa, fb;
    auto& a = add(fa);
    auto& b = add(fb);
    // Without a call say returns before it looks at the text.
    EXPECT_FALSE(a->say("no call yet"));
    meet(a, b);
    QSignalSpy incoming(b.controller.get(), &CallController::incomingChatMessage);
    const QString emoji = QString::fromUtf8("\xf0\x9f\x98\x80");
    // The rows run in order over one call, and a notice stays once shown, so the refusals that
    // give one stand last. U+200E is a format character, not a control one, and is kept. 4000
    // letters x pass; 3999 and one é are also 4000 characters, but 4001 bytes, and are refused.
    struct Row {
        QString text;
        bool sent;
        QString as;  // the text sent
        QString notice;
    } rows[] = {
        {"one\r\ntwo\rthree", true, "one\ntwo\nthree", ""},
        {QString("a\x01") + QChar(0x7f) + QChar(0x85) + "b\tc" + QChar(0x200e) + emoji, true,
         QString("ab\tc") + QChar(0x200e) + emoji, ""},
        {"  \n padded \t ", true, "padded", ""},
        {QString(4000, 'x'), true, QString(4000, 'x'), ""},
        {QString("\x01 \x02\t\r\n "), false, "", ""},
        {"", false, "", ""},
        // The notice stays from here on.
        {QString(3999, 'x') + QChar(0xe9), false, "", "That is too long to send: say it in a few messages."},
        {QString(4001, 'x'), false, "", "That is too long to send: say it in a few messages."},
    };
    int sent = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text.left(20).toStdString());
        EXPECT_EQ(a->say(row.text), row.sent);
        EXPECT_EQ(a->notice(), row.notice);
        if (!row.sent) continue;
        ++sent;
        const QVariantMap own = last_row(a);
        EXPECT_EQ(own.value("text").toString(), row.as);
        EXPECT_TRUE(own.value("mine").toBool());
        // Each message is waited for before the next goes out, so that B's last row is the one to
        // compare.
        ASSERT_TRUE(settle([&] { return incoming.count() == sent; }));
        EXPECT_EQ(incoming.last().at(1).toString(), row.as);
        EXPECT_EQ(last_row(b).value("text").toString(), row.as);
    }
    // The refused rows added nothing to A's own chat.
    EXPECT_EQ(a->chat()->rowCount(), sent);
}

TEST_F(Chat, SentFilesAreHereAndReachTheOtherSide) {
    Folders fa, fb;
    auto& a = add(fa);
    auto& b = add(fb);
    meet(a, b);
    // Its preparation is still under way when say is tried, which makes say return false.
    const QString big = sparse_file(files_.filePath("big"), qint64(256) << 20);
    a->attachFiles({QUrl::fromLocalFile(big)});
    EXPECT_FALSE(a->say("not ready"));  // no notice: the button is off meanwhile
    EXPECT_TRUE(a->notice().isEmpty());
    a->removeDraftFile(keys(a).value(0));

    const QString note = write_bytes(files_.filePath("note.txt"), "a note");
    const QString picture = write_picture(files_.filePath("pic.png"), 64, 48);
    ASSERT_TRUE(attach(a, {note, picture}, 2));
    QSignalSpy incoming(b.controller.get(), &CallController::incomingChatMessage);
    // An empty text may go because files go with it.
    ASSERT_TRUE(a->say(""));
    EXPECT_TRUE(a->draftFiles().isEmpty());
    const QVariantMap own = last_row(a);
    EXPECT_TRUE(own.value("mine").toBool());
    const QVariantList files = own.value("attachments").toList();
    ASSERT_EQ(files.size(), 2);
    // In the order they were attached, which the message keeps. The files were not copied: the
    // paths are those of the originals.
    const QStringList paths{QFileInfo(note).absoluteFilePath(), QFileInfo(picture).absoluteFilePath()};
    for (int i = 0; i < 2; ++i) {
        const AttachmentState state = a->chat()->attachmentState(id_of(files[i]));
        EXPECT_EQ(state.status, AttachmentState::Here);
        EXPECT_EQ(state.path, paths[i]);
    }
    ASSERT_TRUE(settle([&] { return incoming.count() == 1; }));
    // A message without a text is announced by the number of its files.
    EXPECT_EQ(incoming.at(0).at(1).toString(), "[2 file(s)]");
    const QVariantList got = last_row(b).value("attachments").toList();
    EXPECT_EQ(got.size(), 2);
    EXPECT_FALSE(last_row(b).value("mine").toBool());
    // B fetches the picture by itself: the test ends once it is placed, so
    // nothing still writes into the folders the test removes.
    ASSERT_TRUE(settle([&] {
        return std::any_of(got.begin(), got.end(), [&](const QVariant& file) {
            return b->chat()->attachmentState(id_of(file)).status == AttachmentState::Here;
        });
    }));
}

// ---- received files

class Files : public Chat {
protected:
    // Adds the stub to the fixture. It appends its first argument to the file "opened", one line
    // for each start, and opened() reads them back.
    void SetUp() override {
        Chat::SetUp();
        ASSERT_TRUE(stub_.isValid());
        const QString script = stub_.filePath("xdg-open");
        ASSERT_FALSE(write_bytes(script, QString("#!/bin/sh\nprintf '%s\\n' \"$1\" >> '%1'\n")
                                             .arg(stub_.filePath("opened"))
                                             .toUtf8())
                         .isEmpty());
        // Without the execute bit a search along PATH would pass the stub over and start the
        // desktop's own program.
        QFile::setPermissions(script, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        // The stub's folder stands before the inherited PATH, so it is found first.
        path_env_ = std::make_unique<ScopedEnv>(
            "PATH", (stub_.path() + ":" + qEnvironmentVariable("PATH")).toLocal8Bit().constData());
    }
    // Empty until the stub has run for the first time.
    QStringList opened() const {
        QFile file(stub_.filePath("opened"));
        if (!file.open(QIODevice::ReadOnly)) return {};
        return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
    }
    // B sends the files as they are, with these attachments; A's row's ids.
    std::vector<FileId> send(RigMember& a, RigMember& b, const std::vector<std::pair<ChatAttachment, QString>>& files) {
        // Goes to B's call directly, past B's controller and its draft, so the name, width and
        // height that arrive are just those the test declared.
        std::vector<std::pair<ChatAttachment, std::string>> attached;
        for (const auto& [attachment, path] : files) attached.emplace_back(attachment, path.toStdString());
        const int rows = a->chat()->rowCount();
        EXPECT_TRUE(b->call()->say("", attached));
        // The ids are read from A's row, so it has to be there first.
        EXPECT_TRUE(settle([&] { return a->chat()->rowCount() == rows + 1; }));
        std::vector<FileId> ids;
        for (const QVariant& file : last_row(a).value("attachments").toList()) ids.push_back(id_of(file));
        return ids;
    }
    // Writes the bytes and describes them as an attachment. With width and height left at 0 it
    // counts as a document; with both set it is treated as a picture, whatever the bytes are.
    static std::pair<ChatAttachment, QString> file_of(const QString& path, const QByteArray& bytes,
                                                      const std::string& name, uint32_t width = 0, uint32_t height = 0) {
        write_bytes(path, bytes);
        ChatAttachment attachment =
            tolvenbridge::testing::attachment_of(libkvel::Bytes(bytes.begin(), bytes.end()), name);
        attachment.width = width;
        attachment.height = height;
        return {attachment, path};
    }
    static QString hex(const FileId& id) { return QString::fromStdString(to_hex(id)); }
    static int status(RigMember& m, const FileId& id) { return m->chat()->attachmentState(id).status; }

    QTemporaryDir stub_;
    std::unique_ptr<ScopedEnv> path_env_;
};

TEST_F(Files, PicturesComeAtOnceOtherFilesOnRequest) {
    Folders fa, fb;
    auto& a = add(fa);
    auto& b = add(fb);
    meet(a, b);
    // A picture B's own draft made: fetched at once, kept in the chat folder.
    ASSERT_TRUE(attach(b, {write_picture(files_.filePath("photo.png"), 80, 60)}, 1));
    ASSERT_TRUE(b->say("look"));
    ASSERT_TRUE(settle([&] { return a->chat()->rowCount() == 1; }));
    const FileId photo = id_of(last_row(a).value("attachments").toList().value(0));
    ASSERT_TRUE(settle([&] { return status(a, photo) == AttachmentState::Here; }));
    const QString photo_path = a->chat()->attachmentState(photo).path;
    // A picture stays where the exchange placed it, in the folder named by its id; fileFetched
    // moves documents only.
    EXPECT_EQ(QFileInfo(photo_path).absolutePath(), QDir(fa.chat.path()).filePath(hex(photo)));
    EXPECT_EQ(QFileInfo(photo_path).fileName(), "photo.png");

    // One byte over the bound, and a document: both wait to be asked for.
    const QByteArray over(16'777'217, 'p');
    // 16'777'217 is 16 × 1024 × 1024 + 1. The declared 10 × 10 makes the first file a picture, so
    // it is its length that holds it back.
    const std::vector<FileId> ids =
        send(a, b, {file_of(files_.filePath("huge.png"), over, "huge.png", 10, 10),
                    file_of(files_.filePath("report.pdf"), "%PDF-1.4 report", "report.pdf")});
    ASSERT_EQ(ids.size(), 2u);
    // The wait is meant to run out: for a second the large picture must not start by itself.
    EXPECT_FALSE(settle([&] { return status(a, ids[0]) != AttachmentState::None; }, 1000));
    EXPECT_EQ(status(a, ids[1]), AttachmentState::None);

    // The document lands among the downloads beside one of its name; asked
    // twice, the room is asked once.
    write_bytes(QDir(fa.downloads.path()).filePath("report.pdf"), "older");
    // A fetch that really starts leaves a line in the log, and these lines are counted below.
    libkvel::LogCapture log;
    a->fetchFile(hex(ids[1]));
    // Returns early, because the first request has already set the state to Fetching.
    a->fetchFile(hex(ids[1]));
    EXPECT_EQ(status(a, ids[1]), AttachmentState::Fetching);
    ASSERT_TRUE(settle([&] { return status(a, ids[1]) == AttachmentState::Here; }));
    EXPECT_EQ(log.count("fetching " + short_file_id(ids[1])), 1u);
    const QString moved = a->chat()->attachmentState(ids[1]).path;
    EXPECT_EQ(moved, QDir(fa.downloads.path()).filePath("report (1).pdf"));
    // Moved, not copied: the place in the chat folder is empty again.
    EXPECT_FALSE(QFileInfo::exists(QDir(fa.chat.path()).filePath(hex(ids[1]) + "/report.pdf")));
    QFile file(moved);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), "%PDF-1.4 report");

    // Unknown, malformed or without a call: nothing.
    a->fetchFile(QString(64, 'a'));
    a->fetchFile("not an id");
    EXPECT_EQ(status(a, FileId{}), AttachmentState::None);
}

TEST_F(Files, StoppingSavingOpeningAndShowing) {
    Folders fa, fb;
    auto& a = add(fa);
    auto& b = add(fb);
    meet(a, b);
    // 64 MiB, large enough that the stop comes while the transfer is still under way.
    QByteArray large(qsizetype(64) << 20, '\0');
    // Sets one byte in each 4096 to the low eight bits of the block's number: block 3 gets 3,
    // block 257 gets 1.
    for (qsizetype i = 0; i < large.size(); i += 4096) large[i] = char(i >> 12);
    const std::vector<FileId> ids = send(a, b,
                                         {file_of(files_.filePath("large.bin"), large, "large.bin"),
                                          file_of(files_.filePath("never.txt"), "never", "never.txt")});
    ASSERT_EQ(ids.size(), 2u);
    a->fetchFile(hex(ids[0]));
    a->stopFetching(hex(ids[0]));
    // A stopped fetch ends as None and not as Failed, and from None it can be asked for again.
    ASSERT_TRUE(settle([&] { return status(a, ids[0]) == AttachmentState::None; }));
    a->fetchFile(hex(ids[0]));
    // A longer limit than the usual one, for the size of the file.
    ASSERT_TRUE(settle([&] { return status(a, ids[0]) == AttachmentState::Here; }, 60000));
    const QString path = a->chat()->attachmentState(ids[0]).path;
    EXPECT_EQ(path, QDir(fa.downloads.path()).filePath("large.bin"));

    // Saved again: a free name beside it; never fetched: nothing, no notice.
    const QString saved = a->saveFile(hex(ids[0]));
    // The fetched file was itself moved here as large.bin, so the copy takes the next free name.
    EXPECT_EQ(saved, QDir(fa.downloads.path()).filePath("large (1).bin"));
    EXPECT_EQ(QFileInfo(saved).size(), large.size());
    QSignalSpy notices(a.controller.get(), &CallController::noticeChanged);
    EXPECT_EQ(a->saveFile(hex(ids[1])), "");
    EXPECT_EQ(notices.count(), 0);

    a->openFile(hex(ids[1]));  // not here: nothing
    a->openFile(hex(ids[0]));
    a->showFile(hex(ids[0]));
    ASSERT_TRUE(settle([&] { return opened().size() == 2; }));
    // The stub may be started in either order.
    QStringList urls = opened();
    urls.sort();
    // openFile hands over the file, showFile the folder that holds it; both as fully encoded URLs.
    QStringList expected{QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded),
                         QUrl::fromLocalFile(fa.downloads.path()).toString(QUrl::FullyEncoded)};
    expected.sort();
    EXPECT_EQ(urls, expected);
}

TEST_F(Files, ReceivedNamesAreTheExchangesAndNothingIsExecutable) {
    Folders fa, fb;
    auto& a = add(fa);
    auto& b = add(fb);
    meet(a, b);
    const std::string long_name = std::string(250, 'n') + ".txt";  // the longest the session lets through
    // The name as sent and the name on the disk. A reserved device name gets an underscore in
    // front, a trailing dot goes, a colon and an asterisk become underscores, and the name of 254
    // bytes passes unchanged.
    struct Row {
        std::string name;
        QString lands_as;
    } rows[] = {{"CON", "_CON"}, {"report.", "report"}, {"a:b*c.txt", "a_b_c.txt"}, {long_name, QString::fromStdString(long_name)},
                {"run.sh", "run.sh"}};
    std::vector<std::pair<ChatAttachment, QString>> files;
    int n = 0;
    for (const Row& row : rows) {
        // The number in the content gives each file an id of its own.
        files.push_back(file_of(files_.filePath(QString("src%1").arg(n)), "content " + QByteArray::number(n), row.name));
        ++n;
    }
    // The last file is run.sh. Its source is made executable, so the checks below show that the
    // bit does not come along.
    QFile::setPermissions(files.back().second, QFile::permissions(files.back().second) | QFileDevice::ExeOwner |
                                                   QFileDevice::ExeGroup | QFileDevice::ExeOther);
    const std::vector<FileId> ids = send(a, b, files);
    ASSERT_EQ(ids.size(), std::size(rows));
    for (const FileId& id : ids) a->fetchFile(hex(id));
    ASSERT_TRUE(settle([&] {
        return std::all_of(ids.begin(), ids.end(), [&](const FileId& id) { return status(a, id) == AttachmentState::Here; });
    }));
    // The whole folder is compared, hidden files too, so a stray file beside the expected ones
    // would be noticed.
    QStringList landed = QDir(fa.downloads.path()).entryList(QDir::Files | QDir::Hidden);
    QStringList expected;
    for (const Row& row : rows) expected.append(row.lands_as);
    landed.sort();
    expected.sort();
    EXPECT_EQ(landed, expected);
    for (size_t i = 0; i < ids.size(); ++i) {
        const QString path = a->chat()->attachmentState(ids[i]).path;
        EXPECT_EQ(QFileInfo(path).absolutePath(), fa.downloads.path());
        EXPECT_FALSE(executable(path)) << path.toStdString();
    }
    // The saved copy carries no execute bit either.
    const QString copy = a->saveFile(hex(ids.back()));
    ASSERT_FALSE(copy.isEmpty());
    EXPECT_FALSE(executable(copy));

    // A picture named so stays in the chat folder, not executable either.
    const std::vector<FileId> picture =
        send(a, b, {file_of(files_.filePath("pic"), png_bytes(QImage(8, 8, QImage::Format_RGB32)), "pic.sh", 8, 8)});
    // Not asked for: the declared 8 × 8 makes it a picture, and it is small enough to be fetched
    // at once.
    ASSERT_TRUE(settle([&] { return status(a, picture[0]) == AttachmentState::Here; }));
    EXPECT_FALSE(executable(a->chat()->attachmentState(picture[0]).path));

    // A name over 255 bytes goes nowhere: the sender's session refuses it.
    const auto overlong = file_of(files_.filePath("overlong"), "overlong", std::string(300, 'n'));
    EXPECT_FALSE(b->call()->say("", {{overlong.first, overlong.second.toStdString()}}));

    // What a raw sender puts past its own session never reaches the chat.
    const int rows_before = a->chat()->rowCount();
    // Both names lead out of a folder. The messages are encoded here and sent through B's node,
    // since B's own call would not let them out.
    for (const char* name : {"../x", "/etc/x"}) {
        ChatAttachment bad = tolvenbridge::testing::attachment_of(libkvel::Bytes(3, 1), name);
        const Buffer wire = encode_control(tolvenbridge::Chat{int64_t(1'000'000) + rows_before, "bad", {bad}});
        b->call()->node().send(a->call()->self_id(), MediaService::kFrameType, tolvenbridge::testing::view_of(wire), {});
    }
    ASSERT_TRUE(b->call()->say("after"));
    // The ordinary message gives the test something to wait for, and the count may rise by that
    // one row only.
    ASSERT_TRUE(settle([&] { return a->chat()->rowCount() == rows_before + 1; }));
    EXPECT_EQ(last_row(a).value("text").toString(), "after");
}

TEST_F(Files, AMoveThatCannotBeMadeLeavesTheFileHere) {
    Folders fa, fb;
    QTemporaryDir blocked;
    write_bytes(blocked.filePath("file"), "x");
    // A regular file stands where a parent folder would be, so the downloads folder cannot be
    // made, whatever rights the test runs with.
    auto& a = add(fa, [&](Env& env) { env.downloads = blocked.filePath("file/downloads"); });
    auto& b = add(fb);
    meet(a, b);
    const std::vector<FileId> ids = send(a, b, {file_of(files_.filePath("doc.txt"), "document", "doc.txt")});
    a->fetchFile(hex(ids[0]));
    ASSERT_TRUE(settle([&] { return status(a, ids[0]) == AttachmentState::Here; }));
    const QString path = a->chat()->attachmentState(ids[0]).path;
    // The fetch still ends as Here, with the path at which the exchange placed the file.
    EXPECT_EQ(path, QDir(fa.chat.path()).filePath(hex(ids[0]) + "/doc.txt"));
    EXPECT_TRUE(QFileInfo(path).isFile());
    // Saving needs the same folder and fails too, but this was asked for by the user, so a notice
    // tells of it.
    EXPECT_EQ(a->saveFile(hex(ids[0])), "");
    EXPECT_EQ(a->notice(), "The file cannot be saved among the downloads.");
}

// The move across file systems, in a child whose files may not grow past
// a few bytes: the copy fails, nothing is left in the target, the source
// stays.
TEST(ReceivedFiles, AFailedCopyLeavesTheSource) {
    QTemporaryDir source_dir;
    const QString shm = QStringLiteral("/dev/shm");
    // /dev/shm is usually a file system of its own, where a plain rename from the temporary folder
    // is not possible and the bytes have to be copied.
    if (!QFileInfo(shm).isDir() || !QFileInfo(shm).isWritable()) GTEST_SKIP() << "no /dev/shm to copy across to";
    QTemporaryDir target_dir(shm + "/tb-received-XXXXXX");
    ASSERT_TRUE(source_dir.isValid() && target_dir.isValid());
    const QString source = write_bytes(source_dir.filePath("doc.txt"), QByteArray(100'000, 'd'));
    ASSERT_FALSE(source.isEmpty());

    // The limit applies to a whole process and its hard value cannot be raised again without
    // privileges, so it is set in a child and the tests after this one are not touched.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // By default this signal ends the process. Ignored, it lets a write past the limit fail
        // with an error, which is the case to be tested.
        std::signal(SIGXFSZ, SIG_IGN);
        // Far below the 100'000 bytes of the source, so the copy breaks off part of the way.
        const rlimit limit{4096, 4096};
        setrlimit(RLIMIT_FSIZE, &limit);
        // Exit status 0 means that the move failed, as it should. _exit runs no destructors, which
        // would remove the two temporary folders the parent still needs.
        _exit(move_into_folder(source, target_dir.path()).isEmpty() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Tells an ordinary exit from a child ended by a signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the move reported success";
    EXPECT_EQ(QFileInfo(source).size(), 100'000);
    EXPECT_TRUE(QDir(target_dir.path()).isEmpty());

    // Unlimited, the same move copies across and removes the source.
    const QString moved = move_into_folder(source, target_dir.path());
    EXPECT_EQ(moved, QDir(target_dir.path()).filePath("doc.txt"));
    EXPECT_EQ(QFileInfo(moved).size(), 100'000);
    EXPECT_FALSE(QFileInfo::exists(source));
}

// ---- the clipboard

TEST_F(Chat, ClipboardTable) {
    Folders f;
    QTemporaryDir blocked;
    write_bytes(blocked.filePath("file"), "x");
    auto& a = add(f);
    // Its chat folder would lie below a regular file, so a pasted picture cannot be saved there.
    auto& blocked_member = add(f, [&](Env& env) { env.call.files_folder = blocked.filePath("file/chat").toStdString(); });
    const QString one = write_bytes(files_.filePath("one.txt"), "one");
    QImage picture(20, 10, QImage::Format_RGB32);
    picture.fill(Qt::blue);
    // Each row fills the clipboard and tells what attachClipboard returns and how many drafts
    // follow. A null text means that the clipboard gets no text at all, which differs from a text
    // of blanks. The web link beside a local file is dropped, so that row gives one draft.
    struct Row {
        const char* what;
        QList<QUrl> urls;
        bool image;
        QString text;
        bool result;
        int drafts;
    } rows[] = {
        {"local files and a web link", {QUrl::fromLocalFile(one), QUrl("https://example.org/x")}, false, {}, true, 1},
        {"only a web link", {QUrl("https://example.org/x")}, false, {}, false, 0},
        {"a picture with words", {}, true, "words", false, 0},
        {"a picture with spaces", {}, true, " \n ", true, 1},
        {"nothing", {}, false, {}, false, 0},
        {"only text", {}, false, "text", false, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Empties the draft, so that the count below is this row's alone.
        for (const int key : keys(a)) a->removeDraftFile(key);
        auto* mime = new QMimeData;
        if (!row.urls.isEmpty()) mime->setUrls(row.urls);
        if (row.image) mime->setImageData(picture);
        if (!row.text.isNull()) mime->setText(row.text);
        // The clipboard takes ownership of mime, so the test does not delete it.
        QGuiApplication::clipboard()->setMimeData(mime, QClipboard::Clipboard);
        EXPECT_EQ(a->attachClipboard(), row.result);
        ASSERT_TRUE(settle([&] { return a->draftReady(); }));
        EXPECT_EQ(a->draftFiles().size(), row.drafts);
        if (row.image && row.result) {
            const QString url = a->draftFiles().value(0).toMap().value("url").toString();
            const QString path = QUrl(url).toLocalFile();
            const QString pasted = QDir(f.chat.path()).filePath("pasted");
            // The layout is the chat folder, "pasted", a folder of 32 hex digits for the picture,
            // and in it the PNG.
            EXPECT_EQ(QFileInfo(QFileInfo(path).absolutePath()).absolutePath(), pasted);
            EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}$").match(QFileInfo(QFileInfo(path).absolutePath()).fileName()).hasMatch());
            EXPECT_EQ(QImage(path).size(), picture.size());
            EXPECT_TRUE(path.endsWith(".png"));
        }
    }
    auto* mime = new QMimeData;
    mime->setImageData(picture);
    QGuiApplication::clipboard()->setMimeData(mime, QClipboard::Clipboard);
    // True although no draft was made: the picture was what the user pasted, and the notice tells
    // why it is not there.
    EXPECT_TRUE(blocked_member->attachClipboard());
    EXPECT_EQ(blocked_member->notice(), "The image cannot be pasted.");
    EXPECT_TRUE(blocked_member->draftFiles().isEmpty());

    a->copy("copied text");
    EXPECT_EQ(QGuiApplication::clipboard()->text(QClipboard::Clipboard), "copied text");
}

// ---- the chat folder

TEST_F(Chat, CallStartsCleanTheChatFolderOfLeftovers) {
    Folders f;
    auto& a = add(f);
    const QDir chat(f.chat.path());
    // The capital F shows that an id's hex digits are taken in either case; 63 digits are one too
    // few for an id.
    const QString id64 = QString(63, 'a') + 'F', id63(63, 'b');
    for (const QString& name : {QString(".partial"), QString("pasted"), id64, id63, QString("other")}) {
        chat.mkpath(name + "/inner");
        write_bytes(chat.filePath(name + "/inner/file"), "x");
    }
    // The name is a valid id, but cleanChatFolder lists directories only, so a file stays.
    write_bytes(chat.filePath(QString(64, 'c')), "a plain file");
    write_bytes(chat.filePath("note"), "a plain file");
    a->create();
    ASSERT_EQ(a->state(), State::InRoom);
    // Read without waiting: the leftovers are gone by the time create returns. Hidden entries are
    // listed, or a remaining ".partial" would be missed.
    QStringList left = chat.entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    left.sort();
    QStringList expected{id63, QString(64, 'c'), "note", "other"};
    expected.sort();
    EXPECT_EQ(left, expected);
}

// ---- avatars

class Avatars : public Chat {
protected:
    QString avatar_file() const { return QDir(data_.filePath("data")).filePath("avatar.png"); }
    // The number after "?v=", or -1 for a URL without one: "avatar.png?v=12" gives 12.
    static int version(const QString& url) {
        const qsizetype at = url.lastIndexOf("?v=");
        return at < 0 ? -1 : url.mid(at + 3).toInt();
    }
};

TEST_F(Avatars, OwnAvatarFromAPictureFile) {
    Folders f;
    auto& a = add(f);
    EXPECT_TRUE(a->avatarUrl().isEmpty());
    QImage wide(300, 100, QImage::Format_RGB32);
    // Three squares side by side, black, green, black; a crop off the centre would bring black
    // into the avatar.
    wide.fill(Qt::black);
    for (int y = 0; y < 100; ++y) {
        for (int x = 100; x < 200; ++x) wide.setPixelColor(x, y, QColor(0, 200, 0));
    }
    const QString wide_path = files_.filePath("wide.png");
    ASSERT_TRUE(wide.save(wide_path));
    QSignalSpy changed(a.controller.get(), &CallController::avatarChanged);
    ASSERT_TRUE(a->setAvatarFile(QUrl::fromLocalFile(wide_path)));
    EXPECT_EQ(changed.count(), 1);
    const QImage made(avatar_file());
    ASSERT_EQ(made.size(), QSize(256, 256));
    // The corner lies outside the circle and is transparent. The point (10, 128) tested further
    // down is 118 pixels from the centre, inside the radius of 128.
    EXPECT_EQ(made.pixelColor(0, 0).alpha(), 0);
    EXPECT_EQ(made.pixelColor(128, 128).alpha(), 255);
    // From the centre square: green all through, no black from the sides.
    EXPECT_EQ(made.pixelColor(128, 128).green(), 200);
    EXPECT_EQ(made.pixelColor(10, 128).green(), 200);
    // A check of the file by a tool other than Qt; pngcheck has to be installed for the test to
    // pass.
    EXPECT_EQ(QProcess::execute("pngcheck", {"-q", avatar_file()}), 0);
    const QString url = a->avatarUrl();
    EXPECT_TRUE(url.startsWith(QUrl::fromLocalFile(avatar_file()).toString() + "?v=")) << url.toStdString();
    // The same picture once more: the URL still gets a higher number, since the file was written
    // again.
    ASSERT_TRUE(a->setAvatarFile(QUrl::fromLocalFile(wide_path)));
    EXPECT_GT(version(a->avatarUrl()), version(url));

    EXPECT_FALSE(a->setAvatarFile(QUrl::fromLocalFile(write_bytes(files_.filePath("no.png"), "no picture"))));
    EXPECT_EQ(a->notice(), "Could not load that image.");
    a->clearAvatar();
    EXPECT_TRUE(a->avatarUrl().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(avatar_file()));
}

TEST_F(Avatars, AnUnwritableDataFolderIsSaid) {
    write_bytes(data_.filePath("regular"), "x");
    // Replaces the fixture's value for this test and has to stand before the controller is made.
    // The path lies below a regular file, so the folder cannot be created, whatever rights the
    // test runs with.
    ScopedEnv below("TOLVENBRIDGE_DATA_DIR", data_.filePath("regular/data").toLocal8Bit().constData());
    Folders f;
    auto& a = add(f);
    EXPECT_FALSE(a->setAvatarFile(QUrl::fromLocalFile(write_picture(files_.filePath("p.png"), 30, 30))));
    EXPECT_EQ(a->notice(), "Could not save avatar.");
}

// What the presence's picture of image weighs at a quality: the same
// canvas the controller draws.
qsizetype presence_jpeg_size(const QImage& image, int quality) {
    QImage canvas(112, 112, QImage::Format_RGB32);
    // JPEG has no transparency, so this colour is what shows where the avatar has some, as in the
    // corners outside its circle.
    canvas.fill(QColor(30, 31, 34));
    // The temporary painter ends with this statement, so the drawing is complete before the canvas
    // is saved.
    QPainter(&canvas).drawImage(QRect(0, 0, 112, 112), image);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    canvas.save(&buffer, "JPG", quality);
    return bytes.size();
}

// Grey noise of that amplitude around the middle, the same for every seed.
QImage noise_picture(int side, int amplitude, quint32 seed) {
    QImage noise(side, side, QImage::Format_RGB32);
    // A fixed seed gives the same picture in each run.
    QRandomGenerator random(seed);
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
            const auto channel = [&] { return 128 - amplitude / 2 + int(random.bounded(amplitude + 1)); };
            noise.setPixel(x, y, qRgb(channel(), channel(), channel()));
        }
    }
    return noise;
}

TEST(AvatarJpeg, TheFirstQualityThatFitsTable) {
    testing::app();
    QImage flat(256, 256, QImage::Format_RGB32);
    flat.fill(QColor(90, 120, 30));
    const QImage noise = noise_picture(112, 255, 7);
    // The limits that make noise need 65, then 35, then none.
    const qsizetype at80 = presence_jpeg_size(noise, 80), at65 = presence_jpeg_size(noise, 65),
                    at35 = presence_jpeg_size(noise, 35);
    // The limits below tell the qualities apart only if the sizes really fall in this order.
    ASSERT_TRUE(at80 > at65 && at65 > at35);
    // A limit is still met when it is equalled: at65 gives 65. One byte less than at80 rules out
    // 80 and falls to 65, and one byte less than at35 leaves nothing that fits, which is quality 0
    // and no bytes.
    struct Row {
        const QImage* image;
        qsizetype limit;
        int quality;
    } rows[] = {{&flat, 16'384, 80}, {&noise, at65, 65}, {&noise, at80 - 1, 65}, {&noise, at35, 35}, {&noise, at35 - 1, 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.limit);
        const AvatarJpeg jpeg = avatar_jpeg(*row.image, row.limit);
        EXPECT_EQ(jpeg.quality, row.quality);
        EXPECT_LE(jpeg.bytes.size(), row.limit);
        EXPECT_EQ(jpeg.bytes.isEmpty(), row.quality == 0);
        if (row.quality != 0) {
            EXPECT_EQ(QImage::fromData(jpeg.bytes, "JPG").size(), QSize(112, 112));
        }
    }
}

TEST_F(Avatars, APresenceCarriesTheFittingJpegOfTheAvatarFile) {
    // Even full noise weighs about 9 KB at quality 80 on the presence's
    // 112 × 112 canvas, so the lower qualities are the table's above.
    const QImage fixture = noise_picture(256, 255, 3);
    // Made by hand, because no controller has saved an avatar yet.
    QDir().mkpath(data_.filePath("data"));
    ASSERT_TRUE(fixture.save(avatar_file()));
    Folders fa, fb;
    auto& a = add(fa);
    auto& b = add(fb);
    // The file was there before the controllers, which take it up when they start, without a call
    // of setAvatarFile.
    EXPECT_FALSE(a->avatarUrl().isEmpty());
    meet(a, b);
    // The room can be complete before A's presence has arrived with its picture, so that is waited
    // for separately.
    ASSERT_TRUE(settle([&] {
        const std::optional<Presence> sent = b->call()->presence_of(a->call()->self_id());
        return sent && !sent->avatar.empty();
    }));
    const std::vector<uint8_t> sent = b->call()->presence_of(a->call()->self_id())->avatar;
    // Made from the saved PNG, as ownAvatar does it, so the two can be compared byte for byte.
    const AvatarJpeg expected = avatar_jpeg(QImage(avatar_file()), 16'384);
    EXPECT_EQ(expected.quality, 80);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(sent.data()), qsizetype(sent.size())), expected.bytes);
}

TEST_F(Avatars, MembersSeeRoundAvatarsThatChangeOnlyWithTheirBytes) {
    Folders fa, fb;
    auto& a = add(fa);
    auto& b = add(fb);
    // A's avatar, a flat picture whose JPEG fits at once.
    ASSERT_TRUE(a->setAvatarFile(QUrl::fromLocalFile(write_picture(files_.filePath("me.png"), 200, 200))));
    meet(a, b);
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + "/peer-avatars";
    // The file is named after A's id, and B's controller writes it. Both controllers share the
    // cache folder, as they run in one process.
    const QString png = QDir(folder).filePath(peer_hex(a) + ".png");
    ASSERT_TRUE(settle([&] { return !member_row(b).value("avatar").toString().isEmpty(); }));
    const QString first = member_row(b).value("avatar").toString();
    EXPECT_TRUE(first.startsWith(QUrl::fromLocalFile(png).toString() + "?v=")) << first.toStdString();
    const QImage round(png);
    ASSERT_EQ(round.size(), QSize(128, 128));
    EXPECT_EQ(round.pixelColor(0, 0).alpha(), 0);
    EXPECT_EQ(round.pixelColor(64, 64).alpha(), 255);
    const std::optional<Presence> sent = b->call()->presence_of(a->call()->self_id());
    ASSERT_TRUE(sent && !sent->avatar.empty());
    EXPECT_LE(sent->avatar.size(), 16'384u);
    // What travels is 112 pixels a side; the PNG of 128 tested above is made from it by the
    // receiver.
    EXPECT_EQ(QImage::fromData(QByteArray(reinterpret_cast<const char*>(sent->avatar.data()), qsizetype(sent->avatar.size())), "JPG").size(),
              QSize(112, 112));

    // The same bytes again (a name change): the PNG is not rewritten.
    QFile::remove(png);
    a->setName("Ada");
    ASSERT_TRUE(settle([&] { return member_row(b).value("name").toString() == "Ada"; }));
    EXPECT_FALSE(QFileInfo::exists(png));
    EXPECT_EQ(member_row(b).value("avatar").toString(), first);

    // New bytes: a higher version.
    ASSERT_TRUE(a->setAvatarFile(QUrl::fromLocalFile(write_picture(files_.filePath("me2.png"), 90, 60, Qt::yellow))));
    ASSERT_TRUE(settle([&] { return member_row(b).value("avatar").toString() != first; }));
    const QString second = member_row(b).value("avatar").toString();
    EXPECT_GT(version(second), version(first));

    // A picture that declares 30000 × 30000: refused from its header; the
    // member keeps its avatar and memory stays where it was.
    const QByteArray bomb = png_bomb(30000);
    // Within the presence's bound, so its length alone is no ground to refuse it.
    ASSERT_LE(bomb.size(), 16'384);
    Presence presence = *b->call()->presence_of(a->call()->self_id());
    // The new name is the sign that B has handled this presence, since peerAvatar stores the name
    // before it decodes the picture.
    presence.name = "Bomb";
    presence.avatar.assign(bomb.begin(), bomb.end());
    const qint64 before = resident_bytes();
    ASSERT_TRUE(a->call()->set_presence(presence));
    ASSERT_TRUE(settle([&] { return member_row(b).value("name").toString() == "Bomb"; }));
    // 30000 × 30000 pixels of four bytes would take 3.6 GB; growth of less than 8 MiB shows that
    // they were not decoded.
    EXPECT_LT(resident_bytes() - before, qint64(8) << 20);
    EXPECT_EQ(member_row(b).value("avatar").toString(), second);
    EXPECT_TRUE(decode_avatar(bomb).isNull());

    // Cleared: no avatar on either side.
    a->clearAvatar();
    EXPECT_TRUE(a->avatarUrl().isEmpty());
    // An empty picture in the presence clears the card, unlike one that cannot be decoded, which
    // leaves the former avatar in place.
    ASSERT_TRUE(settle([&] { return member_row(b).value("avatar").toString().isEmpty(); }));
    EXPECT_TRUE(b->call()->presence_of(a->call()->self_id())->avatar.empty());
}

}  // namespace
}  // namespace tolvenbridge::app
