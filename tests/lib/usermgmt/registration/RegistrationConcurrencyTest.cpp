/*
 * Lets eight threads upload three stats records each for one address and checks that all 24 are
 * answered with 200 and stored. Registration and the token lookup finish before the threads start,
 * so they compete in the uploads alone. The counts and the captured trace are examined after the
 * joins.
 */
#include "../RegistrationTestSupport.h"
#include "XdgEnvironment.h"
#include "usermgmt/registration/RegistrationClient.h"

#include <atomic>
#include <thread>
#include <vector>

namespace zarv::test {
namespace {

TEST(RegistrationConcurrency, EightThreadsUploadForOneAddress) {
    initializeTlsOnce();
    TraceCapture trace;
    XdgEnvironment environment;
    RegistrationServiceDouble service;
    const std::string address = freshAddress();
    ASSERT_EQ(200, requestEmailRegistration(address).status);
    const std::string token = service.verificationToken(address).value_or("");

    constexpr int kThreads = 8;
    constexpr int kUploads = 3;
    std::atomic<int> succeeded{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop changes it while threads run.
        // The references stay valid since the threads are joined within this scope.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kUploads; ++i) {
                Json::Value record(Json::objectValue);
                record["thread"] = t;
                // The threads start without a token and may all run a grant;
                // the last tokens stored win, and every issued one is good.
                if (requestStatsUpload(address, token, record).status == 200)
                    ++succeeded;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(kThreads * kUploads, succeeded.load());
    EXPECT_EQ(static_cast<std::size_t>(kThreads * kUploads), service.storedStats().size());
    expectNoSecretsIn(trace, service, {token});
}

} // namespace
} // namespace zarv::test
