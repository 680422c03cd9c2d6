/*
 * Chooses a proxy per request from the host name alone: loopback hosts get a direct connection,
 * the rest get the system's answer.
 */
#include "nativeui/LoopbackProxyFactory.h"

#include <QHostAddress>

namespace zarv::nativeui {

namespace {

bool isLoopbackHost(const QString& host) {
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    QHostAddress address;
    return address.setAddress(host) && address.isLoopback();
}

} // namespace

QList<QNetworkProxy> LoopbackProxyFactory::queryProxy(const QNetworkProxyQuery& query) {
    if (isLoopbackHost(query.peerHostName()))
        return {QNetworkProxy(QNetworkProxy::NoProxy)};
    return QNetworkProxyFactory::systemProxyForQuery(query);
}

void useSystemProxiesExceptLoopback() {
    // The application takes ownership of the factory.
    QNetworkProxyFactory::setApplicationProxyFactory(new LoopbackProxyFactory);
}

} // namespace zarv::nativeui
