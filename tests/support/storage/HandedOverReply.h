#pragma once

// A PUT's reply sent by the thread that made the PUT durable, so that no
// thread sleeps until the sync round ends. The connection reads no further
// request until it went. A round that failed answers 507.

#include "DoubleConnection.h"
#include "PackSyncRounds.h"

#include <Poco/Net/HTTPServerResponse.h>

#include <memory>
#include <string>

namespace zarv::test {

class HandedOverReply : public AfterSync {
public:
    // 200 without a body, as `response` is set to answer. The reply is owed
    // from now: a HandedOverReply never told sends the 507.
    HandedOverReply(std::shared_ptr<DoubleConnection> connection, const Poco::Net::HTTPServerResponse& response);
    ~HandedOverReply() override;
    HandedOverReply(const HandedOverReply&) = delete;
    HandedOverReply& operator=(const HandedOverReply&) = delete;

    void synced(bool durable) override;

private:
    std::shared_ptr<DoubleConnection> connection_;
    std::string version_;
    bool told_ = false;
};

// The bytes of a whole reply: head, then the body.
std::string replyBytes(const std::string& version, int status, const std::string& contentType,
                       const std::string& body);
// 507 with a JSON error document whose extended description says why.
std::string insufficientStorageBytes(const std::string& version, const std::string& why);

} // namespace zarv::test
