/*
 * Gives a test the hands it lacks in QML: it fills a fake call controller with members and chat
 * rows, feeds pictures to video views, fakes drags, input-method events and opened links, and
 * compares what is drawn with stored pictures. Methods that take a call object go through one
 * checked cast, and do nothing to an object of another class. Written pictures share one scratch
 * folder. Drag calls depend on order: the enter event creates the data that move, drop and leave
 * use, and the last two release it.
 */
#include "app/qml/testing/bench/bench.h"

#include "app/qml/testing/fake_call/fake_call_controller.h"
#include "engine/src/devices/video_frame.h"
#include "libkvel/crypto/peer_id.h"

#include <QDesktopServices>
#include <QGuiApplication>
#include <QCoreApplication>
#include <QImage>
#include <QImageReader>
#include <QBuffer>
#include <QInputMethodEvent>
#include <QQmlEngine>
#include <QProcess>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSettings>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QTcpSocket>
#include <QWindow>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <vector>

namespace tolvenbridge::app {

namespace {

// The constructor and the destructor both walk this list, so a scheme added here is registered and
// unregistered together.
const char* const kSchemes[] = {"http", "https", "file", "tolvenbridge", "mailto"};

// Returns null after a warning for a null or foreign object, so callers must test the result
// before using it.
FakeCallController* fake(QObject* call) {
    auto* controller = qobject_cast<FakeCallController*>(call);
    if (controller == nullptr) qWarning("Bench: %s is no fake CallController", call ? call->metaObject()->className() : "null");
    return controller;
}

// Hex decoding skips characters that are not digits, so the length of the text is checked as well
// as the byte count: 64 digits with two spaces among them decode to 32 bytes but are refused at 66
// characters.
std::optional<FileId> file_id(const QString& hex) {
    const QByteArray bytes = QByteArray::fromHex(hex.toLatin1());
    if (bytes.size() != 32 || hex.size() != 64) return std::nullopt;
    FileId id{};
    std::copy(bytes.begin(), bytes.end(), id.begin());
    return id;
}

// Rounds first, then limits, so 254.6 becomes 255 and -3.2 becomes 0. The limits are long because
// lround returns long and std::clamp needs one type for all three arguments.
uint8_t clamp_byte(double v) { return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

}  // namespace

BenchListener::BenchListener(QObject* parent) : QObject(parent) {
    connect(&server_, &QTcpServer::newConnection, this, [this] {
        // One signal may stand for several waiting connections, so the queue is drained until it
        // returns null. Each socket is counted and signalled separately.
        while (QTcpSocket* socket = server_.nextPendingConnection()) {
            ++connections_;
            // The socket starts as the server's child; moving it here ties its life to the
            // listener object.
            socket->setParent(this);
            emit connectionsChanged();
        }
    });
    // Port 0 lets the system pick a free port, so listeners running side by side do not collide.
    // Tests read the chosen one through address().
    if (!server_.listen(QHostAddress::LocalHost, 0)) qWarning("Bench: the loopback listener did not start");
}

QString BenchListener::address() const { return QStringLiteral("127.0.0.1:%1").arg(port()); }

Bench::Bench(QObject* parent) : QObject(parent) {
    // The handler is called by its slot name, so renaming openUrl breaks this without a compile
    // error. From here on, links with these schemes opened through QDesktopServices are recorded
    // instead of reaching the desktop.
    for (const char* scheme : kSchemes) QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), this, "openUrl");
}

Bench::~Bench() {
    if (translator_) QCoreApplication::removeTranslator(translator_.get());
    for (const char* scheme : kSchemes) QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
}


// An empty list can mean no calls or a wrong object; only the warning tells the two apart.
QVariantList Bench::calls(QObject* call) const {
    FakeCallController* controller = fake(call);
    return controller ? controller->calls() : QVariantList();
}

void Bench::clearCalls(QObject* call) {
    if (FakeCallController* controller = fake(call)) controller->clearCalls();
}

void Bench::answer(QObject* call, const QString& method, const QVariant& value) {
    if (FakeCallController* controller = fake(call)) controller->setAnswer(method, value);
}

// Each map becomes one row. A key left out reads as false or as an empty string, except for the
// two fields with defaults of their own.
void Bench::setMembers(QObject* call, const QVariantList& rows) {
    FakeCallController* controller = fake(call);
    if (controller == nullptr) return;
    std::vector<MemberRow> members;
    for (const QVariant& entry : rows) {
        const QVariantMap m = entry.toMap();
        MemberRow row;
        row.peerId = m.value("peerId").toString();
        // Defaults to the first eight characters of peerId, which must therefore be read first.
        row.peer = m.value("peer", row.peerId.left(8)).toString();
        row.name = m.value("name").toString();
        row.muted = m.value("muted").toBool();
        row.deafened = m.value("deafened").toBool();
        row.speaking = m.value("speaking").toBool();
        row.camera = m.value("camera").toBool();
        row.cameraShown = m.value("cameraShown").toBool();
        row.sharing = m.value("sharing").toBool();
        row.reconnecting = m.value("reconnecting").toBool();
        // Without this default a row that names no volume would get 0.
        row.volume = m.value("volume", 1.0).toDouble();
        row.mutedHere = m.value("mutedHere").toBool();
        row.person = m.value("person").toString();
        row.tag = m.value("tag").toString();
        row.avatar = m.value("avatar").toString();
        row.isFriend = m.value("isFriend").toBool();
        row.befriendable = m.value("befriendable").toBool();
        members.push_back(row);
    }
    controller->memberRows().setMembers(members);
}

// Returns true only if the chat model really gained a row. A bad author or attachment id is
// refused with a warning before the model is touched, so no half-built message is appended.
bool Bench::addMessage(QObject* call, const QVariantMap& message) {
    FakeCallController* controller = fake(call);
    if (controller == nullptr) return false;
    const std::optional<libkvel::PeerId> author =
        libkvel::PeerId::from_hex(message.value("author").toString().toStdString());
    if (!author) {
        qWarning("Bench: a message's author must be 64 hex digits");
        return false;
    }
    ChatMessage m;
    m.author = *author;
    m.author_name = message.value("name").toString().toStdString();
    // The caller's time is scaled up by a thousand: 1700 is stored as 1700000.
    m.time = message.value("time").toLongLong() * 1000;
    m.text = message.value("text").toString().toStdString();
    for (const QVariant& entry : message.value("attachments").toList()) {
        const QVariantMap a = entry.toMap();
        const std::optional<FileId> id = file_id(a.value("id").toString());
        if (!id) {
            qWarning("Bench: an attachment's id must be 64 hex digits");
            return false;
        }
        ChatAttachment attachment;
        attachment.file_id = *id;
        attachment.name = a.value("name").toString().toStdString();
        attachment.size = a.value("size").toULongLong();
        attachment.width = a.value("width").toUInt();
        attachment.height = a.value("height").toUInt();
        m.attachments.push_back(std::move(attachment));
    }
    // The append is judged by its effect: if the row count does not rise, the caller gets false.
    const int before = controller->chatRows().rowCount();
    controller->chatRows().append(m, message.value("mine").toBool());
    return controller->chatRows().rowCount() > before;
}

// A malformed id or a wrong object is ignored here, and the id gives no warning of its own.
void Bench::setAttachmentState(QObject* call, const QString& id, int status, const QString& path, double done) {
    FakeCallController* controller = fake(call);
    const std::optional<FileId> file = file_id(id);
    if (controller == nullptr || !file) return;
    AttachmentState state;
    state.status = status;
    state.path = path;
    // QML numbers arrive as doubles. Negative values are raised to 0 first, because converting
    // them to an unsigned type is undefined.
    state.done = static_cast<uint64_t>(std::max(0.0, done));
    controller->chatRows().setAttachmentState(*file, state);
}

// Looks for an objectName among the descendants first, then for a QML id in the contexts of the
// root and its descendants. An objectName therefore wins over an id of the same spelling.
QObject* Bench::findObject(QObject* root, const QString& name) const {
    if (root == nullptr) return nullptr;
    if (QObject* child = root->findChild<QObject*>(name)) return child;
    // A Behavior's animation is no child of anything; the document that
    // declares it knows it by its id, and its items live in that context.
    QList<QObject*> objects = root->findChildren<QObject*>();
    // findChildren leaves out the root itself, whose context may be the one that knows the id.
    objects.prepend(root);
    for (QObject* object : objects) {
        const QQmlContext* context = qmlContext(object);
        if (QObject* named = context ? context->objectForName(name) : nullptr) return named;
    }
    return nullptr;
}

bool Bench::feed(QObject* view, int width, int height, const QColor& colour) {
    return feedSplit(view, width, height, colour, colour);
}

namespace {

// BT.601 limited range, the views' default reading of an unmarked picture.
std::array<uint8_t, 3> yuv(const QColor& colour) {
    // White gives 16 + 0.859 * 255, so 235, with both chroma values at 128 because their weights
    // cancel out. Pure red gives 82, 90 and 240.
    const double r = colour.red(), g = colour.green(), b = colour.blue();
    return {clamp_byte(16 + 0.257 * r + 0.504 * g + 0.098 * b), clamp_byte(128 - 0.148 * r - 0.291 * g + 0.439 * b),
            clamp_byte(128 + 0.439 * r - 0.368 * g - 0.071 * b)};
}

}  // namespace

// Paints the left and right halves in different colours, so a test can tell mirrored or cropped
// drawing from correct drawing. True means the picture was handed to the view's sink, not that it
// has been drawn.
bool Bench::feedSplit(QObject* view, int width, int height, const QColor& left, const QColor& right) {
    auto* target = qobject_cast<VideoView*>(view);
    if (target == nullptr || width < 2 || height < 2) return false;
    const std::array<uint8_t, 3> a = yuv(left), b = yuv(right);
    PictureBlock block(PixelFormat::I420, static_cast<uint32_t>(width), static_cast<uint32_t>(height));
    for (unsigned i = 0; i < 3; ++i) {
        // The split is made in each plane's own bytes: at width 640 the luma rows change colour at
        // byte 320 and the half-width chroma rows at byte 160.
        const uint64_t bytes = plane_row_bytes(PixelFormat::I420, i, block.width);
        for (uint64_t row = 0; row < plane_rows(PixelFormat::I420, i, block.height); ++row) {
            // Rows are stepped by the stride, which may be larger than the bytes filled.
            uint8_t* line = block.planes[i].data + static_cast<int64_t>(row) * block.planes[i].stride;
            std::fill_n(line, bytes / 2, a[i]);
            // The right half takes what remains, so a row of 5 bytes becomes 2 left and 3 right
            // with none left unset.
            std::fill_n(line + bytes / 2, bytes - bytes / 2, b[i]);
        }
    }
    target->sink()(block.stamp(0, VideoColor{}));
    return true;
}

// Every call makes a new listener with its own port; as a child of this object it lives until this
// object goes.
QObject* Bench::listener() { return new BenchListener(this); }

void Bench::openUrl(const QUrl& url) {
    opened_.append(url);
    emit openedUrlsChanged();
}

void Bench::clearOpenedUrls() {
    opened_.clear();
    emit openedUrlsChanged();
}

QUrl Bench::fixturePicture(const QString& name, int width, int height, const QColor& colour) {
    const QString path = scratch_.filePath(name);
    // Above 16 million pixels one bit a pixel is used: 5000 by 4000 takes about 2.5 MB instead of
    // 80 MB. The cast comes before the multiplication so the product cannot overflow an int.
    const bool huge = static_cast<qint64>(width) * height > 16'000'000;
    QImage picture(width, height, huge ? QImage::Format_Mono : QImage::Format_ARGB32);
    if (picture.isNull()) {
        qWarning("Bench: no picture of %dx%d", width, height);
        return {};
    }
    if (huge) {
        // Both palette entries hold the colour, so a pixel shows it whichever index it has.
        picture.setColorTable({colour.rgba(), colour.rgba()});
        picture.fill(0);
    } else {
        picture.fill(colour);
    }
    if (!picture.save(path, "PNG")) qWarning("Bench: could not write %s", qPrintable(path));
    return QUrl::fromLocalFile(path);
}

// Only builds the path. The name must not be one that a picture was already saved under in the
// scratch folder.
QUrl Bench::missingFile(const QString& name) const { return QUrl::fromLocalFile(scratch_.filePath(name)); }

namespace {

// Grabs the whole window and cuts the item out, so anything drawn over the item is in the result
// too. An item without a window gives a null image.
QImage grab_item(QQuickItem* item) {
    if (item == nullptr || item->window() == nullptr) return {};
    const QImage whole = item->window()->grabWindow();
    const qreal ratio = item->window()->devicePixelRatio();
    const QRectF area = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    // Scene coordinates are logical while the grab is in device pixels. At ratio 1.5 an item at
    // 10,10 sized 21 by 21 covers 15 to 46.5, which is widened to whole pixels, 15 to 47.
    return whole.copy(QRectF(area.topLeft() * ratio, area.size() * ratio).toAlignedRect());
}

}  // namespace

QString Bench::saveGrab(QQuickItem* item, const QString& name) {
    const QImage picture = grab_item(item);
    if (picture.isNull()) return {};
    const QString path = scratch_.filePath(name + QStringLiteral(".png"));
    return picture.save(path, "PNG") ? path : QString();
}

bool Bench::matchesGolden(QQuickItem* item, const QString& name, double fraction) {
    // Both pictures are brought to the same 32-bit format, since the loop below reads their lines
    // as QRgb.
    const QImage picture = grab_item(item).convertToFormat(QImage::Format_ARGB32);
    const QString golden_path = QStringLiteral(TB_QML_GOLDEN_DIR "/%1.png").arg(name);
    // A run with TB_UPDATE_GOLDENS=1 writes the pictures instead, to be
    // looked at before they are committed.
    if (qEnvironmentVariableIntValue("TB_UPDATE_GOLDENS") == 1) {
        if (picture.isNull() || !picture.save(golden_path, "PNG")) {
            qWarning("Bench: could not write %s", qPrintable(golden_path));
            return false;
        }
        return true;
    }
    const QImage golden = QImage(golden_path).convertToFormat(QImage::Format_ARGB32);
    if (picture.isNull() || golden.isNull() || picture.size() != golden.size()) {
        saveGrab(item, name);
        qWarning("Bench: %s does not match the golden picture's size (grab saved in %s)", qPrintable(name),
                 qPrintable(scratch_.path()));
        return false;
    }
    qint64 differing = 0;
    for (int y = 0; y < picture.height(); ++y) {
        const QRgb* a = reinterpret_cast<const QRgb*>(picture.constScanLine(y));
        const QRgb* b = reinterpret_cast<const QRgb*>(golden.constScanLine(y));
        for (int x = 0; x < picture.width(); ++x) {
            // A pixel's difference is that of its worst channel: 100 against 108 still counts as
            // equal, 100 against 109 does not.
            const int d = std::max({std::abs(qRed(a[x]) - qRed(b[x])), std::abs(qGreen(a[x]) - qGreen(b[x])),
                                    std::abs(qBlue(a[x]) - qBlue(b[x])), std::abs(qAlpha(a[x]) - qAlpha(b[x]))});
            if (d > 8) ++differing;
        }
    }
    // The fraction is the share of pixels allowed to differ: 0.01 of a 200 by 100 picture permits
    // 200.
    return differing <= fraction * picture.width() * picture.height();
}

namespace {

// Looks texts up in a map of maps, context first and then source text. The disambiguation and the
// plural count are ignored.
class TableTranslator : public QTranslator {
public:
    explicit TableTranslator(QVariantMap table) : table_(std::move(table)) {}
    // The base class would call itself empty, having loaded no file, and Qt announces no language
    // change for an empty translator.
    bool isEmpty() const override { return table_.isEmpty(); }
    QString translate(const char* context, const char* source, const char*, int) const override {
        // A missing entry yields a null string, which lets Qt go on to other translators and
        // finally the source text.
        return table_.value(QString::fromUtf8(context)).toMap().value(QString::fromUtf8(source)).toString();
    }

private:
    QVariantMap table_;
};

}  // namespace

// Replaces the previous table; an empty one just removes it.
void Bench::translate(const QVariantMap& table) {
    if (translator_) QCoreApplication::removeTranslator(translator_.get());
    translator_.reset();
    if (!table.isEmpty()) {
        translator_ = std::make_unique<TableTranslator>(table);
        QCoreApplication::installTranslator(translator_.get());
    }
    // Bindings already evaluated keep their old text until the engine is told to refresh them.
    if (QQmlEngine* engine = qmlEngine(this)) engine->retranslate();
}

QVariantMap Bench::readFrames(const QUrl& url) const {
    // QImageReader wants resource paths in colon form: qrc:/a/b.gif becomes :/a/b.gif.
    const QString path = url.scheme() == QLatin1String("qrc") ? QLatin1Char(':') + url.path() : url.toLocalFile();
    QImageReader reader(path);
    QVariantList delays;
    int frames = 0;
    const QSize size = reader.size();
    const int loops = reader.loopCount();
    // Frames are counted by decoding them until a read fails, so a damaged frame ends the count. A
    // file that cannot be read reports 0 frames and a size of -1 by -1.
    for (QImage frame = reader.read(); !frame.isNull(); frame = reader.read()) {
        ++frames;
        delays.append(reader.nextImageDelay());
    }
    return {{QStringLiteral("width"), size.width()}, {QStringLiteral("height"), size.height()},
            {QStringLiteral("frames"), frames},      {QStringLiteral("delays"), delays},
            {QStringLiteral("loops"), loops}};
}

// Any value set on the application counts here, even an empty one, while activate() also needs the
// text to be non-empty.
bool Bench::privateDisplay() const { return qApp->property("tolvenbridgeTestDisplay").isValid(); }

bool Bench::privateTray() const { return qApp->property("tolvenbridgeTestTray").toBool(); }

bool Bench::activate(QWindow* window) {
    const QString display = qApp->property("tolvenbridgeTestDisplay").toString();
    if (window == nullptr || display.isEmpty()) return false;
    QProcess xdotool;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display);
    xdotool.setProcessEnvironment(env);
    // Activation through the window manager, then the input focus, which
    // is what Qt reads as the window being active.
    const QString id = QString::number(window->winId());
    xdotool.start(QStringLiteral("xdotool"), {QStringLiteral("windowactivate"), QStringLiteral("--sync"), id,
                                              QStringLiteral("windowfocus"), QStringLiteral("--sync"), id});
    // This blocks without running the event loop, so a test must still process events before Qt
    // sees the window as active.
    return xdotool.waitForFinished(10'000) && xdotool.exitStatus() == QProcess::NormalExit && xdotool.exitCode() == 0;
}

}  // namespace tolvenbridge::app

namespace tolvenbridge::app {

QVariant Bench::storedValue(const QString& key) const {
    QSettings settings;
    // Picks up what other processes have written since the settings were loaded.
    settings.sync();
    return settings.value(key);
}

void Bench::store(const QString& key, const QVariant& value) {
    QSettings settings;
    settings.setValue(key, value);
    settings.sync();
}

void Bench::clearStore() {
    QSettings settings;
    // Removes every key in the application's own settings file, not just those written through
    // store().
    settings.clear();
    settings.sync();
}

}  // namespace tolvenbridge::app

namespace tolvenbridge::app {

bool Bench::dragEnter(QQuickWindow* window, const QPointF& at, const QVariantMap& data) {
    if (window == nullptr) return false;
    // Kept in a member because the later drag events point at the same data. A new enter replaces
    // what an unfinished drag left behind.
    dragged_ = std::make_unique<QMimeData>();
    for (auto it = data.begin(); it != data.end(); ++it) {
        if (it.key() == QStringLiteral("text/uri-list")) {
            QList<QUrl> urls;
            // Links are separated by CRLF, as the uri-list format has it, so a text with one CRLF
            // in the middle gives two URLs.
            for (const QString& line : it.value().toString().split(QStringLiteral("\r\n"), Qt::SkipEmptyParts))
                urls << QUrl(line);
            dragged_->setUrls(urls);
        } else {
            dragged_->setData(it.key(), it.value().toString().toUtf8());
        }
    }
    QDragEnterEvent enter(at.toPoint(), Qt::CopyAction | Qt::MoveAction, dragged_.get(), Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window, &enter);
    return enter.isAccepted();
}

void Bench::dragMove(QQuickWindow* window, const QPointF& at) {
    if (window == nullptr || !dragged_) return;
    QDragMoveEvent move(at.toPoint(), Qt::CopyAction | Qt::MoveAction, dragged_.get(), Qt::LeftButton,
                        Qt::NoModifier);
    QCoreApplication::sendEvent(window, &move);
}

// Returns the chosen Qt::DropAction as a number, 1 for copy and 2 for move, or 0 if the drop was
// refused or no drag was begun.
int Bench::dragDrop(QQuickWindow* window, const QPointF& at) {
    if (window == nullptr || !dragged_) return 0;
    QDropEvent drop(at, Qt::CopyAction | Qt::MoveAction, dragged_.get(), Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window, &drop);
    // Released only after delivery, since the event holds a bare pointer to it.
    dragged_.reset();
    return drop.isAccepted() ? static_cast<int>(drop.dropAction()) : 0;
}

void Bench::dragLeave(QQuickWindow* window) {
    if (window == nullptr || !dragged_) return;
    QDragLeaveEvent leave;
    QCoreApplication::sendEvent(window, &leave);
    dragged_.reset();
}

}  // namespace tolvenbridge::app

namespace tolvenbridge::app {

QString Bench::pictureDataUrl(int width, int height, const QColor& colour, const QString& format) const {
    QImage picture(width, height, QImage::Format_RGB32);
    if (picture.isNull()) {
        qWarning("Bench: no picture of %dx%d", width, height);
        return {};
    }
    // A new QImage has undefined pixels, so it is filled before encoding.
    picture.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!picture.save(&buffer, format.toLatin1().constData())) {
        qWarning("Bench: could not write a %s picture", qPrintable(format));
        return {};
    }
    // Only the MIME part is lowercased: "PNG" gives data:image/png;base64, followed by the bytes.
    return QStringLiteral("data:image/%1;base64,").arg(format.toLower()) + QString::fromLatin1(bytes.toBase64());
}

// Plays one step of a composition: a call with preedit text shows it unfinished, and a later call
// with an empty preedit ends it and inserts the commit text.
void Bench::inputMethod(QObject* item, const QString& preedit, const QString& commit) {
    if (item == nullptr) return;
    QList<QInputMethodEvent::Attribute> attributes;
    // Puts the cursor after the last preedit character; the length of 1 makes it visible, where 0
    // would hide it.
    if (!preedit.isEmpty())
        attributes << QInputMethodEvent::Attribute(QInputMethodEvent::Cursor, static_cast<int>(preedit.size()), 1);
    QInputMethodEvent event(preedit, attributes);
    // The commit text is ignored while there is preedit text. With both empty the event just
    // clears the composition.
    if (preedit.isEmpty()) event.setCommitString(commit);
    QCoreApplication::sendEvent(item, &event);
}

}  // namespace tolvenbridge::app
