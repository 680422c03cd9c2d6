#include "nativeui/WebSettings.h"

#include "utils/RegistrySettings.h"

#include <QUrl>
#include <QWebSecurityOrigin>
#include <QWebSettings>

#include <cstdint>

namespace zarv::nativeui {

void applyWebSettings(bool developerExtras) {
    QWebSettings* settings = QWebSettings::globalSettings();
    settings->setAttribute(QWebSettings::AutoLoadImages, true);
    settings->setAttribute(QWebSettings::JavascriptEnabled, true);
    settings->setAttribute(QWebSettings::PluginsEnabled, false);
    settings->setAttribute(QWebSettings::DeveloperExtrasEnabled, developerExtras);
    // The global permission would also open remote URLs to file:// pages.
    settings->setAttribute(QWebSettings::LocalContentCanAccessRemoteUrls, false);
    settings->setAttribute(QWebSettings::LocalContentCanAccessFileUrls, true);
    if (!QWebSecurityOrigin::localSchemes().contains(QStringLiteral("qrc")))
        QWebSecurityOrigin::addLocalScheme(QStringLiteral("qrc"));
    // The static's initializer runs once, so later calls do not add the entry again. The entry
    // names no port, so the server's port may change.
    static const bool granted = [] {
        QWebSecurityOrigin(QUrl(QStringLiteral("qrc:/"))).addAccessWhitelistEntry(
            QStringLiteral("http"), QStringLiteral("127.0.0.1"), QWebSecurityOrigin::DisallowSubdomains);
        return true;
    }();
    (void)granted;
}

bool webInspectorEnabled() {
    std::uint16_t value = 0;
    return getUserRegistryWord("webInspectorEnabled", value) && value == 1;
}

} // namespace zarv::nativeui
