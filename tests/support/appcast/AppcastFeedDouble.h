#pragma once

#include "MisbehavingTlsServer.h"
#include "RecordingHttpServer.h"
#include "TestCertificates.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace zarv::test {

// One release in the feed the double serves.
struct AppcastRelease {
    std::string version;
    std::string title;
    std::string notes;
    std::string link;
};

// Stand-in for the update feed's server: HTTPS on 127.0.0.1 (port 0) with a
// certificate of the shared test CA (or an untrusted one, or plain HTTP),
// serving at kFeedPath the feed the test sets and logging every request.
class AppcastFeedDouble {
public:
    enum class Mode { Https, UntrustedHttps, Http };
    static constexpr const char* kFeedPath = "/products/tessary-windows/appcast.xml";

    explicit AppcastFeedDouble(Mode mode = Mode::Https);
    ~AppcastFeedDouble();

    // The feed's URL on this double (at the misbehaving server's port while
    // there is one), and the double's origin without a path.
    std::string url() const { return origin() + kFeedPath; }
    std::string origin() const;
    // The PEM file of the shared test CA.
    const std::string& caFile() const { return caFile_; }

    // Serves an RSS 2.0 feed listing these releases.
    void setReleases(const std::vector<AppcastRelease>& releases);
    // Serves this body (status 200) or this status.
    void setFeedText(const std::string& body);
    void setStatus(int status);

    std::vector<RecordedRequest> requests() const { return server_->requests(); }

    // A server that misbehaves so with every connection takes over url()
    // until the double is destroyed.
    void misbehave(Misbehaviour misbehaviour, std::chrono::milliseconds interval = std::chrono::seconds(5));
    // The connections the misbehaving server accepted.
    int misbehavingConnections() const { return misbehaving_ ? misbehaving_->connections() : 0; }

    static std::string feedText(const std::vector<AppcastRelease>& releases);

private:
    std::unique_ptr<TestCertificateAuthority> otherAuthority_;
    std::unique_ptr<RecordingHttpServer> server_;
    std::string caFile_;
    ScriptedReply reply_;
    std::unique_ptr<MisbehavingTlsServer> misbehaving_;
};

} // namespace zarv::test
