// The chat's file helpers, checked against independent tools where there
// are some: b2sum for the file id, djpeg for the previews, base64 for the
// data URLs (RFC 4648's test inputs).

#include "app/controllers/attachment_files.h"

#include "app/controllers/controllers_testing.h"
#include "engine/src/call/file_id.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLocale>
#include <QPainter>
#include <QProcess>
#include <QRandomGenerator>
#include <QSet>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>

namespace tolvenbridge::app {
namespace {

// The tool's standard output, or empty when it failed.
QByteArray run(const QString& program, const QStringList& args, const QByteArray& input = {}) {
    // A tool that prints nothing and one that fails both give an empty array, so callers check for
    // it. Leaving early destroys p, which kills a tool still running.
    QProcess p;
    p.start(program, args);
    if (!p.waitForStarted(10'000)) return {};
    p.write(input);
    // djpeg and base64 read their input to its end; without this they would wait for more until
    // the timeout.
    p.closeWriteChannel();
    if (!p.waitForFinished(120'000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) return {};
    return p.readAllStandardOutput();
}

bool have(const char* tool) {
    return QFileInfo(QString("/usr/bin/") + tool).isExecutable();
}

// djpeg's decoding of JPEG bytes as a picture, null when it refuses them.
QImage djpeg(const std::vector<uint8_t>& jpeg) {
    const QByteArray ppm =
        run("/usr/bin/djpeg", {"-pnm"}, QByteArray(reinterpret_cast<const char*>(jpeg.data()), jpeg.size()));
    QImage image;
    image.loadFromData(ppm, "PPM");
    return image;
}

// googletest builds a new fixture for each test, so dir_ starts empty and is removed with its
// contents afterwards. Plain testing is the app's own namespace here; googletest's needs the
// leading colons.
class AttachmentFilesTest : public ::testing::Test, protected testing::WithApp {
protected:
    void SetUp() override {
        testing::app();
        ASSERT_TRUE(dir_.isValid());
    }

    QString write(const QString& name, const QByteArray& bytes) {
        const QString path = dir_.filePath(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return path;
    }

    QTemporaryDir dir_;
};

TEST_F(AttachmentFilesTest, UniqueFileNameCountsUpPastTakenNames) {
    struct Case {
        QStringList present;
        QString name;
        QString result;
    };
    // The dots decide where the number goes: before tar.gz, but after the whole of .profile. A
    // lone trailing dot is dropped, because the suffix after it is empty.
    const Case cases[] = {
        {{}, "a.txt", "a.txt"},
        {{"a.txt"}, "a.txt", "a (1).txt"},
        {{"a.txt", "a (1).txt"}, "a.txt", "a (2).txt"},
        {{"photo.tar.gz"}, "photo.tar.gz", "photo (1).tar.gz"},
        {{"photo.tar.gz", "photo (1).tar.gz"}, "photo.tar.gz", "photo (2).tar.gz"},
        {{".profile"}, ".profile", ".profile (1)"},
        {{"notes"}, "notes", "notes (1)"},
        {{"trailing."}, "trailing.", "trailing (1)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        // A new folder per case, so files left by one case take no names in the next.
        QTemporaryDir folder;
        for (const QString& p : c.present) {
            QFile f(folder.filePath(p));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        }
        EXPECT_EQ(unique_file_name(folder.path(), c.name), QDir(folder.path()).filePath(c.result));
    }
    // A folder takes the name as much as a file does.
    ASSERT_TRUE(QDir(dir_.path()).mkdir("taken"));
    EXPECT_EQ(unique_file_name(dir_.path(), "taken"), dir_.filePath("taken (1)"));
}

TEST_F(AttachmentFilesTest, PreviewsAreSmallJpegsOnTheChatBackground) {
    if (!have("djpeg")) GTEST_SKIP() << "djpeg is not installed (libjpeg-turbo-progs)";
    EXPECT_TRUE(image_preview(QImage()).empty());

    struct Case {
        const char* what;
        QImage image;
        QSize size;
    };
    // 4000 × 100 brought down to a width of 96 gives a height of 2.4, which becomes 2 rows.
    QImage wide(4000, 100, QImage::Format_RGB32);
    wide.fill(Qt::red);
    // Small pictures are enlarged: the height of 80 grows by 1.2 to 96, and the width of 50 to 60.
    QImage clear(50, 80, QImage::Format_ARGB32);
    clear.fill(Qt::transparent);
    // Random pixels compress badly, which pushes the preview towards lower qualities and smaller
    // sides.
    QImage noise(1000, 1000, QImage::Format_RGB32);
    for (int y = 0; y < noise.height(); ++y) {
        auto* line = reinterpret_cast<quint32*>(noise.scanLine(y));
        for (int x = 0; x < noise.width(); ++x) line[x] = 0xff000000u | QRandomGenerator::global()->bounded(0x1000000u);
    }
    const Case cases[] = {
        {"wide", wide, {96, 2}},
        {"transparent", clear, {60, 96}},
        {"noise", noise, {}},  // smaller than 96 when that is what fits
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> jpeg = image_preview(c.image);
        ASSERT_FALSE(jpeg.empty());
        EXPECT_LE(jpeg.size(), 4096u);
        const QImage decoded = djpeg(jpeg);
        ASSERT_FALSE(decoded.isNull()) << "djpeg decodes it";
        // The noise case leaves size at QSize's default, which is invalid: its exact side is left
        // open, and the upper bound and the square shape are checked instead.
        if (c.size.isValid()) {
            EXPECT_EQ(decoded.size(), c.size);
        } else {
            EXPECT_LE(decoded.width(), 96);
            EXPECT_EQ(decoded.width(), decoded.height());
        }
        if (std::string(c.what) == "transparent") {
            // The centre of the 60 × 96 preview. JPEG is lossy, so each channel may be off by up
            // to 3.
            const QColor middle = decoded.pixelColor(30, 48);
            EXPECT_NEAR(middle.red(), 43, 3);
            EXPECT_NEAR(middle.green(), 45, 3);
            EXPECT_NEAR(middle.blue(), 49, 3);
        }
    }
}

TEST_F(AttachmentFilesTest, DataUrlsAreStandardBase64) {
    if (!have("base64")) GTEST_SKIP() << "base64 is not installed (coreutils)";
    EXPECT_EQ(image_data_url({}), "") << "no bytes, no bare prefix";
    // RFC 4648's test inputs, encoded by coreutils, plus bytes that use the
    // alphabet's last two characters.
    const QByteArray inputs[] = {"f", "fo", "foo", "foob", "fooba", "foobar", QByteArray("\xfb\xff\xbf\x00", 4)};
    for (const QByteArray& in : inputs) {
        // -w0 turns off line wrapping and the final newline, so the output can be compared whole.
        const QByteArray expected = run("/usr/bin/base64", {"-w0"}, in);
        ASSERT_FALSE(expected.isEmpty());
        const std::vector<uint8_t> bytes(in.begin(), in.end());
        EXPECT_EQ(image_data_url(bytes), "data:image/jpeg;base64," + QString::fromLatin1(expected)) << in.toHex().data();
    }
}

TEST_F(AttachmentFilesTest, PastesLandInTheirOwnPrivateFolders) {
    QImage image(8, 8, QImage::Format_ARGB32);
    image.fill(Qt::blue);
    EXPECT_EQ(save_pasted_image(QImage(), dir_.filePath("pasted")), "");

    const QString folder = dir_.filePath("chat/pasted");  // its parents made too
    QSet<QString> folders;
    for (int i = 0; i < 2; ++i) {
        const QString path = save_pasted_image(image, folder);
        ASSERT_FALSE(path.isEmpty());
        const QFileInfo info(path);
        EXPECT_TRUE(info.fileName().startsWith("image-") && info.fileName().endsWith(".png"))
            << info.fileName().toStdString();
        EXPECT_EQ(info.fileName().size(), QString("image-yyyyMMdd-HHmmss.png").size());
        EXPECT_EQ(QImage(path).pixel(3, 3), image.pixel(3, 3));
        const QString sub = info.absolutePath();
        EXPECT_EQ(QFileInfo(sub).absolutePath(), QFileInfo(folder).absoluteFilePath());
        // The folder's name is a UUID's 128 bits as 32 hex digits, without braces or dashes.
        EXPECT_EQ(QFileInfo(sub).fileName().size(), 32);
        struct stat st {};
        ASSERT_EQ(::stat(sub.toLocal8Bit().constData(), &st), 0);
        // The mask drops the file type bits; 0700 is read, write and enter for the owner and
        // nothing for anyone else.
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        folders.insert(sub);
    }
    EXPECT_EQ(folders.size(), 2) << "two pastes within a second never meet";
}

TEST_F(AttachmentFilesTest, PreparedFilesCarryTheDigestB2sumGives) {
    if (!have("b2sum")) GTEST_SKIP() << "b2sum is not installed (coreutils)";
    QByteArray big(3 * 1024 * 1024 + 1, '\0');
    // i * 7 alone repeats every 256 bytes, so i / 4096 adds one per 4 KiB block. Byte 0 is 0 and
    // byte 4096 is 28673, which is 1 modulo 256: neighbouring blocks differ, and reading one in
    // place of the next would change the digest.
    for (qsizetype i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
    struct Case {
        const char* name;
        QByteArray bytes;
    };
    // An empty file is a proper attachment too, and the names cover a space and letters beyond
    // ASCII.
    const Case cases[] = {{"empty.bin", {}}, {"big file.bin", big}, {"ünï.txt", "text"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = write(QString::fromUtf8(c.name), c.bytes);
        // -l 256 asks for a 256-bit digest: the 64 hex digits at the start of the line, before the
        // file name.
        const QByteArray line = run("/usr/bin/b2sum", {"-l", "256", path});
        ASSERT_GE(line.size(), 64);
        Result<PreparedFile> prepared = prepare_attachment(path, nullptr);
        ASSERT_TRUE(prepared.ok()) << error_name(prepared.error());
        const ChatAttachment& a = prepared.value().attachment;
        EXPECT_EQ(QByteArray::fromStdString(to_hex(a.file_id)), line.left(64));
        EXPECT_EQ(a.name, c.name);
        EXPECT_EQ(a.size, static_cast<uint64_t>(c.bytes.size()));
        EXPECT_EQ(a.width, 0u);
        EXPECT_EQ(a.height, 0u);
        EXPECT_TRUE(a.preview.empty());
        EXPECT_EQ(prepared.value().path, QFileInfo(path).absoluteFilePath().toStdString());
    }
}

TEST_F(AttachmentFilesTest, PicturesGetDimensionsAndAPreviewWithinBounds) {
    QImage photo(640, 480, QImage::Format_RGB32);
    photo.fill(Qt::darkGreen);
    const QString photo_path = dir_.filePath("photo.png");
    ASSERT_TRUE(photo.save(photo_path));
    // PNG can store a side of 70000, so the file itself is sound and it is the limit on sides that
    // withholds the preview.
    QImage strip(70000, 1, QImage::Format_RGB32);
    strip.fill(Qt::white);
    const QString strip_path = dir_.filePath("strip.png");
    ASSERT_TRUE(strip.save(strip_path));
    // The extension promises a picture but the contents are text. It must still be accepted, as a
    // plain file.
    const QString fake_path = write("fake.png", "not a picture at all");

    struct Case {
        QString path;
        uint32_t width;
        uint32_t height;
        bool preview;
    };
    const Case cases[] = {
        {photo_path, 640, 480, true},
        {strip_path, 0, 0, false},  // a side over 65535: no dimensions
        {fake_path, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        Result<PreparedFile> prepared = prepare_attachment(c.path, nullptr);
        ASSERT_TRUE(prepared.ok()) << error_name(prepared.error());
        const ChatAttachment& a = prepared.value().attachment;
        EXPECT_EQ(a.width, c.width);
        EXPECT_EQ(a.height, c.height);
        EXPECT_EQ(!a.preview.empty(), c.preview);
        EXPECT_TRUE(a.valid());
    }
}

TEST_F(AttachmentFilesTest, WhatCannotBePreparedSaysWhy) {
    const QString file = write("file.bin", "bytes");
    // An ordinary readable file whose name alone is refused, so it passes the file check and the
    // digest and fails at valid().
    const QString tabbed = write("tab\there.txt", "bytes");
    ASSERT_TRUE(QDir(dir_.path()).mkdir("folder"));
    const QString fifo = dir_.filePath("fifo");
    // Opening a FIFO for reading blocks until a writer appears, so this case would hang if the
    // type were not checked first.
    ASSERT_EQ(::mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);
    std::atomic<bool> cancelled{true};
    struct Case {
        const char* what;
        QString path;
        const std::atomic<bool>* cancel;
        ErrorCode error;
    };
    // The first three cases stop at the file check, the fourth inside the digest, whose error is
    // passed on, and the last at the final check.
    const Case cases[] = {
        {"missing", dir_.filePath("missing"), nullptr, ErrorCode::Unavailable},
        {"a folder", dir_.filePath("folder"), nullptr, ErrorCode::Unavailable},
        {"a fifo", fifo, nullptr, ErrorCode::Unavailable},
        {"a set flag", file, &cancelled, ErrorCode::Cancelled},
        {"a tab in the name", tabbed, nullptr, ErrorCode::InvalidArgument},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Result<PreparedFile> prepared = prepare_attachment(c.path, c.cancel);
        ASSERT_FALSE(prepared.ok());
        EXPECT_EQ(prepared.error(), c.error);
    }
}

TEST_F(AttachmentFilesTest, AnUnreadableFileIsUnavailable) {
    if (::geteuid() == 0) {
        // Root reads any file: the case runs again as nobody.
        const QString setpriv = "/usr/bin/setpriv";
        if (!QFileInfo(setpriv).isExecutable()) GTEST_SKIP() << "as root, the case needs setpriv to run as nobody";
        QProcess child;
        child.setProcessChannelMode(QProcess::MergedChannels);
        // The child runs this same program with one test chosen. Its user id is no longer 0, so it
        // passes over this branch and starts no further child.
        child.start(setpriv, {"--reuid=65534", "--regid=65534", "--clear-groups", QCoreApplication::applicationFilePath(),
                              "--gtest_filter=AttachmentFilesTest.AnUnreadableFileIsUnavailable"});
        ASSERT_TRUE(child.waitForFinished(60'000));
        const QString out = QString::fromUtf8(child.readAll());
        EXPECT_EQ(child.exitCode(), 0) << out.toStdString();
        // A skipped test or a filter that matches nothing also exits with 0, so the output must
        // show that one test really passed.
        EXPECT_TRUE(out.contains("[  PASSED  ] 1 test.") && !out.contains("SKIPPED")) << out.toStdString();
        return;
    }
    const QString locked = write("locked.bin", "bytes");
    // Owner write alone, mode 0200, so not even the owner may read the file.
    ASSERT_TRUE(QFile::setPermissions(locked, QFileDevice::WriteOwner));
    const Result<PreparedFile> prepared = prepare_attachment(locked, nullptr);
    ASSERT_FALSE(prepared.ok());
    EXPECT_EQ(prepared.error(), ErrorCode::Unavailable);
}

TEST_F(AttachmentFilesTest, SizesReadInTheDefaultLocale) {
    // Keeps the default locale as it was. The default belongs to the whole process, so it is put
    // back at the end for the tests that follow.
    const QLocale before;
    struct Case {
        QLocale locale;
        uint64_t bytes;
        const char* text;
    };
    const QLocale en(QLocale::English, QLocale::UnitedStates);
    const QLocale de(QLocale::German, QLocale::Germany);
    // 1023 is below 1024 and stays in bytes, with its digits grouped. 1536 / 1024 is 1.5, written
    // with a comma in German. One byte over 3 MiB rounds to 3.0.
    const Case cases[] = {
        {en, 0, "0 bytes"},
        {en, 1023, "1,023 bytes"},
        {en, 1536, "1.5 kB"},
        {de, 1536, "1,5 kB"},
        {en, 3 * 1024 * 1024 + 1, "3.0 MB"},
    };
    for (const Case& c : cases) {
        QLocale::setDefault(c.locale);
        EXPECT_EQ(size_text(c.bytes).toStdString(), c.text) << c.bytes;
    }
    // Counts past the signed range read as its largest value, never negative.
    QLocale::setDefault(en);
    EXPECT_EQ(size_text(UINT64_MAX), size_text(static_cast<uint64_t>(INT64_MAX)));
    // 2^63 is the first count past the signed range; a plain cast would turn it into the most
    // negative number.
    EXPECT_EQ(size_text(uint64_t{1} << 63), size_text(static_cast<uint64_t>(INT64_MAX)));
    EXPECT_FALSE(size_text(UINT64_MAX).contains('-'));
    QLocale::setDefault(before);
}

}  // namespace
}  // namespace tolvenbridge::app
