// The interface language: the system's preferred languages matched by
// language and script (each case in a process of its own, as Qt reads the
// environment once), the stored choice and its fall-backs, the layout
// direction, a live qsTr binding over the tests' catalogue, and the
// singleton as QML reaches it.

#include "app/language/language.h"

#include "app/controllers/controllers_testing.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QGuiApplication>
#include <QLocale>
#include <QProcess>
#include <QProcessEnvironment>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QSet>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtQml/qqmlextensionplugin.h>

#include <cstdio>
#include <memory>

// Pulls in the statically linked plugin behind the import in the singleton test. It stands outside
// the namespaces because the macro declares a global symbol.
Q_IMPORT_QML_PLUGIN(Tolvenbridge_LanguagePlugin)

namespace tolvenbridge::app {
namespace {

constexpr char kFixture[] = ":/fixture-i18n";

// Each call opens a new QSettings on the same file, which writes its changes when it is destroyed.
// The path is captured by value, so the factory may outlive its argument.
Language::SettingsFactory ini(const QString& path) {
    return [path] { return std::make_unique<QSettings>(path, QSettings::IniFormat); };
}

// The raw bytes, so that even a rewrite with equal values but another layout would show; a file
// that cannot be opened reads as empty.
QByteArray contents(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Each test gets its own temporary folder and settings file, so no choice stored by one test
// reaches the next.
class LanguageTest : public ::testing::Test, protected testing::WithApp {
protected:
    void SetUp() override {
        testing::app();
        ASSERT_TRUE(dir_.isValid());
        ini_ = dir_.filePath("settings.ini");
    }
    // The default locale and the layout direction belong to the whole process and outlive the
    // Language that set them; left alone, an Arabic choice would turn the next test right to left.
    void TearDown() override {
        QLocale::setDefault(QLocale::system());
        QGuiApplication::setLayoutDirection(Qt::LeftToRight);
    }

    // The local QSettings is destroyed on return, which writes the value before a Language reads
    // it.
    void store(const QString& value) {
        QSettings settings(ini_, QSettings::IniFormat);
        settings.setValue("language", value);
    }
    // An absent key gives an invalid QVariant, which differs from a stored empty string; the test
    // of the system's choice relies on that.
    QVariant stored() const {
        QSettings settings(ini_, QSettings::IniFormat);
        return settings.value("language");
    }

    QTemporaryDir dir_;
    QString ini_;
};

// The child's side: a Language on the environment it was started with.
TEST(LanguageChild, DISABLED_Report) {
    // The DISABLED_ prefix keeps this out of ordinary runs, and the variable out of runs that
    // include disabled tests but were not started by the parent test.
    if (!qEnvironmentVariableIsSet("TB_LANGUAGE_CHILD")) GTEST_SKIP() << "run by SystemLanguagesPickTheFirstMatch";
    testing::app();
    Language language(nullptr, ini(qEnvironmentVariable("TB_LANGUAGE_INI")));
    // One line in the order current, chosen, count, right-to-left: an Arabic system gives "RESULT
    // ar||12|1". The parent test splits it by position, so both sides must change together.
    std::printf("RESULT %s|%s|%d|%d\n", qPrintable(language.current()), qPrintable(language.chosen()),
                static_cast<int>(language.languages().size()),
                QGuiApplication::layoutDirection() == Qt::RightToLeft ? 1 : 0);
}

// Starts this same executable once per case with a changed environment, then reads the RESULT line
// that the child prints.
TEST_F(LanguageTest, SystemLanguagesPickTheFirstMatch) {
    struct Case {
        const char* language;  // LANGUAGE, or null for none
        const char* lang;      // LANG
        const char* current;
        bool rtl;
    };
    // The last two rows end at "en" because nothing matches, not because English was asked for. In
    // the zh_TW row the first tag is Traditional Chinese, which the Simplified zh_CN entry must
    // not satisfy.
    const Case cases[] = {
        {"fr_CA:en_US", "fr_CA.UTF-8", "fr", false},
        {"pt_BR", "pt_BR.UTF-8", "pt", false},
        {"zh_Hans_CN", "zh_CN.UTF-8", "zh_CN", false},
        {"zh_TW:de", "zh_TW.UTF-8", "de", false},  // another script: the next one
        {"ar_EG", "ar_EG.UTF-8", "ar", true},
        {nullptr, "C", "en", false},
        {"xx_YY", "xx_YY.UTF-8", "en", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.language ? c.language : c.lang);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // These three take precedence over LANG, so a value inherited from the machine running the
        // tests would override the case.
        env.remove("LANGUAGE");
        env.remove("LC_ALL");
        env.remove("LC_MESSAGES");
        if (c.language) env.insert("LANGUAGE", c.language);
        env.insert("LANG", c.lang);
        env.insert("TB_LANGUAGE_CHILD", "1");
        env.insert("TB_LANGUAGE_INI", ini_);
        QProcess child;
        child.setProcessEnvironment(env);
        // The child's test is disabled by name, so the filter alone would not run it; the first
        // flag is needed too.
        child.start(QCoreApplication::applicationFilePath(),
                    {"--gtest_also_run_disabled_tests", "--gtest_filter=LanguageChild.DISABLED_Report"});
        // Waits at most 60 seconds, so a hanging child fails the test instead of blocking it.
        ASSERT_TRUE(child.waitForFinished(60'000));
        const QString out = QString::fromUtf8(child.readAllStandardOutput());
        ASSERT_EQ(child.exitCode(), 0) << out.toStdString();
        // The test framework prints its own lines around the report, hence the search for the
        // marker; the 7 skipped below is the length of "RESULT ".
        const qsizetype at = out.indexOf("RESULT ");
        ASSERT_GE(at, 0) << out.toStdString();
        const QStringList fields = out.mid(at + 7).section('\n', 0, 0).split('|');
        // split() keeps empty parts, so the empty chosen field still counts and the total stays 4.
        ASSERT_EQ(fields.size(), 4);
        EXPECT_EQ(fields[0], c.current);
        EXPECT_EQ(fields[1], "") << "nothing chosen";
        EXPECT_EQ(fields[2], "12") << "every built-in language is offered";
        EXPECT_EQ(fields[3], c.rtl ? "1" : "0");
    }
}

// Spells the order out again instead of reading it from the code under test, so a reordered or
// dropped table row fails here.
TEST_F(LanguageTest, BuiltInLanguagesInTableOrder) {
    Language language(nullptr, ini(ini_));
    const QVariantList list = language.languages();
    const char* const codes[] = {"en", "zh_CN", "hi", "es", "ar", "fr", "pt", "ru", "de", "ja", "ko", "tr"};
    ASSERT_EQ(list.size(), 12);
    for (int i = 0; i < 12; ++i) {
        const QVariantMap entry = list[i].toMap();
        EXPECT_EQ(entry.size(), 2);
        EXPECT_EQ(entry.value("code").toString(), codes[i]);
        EXPECT_FALSE(entry.value("name").toString().isEmpty());
    }
    EXPECT_EQ(list[1].toMap().value("name").toString(), QString::fromUtf8("简体中文"));
    EXPECT_EQ(list[5].toMap().value("name").toString(), QString::fromUtf8("Français"));
    // The shipped catalogues are untranslated, yet each loads.
    for (const char* code : codes) {
        // A catalogue that failed to load would leave current at "en", so the comparison below
        // catches it for the other eleven codes.
        language.setChosen(code);
        EXPECT_EQ(language.current(), code);
    }
}

TEST_F(LanguageTest, AStoredLanguageOutsideTheTableFallsBackAndStays) {
    store("xx");
    const QByteArray before = contents(ini_);
    Language language(nullptr, ini(ini_));
    EXPECT_EQ(language.chosen(), "");
    // The expected value is computed, as the languages of the machine running the test are not
    // known.
    EXPECT_EQ(language.current(), language.systemLanguage(QLocale::system().uiLanguages()));
    EXPECT_EQ(QLocale(), QLocale::system());
    EXPECT_EQ(contents(ini_), before) << "the stored value is left alone";

    // The first Language has already read its settings, so this change reaches only the second
    // one.
    store("fr");
    Language stored(nullptr, ini(ini_));
    EXPECT_EQ(stored.chosen(), "fr");
    EXPECT_EQ(stored.current(), "fr");
}

TEST_F(LanguageTest, ChoosingWritesTheKeyAndSwitchesDirection) {
    Language language(nullptr, ini(ini_));
    // Counts the signals from here on; the checks below use the running total, so an ignored call
    // must leave it as it was.
    QSignalSpy changed(&language, &Language::chosenChanged);

    language.setChosen("ar");
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(language.current(), "ar");
    EXPECT_EQ(QGuiApplication::layoutDirection(), Qt::RightToLeft);
    EXPECT_EQ(QLocale().language(), QLocale::Arabic);
    EXPECT_EQ(stored().toString(), "ar");

    // In turn: the present value, a code outside the table, wrong letter case, and a territory.
    // The last would match as a system tag, but a choice must equal a table code exactly.
    for (const char* ignored : {"ar", "xx", "EN", "fr_CA"}) {
        language.setChosen(ignored);
        EXPECT_EQ(changed.count(), 1) << ignored;
        EXPECT_EQ(language.chosen(), "ar") << ignored;
    }

    language.setChosen("en");
    EXPECT_EQ(changed.count(), 2);
    EXPECT_EQ(QGuiApplication::layoutDirection(), Qt::LeftToRight);
    // An explicit "en" sets the plain English locale even where the system's is another, unlike
    // the empty choice below.
    EXPECT_EQ(QLocale(), QLocale("en")) << "English chosen: the English locale";

    language.setChosen("");
    EXPECT_EQ(changed.count(), 3);
    EXPECT_FALSE(stored().isValid()) << "the system's choice removes the key";
    EXPECT_EQ(QLocale(), QLocale::system()) << "the system's choice keeps the system's locale";
}

TEST_F(LanguageTest, BindingsFollowTheCatalogueLive) {
    QQmlEngine engine;
    Language language(&engine, ini(ini_), nullptr, kFixture);
    // The tests' folder carries only French: the others are not offered
    // and cannot be chosen.
    const QVariantList list = language.languages();
    ASSERT_EQ(list.size(), 2);
    EXPECT_EQ(list[0].toMap().value("code").toString(), "en");
    EXPECT_EQ(list[1].toMap().value("code").toString(), "fr");
    // German is in the built-in table, but this folder has no file for it, so the call is ignored.
    language.setChosen("de");
    EXPECT_EQ(language.chosen(), "");

    QQmlComponent component(&engine);
    // qsTr() takes its context from the document's file name, so the URL given below decides where
    // the catalogue is searched: here under "Document".
    component.setData("import QtQuick\nQtObject { property string greeting: qsTr(\"Hello\") }",
                      QUrl("qrc:/test/Document.qml"));
    std::unique_ptr<QObject> object(component.create());
    ASSERT_TRUE(object) << component.errorString().toStdString();
    // Either "en" or "fr", depending on the machine, so it is noted before the choices change it.
    const QString system = language.current();

    language.setChosen("fr");
    // The object was created before the switch, so the new text shows that the engine evaluated
    // the binding again.
    EXPECT_EQ(object->property("greeting").toString(), "Bonjour");
    EXPECT_EQ(QCoreApplication::translate("tolvenbridge::app::Fixture", "Our room"), "Notre salle");
    EXPECT_EQ(engine.uiLanguage(), "fr");

    language.setChosen("en");
    EXPECT_EQ(object->property("greeting").toString(), "Hello");
    EXPECT_EQ(QCoreApplication::translate("tolvenbridge::app::Fixture", "Our room"), "Our room")
        << "English installs no catalogue";
    language.setChosen("");
    EXPECT_EQ(language.current(), system);
}

TEST_F(LanguageTest, QmlReachesTheOneInstanceAsASingleton) {
    const QSet<QString> expected = {
        "module Tolvenbridge.Language",
        "linktarget tolvenbridge_languageplugin",
        "optional plugin tolvenbridge_languageplugin",
        "classname Tolvenbridge_LanguagePlugin",
        "typeinfo tolvenbridge_language.qmltypes",
        "prefer :/qt/qml/Tolvenbridge/Language/",
    };
    // Compared as a set: the order of the lines does not matter, but a missing or additional one
    // fails.
    EXPECT_EQ(testing::file_lines(":/qt/qml/Tolvenbridge/Language/qmldir"), expected);

    auto engine = std::make_unique<QQmlEngine>();
    // The module's qmldir lies under this resource path; the import below is resolved from it.
    engine->addImportPath("qrc:/qt/qml");
    Language language(engine.get(), ini(ini_));
    language.setChosen("de");
    EXPECT_EQ(Language::instance(), &language);
    QQmlComponent component(engine.get());
    component.setData("import QtQuick\nimport Tolvenbridge.Language 1.0\n"
                      "QtObject { property string current: Language.current\n"
                      "  property int count: Language.languages.length\n"
                      "  function choose(code) { Language.chosen = code } }",
                      QUrl("qrc:/test/Document.qml"));
    std::unique_ptr<QObject> object(component.create());
    ASSERT_TRUE(object) << component.errorString().toStdString();
    EXPECT_EQ(object->property("current").toString(), "de");
    EXPECT_EQ(object->property("count").toInt(), 12);
    // A QML function with untyped parameters takes its arguments as QVariant, hence the wrapping.
    QMetaObject::invokeMethod(object.get(), "choose", Q_ARG(QVariant, QVariant("ja")));
    EXPECT_EQ(language.chosen(), "ja");
    EXPECT_EQ(object->property("current").toString(), "ja");
    // Set by create() when the document first used the singleton.
    EXPECT_EQ(QJSEngine::objectOwnership(&language), QJSEngine::CppOwnership);
    object.reset();
    // The Language lives on the stack, so an engine that owned it would delete memory that was
    // never on the heap.
    engine.reset();  // the engine only borrowed it
    EXPECT_EQ(Language::instance(), &language);
    // Also runs apply() with the engine gone, which must skip the retranslation.
    language.setChosen("");
}

}  // namespace
}  // namespace tolvenbridge::app
