#pragma once

// A PUT's reply sent by the thread that made the PUT durable, so that the
// connection's own thread goes back to reading its next request at once
// instead of sleeping until the sync round ends. A round that failed sends
// nothing: the connection is closed, as when its own thread fails to sync.

#include "DoubleConnectionState.h"
#include "PackSyncRounds.h"

#include <Poco/Net/HTTPServerResponse.h>

#include <memory>
#include <string>

namespace zarv::test {

class HandedOverReply : public AfterSync {
public:
    // 200 without a body, as `response` is set to answer.
    static std::unique_ptr<HandedOverReply> ok(std::shared_ptr<DoubleConnectionState> connection,
                                               Poco::Net::HTTPServerResponse& response);
    // One never told (the PUT failed before its sync) closes the connection.
    ~HandedOverReply() override;
    HandedOverReply(const HandedOverReply&) = delete;
    HandedOverReply& operator=(const HandedOverReply&) = delete;

    void synced(bool durable) override;

private:
    HandedOverReply(std::shared_ptr<DoubleConnectionState> connection, std::string bytes);

    std::shared_ptr<DoubleConnectionState> connection_;
    std::string bytes_;
    bool told_ = false;
};

} // namespace zarv::test
