#pragma once

// A client of the agent's UI API: sends one request to the port published in
// "portNumber", over HTTP or HTTPS as "UseHTTP" says, and returns the reply.

#include <Poco/Net/Context.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zarv::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct UiApiReply {
    int status = 0;
    HeaderList headers;
    std::string body;

    bool hasHeader(const std::string& name) const;
    // The first value of the header (name without case); empty when absent.
    std::string header(const std::string& name) const;
};

class UiApiClient {
public:
    // Reads "portNumber" and "UseHTTP" now.
    UiApiClient();
    UiApiClient(std::uint16_t port, bool https);

    // Headers are sent in the order given; a body is sent with its length.
    UiApiReply request(const std::string& method, const std::string& path, const HeaderList& headers = {},
                       const std::string& body = {}) const;

    // Sends raw request text on a plain connection and returns what arrives
    // until the server closes the connection (send "Connection: close").
    std::string sendRaw(const std::string& requestText) const;

    std::uint16_t port() const { return port_; }
    bool https() const { return https_; }

private:
    std::uint16_t port_ = 0;
    bool https_ = false;
};

// A TLS client context that takes the agent's certificate, made at its start
// and signed by itself.
Poco::Net::Context::Ptr acceptingClientContext();

// A new user account for createUser: its e-mail address and password, and
// the recovery answers (index, answer) it registers.
struct NewUser {
    std::string email;
    std::string password = "user password";
    std::string displayName = "Ann";
    std::vector<std::pair<int, std::string>> recoveryAnswers;
};

// Creates the user in the pool through the agent's
// POST /vrapi/vaultrings/<pool>/user with the pool's community password and
// returns the reply's "X-VR-Auth" token (empty, with a test failure, when the
// agent refused it).
std::string createUser(const UiApiClient& client, const std::string& pool, const std::string& vaultringPassword,
                       const NewUser& user);

// A JSON request header pair.
inline std::pair<std::string, std::string> jsonContent() {
    return {"Content-Type", "application/json"};
}

// A request header pair "X-VR-Auth": token.
inline std::pair<std::string, std::string> authHeader(const std::string& token) {
    return {"X-VR-Auth", token};
}

} // namespace zarv::test
