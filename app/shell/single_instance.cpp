/*
 * Passes a link from a newly started process to the one already running, over a local socket whose
 * name is derived from the data folder. handOver is the sending side: it connects, checks the
 * peer's uid, writes the line and waits for a reply byte. It has to run before listen, which obeys
 * the foreignServer_ flag it may set. On the receiving side, newConnection leads to
 * takeConnections, which drops other users, and then to readLink, which gives the line to
 * linkOpener_ and replies.
 */
#include "app/shell/single_instance.h"

#include "app/shell/link_opener.h"
#include "libkvel/core/logger.h"

#include <QCryptographicHash>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tolvenbridge::app {

long long peer_uid(qintptr socket_descriptor) {
    // A failure gives -1, which never equals a real uid widened to long long, so callers comparing
    // with getuid() treat an unreadable peer as a stranger.
    if (socket_descriptor < 0) return -1;
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(static_cast<int>(socket_descriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        length != sizeof credentials) {
        return -1;
    }
    return static_cast<long long>(credentials.uid);
}

SingleInstance::SingleInstance(const QString& data_folder, const QString& runtime_folder) {
    const QString runtime =
        runtime_folder.isEmpty() ? QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation) : runtime_folder;
    if (!runtime.isEmpty()) {
        // Hashing keeps the name the same length however deep the folder lies, which matters
        // because Unix socket paths are short.
        const QByteArray digest =
            QCryptographicHash::hash(QFileInfo(data_folder).absoluteFilePath().toUtf8(), QCryptographicHash::Sha256);
        serverName_ = runtime + QStringLiteral("/tolvenbridge-") + QString::fromLatin1(digest.toHex().left(16));
    }
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    connect(server_, &QLocalServer::newConnection, this, &SingleInstance::takeConnections);
}

SingleInstance::~SingleInstance() { close(); }

bool SingleInstance::handOver(const QString& link) {
    if (serverName_.isEmpty()) return false;
    QLocalSocket socket;
    socket.connectToServer(serverName_, QIODevice::ReadWrite);
    if (!socket.waitForConnected(500)) return false;
    if (peer_uid(socket.socketDescriptor()) != static_cast<long long>(::getuid())) {
        KVEL_WARN("app", "another user's program holds the link socket");
        foreignServer_ = true;
        socket.abort();
        return false;
    }
    // Nothing stands in for AllowSetForegroundWindow here: the running
    // instance shows, raises and asks to activate its window itself.
    socket.write(link.toUtf8() + '\n');
    while (socket.bytesToWrite() > 0) {
        if (!socket.waitForBytesWritten(1000)) return false;
    }
    // The reply may already have come in while the write was waited for, and waitForReadyRead
    // would then wait for further data that never comes.
    if (socket.bytesAvailable() > 0) return true;
    return socket.waitForReadyRead(3000) && socket.bytesAvailable() > 0;
}

void SingleInstance::listen(LinkOpener* opener) {
    linkOpener_ = opener;
    if (serverName_.isEmpty()) {
        KVEL_WARN("app", "other starts not handed over: no runtime folder");
        return;
    }
    // Going on would reach removeServer, which could delete the other user's socket file.
    if (foreignServer_) return;
    if (lockFd_ < 0) {
        const QByteArray lock_path = (serverName_ + QStringLiteral(".lock")).toUtf8();
        const int fd = ::open(lock_path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            KVEL_WARN("app", "other starts not handed over: the lock beside the link socket cannot be opened");
            return;
        }
        // LOCK_NB keeps the GUI thread from blocking. The kernel drops the lock when its holder
        // dies, so a crash leaves no stale lock.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            // Another instance of this data folder runs and listens.
            ::close(fd);
            return;
        }
        lockFd_ = fd;
    }
    // Holding the lock, any socket file left is a dead instance's.
    QLocalServer::removeServer(serverName_);
    if (!server_->listen(serverName_)) {
        KVEL_WARN("app", "other starts not handed over: " << server_->errorString().toStdString());
    }
}

void SingleInstance::close() {
    // The server closes before the lock goes. The other way round, a new start could take the lock
    // and bind this path, and closing here would then remove its socket file.
    if (server_ != nullptr && server_->isListening()) server_->close();
    if (lockFd_ >= 0) {
        ::close(lockFd_);  // lets the flock go
        lockFd_ = -1;
    }
}

bool SingleInstance::isListening() const { return server_ != nullptr && server_->isListening(); }

void SingleInstance::takeConnections() {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        // deleteLater, because abort can emit disconnected while takeConnections or readLink still
        // uses the pointer.
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        if (peer_uid(socket->socketDescriptor()) != static_cast<long long>(::getuid())) {
            socket->abort();
            continue;
        }
        // A full buffer without a line feed is what readLink aborts.
        socket->setReadBufferSize(kMaxLine + 1);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readLink(socket); });
        // Bytes may have come with the connection.
        if (socket->bytesAvailable() > 0) readLink(socket);
    }
}

void SingleInstance::readLink(QLocalSocket* socket) {
    if (socket->state() != QLocalSocket::ConnectedState) return;
    // A line may come in pieces, so a partial one waits for the next readyRead. At 8193 bytes
    // without a line feed the buffer is full and the connection is aborted.
    if (!socket->canReadLine()) {
        if (socket->bytesAvailable() > kMaxLine) socket->abort();
        return;
    }
    const QString link = QString::fromUtf8(socket->readLine(kMaxLine + 1).left(kMaxLine)).trimmed();
    bool taken = false;
    if (LinkOpener* opener = linkOpener_.data()) taken = open_link_in_window(*opener, link);
    KVEL_INFO("app", "another start handed over, " << (taken ? "taken" : "not taken"));
    // The reply is sent even when the link was not taken or the opener is gone, since it only
    // tells the other start to end.
    socket->write("1");
    socket->disconnectFromServer();
}

}  // namespace tolvenbridge::app
