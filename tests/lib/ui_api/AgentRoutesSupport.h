#pragma once

// One running agent per test program, with the storage-service and
// registration doubles it talks to (header only: every .cpp of this folder is
// a test program of its own). Tests make fresh users with createUser.

#include "AgentProcess.h"
#include "FileText.h"
#include "RegistrationServiceDouble.h"
#include "StorageServiceDouble.h"
#include "UiApiClient.h"
#include "WaitUntil.h"
#include "XdgEnvironment.h"
#include "utils/Identifiers.h"
#include "utils/RegistrySettings.h"

#include <Poco/Net/NetSSL.h>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <string>

namespace zarv::test {

class AgentRoutes : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        Poco::Net::initializeSSL();
        environment = std::make_unique<XdgEnvironment>();
        ASSERT_TRUE(setMachineRegistryString("machineGUID", createRandomUuidString()));
        service = std::make_unique<StorageServiceDouble>();
        registration = std::make_unique<RegistrationServiceDouble>();
        agent = std::make_unique<AgentProcess>(environment->root() + "/agent-output.txt");
        ASSERT_TRUE(waitForText(agentLogPath(), "Scheduling the Task Scheduler Queue task...")) << agent->output();
        client = std::make_unique<UiApiClient>();
    }

    static void TearDownTestSuite() {
        client.reset();
        if (agent) {
            agent->requestTermination();
            EXPECT_EQ(agent->waitForExit(), 0) << agent->output();
        }
        agent.reset();
        registration.reset();
        service.reset();
        environment.reset();
    }

    static constexpr const char* kCommunityPassword = "community";

    // A pool of the storage double and a fresh user of it; the user's token.
    struct PoolUser {
        DoublePool pool;
        NewUser user;
        std::string token;
    };

    static PoolUser newPoolUser(std::vector<std::pair<int, std::string>> answers = {}) {
        PoolUser made;
        made.pool = service->addPool("Home", kCommunityPassword);
        made.user.email = "user-" + createRandomUuidString() + "@example.org";
        made.user.recoveryAnswers = std::move(answers);
        made.token = createUser(*client, made.pool.id.toString(), kCommunityPassword, made.user);
        return made;
    }

    static UiApiReply request(const std::string& method, const std::string& path, const HeaderList& headers = {},
                              const std::string& body = {}) {
        return client->request(method, path, headers, body);
    }

    static UiApiReply postJson(const std::string& path, const Json::Value& body, HeaderList headers = {}) {
        headers.push_back(jsonContent());
        return client->request("POST", path, headers, Json::FastWriter().write(body));
    }

    static Json::Value parse(const std::string& text) {
        Json::Value value;
        Json::Reader().parse(text, value);
        return value;
    }

    // The "extended_description" of an error reply.
    static std::string errorText(const UiApiReply& reply) { return parse(reply.body)["extended_description"].asString(); }

    static inline std::unique_ptr<XdgEnvironment> environment;
    static inline std::unique_ptr<StorageServiceDouble> service;
    static inline std::unique_ptr<RegistrationServiceDouble> registration;
    static inline std::unique_ptr<AgentProcess> agent;
    static inline std::unique_ptr<UiApiClient> client;
};

} // namespace zarv::test
