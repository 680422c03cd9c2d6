#include "CrashReportServerDouble.h"
#include "StorageServiceDouble.h"
#include "XdgEnvironment.h"

#include "network/NetworkSubsystem.h"
#include "network/SessionPool.h"
#include "network/StorageProtocol.h"
#include "utils/TlsClientContext.h"

#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/NetSSL.h>
#include <Poco/Net/RejectCertificateHandler.h>
#include <Poco/Net/SSLException.h>
#include <Poco/Net/SSLManager.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace zarv::test {
namespace {

int getStatus(Poco::Net::HTTPClientSession& session, const std::string& uri) {
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, uri, Poco::Net::HTTPMessage::HTTP_1_1);
    session.sendRequest(request);
    Poco::Net::HTTPResponse response;
    session.receiveResponse(response);
    return response.getStatus();
}

int getWithVerifyingContext(std::uint16_t port, const std::string& caFile) {
    Poco::Net::HTTPSClientSession session("127.0.0.1", port, makeVerifyingClientContext("127.0.0.1", caFile));
    return getStatus(session, "/minidumps");
}

TEST(TlsClientContext, VerifiesPeersWhileTheLoopbackStoragePoolStillConnects) {
    Poco::Net::initializeSSL();
    // A prompt would read standard input; it reads nothing from here on.
    const int nothing = ::open("/dev/null", O_RDONLY);
    ASSERT_EQ(STDIN_FILENO, ::dup2(nothing, STDIN_FILENO));
    ::close(nothing);
    XdgEnvironment env;

    installCertificateRejection();
    const Poco::Net::SSLManager::InvalidCertificateHandlerPtr handler =
        Poco::Net::SSLManager::instance().clientCertificateHandler();
    ASSERT_NE(nullptr, dynamic_cast<const Poco::Net::RejectCertificateHandler*>(handler.get()));

    ::testing::internal::CaptureStdout();
    StorageServiceDouble storage(StorageServiceDouble::Transport::Https);
    auto pool = std::make_shared<network::SessionPool>(kLocalHost, storage.port(),
                                                       network::backup::makeStorageClientContext());
    network::PooledClientSession lent = pool->getSession();
    EXPECT_EQ(200, getStatus(*lent.session(), "/vrapi/vaultrings"));

    CrashReportServerDouble trusted;
    EXPECT_EQ(200, getWithVerifyingContext(trusted.port(), trusted.caFile()));
    // The storage double's certificate comes from the same CA, which this client does not load.
    EXPECT_THROW(getWithVerifyingContext(storage.port(), ""), Poco::Net::SSLException);
    CrashReportServerDouble otherHost(CrashReportServerDouble::Certificate::OtherHost);
    EXPECT_THROW(getWithVerifyingContext(otherHost.port(), otherHost.caFile()), Poco::Net::SSLException);
    CrashReportServerDouble untrusted(CrashReportServerDouble::Certificate::Untrusted);
    EXPECT_THROW(getWithVerifyingContext(untrusted.port(), untrusted.caFile()), Poco::Net::SSLException);
    EXPECT_EQ("", ::testing::internal::GetCapturedStdout());

    for (int i = 0; i < 3; ++i) {
        makeVerifyingClientContext("localhost", "");
        installCertificateRejection();
    }
    EXPECT_EQ(handler.get(), Poco::Net::SSLManager::instance().clientCertificateHandler().get());
    EXPECT_EQ(1u, trusted.requests().size());
    EXPECT_TRUE(otherHost.requests().empty());
    EXPECT_TRUE(untrusted.requests().empty());
}

} // namespace
} // namespace zarv::test
