#pragma once

#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/SocketAddress.h>

#include <istream>
#include <memory>
#include <string>

namespace Poco::Net {
class HTTPServerSession;
} // namespace Poco::Net

namespace zarv::ui_api {

// A request whose head was read whole (and checked) before it is parsed:
// the head's text, parsed by the HTTP library's own reader, with its body
// read from the session as the library's server request reads it.
class UiApiRequest : public Poco::Net::HTTPServerRequest {
public:
    // Throws the library's MessageException for a head its reader refuses.
    UiApiRequest(const std::string& head, Poco::Net::HTTPServerResponse& response,
                 Poco::Net::HTTPServerSession& session, Poco::Net::HTTPServerParams::Ptr params);

    std::istream& stream() override { return *body_; }
    const Poco::Net::SocketAddress& clientAddress() const override { return clientAddress_; }
    const Poco::Net::SocketAddress& serverAddress() const override { return serverAddress_; }
    const Poco::Net::HTTPServerParams& serverParams() const override { return *params_; }
    Poco::Net::HTTPServerResponse& response() const override { return response_; }
    bool secure() const override { return secure_; }

private:
    Poco::Net::HTTPServerResponse& response_;
    Poco::Net::HTTPServerParams::Ptr params_;
    Poco::Net::SocketAddress clientAddress_;
    Poco::Net::SocketAddress serverAddress_;
    bool secure_;
    std::unique_ptr<std::istream> body_;
};

} // namespace zarv::ui_api
