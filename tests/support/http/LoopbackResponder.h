#pragma once

#include "RecordingHttpServer.h"

#include <string>

namespace zarv::test {

// What the program's pages reach with their XMLHttpRequests in place of the
// agent: an HTTP server on 127.0.0.1 (port 0) that records method, path and
// headers and answers every request with kBody and an "X-VR-Auth" header of
// kToken, with no Access-Control header. It also serves one HTML page of its
// own at "/page.html" (an http page that is not the web package's).
class LoopbackResponder {
public:
    static constexpr const char* kBody = "{\"answer\":\"from the responder\"}";
    static constexpr const char* kToken = "0123456789abcdef0123456789abcdef01234567";

    LoopbackResponder();

    std::uint16_t port() const { return server_.port(); }
    std::string origin() const { return server_.origin(); }
    std::string pageUrl() const { return origin() + "/page.html"; }
    std::vector<RecordedRequest> requests() const { return server_.requests(); }

private:
    RecordingHttpServer server_;
};

} // namespace zarv::test
