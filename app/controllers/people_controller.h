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

namespace tolvenbridge::app {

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
    ~PeopleController() override;

    void classBegin() override;
    void componentComplete() override;

    bool ready() const { return ready_; }
    QString name() const { return name_; }
    void setName(const QString& name);
    QString tag() const { return tag_; }
    QString person() const { return person_; }
    QString link() const { return link_; }
    QVariantList friends() const { return friends_; }
    QVariantList groups() const { return groups_; }
    QVariantList requests() const { return requests_; }
    int asking() const { return asking_; }
    QString deviceLink() const { return device_link_; }
    QString deviceAsking() const { return device_asking_; }
    bool joining() const { return joining_; }
    QString notice() const { return notice_; }
    QVariantList rings() const { return rings_; }
    QVariantMap ringing() const { return ringing_; }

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
    bool ready_ = false;
    QString name_;
    QString tag_;
    QString person_;
    QString link_;
    QVariantList friends_;
    QVariantList groups_;
    QVariantList requests_;
    int asking_ = 0;
    QString device_link_;
    QString device_asking_;
    bool joining_ = false;
    QString notice_;
    QVariantList rings_;
    QVariantMap ringing_;
};

}  // namespace tolvenbridge::app
