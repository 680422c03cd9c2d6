#include "nativeui/ServerAddress.h"

#include "nativeui/DebugMessage.h"
#include "platform/SocketOwner.h"
#include "utils/RegistrySettings.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdint>

namespace zarv::nativeui {

namespace {

// A port left behind by a crash, or a fixed one, may be held by another
// account's listener; the page must not send it our token.
bool heldByAnotherUser(std::uint16_t port) {
    const auto owner = platform::tcpSocketOwner(platform::ipv4Endpoint(htonl(INADDR_LOOPBACK), port),
                                                platform::ipv4Endpoint(htonl(INADDR_ANY), 0));
    return owner && *owner != ::geteuid();
}

} // namespace

QString getServerAddress() {
    std::uint16_t port = 0;
    if (!getUserPortNumber(port))
        port = 0;
    if (port != 0 && heldByAnotherUser(port)) {
        debugMessage(QStringLiteral("zvrbackup server port ") + QString::number(port) +
                     QStringLiteral(" is held by another user"));
        port = 0;
    }
    // The agent binds 127.0.0.1 only; "localhost" may resolve to ::1 first.
    const QString address = QStringLiteral("http://127.0.0.1:") + QString::number(port);
    debugMessage(QStringLiteral("zvrbackup server address = ") + address);
    return address;
}

} // namespace zarv::nativeui
