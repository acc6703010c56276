#pragma once

// The language of the user interface: the one the user picked, else the
// best match of the system's preferred languages among the built-in ones.
// Changing it installs the catalogue, sets the default locale and the
// layout direction and has the engine translate its bindings again, so it
// takes effect at once. The QML singleton Language of Tolvenbridge.Language
// 1.0; the program makes the one instance after the engine.

#include <QObject>
#include <QPointer>
#include <QSettings>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>

class QJSEngine;
class QQmlEngine;
class QTranslator;

namespace tolvenbridge::app {

class Language : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QString chosen READ chosen WRITE setChosen NOTIFY chosenChanged)
    Q_PROPERTY(QString current READ current NOTIFY chosenChanged)
    Q_PROPERTY(QVariantList languages READ languages CONSTANT)

public:
    using SettingsFactory = std::function<std::unique_ptr<QSettings>()>;

    // An empty factory opens the program's default settings store.
    // catalogues is the folder of the "tolvenbridge_<code>.qm" files; the
    // program's are among its resources.
    Language(QQmlEngine* engine, SettingsFactory settings, QObject* parent = nullptr,
             QString catalogues = QStringLiteral(":/i18n"));
    ~Language() override;

    // The engine's factory: the one instance, which QML only borrows.
    static Language* create(QQmlEngine* engine, QJSEngine* js);
    static Language* instance();

    // Empty for the system's choice.
    QString chosen() const { return chosen_; }
    // A code that is no available language, or the present value, is
    // ignored; empty goes back to the system's choice.
    void setChosen(const QString& code);
    QString current() const { return current_; }
    // {code, name} for each available built-in language, in table order.
    QVariantList languages() const;

    // The first available built-in language of the same language and
    // script as one of the tags, most preferred first; "en" for none.
    QString systemLanguage(const QStringList& tags) const;

signals:
    void chosenChanged();

private:
    bool available(const QString& code) const;
    void apply();

    QPointer<QQmlEngine> engine_;
    SettingsFactory settings_;
    QString catalogues_;
    QString chosen_;
    QString current_ = QStringLiteral("en");
    std::unique_ptr<QTranslator> translator_;
};

}  // namespace tolvenbridge::app
