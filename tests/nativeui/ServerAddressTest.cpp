// The agent's address handed to the package page: the published port, unless
// another account's listener holds it.
#include "DebugMessageCapture.h"
#include "NobodyChild.h"
#include "XdgEnvironment.h"
#include "nativeui/ServerAddress.h"
#include "utils/RegistrySettings.h"

#include <gtest/gtest.h>

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>

namespace {

using zarv::test::DebugMessageCapture;
using zarv::test::NobodyChild;

// debug is there to tell whether getServerAddress reported a foreign listener.
class ServerAddressTest : public ::testing::Test {
protected:
    zarv::test::XdgEnvironment environment;
    DebugMessageCapture debug;
};

TEST_F(ServerAddressTest, AnotherUsersListenerGivesThePagePortZero) {
    // Running the child under another account is not possible everywhere; where it is not, the
    // test is skipped with the reason.
    if (const std::string reason = NobodyChild::cannotSwitchReason(); !reason.empty())
        GTEST_SKIP() << reason;
    // Port 0 lets the system pick a free port, which is then published as the agent's. The page is
    // given port 0 instead of it, so it never talks to the other account's listener.
    NobodyChild other(NobodyChild::Mode::listenAndHold, 0);
    ASSERT_TRUE(other.started());
    ASSERT_TRUE(zarv::savePortNumber(other.localPort()));
    EXPECT_EQ(zarv::nativeui::getServerAddress(), "http://127.0.0.1:0");
    EXPECT_TRUE(debug.has(QString("zvrbackup server port %1 is held by another user").arg(other.localPort())));
}

TEST_F(ServerAddressTest, OwnListenerOrNoneKeepsThePort) {
    Poco::Net::ServerSocket own(Poco::Net::SocketAddress("127.0.0.1", 0));
    const std::uint16_t ownPort = own.address().port();
    std::uint16_t freePort = 0;
    {
        // Borrows a free port from the system. The socket closes at the end of this block, so
        // nobody listens on freePort in the loop, while own stays open throughout.
        Poco::Net::ServerSocket closed(Poco::Net::SocketAddress("127.0.0.1", 0));
        freePort = closed.address().port();
    }
    for (const std::uint16_t port : {ownPort, freePort}) {
        ASSERT_TRUE(zarv::savePortNumber(port));
        EXPECT_EQ(zarv::nativeui::getServerAddress(), QString("http://127.0.0.1:%1").arg(port));
        EXPECT_FALSE(debug.hasStartingWith("zvrbackup server port"));
    }
}

} // namespace
