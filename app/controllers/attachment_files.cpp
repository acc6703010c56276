/*
 * Turns a file into what a chat message carries, and names, shows and measures such files. A
 * pasted picture is first written to disk as a PNG, and its path can then be prepared like that of
 * a file. Preparing checks the file, digests it, then tries it as a picture and keeps a small
 * JPEG, which can become a data URL. No mutable state is shared; failure comes back as an empty
 * result or an error code.
 */
#include "app/controllers/attachment_files.h"

#include "engine/src/call/file_id.h"

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QImageReader>
#include <QLocale>
#include <QPainter>
#include <QUuid>

#include <limits>

namespace tolvenbridge::app {

namespace {

constexpr int kPreviewSide = 96;
// Each step keeps three quarters of the side, rounded down: 96, 72, 54, 40, 30, 22, 16. The next
// would be 12, so at most seven sizes are tried.
constexpr int kSmallestPreviewSide = 16;
constexpr qsizetype kMaxPreviewBytes = 4096;
constexpr int kPreviewQualities[] = {70, 50, 30};
const QColor kPreviewBackground(43, 45, 49);

}  // namespace

QString unique_file_name(const QString& folder, const QString& name) {
    const QDir dir(folder);
    if (!QFileInfo::exists(dir.filePath(name))) return dir.filePath(name);
    const QFileInfo info(name);
    // A name like .profile has an empty complete base name, so it stays whole and the number
    // follows it. photo.tar.gz splits at its first dot and becomes photo (1).tar.gz.
    const QString base = info.completeBaseName().isEmpty() ? name : info.baseName();
    const QString suffix =
        info.completeBaseName().isEmpty() || info.completeSuffix().isEmpty() ? QString() : "." + info.completeSuffix();
    for (quint64 counter = 1;; ++counter) {
        const QString candidate = dir.filePath(QStringLiteral("%1 (%2)%3").arg(base).arg(counter).arg(suffix));
        if (!QFileInfo::exists(candidate)) return candidate;
    }
}

std::vector<uint8_t> image_preview(const QImage& image) {
    if (image.isNull()) return {};
    for (int side = kPreviewSide; side >= kSmallestPreviewSide; side = side * 3 / 4) {
        const QImage scaled = image.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        if (scaled.isNull()) return {};
        QImage canvas(scaled.size(), QImage::Format_RGB888);
        canvas.fill(kPreviewBackground);
        {
            // The block ends the painter before the canvas is saved.
            QPainter painter(&canvas);
            painter.drawImage(0, 0, scaled);
        }
        for (const int quality : kPreviewQualities) {
            QByteArray bytes;
            QBuffer buffer(&bytes);
            buffer.open(QIODevice::WriteOnly);
            // A failed encode has nothing to do with the byte limit, so no smaller size is tried.
            if (!canvas.save(&buffer, "JPG", quality)) return {};
            if (bytes.size() <= kMaxPreviewBytes) return std::vector<uint8_t>(bytes.begin(), bytes.end());
        }
    }
    return {};
}

QString image_data_url(const std::vector<uint8_t>& bytes) {
    if (bytes.empty()) return {};
    const QByteArray raw(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
    return QStringLiteral("data:image/jpeg;base64,") + QString::fromLatin1(raw.toBase64());
}

QString save_pasted_image(const QImage& image, const QString& folder) {
    if (image.isNull()) return {};
    const QString sub = QUuid::createUuid().toString(QUuid::Id128);
    // The picture may hold anything that was on screen: its folder is the
    // user's alone.
    QDir dir(folder);
    // mkpath makes the parents; mkdir makes one level and fails if it exists. The permissions are
    // set as the folder is made, before the picture is in it.
    if (!dir.mkpath(QStringLiteral(".")) ||
        !dir.mkdir(sub, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner) || !dir.cd(sub)) {
        return {};
    }
    const QString path =
        dir.filePath(QStringLiteral("image-%1.png").arg(QDateTime::currentDateTime().toString("yyyyMMdd-HHmmss")));
    if (!image.save(path, "PNG")) return {};
    return path;
}

Result<PreparedFile> prepare_attachment(const QString& path, const std::atomic<bool>* cancel) {
    const QFileInfo info(path);
    // isFile() also turns away a FIFO, which would block when opened for reading until a writer
    // came.
    if (!info.isFile() || !info.isReadable()) return ErrorCode::Unavailable;
    PreparedFile prepared;
    prepared.path = info.absoluteFilePath().toStdString();
    Result<FileId> digest = file_digest(prepared.path, cancel);
    if (!digest) return digest.error();
    ChatAttachment& a = prepared.attachment;
    a.file_id = digest.value();
    a.name = info.fileName().toStdString();
    a.size = static_cast<uint64_t>(info.size());

    // The header's size first: a picture too large to describe is never
    // decoded at all.
    QImageReader reader(path);
    // read() applies the stored orientation but size() does not: 4000 × 3000 turned by 90° is read
    // as 3000 × 4000. Both sides share one limit, so the header check holds either way.
    reader.setAutoTransform(true);
    const QSize header = reader.size();
    // An unknown header size is let through; the check after decoding then decides.
    const bool fits = !header.isValid() || (header.width() <= static_cast<int>(kMaxPictureSide) &&
                                            header.height() <= static_cast<int>(kMaxPictureSide));
    if (fits && reader.canRead()) {
        const QImage image = reader.read();
        if (!image.isNull() && image.width() <= static_cast<int>(kMaxPictureSide) &&
            image.height() <= static_cast<int>(kMaxPictureSide)) {
            a.width = static_cast<uint32_t>(image.width());
            a.height = static_cast<uint32_t>(image.height());
            a.preview = image_preview(image);
        }
    }
    // Checked last, once the fields are filled. A file that is no picture gets here too, without a
    // preview.
    if (!a.valid()) return ErrorCode::InvalidArgument;
    return prepared;
}

QString size_text(uint64_t bytes) {
    constexpr uint64_t kLargest = static_cast<uint64_t>(std::numeric_limits<qint64>::max());
    const qint64 shown = static_cast<qint64>(bytes > kLargest ? kLargest : bytes);
    return QLocale().formattedDataSize(shown, 1, QLocale::DataSizeTraditionalFormat);
}

}  // namespace tolvenbridge::app
