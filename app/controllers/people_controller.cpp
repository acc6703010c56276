#include "app/controllers/people_controller.h"

// The person's interface. The people service behind it lands later; until
// then the controller is not ready, holds no identity, and its actions
// change nothing and report failure.

namespace tolvenbridge::app {

PeopleController::PeopleController(QObject* parent) : QObject(parent) {}

PeopleController::~PeopleController() = default;

void PeopleController::classBegin() {}

void PeopleController::componentComplete() {}

void PeopleController::setName(const QString& /*name*/) {}
bool PeopleController::ring(const QString& /*person*/, const QString& /*room*/) { return false; }
void PeopleController::hangUp() {}
QString PeopleController::answerRing(const QString& /*id*/, bool /*accept*/) { return {}; }
bool PeopleController::isPersonLink(const QString& /*link*/) const { return false; }
bool PeopleController::isDeviceLink(const QString& /*link*/) const { return false; }
bool PeopleController::isGroupLink(const QString& /*link*/) const { return false; }
QString PeopleController::makeGroup(const QString& /*name*/) { return {}; }
void PeopleController::renameGroup(const QString& /*id*/, const QString& /*name*/) {}
void PeopleController::leaveGroup(const QString& /*id*/) {}
void PeopleController::resetGroupLink(const QString& /*id*/) {}
bool PeopleController::add(const QString& /*link*/) { return false; }
void PeopleController::accept(const QString& /*person*/) {}
void PeopleController::decline(const QString& /*person*/) {}
void PeopleController::remove(const QString& /*person*/) {}
void PeopleController::resetLink() {}
void PeopleController::copy(const QString& /*text*/) {}
void PeopleController::makeDeviceLink() {}
void PeopleController::cancelDeviceLink() {}
void PeopleController::allowDevice(bool /*allowed*/) {}
bool PeopleController::joinAsDevice(const QString& /*link*/) { return false; }
bool PeopleController::saveBackup(const QUrl& /*file*/) { return false; }
bool PeopleController::restoreBackup(const QUrl& /*file*/) { return false; }

}  // namespace tolvenbridge::app
