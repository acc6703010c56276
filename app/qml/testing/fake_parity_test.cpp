// The QML tests run documents against FakeCallController in place of
// CallController, so the fake's meta-object must be the real one's, member
// for member in order: the element name, the State enumeration, every
// property (name, type, notify signal, constant; the fake may write any of
// them), every signal and invokable (signature, argument names, result).

#include "app/controllers/call_controller.h"
#include "app/controllers/environment_testing.h"
#include "app/qml/testing/fake_call/fake_call_controller.h"

#include <gtest/gtest.h>

#include <QMetaEnum>
#include <QMetaMethod>
#include <QMetaObject>
#include <QMetaProperty>

#include <string>
#include <vector>

namespace {

using tolvenbridge::app::CallController;
using tolvenbridge::app::FakeCallController;

std::string element_name(const QMetaObject& meta) {
    const int index = meta.indexOfClassInfo("QML.Element");
    if (index < 0) return {};
    const std::string value = meta.classInfo(index).value();
    if (value != "auto") return value;
    const std::string name = meta.className();
    return name.substr(name.rfind(':') + 1);
}

// A type named inside the class (its State) without the class's own name.
std::string own_type(const QMetaObject& meta, const char* type) {
    const std::string prefix = std::string(meta.className()) + "::";
    std::string name = type;
    if (name.rfind(prefix, 0) == 0) name = name.substr(prefix.size());
    return name;
}

std::vector<std::string> properties(const QMetaObject& meta) {
    std::vector<std::string> out;
    for (int i = meta.propertyOffset(); i < meta.propertyCount(); ++i) {
        const QMetaProperty p = meta.property(i);
        out.push_back(own_type(meta, p.typeName()) + " " + p.name() + " notify " +
                      (p.hasNotifySignal() ? p.notifySignal().methodSignature().toStdString() : "-") +
                      (p.isConstant() ? " constant" : ""));
    }
    return out;
}

std::vector<std::string> methods(const QMetaObject& meta) {
    std::vector<std::string> out;
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
        const QMetaMethod m = meta.method(i);
        std::string names;
        for (const QByteArray& n : m.parameterNames()) names += " " + n.toStdString();
        const char* kind = m.methodType() == QMetaMethod::Signal ? "signal " : "invokable ";
        out.push_back(kind + std::string(m.typeName()) + " " + m.methodSignature().toStdString() + names);
    }
    return out;
}

std::vector<std::string> enumerations(const QMetaObject& meta) {
    std::vector<std::string> out;
    for (int i = meta.enumeratorOffset(); i < meta.enumeratorCount(); ++i) {
        const QMetaEnum e = meta.enumerator(i);
        std::string text = std::string(e.name()) + (e.isScoped() ? " scoped" : "");
        for (int k = 0; k < e.keyCount(); ++k) text += " " + std::string(e.key(k)) + "=" + std::to_string(e.value(k));
        out.push_back(text);
    }
    return out;
}

// Element by element, so a failure names the first member out of step.
void expect_same(const std::vector<std::string>& real, const std::vector<std::string>& fake) {
    for (size_t i = 0; i < std::min(real.size(), fake.size()); ++i) {
        EXPECT_EQ(real[i], fake[i]) << "at index " << i;
    }
    EXPECT_EQ(real.size(), fake.size());
}

TEST(FakeParity, ElementNameAndState) {
    EXPECT_EQ(element_name(CallController::staticMetaObject), "CallController");
    EXPECT_EQ(element_name(FakeCallController::staticMetaObject), "CallController");
    expect_same(enumerations(CallController::staticMetaObject), enumerations(FakeCallController::staticMetaObject));
}

TEST(FakeParity, PropertiesInOrder) {
    const std::vector<std::string> real = properties(CallController::staticMetaObject);
    ASSERT_FALSE(real.empty());
    expect_same(real, properties(FakeCallController::staticMetaObject));
}

TEST(FakeParity, SignalsAndInvokablesInOrder) {
    const std::vector<std::string> real = methods(CallController::staticMetaObject);
    ASSERT_FALSE(real.empty());
    expect_same(real, methods(FakeCallController::staticMetaObject));
}

// Tests set any state through properties; the three constants are the
// members the fake cannot rewrite, and it answers with the real values.
TEST(FakeParity, EveryPropertyButTheConstantsIsWritable) {
    const QMetaObject& meta = FakeCallController::staticMetaObject;
    std::vector<std::string> read_only;
    for (int i = meta.propertyOffset(); i < meta.propertyCount(); ++i) {
        if (!meta.property(i).isWritable()) read_only.push_back(meta.property(i).name());
    }
    EXPECT_EQ(read_only, (std::vector<std::string>{"members", "maxVolume", "chat"}));
}

// The real controller as a first start finds it: an empty settings store.
TEST(FakeParity, StartsFromTheRealInitialValues) {
    tolvenbridge::app::testing::app();
    tolvenbridge::app::testing::FakeEnvironment environment;
    CallController real(environment.make());
    FakeCallController fake;
    const QMetaObject& meta = CallController::staticMetaObject;
    for (int i = meta.propertyOffset(); i < meta.propertyCount(); ++i) {
        const QMetaProperty p = meta.property(i);
        const QVariant a = p.read(&real), b = fake.property(p.name());
        if (QByteArray(p.typeName()).endsWith('*')) {
            EXPECT_EQ(a.value<QObject*>() == nullptr, b.value<QObject*>() == nullptr) << p.name();
        } else if (own_type(meta, p.typeName()) == "State") {
            EXPECT_EQ(a.toInt(), b.toInt()) << p.name();
        } else {
            EXPECT_EQ(a, b) << p.name() << ": " << a.toString().toStdString() << " against " << b.toString().toStdString();
        }
    }
}

}  // namespace
