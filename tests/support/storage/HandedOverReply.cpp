/*
 * Builds complete replies as byte strings and sends one over a connection from outside its request
 * thread. Construction marks the reply as owed, and synced then answers 200 or 507. If synced was
 * never called, the destructor answers 507, so the connection is not left waiting. Each call of
 * synced sends a reply, so it may be called only once.
 */
#include "HandedOverReply.h"

#include "HttpRecords.h"

#include <sstream>

namespace zarv::test {

namespace {
const char* const kUnsynced = "the chunk could not be made durable";
} // namespace

std::string replyBytes(const std::string& version, int status, const std::string& contentType,
                       const std::string& body) {
    Poco::Net::HTTPResponse head(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(status));
    head.setVersion(version);
    head.setKeepAlive(true);
    if (!contentType.empty())
        head.setContentType(contentType);
    // Set even for an empty body: on a connection kept open, the length tells the client where the
    // reply ends.
    head.setContentLength64(static_cast<Poco::Int64>(body.size()));
    std::ostringstream bytes;
    head.write(bytes);
    bytes << body;
    return bytes.str();
}

std::string insufficientStorageBytes(const std::string& version, const std::string& why) {
    const ScriptedReply reply = ScriptedReply::jsonError(507, "insufficient storage", why);
    return replyBytes(version, reply.status, reply.contentType, reply.body);
}

HandedOverReply::HandedOverReply(std::shared_ptr<DoubleConnection> connection,
                                 const Poco::Net::HTTPServerResponse& response)
    : connection_(std::move(connection)), version_(response.getVersion()) {
    connection_->replyHandedOver();
}

HandedOverReply::~HandedOverReply() {
    if (!told_)
        connection_->sendReply(insufficientStorageBytes(version_, kUnsynced));
}

void HandedOverReply::synced(bool durable) {
    // Set before sending, so that the destructor adds no second reply even if sending throws.
    told_ = true;
    if (!durable) {
        connection_->sendReply(insufficientStorageBytes(version_, kUnsynced));
    } else if (version_ == Poco::Net::HTTPMessage::HTTP_1_1) {
        // Every PUT's reply: made once.
        static const std::string ok = replyBytes(Poco::Net::HTTPMessage::HTTP_1_1, 200, "", "");
        connection_->sendReply(ok);
    } else {
        connection_->sendReply(replyBytes(version_, 200, "", ""));
    }
}

} // namespace zarv::test
