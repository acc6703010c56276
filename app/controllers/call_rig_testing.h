#pragma once

// Controllers in calls for tests: each on a fake environment with a temp
// settings file, whose server setting names the project's server running
// in this process on loopback, so the DHT stays off and nothing leaves the
// machine. Cues are recorded instead of played, and the microphone
// question is never answered unless a test answers it.

#include "app/controllers/call_controller.h"
#include "app/controllers/environment_testing.h"
#include "server/server_testing.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace tolvenbridge::app::testing {

// Runs the GUI thread's events until the condition holds or the time is up.
inline bool settle(const std::function<bool()>& condition, int ms = 20000) {
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return true;
}

// Call defaults that stay on this machine.
inline void keep_local(CallConfig& call) {
    call.bind_address = "127.0.0.1";
    call.watch_network = false;
    call.dht = false;
    call.known_server_count = 0;
    call.default_servers.clear();
}

struct RigMember {
    FakeEnvironment fake;
    std::vector<QByteArray> cues;
    // The microphone questions asked, unanswered.
    std::vector<std::function<void(bool)>> asked;
    std::unique_ptr<CallController> controller;
    CallController* operator->() { return controller.get(); }
};

class ControllerRig {
public:
    using Adjust = std::function<void(CallController::Environment&)>;

    ControllerRig() { app(); }
    ~ControllerRig() {
        members_.clear();
        server_.close();
    }
    bool ready() const { return static_cast<bool>(server_); }
    QString server() const { return QStringLiteral("127.0.0.1:%1").arg(server_.port()); }

    RigMember& add(const Adjust& adjust = {}) {
        auto member = std::make_unique<RigMember>();
        RigMember* m = member.get();
        CallController::Environment env = m->fake.make();
        env.server = server();
        keep_local(env.call);
        env.askMicrophone = [m](std::function<void(bool)> answer) { m->asked.push_back(std::move(answer)); };
        if (adjust) adjust(env);
        m->controller = std::make_unique<CallController>(std::move(env));
        m->controller->setCuePlayer([m](const QByteArray& cue) { m->cues.push_back(cue); });
        members_.push_back(std::move(member));
        return *m;
    }

    // A makes a room and B joins it by A's main link; true once both met.
    static bool meet(RigMember& a, RigMember& b) {
        a->create();
        if (a->state() != CallController::State::InRoom) return false;
        b->join(a->invites().value(0));
        return settle([&] {
            return b->state() == CallController::State::InRoom && a->members()->rowCount() == 1;
        });
    }

private:
    tolvenbridge::testing::LoopbackServer server_;
    std::vector<std::unique_ptr<RigMember>> members_;
};

}  // namespace tolvenbridge::app::testing
