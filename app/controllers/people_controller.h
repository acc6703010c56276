#pragma once

// The person behind the client: identity, friends, groups, linked devices,
// backups and rings, as the QML element PeopleController of
// Tolvenbridge.Call 1.0. This header fixes the interface QML sees in the
// meta-object's order; it starts itself once its component is complete.

#include <QObject>
#include <QQmlParserStatus>
#include <QString>
#include <QUrl>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <cstdint>
#include <functional>
#include <memory>

#include "engine/src/people/people_service.h"

namespace tolvenbridge::app {

// The rows of the friends property: friends in a room first, then online
// ones, then the others, each rank in the service's order.
QVariantList friend_rows(std::vector<FriendEntry> friends);

class PeopleController : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT

    Q_PROPERTY(bool ready READ ready NOTIFY changed)
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY changed)
    Q_PROPERTY(QString tag READ tag NOTIFY changed)
    Q_PROPERTY(QString person READ person NOTIFY changed)
    Q_PROPERTY(QString link READ link NOTIFY changed)
    Q_PROPERTY(QVariantList friends READ friends NOTIFY changed)
    Q_PROPERTY(QVariantList groups READ groups NOTIFY changed)
    Q_PROPERTY(QVariantList requests READ requests NOTIFY changed)
    Q_PROPERTY(int asking READ asking NOTIFY changed)
    Q_PROPERTY(QString deviceLink READ deviceLink NOTIFY deviceChanged)
    Q_PROPERTY(QString deviceAsking READ deviceAsking NOTIFY deviceChanged)
    Q_PROPERTY(bool joining READ joining NOTIFY deviceChanged)
    Q_PROPERTY(QString notice READ notice NOTIFY noticeChanged)
    Q_PROPERTY(QVariantList rings READ rings NOTIFY ringsChanged)
    Q_PROPERTY(QVariantMap ringing READ ringing NOTIFY ringsChanged)

public:
    explicit PeopleController(QObject* parent = nullptr);
    // With a configuration given whole (tests keep the service on loopback);
    // the display name is still read from the settings.
    explicit PeopleController(PeopleConfig config, QObject* parent = nullptr);
    ~PeopleController() override;

    // The configuration the settings and the data folder give, and the
    // display name kept while the service is stopped.
    static PeopleConfig nodeConfig();
    static QString settingsName();
    const PeopleConfig& config() const { return config_; }

    // (Re)starts the service with the configuration and the kept name.
    void start();
    // A changed server setting; restarts a running service only on a change.
    void setServer(const QString& server, bool relayOnly);
    // Asks a room member to be a friend; the certificate names the person.
    bool befriendMember(const DeviceCertificate& certificate, const QString& name);
    // The record a start hands the service, for the given generation: each
    // callback queues its work to this object's thread.
    PeopleHandlers handlersFor(uint64_t generation);
    uint64_t generation() const { return generation_; }
    // The running service, or null.
    People* service() const { return people_.get(); }

    void classBegin() override;
    void componentComplete() override;

    bool ready() const { return people_ != nullptr; }
    QString name() const;
    void setName(const QString& name);
    QString tag() const;
    QString person() const;
    QString link() const;
    QVariantList friends() const;
    QVariantList groups() const;
    QVariantList requests() const;
    int asking() const;
    QString deviceLink() const { return device_link_; }
    QString deviceAsking() const { return device_asking_; }
    bool joining() const { return joining_; }
    QString notice() const { return notice_; }
    QVariantList rings() const;
    QVariantMap ringing() const;

    Q_INVOKABLE bool ring(const QString& person, const QString& room);
    Q_INVOKABLE void hangUp();
    Q_INVOKABLE QString answerRing(const QString& id, bool accept);
    Q_INVOKABLE bool isPersonLink(const QString& link) const;
    Q_INVOKABLE bool isDeviceLink(const QString& link) const;
    Q_INVOKABLE bool isGroupLink(const QString& link) const;
    Q_INVOKABLE QString makeGroup(const QString& name);
    Q_INVOKABLE void renameGroup(const QString& id, const QString& name);
    Q_INVOKABLE void leaveGroup(const QString& id);
    Q_INVOKABLE void resetGroupLink(const QString& id);
    Q_INVOKABLE bool add(const QString& link);
    Q_INVOKABLE void accept(const QString& person);
    Q_INVOKABLE void decline(const QString& person);
    Q_INVOKABLE void remove(const QString& person);
    Q_INVOKABLE void resetLink();
    Q_INVOKABLE void copy(const QString& text);
    Q_INVOKABLE void makeDeviceLink();
    Q_INVOKABLE void cancelDeviceLink();
    Q_INVOKABLE void allowDevice(bool allowed);
    Q_INVOKABLE bool joinAsDevice(const QString& link);
    Q_INVOKABLE bool saveBackup(const QUrl& file);
    Q_INVOKABLE bool restoreBackup(const QUrl& file);

signals:
    void changed();
    void deviceChanged();
    void noticeChanged();
    void joined(bool joined);
    void ringsChanged();
    void ringNotice(const QString& notice);
    void shares(const QString& group, const QString& groupName, const QString& name);
    void friendNews(const QString& notice, const QString& asking);

private:
    void setNotice(const QString& text);
    void noteAsked(const PersonId& person);
    // Queues work from a service thread; it runs only while the generation
    // it was made under is current.
    void post(uint64_t generation, std::function<void()> work);

    PeopleConfig config_;
    QString name_;
    std::unique_ptr<People> people_;
    uint64_t generation_ = 0;
    QString device_link_;
    QString device_asking_;
    bool joining_ = false;
    QString notice_;
};

}  // namespace tolvenbridge::app
