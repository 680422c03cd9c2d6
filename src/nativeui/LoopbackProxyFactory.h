#pragma once

#include <QNetworkProxyFactory>

namespace zarv::nativeui {

// The system's proxy configuration for every request except those to the
// loopback (127.0.0.0/8, ::1, "localhost"), which go direct: the agent listens
// only there and the pages send it their session token.
class LoopbackProxyFactory : public QNetworkProxyFactory {
public:
    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery& query) override;
};

// Makes LoopbackProxyFactory the application's proxy factory.
void useSystemProxiesExceptLoopback();

} // namespace zarv::nativeui
