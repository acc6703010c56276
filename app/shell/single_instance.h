#pragma once

// One listening instance per data folder. A start that finds one running
// hands it its link (one line over a user-only Unix socket in the runtime
// folder) and ends; the running instance gives the link to its main window.
// The listening side holds an flock on "<socket>.lock": the lock, not a
// connection attempt, decides which start listens. Both ends read the
// other's uid (SO_PEERCRED) and talk only to their own user. GUI thread.

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>

class QLocalServer;
class QLocalSocket;

namespace tolvenbridge::app {

class LinkOpener;

class SingleInstance : public QObject {
    Q_OBJECT

public:
    // The longest hand-over line; more without a line feed aborts.
    static constexpr qint64 kMaxLine = 8192;

    // The socket is "<runtime>/tolvenbridge-<16 hex>", the hex the start of
    // the SHA-256 of the folder's absolute path (not resolved through
    // links). runtime_folder empty: Qt's runtime location, which Qt checks
    // to be the user's own and 0700. No runtime folder: no hand-over, no
    // server.
    explicit SingleInstance(const QString& data_folder, const QString& runtime_folder = {});
    ~SingleInstance() override;

    const QString& serverName() const { return serverName_; }

    // True when a running instance of this user took the line: this start
    // must end. Blocks at most 500 + 1000 + 3000 ms. A socket held by
    // another user's process gets nothing (WARN) and the start goes on.
    bool handOver(const QString& link);

    // Takes the lock and listens; when another instance holds the lock,
    // this one runs without a server. A failure to listen is logged.
    void listen(LinkOpener* opener);
    // Stops listening and lets the lock go (the application is about to
    // quit): a start made from now on listens itself.
    void close();
    bool isListening() const;

private:
    void takeConnections();
    void readLink(QLocalSocket* socket);

    QString serverName_;
    QLocalServer* server_ = nullptr;
    QPointer<LinkOpener> linkOpener_;
    int lockFd_ = -1;
    // The socket of this name belongs to another user: no link goes there
    // and this start does not listen beside it.
    bool foreignServer_ = false;
};

// The uid of the process at the other end of a connected Unix socket; -1
// when it cannot be read.
long long peer_uid(qintptr socket_descriptor);

}  // namespace tolvenbridge::app
