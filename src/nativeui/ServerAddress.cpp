#include "nativeui/ServerAddress.h"

#include "nativeui/DebugMessage.h"
#include "utils/RegistrySettings.h"

#include <cstdint>

namespace zarv::nativeui {

QString getServerAddress() {
    std::uint16_t port = 0;
    if (!getUserPortNumber(port))
        port = 0;
    // The agent binds 127.0.0.1 only; "localhost" may resolve to ::1 first.
    const QString address = QStringLiteral("http://127.0.0.1:") + QString::number(port);
    debugMessage(QStringLiteral("zvrbackup server address = ") + address);
    return address;
}

} // namespace zarv::nativeui
