#pragma once

// One running agent per test program, with the storage-service and
// registration doubles it talks to (header only: every .cpp of this folder is
// a test program of its own). Tests make fresh users with createUser.

#include "AgentWithDoubles.h"
#include "FileText.h"
#include "WaitUntil.h"
#include "XdgEnvironment.h"
#include "utils/Identifiers.h"
#include "utils/RegistrySettings.h"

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
        environment = std::make_unique<XdgEnvironment>();
        startAgent();
    }

    static void TearDownTestSuite() {
        stopAgent();
        environment.reset();
    }

    // Starts the agent and its doubles in the environment's folders (see
    // AgentWithDoubles::start) and points the members at them.
    static void startAgent(std::function<void()> alongside = {}) {
        running = std::make_unique<AgentWithDoubles>();
        running->start(environment->root() + "/agent-output.txt", std::move(alongside));
        service = running->service.get();
        registration = running->registration.get();
        agent = running->agent.get();
        client = running->client.get();
    }

    static void stopAgent() {
        service = nullptr;
        registration = nullptr;
        agent = nullptr;
        client = nullptr;
        running.reset();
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
    static inline std::unique_ptr<AgentWithDoubles> running;
    // The parts of the running agent's set-up.
    static inline StorageServiceDouble* service = nullptr;
    static inline RegistrationServiceDouble* registration = nullptr;
    static inline AgentProcess* agent = nullptr;
    static inline UiApiClient* client = nullptr;
};

} // namespace zarv::test
