#include "app/screen_awake/power_request_awake.h"

#include "libkvel/core/logger.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QString>
#include <QVariant>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace tolvenbridge {
namespace {

constexpr const char* kService = "org.freedesktop.ScreenSaver";
constexpr const char* kPath = "/org/freedesktop/ScreenSaver";
constexpr const char* kInterface = "org.freedesktop.ScreenSaver";
constexpr const char* kApplication = "Tolvenbridge";
// The calls block the thread that makes or drops the request (the GUI
// thread): a screen saver that hangs costs this much, never more.
constexpr int kCallTimeoutMs = 3000;

QDBusMessage screen_saver_call(const char* method) {
    return QDBusMessage::createMethodCall(kService, kPath, kInterface, method);
}

// Holds an org.freedesktop.ScreenSaver inhibit cookie from construction to
// destruction. Make and destroy it on one thread.
class PowerRequestAwake final : public ScreenAwake {
public:
    explicit PowerRequestAwake(const std::string& reason) : bus_(QDBusConnection::sessionBus()) {
        if (!bus_.isConnected()) {
            KVEL_WARN("engine", "the screen may blank: no power request ("
                                    << bus_.lastError().message().toStdString() << ")");
            return;
        }
        QDBusMessage call = screen_saver_call("Inhibit");
        call << QString::fromLatin1(kApplication) << QString::fromStdString(reason);
        const QDBusMessage reply = bus_.call(call, QDBus::Block, kCallTimeoutMs);
        if (reply.type() != QDBusMessage::ReplyMessage) {
            KVEL_WARN("engine", "the screen may blank: refused (" << reply.errorMessage().toStdString() << ")");
            return;
        }
        // A service that answers with anything but one cookie has not said
        // it will keep the screen on.
        const QList<QVariant> args = reply.arguments();
        if (reply.signature() != QLatin1String("u") || args.size() != 1) {
            KVEL_WARN("engine", "the screen may blank: refused (an answer of signature \""
                                    << reply.signature().toStdString() << "\" instead of a cookie)");
            return;
        }
        cookie_ = args.front().toUInt();
        active_ = true;
    }

    ~PowerRequestAwake() override {
        if (!active_) return;
        QDBusMessage call = screen_saver_call("UnInhibit");
        call << cookie_;
        // Waits for the answer so that the withdrawal has reached the bus
        // even when the process ends right after; a failure leaves nothing
        // to do (the screen saver also drops a cookie when its client goes).
        bus_.call(call, QDBus::Block, kCallTimeoutMs);
    }

    PowerRequestAwake(const PowerRequestAwake&) = delete;
    PowerRequestAwake& operator=(const PowerRequestAwake&) = delete;

    bool active() const override { return active_; }

private:
    QDBusConnection bus_;
    uint32_t cookie_ = 0;
    bool active_ = false;
};

}  // namespace

std::unique_ptr<ScreenAwake> make_screen_awake(std::string reason) {
    return std::make_unique<PowerRequestAwake>(reason);
}

}  // namespace tolvenbridge
