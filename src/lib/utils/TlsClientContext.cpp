#include "utils/TlsClientContext.h"

#include <Poco/Exception.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Net/RejectCertificateHandler.h>
#include <Poco/Net/SSLManager.h>

#include <mutex>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <signal.h>

namespace zarv {

void installCertificateRejection() {
    static std::once_flag once;
    std::call_once(once, [] {
        Poco::Net::SSLManager::InvalidCertificateHandlerPtr handler(new Poco::Net::RejectCertificateHandler(false));
        Poco::Net::SSLManager::instance().initializeClient(nullptr, handler, nullptr);
    });
}

Poco::Net::Context::Ptr makeVerifyingClientContext(const std::string& hostName, const std::string& caFile) {
    installCertificateRejection();

    Poco::Net::Context::Params params;
    params.caLocation = caFile;
    params.loadDefaultCAs = true;
    // Relaxed: the peer's certificate is required and checked; the stricter
    // mode adds only what a server asks of its clients.
    params.verificationMode = Poco::Net::Context::VERIFY_RELAXED;
    params.verificationDepth = 9;
    Poco::Net::Context::Ptr context = new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, params);
    context->requireMinimumProtocol(Poco::Net::Context::PROTO_TLSV1_2);

    // The host check runs inside the handshake, so a mismatch is a
    // verification failure like any other (the library's own later check
    // skips loopback addresses).
    X509_VERIFY_PARAM* verify = SSL_CTX_get0_param(context->sslContext());
    Poco::Net::IPAddress address;
    const int set = Poco::Net::IPAddress::tryParse(hostName, address)
                        ? X509_VERIFY_PARAM_set1_ip_asc(verify, hostName.c_str())
                        : X509_VERIFY_PARAM_set1_host(verify, hostName.c_str(), hostName.size());
    if (hostName.empty() || set != 1)
        throw Poco::InvalidArgumentException("cannot check certificates for host", hostName);
    X509_VERIFY_PARAM_set_hostflags(verify, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return context;
}

void ignoreBrokenPipeSignal() {
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

} // namespace zarv
