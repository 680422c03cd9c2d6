#pragma once

#include "HttpRecords.h"

#include <Poco/Net/Context.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace zarv::test {

// An HTTP server on 127.0.0.1 (port 0), or HTTPS with the given context, that
// records every request whole and answers each with the reply set for its
// path (without the query), else the default reply (at first 200, empty,
// "text/plain"). It always answers: a reply's CloseBeforeReply is not heeded.
class RecordingHttpServer {
public:
    explicit RecordingHttpServer(Poco::Net::Context::Ptr tls = nullptr);
    ~RecordingHttpServer();
    RecordingHttpServer(const RecordingHttpServer&) = delete;
    RecordingHttpServer& operator=(const RecordingHttpServer&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>" (or https).
    std::string origin() const;

    void setReply(const std::string& path, ScriptedReply reply);
    void setDefaultReply(ScriptedReply reply);
    std::vector<RecordedRequest> requests() const;

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
    std::uint16_t port_ = 0;
    bool secure_ = false;
};

} // namespace zarv::test
