/*
 * Fetches the update manifest from the configured server, remembers a newer version, and on
 * request downloads it, checks its hash, puts it in place and restarts. checkUpdates fills the
 * update_ fields that installUpdate reads, so a check that found something must come first. Both
 * work through network replies that finish on the event loop and report by updateChanged;
 * installUpdate also reports its progress. Each request has its own manager, released together
 * with the reply.
 */
#include "app/controllers/call_controller.h"

// The update check behind the banner and the settings dialog, and the
// download and replacement of the program. The manifest and file handling
// live in app/shell/update_check.h.

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>

#include "app/shell/update_check.h"
#include "engine/src/people/links.h"
#include "libkvel/core/logger.h"

namespace tolvenbridge::app {

namespace {

// Qt restarts a transfer timeout whenever bytes move, so these two limit how long a transfer may
// stall, not how long it may take in total.
constexpr int kManifestTimeoutMs = 4000;
constexpr int kDownloadTimeoutMs = 120000;

}  // namespace

// A manual check reports each outcome; an automatic one speaks up only when it finds a newer
// version.
void CallController::checkUpdates(bool manual) {
    const auto address = parse_server_address(server_.trimmed().toStdString());
    if (!address) {
        if (manual) {
            update_status_ = tr("Enter a server address first.");
            emit updateChanged();
        }
        return;
    }
    if (manual) {
        update_status_ = tr("Checking for updates\u2026");
        emit updateChanged();
    }
    auto* manager = new QNetworkAccessManager(this);
    QNetworkRequest request(manifest_url(QString::fromStdString(address->host)));
    request.setTransferTimeout(kManifestTimeoutMs);
    QNetworkReply* reply = manager->get(request);
    // A server that keeps sending is abandoned past the bound, and Qt holds
    // no more of it meanwhile.
    reply->setReadBufferSize(kManifestMax + 1);
    // Counts both the bytes received and those waiting, and leaves a mark on the reply. The buffer
    // is one byte larger than the limit so that an overrun can be seen at all.
    connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64) {
        if (received > kManifestMax || reply->bytesAvailable() > kManifestMax) {
            reply->setProperty("tooLong", true);
            reply->abort();
        }
    });
    // Also runs after an abort or a time-out, so the manager and reply are released on every path.
    connect(reply, &QNetworkReply::finished, this, [this, manager, reply, manual] {
        reply->deleteLater();
        manager->deleteLater();
        std::optional<UpdateManifest> manifest;
        if (reply->error() == QNetworkReply::NoError && !reply->property("tooLong").toBool()) {
            const QByteArray body = reply->read(kManifestMax + 1);
            manifest = read_manifest(body, update_key());
        }
        if (!manifest) {
            if (manual) {
                update_status_ = tr("Update server unavailable.");
                emit updateChanged();
            }
            return;
        }
        const QString current = current_version();
        // An offer without an address or a hash counts as no offer, since installUpdate could not
        // use it.
        if (is_newer(manifest->version, current) && !manifest->url.isEmpty() && !manifest->sha256.isEmpty()) {
            update_version_ = manifest->version;
            update_url_ = manifest->url;
            update_sha256_ = manifest->sha256;
            update_notes_ = manifest->notes;
            update_status_ = tr("Version %1 is available!").arg(manifest->version);
            emit updateChanged();
        } else if (manual) {
            // Only a manual check withdraws an earlier offer; an automatic one that finds nothing
            // newer leaves the fields as they were.
            update_version_.clear();
            update_url_.clear();
            update_sha256_.clear();
            update_notes_.clear();
            update_status_ = tr("You have the latest version (%1).").arg(current);
            emit updateChanged();
        }
    });
}

// Does nothing while an update is running or before a check has stored an address. After a failure
// updating_ is false again, so the user can retry.
void CallController::installUpdate() {
    if (updating_ || update_url_.isEmpty()) return;
    updating_ = true;
    update_progress_ = 0.0;
    update_status_ = tr("Downloading update\u2026");
    emit updateProgressChanged();
    emit updateChanged();
    // Shared because the reply's handlers use the file long after this function has returned.
    std::shared_ptr<UpdateDownload> download = UpdateDownload::open();
    auto fail = [this](const QString& text) {
        updating_ = false;
        update_progress_ = 0.0;
        update_status_ = text;
        emit updateProgressChanged();
        emit updateChanged();
    };
    if (!download) return fail(tr("Cannot write update file."));
    auto* manager = new QNetworkAccessManager(this);
    QNetworkRequest request{QUrl(update_url_)};
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setTransferTimeout(kDownloadTimeoutMs);
    QNetworkReply* reply = manager->get(request);
    // Written out as it arrives, so the whole program is not gathered in memory.
    connect(reply, &QNetworkReply::readyRead, reply, [reply, download] { download->append(reply->readAll()); });
    connect(reply, &QNetworkReply::downloadProgress, this, [this](qint64 received, qint64 total) {
        // Qt gives -1 when the server states no length; progress then stays where it is.
        if (total < 1) return;
        update_progress_ = std::clamp(static_cast<double>(received) / static_cast<double>(total), 0.0, 1.0);
        emit updateProgressChanged();
    });
    connect(reply, &QNetworkReply::finished, this, [this, manager, reply, download, fail] {
        reply->deleteLater();
        manager->deleteLater();
        // Takes the bytes still waiting in the reply and finishes the file before the hash is
        // read. A write failure is kept in written and reported after the network and hash checks.
        const bool written = download->append(reply->readAll()) && download->finish();
        if (reply->error() != QNetworkReply::NoError) {
            download->remove();
            return fail(tr("Download failed: %1").arg(reply->errorString()));
        }
        const QString got = download->sha256();
        // Compares with the hash from the manifest, before anything is put in place.
        if (update_sha256_.isEmpty() || got != update_sha256_) {
            KVEL_WARN("app", "update SHA-256 mismatch: expected " << update_sha256_.toStdString() << ", got "
                                                                  << got.toStdString());
            download->remove();
            return fail(tr("Checksum verification failed (SHA-256 mismatch)."));
        }
        const UpdatePaths paths = update_paths(QCoreApplication::applicationFilePath(),
                                               qEnvironmentVariable("TOLVENBRIDGE_PORTABLE_EXE"));
        const bool placed = written && put_update_in_place(download->path(), update_sha256_, paths);
        // The download has served its purpose whether or not the placing worked.
        download->remove();
        if (!placed) return fail(tr("Cannot launch updater."));
        update_progress_ = 1.0;
        update_status_ = tr("Restarting into version %1\u2026").arg(update_version_);
        emit updateProgressChanged();
        emit updateChanged();
        // Started before quitting, and detached so that the new process outlives this one.
        QProcess::startDetached(paths.target, {});
        QCoreApplication::quit();
    });
}

}  // namespace tolvenbridge::app
