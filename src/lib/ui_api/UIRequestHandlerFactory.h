#pragma once

#include "ui_api/dispatch/UriElements.h"

#include <Poco/Net/HTTPRequestHandlerFactory.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zarv::ui_api {

// Makes the handler for one request by its path alone, after checking that
// the request is addressed to this loopback server, comes from no foreign
// page and has a framed body of at most 1 MiB.
class UIRequestHandlerFactory : public Poco::Net::HTTPRequestHandlerFactory {
public:
    // Returns a new handler, or none (the server then answers 501).
    using Creator = std::function<Poco::Net::HTTPRequestHandler*(const Poco::Net::HTTPServerRequest& request,
                                                                 const std::vector<std::string>& segments)>;
    struct Registration {
        UriElements pattern; // empty verb
        Creator creator;
    };

    // boundPort: the port a "Host" header may name.
    explicit UIRequestHandlerFactory(std::uint16_t boundPort);
    // For tests and benchmarks: the API's registrations, then extra ones.
    UIRequestHandlerFactory(std::uint16_t boundPort, const std::vector<Registration>& extra);

    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest& request) override;

    const std::vector<Registration>& registrations() const { return creators_; }

private:
    void add(UriElements pattern, Creator creator);
    void registerApi();
    Poco::Net::HTTPRequestHandler* routeHandler(const Poco::Net::HTTPServerRequest& request) const;

    std::uint16_t boundPort_;
    std::vector<Registration> creators_;
};

// Whether a "Host" value names this server: "127.0.0.1" or "localhost"
// (without ASCII case), with no port or the bound port.
bool isOwnHost(const std::string& host, std::uint16_t boundPort);

} // namespace zarv::ui_api
