// The module's interface as QML and the documents see it: every member of
// CallController and PeopleController at its meta-object index with its
// name, types, argument names and access, the other types' members, and
// the module's registration as the engine meets it. Documents, the fake
// controller of the QML bench and later work on the controller all rely on
// these indices, so a member added, dropped or moved fails here.

#include "app/controllers/call_controller.h"
#include "app/controllers/controllers_testing.h"
#include "app/controllers/people_controller.h"
#include "app/controllers/qr_code.h"
#include "app/models/chat_model.h"
#include "app/models/members_model.h"

#include <gtest/gtest.h>

#include <QAbstractItemModel>
#include <QFile>
#include <QMetaEnum>
#include <QMetaMethod>
#include <QMetaProperty>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QSet>
#include <QtQml/qqmlextensionplugin.h>

#include <memory>
#include <string>
#include <vector>

// Refers to the statically linked plugin so that the linker keeps it and its types get registered.
// It has to stay outside the namespaces, because the macro declares a function that the plugin
// defines at global scope.
Q_IMPORT_QML_PLUGIN(Tolvenbridge_CallPlugin)

namespace tolvenbridge::app {
namespace {

// One expected property. Its place in a table is its index counted from the first property the
// class itself declares, so the order of the rows is part of the check.
struct PropertyCase {
    const char* name;
    // Compared with the full name the meta-type reports, so the project's own types carry their
    // namespace. State is the one short form, and meta_type_name() expands it.
    const char* type;
    bool writable;
    // True for a property declared CONSTANT. In the tables here such rows have no notify signal,
    // since a value that stays the same has no change to announce.
    bool constant;
    const char* notify;  // empty for none
};

// One expected signal or invokable method. A method with a default argument takes two rows, the
// full form first and then the shorter one, because moc writes an entry for each way to call it.
struct MethodCase {
    const char* name;
    const char* result;
    std::vector<const char*> arguments;
    // Runs parallel to arguments and is read at the same positions, so both lists need the same
    // length. The length of arguments is the one compared with the method's parameter count.
    std::vector<const char*> types;
};

// The type names the meta-object writes for the enumeration.
std::string meta_type_name(const char* type) {
    const std::string t = type;
    // The tables can say State, while the meta-type gives the enumeration with its namespace and
    // class. Other names pass through unchanged, for example QString.
    if (t == "State") return "tolvenbridge::app::CallController::State";
    return t;
}

// The order follows the declarations in the class, so a new property needs its row at the same
// place. Several properties may share one notify signal: updateVersion, updateUrl, updateNotes and
// updateStatus all use updateChanged, while updating goes with updateProgressChanged.
const PropertyCase kCallProperties[] = {
    {"state", "State", false, false, "stateChanged"},
    {"invites", "QStringList", false, false, "invitesChanged"},
    {"recentRooms", "QVariantList", false, false, "recentRoomsChanged"},
    {"pinnedRooms", "QVariantList", false, false, "pinnedRoomsChanged"},
    {"currentRoomPinned", "bool", false, false, "pinnedRoomsChanged"},
    {"audioRoute", "QString", false, false, "audioRouteChanged"},
    {"group", "QString", false, false, "groupChanged"},
    {"notice", "QString", false, false, "noticeChanged"},
    {"name", "QString", true, false, "nameChanged"},
    {"server", "QString", true, false, "serverChanged"},
    {"forceServer", "bool", true, false, "forceServerChanged"},
    {"serverStatus", "QString", false, false, "serverStatusChanged"},
    {"serverPingMs", "int", false, false, "serverPingChanged"},
    {"serverOnline", "bool", false, false, "serverPingChanged"},
    {"callRoute", "QString", false, false, "callLinkChanged"},
    {"callPingMs", "int", false, false, "callLinkChanged"},
    {"callLossPct", "int", false, false, "callLinkChanged"},
    {"updateVersion", "QString", false, false, "updateChanged"},
    {"updateUrl", "QString", false, false, "updateChanged"},
    {"updateNotes", "QString", false, false, "updateChanged"},
    {"updateStatus", "QString", false, false, "updateChanged"},
    {"updating", "bool", false, false, "updateProgressChanged"},
    {"updateProgress", "double", false, false, "updateProgressChanged"},
    {"avatarUrl", "QString", false, false, "avatarChanged"},
    {"members", "QAbstractItemModel*", false, true, ""},
    {"maxVolume", "double", false, true, ""},
    {"chat", "tolvenbridge::app::ChatModel*", false, true, ""},
    {"draftFiles", "QVariantList", false, false, "draftFilesChanged"},
    {"draftReady", "bool", false, false, "draftFilesChanged"},
    {"cameras", "int", false, false, "camerasChanged"},
    {"muted", "bool", true, false, "mutedChanged"},
    {"deafened", "bool", true, false, "deafenedChanged"},
    {"shareVolume", "double", true, false, "shareVolumeChanged"},
    {"speaking", "bool", false, false, "speakingChanged"},
    {"microphoneDevices", "QVariantList", false, false, "devicesChanged"},
    {"speakerDevices", "QVariantList", false, false, "devicesChanged"},
    {"cameraDevices", "QVariantList", false, false, "devicesChanged"},
    {"microphoneDevice", "QString", true, false, "microphoneDeviceChanged"},
    {"speakerDevice", "QString", true, false, "speakerDeviceChanged"},
    {"cameraDevice", "QString", true, false, "cameraDeviceChanged"},
    {"camera", "bool", true, false, "cameraChanged"},
    {"cameraMirrored", "bool", false, false, "cameraMirroredChanged"},
    {"sharing", "bool", false, false, "sharingChanged"},
    {"choosing", "bool", false, false, "choosingChanged"},
    {"shareSize", "QString", true, false, "shareSizeChanged"},
    {"shareFrameRate", "int", true, false, "shareFrameRateChanged"},
    {"shareLatencyMs", "int", true, false, "shareLatencyMsChanged"},
    {"shareBitrateMbps", "int", true, false, "shareBitrateMbpsChanged"},
    {"shareCodec", "QString", true, false, "shareCodecChanged"},
    {"shareCursor", "bool", true, false, "shareCursorChanged"},
    {"shareAudioPid", "int", true, false, "shareAudioPidChanged"},
    {"audioApps", "QVariantList", false, false, "audioAppsChanged"},
    {"audioDucking", "bool", true, false, "audioDuckingChanged"},
    {"duckingActive", "bool", false, false, "duckingActiveChanged"},
    {"echoCancellation", "bool", true, false, "audioProcessingChanged"},
    {"noiseSuppression", "bool", true, false, "audioProcessingChanged"},
    {"gainControl", "bool", true, false, "audioProcessingChanged"},
    {"voiceLowLatency", "bool", true, false, "audioProcessingChanged"},
    {"noiseGate", "double", true, false, "audioProcessingChanged"},
    {"micLevel", "double", false, false, "micLevelChanged"},
    {"testingMic", "bool", false, false, "testingMicChanged"},
    {"soundEffects", "bool", true, false, "soundEffectsChanged"},
    {"pushToTalk", "bool", true, false, "pushToTalkChanged"},
    {"pttKey", "QString", true, false, "pushToTalkChanged"},
    {"pttActive", "bool", false, false, "pttActiveChanged"},
    {"watching", "QString", false, false, "watchingChanged"},
    {"watched", "QVariantMap", false, false, "watchedChanged"},
    {"video", "tolvenbridge::app::VideoView*", true, false, "videoChanged"},
    {"preview", "tolvenbridge::app::VideoView*", true, false, "previewChanged"},
    {"sharePreview", "tolvenbridge::app::VideoView*", true, false, "sharePreviewChanged"},
    {"stats", "QVariantList", false, false, "statsChanged"},
    {"quality", "QString", false, false, "statsChanged"},
    {"qualityReason", "QString", false, false, "statsChanged"},
    {"statsEvery", "int", true, false, "statsEveryChanged"},
    {"people", "tolvenbridge::app::PeopleController*", true, false, "peopleChanged"},
};
// These take the indices 0 to 55 among the class's own methods. A signal added here moves each
// invokable below by one, and with them the clone indices given in the test. Apart from
// roomActivity and incomingChatMessage, the signals carry no arguments, so a listener reads the
// new value from the property.
const MethodCase kCallSignals[] = {
    {"stateChanged", "void", {}, {}},
    {"invitesChanged", "void", {}, {}},
    {"groupChanged", "void", {}, {}},
    {"recentRoomsChanged", "void", {}, {}},
    {"pinnedRoomsChanged", "void", {}, {}},
    {"audioRouteChanged", "void", {}, {}},
    {"roomActivity", "void", {"title", "detail"}, {"QString", "QString"}},
    {"noticeChanged", "void", {}, {}},
    {"nameChanged", "void", {}, {}},
    {"serverChanged", "void", {}, {}},
    {"forceServerChanged", "void", {}, {}},
    {"serverStatusChanged", "void", {}, {}},
    {"serverPingChanged", "void", {}, {}},
    {"callLinkChanged", "void", {}, {}},
    {"updateChanged", "void", {}, {}},
    {"updateProgressChanged", "void", {}, {}},
    {"avatarChanged", "void", {}, {}},
    {"shareCursorChanged", "void", {}, {}},
    {"shareAudioPidChanged", "void", {}, {}},
    {"audioAppsChanged", "void", {}, {}},
    {"audioDuckingChanged", "void", {}, {}},
    {"duckingActiveChanged", "void", {}, {}},
    {"micLevelChanged", "void", {}, {}},
    {"testingMicChanged", "void", {}, {}},
    {"soundEffectsChanged", "void", {}, {}},
    {"pushToTalkChanged", "void", {}, {}},
    {"pttActiveChanged", "void", {}, {}},
    {"incomingChatMessage", "void", {"sender", "text"}, {"QString", "QString"}},
    {"camerasChanged", "void", {}, {}},
    {"mutedChanged", "void", {}, {}},
    {"deafenedChanged", "void", {}, {}},
    {"shareVolumeChanged", "void", {}, {}},
    {"speakingChanged", "void", {}, {}},
    {"devicesChanged", "void", {}, {}},
    {"microphoneDeviceChanged", "void", {}, {}},
    {"speakerDeviceChanged", "void", {}, {}},
    {"cameraDeviceChanged", "void", {}, {}},
    {"cameraChanged", "void", {}, {}},
    {"cameraMirroredChanged", "void", {}, {}},
    {"sharingChanged", "void", {}, {}},
    {"choosingChanged", "void", {}, {}},
    {"shareSizeChanged", "void", {}, {}},
    {"shareFrameRateChanged", "void", {}, {}},
    {"shareLatencyMsChanged", "void", {}, {}},
    {"shareBitrateMbpsChanged", "void", {}, {}},
    {"shareCodecChanged", "void", {}, {}},
    {"audioProcessingChanged", "void", {}, {}},
    {"watchingChanged", "void", {}, {}},
    {"watchedChanged", "void", {}, {}},
    {"videoChanged", "void", {}, {}},
    {"previewChanged", "void", {}, {}},
    {"sharePreviewChanged", "void", {}, {}},
    {"statsChanged", "void", {}, {}},
    {"statsEveryChanged", "void", {}, {}},
    {"peopleChanged", "void", {}, {}},
    {"draftFilesChanged", "void", {}, {}},
};
// Their indices continue after the 56 signals, so create is 56 and join is 57. The shorter forms
// of pinCurrentRoom, pinRoom and checkUpdates directly follow their full forms, which is where moc
// puts the clones.
const MethodCase kCallInvokables[] = {
    {"create", "void", {}, {}},
    {"join", "void", {"link"}, {"QString"}},
    {"isRoomLink", "bool", {"link"}, {"QString"}},
    {"isThisRoom", "bool", {"link"}, {"QString"}},
    {"joinInstead", "void", {"link"}, {"QString"}},
    {"enter", "void", {"group"}, {"QString"}},
    {"leave", "void", {}, {}},
    {"forgetRoom", "void", {"link"}, {"QString"}},
    {"pinCurrentRoom", "void", {"title"}, {"QString"}},
    {"pinCurrentRoom", "void", {}, {}},
    {"pinRoom", "void", {"link", "title"}, {"QString", "QString"}},
    {"pinRoom", "void", {"link"}, {"QString"}},
    {"unpinRoom", "void", {"link"}, {"QString"}},
    {"isPinned", "bool", {"link"}, {"QString"}},
    {"share", "void", {"window", "sound"}, {"bool", "bool"}},
    {"stopSharing", "void", {}, {}},
    {"watch", "void", {"id"}, {"QString"}},
    {"setVolume", "void", {"id", "volume"}, {"QString", "double"}},
    {"setMutedHere", "void", {"id", "muted"}, {"QString", "bool"}},
    {"addFriend", "void", {"id"}, {"QString"}},
    {"ring", "void", {"person"}, {"QString"}},
    {"acceptRing", "void", {"id"}, {"QString"}},
    {"setCameraView", "void", {"id", "view"}, {"QString", "tolvenbridge::app::VideoView*"}},
    {"say", "bool", {"text"}, {"QString"}},
    {"attachFiles", "void", {"urls"}, {"QList<QUrl>"}},
    {"attachClipboard", "bool", {}, {}},
    {"removeDraftFile", "void", {"key"}, {"int"}},
    {"fetchFile", "void", {"id"}, {"QString"}},
    {"stopFetching", "void", {"id"}, {"QString"}},
    {"openFile", "void", {"id"}, {"QString"}},
    {"showFile", "void", {"id"}, {"QString"}},
    {"saveFile", "QString", {"id"}, {"QString"}},
    {"copy", "void", {"text"}, {"QString"}},
    {"listDevices", "void", {}, {}},
    {"testServer", "void", {}, {}},
    {"pingServer", "void", {}, {}},
    {"checkUpdates", "void", {"manual"}, {"bool"}},
    {"checkUpdates", "void", {}, {}},
    {"installUpdate", "void", {}, {}},
    {"listAudioApps", "void", {}, {}},
    {"setAvatarFile", "bool", {"url"}, {"QUrl"}},
    {"clearAvatar", "void", {}, {}},
    {"toggleMicTest", "void", {}, {}},
    {"stopMicTest", "void", {}, {}},
    {"playRingCue", "void", {}, {}},
};

// The name is the only writable property; the others change through the methods or from within.
// Most share the one signal changed, so a listener to it has to read again whatever it shows.
const PropertyCase kPeopleProperties[] = {
    {"ready", "bool", false, false, "changed"},
    {"name", "QString", true, false, "changed"},
    {"tag", "QString", false, false, "changed"},
    {"person", "QString", false, false, "changed"},
    {"link", "QString", false, false, "changed"},
    {"friends", "QVariantList", false, false, "changed"},
    {"groups", "QVariantList", false, false, "changed"},
    {"requests", "QVariantList", false, false, "changed"},
    {"asking", "int", false, false, "changed"},
    {"deviceLink", "QString", false, false, "deviceChanged"},
    {"deviceAsking", "QString", false, false, "deviceChanged"},
    {"joining", "bool", false, false, "deviceChanged"},
    {"notice", "QString", false, false, "noticeChanged"},
    {"rings", "QVariantList", false, false, "ringsChanged"},
    {"ringing", "QVariantMap", false, false, "ringsChanged"},
};
// Four of these serve as notify signals of the properties above: changed, deviceChanged,
// noticeChanged and ringsChanged. The other four report single events, and what they have to say
// travels in their arguments.
const MethodCase kPeopleSignals[] = {
    {"changed", "void", {}, {}},
    {"deviceChanged", "void", {}, {}},
    {"noticeChanged", "void", {}, {}},
    {"joined", "void", {"joined"}, {"bool"}},
    {"ringsChanged", "void", {}, {}},
    {"ringNotice", "void", {"notice"}, {"QString"}},
    {"shares", "void", {"group", "groupName", "name"}, {"QString", "QString", "QString"}},
    {"friendNews", "void", {"notice", "asking"}, {"QString", "QString"}},
};
// No row here is a shortened form of another, so the test passes an empty set of clones. A default
// argument added to one of these methods would add an entry and fail the count.
const MethodCase kPeopleInvokables[] = {
    {"ring", "bool", {"person", "room"}, {"QString", "QString"}},
    {"hangUp", "void", {}, {}},
    {"answerRing", "QString", {"id", "accept"}, {"QString", "bool"}},
    {"isPersonLink", "bool", {"link"}, {"QString"}},
    {"isDeviceLink", "bool", {"link"}, {"QString"}},
    {"isGroupLink", "bool", {"link"}, {"QString"}},
    {"makeGroup", "QString", {"name"}, {"QString"}},
    {"renameGroup", "void", {"id", "name"}, {"QString", "QString"}},
    {"leaveGroup", "void", {"id"}, {"QString"}},
    {"resetGroupLink", "void", {"id"}, {"QString"}},
    {"add", "bool", {"link"}, {"QString"}},
    {"accept", "void", {"person"}, {"QString"}},
    {"decline", "void", {"person"}, {"QString"}},
    {"remove", "void", {"person"}, {"QString"}},
    {"resetLink", "void", {}, {}},
    {"copy", "void", {"text"}, {"QString"}},
    {"makeDeviceLink", "void", {}, {}},
    {"cancelDeviceLink", "void", {}, {}},
    {"allowDevice", "void", {"allowed"}, {"bool"}},
    {"joinAsDevice", "bool", {"link"}, {"QString"}},
    {"saveBackup", "bool", {"file"}, {"QUrl"}},
    {"restoreBackup", "bool", {"file"}, {"QUrl"}},
};

// Compares the properties a class declares itself with a table, row by row. Starting at
// propertyOffset leaves out inherited ones such as objectName, so a change in a Qt base class does
// not shift the rows.
void expect_properties(const QMetaObject& meta, const PropertyCase* cases, size_t count) {
    const int offset = meta.propertyOffset();
    // The counts must agree before the loop, or a row could be compared with a property that does
    // not exist. A failure leaves just this function, and the calling test goes on.
    ASSERT_EQ(meta.propertyCount() - offset, static_cast<int>(count)) << meta.className();
    for (size_t i = 0; i < count; ++i) {
        const PropertyCase& c = cases[i];
        const QMetaProperty p = meta.property(offset + static_cast<int>(i));
        // Names the class, index and property in each failure below. When a member has been
        // inserted, the first failing index shows where the order departs from the table.
        SCOPED_TRACE(std::string(meta.className()) + " property " + std::to_string(i) + " " + c.name);
        EXPECT_STREQ(p.name(), c.name);
        EXPECT_EQ(std::string(p.metaType().name()), meta_type_name(c.type));
        EXPECT_TRUE(p.isReadable());
        EXPECT_EQ(p.isWritable(), c.writable);
        EXPECT_EQ(p.isConstant(), c.constant);
        if (c.notify[0] == '\0') {
            EXPECT_FALSE(p.hasNotifySignal());
        } else {
            // Stops here when the signal is absent, because the next line would then read the name
            // of an invalid method.
            ASSERT_TRUE(p.hasNotifySignal());
            EXPECT_EQ(p.notifySignal().name().toStdString(), c.notify);
        }
    }
}

// Compares one entry of the meta-object with its row. The access is expected to be public for
// signals and methods alike, as QML and the documents call them from outside.
void expect_method(const QMetaMethod& m, const MethodCase& c, QMetaMethod::MethodType type) {
    EXPECT_EQ(m.name().toStdString(), c.name);
    EXPECT_EQ(m.methodType(), type);
    EXPECT_EQ(m.access(), QMetaMethod::Public);
    EXPECT_STREQ(m.typeName(), c.result);
    // Has to hold before the loop, which reads the names and types by the positions of the
    // expected arguments.
    ASSERT_EQ(m.parameterCount(), static_cast<int>(c.arguments.size()));
    const QList<QByteArray> names = m.parameterNames();
    const QList<QByteArray> types = m.parameterTypes();
    for (size_t a = 0; a < c.arguments.size(); ++a) {
        // Names count as part of the interface, since a QML signal handler can refer to the
        // arguments by them. Renaming a parameter in the header is therefore enough to fail here.
        EXPECT_EQ(names[static_cast<qsizetype>(a)].toStdString(), c.arguments[a]) << "argument " << a;
        EXPECT_EQ(types[static_cast<qsizetype>(a)].toStdString(), c.types[a]) << "argument " << a;
    }
}

// Signals first, then the invokable methods, nothing else of the class's
// own; cloned entries at exactly the given absolute indices.
void expect_methods(const QMetaObject& meta, const MethodCase* signal_cases, size_t signal_count,
                    const MethodCase* method_cases, size_t methods, const QSet<int>& clones) {
    // The offset skips the methods of the base classes, so the indices in the tables and in clones
    // start at 0 with the class's first own signal.
    const int offset = meta.methodOffset();
    ASSERT_EQ(meta.methodCount() - offset, static_cast<int>(signal_count + methods)) << meta.className();
    for (size_t i = 0; i < signal_count + methods; ++i) {
        const int index = static_cast<int>(i);
        const QMetaMethod m = meta.method(offset + index);
        // One running index covers both tables, since moc writes signals ahead of the other
        // methods. For CallController, i = 65 lies past the 56 signals and so reads
        // method_cases[9], the short pinCurrentRoom. A table with a count of 0 is not read, so it
        // may be null.
        const bool is_signal = i < signal_count;
        const MethodCase& c = is_signal ? signal_cases[i] : method_cases[i - signal_count];
        SCOPED_TRACE(std::string(meta.className()) + " method " + std::to_string(i) + " " + c.name);
        expect_method(m, c, is_signal ? QMetaMethod::Signal : QMetaMethod::Method);
        // Compared in both directions: an entry listed in clones must be marked as cloned, and one
        // not listed must not be.
        EXPECT_EQ((m.attributes() & QMetaMethod::Cloned) != 0, clones.contains(index));
    }
}

TEST(CallControllerMetaObject, PropertiesInOrderWithTypesAccessAndNotify) {
    expect_properties(CallController::staticMetaObject, kCallProperties, std::size(kCallProperties));
}

// The clone indices are the number of signals plus the row among the invokables. With 56 signals,
// the short pinCurrentRoom at row 9 gives 65, the short pinRoom at row 11 gives 67 and the short
// checkUpdates at row 37 gives 93. A row added before one of them raises its index.
TEST(CallControllerMetaObject, SignalsThenInvokablesWithArgumentsAndClones) {
    expect_methods(CallController::staticMetaObject, kCallSignals, std::size(kCallSignals), kCallInvokables,
                   std::size(kCallInvokables), {65, 67, 93});
}

// The numbers matter as well as the names, because other code can read the state as an integer:
// Idle is 0, Joining is 1 and InRoom is 2. A new state placed anywhere but at the end would
// renumber those after it.
TEST(CallControllerMetaObject, StateIsAScopedEnumeration) {
    const QMetaObject& meta = CallController::staticMetaObject;
    ASSERT_EQ(meta.enumeratorCount() - meta.enumeratorOffset(), 1);
    const QMetaEnum state = meta.enumerator(meta.enumeratorOffset());
    EXPECT_STREQ(state.name(), "State");
    EXPECT_TRUE(state.isScoped());
    ASSERT_EQ(state.keyCount(), 3);
    const char* const keys[] = {"Idle", "Joining", "InRoom"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_STREQ(state.key(i), keys[i]);
        EXPECT_EQ(state.value(i), i);
    }
}

TEST(CallControllerMetaObject, IsACreatableElementWithoutParserStatus) {
    const QMetaObject& meta = CallController::staticMetaObject;
    // QML_ELEMENT leaves this entry in the class, and its value auto means that the QML type takes
    // the name of the class.
    const int element = meta.indexOfClassInfo("QML.Element");
    ASSERT_GE(element, 0);
    EXPECT_STREQ(meta.classInfo(element).value(), "auto");
    // A type marked as uncreatable would carry this entry. A negative index means it is absent, so
    // a document may create the type.
    EXPECT_LT(meta.indexOfClassInfo("QML.Creatable"), 0);
    testing::app();
    CallController controller;
    // QQmlParserStatus is no base of QObject, so the cast looks at the real object at run time.
    // Null means that the engine gives this type no call when a document begins or completes it.
    EXPECT_EQ(dynamic_cast<QQmlParserStatus*>(static_cast<QObject*>(&controller)), nullptr);
}

// Uses the same helpers as the CallController tests, with everything about the class in one test.
// The counts in the test's name come from the three tables, so it changes along with them.
TEST(PeopleControllerMetaObject, FifteenPropertiesEightSignalsTwentyTwoInvokables) {
    const QMetaObject& meta = PeopleController::staticMetaObject;
    expect_properties(meta, kPeopleProperties, std::size(kPeopleProperties));
    expect_methods(meta, kPeopleSignals, std::size(kPeopleSignals), kPeopleInvokables, std::size(kPeopleInvokables),
                   {});
    testing::app();
    PeopleController people;
    // Here the interface is expected, unlike for CallController: the engine tells a
    // PeopleController when its properties have been set and the document is complete.
    EXPECT_NE(dynamic_cast<QQmlParserStatus*>(static_cast<QObject*>(&people)), nullptr);
}

TEST(OtherTypesMetaObject, ChatModelMembersModelAndQrCode) {
    {
        SCOPED_TRACE("ChatModel");
        const PropertyCase properties[] = {{"unread", "int", false, false, "unreadChanged"},
                                           {"reading", "bool", true, false, "readingChanged"}};
        const MethodCase signal_cases[] = {{"unreadChanged", "void", {}, {}}, {"readingChanged", "void", {}, {}}};
        expect_properties(ChatModel::staticMetaObject, properties, std::size(properties));
        // The class has no invokable methods of its own, so the method table is null with a count
        // of 0. What it inherits from the Qt model classes lies below the offset and is not
        // counted.
        expect_methods(ChatModel::staticMetaObject, signal_cases, std::size(signal_cases), nullptr, 0, {});
    }
    {
        SCOPED_TRACE("MembersModel");
        const MethodCase get[] = {{"get", "QVariantMap", {"row"}, {"int"}}};
        // Equal values mean that the class adds no property to those it inherits.
        EXPECT_EQ(MembersModel::staticMetaObject.propertyCount(), MembersModel::staticMetaObject.propertyOffset());
        expect_methods(MembersModel::staticMetaObject, nullptr, 0, get, std::size(get), {});
        // Without this entry the class is not registered under a name, which is why a document
        // that tries to create one fails in the last test of this fixture.
        EXPECT_LT(MembersModel::staticMetaObject.indexOfClassInfo("QML.Element"), 0);
    }
    {
        SCOPED_TRACE("QrCode");
        // Both properties announce themselves through textChanged, so a binding on modules is
        // evaluated again when the text changes.
        const PropertyCase properties[] = {{"text", "QString", true, false, "textChanged"},
                                           {"modules", "int", false, false, "textChanged"}};
        const MethodCase signal_cases[] = {{"textChanged", "void", {}, {}}};
        expect_properties(QrCode::staticMetaObject, properties, std::size(properties));
        expect_methods(QrCode::staticMetaObject, signal_cases, std::size(signal_cases), nullptr, 0, {});
    }
}

TEST(CallModuleRegistration, QmldirHoldsTheModulesEightLines) {
    testing::app();
    // Qt writes the dependencies before "prefer", so the lines compare as a set.
    const QSet<QString> expected = {
        "module Tolvenbridge.Call",         "linktarget tolvenbridge_callplugin",
        "optional plugin tolvenbridge_callplugin", "classname Tolvenbridge_CallPlugin",
        "typeinfo tolvenbridge_call.qmltypes", "depends Tolvenbridge.Video",
        "prefer :/qt/qml/Tolvenbridge/Call/", "depends QtQuick",
    };
    // Reads the qmldir from the resources, at the place where the engine finds it when a document
    // imports the module. A line missing from either side makes the sets differ, while order and
    // repeated lines do not count.
    EXPECT_EQ(testing::file_lines(":/qt/qml/Tolvenbridge/Call/qmldir"), expected);
}

// Gives each test an engine of its own that can import the module. Bases are built before members,
// so WithApp comes ahead of engine_, which already exists by the time SetUp runs.
class CallModuleDocument : public ::testing::Test, protected testing::WithApp {
protected:
    void SetUp() override {
        testing::app();
        // The module's qmldir lies below this folder under Tolvenbridge/Call, which is the path an
        // import of Tolvenbridge.Call looks for. Without it the engine searches its other import
        // paths.
        engine_.addImportPath("qrc:/qt/qml");
    }

    // The errors of a document that should fail, as their descriptions.
    QStringList errors(const QByteArray& document) {
        QQmlComponent component(&engine_);
        // The document is compiled from memory. The address names no real file; it gives the
        // document a base for relative paths and a name in error messages.
        component.setData(document, QUrl("qrc:/test/Document.qml"));
        // Creates the object only if the document compiled. Errors are read afterwards, so those
        // from compiling and those from creating both end up in the list, and a document that
        // works gives an empty one.
        std::unique_ptr<QObject> object(component.isReady() ? component.create() : nullptr);
        QStringList descriptions;
        for (const QQmlError& e : component.errors()) descriptions << e.description();
        return descriptions;
    }

    QQmlEngine engine_;
};

TEST_F(CallModuleDocument, CallControllerStartsIdleWithItsInitialValues) {
    QQmlComponent component(&engine_);
    component.setData("import Tolvenbridge.Call 1.0\nCallController {}", QUrl("qrc:/test/Document.qml"));
    // The caller owns the object that create() returns, so the unique_ptr deletes it. It is
    // declared after the component and therefore goes first, while the component and the engine
    // still exist.
    std::unique_ptr<QObject> call(component.create());
    ASSERT_TRUE(call) << component.errorString().toStdString();
    // Values are read by property name, as a document would read them. State 0 is Idle, and the
    // ping is -1 because 0 would look like a measured time.
    EXPECT_EQ(call->property("state").toInt(), 0);
    EXPECT_EQ(call->property("serverPingMs").toInt(), -1);
    EXPECT_FALSE(call->property("serverOnline").toBool());
    EXPECT_EQ(call->property("maxVolume").toDouble(), 2.0);
    // The property is declared with the Qt base type, so the test asks for that type and needs
    // nothing more than rowCount() from it.
    auto* members = call->property("members").value<QAbstractItemModel*>();
    ASSERT_NE(members, nullptr);
    EXPECT_EQ(members->rowCount(), 0);
    EXPECT_NE(call->property("chat").value<ChatModel*>(), nullptr);
    EXPECT_EQ(call->property("audioRoute").toString(), "speaker");
}

TEST_F(CallModuleDocument, MembersGetIsFoundOnTheModelItself) {
    // QML sees members as a QAbstractItemModel; get comes from the
    // MembersModel's own meta-object.
    QQmlComponent component(&engine_);
    // The bindings are evaluated while the object is created, so their results can be read
    // straight away. A new controller has no members: row 0 does not exist, get(0) gives a map
    // without keys, and both numbers come out as 0.
    component.setData("import Tolvenbridge.Call 1.0\nCallController {\n"
                      "  property var row: members.get(0)\n"
                      "  property int keys: Object.keys(row).length\n"
                      "  property int rows: members.rowCount()\n}",
                      QUrl("qrc:/test/Document.qml"));
    std::unique_ptr<QObject> call(component.create());
    ASSERT_TRUE(call) << component.errorString().toStdString();
    EXPECT_EQ(call->property("keys").toInt(), 0) << "no row yet: an empty map";
    EXPECT_EQ(call->property("rows").toInt(), 0);
}

TEST_F(CallModuleDocument, EnumerationAndQrCodeAreReachableFromADocument) {
    QQmlComponent component(&engine_);
    // The enumeration values are read through the type's name, with no CallController created. The
    // id qr is used above the line that declares it, which works because ids hold for the whole
    // document.
    component.setData("import QtQuick\nimport Tolvenbridge.Call 1.0\nItem {\n"
                      "  property int joining: CallController.Joining\n"
                      "  property int inRoom: CallController.InRoom\n"
                      "  property int empty: qr.modules\n"
                      "  QrCode { id: qr }\n}",
                      QUrl("qrc:/test/Document.qml"));
    std::unique_ptr<QObject> item(component.create());
    ASSERT_TRUE(item) << component.errorString().toStdString();
    EXPECT_EQ(item->property("joining").toInt(), 1);
    EXPECT_EQ(item->property("inRoom").toInt(), 2);
    // A QrCode that was given no text has no modules, so an item drawn from it can take 0 as
    // nothing to show.
    EXPECT_EQ(item->property("empty").toInt(), 0);
}

TEST_F(CallModuleDocument, ChatModelIsNotCreatableAndMembersModelIsNoType) {
    // The reason given when the type was registered as uncreatable comes back as the sole error.
    // It is compared word for word, so a change to that text has to be made here too.
    EXPECT_EQ(errors("import Tolvenbridge.Call 1.0\nChatModel {}"), QStringList{"A room's: CallController::chat"});
    const QStringList members = errors("import Tolvenbridge.Call 1.0\nMembersModel {}");
    // Must hold before members[0] is read. The text after it is only searched for a part, since
    // the engine writes the message and may word the rest differently.
    ASSERT_EQ(members.size(), 1);
    EXPECT_TRUE(members[0].contains("MembersModel is not a type")) << members[0].toStdString();
}

}  // namespace
}  // namespace tolvenbridge::app
