/*
 * Settles which language the interface shows and pushes it to Qt. The constructor takes the stored
 * code and setChosen() a new one; both check it with available(), set chosen_ and then call
 * apply(). That resolves an empty choice through systemLanguage(), swaps the translator, and
 * updates the default locale, the layout direction and the engine. The table of built-in languages
 * bounds what can be offered, and a global pointer lets QML find the instance.
 */
#include "app/language/language.h"

#include <QCoreApplication>
#include <QFile>
#include <QGuiApplication>
#include <QJSEngine>
#include <QLocale>
#include <QQmlEngine>
#include <QTranslator>
#include <QVariantMap>

#include <iterator>

namespace tolvenbridge::app {

namespace {

struct Builtin {
    const char* code;
    const char* name;  // in the language itself
};

// The order is what languages() returns. A code is also part of the catalogue's file name, so a
// new row needs a matching .qm file before it is offered.
const Builtin kLanguages[] = {
    {"en", "English"},        {"zh_CN", "简体中文"}, {"hi", "हिन्दी"},   {"es", "Español"},
    {"ar", "العربية"},        {"fr", "Français"}, {"pt", "Português"}, {"ru", "Русский"},
    {"de", "Deutsch"},        {"ja", "日本語"},     {"ko", "한국어"},     {"tr", "Türkçe"},
};

// The instance constructed last; the destructor clears it only if it still points to the one being
// destroyed.
Language* g_instance = nullptr;

}  // namespace

Language::Language(QQmlEngine* engine, SettingsFactory settings, QObject* parent, QString catalogues)
    : QObject(parent), engine_(engine), settings_(std::move(settings)), catalogues_(std::move(catalogues)) {
    if (!settings_) settings_ = [] { return std::make_unique<QSettings>(); };
    const QString stored = settings_()->value(QStringLiteral("language")).toString();
    // A stored code this version cannot show falls back to the system's
    // choice; the stored value stays for a version that can.
    if (!stored.isEmpty() && available(stored)) chosen_ = stored;
    apply();
    g_instance = this;
}

Language::~Language() {
    if (translator_) QCoreApplication::removeTranslator(translator_.get());
    if (g_instance == this) g_instance = nullptr;
}

Language* Language::create(QQmlEngine*, QJSEngine*) {
    // Without this the engine could take the returned object as its own and delete it. Null goes
    // back when no instance exists yet.
    if (g_instance) QJSEngine::setObjectOwnership(g_instance, QJSEngine::CppOwnership);
    return g_instance;
}

Language* Language::instance() {
    return g_instance;
}

bool Language::available(const QString& code) const {
    for (const Builtin& b : kLanguages) {
        if (code != QLatin1String(b.code)) continue;
        // English is the source text and needs no file.
        return code == QLatin1String("en") ||
               QFile::exists(QStringLiteral("%1/tolvenbridge_%2.qm").arg(catalogues_, code));
    }
    return false;
}

QVariantList Language::languages() const {
    QVariantList list;
    for (const Builtin& b : kLanguages) {
        const QString code = QString::fromLatin1(b.code);
        if (!available(code)) continue;
        list.append(QVariantMap{{"code", code}, {"name", QString::fromUtf8(b.name)}});
    }
    return list;
}

QString Language::systemLanguage(const QStringList& tags) const {
    for (const QString& tag : tags) {
        const QLocale wanted(tag);
        for (const Builtin& b : kLanguages) {
            const QString code = QString::fromLatin1(b.code);
            const QLocale builtin(code);
            // The territory is not compared, so "pt_BR" finds "pt", while "zh_TW" misses "zh_CN"
            // because their scripts differ.
            if (builtin.language() == wanted.language() && builtin.script() == wanted.script() && available(code)) {
                return code;
            }
        }
    }
    return QStringLiteral("en");
}

void Language::setChosen(const QString& code) {
    if (code == chosen_ || (!code.isEmpty() && !available(code))) return;
    chosen_ = code;
    const std::unique_ptr<QSettings> settings = settings_();
    if (code.isEmpty()) {
        settings->remove(QStringLiteral("language"));
    } else {
        settings->setValue(QStringLiteral("language"), code);
    }
    apply();
    // Comes after apply(), so a handler that reads current already gets the new language.
    emit chosenChanged();
}

void Language::apply() {
    if (translator_) {
        // Removed before the new one is looked for, so a switch to English leaves no catalogue
        // behind.
        QCoreApplication::removeTranslator(translator_.get());
        translator_.reset();
    }
    current_ = chosen_.isEmpty() ? systemLanguage(QLocale::system().uiLanguages()) : chosen_;
    if (current_ != QLatin1String("en")) {
        auto translator = std::make_unique<QTranslator>();
        bool installed = false;
        if (translator->load(QStringLiteral("%1/tolvenbridge_%2.qm").arg(catalogues_, current_))) {
            // Qt answers false for a catalogue with nothing translated yet
            // it installs it all the same: such a catalogue is in use (its
            // language shows English until translated) and must stay alive
            // until it is removed.
            installed = QCoreApplication::installTranslator(translator.get()) ||
                        (QCoreApplication::instance() && translator->isEmpty());
        }
        if (installed) {
            translator_ = std::move(translator);
        } else {
            // Only the language shown falls back; chosen_ keeps the code.
            current_ = QStringLiteral("en");
        }
    }
    const QLocale locale(current_);
    // With no choice made, the system's own locale keeps its regional formats: on fr_CA the texts
    // are "fr" but dates stay Canadian.
    QLocale::setDefault(chosen_.isEmpty() ? QLocale::system() : locale);
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        QGuiApplication::setLayoutDirection(locale.textDirection());
    }
    // The pointer turns null when the engine is destroyed first, and a later choice then skips
    // this step.
    if (engine_) {
        engine_->setUiLanguage(current_);
        engine_->retranslate();
    }
}

}  // namespace tolvenbridge::app
