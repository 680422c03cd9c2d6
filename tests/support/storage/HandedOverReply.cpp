#include "HandedOverReply.h"

#include <sstream>

namespace zarv::test {

std::unique_ptr<HandedOverReply> HandedOverReply::ok(std::shared_ptr<DoubleConnectionState> connection,
                                                     Poco::Net::HTTPServerResponse& response) {
    response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_OK);
    response.setContentLength64(0);
    std::ostringstream head;
    response.write(head);
    return std::unique_ptr<HandedOverReply>(new HandedOverReply(std::move(connection), head.str()));
}

HandedOverReply::HandedOverReply(std::shared_ptr<DoubleConnectionState> connection, std::string bytes)
    : connection_(std::move(connection)), bytes_(std::move(bytes)) {
    connection_->replyHandedOver();
}

HandedOverReply::~HandedOverReply() {
    if (!told_)
        connection_->dropReply();
}

void HandedOverReply::synced(bool durable) {
    told_ = true;
    if (durable)
        connection_->sendReply(bytes_);
    else
        connection_->dropReply();
}

} // namespace zarv::test
