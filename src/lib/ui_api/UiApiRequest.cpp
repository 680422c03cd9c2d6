/*
 * Parses the text of a whole request head and picks the stream that will read the body from the
 * session.
 */
#include "ui_api/UiApiRequest.h"

#include <Poco/Net/HTTPChunkedStream.h>
#include <Poco/Net/HTTPFixedLengthStream.h>
#include <Poco/Net/HTTPServerSession.h>
#include <Poco/Net/HTTPStream.h>

#include <sstream>

namespace zarv::ui_api {

UiApiRequest::UiApiRequest(const std::string& head, Poco::Net::HTTPServerResponse& response,
                           Poco::Net::HTTPServerSession& session, Poco::Net::HTTPServerParams::Ptr params)
    : response_(response), params_(std::move(params)), clientAddress_(session.clientAddress()),
      serverAddress_(session.serverAddress()), secure_(session.socket().secure()) {
    std::istringstream text(head);
    read(text);
    // The order decides how the body's end is found: by chunks first, then by the declared length.
    // A GET or HEAD with neither gets an empty stream, so reading it does not wait; any other
    // method reads until the client closes.
    if (getChunkedTransferEncoding())
        body_ = std::make_unique<Poco::Net::HTTPChunkedInputStream>(session);
    else if (hasContentLength())
        body_ = std::make_unique<Poco::Net::HTTPFixedLengthInputStream>(session, getContentLength64());
    else if (getMethod() == HTTP_GET || getMethod() == HTTP_HEAD)
        body_ = std::make_unique<Poco::Net::HTTPFixedLengthInputStream>(session, 0);
    else
        body_ = std::make_unique<Poco::Net::HTTPInputStream>(session);
}

} // namespace zarv::ui_api
