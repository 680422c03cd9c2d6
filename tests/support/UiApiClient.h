#pragma once

// A client of the agent's UI API: sends one request to the port published in
// "portNumber", over HTTP or HTTPS as "UseHTTP" says, and returns the reply.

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

// A request header pair "X-VR-Auth": token.
inline std::pair<std::string, std::string> authHeader(const std::string& token) {
    return {"X-VR-Auth", token};
}

} // namespace zarv::test
