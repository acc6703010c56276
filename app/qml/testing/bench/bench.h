#pragma once

// Tolvenbridge.Bench: the QML tests' helpers, apart from the fake
// controller so that the fake's meta-object stays equal to the real one.
// The singleton Bench reaches into a FakeCallController (its call log, its
// answers, its real models), feeds pictures into VideoView items, counts
// connections to a loopback listener (for documents that must not fetch
// what a peer names), records what Qt.openUrlExternally would open, grabs
// and compares pictures, writes fixture pictures, and drives the private
// display's windows. GUI thread only.

#include <QColor>
#include <QMimeData>
#include <QPointF>
#include <QQuickWindow>
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QWindow>
#include <QString>
#include <QStringList>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTranslator>
#include <QUrl>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <memory>


namespace tolvenbridge::app {

class FakeCallController;

// A TCP listener on 127.0.0.1 that accepts and counts connections.
class BenchListener : public QObject {
    Q_OBJECT
    QML_ANONYMOUS
    Q_PROPERTY(int port READ port CONSTANT)
    Q_PROPERTY(QString address READ address CONSTANT)
    Q_PROPERTY(int connections READ connections NOTIFY connectionsChanged)

public:
    explicit BenchListener(QObject* parent = nullptr);
    int port() const { return server_.serverPort(); }
    // "127.0.0.1:<port>", for building the addresses a test plants.
    QString address() const;
    int connections() const { return connections_; }

signals:
    void connectionsChanged();

private:
    QTcpServer server_;
    int connections_ = 0;
};

class Bench : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QVariantList openedUrls READ openedUrls NOTIFY openedUrlsChanged)
    Q_PROPERTY(bool privateDisplay READ privateDisplay CONSTANT)
    Q_PROPERTY(bool privateTray READ privateTray CONSTANT)

public:
    explicit Bench(QObject* parent = nullptr);
    ~Bench() override;

    // The fake controller's log, each entry {method, args}; empty (with a
    // warning) for anything but a FakeCallController.
    Q_INVOKABLE QVariantList calls(QObject* call) const;
    Q_INVOKABLE void clearCalls(QObject* call);
    // What call's invokable method answers from now on.
    Q_INVOKABLE void answer(QObject* call, const QString& method, const QVariant& value);
    // The member list handed over whole, as the controller's refresh does;
    // each map holds MembersModel's role names (missing keys keep defaults).
    Q_INVOKABLE void setMembers(QObject* call, const QVariantList& rows);
    // A chat message: author (64 hex digits), name, time (ms since 1970),
    // text, mine, attachments (maps of id, name, size, width, height).
    // False when the model refused it.
    Q_INVOKABLE bool addMessage(QObject* call, const QVariantMap& message);
    Q_INVOKABLE void setAttachmentState(QObject* call, const QString& id, int status, const QString& path,
                                        double done);

    // The object named name among root's QObject children at any depth,
    // or else the object of that id in the document of root or of one of
    // its children (a Behavior's animation is no child of anything).
    Q_INVOKABLE QObject* findObject(QObject* root, const QString& name) const;

    // A uniform I420 picture of width x height in colour into view's sink.
    Q_INVOKABLE bool feed(QObject* view, int width, int height, const QColor& colour);

    // A fresh listener; made on the GUI thread once the application runs.
    Q_INVOKABLE QObject* listener();

    QVariantList openedUrls() const { return opened_; }
    Q_INVOKABLE void clearOpenedUrls();

    // A picture file written with QImage in the run's scratch folder; a
    // huge one is written in one bit per pixel, so making it stays cheap.
    Q_INVOKABLE QUrl fixturePicture(const QString& name, int width, int height, const QColor& colour);
    // A file URL in the scratch folder that does not exist.
    Q_INVOKABLE QUrl missingFile(const QString& name) const;

    // The item as its window shows it, saved as PNG in the scratch folder;
    // its path, or "" when the window could not be grabbed.
    Q_INVOKABLE QString saveGrab(QQuickItem* item, const QString& name);
    // Whether the item's grab differs from the golden picture name (under
    // the tests' goldens/ folder) in at most fraction of its pixels; with
    // TB_UPDATE_GOLDENS=1 in the environment it writes the grab there.
    Q_INVOKABLE bool matchesGolden(QQuickItem* item, const QString& name, double fraction);

    // Installs a translator that gives the texts of table ({context:
    // {source: translation}}) and has the engine translate again; a second
    // call replaces it, an empty table removes it.
    Q_INVOKABLE void translate(const QVariantMap& table);

    // What the picture file at url holds, read with QImageReader: width,
    // height, frames, delays (ms, one per frame) and loops (-1 for ever).
    Q_INVOKABLE QVariantMap readFrames(const QUrl& url) const;

    bool privateDisplay() const;
    // Activates window on the private display (xdotool windowactivate
    // --sync); false off it or when xdotool failed.
    Q_INVOKABLE bool activate(QWindow* window);

    // The application's default settings store, as the program and the
    // documents' Settings items open it: a key's value (invalid when
    // missing), a hand-made value, and the store emptied.
    Q_INVOKABLE QVariant storedValue(const QString& key) const;
    Q_INVOKABLE void store(const QString& key, const QVariant& value);
    Q_INVOKABLE void clearStore();

    // A drag from another program over window at at: its data by format
    // (text/uri-list as lines of URLs, anything else as text), as the
    // window system delivers it; then a move, the drop's accepted action
    // (0 when refused) or the drag leaving.
    Q_INVOKABLE bool dragEnter(QQuickWindow* window, const QPointF& at, const QVariantMap& data);
    Q_INVOKABLE void dragMove(QQuickWindow* window, const QPointF& at);
    Q_INVOKABLE int dragDrop(QQuickWindow* window, const QPointF& at);
    Q_INVOKABLE void dragLeave(QQuickWindow* window);

    // On the private display (bench_window.cpp): a program run there,
    // {code, out} (code -1 when it could not run); the window manager
    // asked by client message to take window out of full screen, as a
    // pager would; the screen's colour at a point of window.
    Q_INVOKABLE QVariantMap runOnDisplay(const QString& program, const QStringList& args);
    Q_INVOKABLE bool askLeaveFullScreen(QWindow* window);
    Q_INVOKABLE QColor screenColour(QWindow* window, int x, int y);
    // The window's id on the display, as xwininfo and xprop take it.
    Q_INVOKABLE QString windowId(QWindow* window) const;

    // The tray: whether the private display has a tray host (trayer).
    bool privateTray() const;
    // For pictures whose sides must be told apart, and the pointer's look:
    // an I420 picture whose left half is left and right half right into
    // view's sink; and the X cursor the display shows now (XFixes), as
    // {width, height, opaque} with opaque the count of pixels whose alpha
    // is not 0 (an empty map off the private display).
    Q_INVOKABLE bool feedSplit(QObject* view, int width, int height, const QColor& left, const QColor& right);
    Q_INVOKABLE QVariantMap cursorImage() const;
    // For the chat's documents: a picture in one colour as a data URL of
    // format ("JPEG", "PNG"), as a message carries its preview; and an
    // input method's event into item, composing preedit, or ending the
    // composition with commit when preedit is empty.
    Q_INVOKABLE QString pictureDataUrl(int width, int height, const QColor& colour, const QString& format) const;
    Q_INVOKABLE void inputMethod(QObject* item, const QString& preedit, const QString& commit);

signals:
    void openedUrlsChanged();

private slots:
    void openUrl(const QUrl& url);

private:
    std::unique_ptr<QTranslator> translator_;
    QTemporaryDir scratch_;
    QVariantList opened_;
    std::unique_ptr<QMimeData> dragged_;
};

}  // namespace tolvenbridge::app
