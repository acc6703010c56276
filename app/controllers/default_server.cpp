// Apart from the environment, so that what reads the server setting (the
// people controller too) does not pull in the devices' layers with it.

#include "app/controllers/environment.h"
#include "engine/src/people/known_servers.h"

namespace tolvenbridge::app {

QString default_server_text() {
    const std::vector<ServerAddress> servers = default_servers();
    if (servers.empty()) return {};
    return QString::fromStdString(format_hint(servers.front()));
}

}  // namespace tolvenbridge::app
