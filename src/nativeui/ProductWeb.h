#pragma once

#include <QString>

namespace zarv::nativeui {

// The maker's web host: the organisation domain, the help page and the update
// feed. It lies in the reserved ".invalid" domain until a real one is chosen.
inline const QString kProductWebHost = QStringLiteral("harlix.invalid");

inline QString helpPageUrl() { return QStringLiteral("http://") + kProductWebHost + QStringLiteral("/help"); }
inline QString builtInAppcastUrl() {
    return QStringLiteral("https://") + kProductWebHost + QStringLiteral("/products/tessary-windows/appcast.xml");
}

} // namespace zarv::nativeui
