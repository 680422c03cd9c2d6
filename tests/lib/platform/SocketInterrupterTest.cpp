/*
 * Checks that a blocked socket read can be cut from outside, either by a direct interrupt or by a
 * watchdog whose deadline passes. A socket is published to the interrupter for as long as it may
 * be cut, and the watchdog acts through the same interrupter. Cut reads return 0, the end of the
 * stream, so no test has to wait for data.
 */
#include "platform/DeadlineWatchdog.h"
#include "platform/SocketInterrupter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using zarv::platform::DeadlineWatchdog;
using zarv::platform::PublishedSocket;
using zarv::platform::SocketInterrupter;
using namespace std::chrono_literals;

namespace {

struct SocketPair {
    SocketPair() { EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds)); }
    ~SocketPair() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    int fds[2] = {-1, -1};
};

TEST(SocketInterrupter, CutsABlockedReadFromAnotherThread) {
    SocketPair pair;
    SocketInterrupter interrupter;
    auto reader = std::async(std::launch::async, [&] {
        PublishedSocket published(interrupter, pair.fds[0]);
        char byte;
        return ::recv(pair.fds[0], &byte, 1, 0);
    });
    // The pause lets the reader reach recv. If it is slower, the cut comes before the publishing,
    // which must end the read as well.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    interrupter.interrupt();
    // Uncut, the read would block for ever: the bound is only a loaded machine's.
    ASSERT_EQ(std::future_status::ready, reader.wait_for(std::chrono::seconds(10)));
    EXPECT_EQ(0, reader.get());
    EXPECT_TRUE(interrupter.interrupted());
}

TEST(SocketInterrupter, ASocketPublishedAfterTheCutIsShutAtOnceAndAWithdrawnOneNever) {
    SocketPair late;
    SocketInterrupter interrupter;
    interrupter.interrupt();
    {
        PublishedSocket published(interrupter, late.fds[0]);
        char byte;
        EXPECT_EQ(0, ::recv(late.fds[0], &byte, 1, 0));
    }

    SocketPair other;
    // The cut is remembered until reset; without this, the next socket would be shut as soon as it
    // is published.
    interrupter.reset();
    EXPECT_FALSE(interrupter.interrupted());
    interrupter.publish(other.fds[0]);
    interrupter.withdraw();
    interrupter.interrupt();
    // The byte can pass only if the interrupt left the withdrawn socket alone.
    EXPECT_EQ(1, ::send(other.fds[1], "x", 1, 0));
    char byte;
    EXPECT_EQ(1, ::recv(other.fds[0], &byte, 1, 0));
}

using Clock = std::chrono::steady_clock;

TEST(DeadlineWatchdog, CutsABlockedReadWhenTheLastDeadlinePasses) {
    SocketPair pair;
    SocketInterrupter interrupter;
    DeadlineWatchdog watchdog(interrupter);
    const auto start = Clock::now();
    watchdog.arm(100ms);
    watchdog.arm(400ms); // a later bound replaces the first
    PublishedSocket published(interrupter, pair.fds[0]);
    char byte;
    EXPECT_EQ(0, ::recv(pair.fds[0], &byte, 1, 0));
    const auto took = Clock::now() - start;
    // The clock starts before arming, so a watchdog still keeping the 100 ms bound would end the
    // read too early and fail here.
    EXPECT_GE(took, 400ms);
    EXPECT_LT(took, 10s); // uncut, the read would block for ever
    EXPECT_TRUE(watchdog.expired());
    EXPECT_TRUE(interrupter.interrupted());
}

TEST(DeadlineWatchdog, NeverFiresUnarmedOrAfterItEnds) {
    SocketInterrupter interrupter;
    {
        DeadlineWatchdog unarmed(interrupter);
        std::this_thread::sleep_for(50ms);
        EXPECT_FALSE(unarmed.expired());
    }
    {
        DeadlineWatchdog ended(interrupter);
        ended.arm(200ms);
    }
    // The watchdog was destroyed with its 200 ms still running; waiting 300 ms goes past that
    // deadline.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(interrupter.interrupted());
}

} // namespace
